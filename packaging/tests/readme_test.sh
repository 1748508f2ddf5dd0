#!/usr/bin/env bash
# The README's own commands for a new user, run as written: every block of
# README.md fenced as ```sh, in order, in one shell that stops at the first
# failing command. They run from the top of a source tree whose `build` is
# the build folder under test, with a fresh HOME, so the README and the
# behaviour cannot drift apart.
#   readme_test.sh SOURCE-DIR BUILD-DIR
set -euo pipefail
src=$1
build=$2

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zepsdk_readme_XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
unset LD_LIBRARY_PATH ZEP_REFRESH_SERVERS ZEP_NBX_FACADE_RULES PKG_CONFIG_PATH CMAKE_PREFIX_PATH

awk '/^```sh[[:space:]]*$/ { inside = 1; next }
     /^```/ { if (inside) print ""; inside = 0; next }
     inside' "$src/README.md" >"$tmp/commands.sh"
# The steps a new user needs must all be there.
for step in 'cmake --install build' 'zep-update-build' 'zep-update-folder' 'zep-mailserver' \
  'ln -sf "$zep/bin/ZEP_x64"' 'pkg-config --cflags --libs zepsdk' 'scan_client'; do
  grep -qF -- "$step" "$tmp/commands.sh" || fail "the README's commands lack \"$step\""
done

# Every example that makes an update is among them, so none can drift from
# an update the system starts on.
unrun=$(awk '/^```/ {
               if (inside) { if (block ~ /zep-update-build/ && !sh) n++; inside = 0; next }
               inside = 1; sh = ($0 ~ /^```sh[[:space:]]*$/); block = ""; next
             }
             inside { block = block $0 "\n" }
             END { print n + 0 }' "$src/README.md")
[ "$unrun" -eq 0 ] || fail "$unrun example(s) of the README make an update but are not fenced as sh, so never run"

mkdir "$tmp/tree" "$tmp/home"
for entry in "$src"/* "$src"/.[!.]*; do
  [ -e "$entry" ] || continue
  case "$(basename "$entry")" in
    build | build-*) ;;
    *) ln -s "$entry" "$tmp/tree/$(basename "$entry")" ;;
  esac
done
ln -s "$build" "$tmp/tree/build"

if ! (cd "$tmp/tree" && HOME=$tmp/home bash -euo pipefail -x "$tmp/commands.sh") >"$tmp/out" 2>&1; then
  cat "$tmp/out" >&2
  fail "a command of the README failed"
fi
# The driver's verdicts, as the README shows them.
for verdict in '06-gtube.eml: score 100' '01-ham.eml: score 0'; do
  grep -q "^$verdict" "$tmp/out" && grep -qF "$verdict" "$src/README.md" || {
    cat "$tmp/out" >&2
    fail "the README's driver command and the README do not both say \"$verdict\""
  }
done
# Every run of the driver that the README shows with its verdicts starts the
# filter on its update and scans GTUBE as spam.
runs=$(grep -c -- '--verdicts' "$tmp/commands.sh" || true)
spam=$(grep -c '^06-gtube.eml: score 100' "$tmp/out" || true)
[ "$spam" -eq "$runs" ] || {
  cat "$tmp/out" >&2
  fail "$runs runs of the driver with verdicts in the README's commands, $spam with GTUBE as spam"
}
# The installed filter started by hand through a link in its program folder
# answered as a mail server expects, also after its shutdown.
for reply in 'h1 INTF 3 PROD=ZEPR' 'h2 OK'; do
  grep -qx -- "$reply" "$tmp/out" && grep -qF -- "$reply" "$src/README.md" || {
    cat "$tmp/out" >&2
    fail "the README's start by hand and the README do not both say \"$reply\""
  }
done
echo "README commands passed"
