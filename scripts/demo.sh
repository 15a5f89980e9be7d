#!/usr/bin/env bash
# Builds velomar and runs the bundled guest program headless.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target velomar guest_programs
./build/velomar build/guest/sum.elf --frames 3
