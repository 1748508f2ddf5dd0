#!/usr/bin/env bash
# The installed tree, as a new user meets it: installed into a temporary
# prefix and moved before use; exactly the deliverables in it, every run path
# relative to the installed file; a C client built with `pkg-config` alone
# and another with find_package, run from a folder outside the build tree
# (update, in-process start with the default options, scans); ZEP_x64 run
# from the moved prefix through the mail-server driver, and started directly
# as a mail server starts it, with the installed update-server list.
#   install_test.sh SOURCE-DIR BUILD-DIR [C-COMPILER]
set -euo pipefail
src=$1
build=$2
cc=${3:-cc}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zepsdk_install_XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Nothing of the build tree may be reached through the environment.
unset LD_LIBRARY_PATH ZEP_REFRESH_SERVERS ZEP_NBX_FACADE_RULES PKG_CONFIG_PATH CMAKE_PREFIX_PATH

cmake --install "$build" --prefix "$tmp/stage" >"$tmp/install.log" || {
  cat "$tmp/install.log" >&2
  fail "cmake --install"
}

# --- exactly the deliverables -------------------------------------------------
expected="bin/ZEP_x64
bin/zep-bases-build
bin/zep-bundle
bin/zep-demo
bin/zep-mailserver
bin/zep-ufdbgen
bin/zep-update-build
bin/zep-update-folder
include/zepsdk.h
include/zepsdk/zep_codes.h
lib/bundle_reader.so
lib/cmake/zepsdk/zepsdkConfig.cmake
lib/cmake/zepsdk/zepsdkConfigVersion.cmake
lib/libzep-loader-5-7-0.so
lib/libzepsdk.so
lib/nbx_facade.so
lib/pkgconfig/zepsdk.pc
lib/qm_service.so
lib/ratingcore.so
lib/refresh_gate.so
lib/refresh_info.so
lib/refresh_servers.txt
lib/wire_hub.so
lib/zep-demo
lib/zepsdk/phishscan.so
lib/zepsdk/zep-refengine.so
share/zepsdk/phishscan-rules.txt
share/zepsdk/reference-rules.txt"
actual=$(cd "$tmp/stage" && find . \( -type f -o -type l \) ! -path './share/zepsdk/samples/*' | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" != "$(LC_ALL=C sort <<<"$expected")" ]; then
  diff <(LC_ALL=C sort <<<"$expected") <(echo "$actual") >&2 || true
  fail "the installed files are not the deliverables (< missing, > not a deliverable)"
fi
[ -f "$tmp/stage/share/zepsdk/samples/06-gtube.eml" ] || fail "the samples are not installed"

# --- run paths relative to the installed files --------------------------------
while IFS= read -r file; do
  head -c 4 "$file" | grep -q 'ELF' || continue
  while IFS= read -r path; do
    case "$path" in
      '$ORIGIN' | '$ORIGIN/'*) ;;
      *) fail "$file has the run path $path" ;;
    esac
  done < <(readelf -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' | tr ':' '\n')
done < <(find "$tmp/stage" -type f)

mv "$tmp/stage" "$tmp/moved"
prefix=$tmp/moved
mkdir "$tmp/run"
cd "$tmp/run"

# --- an update made by the installed tools --------------------------------------
"$prefix/bin/zep-update-build" --out "$tmp/run/input/core" --library "$prefix/lib/zepsdk/zep-refengine.so" \
  --rules "$prefix/share/zepsdk/reference-rules.txt" --date 1700000000 \
  --phishscan "$prefix/lib/zepsdk/phishscan.so" --phishscan-rules "$prefix/share/zepsdk/phishscan-rules.txt" \
  >/dev/null || fail "zep-update-build"
"$prefix/bin/zep-update-folder" build "$tmp/run/input" "$tmp/run/mirror" >/dev/null || fail "zep-update-folder"
# The demo's scanner, through its link in bin/, loads its modules from lib/.
"$prefix/bin/zep-demo" --update "$tmp/run/input" --work "$tmp/run/demo" "$prefix/share/zepsdk/samples/06-gtube.eml" \
  >"$tmp/demo.out" 2>&1 && grep -q 'content=spam' "$tmp/demo.out" || {
  cat "$tmp/demo.out" >&2
  fail "zep-demo from the installed tree"
}

# --- a C client built with pkg-config alone ---------------------------------------
flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs zepsdk) || fail "pkg-config zepsdk"
# shellcheck disable=SC2086
"$cc" "$src/sdk/zepsdk/tests/scan_client.c" $flags -o "$tmp/run/scan_client" || fail "the client does not build"
"$tmp/run/scan_client" "$tmp/run/mirror" || fail "the pkg-config client failed"

# --- a client built with find_package(zepsdk) -------------------------------------
mkdir "$tmp/cmake-client"
cat >"$tmp/cmake-client/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.22)
project(scan_client LANGUAGES C)
find_package(zepsdk 5 REQUIRED)
add_executable(scan_client "$src/sdk/zepsdk/tests/scan_client.c")
target_link_libraries(scan_client PRIVATE zepsdk::zepsdk)
EOF
cmake -S "$tmp/cmake-client" -B "$tmp/cmake-client/build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER_LAUNCHER= >"$tmp/cmake-client.log" 2>&1 &&
  cmake --build "$tmp/cmake-client/build" >>"$tmp/cmake-client.log" 2>&1 || {
  cat "$tmp/cmake-client.log" >&2
  fail "the find_package client does not build"
}
"$tmp/cmake-client/build/scan_client" "$tmp/run/mirror" || fail "the find_package client failed"

# --- ZEP_x64 from the moved prefix through the driver -------------------------------
mkdir "$tmp/hmx"
echo "$tmp/run/mirror" >"$tmp/hmx/refresh_servers.txt"
"$prefix/bin/zep-mailserver" --filter "$prefix/bin/ZEP_x64" --folder "$tmp/hmx" --timeout 240 \
  --message "$prefix/share/zepsdk/samples/06-gtube.eml" --message "$prefix/share/zepsdk/samples/01-ham.eml" \
  --verdicts INTF >"$tmp/driver.out" 2>&1 || {
  cat "$tmp/driver.out" >&2
  fail "the driver with the installed ZEP_x64"
}
grep -q '^06-gtube.eml: score 100' "$tmp/driver.out" && grep -q '^01-ham.eml: score 0' "$tmp/driver.out" || {
  cat "$tmp/driver.out" >&2
  fail "the installed ZEP_x64 gave other scores"
}

# --- ZEP_x64 started as a mail server starts it: the installed server list ---------
echo "$tmp/run/mirror" >>"$prefix/lib/refresh_servers.txt"
rm -rf "$tmp/hmx/bases" "$tmp/hmx/refresh_servers.txt"
mkdir "$tmp/hmx/bases"
(cd "$tmp/hmx" && printf '1 INTF\n2 QUIT\n' | exec -a "$tmp/hmx/ZEP_x64" "$prefix/bin/ZEP_x64") >"$tmp/direct.out" 2>&1 || {
  cat "$tmp/direct.out" >&2
  fail "ZEP_x64 started directly"
}
if grep -qi 'failed' "$tmp/direct.out" || ! grep -q '^1 ' "$tmp/direct.out"; then
  cat "$tmp/direct.out" >&2
  fail "ZEP_x64 started directly did not update from the installed server list"
fi
# --- a newcomer's failures name what is wrong --------------------------------------
# The library's log on standard error: a zeplog.conf beside each program.
logconf='<LOGGING><Dir>.</Dir><Level>err</Level><SizeLimit>1</SizeLimit><CleanOld>no</CleanOld>
<WriteToSyslog>no</WriteToSyslog><OutputToConsole>yes</OutputToConsole></LOGGING>'
mkdir "$tmp/newcomer" "$tmp/newcomer/upd"
echo "$logconf" >"$tmp/newcomer/zeplog.conf"
# probe WORKING UPDATE [SOURCE]: prints the code of ZEP_CreateEngine, or of
# ZEP_Update from SOURCE.
printf '%s\n' '#include <stdio.h>' '#include <zepsdk.h>' 'int main(int argc, char** argv) {' \
  '  uint64_t engine = 0;' \
  '  int32_t r = ZEP_CreateEngine(&engine, ZEP_API_VERSION, argv[1], argv[2]);' \
  '  if (r == ZEP_S_OK && argc > 3) r = ZEP_Update(engine, argv[3], 0);' \
  '  if (engine != 0) ZEP_DestroyEngine(engine);' \
  '  printf("%d\n", (int)r);' '  return 0;' '}' >"$tmp/newcomer/probe.c"
# shellcheck disable=SC2086
"$cc" "$tmp/newcomer/probe.c" $flags -o "$tmp/newcomer/probe" || fail "the probe does not build"
cp "$tmp/run/scan_client" "$tmp/newcomer/scan_client"

# expect_failure NAME CODE TEXT COMMAND...: the command prints CODE (when
# given) and its standard error holds TEXT.
expect_failure() {
  local name=$1 code=$2 text=$3
  shift 3
  local out
  out=$("$@" 2>"$tmp/newcomer/stderr") || true
  if [ -n "$code" ] && [ "$out" != "$code" ]; then
    cat "$tmp/newcomer/stderr" >&2
    fail "$name: answered \"$out\", not $code"
  fi
  grep -qF -- "$text" "$tmp/newcomer/stderr" || {
    cat "$tmp/newcomer/stderr" >&2
    fail "$name: the log does not say \"$text\""
  }
}
expect_failure "no update folder" 4 "the update folder '$tmp/newcomer/missing' does not exist" \
  "$tmp/newcomer/probe" "$tmp/newcomer/work" "$tmp/newcomer/missing"
expect_failure "update from a folder that is no source" 24 "$tmp/run/input is not an update source" \
  "$tmp/newcomer/probe" "$tmp/newcomer/work" "$tmp/newcomer/upd" "$tmp/run/input"
expect_failure "update from a missing folder" 18 "the update source folder $tmp/newcomer/gone does not exist" \
  "$tmp/newcomer/probe" "$tmp/newcomer/work" "$tmp/newcomer/upd" "$tmp/newcomer/gone"

# ZEP_x64 with no update server listed, then without its bases folder.
echo "$logconf" >"$prefix/bin/zeplog.conf"
echo "# no servers yet" >"$prefix/lib/refresh_servers.txt"
start_filter() { (cd "$tmp/hmx" && printf '1 INTF\n2 QUIT\n' | exec -a "$tmp/hmx/ZEP_x64" "$prefix/bin/ZEP_x64"); }
expect_failure "no update server" "" "the update-server list $prefix/lib/refresh_servers.txt names no server" \
  start_filter
rm -rf "$tmp/hmx/bases"
start_filter >"$tmp/nobases.out" 2>&1 || true
grep -qF "* The bases folder $tmp/hmx/bases does not exist" "$tmp/nobases.out" || {
  cat "$tmp/nobases.out" >&2
  fail "the filter does not name its missing bases folder"
}

# A module missing beside libzepsdk.so: named with this platform's file name
# and the folder it was looked for in.
for module in bundle_reader ratingcore; do
  mv "$prefix/lib/$module.so" "$tmp/$module.so"
  expect_failure "$module.so missing" "" "$module.so" "$tmp/newcomer/scan_client" "$tmp/run/mirror"
  if ! grep -qF "$prefix/lib" "$tmp/newcomer/stderr" || grep -q "$module\.dll" "$tmp/newcomer/stderr"; then
    cat "$tmp/newcomer/stderr" >&2
    fail "$module.so missing: the log does not name the file and its folder"
  fi
  mv "$tmp/$module.so" "$prefix/lib/$module.so"
done
echo "install test passed"
