#!/usr/bin/env bash
# Builds velomar and runs the bundled demo guest program headless, then says in one line per check what
# the demo did and whether it came out right; the run's own log goes to a file beside the build.
#   scripts/demo.sh                    install what is missing, build into build/, run the demo
#   scripts/demo.sh --run DIR [opts]   run the demo of the build in DIR, with extra velomar options
# Exit code 0 when every check is right.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--run" ]; then
  build=${2:?"--run needs the build folder"}
  shift 2
else
  build=build
  scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --target velomar guest_programs
fi

log="$build/demo.log"
status=0
PS2_PEEK=180000,4 "$build/velomar" "$build/guest/demo.elf" --frames 3 "$@" >"$log" 2>&1 || status=$?

failed=0
# check <what the demo did> <what came out> <what is right>
check() {
  if [ "$2" = "$3" ]; then
    echo "demo: $1: $2 (right)"
  else
    echo "demo: $1: ${2:-nothing} (wrong: $3 expected)"
    failed=1
  fi
}
# The guest word at a hexadecimal address as the run's end printed it, in decimal.
peeked() {
  local word
  word=$(sed -n "s/^\[peek\] $1: \([0-9A-F]\{8\}\).*/\1/p" "$log")
  [ -n "$word" ] && echo $((16#$word))
  return 0
}

echo "demo: ran the demo guest program headless for 3 frames"
# One line for each part of the console the demo shows.
check "the guest program summed 1..100 in translated code" "$(peeked 00180000)" 5050
if [ "$status" -ne 0 ]; then
  echo "demo: velomar ended with exit code $status (wrong: 0 expected)"
  failed=1
fi
echo "demo: the run's own log is in $log"
exit "$failed"
