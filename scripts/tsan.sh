#!/usr/bin/env bash
# Builds the tests of the store, the orchestrator and the platform layer (the
# HTTP server's event loop and worker pool, the client, contexts, logging)
# with ThreadSanitizer in build/tsan and runs them through CTest, each case
# as its own program with its bound: the stress test of the queue
# transitions and the connection-lock tests among them. Any data race
# report fails the run; scripts/test.sh runs this after the other tests.
# TSAN_JOBS sets the build's parallel jobs and the cases run at once (4 by
# default). Arguments go to ctest, e.g. -R 'StoreStress'.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/tsan
jobs="${TSAN_JOBS:-4}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVORN_TSAN=ON
tests=(db_test orchestrator_test platform_test)
cmake --build "$build" -j "$jobs" --target "${tests[@]}"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
labels="^($(IFS='|'; echo "${tests[*]}"))\$"
ctest --test-dir "$build" -L "$labels" --output-on-failure --no-tests=error -j "$jobs" "$@"
