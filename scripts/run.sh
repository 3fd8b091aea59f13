#!/usr/bin/env bash
# Installs what is needed, builds tolvane and the console quessel (Release,
# build/release) and starts them: tolvane with configs/tolvane.yaml on the
# in-memory cloud, quessel with configs/quessel.yaml in front of it. They run
# in the foreground from build/run (tolvane's database file lands there);
# Ctrl-C stops both cleanly.
#
# The API tokens come from the environment variables that the configuration
# names (TOLVANE_ADMIN_TOKEN and TOLVANE_AGENT_TOKEN by default). A variable
# that is unset or empty gets a fresh random token, printed once here and
# kept nowhere else. The console's login comes from QUESSEL_USERNAME and
# QUESSEL_PASSWORD (as configs/quessel.yaml names them): unset, the login is
# "admin" with a fresh random password, printed once here.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
config="$root/configs/tolvane.yaml"

# The value of `key` in the top-level `section` of the configuration, without
# quotes and comments; empty when absent.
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

mode="$(config_value openstack mode)"
if [ "$mode" = "real" ]; then
  echo "run: $config sets openstack.mode to real; this command runs the in-memory cloud only." >&2
  echo "run: for a real cloud, start build/release/cmd/tolvane/tolvane -config <file> yourself." >&2
  exit 1
fi

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORN_TESTS=OFF
cmake --build build/release --target tolvane quessel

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

# "<where it listens>|<URL to reach it from this machine>" of a listen address.
reach() {
  local port="${1##*:}" host="${1%:*}"
  case "$host" in
    "" | "0.0.0.0" | "[::]" | "::") echo "every interface, port $port|http://127.0.0.1:$port" ;;
    *) echo "$1|http://$host:$port" ;;
  esac
}

addr="$(config_value server listen_addr)"
addr="${addr:-:8080}"
where="$(reach "$addr")"
base="${where#*|}"
where="${where%|*}"

echo
echo "tolvane: in-memory cloud, config $config"
dbfile="$(config_value database path)"
dbfile="${dbfile:-tolvane.db}"
case "$dbfile" in /*) ;; *) dbfile="$root/build/run/$dbfile" ;; esac
echo "tolvane: listening on $where; database $dbfile"
for name in "${generated[@]}"; do
  echo "tolvane: $name was not set; generated for this run: ${!name}"
done
echo "tolvane: try"
echo "  curl $base/healthz"
echo "  curl -H \"Authorization: Bearer \$$admin_env\" $base/api/v1/admin/status"
if [ ${#generated[@]} -gt 0 ]; then
  echo "  (set the generated tokens in your shell first, or export your own before running this command)"
fi

# ---- The console ----
# It calls tolvane with the admin token, under the name its configuration
# gives (configs/quessel.yaml must point its tolvane.base_url at this tolvane).
qconfig="$root/configs/quessel.yaml"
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
qaddr="$(quessel_value server listen_addr)"
qwhere="$(reach "${qaddr:-:8090}")"
echo
echo "quessel: the console, config $qconfig, tolvane at $(quessel_value tolvane base_url)"
echo "quessel: listening on ${qwhere%|*}; open ${qwhere#*|}/ in a browser"
if [ -n "$qgenerated" ]; then
  echo "quessel: log in as ${!quser_env} with the password generated for this run: ${!qpass_env}"
  echo "  (export $quser_env and $qpass_env before running this command to choose your own)"
else
  echo "quessel: log in with \$$quser_env and \$$qpass_env"
fi
echo
echo "run: stop both with Ctrl-C"
echo

mkdir -p build/run
cd build/run
"$root/build/release/cmd/tolvane/tolvane" -config "$config" &
tolvane_pid=$!
"$root/build/release/cmd/quessel/quessel" -config "$qconfig" &
quessel_pid=$!
stop() { kill -TERM "$quessel_pid" "$tolvane_pid" 2>/dev/null || true; }
trap stop INT TERM
# Whichever ends first (or Ctrl-C) ends the run; the exit status is the
# first failure of the two.
wait -n "$tolvane_pid" "$quessel_pid" || true
stop
status=0
wait "$tolvane_pid" || status=$?
wait "$quessel_pid" || { qs=$?; [ "$status" -ne 0 ] || status=$qs; }
exit "$status"
