# Shared by scripts/run.sh and scripts/run-system.sh (sourced, not run):
# where a run keeps its files, which programs it starts, and the
# configurations it writes for itself.
#
# HALVORN_BUILD_DIR, when set, names a build tree whose programs are used as
# they are (cmd/<program>/<program>): nothing is installed or built then.
# Otherwise scripts/setup.sh runs and a Release build is made in
# build/release; CMAKE_BUILD_PARALLEL_LEVEL limits its jobs.

# run_programs <program>...: sets RUN_BIN, the directory holding
# <program>/<program> for each program named.
run_programs() {
  local p
  if [ -n "${HALVORN_BUILD_DIR:-}" ]; then
    RUN_BIN="$(cd "$HALVORN_BUILD_DIR" && pwd)/cmd"
  else
    bash scripts/setup.sh
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_TESTS=OFF
    cmake --build build/release --target "$@"
    RUN_BIN="$PWD/build/release/cmd"
  fi
  for p in "$@"; do
    if [ ! -x "$RUN_BIN/$p/$p" ]; then
      echo "run: $RUN_BIN/$p/$p is missing" >&2
      return 1
    fi
  done
}

# run_new_dir: makes RUN_DIR, the folder of this run under build/run, which
# keeps its configurations and logs after it ends.
run_new_dir() {
  mkdir -p build/run
  RUN_DIR="$(mktemp -d "$PWD/build/run/$(date -u +%Y%m%dT%H%M%SZ)-XXXX")"
  chmod 755 "$RUN_DIR"
}

# yaml_set <section> <key> <value>: the YAML file on standard input with the
# value of `key` in the top-level `section` replaced by the double-quoted
# value (added when absent), on standard output. Only the block form of the
# shipped configurations is understood.
yaml_set() {
  awk -v section="$1" -v key="$2" -v value="$3" '
    function put() { print "  " key ": \"" value "\""; done = 1 }
    /^[^ \t#]/ {
      if (in_section && !done) put()
      in_section = ($0 ~ "^" section ":[ \t]*(#.*)?$")
      print
      next
    }
    in_section && !done && $0 ~ "^[ \t]+" key ":" { put(); next }
    { print }
    END {
      if (in_section && !done) put()
      else if (!done) { print section ":"; put() }
    }'
}

# run_quessel_config <file> <tolvane base URL> <port>: the console's
# configuration for the run: configs/quessel.yaml listening on
# 127.0.0.1:<port> only, in front of the given tolvane.
run_quessel_config() {
  yaml_set server listen_addr "127.0.0.1:$3" <configs/quessel.yaml | yaml_set tolvane base_url "$2" >"$1"
}

# run_wait_http <url> <seconds>: waits until the URL answers.
run_wait_http() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
