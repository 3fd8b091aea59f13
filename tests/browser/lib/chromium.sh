#!/bin/sh
# Starts chromium for the browser tests (lib/browser.mjs launches it through this file).
#
# Run as root, chromium raises its display and audio threads to nice -8, above every other
# test running beside it; on a busy machine those then starve and run into their time limits.
# Without CAP_SYS_NICE the browser's threads keep the priority they were started with.
chromium="${HALVORN_CHROMIUM:-/usr/bin/chromium}"
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null 2>&1; then
  exec setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice -- "$chromium" "$@"
fi
exec "$chromium" "$@"
