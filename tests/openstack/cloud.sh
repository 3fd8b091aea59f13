#!/usr/bin/env bash
# A private OpenStack on 127.0.0.1 for the tests: Debian's keystone (served
# by uwsgi) and neutron-server (ML2, no agents), both on a MariaDB of their
# own that listens on a unix socket only. Everything it makes lives in one
# folder; nothing under /etc is changed.
#
#   cloud.sh up <dir> [token_expiration_seconds]   start all, wait until they answer
#   cloud.sh stop-neutron <dir>                    stop neutron-server (kill, wait)
#   cloud.sh start-neutron <dir>                   start it again, wait until it answers
#   cloud.sh down <dir>                            stop everything started for <dir>
#   cloud.sh available                             exit 0 when the packages are installed
#
# <dir>/cloud.env then holds the addresses and the admin credentials
# (KEYSTONE_URL, NEUTRON_URL, ADMIN_PASSWORD, SERVICE_PASSWORD). Every pid
# is written to <dir>/pids/<name> before anything else happens, so that
# "down" (and an "up" that fails) leaves nothing running.
set -euo pipefail

mysqld=/usr/sbin/mariadbd
install_db=/usr/bin/mariadb-install-db
keystone_wsgi=/usr/bin/keystone-wsgi-public
neutron_paste=/etc/neutron/api-paste.ini
required=("$mysqld" "$install_db" /usr/bin/mariadb /usr/bin/keystone-manage "$keystone_wsgi" /usr/bin/uwsgi
  /usr/lib/uwsgi/plugins/python3_plugin.so /usr/bin/neutron-server /usr/bin/neutron-db-manage "$neutron_paste")

log() { echo "cloud: $*" >&2; }

available() {
  local f
  for f in "${required[@]}"; do [ -e "$f" ] || { log "missing $f"; return 1; }; done
  /usr/bin/python3 -c 'import pymysql' 2>/dev/null || { log "missing python3-pymysql"; return 1; }
}

free_port() { /usr/bin/python3 "$(dirname "$0")/free_port.py"; }

# wait_http <url> <seconds> <pid>: until the url answers with any HTTP status.
wait_http() {
  local url="$1" bound="$2" pid="$3" start=$SECONDS
  while [ $((SECONDS - start)) -lt "$bound" ]; do
    if curl -s -o /dev/null --max-time 5 "$url"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || { log "process $pid ended before $url answered"; return 1; }
    sleep 1
  done
  log "$url did not answer within ${bound}s"
  return 1
}

# spawn <dir> <name> <log> <command...>: start in its own session, pid kept.
spawn() {
  local dir="$1" name="$2" logfile="$3"
  shift 3
  setsid "$@" </dev/null >>"$logfile" 2>&1 &
  echo $! >"$dir/pids/$name"
}

stop_one() {
  local dir="$1" name="$2" pid i
  [ -f "$dir/pids/$name" ] || return 0
  pid="$(cat "$dir/pids/$name")"
  if kill -0 "$pid" 2>/dev/null; then
    # Each service runs in a session of its own, led by the spawned pid: end the session.
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    kill -CONT -- "-$pid" 2>/dev/null || true  # a frozen service takes its TERM too
    for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL -- "-$pid" 2>/dev/null || true
    for i in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
  fi
  rm -f "$dir/pids/$name"
}

down() {
  local dir="$1"
  [ -d "$dir/pids" ] || return 0
  stop_one "$dir" neutron
  stop_one "$dir" keystone
  stop_one "$dir" mariadb
}

start_neutron() {
  local dir="$1"
  # shellcheck disable=SC1091
  . "$dir/cloud.env"
  spawn "$dir" neutron "$dir/neutron-server.out" /usr/bin/neutron-server \
    --config-file "$dir/neutron.conf" --config-file "$dir/ml2_conf.ini"
  wait_http "$NEUTRON_URL/" 180 "$(cat "$dir/pids/neutron")"
}

sql() { /usr/bin/mariadb --no-defaults --socket="$1/mysql.sock" -uroot "${@:2}"; }

up() {
  local dir="$1" expiration="${2:-3600}"
  mkdir -p "$dir/pids" "$dir/mysql" "$dir/fernet-keys" "$dir/credential-keys" "$dir/neutron-state" "$dir/lock"
  chmod 700 "$dir/fernet-keys" "$dir/credential-keys"
  local sock="$dir/mysql.sock" dbpw adminpw svcpw kport nport
  dbpw="db-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
  adminpw="admin-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
  svcpw="svc-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
  kport="$(free_port)"
  nport="$(free_port)"
  while [ "$nport" = "$kport" ]; do nport="$(free_port)"; done

  log "MariaDB on $sock"
  "$install_db" --no-defaults --datadir="$dir/mysql" --user=root --auth-root-authentication-method=normal \
    --skip-test-db >"$dir/mariadb-install.log" 2>&1
  spawn "$dir" mariadb "$dir/mariadb.log" "$mysqld" --no-defaults --datadir="$dir/mysql" --socket="$sock" \
    --skip-networking --user=root --pid-file="$dir/mariadb.pid" --innodb-buffer-pool-size=128M \
    --max-connections=300 --skip-name-resolve --character-set-server=utf8mb4
  local i
  for i in $(seq 1 120); do
    sql "$dir" -e 'SELECT 1' >/dev/null 2>&1 && break
    kill -0 "$(cat "$dir/pids/mariadb")" 2>/dev/null || { log "MariaDB ended"; cat "$dir/mariadb.log" >&2; return 1; }
    sleep 0.5
  done
  sql "$dir" -e "CREATE DATABASE keystone; CREATE DATABASE neutron;
    CREATE USER 'os'@'localhost' IDENTIFIED BY '$dbpw';
    GRANT ALL PRIVILEGES ON keystone.* TO 'os'@'localhost';
    GRANT ALL PRIVILEGES ON neutron.* TO 'os'@'localhost';"
  local dburl="mysql+pymysql://os:$dbpw@localhost"
  local dbopts="?unix_socket=$sock&charset=utf8"

  cat >"$dir/cloud.env" <<EOF
KEYSTONE_URL=http://127.0.0.1:$kport
NEUTRON_URL=http://127.0.0.1:$nport
ADMIN_PASSWORD=$adminpw
SERVICE_PASSWORD=$svcpw
TOKEN_EXPIRATION=$expiration
EOF

  cat >"$dir/keystone.conf" <<EOF
[DEFAULT]
log_file = $dir/keystone.log
use_stderr = false
[database]
connection = $dburl/keystone$dbopts
[token]
provider = fernet
expiration = $expiration
[fernet_tokens]
key_repository = $dir/fernet-keys
[fernet_receipts]
key_repository = $dir/fernet-keys
[credential]
key_repository = $dir/credential-keys
[cache]
enabled = false
EOF
  local km=(/usr/bin/keystone-manage --config-file "$dir/keystone.conf")
  log "keystone db_sync"
  "${km[@]}" db_sync >>"$dir/keystone-manage.log" 2>&1
  "${km[@]}" fernet_setup --keystone-user root --keystone-group root  >>"$dir/keystone-manage.log" 2>&1
  "${km[@]}" credential_setup --keystone-user root --keystone-group root >>"$dir/keystone-manage.log" 2>&1
  "${km[@]}" bootstrap --bootstrap-password "$adminpw" --bootstrap-username admin \
    --bootstrap-project-name admin --bootstrap-role-name admin --bootstrap-service-name keystone \
    --bootstrap-region-id RegionOne --bootstrap-public-url "http://127.0.0.1:$kport/v3/" >>"$dir/keystone-manage.log" 2>&1
  log "keystone on 127.0.0.1:$kport"
  spawn "$dir" keystone "$dir/uwsgi.log" /usr/bin/uwsgi --plugin python3 --http11-socket "127.0.0.1:$kport" \
    --wsgi-file "$keystone_wsgi" --master --processes 2 --threads 1 --die-on-term --need-app \
    --env "OS_KEYSTONE_CONFIG_FILES=$dir/keystone.conf" --buffer-size 65535
  wait_http "http://127.0.0.1:$kport/v3/" 120 "$(cat "$dir/pids/keystone")"

  log "neutron's user and endpoint"
  KEYSTONE_URL="http://127.0.0.1:$kport" ADMIN_PASSWORD="$adminpw" SERVICE_PASSWORD="$svcpw" \
    NEUTRON_URL="http://127.0.0.1:$nport" /usr/bin/python3 - <<'EOF'
import json, os, urllib.request
k = os.environ["KEYSTONE_URL"]
def call(method, path, body=None, token=None):
    req = urllib.request.Request(k + path, method=method, data=json.dumps(body).encode() if body else None,
                                 headers={"Content-Type": "application/json", **({"X-Auth-Token": token} if token else {})})
    with urllib.request.urlopen(req, timeout=60) as r:
        return r.headers.get("X-Subject-Token"), json.loads(r.read() or b"{}")
tok, _ = call("POST", "/v3/auth/tokens", {"auth": {"identity": {"methods": ["password"], "password": {"user": {
    "name": "admin", "domain": {"id": "default"}, "password": os.environ["ADMIN_PASSWORD"]}}},
    "scope": {"project": {"name": "admin", "domain": {"id": "default"}}}}})
_, p = call("POST", "/v3/projects", {"project": {"name": "service", "domain_id": "default"}}, tok)
_, u = call("POST", "/v3/users", {"user": {"name": "neutron", "domain_id": "default",
                                          "password": os.environ["SERVICE_PASSWORD"]}}, tok)
_, roles = call("GET", "/v3/roles?name=admin", None, tok)
call("PUT", "/v3/projects/%s/users/%s/roles/%s" % (p["project"]["id"], u["user"]["id"], roles["roles"][0]["id"]), None, tok)
_, s = call("POST", "/v3/services", {"service": {"type": "network", "name": "neutron"}}, tok)
call("POST", "/v3/endpoints", {"endpoint": {"service_id": s["service"]["id"], "interface": "public",
                                            "region_id": "RegionOne", "url": os.environ["NEUTRON_URL"]}}, tok)
EOF

  cat >"$dir/neutron.conf" <<EOF
[DEFAULT]
core_plugin = ml2
service_plugins = router
transport_url = fake://
api_workers = 0
rpc_workers = 0
rpc_state_report_workers = 0
bind_host = 127.0.0.1
bind_port = $nport
auth_strategy = keystone
notify_nova_on_port_status_changes = false
notify_nova_on_port_data_changes = false
dhcp_agent_notification = false
allow_overlapping_ips = true
api_paste_config = $neutron_paste
state_path = $dir/neutron-state
log_file = $dir/neutron.log
use_stderr = false
[database]
connection = $dburl/neutron$dbopts
[keystone_authtoken]
www_authenticate_uri = http://127.0.0.1:$kport
auth_url = http://127.0.0.1:$kport
auth_type = password
project_domain_name = Default
user_domain_name = Default
project_name = service
username = neutron
password = $svcpw
interface = public
region_name = RegionOne
[oslo_concurrency]
lock_path = $dir/lock
[oslo_messaging_notifications]
driver = noop
[quotas]
quota_floatingip = -1
quota_port = -1
quota_network = -1
quota_subnet = -1
quota_router = -1
EOF
  cat >"$dir/ml2_conf.ini" <<EOF
[ml2]
type_drivers = flat,vxlan
tenant_network_types = vxlan
mechanism_drivers =
extension_drivers =
[ml2_type_flat]
flat_networks = extnet
[ml2_type_vxlan]
vni_ranges = 1:1000
EOF
  log "neutron-db-manage upgrade heads"
  /usr/bin/neutron-db-manage --config-file "$dir/neutron.conf" --config-file "$dir/ml2_conf.ini" upgrade heads \
    >"$dir/neutron-db-manage.log" 2>&1 || { tail -n 30 "$dir/neutron-db-manage.log" >&2; return 1; }
  log "neutron-server on 127.0.0.1:$nport"
  start_neutron "$dir"
}

cmd="${1:-}"
case "$cmd" in
  available) available ;;
  up)
    [ $# -ge 2 ] || { echo "usage: $0 up <dir> [token_expiration_seconds]" >&2; exit 2; }
    available || exit 3
    # A bring-up that fails on its way stops what it had started.
    trap 'rc=$?; if [ "$rc" -ne 0 ]; then log "bring-up failed"; down "$2"; fi' EXIT
    up "$2" "${3:-}"
    ;;
  down) down "$2" ;;
  stop-neutron) stop_one "$2" neutron ;;
  start-neutron)
    trap 'rc=$?; if [ "$rc" -ne 0 ]; then stop_one "$2" neutron; fi' EXIT
    start_neutron "$2"
    ;;
  *) echo "usage: $0 available|up|down|stop-neutron|start-neutron <dir>" >&2; exit 2 ;;
esac
