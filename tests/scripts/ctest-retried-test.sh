#!/usr/bin/env bash
# The test driver names every suite that needed its second run: a ctest
# project with a suite that fails once and one that always passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(retry NONE)
enable_testing()
add_test(NAME steady_suite COMMAND true)
add_test(NAME flaky_suite COMMAND sh -c "[ -e once ] || { touch once; exit 1; }")
add_test(NAME broken_suite COMMAND false)
CMAKE
cmake -S "$work" -B "$work/build" >/dev/null
ctest --test-dir "$work/build" -j2 --repeat until-pass:2 >"$work/log" 2>&1 || true
got=$("$root/scripts/ctest-retried.sh" "$work/log")
[ "$got" = "broken_suite flaky_suite" ] || { echo "named: '$got'"; cat "$work/log"; exit 1; }
cat >"$work/clean.log" <<'LOG'
1/2 Test #1: steady_suite .....................   Passed    0.02 sec
LOG
got=$("$root/scripts/ctest-retried.sh" "$work/clean.log")
[ "$got" = "none" ] || { echo "named: '$got'"; exit 1; }
echo "ok"
