#!/usr/bin/env bash
# Builds velomar (and the Windows launcher, when the MinGW cross compiler is there) and runs every test
# twice: an optimised build, then a build with AddressSanitizer and UndefinedBehaviorSanitizer; then
# the tests of code that runs on several threads once more in a ThreadSanitizer build. Warnings are
# errors in all three.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# The window tests open real windows: ctest runs under a virtual X server of its own, with a screen the
# size of a desktop so the default window fits unscaled.
virtual_display=(xvfb-run -a -s "-screen 0 1920x1080x24")

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELOMAR_WERROR=ON
cmake --build build -j "$jobs"
"${virtual_display[@]}" ctest --test-dir build -j "$jobs" --output-on-failure

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELOMAR_WERROR=ON -DVELOMAR_SANITIZE=ON -DVELOMAR_BENCH=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "${virtual_display[@]}" ctest --test-dir build-asan -j "$jobs" --output-on-failure

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELOMAR_WERROR=ON -DVELOMAR_TSAN=ON -DVELOMAR_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target threaded_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" "${virtual_display[@]}" ctest --test-dir build-tsan -L threads -j "$jobs" --output-on-failure
