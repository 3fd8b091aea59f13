#!/usr/bin/env bash
# tolvane killed (kill -9) a few seconds into the checks of two addresses and
# started again on its database file after the egress runs have ended: the
# agents keep what they could not post and deliver it once tolvane is back.
# Both addresses must then reach their verdicts with every egress check
# present (none missing) and their traceroute events stored, well before
# the checking window would have run out.
#
# The whole loop of tests/e2e/loop.sh with two validators and one site. One
# HTTPS target answers; the other accepts and never answers, so that each
# egress run lasts through its attempts and traces the route towards it.
#
# Usage: outage_test.sh <tolvane> <pellick> <prober>
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/netns.sh"
. "$here/loop.sh"

[ $# -eq 3 ] || { echo "usage: $0 <tolvane> <pellick> <prober>" >&2; exit 2; }
tolvane="$1" pellick="$2" prober="$3"
for p in "$tolvane" "$pellick" "$prober"; do [ -x "$p" ] || { echo "not a program: $p" >&2; exit 2; }; done
netns_require_root
for tool in jq curl openssl traceroute /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done

LOOP_VALIDATORS=2
LOOP_SITES=1
LOOP_ADDRESSES="203.0.113.10 203.0.113.11"
LOOP_UNROUTED=""
LOOP_WEB_TARGETS='"https://target.test:8443/ok", "https://target.test:8444/"'
LOOP_TRACEROUTE='{enabled: true, timeout_seconds: 10, max_hops: 4, poll_interval_seconds: 1}'
LOOP_TGT_SERVICES="hang:0.0.0.0:8444"
addresses=($LOOP_ADDRESSES)
# Egress checks: two HTTPS targets, ICMP and SSH towards one host.
egress_expected=4

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  fail "$*"
  netns_show_logs
  exit 1
}

netns_init "hvo$$"
loop_start "$tolvane" "$pellick" "$prober" || die "the loop did not start"
# tolvane's pid among the spawned ones: the process that runs it.
tolvane_pid="$(for pid in "${NETNS_PIDS[@]}"; do
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$tolvane -config" && echo "$pid"
done | head -n 1)"
[ -n "$tolvane_pid" ] || die "tolvane's pid not found"

state_of() { loop_admin GET "/api/v1/admin/ips/$1" | jq -r '.ip.State // ""' 2>/dev/null; }
all_checking() {
  local ip
  for ip in "${addresses[@]}"; do [ "$(state_of "$ip")" = checking ] || return 1; done
}
netns_wait_for 40 all_checking || die "the addresses did not reach checking"
sleep 2

kill -KILL "$tolvane_pid"
wait "$tolvane_pid" 2>/dev/null
# Gone and reaped: its pid is not ours to signal at clean-up any more.
pids=()
for pid in "${NETNS_PIDS[@]}"; do [ "$pid" = "$tolvane_pid" ] || pids+=("$pid"); done
NETNS_PIDS=("${pids[@]}")
killed_at=$SECONDS
echo "tolvane killed in the middle of the checks"

# The runs end while tolvane is away; each agent has tried its final posts
# (and kept them, or given up on them) before tolvane comes back.
runs_ended() {
  local i
  for ((i = 1; i <= LOOP_VALIDATORS; i++)); do
    grep -q -e 'reports kept for the next polls' -e 'msg="post complete"' "$NETNS_DIR/pellick$i.log" || return 1
  done
}
netns_wait_for 40 runs_ended || die "the egress runs did not end during the outage"
while [ $((SECONDS - killed_at)) -lt 10 ]; do sleep 0.5; done

netns_spawn ctl "$NETNS_DIR/tolvane-restarted.log" "$tolvane" -config "$NETNS_DIR/tolvane.yaml"
netns_wait_tcp ctl 127.0.0.1 8080 30 || die "tolvane did not come back"
echo "tolvane back on its database"

# Verdicts well inside the checking window (60 s from the start of checking).
final() {
  local ip st
  for ip in "${addresses[@]}"; do
    st="$(state_of "$ip")"
    [ "$st" = done ] || [ "$st" = failed ] || return 1
  done
}
netns_wait_for 30 final || fail "no verdicts within 30 s of the restart"

for ip in "${addresses[@]}"; do
  j="$(loop_admin GET "/api/v1/admin/ips/$ip")"
  got="$(jq -c '[.events[] | select(.EventType == "aggregated") | .Payload | fromjson] | last' <<<"$j" 2>&1)"
  jq -e '.missing == 0 and .egress == '"$egress_expected" <<<"$got" >/dev/null 2>&1 ||
    fail "$ip: every egress check present, none missing (aggregated: $got)"
  n="$(jq '[.checks[] | select((.Source // "") == "egress")] | length' <<<"$j" 2>&1)"
  [ "$n" = "$egress_expected" ] || fail "$ip: $egress_expected egress checks stored (got: $n)"
  t="$(jq -r '[.events[] | select(.EventType == "traceroute_result") | .Payload | fromjson | .target] | join(" ")' <<<"$j" 2>&1)"
  [ "$t" = "https://target.test:8444/" ] || fail "$ip: one traceroute event, towards the silent target (got: $t)"
done

if grep -l -e 'ERROR: AddressSanitizer' -e 'runtime error:' -e 'ERROR: LeakSanitizer' "$NETNS_DIR"/*.log >&2; then
  fail "a sanitizer report in the logs above"
fi
if [ "$failures" -gt 0 ]; then
  netns_show_logs
  exit 1
fi
echo "PASS: nothing lost to the outage"
