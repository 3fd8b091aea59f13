#!/usr/bin/env bash
# The agents across tolvane's bad days, on the whole loop of
# tests/e2e/loop.sh. Two cases:
#
# restart (the default): tolvane killed (kill -9) a few seconds into the
# checks of two addresses and started again on its database file after the
# egress runs have ended: the agents keep what they could not post and
# deliver it once tolvane is back. Both addresses must then reach their
# verdicts with every egress check present (none missing) and their
# traceroute events stored, well before the checking window would have run
# out. Two validators and one site; one HTTPS target answers, the other
# accepts and never answers, so that each egress run lasts through its
# attempts and traces the route towards it.
#
# resubmit: the prober's post of an address's results is lost and the
# prober keeps it; while it cannot reach tolvane, the address is cancelled
# and submitted again and reaches checking in its next attempt. The new
# attempt's verdict must rest on checks of that attempt only (each made
# after it began checking), with the site's own checks for it, and the
# prober's report of what it dropped among the address's events. The
# prober reaches tolvane through tests/e2e/gate.py, which loses its result
# posts, or everything, on the test's word.
#
# Usage: outage_test.sh <tolvane> <pellick> <prober> [restart|resubmit]
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/netns.sh"
. "$here/loop.sh"

[ $# -eq 3 ] || [ $# -eq 4 ] || { echo "usage: $0 <tolvane> <pellick> <prober> [restart|resubmit]" >&2; exit 2; }
tolvane="$1" pellick="$2" prober="$3" case="${4:-restart}"
for p in "$tolvane" "$pellick" "$prober"; do [ -x "$p" ] || { echo "not a program: $p" >&2; exit 2; }; done
case "$case" in restart | resubmit) ;; *) echo "unknown case: $case" >&2; exit 2 ;; esac
netns_require_root
for tool in jq curl openssl traceroute /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done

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
state_of() { loop_admin GET "/api/v1/admin/ips/$1" | jq -r '.ip.State // ""' 2>/dev/null; }
# The pid of the spawned process whose command line holds the words given.
spawned_pid() {
  local pid
  for pid in "${NETNS_PIDS[@]}"; do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$*" && echo "$pid"
  done | head -n 1
}
# Forgets a spawned process that has ended: its pid is not ours to signal.
forget_pid() {
  local pid pids=()
  for pid in "${NETNS_PIDS[@]}"; do [ "$pid" = "$1" ] || pids+=("$pid"); done
  NETNS_PIDS=("${pids[@]}")
}
finish() {
  if grep -l -e 'ERROR: AddressSanitizer' -e 'runtime error:' -e 'ERROR: LeakSanitizer' "$NETNS_DIR"/*.log >&2; then
    fail "a sanitizer report in the logs above"
  fi
  if [ "$failures" -gt 0 ]; then
    netns_show_logs
    exit 1
  fi
  echo "PASS: $1"
  exit 0
}

case_restart() {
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

  netns_init "hvo$$"
  loop_start "$tolvane" "$pellick" "$prober" || die "the loop did not start"
  tolvane_pid="$(spawned_pid "$tolvane" -config)"
  [ -n "$tolvane_pid" ] || die "tolvane's pid not found"

  all_checking() {
    local ip
    for ip in "${addresses[@]}"; do [ "$(state_of "$ip")" = checking ] || return 1; done
  }
  netns_wait_for 40 all_checking || die "the addresses did not reach checking"
  sleep 2

  kill -KILL "$tolvane_pid"
  wait "$tolvane_pid" 2>/dev/null
  forget_pid "$tolvane_pid"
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

  finish "nothing lost to the outage"
}

case_resubmit() {
  LOOP_VALIDATORS=1
  LOOP_SITES=1
  LOOP_ADDRESSES="203.0.113.10"
  LOOP_UNROUTED=""
  local ip=203.0.113.10 gate_mode first_pid posts attempt checks_json j got n cycle
  # Egress: one HTTPS target, ICMP and SSH; ingress from the one site: TCP on
  # 22, 80 and 443, the SSH banner, TLS on 443 and ICMP.
  local egress_expected=3 ingress_expected=6

  netns_init "hvr$$"
  loop_start "$tolvane" "$pellick" "$prober" || die "the loop did not start"
  gate_mode="$NETNS_DIR/gate.mode"
  echo drop-results >"$gate_mode"

  # The site's prober goes through the gate from now on.
  first_pid="$(spawned_pid "$prober" -config)"
  [ -n "$first_pid" ] || die "the prober's pid not found"
  netns_stop "$first_pid"
  forget_pid "$first_pid"
  netns_spawn site1 "$NETNS_DIR/gate.log" /usr/bin/python3 "$here/gate.py" 127.0.0.1:8081 198.51.100.2:8080 "$gate_mode"
  netns_wait_tcp site1 127.0.0.1 8081 || die "the gate did not listen"
  sed 's|^tolvane_url: .*|tolvane_url: http://127.0.0.1:8081|' "$NETNS_DIR/prober1.yaml" >"$NETNS_DIR/prober1-gated.yaml"
  netns_spawn site1 "$NETNS_DIR/prober-gated.log" "$prober" -config "$NETNS_DIR/prober1-gated.yaml"

  # A fresh attempt that the gated prober sees from its start.
  resubmit() {
    loop_admin POST "/api/v1/admin/ips/$ip/cancel" >/dev/null
    loop_admin POST /api/v1/admin/ips "{\"addresses\":[\"$ip\"]}" | jq -e '.requeued | length == 1' >/dev/null
  }
  attempt_of() { loop_admin GET "/api/v1/admin/ips/$ip" | jq -r '.ip.AttemptNumber // 0' 2>/dev/null; }
  checking_in() { [ "$(state_of "$ip")" = checking ] && [ "$(attempt_of)" = "$1" ]; }
  failed_posts() { grep -c "msg=\"post results\" ip=$ip" "$NETNS_DIR/prober-gated.log"; }

  netns_wait_for 40 final_or_checking || die "the address did not reach checking"
  resubmit || die "the address was not submitted again"
  attempt="$(attempt_of)"
  netns_wait_for 40 checking_in "$attempt" || die "attempt $attempt did not reach checking"
  # The prober probes attempt $attempt; its post is lost, and it keeps it
  # (and posts it again, lost again, at every poll).
  posts="$(failed_posts)"
  more_failed_posts() { [ "$(failed_posts)" -gt "$posts" ]; }
  netns_wait_for 20 more_failed_posts || die "the prober's post of attempt $attempt was not lost"
  echo "the prober holds the results of attempt $attempt"

  # The prober cannot reach tolvane while the address goes round again.
  echo down >"$gate_mode"
  resubmit || die "the address was not submitted again"
  netns_wait_for 40 checking_in $((attempt + 1)) || die "attempt $((attempt + 1)) did not reach checking"
  echo "attempt $((attempt + 1)) checking; the prober reaches tolvane again"
  echo pass >"$gate_mode"

  final() {
    local st
    st="$(state_of "$ip")"
    [ "$st" = done ] || [ "$st" = failed ]
  }
  netns_wait_for 45 final || fail "no verdict for attempt $((attempt + 1))"

  j="$(loop_admin GET "/api/v1/admin/ips/$ip")"
  # Every check of the attempt was made for it, after it began checking.
  checks_json="$(jq -c '{start: .ip.CheckingStartedAt, attempt: .ip.AttemptNumber, checks: .checks}' <<<"$j")"
  got="$(/usr/bin/python3 - "$checks_json" <<'PY'
import datetime, json, re, sys
d = json.loads(sys.argv[1])
def at(t):
    m = re.match(r"(.*T\d\d:\d\d:\d\d)(\.\d+)?Z$", t)
    frac = (m.group(2) or ".0")[1:7].ljust(6, "0")
    return datetime.datetime.fromisoformat(m.group(1)).replace(microsecond=int(frac))
start = at(d["start"])
bad = [f'{c["Source"]}/{c["CheckType"]} at {c["CheckedAt"]}' for c in d["checks"] or []
       if c["AttemptNumber"] != d["attempt"] or at(c["CheckedAt"]) < start]
print("; ".join(bad) if bad else "ok")
PY
)"
  [ "$got" = ok ] || fail "attempt $((attempt + 1)) holds checks made before it began checking (at $(jq -r .start <<<"$checks_json")): $got"
  n="$(jq '[.checks[] | select(.Source == "inbound-site-1")] | length' <<<"$j")"
  [ "$n" = "$ingress_expected" ] || fail "the site's $ingress_expected checks of attempt $((attempt + 1)) (got: $n)"
  n="$(jq '[.checks[] | select(.Source == "egress")] | length' <<<"$j")"
  [ "$n" = "$egress_expected" ] || fail "$egress_expected egress checks of attempt $((attempt + 1)) (got: $n)"
  cycle="$(jq -r '.ip.CycleID' <<<"$j")"
  got="$(jq -c --argjson c "$cycle" '[.events[] | select(.EventType == "aggregated" and .CycleID == $c) | .Payload | fromjson] | last' <<<"$j")"
  jq -e '.missing == 0 and .ingress == '"$ingress_expected"' and .egress == '"$egress_expected" <<<"$got" >/dev/null 2>&1 ||
    fail "the verdict of attempt $((attempt + 1)) counts its own checks, none missing (aggregated: $got)"
  # What the prober dropped is visible among the address's events.
  got="$(jq -c '[.events[] | select(.EventType == "result_dropped" and .SourceType == "prober") | .Payload | fromjson
                | select(.attempt == '"$attempt"')] | length' <<<"$j")"
  [ "$got" -ge 1 ] 2>/dev/null || fail "no report of the results of attempt $attempt that the prober dropped"
  finish "attempt $((attempt + 1)) rests on its own checks"
}

final_or_checking() {
  local st
  st="$(state_of 203.0.113.10)"
  [ "$st" = checking ] || [ "$st" = done ] || [ "$st" = failed ]
}

"case_$case"
