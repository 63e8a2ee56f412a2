#!/bin/sh
# The native shared library exports exactly the given names, and nothing else.
lib="$1"
shift
found=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
wanted=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
if [ "$found" != "$wanted" ]; then
  echo "FAIL: $lib exports [$found], expected [$wanted]"
  exit 1
fi
echo "ok: exports $lib"
