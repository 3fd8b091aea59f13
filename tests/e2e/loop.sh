# The whole validation loop on one machine, in network namespaces: tolvane on
# the in-memory cloud, one pellick per validator, one prober per site, the
# egress targets and echo service, and the wiring that a real cloud's routing
# would do for floating IPs. Source it after netns.sh from a bash script:
#
#   . tests/e2e/netns.sh; . tests/e2e/loop.sh
#   netns_require_root; netns_init
#   loop_start <tolvane> <pellick> <prober>   # everything below, running
#   loop_admin GET /api/v1/admin/ips          # the admin API, from inside ctl
#
#   [ctl] tolvane 0.0.0.0:8080
#     10.77.0.(4i-3)/30 ═ 10.77.0.(4i-2)/30 [vm<i>]   the validators' private path
#     198.51.100.2/24 ═ 198.51.100.1/24 [pub]         the probers' path to tolvane
#   [vm<i>] 198.18.2.(4i-2)/30 ═ 198.18.2.(4i-3)/30 [pub]   pellick <i>; SSH banner
#                                                     :22, TLS :443 on 203.0.113.10
#   [site<s>] 198.18.(2s-1).21/24 ═ .1 [pub]          prober <s>
#   [tgt] 198.18.0.10/24 ═ 198.18.0.1/24 [pub]        echo :8080, HTTPS :8443 (test
#                                                     CA), SSH banner :22
#   pub: the router (forwarding on, no default route)
#
# The in-memory cloud holds one floating IP per configured address. While an
# address is associated with validator i (tolvane lists it awaiting its
# self-check or checking, held by validator-<i>), the wiring (wiring.py, one
# process that follows tolvane's queue) gives vm<i> the address as its egress
# source and routes it from pub to vm<i>; afterwards it is taken away again.
# Addresses named in LOOP_UNROUTED are never wired, as if the cloud's routing
# for them were broken: their self-check cannot match.
#
# Like a real cloud's routing, the wiring follows an association a moment
# later (wiring.log says how long after each one). tolvane's stored settle
# delay (LOOP_SETTLE_SECONDS, seeded from the configuration and checked once
# tolvane answers) keeps the agents from starting their self-checks before
# the wiring has caught up, also on a machine kept busy by other work.
#
# Settings (set before loop_start): LOOP_VALIDATORS (2), LOOP_SITES (2),
# LOOP_ADDRESSES ("203.0.113.10 203.0.113.11 203.0.113.12"), LOOP_UNROUTED
# ("203.0.113.12"), LOOP_SETTLE_SECONDS (5), LOOP_LAUNCH (none).
# 203.0.113.10 answers every ingress check; the others have no TLS listener
# on 443. Tokens: TOLVANE_ADMIN_TOKEN and TOLVANE_AGENT_TOKEN, made here when
# unset. Logs and configurations are in LOOP_DIR ($NETNS_DIR when unset),
# tolvane's database is LOOP_DB ($LOOP_DIR/tolvane.db); the test CA and its
# keys stay in $NETNS_DIR, which netns_cleanup removes.
# For tests that need other egress conditions: LOOP_WEB_TARGETS (the HTTPS
# targets as YAML list items, '"https://target.test:8443/ok"'),
# LOOP_TRACEROUTE (pellick's traceroute section, '{enabled: false}') and
# LOOP_TGT_SERVICES (more peers.py services in tgt, none).
# LOOP_AGENT_CLOCK (none): a libfaketime offset such as "-2s" or "+60s"; the
# agents (pellick and prober, nothing else) then run with their wall clock
# that far from tolvane's, as on machines whose clocks differ. Their
# monotonic clock is left alone: a difference between two machines' clocks
# (or an NTP step) moves the wall clock only. loop_stop_agents and
# loop_start_agents restart the agents, with another offset say.

LOOP_VALIDATORS="${LOOP_VALIDATORS:-2}"
LOOP_SITES="${LOOP_SITES:-2}"
LOOP_ADDRESSES="${LOOP_ADDRESSES:-203.0.113.10 203.0.113.11 203.0.113.12}"
LOOP_UNROUTED="${LOOP_UNROUTED-203.0.113.12}"
LOOP_WEB_TARGETS="${LOOP_WEB_TARGETS:-\"https://target.test:8443/ok\"}"
LOOP_TRACEROUTE="${LOOP_TRACEROUTE:-{enabled: false\}}"
LOOP_TGT_SERVICES="${LOOP_TGT_SERVICES:-}"
LOOP_SETTLE_SECONDS="${LOOP_SETTLE_SECONDS:-5}"
LOOP_AGENT_CLOCK="${LOOP_AGENT_CLOCK:-}"
LOOP_DIR="${LOOP_DIR:-}"
LOOP_DB="${LOOP_DB:-}"
LOOP_FAKETIME_LIB=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
LOOP_AGENT_PIDS=()
LOOP_PEERS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/peers.py"
LOOP_WIRING="$(dirname "$LOOP_PEERS")/wiring.py"
LOOP_API="http://127.0.0.1:8080"
# A command put before every program started here (the run command uses
# setsid, so that Ctrl-C reaches only the script, which then stops them all).
LOOP_LAUNCH=()

loop_token() { head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# The gateway of vm<i> on pub, and its own end of that link.
loop_vm_gateway() { echo "198.18.2.$((4 * $1 - 3))"; }
loop_vm_base() { echo "198.18.2.$((4 * $1 - 2))"; }

loop_topology() {
  local i s
  for n in ctl pub tgt; do netns_add "$n" || return 1; done
  for ((i = 1; i <= LOOP_VALIDATORS; i++)); do netns_add "vm$i" || return 1; done
  for ((s = 1; s <= LOOP_SITES; s++)); do netns_add "site$s" || return 1; done
  netns_link ctl 198.51.100.2/24 pub 198.51.100.1/24 || return 1
  netns_route ctl default via 198.51.100.1
  netns_link tgt 198.18.0.10/24 pub 198.18.0.1/24 || return 1
  netns_route tgt default via 198.18.0.1
  for ((i = 1; i <= LOOP_VALIDATORS; i++)); do
    netns_link ctl "10.77.0.$((4 * i - 3))/30" "vm$i" "10.77.0.$((4 * i - 2))/30" || return 1
    netns_link "vm$i" "$(loop_vm_base "$i")/30" pub "$(loop_vm_gateway "$i")/30" || return 1
    netns_route "vm$i" default via "$(loop_vm_gateway "$i")"
    # The TLS listener waits on 203.0.113.10 before the address is wired.
    netns_sysctl "vm$i" net.ipv4.ip_nonlocal_bind=1
  done
  for ((s = 1; s <= LOOP_SITES; s++)); do
    netns_link "site$s" "198.18.$((2 * s - 1)).21/24" pub "198.18.$((2 * s - 1)).1/24" || return 1
    netns_route "site$s" default via "198.18.$((2 * s - 1)).1"
  done
  netns_sysctl pub net.ipv4.ip_forward=1
  netns_host target.test 198.18.0.10
}

# loop_admin <method> <path> [json body]: the admin API from inside ctl.
loop_admin() {
  local args=(-s -m 10 -X "$1" -H "Authorization: Bearer $TOLVANE_ADMIN_TOKEN")
  [ $# -ge 3 ] && args+=(-H "Content-Type: application/json" --data "$3")
  ip netns exec "$(netns_name ctl)" curl "${args[@]}" "$LOOP_API$2"
}

# The wiring for this topology (wiring.py): follows tolvane's queue and wires
# each associated address to the validator holding it; runs until killed, or
# until the script that started it ends. Run it in the background.
loop_watch() {
  local i vms=()
  for ((i = 1; i <= LOOP_VALIDATORS; i++)); do
    vms+=("validator-$i=$(netns_name "vm$i"),$(loop_vm_gateway "$i"),to-vm$i")
  done
  exec /usr/bin/python3 "$LOOP_WIRING" "$(netns_name ctl)" 8080 "$(netns_name pub)" "$LOOP_UNROUTED" "${vms[@]}"
}

# The folder of the loop's logs and configurations.
loop_dir() { echo "${LOOP_DIR:-$NETNS_DIR}"; }

loop_write_configs() {
  local d a i s
  d="$(loop_dir)"
  {
    echo 'server: {listen_addr: "0.0.0.0:8080"}'
    echo "database: {path: ${LOOP_DB:-$d/tolvane.db}}"
    echo 'openstack: {mode: mock}'
    echo 'orchestrator:'
    echo '  poll_interval_seconds: 1'
    echo '  self_check_timeout_seconds: 30'
    echo '  checking_window_seconds: 60'
    echo '  max_retries: 3'
    echo '  lease_ttl_seconds: 120'
    echo '  heartbeat_timeout_seconds: 30'
    echo "  fip_settle_seconds: $LOOP_SETTLE_SECONDS"
    echo 'validators:'
    for ((i = 1; i <= LOOP_VALIDATORS; i++)); do echo "  - {validator_id: validator-$i, os_port_id: port-validator-$i}"; done
    echo 'sites:'
    for ((s = 1; s <= LOOP_SITES; s++)); do echo "  - {site_id: site-$s, index: $s}"; done
    echo 'check_types:'
    echo '  - {name: https, enabled: true, targets: [web]}'
    echo '  - {name: icmp, enabled: true, targets: [hosts]}'
    echo '  - {name: ssh, enabled: true, targets: [hosts]}'
    echo 'targets:'
    echo "  web: [$LOOP_WEB_TARGETS]"
    echo '  hosts: ["198.18.0.10"]'
    echo 'inbound_checks: {ports: [22, 80, 443], icmp: true}'
    echo 'ip_addresses:'
    for a in $LOOP_ADDRESSES; do echo "  - $a"; done
    echo 'auth: {admin_token_env: TOLVANE_ADMIN_TOKEN, agent_token_env: TOLVANE_AGENT_TOKEN}'
  } >"$d/tolvane.yaml"
  # The agents' time-outs bound only what should succeed here (each check
  # meant to fail is refused at once, and a self-check that cannot match
  # gets its answer at once), so they leave room for a machine kept busy by
  # other work. The HTTPS one stays short: a silent target's run lasts
  # through its attempts, which outage_test.sh times.
  for ((i = 1; i <= LOOP_VALIDATORS; i++)); do
    cat >"$d/pellick$i.yaml" <<EOF
validator_id: validator-$i
tolvane_url: http://10.77.0.$((4 * i - 3)):8080
poll_interval_seconds: 1
self_check:
  timeout_seconds: 10
  methods: [ip_echo, tolvane]
  ip_echo_urls: ["http://198.18.0.10:8080/"]
checks:
  https_timeout_seconds: 3
  icmp_timeout_seconds: 10
  icmp_count: 1
  ssh: {enabled: true, timeout_seconds: 10}
  https_attempts: 2
  https_retry_delay_seconds: 1
  results_flush_seconds: 1
  traceroute: $LOOP_TRACEROUTE
EOF
  done
  for ((s = 1; s <= LOOP_SITES; s++)); do
    cat >"$d/prober$s.yaml" <<EOF
site_id: site-$s
tolvane_url: http://198.51.100.2:8080
poll_interval_seconds: 1
checks: {tcp_timeout_seconds: 10, icmp_timeout_seconds: 10, icmp_count: 1}
EOF
  done
}

# loop_start <tolvane> <pellick> <prober>: the topology, the peers, the
# programs and the wiring, each waited for until it answers.
loop_start() {
  local tolvane="$1" pellick="$2" prober="$3" d ca="$NETNS_DIR" i s
  d="$(loop_dir)"
  : "${TOLVANE_ADMIN_TOKEN:=$(loop_token)}" "${TOLVANE_AGENT_TOKEN:=$(loop_token)}"
  export TOLVANE_ADMIN_TOKEN TOLVANE_AGENT_TOKEN
  loop_topology || { echo "loop: topology failed" >&2; return 1; }
  netns_test_ca "$ca" target.test 198.18.0.10 || { echo "loop: test CA failed" >&2; return 1; }
  loop_write_configs

  netns_spawn tgt "$d/peers-tgt.log" "${LOOP_LAUNCH[@]}" /usr/bin/python3 "$LOOP_PEERS" echo:0.0.0.0:8080 \
    "https:0.0.0.0:8443:$ca/server.pem:$ca/server.key" ssh:0.0.0.0:22 $LOOP_TGT_SERVICES
  for ((i = 1; i <= LOOP_VALIDATORS; i++)); do
    netns_spawn "vm$i" "$d/peers-vm$i.log" "${LOOP_LAUNCH[@]}" /usr/bin/python3 "$LOOP_PEERS" ssh:0.0.0.0:22 \
      "tls:203.0.113.10:443:$ca/server.pem:$ca/server.key"
  done
  netns_wait_tcp pub 198.18.0.10 8443 || return 1

  # The wiring runs here, in the root namespace; it talks to tolvane from
  # inside ctl and changes only the namespaces made above. It starts first,
  # so that it follows tolvane's very first pass, and has read the queue
  # once before any agent starts.
  loop_watch >"$d/wiring.log" 2>&1 &
  NETNS_PIDS+=("$!")
  netns_spawn ctl "$d/tolvane.log" "${LOOP_LAUNCH[@]}" "$tolvane" -config "$d/tolvane.yaml"
  netns_wait_tcp ctl 127.0.0.1 8080 30 || { cat "$d/tolvane.log" >&2; return 1; }
  local settle
  settle="$(loop_admin GET /api/v1/admin/config/orchestrator | jq -r '.fip_settle_seconds // empty' 2>/dev/null)"
  # A database kept from an earlier run (LOOP_DB) keeps the delay an operator
  # set there: any whole number is told and taken; a new one is seeded.
  if [ "$settle" != "$LOOP_SETTLE_SECONDS" ]; then
    if [ -n "$LOOP_DB" ] && [[ "$settle" =~ ^[0-9]+$ ]]; then
      echo "loop: tolvane's stored settle delay is ${settle}s (kept in $LOOP_DB), not the ${LOOP_SETTLE_SECONDS}s" \
        "a new database gets; below that the self-checks may start before the wiring has caught up" >&2
    else
      echo "loop: tolvane's stored settle delay is \"$settle\", not $LOOP_SETTLE_SECONDS" >&2
      return 1
    fi
  fi
  netns_wait_for 30 grep -q '^[0-9:.]* following' "$d/wiring.log" ||
    { echo "loop: the wiring did not start" >&2; cat "$d/wiring.log" >&2; return 1; }

  # Egress HTTPS trusts the test CA only.
  for ((i = 1; i <= LOOP_VALIDATORS; i++)); do netns_bind "vm$i" "$ca/ca.pem" /etc/ssl/certs/ca-certificates.crt; done
  loop_start_agents "$pellick" "$prober"
}

# The words that start an agent with its wall clock LOOP_AGENT_CLOCK away
# from tolvane's (none without it). AddressSanitizer, which the test build
# links in, wants to come first among the preloaded libraries; it is told
# not to insist, and works the same behind libfaketime.
loop_agent_clock() {
  LOOP_AGENT_CLOCK_WORDS=()
  [ -n "$LOOP_AGENT_CLOCK" ] || return 0
  if [ ! -r "$LOOP_FAKETIME_LIB" ]; then
    echo "loop: $LOOP_FAKETIME_LIB is missing (scripts/setup.sh installs faketime)" >&2
    return 1
  fi
  LOOP_AGENT_CLOCK_WORDS=(env "LD_PRELOAD=$LOOP_FAKETIME_LIB" "FAKETIME=$LOOP_AGENT_CLOCK"
    FAKETIME_DONT_FAKE_MONOTONIC=1 "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
}

# loop_start_agents <pellick> <prober> [log suffix]: one pellick per
# validator and one prober per site (logs pellick<i><suffix>.log and
# prober<s><suffix>.log), with the clock of LOOP_AGENT_CLOCK; their pids in
# LOOP_AGENT_PIDS.
loop_start_agents() {
  local pellick="$1" prober="$2" suffix="${3:-}" d i s
  d="$(loop_dir)"
  loop_agent_clock || return 1
  LOOP_AGENT_PIDS=()
  for ((i = 1; i <= LOOP_VALIDATORS; i++)); do
    netns_spawn "vm$i" "$d/pellick$i$suffix.log" "${LOOP_LAUNCH[@]}" "${LOOP_AGENT_CLOCK_WORDS[@]}" \
      "$pellick" -config "$d/pellick$i.yaml" -stub-ports 80
    LOOP_AGENT_PIDS+=("$NETNS_LAST_PID")
  done
  for ((s = 1; s <= LOOP_SITES; s++)); do
    netns_spawn "site$s" "$d/prober$s$suffix.log" "${LOOP_LAUNCH[@]}" "${LOOP_AGENT_CLOCK_WORDS[@]}" \
      "$prober" -config "$d/prober$s.yaml"
    LOOP_AGENT_PIDS+=("$NETNS_LAST_PID")
  done
}

# Stops the agents loop_start_agents started, each waited for.
loop_stop_agents() {
  local pid keep=() p
  for pid in "${LOOP_AGENT_PIDS[@]}"; do netns_stop "$pid"; done
  for p in "${NETNS_PIDS[@]}"; do
    [[ " ${LOOP_AGENT_PIDS[*]} " == *" $p "* ]] || keep+=("$p")
  done
  NETNS_PIDS=("${keep[@]}")
  LOOP_AGENT_PIDS=()
}
