#!/bin/sh
# no_build_paths.sh SOURCE_DIR BINARY...
# Fails when the read-only data of a shipped binary holds a path into the
# source tree, absolute or relative to a build folder (as a compiler cache
# writes it): such a text names a folder of the build machine, and whatever
# is compiled in can reach a trace line. Debug sections are not looked at;
# they are meant to hold those paths.
source_dir=$1
shift
status=0
for binary in "$@"; do
  data=$(objcopy -O binary --only-section=.rodata "$binary" /dev/stdout | tr '\0' '\n')
  found=$(printf '%s\n' "$data" | grep -a -F -e "$source_dir/")
  relative=$(printf '%s\n' "$data" | grep -a -o -E '\.\./[A-Za-z0-9_./+-]*\.(cpp|cc|c|h|hpp)([^A-Za-z0-9_]|$)')
  if [ -n "$found$relative" ]; then
    echo "$binary holds source paths:"
    printf '%s\n%s\n' "$found" "$relative"
    status=1
  fi
done
exit $status
