#!/usr/bin/env bash
# The whole loop end to end (tests/e2e/loop.sh): three addresses reach their
# verdicts through real agents, first as queued at tolvane's start, then
# again after they are submitted over the admin API:
#   203.0.113.10  every check succeeds                        -> pass
#   203.0.113.11  no TLS listener on 443 (tcp-443, tls-443)   -> partial
#   203.0.113.12  never routed: its self-check cannot match   -> failed
# Checks, events and verdicts are read over the admin API.
#
# Usage: loop_test.sh <tolvane> <pellick> <prober> <state dir> [clocks]
# The state directory is shared by consecutive runs: each run fails when the
# run before it left a namespace or a process behind.
#
# With "clocks" the agents' clocks are not tolvane's (libfaketime, on the
# agents only): 2 s behind for the first round, 60 s ahead for the second
# (the agents started again in between). Every verdict and every count must
# be what it is with equal clocks, and nothing may be refused: no
# result_dropped event, no refusal in any log.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/netns.sh"
. "$here/loop.sh"

[ $# -eq 4 ] || { [ $# -eq 5 ] && [ "$5" = clocks ]; } ||
  { echo "usage: $0 <tolvane> <pellick> <prober> <state dir> [clocks]" >&2; exit 2; }
tolvane="$1" pellick="$2" prober="$3" state="$4" clocks="${5:-}"
for p in "$tolvane" "$pellick" "$prober"; do [ -x "$p" ] || { echo "not a program: $p" >&2; exit 2; }; done
netns_require_root
for tool in jq curl openssl /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 1; }
done

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# ---- what the run before this one left behind ----
mkdir -p "$state"
if [ -f "$state/last-run" ]; then
  read -r last_prefix last_pids <"$state/last-run"
  for ns in $(ip netns list | awk '{print $1}' | grep "^$last_prefix-"); do
    fail "namespace $ns of the previous run is still there"
    ip netns delete "$ns"
  done
  for pid in $last_pids; do
    if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -e "$tolvane" -e "$pellick" -e "$prober"; then
      fail "process $pid of the previous run is still running"
      kill -KILL "$pid"
    fi
  done
fi
if ip -o link show | grep -q ': to-'; then fail "an interface of a test is in the root namespace"; fi

netns_init "hve$$"

[ -n "$clocks" ] && LOOP_AGENT_CLOCK="-2s"
loop_start "$tolvane" "$pellick" "$prober" || { fail "the loop did not start"; netns_show_logs; exit 1; }
echo "$NETNS_PREFIX ${NETNS_PIDS[*]}" >"$state/last-run"

pass_ip=203.0.113.10 partial_ip=203.0.113.11 failed_ip=203.0.113.12
all_ips="$pass_ip $partial_ip $failed_ip"

detail() { loop_admin GET "/api/v1/admin/ips/$1"; }

# wait_final <address> <cycle>: waits (at most 150 s) until the address has
# ended in a cycle after <cycle>; prints that cycle.
wait_final() {
  local j st cyc i
  for ((i = 0; i < 300; i++)); do
    if j="$(detail "$1")"; then
      st="$(jq -r '.ip.State // ""' <<<"$j" 2>/dev/null)"
      cyc="$(jq -r '.ip.CycleID // 0' <<<"$j" 2>/dev/null)"
      if { [ "$st" = done ] || [ "$st" = failed ]; } && [ "${cyc:-0}" -gt "$2" ]; then
        echo "$cyc"
        return 0
      fi
    fi
    sleep 0.5
  done
  echo "no verdict for $1 (state ${st:-?})" >&2
  return 1
}

# expect <what> <jq filter that must give true> <json>
expect() {
  local got
  got="$(jq -r "$2" <<<"$3" 2>&1)"
  [ "$got" = true ] || fail "$1 (got: $got)"
}

# check_aggregated <address> <cycle> <jq filter>: the one "aggregated" event
# of that cycle has a payload for which the filter gives true.
check_aggregated() {
  expect "$1 aggregated in cycle $2: $3" \
    "[.events[] | select(.EventType == \"aggregated\" and .CycleID == $2) | .Payload | fromjson]
     | length == 1 and (.[0] | $3)" "$(detail "$1")"
}

# check_round <name>: waits for the three verdicts after the cycles in
# ${cycle[@]} and checks them.
declare -A cycle=([$pass_ip]=0 [$partial_ip]=0 [$failed_ip]=0)
check_round() {
  local ip j c
  for ip in $all_ips; do
    c="$(wait_final "$ip" "${cycle[$ip]}")" || { fail "$1: $ip reached no verdict"; continue; }
    cycle[$ip]="$c"
  done
  # The expected count: 3 egress checks (https, icmp, ssh) and, from each of
  # the sites, tcp-22, ssh, tcp-80, tcp-443, tls-443 and icmp.
  local expected=$((3 + LOOP_SITES * 6))
  j="$(detail "$pass_ip")"
  expect "$1: $pass_ip verdict" '.ip.State == "done" and .ip.OverallResult == "pass"' "$j"
  expect "$1: $pass_ip all $expected checks present" ".checks | length == $expected" "$j"
  # A failure names the checks that failed.
  expect "$1: $pass_ip every check succeeded" \
    '[.checks[] | select(.Success | not) | {Source, CheckType, Target, LatencyMS, Detail}] | if . == [] then true else tojson end' "$j"
  expect "$1: $pass_ip egress https reached the target" \
    '[.checks[] | select(.CheckType == "https" and .Target == "https://target.test:8443/ok" and .Success)] | length == 1' "$j"
  check_aggregated "$pass_ip" "${cycle[$pass_ip]}" \
    '. == {"result":"pass","checks":'"$expected"',"passed":'"$expected"',"missing":0,"egress":3,"ingress":'"$((expected - 3))"'}'
  j="$(detail "$partial_ip")"
  expect "$1: $partial_ip verdict" '.ip.State == "done" and .ip.OverallResult == "partial"' "$j"
  expect "$1: $partial_ip failed checks are exactly tcp-443 and tls-443 from every site" \
    '[.checks[] | select(.Success | not) | .CheckType] | sort == ([range('"$LOOP_SITES"')] | map("tcp-443", "tls-443") | sort)' "$j"
  expect "$1: $partial_ip closed port refused" \
    '[.checks[] | select(.CheckType == "tcp-443") | .Detail | test("connection refused")] | all' "$j"
  expect "$1: $partial_ip nothing missing" ".checks | length == $expected" "$j"
  check_aggregated "$partial_ip" "${cycle[$partial_ip]}" \
    '.result == "partial" and .missing == 0 and .passed == '"$((expected - 2 * LOOP_SITES))"
  j="$(detail "$failed_ip")"
  expect "$1: $failed_ip verdict" '.ip.State == "failed" and .ip.OverallResult == "fail"' "$j"
  expect "$1: $failed_ip self-check could not match" \
    '[.events[] | select(.EventType == "self_check_result") | .Payload | fromjson
      | select(.success == false and ((.detail // "") | contains("does not match assigned fip \"203.0.113.12\"")))] | length > 0' "$j"
  expect "$1: $failed_ip no checks ran" '.checks == null or .checks == []' "$j"
  if [ -n "$clocks" ]; then
    for ip in $all_ips; do
      expect "$1: $ip nothing its agents sent was refused" \
        '[.events[] | select(.EventType == "result_dropped")] | length == 0' "$(detail "$ip")"
    done
  fi
}

# clock_offset <log>: how far (whole seconds) the time of the first line of
# an agent's log lies from this machine's clock when the line is read; the
# agents log as soon as they have registered.
clock_offset() {
  local first
  netns_wait_for 30 grep -q 'msg=registered' "$1" || { echo "none"; return; }
  first="$(grep -m1 -o '^time=[^ ]*' "$1" | cut -d= -f2)"
  echo $(($(date -d "$first" +%s) - $(date +%s)))
}

if [ -n "$clocks" ]; then
  off="$(clock_offset "$NETNS_DIR/pellick1.log")"
  # Behind by 2 s, read a moment later: between -2 and -10 s.
  [ "$off" != none ] && [ "$off" -le -1 ] && [ "$off" -ge -10 ] ||
    fail "pellick's clock is not behind tolvane's (offset $off s)"
  check_round "agents 2 s behind"
  loop_stop_agents
  LOOP_AGENT_CLOCK="+60s"
  loop_start_agents "$pellick" "$prober" "-ahead" || fail "the agents did not start again"
  echo "$NETNS_PREFIX ${NETNS_PIDS[*]}" >"$state/last-run"
  for f in "$NETNS_DIR/pellick1-ahead.log" "$NETNS_DIR/prober1-ahead.log"; do
    off="$(clock_offset "$f")"
    [ "$off" != none ] && [ "$off" -ge 50 ] && [ "$off" -le 61 ] ||
      fail "$(basename "$f" .log): the agent's clock is not 60 s ahead of tolvane's (offset $off s)"
  done
else
  check_round "queued at start"
fi

reply="$(loop_admin POST /api/v1/admin/ips '{"addresses":["203.0.113.10","203.0.113.11","203.0.113.12"]}')"
expect "the submission requeues all three" '(.requeued | sort) == ["203.0.113.10","203.0.113.11","203.0.113.12"]' "$reply"
if [ -n "$clocks" ]; then check_round "agents 60 s ahead"; else check_round "submitted"; fi

# Nothing is left wired once every address has ended.
sleep 1
for ip in $all_ips; do
  if ip -n "$(netns_name pub)" route show "$ip/32" | grep -q .; then fail "$ip is still routed after its verdict"; fi
done

if grep -l -e 'ERROR: AddressSanitizer' -e 'runtime error:' -e 'ERROR: LeakSanitizer' "$NETNS_DIR"/*.log >&2; then
  fail "a sanitizer report in the logs above"
fi
if [ -n "$clocks" ] && grep -H -e 'tolvane refused results' -e 'agent event refused' -e 'self-check of another attempt' \
  "$NETNS_DIR"/*.log >&2; then
  fail "a refusal in the logs above"
fi
for pid in "${NETNS_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null || fail "process $pid ended early"; done

if [ "$failures" -gt 0 ]; then
  netns_show_logs
  exit 1
fi
# How far the wiring lagged behind each association, for the record (a
# failed run shows it among the logs).
grep -h ' after association' "$NETNS_DIR/wiring.log"
if [ -n "$clocks" ]; then
  echo "PASS: pass, partial and failed verdicts with the agents' clocks 2 s behind and 60 s ahead"
else
  echo "PASS: pass, partial and failed verdicts, twice"
fi
