# Network namespaces for end-to-end tests on one machine. Source it from a
# bash test script:
#
#   . "$(dirname "$0")/netns.sh"
#   netns_require_root          # exits 77 (CTest's skip code) when not root
#   netns_init                  # names carry the script's pid; clean-up on exit
#   netns_topology              # the namespaces below, or build your own with
#                               # netns_add / netns_link / netns_route
#   netns_spawn vm "$dir/pellick.log" ./pellick -config "$dir/pellick.yaml"
#
# Nothing touches the root namespace's interfaces: every veth pair is made
# between two namespaces made here, addresses come only from 10.77.0.0/24,
# 198.51.100.0/24, 203.0.113.0/24 and 198.18.0.0/15, and every process runs
# inside a namespace with a private /etc/hosts and an nsswitch.conf of
# "hosts: files", so no name lookup ever leaves. The EXIT trap kills every
# process started in these namespaces and deletes the namespaces, also when
# the test fails or is interrupted.
#
# The topology of netns_topology:
#
#   [ctl] 10.77.0.1 ==== 10.77.0.10 [vm]           ctl: tolvane
#   [ctl] 198.51.100.2 == 198.51.100.1 [pub]       vm: pellick, holds the
#   [vm]  203.0.113.10 == 203.0.113.1 [pub]            floating IP 203.0.113.10
#   [site1] 198.18.1.21 == 198.18.1.1 [pub]        site1: a prober
#   [tgt] 198.18.0.10 == 198.18.0.1 [pub]          tgt: egress targets
#   pub: the router (forwarding on), echo services on 203.0.113.1,
#        blackhole 198.18.9.0/24 (silent drop: time-outs),
#        unreachable 198.18.8.0/24 (at once: "no route to host")
#
# Every namespace but pub routes by default through pub; pub has no default
# route, so anything meant for the outside gets "network is unreachable".
# ping_group_range is widened in every namespace (datagram ICMP sockets).
#
# Interface: the functions below and the variables NETNS_PREFIX (the prefix
# of every namespace name), NETNS_DIR (a scratch directory removed at exit)
# and NETNS_HOSTS (the hosts file every process sees). Function names and
# arguments stay as they are; new helpers may be added.

NETNS_PREFIX=""
NETNS_DIR=""
NETNS_HOSTS=""
NETNS_NSSWITCH=""
NETNS_NAMESPACES=()
NETNS_PIDS=()
declare -A NETNS_BINDS=()

# Exits with 77 and a message when the script cannot make namespaces.
netns_require_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: this test makes network namespaces and needs root (CAP_NET_ADMIN, CAP_NET_RAW)" >&2
    exit 77
  fi
  local probe="hvprobe$$"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "SKIP: 'ip netns add' is not permitted here" >&2
    exit 77
  fi
  ip netns delete "$probe"
}

# netns_init [prefix]: sets the names, makes the scratch directory, the
# hosts and nsswitch files, and installs the clean-up trap.
netns_init() {
  NETNS_PREFIX="${1:-hv$$}"
  NETNS_DIR="$(mktemp -d "${TMPDIR:-/tmp}/netns-e2e.XXXXXX")"
  NETNS_HOSTS="$NETNS_DIR/hosts"
  NETNS_NSSWITCH="$NETNS_DIR/nsswitch.conf"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$NETNS_HOSTS"
  printf 'hosts: files\n' >"$NETNS_NSSWITCH"
  trap netns_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# The full name of a namespace given by its short name.
netns_name() { echo "$NETNS_PREFIX-$1"; }

# netns_add <short name>: makes a namespace with loopback up.
netns_add() {
  local ns
  ns="$(netns_name "$1")"
  ip netns add "$ns" || return 1
  NETNS_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
}

# netns_link <a> <addr/len in a> <b> <addr/len in b>: a veth pair between two
# namespaces made here, named after the peer on each side ("to-<peer>").
netns_link() {
  local a b
  a="$(netns_name "$1")"
  b="$(netns_name "$3")"
  ip -n "$a" link add "to-$3" type veth peer name "to-$1" netns "$b" || return 1
  ip -n "$a" addr add "$2" dev "to-$3"
  ip -n "$b" addr add "$4" dev "to-$1"
  ip -n "$a" link set "to-$3" up
  ip -n "$b" link set "to-$1" up
}

# netns_route <ns> <ip route arguments...>: adds a route inside a namespace.
netns_route() {
  local ns
  ns="$(netns_name "$1")"
  shift
  ip -n "$ns" route add "$@"
}

# netns_sysctl <ns> <key=value>: sets a sysctl inside a namespace only.
netns_sysctl() { ip netns exec "$(netns_name "$1")" sysctl -qw "$2"; }

# netns_host <name> <address>: adds a line to the hosts file every process
# sees (call before starting the processes that need it).
netns_host() { printf '%s\t%s\n' "$2" "$1" >>"$NETNS_HOSTS"; }

# netns_bind <ns> <file> <path>: processes started in <ns> afterwards see
# <file> mounted over <path> (for example a test CA bundle over the system's).
netns_bind() { NETNS_BINDS[$1]+="mount --bind '$2' '$3' && "; }

# The shell commands that set up a process's mounts in <ns>.
_netns_mounts() {
  echo "mount --bind '$NETNS_HOSTS' /etc/hosts && mount --bind '$NETNS_NSSWITCH' /etc/nsswitch.conf && ${NETNS_BINDS[$1]:-}"
}

# netns_exec <ns> <program> [args...]: runs a program inside a namespace with
# the private hosts and nsswitch files (and the namespace's binds), in the
# foreground.
netns_exec() {
  local short="$1"
  shift
  ip netns exec "$(netns_name "$short")" unshare -m --propagation private \
    sh -c "$(_netns_mounts "$short") exec \"\$@\"" sh "$@"
}

# netns_spawn <ns> <log file> <program> [args...]: netns_exec in the
# background, output to the log file. Sets NETNS_LAST_PID, which is the
# program's own pid (every step execs the next), so signals reach it; the
# process is killed at clean-up.
netns_spawn() {
  local short="$1" logf="$2"
  shift 2
  local mounts
  mounts="$(_netns_mounts "$short")"
  (exec ip netns exec "$(netns_name "$short")" unshare -m --propagation private \
    sh -c "$mounts exec \"\$@\"" sh "$@") >"$logf" 2>&1 &
  NETNS_LAST_PID=$!
  NETNS_PIDS+=("$NETNS_LAST_PID")
}

# netns_wait_tcp <ns> <address> <port> [seconds]: waits until a TCP connect
# from inside <ns> succeeds (default 20 s). Fails after the time.
netns_wait_tcp() {
  local ns limit i
  ns="$(netns_name "$1")"
  limit=$(( ${4:-20} * 10 ))
  for ((i = 0; i < limit; i++)); do
    if ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "netns_wait_tcp: $2:$3 not reachable from $1" >&2
  return 1
}

# netns_wait_for <seconds> <command...>: runs the command every 0.5 s until
# it succeeds; fails after the time.
netns_wait_for() {
  local limit=$(( $1 * 2 )) i
  shift
  for ((i = 0; i < limit; i++)); do
    if "$@"; then return 0; fi
    sleep 0.5
  done
  return 1
}

# netns_stop <pid> [seconds]: terminates one spawned process and waits for it
# (default 60 s; bash has no bounded wait, so it polls whether the process is
# still there). Returns its exit status; one still running after the time is
# killed, said so, and returns 124.
netns_stop() {
  local limit=$(( ${2:-60} * 10 )) i rc=0
  kill -TERM "$1" 2>/dev/null
  for ((i = 0; i < limit; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$1" 2>/dev/null; then
    echo "netns_stop: process $1 still running ${2:-60} s after SIGTERM; killed" >&2
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    return 124
  fi
  wait "$1" || rc=$?
  return $rc
}

# netns_topology: the five namespaces ctl, vm, pub, site1 and tgt with their
# links and routes (see the top of this file), and the test names echo.test
# (203.0.113.1) and target.test (198.18.0.10) in the hosts file.
netns_topology() {
  local n
  for n in ctl vm pub site1 tgt; do netns_add "$n" || return 1; done
  netns_link ctl 10.77.0.1/24 vm 10.77.0.10/24 || return 1
  netns_link ctl 198.51.100.2/24 pub 198.51.100.1/24 || return 1
  netns_link vm 203.0.113.10/24 pub 203.0.113.1/24 || return 1
  netns_link site1 198.18.1.21/24 pub 198.18.1.1/24 || return 1
  netns_link tgt 198.18.0.10/24 pub 198.18.0.1/24 || return 1
  netns_route ctl default via 198.51.100.1
  netns_route vm default via 203.0.113.1
  netns_route site1 default via 198.18.1.1
  netns_route tgt default via 198.18.0.1
  netns_sysctl pub net.ipv4.ip_forward=1
  netns_route pub blackhole 198.18.9.0/24
  netns_route pub unreachable 198.18.8.0/24
  netns_host echo.test 203.0.113.1
  netns_host target.test 198.18.0.10
}

# netns_test_ca <dir> <name> <ip>: a test CA and a server certificate for the
# DNS name and IP address, signed by it: <dir>/ca.pem, <dir>/server.pem,
# <dir>/server.key. Valid from an hour ago (made under libfaketime when it is
# there), as real certificates are long before they are used, so that a
# client whose clock is behind still takes them.
netns_test_ca() {
  local d="$1" lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
  if [ -r "$lib" ]; then
    LD_PRELOAD="$lib" FAKETIME="-1h" _netns_test_ca "$@"
  else
    _netns_test_ca "$@"
  fi
}
_netns_test_ca() {
  local d="$1"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=halvorn test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" >/dev/null 2>&1 || return 1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$2" \
    -keyout "$d/server.key" -out "$d/server.csr" >/dev/null 2>&1 || return 1
  printf 'subjectAltName=DNS:%s,IP:%s\nbasicConstraints=CA:FALSE\n' "$2" "$3" >"$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -days 2 -extfile "$d/server.ext" -out "$d/server.pem" >/dev/null 2>&1
}

# netns_show_logs [lines]: the last lines (40) of every log in NETNS_DIR, on
# standard error.
netns_show_logs() {
  local f
  for f in "$NETNS_DIR"/*.log; do
    echo "---- $(basename "$f") (last lines)" >&2
    tail -n "${1:-40}" "$f" >&2
  done
}

# Kills what was started (spawned processes, then anything left inside the
# namespaces), deletes the namespaces and the scratch directory. Runs from
# the EXIT trap; safe to call twice.
netns_cleanup() {
  local rc=$? pid ns i
  for pid in "${NETNS_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for ((i = 0; i < 30; i++)); do
    local alive=0
    for pid in "${NETNS_PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for pid in "${NETNS_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for ns in "${NETNS_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for ns in "${NETNS_NAMESPACES[@]}"; do ip netns delete "$ns" 2>/dev/null; done
  NETNS_PIDS=()
  NETNS_NAMESPACES=()
  if [ -n "$NETNS_DIR" ] && [ -z "${NETNS_KEEP:-}" ]; then rm -rf "$NETNS_DIR"; fi
  NETNS_DIR=""
  return $rc
}
