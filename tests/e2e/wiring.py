#!/usr/bin/python3
"""Usage: wiring.py CTL_NS API_PORT PUB_NS UNROUTED VALIDATOR=NS,GATEWAY,PUB_DEV...

Does for the in-memory cloud what a real cloud's routing does for floating
IPs (tests/e2e/loop.sh): while tolvane lists an address as awaiting its
self-check or checking, held by a validator named here, the address is put
on that validator's namespace NS (on its interface "to-pub"), becomes its
default route's source (via GATEWAY), and is routed to it from PUB_NS (over
PUB_DEV); once tolvane lets the address go, all of that is taken away.
Addresses in UNROUTED (separated by blanks) are never wired.

One process for the whole run: it reads tolvane's admin listing of the queue
every POLL_SECONDS over one kept connection (made inside the namespace
CTL_NS, to 127.0.0.1:API_PORT, with the token in TOLVANE_ADMIN_TOKEN), and
starts `ip` only when something is to be changed, one batch per namespace,
the namespaces side by side. While tolvane does not answer, what is wired
stays wired. The first listing read is logged ("following ..."), and each
change with how long after the association it was made. Runs until
terminated, or until the process that started it ends.
"""

import ctypes
import datetime
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time

CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
POLL_SECONDS = 0.1
REQUEST_TIMEOUT = 5
IP_TIMEOUT = 20
WIRED_STATES = ("awaiting_self_check", "checking")


def log(msg):
    now = datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3]
    print(f"{now} {msg}", flush=True)


def enter_netns(name):
    fd = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + name)
    finally:
        os.close(fd)


def parse_time(text):
    """tolvane's time text (RFC 3339, up to nanoseconds) as an aware datetime, or None."""
    if not isinstance(text, str):
        return None
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)", text)
    if not m:
        return None
    frac = (m.group(2) or "").ljust(6, "0")[:6]
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    try:
        return datetime.datetime.fromisoformat(f"{m.group(1)}.{frac}{zone}")
    except ValueError:
        return None


class Tolvane:
    """The admin listing of the queue over one kept HTTP connection."""

    def __init__(self, port, token):
        self.port = port
        self.headers = {"Authorization": "Bearer " + token}
        self.conn = None
        self.trouble = None  # the last failure, logged once until it changes

    def queue(self):
        """The listed queue rows, or None when tolvane did not answer with them."""
        for attempt in (1, 2):
            # A kept connection that tolvane has closed in the meantime (a
            # restart, its keep-alive time-out) fails at once; one new
            # connection is tried straight away.
            reused = self.conn is not None
            try:
                rows = self._list()
                break
            except (OSError, http.client.HTTPException, ValueError) as e:
                self.close()
                if reused and attempt == 1 and not isinstance(e, ValueError):
                    continue
                text = f"{type(e).__name__}: {e}"
                if text != self.trouble:
                    log(f"tolvane's listing failed ({text}); what is wired stays wired")
                    self.trouble = text
                return None
        if self.trouble is not None:
            log("tolvane's listing answers again")
            self.trouble = None
        return rows

    def _list(self):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=REQUEST_TIMEOUT)
        self.conn.request("GET", "/api/v1/admin/ips", headers=self.headers)
        reply = self.conn.getresponse()
        body = reply.read()
        if reply.will_close:
            self.close()
        if reply.status != 200:
            raise ValueError(f"status {reply.status}: {body[:200]!r}")
        rows = json.loads(body)
        if rows is None:
            return []
        if not isinstance(rows, list):
            raise ValueError("the listing is not a list")
        return rows

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def run_ip(batches):
    """Runs one `ip -batch` per namespace, side by side. batches: [(ns, [command, ...])].
    Returns the failures' texts (empty when every command succeeded)."""
    procs = []
    for ns, commands in batches:
        p = subprocess.Popen(["ip", "-n", ns, "-force", "-batch", "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        procs.append((ns, commands, p))
    failures = []
    for ns, commands, p in procs:
        try:
            _, err = p.communicate("".join(c + "\n" for c in commands), timeout=IP_TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            failures.append(f"{ns}: ip did not finish within {IP_TIMEOUT} s")
            continue
        if p.returncode != 0:
            failures.append(f"{ns}: " + " / ".join(line for line in err.splitlines() if line))
    return failures


class Wiring:
    def __init__(self, pub_ns, validators, run=run_ip):
        self.pub_ns = pub_ns
        self.validators = validators  # validator id -> (ns, gateway, pub device)
        self.run = run  # run_ip, or what stands in for it
        self.wired = {}  # address -> validator id

    def wire(self, ip, vid):
        ns, gateway, dev = self.validators[vid]
        # Every command may be repeated: a wiring that failed half-way is
        # simply made again on the next poll.
        return self.run([
            (ns, [f"addr replace {ip}/32 dev to-pub", f"route replace default via {gateway} src {ip}"]),
            (self.pub_ns, [f"route replace {ip}/32 dev {dev}"]),
        ])

    def unwire(self, ip, vid):
        ns, gateway, dev = self.validators[vid]
        return self.run([
            (ns, [f"route replace default via {gateway}", f"addr del {ip}/32 dev to-pub"]),
            (self.pub_ns, [f"route del {ip}/32 dev {dev}"]),
        ])

    def follow(self, rows, unrouted, listed_at=None):
        """Brings the wiring in line with the listed rows; listed_at is when
        the listing was read (UTC), for the log."""
        listed_at = listed_at or datetime.datetime.now(datetime.timezone.utc)
        want, associated = {}, {}
        for row in rows:
            if not isinstance(row, dict):
                continue
            ip, vid = row.get("IPAddress"), row.get("OwnerValidatorID")
            if row.get("State") in WIRED_STATES and vid in self.validators and ip not in unrouted:
                want[ip] = vid
                associated[ip] = parse_time(row.get("FIPAssociatedAt"))
        # Taken away first, so that a validator moving to another address
        # never has both at once.
        for ip, vid in list(self.wired.items()):
            if want.get(ip) != vid:
                failures = self.unwire(ip, vid)
                del self.wired[ip]
                log(f"unwired {ip} from {self.validators[vid][0]}" +
                    (f" (with failures: {'; '.join(failures)})" if failures else ""))
        for ip, vid in want.items():
            if ip in self.wired:
                continue
            started = time.monotonic()
            failures = self.wire(ip, vid)
            if failures:
                log(f"wiring {ip} to {self.validators[vid][0]} failed, trying again: {'; '.join(failures)}")
                continue
            took = time.monotonic() - started
            self.wired[ip] = vid
            lag = ""
            if associated[ip] is not None:
                now = datetime.datetime.now(datetime.timezone.utc)
                lag = (f" ({(now - associated[ip]).total_seconds():.2f} s after association: listed after"
                       f" {(listed_at - associated[ip]).total_seconds():.2f} s, ip took {took:.2f} s)")
            log(f"wired {ip} to {self.validators[vid][0]}{lag}")


def main():
    if len(sys.argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    ctl_ns, port, pub_ns, unrouted = sys.argv[1], int(sys.argv[2]), sys.argv[3], set(sys.argv[4].split())
    validators = {}
    for arg in sys.argv[5:]:
        vid, _, rest = arg.partition("=")
        parts = rest.split(",")
        if not vid or len(parts) != 3:
            print(f"wiring: bad validator {arg!r} (VALIDATOR=NS,GATEWAY,PUB_DEV)", file=sys.stderr)
            return 2
        validators[vid] = tuple(parts)
    token = os.environ.get("TOLVANE_ADMIN_TOKEN", "")
    if not token:
        print("wiring: TOLVANE_ADMIN_TOKEN is not set", file=sys.stderr)
        return 2

    # Ends with the script that started it, also when that one is killed.
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() == 1:
        return 0
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    # Only the connection to tolvane lives in CTL_NS; `ip -n` names its own
    # namespace.
    enter_netns(ctl_ns)

    log(f"started; reading tolvane's queue at 127.0.0.1:{port} in {ctl_ns}")
    tolvane = Tolvane(port, token)
    wiring = Wiring(pub_ns, validators)
    following = False
    while True:
        started = time.monotonic()
        rows = tolvane.queue()
        if rows is not None:
            listed_at = datetime.datetime.now(datetime.timezone.utc)
            if not following:
                log(f"following tolvane's queue every {POLL_SECONDS} s for {', '.join(sorted(validators))}")
                following = True
            wiring.follow(rows, unrouted, listed_at)
        time.sleep(max(0.0, POLL_SECONDS - (time.monotonic() - started)))


libc = ctypes.CDLL(None, use_errno=True)

if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        pass
