#!/bin/bash
# pellick on a validator machine (the namespace vm, which holds the floating
# IP 203.0.113.10) against a real tolvane with the in-memory cloud (the
# namespace ctl). Two addresses are queued: 203.0.113.10 must pass its
# self-check and get its egress checks stored, with a traceroute towards the
# HTTPS target that refuses; 203.0.113.11, which vm does not hold, must fail
# its self-check with the mismatch detail. Everything is read back over the
# admin API.
#
# Usage: pellick_e2e.sh <tolvane> <pellick> <e2e_peer>
set -u
TOLVANE="$1"
PELLICK="$2"
PEER="$3"
HERE="$(cd "$(dirname "$0")" && pwd)"
. "$HERE/netns.sh"

netns_require_root
for tool in openssl jq; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
CA_BUNDLE="$(curl-config --ca 2>/dev/null)"
CA_BUNDLE="${CA_BUNDLE:-/etc/ssl/certs/ca-certificates.crt}"
[ -f "$CA_BUNDLE" ] || { echo "SKIP: no CA bundle at $CA_BUNDLE to stand in for" >&2; exit 77; }

fail() {
  echo "FAIL: $*" >&2
  for f in "$NETNS_DIR"/*.log; do
    echo "---- $(basename "$f") (last 40 lines)" >&2
    tail -n 40 "$f" >&2
  done
  exit 1
}

netns_init
netns_topology || fail "topology"
D="$NETNS_DIR"
netns_test_ca "$D" target.test 198.18.0.10 || fail "test CA"
# pellick's HTTPS checks trust the test CA alone.
netns_bind vm "$D/ca.pem" "$CA_BUNDLE"

export E2E_ADMIN_TOKEN="admin-$RANDOM$RANDOM"
export E2E_AGENT_TOKEN="agent-$RANDOM$RANDOM"

# Echo services on the router's side of vm's link: 8081 fails, 8080 tells
# the caller its address, 8082 redirects there.
netns_spawn pub "$D/echo.log" "$PEER" echo 203.0.113.1:8080
netns_spawn pub "$D/echo500.log" "$PEER" status 203.0.113.1:8081 500
netns_spawn pub "$D/echo302.log" "$PEER" redirect 203.0.113.1:8082 http://echo.test:8080/
# The HTTPS target: any GET answers 200.
netns_spawn tgt "$D/https.log" openssl s_server -quiet -accept 8443 -www \
  -cert "$D/server.pem" -key "$D/server.key"

cat >"$D/tolvane.yaml" <<EOF
server:
  listen_addr: "0.0.0.0:8080"
database:
  path: $D/tolvane.db
openstack:
  mode: mock
orchestrator:
  poll_interval_seconds: 1
  self_check_timeout_seconds: 30
  checking_window_seconds: 90
  max_retries: 1
  lease_ttl_seconds: 120
  heartbeat_timeout_seconds: 30
  fip_scan_timeout_seconds: 60
validators:
  - validator_id: validator-1
    os_port_id: port-validator-1
sites: []
check_types:
  - name: https
    enabled: true
    targets: [web]
  - name: icmp
    enabled: true
    targets: [hosts]
  - name: ssh
    enabled: false
    targets: [hosts]
targets:
  web:
    - https://target.test:8443/ok
    - https://198.18.0.10:8444/
  hosts:
    - 198.18.0.10
inbound_checks:
  ports: [22]
  icmp: false
  tls_checks: []
ip_addresses:
  - 203.0.113.10
  - 203.0.113.11
auth:
  admin_token_env: E2E_ADMIN_TOKEN
  agent_token_env: E2E_AGENT_TOKEN
EOF

cat >"$D/pellick.yaml" <<EOF
validator_id: validator-1
tolvane_url: http://10.77.0.1:8080
tolvane_token_env: E2E_AGENT_TOKEN
poll_interval_seconds: 1
self_check:
  timeout_seconds: 5
  methods: [ip_echo, tolvane]
  ip_echo_urls:
    - http://203.0.113.1:8081/
    - http://203.0.113.1:8082/
checks:
  https_timeout_seconds: 2
  icmp_timeout_seconds: 2
  icmp_count: 2
  ssh:
    enabled: false
  https_attempts: 2
  https_retry_delay_seconds: 1
  results_flush_seconds: 1
  traceroute:
    timeout_seconds: 15
    max_hops: 5
    poll_interval_seconds: 1
EOF

netns_spawn ctl "$D/tolvane.log" "$TOLVANE" -config "$D/tolvane.yaml"
TOLVANE_PID=$NETNS_LAST_PID
netns_wait_tcp ctl 127.0.0.1 8080 || fail "tolvane did not start"
netns_wait_tcp pub 203.0.113.1 8080 || fail "echo service did not start"
netns_wait_tcp tgt 198.18.0.10 8443 || fail "HTTPS target did not start"

netns_spawn vm "$D/pellick.log" "$PELLICK" -config "$D/pellick.yaml" -stub-ports "22, 80"
PELLICK_PID=$NETNS_LAST_PID

# GET of an admin route from inside ctl; the reply body on stdout.
admin() {
  netns_exec ctl curl -sS --max-time 10 -H "Authorization: Bearer $E2E_ADMIN_TOKEN" "http://127.0.0.1:8080$1"
}

detail_of() { admin "/api/v1/admin/ips/$1" >"$D/detail-$1.json" 2>/dev/null; }

# 203.0.113.10: three egress checks stored, the traceroute reported.
ten_done() {
  detail_of 203.0.113.10 || return 1
  jq -e '([.checks // [] | .[] | select(.Source == "egress")] | length) >= 3
         and ([.events // [] | .[] | select(.EventType == "traceroute_result")] | length) >= 1' \
    "$D/detail-203.0.113.10.json" >/dev/null 2>&1
}
# 203.0.113.11: a failed self-check reported.
eleven_failed() {
  detail_of 203.0.113.11 || return 1
  jq -e '[.events // [] | .[] | select(.EventType == "self_check_result")
          | .Payload | fromjson | select(.success == false)] | length >= 1' \
    "$D/detail-203.0.113.11.json" >/dev/null 2>&1
}

netns_wait_for 150 ten_done || fail "203.0.113.10 did not get its egress checks and traceroute: $(cat "$D/detail-203.0.113.10.json")"
netns_wait_for 120 eleven_failed || fail "203.0.113.11 did not fail its self-check: $(cat "$D/detail-203.0.113.11.json")"

J10="$D/detail-203.0.113.10.json"
J11="$D/detail-203.0.113.11.json"
check() {
  local what="$1" file="$2" filter="$3"
  jq -e "$filter" "$file" >/dev/null || fail "$what: $(jq -c . "$file")"
}

check "203.0.113.10 self-check passed by ip_echo after the failing URL" "$J10" \
  '[.events[] | select(.EventType == "self_check_result") | .Payload | fromjson]
   | any(.success == true and ((.detail // "") | endswith("matched (ip_echo)")))'
check "203.0.113.10 reached checking" "$J10" \
  '.ip.CheckingStartedAt != null and .ip.OwnerValidatorID == "validator-1"'
check "the HTTPS target with the test CA passed" "$J10" \
  '[.checks[] | select(.CheckType == "https" and .Target == "https://target.test:8443/ok")]
   | length == 1 and .[0].Success == true and .[0].Detail == "ok (attempt 1/2)"'
check "the refusing HTTPS target failed after both attempts" "$J10" \
  '[.checks[] | select(.CheckType == "https" and .Target == "https://198.18.0.10:8444/")]
   | length == 1 and .[0].Success == false and (.[0].Detail | contains("connection refused"))
     and (.[0].Detail | endswith("(2/2 attempts failed)"))'
check "the ICMP target answered" "$J10" \
  '[.checks[] | select(.CheckType == "icmp" and .Target == "198.18.0.10")] | length == 1 and .[0].Success == true'
check "no check stored twice" "$J10" \
  '[.checks[] | [.Source, .CheckType, .Target]] | (length == (unique | length))'
check "the traceroute went through the router to the target" "$J10" \
  '[.events[] | select(.EventType == "traceroute_result") | .Payload | fromjson]
   | length == 1 and .[0].target == "https://198.18.0.10:8444/" and .[0].host == "198.18.0.10"
     and .[0].ip == "198.18.0.10" and .[0].status == "completed"
     and (.[0].output | contains("203.0.113.1")) and (.[0].output | contains(" 198.18.0.10 "))'

MISMATCH='ip_echo: egress ip "203.0.113.10" does not match assigned fip "203.0.113.11"; tolvane: egress ip "10.77.0.10" does not match assigned fip "203.0.113.11" (tolvane sees a private address; it is reachable over the internal network, self-check via tolvane is not possible, use ip_echo)'
jq -e --arg want "$MISMATCH" \
  '[.events[] | select(.EventType == "self_check_result") | .Payload | fromjson | select(.success == false)]
   | any((.detail // "") | endswith($want))' "$J11" >/dev/null || fail "mismatch detail: $(jq -c . "$J11")"
check "no egress checks for 203.0.113.11" "$J11" '[.checks // [] | .[] | select(.Source == "egress")] | length == 0'

# The stub listeners answer inside vm only.
netns_exec pub bash -c 'exec 3<>/dev/tcp/203.0.113.10/80' || fail "stub port 80 not reachable from pub"

# A clean stop of both programs.
netns_stop "$PELLICK_PID" || fail "pellick exited with status $?"
netns_stop "$TOLVANE_PID" || fail "tolvane exited with status $?"
if grep -q 'msg="agent stopped"' "$D/pellick.log"; then fail "pellick logged agent stopped"; fi
grep -q 'msg=registered validator_id=validator-1' "$D/pellick.log" || fail "pellick did not log its registration"
echo "PASS: pellick end to end"
