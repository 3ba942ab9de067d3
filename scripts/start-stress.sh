#!/usr/bin/env bash
# Loops vexarec's start path in one shared output folder: start, first
# frames, stop (SIGTERM 1 to 3 s after the start; every fourth run killed
# outright, its file left unfinished for the next start to repair), P runs
# at a time. Meant for the sanitizer build, inside the test environment:
#
#   scripts/test-env.sh scripts/start-stress.sh build/sanitize/tools/vexarec 200 3 /tmp/stress
#
# Prints each run that ended with a sanitizer report or an unexpected
# status, with its log and, when it left a core dump and gdb is there, the
# stack of every thread; the exit status is 0 when there was none.
set -u
[ $# -eq 4 ] || { echo "usage: $0 VEXAREC RUNS PARALLEL WORK-FOLDER" >&2; exit 2; }
bin=$(realpath "$1"); n=$2; par=$3; out=$4
mkdir -p "$out/o"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$(cd "$(dirname "$0")" && pwd)/lsan.supp:print_suppressions=0
ulimit -c unlimited 2>/dev/null || true  # a crash of the release build leaves its core in its run folder
export XDG_RUNTIME_DIR=$out/rt; mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
run_one() {
  local i=$1
  local d="$out/run$i"; mkdir -p "$d"
  (cd "$d" && exec "$bin" --settings "$d/s.ini" --output-dir "$out/o" --region 0,0,640x360 --sound --no-sound-answer yes \
     --format mp4 >"$d/out" 2>"$d/err") &
  local pid=$!
  sleep "$(( 1 + RANDOM % 2 )).$(( RANDOM % 10 ))"
  if (( RANDOM % 4 == 0 )); then kill -9 $pid 2>/dev/null; else kill -TERM $pid 2>/dev/null; fi
  ( sleep 30; kill -9 $pid 2>/dev/null ) & local guard=$!
  wait $pid; local st=$?
  kill $guard 2>/dev/null
  if { [ $st -gt 1 ] && [ $st -ne 137 ] && [ $st -ne 143 ]; } || grep -q 'ERROR: AddressSanitizer\|runtime error\|LeakSanitizer' "$d/err"; then
    echo "run $i: status $st"; head -60 "$d/err"
    local core; core=$(ls "$d"/core* 2>/dev/null | head -1)
    if [ -n "$core" ] && command -v gdb >/dev/null; then
      gdb -batch -q -ex 'thread apply all bt 30' "$bin" "$core" 2>&1 | grep -v '^\[New LWP' | head -200
    fi
    return 1
  fi
  rm -rf "$d"
}
failed=0
for ((i=0; i<n; i+=par)); do
  for ((j=0; j<par; j++)); do run_one $((i+j)) & done
  for job in $(jobs -p); do wait "$job" || failed=1; done
done
echo "start-stress: $n runs, $(ls "$out/o" | wc -l) files, $([ $failed = 0 ] && echo "no failure" || echo "FAILURES above")"
exit $failed
