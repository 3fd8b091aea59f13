#!/usr/bin/env bash
# Installs what is needed, builds tolvane (Release, build/release) and starts
# it with configs/tolvane.yaml on the in-memory cloud. It runs in the
# foreground from build/run (its database file lands there); Ctrl-C stops it
# cleanly.
#
# The API tokens come from the environment variables that the configuration
# names (TOLVANE_ADMIN_TOKEN and TOLVANE_AGENT_TOKEN by default). A variable
# that is unset or empty gets a fresh random token, printed once here and
# kept nowhere else.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
config="$root/configs/tolvane.yaml"

# As root, the whole system runs on this machine in network namespaces
# (scripts/run-system.sh); without root, or where namespaces cannot be made,
# tolvane runs alone as below.
if [ "$(id -u)" = 0 ]; then
  rc=0
  bash scripts/run-system.sh || rc=$?
  [ "$rc" = 77 ] || exit "$rc"
fi
echo "run: the agents (pellick, prober) run in network namespaces, which need root; starting tolvane alone" >&2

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
cmake --build build/release --target tolvane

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

addr="$(config_value server listen_addr)"
addr="${addr:-:8080}"
port="${addr##*:}"
host="${addr%:*}"
case "$host" in
  "" | "0.0.0.0" | "[::]" | "::") reach="127.0.0.1"; where="every interface, port $port" ;;
  *) reach="$host"; where="$addr" ;;
esac
base="http://$reach:$port"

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
echo "tolvane: stop with Ctrl-C"
echo

mkdir -p build/run
cd build/run
exec "$root/build/release/cmd/tolvane/tolvane" -config "$config"
