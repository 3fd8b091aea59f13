#!/usr/bin/env bash
# Checks the lock annotations of every translation unit (programs, libraries,
# tests, benchmarks) with clang's thread-safety analysis: a syntax-only pass,
# -Wthread-safety -Werror, so that a guarded member touched without its lock, a
# helper called without the lock it requires, or a lock held across a call
# that excludes it fails the run with clang's diagnostics. The build itself is
# g++'s; clang only reads the code here.
#
# It configures a build directory of its own (build/thread-safety, configure
# only, a few seconds) with clang as the compiler, so that the compile commands
# are clang's own and it runs from a clean clone, before or without any other
# build. CMAKE_BUILD_PARALLEL_LEVEL limits the files checked at once (every
# core by default). An argument limits the pass to the files whose path
# matches it as a regular expression (scripts/thread-safety.sh internal/db/).
set -euo pipefail
cd "$(dirname "$0")/.."

clang="${HALVORN_CLANG:-clang++-19}"
if ! command -v "$clang" >/dev/null 2>&1; then
  echo "thread-safety: $clang not found (scripts/setup.sh installs it)" >&2
  exit 2
fi
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
build=build/thread-safety
mkdir -p "$build"

# The analysis must be live: a probe that touches a guarded member without its
# lock has to be refused, or every file below would pass for nothing (the
# macros expanding to nothing, or a mutex type that lost its annotation).
probe="$build/probe.cpp"
cat >"$probe" <<'EOF'
#include "internal/platform/mutex.h"
struct Probe {
  platform::Mutex mu;
  int n GUARDED_BY(mu) = 0;
  void Touch() { n++; }
};
EOF
said="$("$clang" -std=c++2b -fsyntax-only -Wthread-safety -I. "$probe" 2>&1 || true)"
if [[ "$said" != *"requires holding mutex 'mu'"* ]]; then
  echo "$said" >&2
  echo "thread-safety: $clang did not refuse an unguarded access; the annotations are not checked" >&2
  exit 1
fi

if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVORN_SANITIZE=ON \
      -DCMAKE_CXX_COMPILER="$clang" >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  echo "thread-safety: configuring $build with $clang failed" >&2
  exit 1
fi

python3 - "$build/compile_commands.json" "$jobs" "${1:-}" <<'EOF'
import concurrent.futures
import json
import re
import shlex
import subprocess
import sys
import time

database, jobs, only = sys.argv[1], int(sys.argv[2]), re.compile(sys.argv[3])
with open(database) as f:
    entries = [e for e in json.load(f) if e["file"].endswith(".cpp") and only.search(e["file"])]
if not entries:
    sys.exit("thread-safety: no translation units in %s match %r" % (database, only.pattern))

# The warnings policy is the g++ build's (-Wall -Wextra, kept at zero there);
# here only the lock analysis counts: clang's other warnings are turned off.
dropped = {"-Wall", "-Wextra"}

def command(entry):
    out = []
    skip = False
    for a in shlex.split(entry["command"]):
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a in ("-c", entry["file"]) or a in dropped:
            pass
        else:
            out.append(a)
    return out + ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror", entry["file"]]

def check(entry):
    p = subprocess.run(command(entry), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], p.returncode, p.stdout + p.stderr

start = time.monotonic()
failed = []
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, rc, text in pool.map(check, entries):
        if rc != 0:
            failed.append(name)
            sys.stderr.write(text)
took = time.monotonic() - start
if failed:
    sys.stderr.write("thread-safety: %d of %d files fail the lock analysis:\n" % (len(failed), len(entries)))
    for name in failed:
        sys.stderr.write("  " + name + "\n")
    sys.exit(1)
print("thread-safety: %d files pass the lock analysis (%.0f s)" % (len(entries), took))
EOF
