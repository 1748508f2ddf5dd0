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
echo "install test passed"
