#!/usr/bin/env bash
# Runs Halvorn on this machine. As root, the whole system runs in network
# namespaces (scripts/run-system.sh). Without root, only tolvane (on the
# in-memory cloud, with configs/tolvane.yaml) and the console quessel (with
# configs/quessel.yaml) run, in the foreground; no agent can run then.
#
# Both modes write their own configurations, listening on 127.0.0.1 only:
# tolvane's API on HALVORN_API_PORT (8080 when unset) and the console on
# HALVORN_CONSOLE_PORT (8090). The configurations and logs of each run stay
# in a folder of its own under build/run, named at the start and at the end;
# tolvane's database is build/run/tolvane.db (as root build/run/system.db),
# kept from run to run. Both ports, and that no other run holds the
# database, are checked before anything is built or started. Ctrl-C stops
# everything cleanly with exit status 0, also when the output goes through a
# pipe (`| tee`); so does the hang-up of a terminal that is closed. The
# command says where the programs listen once both do; one that cannot
# listen (a port taken by another process) ends the run at once with status
# 1 and a line naming the port and the variable to set.
#
# The API tokens come from the environment variables that the configuration
# names (TOLVANE_ADMIN_TOKEN and TOLVANE_AGENT_TOKEN by default). A variable
# that is unset or empty gets a fresh random token, printed once here and
# kept nowhere else. The console's login comes from QUESSEL_USERNAME and
# QUESSEL_PASSWORD (as configs/quessel.yaml names them): unset, the login is
# "admin" with a fresh random password, printed once here.
#
# HALVORN_BUILD_DIR: use the programs of that build tree instead of
# installing packages and building build/release (scripts/run-lib.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. scripts/run-lib.sh
# A reader of the output that has gone (Ctrl-C also ends a `| tee`) makes a
# write fail; it must not end the script before it has stopped the programs.
trap '' PIPE

if [ "$(id -u)" = 0 ]; then
  . tests/e2e/netns.sh
  if (netns_require_root) >/dev/null 2>&1; then
    # The whole system, in this same process, so that a signal sent to this
    # script reaches the run and the script ends only once it has cleaned up.
    exec bash scripts/run-system.sh
  fi
fi
echo "run: the agents (pellick, prober) need network namespaces, which need root;" \
  "starting tolvane and the console quessel only" >&2

api_port="${HALVORN_API_PORT:-8080}"
console_port="${HALVORN_CONSOLE_PORT:-8090}"
shipped="$root/configs/tolvane.yaml"

# The value of `key` in the top-level `section` of the configuration $config,
# without quotes and comments; empty when absent.
config_value() {
  awk -v section="$1" -v key="$2" '
    /^[^ \t#]/ { in_section = ($0 ~ "^" section ":") }
    in_section && $0 ~ "^[ \t]+" key ":" {
      v = $0
      sub("^[ \t]+" key ":[ \t]*", "", v)
      if (v ~ /^"/) { sub(/^"/, "", v); sub(/".*$/, "", v) }
      else if (v ~ /^\047/) { sub(/^\047/, "", v); sub(/\047.*$/, "", v) }
      else { sub(/[ \t]+#.*$/, "", v); sub(/[ \t]+$/, "", v) }
      print v
      exit
    }' "$config"
}

config="$shipped"
if [ "$(config_value openstack mode)" = "real" ]; then
  echo "run: $shipped sets openstack.mode to real; this command runs the in-memory cloud only." >&2
  echo "run: for a real cloud, start build/release/cmd/tolvane/tolvane -config <file> yourself." >&2
  exit 1
fi

# The database the configuration names, beside the run folders when its
# path is relative (tolvane runs in build/run).
dbfile="$(config_value database path)"
dbfile="${dbfile:-tolvane.db}"
case "$dbfile" in /*) ;; *) dbfile="$root/build/run/$dbfile" ;; esac
run_check_ports "$api_port" HALVORN_API_PORT "$console_port" HALVORN_CONSOLE_PORT || exit 1
run_check_db "$dbfile" || exit 1
run_programs tolvane quessel
run_new_dir
config="$RUN_DIR/tolvane.yaml"
yaml_set server listen_addr "127.0.0.1:$api_port" <"$shipped" >"$config"
base="http://127.0.0.1:$api_port"
qconfig="$RUN_DIR/quessel.yaml"
run_quessel_config "$qconfig" "$base" "$console_port"

admin_env="$(config_value auth admin_token_env)"
agent_env="$(config_value auth agent_token_env)"
admin_env="${admin_env:-TOLVANE_ADMIN_TOKEN}"
agent_env="${agent_env:-TOLVANE_AGENT_TOKEN}"

new_token() { head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

generated=()
for name in "$admin_env" "$agent_env"; do
  if [ -z "${!name:-}" ]; then
    export "$name=$(new_token)"
    generated+=("$name")
  fi
done

# The console calls tolvane with the admin token, under the name its
# configuration gives.
quessel_value() { local config="$qconfig"; config_value "$@"; }
qtoken_env="$(quessel_value tolvane token_env)"
quser_env="$(quessel_value auth username_env)"
qpass_env="$(quessel_value auth password_env)"
qtoken_env="${qtoken_env:-QUESSEL_TOLVANE_TOKEN}"
quser_env="${quser_env:-QUESSEL_USERNAME}"
qpass_env="${qpass_env:-QUESSEL_PASSWORD}"
if [ -z "${!qtoken_env:-}" ]; then export "$qtoken_env=${!admin_env}"; fi
qgenerated=""
if [ -z "${!quser_env:-}" ]; then export "$quser_env=admin"; fi
if [ -z "${!qpass_env:-}" ]; then
  export "$qpass_env=$(new_token)"
  qgenerated=yes
fi

addresses="$(awk '/^ip_addresses:/ { on = 1; next } /^[^ \t#-]/ { on = 0 } on && /^[ \t]*-/ { sub(/^[ \t]*-[ \t]*/, ""); sub(/[ \t]+#.*$/, ""); printf "%s%s", sep, $0; sep = ", " }' "$config")"
validators="$(awk '/^validators:/ { on = 1; next } /^[^ \t#-]/ { on = 0 } on && /validator_id:/ { sub(/.*validator_id:[ \t]*/, ""); sub(/[ \t,}].*$/, ""); printf "%s%s", sep, $0; sep = ", " }' "$config")"

# The programs run in sessions of their own (process groups that no
# terminal signals) and write their logs into the run's folder: Ctrl-C,
# or the hang-up of a closed terminal, reaches this script alone, which
# then stops them, and what they write never depends on this script's
# output. Nothing of the run outlives the script: at any exit, whatever
# still runs is stopped.
set +e
tolvane_pid="" quessel_pid="" tail_pid=""

# Sends the signal to the process groups of the programs not yet reaped,
# once to each: a program that has its stop signal is shutting down, and
# one sent again could find it past the point where it absorbs them (it
# gives the signals their own actions back just before it exits), where it
# would die of it and end the run with a failure after a clean stop.
signalled=" "
signal_programs() {
  local pid
  for pid in "$tolvane_pid" "$quessel_pid"; do
    [ -n "$pid" ] || continue
    case "$signalled" in *" $pid "*) continue ;; esac
    kill "-$1" -- "-$pid" 2>/dev/null
    signalled="$signalled$pid "
  done
  return 0
}
stop() {
  RUN_STOPPING=yes
  signal_programs TERM
}
trap stop INT TERM HUP

# Waits for the end of a program (a signal that interrupts `wait` is no end)
# and sets `rc` to its exit status; after a stop, one still running 60 s
# later is killed.
wait_end() {
  local pid="$1" i
  rc=0
  [ -n "$pid" ] || return 0
  for ((i = 0; ; i++)); do
    rc=0
    wait "$pid" || rc=$?
    run_alive "$pid" || return 0
    if [ "$i" -eq 600 ]; then kill -KILL -- "-$pid" 2>/dev/null; fi
    sleep 0.1
  done
}

# Stops both programs, waits for their ends and sets `status` to the first
# failure of the two.
stop_and_reap() {
  stop
  wait_end "$tolvane_pid"
  status=$rc
  wait_end "$quessel_pid"
  [ "$status" -ne 0 ] || status=$rc
  tolvane_pid="" quessel_pid=""
}
trap 'stop_and_reap' EXIT

cd build/run
setsid "$RUN_BIN/tolvane/tolvane" -config "$config" >"$RUN_DIR/tolvane.log" 2>&1 &
tolvane_pid=$!
setsid "$RUN_BIN/quessel/quessel" -config "$qconfig" >"$RUN_DIR/quessel.log" 2>&1 &
quessel_pid=$!

# Both listen before anything is said about them; a taken port ends the
# run here. tolvane may first migrate a large database.
started=0
run_wait_listening tolvane "$tolvane_pid" "$api_port" 600 "$RUN_DIR/tolvane.log" HALVORN_API_PORT &&
  run_wait_listening quessel "$quessel_pid" "$console_port" 60 "$RUN_DIR/quessel.log" HALVORN_CONSOLE_PORT ||
  started=$?
if [ "$started" = 0 ]; then
  echo
  echo "run: configurations and logs of this run in $RUN_DIR"
  echo "tolvane: in-memory cloud (one free floating IP per configured address), listening on 127.0.0.1:$api_port;" \
    "database $dbfile"
  echo "tolvane: the addresses $addresses are queued at start; with no agent running, the seeded validators" \
    "($validators) take them within the first passes and they wait in awaiting_self_check (validators" \
    "assigned, no heartbeat) until their leases run out (lease_ttl_seconds); then they are queued and" \
    "taken again, until max_retries retries are used up and they end failed"
  for name in "${generated[@]}"; do
    echo "tolvane: $name was not set; generated for this run (the export line below)"
  done
  echo "tolvane: try, in another shell:"
  run_print_exports "${generated[@]}"
  echo "  curl $base/healthz"
  echo "  curl -H \"Authorization: Bearer \$$admin_env\" $base/api/v1/admin/status"
  echo "quessel: the console, listening on 127.0.0.1:$console_port, in front of that tolvane;" \
    "open http://127.0.0.1:$console_port/ in a browser"
  if [ -n "$qgenerated" ]; then
    echo "quessel: log in as ${!quser_env} with the password generated for this run: ${!qpass_env}"
    echo "  (export $quser_env and $qpass_env before running this command to choose your own)"
  else
    echo "quessel: log in with \$$quser_env and \$$qpass_env"
  fi
  echo "run: their log lines follow; stop both with Ctrl-C; to follow them in another shell:"
  # Quoted for the shell: the checkout's path may hold a blank.
  printf '  tail -F %q/*.log\n' "$RUN_DIR"
  echo
  tail -n +1 -F --pid=$$ "$RUN_DIR/tolvane.log" "$RUN_DIR/quessel.log" 2>/dev/null &
  tail_pid=$!
  # Whichever ends first (or Ctrl-C) ends the run.
  wait -n "$tolvane_pid" "$quessel_pid"
fi
stop_and_reap
if [ -n "$tail_pid" ]; then
  sleep 0.2  # the last lines reach the display
  kill "$tail_pid" 2>/dev/null
  wait "$tail_pid" 2>/dev/null
fi
# A run that did not start fails whatever the programs' statuses after the stop.
[ "$started" != 1 ] || status=1
echo "run: stopped with status $status; configurations and logs of this run are in $RUN_DIR" >&2
exit "$status"
