#!/usr/bin/env bash
# The whole system on this one machine (scripts/run.sh runs it when root):
# tolvane on the in-memory cloud, the validators' pellick and the sites'
# prober, each in a network namespace of its own, with a local echo service
# and local targets (tests/e2e/loop.sh describes the topology). Nothing in it
# names an outside host or address, and no packet leaves the namespaces.
#
# tolvane's API is forwarded to 127.0.0.1:${HALVORN_API_PORT:-8080} here, and
# the console quessel runs beside it on 127.0.0.1:${HALVORN_CONSOLE_PORT:-8090}
# (its login from QUESSEL_USERNAME and QUESSEL_PASSWORD; unset, "admin" with a
# random password printed once). The addresses of the run go from queued to
# their verdicts within a minute and are printed as they change; Ctrl-C stops
# everything this script started and removes the namespaces, also when the
# output goes through a pipe, and so does the hang-up of a closed terminal.
# The configurations and logs of the run are written into a folder of its
# own under build/run from the start (the test CA and its keys stay in a
# scratch folder that goes at exit); tolvane's database is
# build/run/system.db, kept from run to run (remove it, with the run
# stopped, to start afresh).
#
# Exits 77 without starting anything when namespaces cannot be made, and 1,
# before anything is built or started, when a port is taken or another run
# holds the database.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. tests/e2e/netns.sh
. tests/e2e/loop.sh
. scripts/run-lib.sh
netns_require_root
api_port="${HALVORN_API_PORT:-8080}"
console_port="${HALVORN_CONSOLE_PORT:-8090}"
# A write to an output whose reader has gone fails instead of ending the
# script before its clean-up.
trap '' PIPE
# The database stays from run to run, as the run without root keeps its own;
# one run at a time can hold it.
RUN_DB="$root/build/run/system.db"
run_check_ports "$api_port" HALVORN_API_PORT "$console_port" HALVORN_CONSOLE_PORT || exit 1
run_check_db "$RUN_DB" || exit 1

set -e
run_programs tolvane pellick prober quessel
run_new_dir
set +e
LOOP_DIR="$RUN_DIR"
LOOP_DB="$RUN_DB"

generated=()
for name in TOLVANE_ADMIN_TOKEN TOLVANE_AGENT_TOKEN; do
  if [ -z "${!name:-}" ]; then
    export "$name=$(loop_token)"
    generated+=("$name")
  fi
done

netns_init "hvrun$$"
finish() {
  local rc=$?
  netns_cleanup
  echo "run: configurations and logs of this run are in $RUN_DIR" >&2
  return $rc
}
trap finish EXIT
# The programs run in sessions of their own: Ctrl-C reaches this script
# alone, whose clean-up then stops them all.
LOOP_LAUNCH=(setsid)
# Ctrl-C is the ordinary way to stop: clean up (the EXIT trap) and end with
# 0; the hang-up of a closed terminal stops the same way.
trap 'exit 0' INT TERM HUP
bin="$RUN_BIN"
if ! loop_start "$bin/tolvane/tolvane" "$bin/pellick/pellick" "$bin/prober/prober"; then
  echo "run: the system did not start" >&2
  exit 1
fi
setsid /usr/bin/python3 tests/e2e/forward.py "$api_port" "$(netns_name ctl)" 8080 >"$RUN_DIR/forward.log" 2>&1 &
NETNS_PIDS+=("$!")
base="http://127.0.0.1:$api_port"
run_wait_listening "the API forwarder" "$!" "$api_port" 30 "$RUN_DIR/forward.log" HALVORN_API_PORT || exit 1

# The console, on loopback only, in front of the forwarded API. It calls
# tolvane with the admin token.
: "${QUESSEL_TOLVANE_TOKEN:=$TOLVANE_ADMIN_TOKEN}" "${QUESSEL_USERNAME:=admin}"
export QUESSEL_TOLVANE_TOKEN QUESSEL_USERNAME
console_password_generated=""
if [ -z "${QUESSEL_PASSWORD:-}" ]; then
  export QUESSEL_PASSWORD="$(loop_token)"
  console_password_generated=yes
fi
run_quessel_config "$RUN_DIR/quessel.yaml" "$base" "$console_port"
setsid "$bin/quessel/quessel" -config "$RUN_DIR/quessel.yaml" >"$RUN_DIR/quessel.log" 2>&1 &
NETNS_PIDS+=("$!")
console="http://127.0.0.1:$console_port"
run_wait_listening quessel "$!" "$console_port" 30 "$RUN_DIR/quessel.log" HALVORN_CONSOLE_PORT || exit 1

echo
echo "run: tolvane (in-memory cloud), $LOOP_VALIDATORS validators with pellick, $LOOP_SITES sites with prober,"
echo "run: each in its own network namespace ($NETNS_PREFIX-*); configurations and logs of this run in $RUN_DIR"
echo "run: the in-memory cloud holds floating IPs for the configured addresses only: $LOOP_ADDRESSES"
echo "run:   203.0.113.10 should end pass, 203.0.113.11 partial (no TLS on 443),"
echo "run:   203.0.113.12 failed (never routed to its validator: the self-check cannot match)"
# The lines to paste are quoted for the shell: the checkout's path may hold
# a blank.
echo "run: tolvane's database is $RUN_DB, kept from run to run; to start afresh, stop the run, then"
printf '  rm %q*\n' "$RUN_DB"
echo "run: follow the logs with"
printf '  tail -F %q/*.log\n' "$RUN_DIR"
for name in "${generated[@]}"; do
  echo "run: $name was not set; generated for this run (the export line below)"
done
echo "run: tolvane's API is at $base; try, in another shell:"
run_print_exports "${generated[@]}"
echo "  curl $base/healthz"
echo "  curl -H \"Authorization: Bearer \$TOLVANE_ADMIN_TOKEN\" $base/api/v1/admin/status"
echo "  curl -H \"Authorization: Bearer \$TOLVANE_ADMIN_TOKEN\" $base/api/v1/admin/ips/203.0.113.10"
echo "run: submit the addresses again with"
echo "  curl -H \"Authorization: Bearer \$TOLVANE_ADMIN_TOKEN\" -H 'Content-Type: application/json' \\"
echo "       --data '{\"addresses\":[\"203.0.113.10\",\"203.0.113.11\",\"203.0.113.12\"]}' $base/api/v1/admin/ips"
echo "run: the console is at $console/ (log in as $QUESSEL_USERNAME)"
if [ -n "$console_password_generated" ]; then
  echo "run: QUESSEL_PASSWORD was not set; generated for this run: $QUESSEL_PASSWORD"
fi
echo "run: stop with Ctrl-C"
echo

# Prints each address's state whenever it changes, until stopped.
declare -A last=()
while :; do
  if json="$(loop_admin GET /api/v1/admin/ips)" && [ -n "$json" ]; then
    while read -r ip st result; do
      [ -n "$ip" ] || continue
      now="$st"
      [ -n "$result" ] && now="$st ($result)"
      if [ "${last[$ip]:-}" != "$now" ]; then
        echo "$(date +%H:%M:%S) $ip: $now"
        last[$ip]="$now"
      fi
    done < <(jq -r '(. // [])[] | "\(.IPAddress) \(.State) \(.OverallResult // "")"' <<<"$json" 2>/dev/null)
  fi
  for pid in "${NETNS_PIDS[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "run: a process of the run ended (pid $pid)" >&2
      exit 1
    fi
  done
  sleep 1
done
