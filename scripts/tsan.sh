#!/usr/bin/env bash
# Builds the store's tests with ThreadSanitizer in build/tsan and runs them:
# the stress test of the queue transitions and the connection-lock tests
# among them. Any data race report fails the run. Not part of CI. TSAN_JOBS
# sets the build's parallel jobs (4 by default).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVORN_TSAN=ON
cmake --build "$build" -j "${TSAN_JOBS:-4}" --target db_test

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
"$build/internal/db/db_test" "$@"
