#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Safe to run again: when everything is already installed it touches nothing.
#
# With --browser (scripts/test.sh passes it) it also installs what the
# console's browser tests need: chromium, Node.js with npm, and the pinned
# driver in tests/browser (npm ci). Running the programs needs none of it.
set -euo pipefail

browser_tools=""
for arg in "$@"; do
  case "$arg" in
    --browser) browser_tools=yes ;;
    *) echo "usage: $0 [--browser]" >&2; exit 2 ;;
  esac
done

packages=(
  g++ cmake ninja-build pkg-config
  libsqlite3-dev sqlite3
  nlohmann-json3-dev libyaml-cpp-dev libfmt-dev
  libcpp-httplib-dev libcurl4-openssl-dev libssl-dev libboost1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  traceroute iproute2 faketime
  python3 openssl jq curl ca-certificates
)
if [ -n "$browser_tools" ]; then packages+=(chromium); fi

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
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The browser tests' driver, exactly as the committed package-lock pins it (no browser download:
# the tests drive Debian's chromium).
browser=tests/browser
if [ -n "$browser_tools" ] && [ -f "$browser/package-lock.json" ] &&
   ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.halvorn-lock" 2>/dev/null; then
  echo "setup: npm ci in $browser"
  (cd "$browser" && npm ci --no-audit --no-fund --ignore-scripts && cp package-lock.json node_modules/.halvorn-lock)
fi
