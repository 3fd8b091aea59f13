#!/usr/bin/env bash
# Builds the tests of the store, the orchestrator and the platform layer (the
# HTTP server's event loop and worker pool, the client, contexts, logging)
# with ThreadSanitizer in build/tsan and runs them: the stress test of the
# queue transitions and the connection-lock tests among them. Any data race
# report fails the run. Not part of CI. TSAN_JOBS sets the build's parallel
# jobs (4 by default). Arguments go to every test binary, e.g.
# --gtest_filter='StoreStress*' (a binary without a matching test passes).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVORN_TSAN=ON
tests=(db orchestrator platform)
targets=()
for t in "${tests[@]}"; do targets+=("${t}_test"); done
cmake --build "$build" -j "${TSAN_JOBS:-4}" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
for t in "${tests[@]}"; do
  echo "== $t"
  "$build/internal/$t/${t}_test" "$@"
done
