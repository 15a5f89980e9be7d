#!/usr/bin/env bash
# Builds velomar and runs the bundled demo guest program headless: its translated code sums 1..100
# into guest memory, which the run prints at its end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target velomar guest_programs
PS2_PEEK=180000,4 ./build/velomar build/guest/demo.elf --frames 3
