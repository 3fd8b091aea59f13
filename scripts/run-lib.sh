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

# run_check_ports <port> <variable> [<port> <variable>...]: whether every
# port is free on 127.0.0.1, checked before anything is built or started so
# that a taken one leaves nothing behind. A value that is not a port (a
# whole number from 1 to 65535, written without sign or leading zero) is
# refused first, naming its variable; then a port that another process
# listens on (on 127.0.0.1 or on every address: a connection to it is
# answered, or waits, rather than refused). Either ends with status 1 after
# the line that names the port and the variable to set.
run_check_ports() {
  local rc i args=("$@")
  for ((i = 0; i + 1 < ${#args[@]}; i += 2)); do
    if ! [[ "${args[i]}" =~ ^[1-9][0-9]{0,4}$ ]] || [ "${args[i]}" -gt 65535 ]; then
      echo "run: ${args[i + 1]} is \"${args[i]}\", not a port: set it to a whole number from 1 to 65535" >&2
      return 1
    fi
  done
  if [ $# -ge 4 ] && [ "$1" = "$3" ]; then
    echo "run: $2 and $4 are both $1; set them to two different ports" >&2
    return 1
  fi
  while [ $# -ge 2 ]; do
    rc=0
    # The port is the inner shell's argument, never part of its code.
    timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' _ "$1" 2>/dev/null || rc=$?
    if [ "$rc" = 0 ] || [ "$rc" = 124 ]; then
      echo "run: could not listen on 127.0.0.1:$1 (set $2 to another port): another process listens there" >&2
      return 1
    fi
    shift 2
  done
}

# run_check_db <database>: whether tolvane's database is free, checked
# beside the ports so that a second run on the same file ends before
# anything is built or started, rather than at tolvane's start. tolvane
# holds an exclusive flock on the database file itself for its life
# (internal/db/file_lock.cpp); this check takes the same lock for a moment,
# and must follow it should tolvane come to lock another file. Held, it ends
# with status 1 after the line that names the holder, found as tolvane finds
# it: the pid /proc/locks gives for a flock on the file.
run_check_db() {
  local db="$1" rc=0 pid="" holder="pid unknown" cmd id
  [ -e "$db" ] || return 0
  flock -n -s -E 75 "$db" true 2>/dev/null || rc=$?
  [ "$rc" = 75 ] || return 0
  # A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the
  # device numbers in hex.
  if id="$(stat -L -c '%Hd %Ld %i' "$db" 2>/dev/null)"; then
    # shellcheck disable=SC2086
    id="$(printf '%02x:%02x:%s' $id)"
    pid="$(awk -v id="$id" '$2 == "FLOCK" && $6 == id { print $5; exit }' /proc/locks 2>/dev/null)"
  fi
  if [ -n "$pid" ] && cmd="$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" && [ -n "$cmd" ]; then
    holder="pid $pid: ${cmd% }"
  fi
  echo "run: tolvane's database $db is in use by another process ($holder); stop that run first:" \
    "two runs cannot share one database" >&2
  return 1
}

# run_print_exports <variable>...: the lines that set each variable, with its
# value of this run, in another shell (for the generated tokens).
run_print_exports() {
  local name
  for name in "$@"; do
    printf '  export %s=%q\n' "$name" "${!name}"
  done
}

# run_alive <pid>: whether the process runs (a zombie does not).
run_alive() {
  local stat
  { stat="$(<"/proc/$1/stat")"; } 2>/dev/null || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}

# run_listens <pid> <port>: whether the process holds a TCP socket listening
# on 127.0.0.1:<port> in this script's network namespace.
run_listens() {
  local inode
  for inode in $(awk -v port="$(printf '%04X' "$2")" \
    '($2 == "0100007F:" port || $2 == "7F000001:" port) && $4 == "0A" { print $10 }' /proc/net/tcp); do
    ls -l "/proc/$1/fd" 2>/dev/null | grep -qF "socket:[$inode]" && return 0
  done
  return 1
}

# run_wait_listening <name> <pid> <port> <seconds> <log> <variable>: waits
# until the program <name> (process <pid>, writing <log>) listens on
# 127.0.0.1:<port>; a program says no more than "listening" before it has
# tried, so the socket itself is what counts. Returns 0 once it listens; 1
# after saying why on standard error (the program ended, with the port
# taken or for another reason, or it did not listen within <seconds>); 2 at
# once, saying nothing, when RUN_STOPPING is set (the run is being stopped).
# A start that takes more than 10 s (migrations of a large database) is
# told once, with the log to follow.
run_wait_listening() {
  local name="$1" pid="$2" port="$3" logf="$5" var="$6" i
  for ((i = 0; i < $4 * 10; i++)); do
    [ -z "${RUN_STOPPING:-}" ] || return 2
    run_listens "$pid" "$port" && return 0
    run_alive "$pid" || break
    if [ "$i" = 100 ]; then
      echo "run: $name is still starting and does not listen on 127.0.0.1:$port yet; its log: $logf" >&2
    fi
    sleep 0.1
  done
  [ -z "${RUN_STOPPING:-}" ] || return 2
  if run_alive "$pid"; then
    echo "run: $name does not listen on 127.0.0.1:$port after $4 s; the end of its log ($logf):" >&2
  elif grep -qF "listen tcp 127.0.0.1:$port: " "$logf" 2>/dev/null; then
    echo "run: could not listen on 127.0.0.1:$port (set $var to another port):" >&2
  else
    echo "run: $name ended before it listened on 127.0.0.1:$port; the end of its log ($logf):" >&2
  fi
  tail -n 20 "$logf" >&2 2>/dev/null
  return 1
}
