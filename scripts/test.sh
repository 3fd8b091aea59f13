#!/usr/bin/env bash
# Installs what is needed, checks the lock annotations, builds the test
# configuration (AddressSanitizer and UndefinedBehaviorSanitizer on) and runs
# every test through CTest, then the store's, the orchestrator's and the
# platform's tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --browser --openstack

# The lock annotations, checked by clang's thread-safety analysis (a few
# minutes; it needs no build, so a lock fault fails the run early).
bash scripts/thread-safety.sh

# CMAKE_BUILD_PARALLEL_LEVEL limits the build jobs and the tests run at once
# (every core by default).
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVORN_SANITIZE=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"

# A data race in the HTTP server, the orchestrator or the store fails the run.
TSAN_JOBS="$jobs" bash scripts/tsan.sh
