#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Safe to run again: when everything is already installed it touches nothing.
#
# With --browser (scripts/test.sh passes it) it also installs what the
# console's browser tests need: chromium, Node.js with npm, and the pinned
# driver in tests/browser (npm ci). With --openstack (scripts/test.sh passes
# it too) it installs the OpenStack services that the openstack test starts
# on 127.0.0.1 by itself: keystone, neutron-server, uwsgi, MariaDB. None of
# their services is started or left enabled by the installation. Running the
# programs needs none of it.
set -euo pipefail

browser_tools=""
openstack_tools=""
for arg in "$@"; do
  case "$arg" in
    --browser) browser_tools=yes ;;
    --openstack) openstack_tools=yes ;;
    *) echo "usage: $0 [--browser] [--openstack]" >&2; exit 2 ;;
  esac
done

# clang-19 only checks the lock annotations (scripts/thread-safety.sh); the build
# is g++'s. Debian 12's clang-16 cannot read libstdc++ 12's <expected>.
packages=(
  g++ clang-19 cmake ninja-build pkg-config
  libsqlite3-dev sqlite3
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libcpp-httplib-dev libcurl4-openssl-dev libssl-dev libboost1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  traceroute iproute2 faketime
  python3 openssl jq curl ca-certificates
)
if [ -n "$browser_tools" ]; then packages+=(chromium); fi
openstack_packages=(keystone neutron-server uwsgi uwsgi-plugin-python3 mariadb-server python3-pymysql)
if [ -n "$openstack_tools" ]; then packages+=("${openstack_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js runs the browser tests; a machine may already have it from another source, whose
# packaging conflicts with Debian's npm, so Debian's is added only when there is none.
if [ -n "$browser_tools" ] && { ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; }; then
  missing+=(nodejs npm)
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
# The OpenStack services must not start on their own: neutron-server, for
# one, would listen on every address. While they are installed a policy-rc.d
# refuses every start (unless the machine has its own), and afterwards the
# services that this run installed are disabled.
new_services=()
for p in "${missing[@]}"; do
  case "$p" in
    keystone) new_services+=(keystone) ;;
    neutron-server) new_services+=(neutron-server) ;;
    uwsgi) new_services+=(uwsgi) ;;
    mariadb-server) new_services+=(mariadb) ;;
  esac
done
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ${#new_services[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# written by halvorn scripts/setup.sh while it installs; removed after\nexit 101\n' |
    $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=yes
  trap '$sudo rm -f "$policy"' EXIT
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
if [ -n "$own_policy" ]; then
  $sudo rm -f "$policy"
  trap - EXIT
fi
if [ ${#new_services[@]} -gt 0 ] && [ -d /run/systemd/system ]; then
  for s in "${new_services[@]}"; do $sudo systemctl disable --now "$s.service" >/dev/null 2>&1 || true; done
fi

# The browser tests' driver, exactly as the committed package-lock pins it (no browser download:
# the tests drive Debian's chromium).
browser=tests/browser
if [ -n "$browser_tools" ] && [ -f "$browser/package-lock.json" ] &&
   ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.halvorn-lock" 2>/dev/null; then
  echo "setup: npm ci in $browser"
  (cd "$browser" && npm ci --no-audit --no-fund --ignore-scripts && cp package-lock.json node_modules/.halvorn-lock)
fi
