#!/bin/sh
# Runs COMMAND --version and checks that it printed exactly "NAME VERSION"
# on its standard output and exited with 0.
# Usage: prints-version.sh NAME VERSION COMMAND...
name=$1 version=$2
shift 2
out=$("$@" --version </dev/null)
rc=$?
expected="$name $version"
if [ "$rc" -ne 0 ] || [ "$out" != "$expected" ]; then
  printf 'expected "%s" and exit code 0, got exit code %s and:\n%s\n' "$expected" "$rc" "$out" >&2
  exit 1
fi
echo "$out"
