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

if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVORN_SANITIZE=ON \
      -DCMAKE_CXX_COMPILER="$clang" >"$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  echo "thread-safety: configuring $build with $clang failed" >&2
  exit 1
fi

# The analysis must be live, or every file would pass for nothing (the macros
# expanding to nothing, a lock type that lost its annotation, a flag that
# turned the analysis off). The probe breaks each lock rule once, on a line
# marked "refused", and keeps the rules everywhere else; it is checked with
# the flags of a real file, and passes only when clang's lock analysis, and
# nothing else, refuses exactly the marked lines.
probe="$PWD/$build/probe.cpp"
cat >"$probe" <<'EOF'
#include "internal/platform/mutex.h"

struct Probe {
  platform::Mutex mu;
  platform::CondVar cv;
  int n GUARDED_BY(mu) = 0;

  void Held() REQUIRES(mu) { n++; }
  void Free() EXCLUDES(mu) {}

  void Kept() {
    platform::MutexLock lk(mu);
    n++;
    Held();
    cv.Wait(mu, [&]() REQUIRES(mu) { return n > 0; });
    lk.Unlock();
    Free();
    lk.Lock();
    n--;
  }
  void Unguarded() { n++; }  // refused
  void CallsHeldFree() { Held(); }  // refused
  void CallsFreeHeld() { platform::MutexLock lk(mu); Free(); }  // refused
  void AfterUnlock() { platform::MutexLock lk(mu); lk.Unlock(); n++; }  // refused
  void AfterScope() { { platform::MutexLock lk(mu); } n++; }  // refused
  void WaitsFree() { cv.Wait(mu, [] { return true; }); }  // refused
  void PredicateUnmarked() { platform::MutexLock lk(mu); cv.Wait(mu, [&] { return n > 0; }); }  // refused
};
EOF

python3 - "$build/compile_commands.json" "$jobs" "${1:-}" "$probe" <<'EOF'
import concurrent.futures
import json
import re
import shlex
import subprocess
import sys
import time

database, jobs, only, probe = sys.argv[1], int(sys.argv[2]), re.compile(sys.argv[3]), sys.argv[4]
with open(database) as f:
    every = [e for e in json.load(f) if e["file"].endswith(".cpp")]
entries = [e for e in every if only.search(e["file"])]
if not entries:
    sys.exit("thread-safety: no translation units in %s match %r" % (database, only.pattern))

# The warnings policy is the g++ build's (-Wall -Wextra, kept at zero there);
# here only the lock analysis counts: clang's other warnings are turned off.
dropped = {"-Wall", "-Wextra"}

def command(entry, file=None):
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
    return out + ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror", file or entry["file"]]

def check(entry, file=None):
    p = subprocess.run(command(entry, file), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], p.returncode, p.stdout + p.stderr

def check_probe():
    with open(probe) as f:
        marked = {i for i, line in enumerate(f, 1) if line.rstrip().endswith("// refused")}
    platform = [e for e in every if "/internal/platform/" in e["file"]]
    if not platform:
        sys.exit("thread-safety: no file of internal/platform in %s to take the probe's flags from" % database)
    _, rc, text = check(platform[0], probe)
    refused, other = set(), []
    for line in text.splitlines():
        if "error: " not in line:
            continue
        m = re.match(re.escape(probe) + r":(\d+):\d+: error: .*\[-Werror,-Wthread-safety[a-z-]*\]$", line)
        if m:
            refused.add(int(m.group(1)))
        else:
            other.append(line)
    fault = None
    if other:
        fault = "the probe failed for a reason other than the lock analysis"
    elif rc == 0 or not refused:
        fault = "clang refused none of the probe's lock faults; the annotations are not checked"
    elif refused != marked:
        fault = "clang's lock analysis refused the probe's lines %s, not the marked lines %s" % (
            sorted(refused), sorted(marked))
    if fault:
        sys.stderr.write(text)
        sys.exit("thread-safety: %s (%s)" % (fault, probe))

check_probe()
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
