#!/bin/bash
# Longer fuzz runs for docs/fuzzing.md: each client-side fuzz target of build/fuzz runs from its
# seeds and dictionary, as its bounded test does, but for RUNS executions (default 10 million) in
# a fresh working folder, and prints the coverage it reached. Usage: fuzz-coverage.sh [RUNS] [NAME-REGEX]
set -u
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-10000000}"
only="${2:-.}"
build="$root/build/fuzz"
out="$build/fuzz-coverage"
mkdir -p "$out"
# The service's request parser has its own fuzz target and owner; these are the client's.
client='^(fuzz_http_reply|fuzz_json|fuzz_mail_scan|fuzz_settings_file|fuzz_pe_resource|fuzz_mail_view)$'
ctest --test-dir "$build" -N -V | sed -n 's/^[0-9]*: Test command: //p' | while read -r line; do
  eval "args=($line)"
  name="$(basename "${args[0]}")"
  [[ "$name" =~ $client ]] || continue
  [[ "$name" =~ $only ]] || continue
  work="$(mktemp -d)"
  cmd=("${args[0]}" "$work")
  for a in "${args[@]:2}"; do
    case "$a" in -max_total_time=*) ;; *) cmd+=("$a") ;; esac
  done
  cmd+=("-runs=$runs" "-print_final_stats=1")
  "${cmd[@]}" >"$out/$name.log" 2>&1
  rc=$?
  echo "$name rc=$rc $(grep -E '^#[0-9]+[[:space:]]+INITED' "$out/$name.log" | tail -n 1 | sed -E 's/[[:space:]]+/ /g')"
  echo "$name rc=$rc $(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/$name.log" | tail -n 1 | sed -E 's/[[:space:]]+/ /g')"
  rm -rf "$work"
done
