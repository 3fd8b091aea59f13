#!/usr/bin/env python3
"""tolvane in mode "real" against Debian's keystone and neutron-server.

cloud.sh brings up the services on 127.0.0.1 (MariaDB on a unix socket)
in a folder of this run; this script fills them with REST calls (no
openstack CLI), runs the built tolvane against them with its configuration
and database in the same folder, and removes everything at the end, also
when a case fails or the run is interrupted.

The cloud: project P1 with free floating IPs, floating IPs on ports of its
own that are no validator's, and three validator ports; project P2 with a
few floating IPs of its own. The cases:

- token mode: start-up, a scan that finds exactly neutron's free set of P1
  over many small pages; once the token has expired, the scan fails saying
  that it expired and that token mode does not renew, once;
- a token scoped to another project, and an unscoped token: start-up fails;
- password mode with an empty user domain: start-up fails naming the
  variable, before keystone is asked;
- password mode: start-up and the same scan; claims associate each
  validator's port with its address's floating IP (read back from neutron);
  a failed self-check (the release), a cancel and a delete leave the
  floating IP on no port; a floating IP deleted in neutron while held; an
  address of P2 is not found and never attached; the token is renewed;
- a validator port that already holds a floating IP, of the project or of
  another one (which the project's listings do not see): no address fails,
  the validator takes none until an association on its port succeeds, its
  port is tried at growing intervals, one ERROR says so when it starts and
  one INFO when it ends, and the validator listing shows it;
- neutron stopped in the middle of a scan, with held addresses cancelled
  while it is down: the scan completes once it is back, nothing stays
  attached, and the outage gives a bounded number of log lines.

Usage: openstack_test.py <tolvane> <state-dir>
Exits 77 (skipped) when not run as root or the packages are not installed.
"""
import concurrent.futures
import ipaddress
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
from free_port import free_port  # noqa: E402  (beside this file)

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
CLOUD = os.path.join(HERE, "cloud.sh")
# Short tokens: token mode's expiry is seen within the run, password mode renews.
TOKEN_EXPIRATION = 60
PAGE_SIZE = 7
FREE_P1 = 84
ON_OTHER_PORTS = 10
FREE_P2 = 4
# The words common to the two refusals of a port: the cloud says that the port holds a floating IP, or
# associations on it fail while the cloud answers.
PORT_REFUSED = "the validator takes addresses only on tries of its port"
VALIDATORS = ("validator-1", "validator-2", "validator-3")
ADMIN_TOKEN = "admin-token-openstack-test"
AGENT_TOKEN = "agent-token-openstack-test"

# Direct connections only: no proxy from the environment.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Failure(Exception):
    pass


def log(msg):
    print("openstack-test: %s" % msg, file=sys.stderr, flush=True)


def http(method, url, body=None, headers=None, timeout=60):
    data = json.dumps(body).encode() if body is not None else None
    h = {"Content-Type": "application/json", "Accept": "application/json"}
    h.update(headers or {})
    req = urllib.request.Request(url, data=data, method=method, headers=h)
    try:
        with OPENER.open(req, timeout=timeout) as r:
            raw = r.read()
            return r.status, r.headers, (json.loads(raw) if raw else None)
    except urllib.error.HTTPError as e:
        raw = e.read()
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = raw.decode(errors="replace")
        return e.code, e.headers, parsed


def expect(status, want, what, reply):
    if status not in (want if isinstance(want, tuple) else (want,)):
        raise Failure("%s: HTTP %s: %s" % (what, status, reply))


def wait_for(what, bound, probe, step=0.5):
    """Calls probe until it gives a true value; fails naming what after bound seconds."""
    deadline = time.monotonic() + bound
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() > deadline:
            raise Failure("%s: not within %ds" % (what, bound))
        time.sleep(step)


class Cloud:
    def __init__(self, folder):
        self.folder = folder
        env = {}
        with open(os.path.join(folder, "cloud.env")) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                env[k] = v
        self.keystone_url = env["KEYSTONE_URL"]
        self.neutron_url = env["NEUTRON_URL"]
        self.admin_password = env["ADMIN_PASSWORD"]
        self._admin = (None, 0.0)
        self.user_password = "tolvane-" + os.urandom(6).hex()
        self.user = "tolvane-" + os.urandom(3).hex()

    # Identity.
    def issue_token(self, user, password, project_id=None, project_name=None):
        """A token for the user (domain Default), scoped as asked (unscoped when neither is given)."""
        auth = {"identity": {"methods": ["password"], "password": {"user": {
            "name": user, "domain": {"id": "default"}, "password": password}}}}
        if project_id:
            auth["scope"] = {"project": {"id": project_id}}
        elif project_name:
            auth["scope"] = {"project": {"name": project_name, "domain": {"id": "default"}}}
        status, headers, reply = http("POST", self.keystone_url + "/v3/auth/tokens", {"auth": auth})
        expect(status, 201, "token for %s" % user, reply)
        return headers["X-Subject-Token"], reply["token"]

    def admin_token(self):
        token, renew_at = self._admin
        if token is None or time.monotonic() > renew_at:
            token, _ = self.issue_token("admin", self.admin_password, project_name="admin")
            self._admin = (token, time.monotonic() + TOKEN_EXPIRATION / 3)
        return token

    def keystone(self, method, path, body=None, want=(200, 201, 204)):
        status, _, reply = http(method, self.keystone_url + path, body, {"X-Auth-Token": self.admin_token()})
        expect(status, want, "keystone %s %s" % (method, path), reply)
        return reply

    def neutron(self, method, path, body=None, want=(200, 201, 204)):
        status, _, reply = http(method, self.neutron_url + "/v2.0" + path, body,
                                {"X-Auth-Token": self.admin_token()}, timeout=120)
        expect(status, want, "neutron %s %s" % (method, path), reply)
        return reply

    def fips(self, **filters):
        q = "&".join("%s=%s" % kv for kv in filters.items())
        return self.neutron("GET", "/floatingips" + ("?" + q if q else ""))["floatingips"]

    def fip(self, fip_id):
        return self.neutron("GET", "/floatingips/" + fip_id)["floatingip"]

    # Contents.
    def seed(self):
        roles = {r["name"]: r["id"] for r in self.keystone("GET", "/v3/roles")["roles"]}
        tag = os.urandom(3).hex()
        self.p1 = self.keystone("POST", "/v3/projects", {"project": {"name": "checked-" + tag, "domain_id": "default"}})["project"]["id"]
        self.p2 = self.keystone("POST", "/v3/projects", {"project": {"name": "other-" + tag, "domain_id": "default"}})["project"]["id"]
        user = self.keystone("POST", "/v3/users", {"user": {"name": self.user, "domain_id": "default",
                                                           "password": self.user_password}})["user"]["id"]
        for p in (self.p1, self.p2):
            self.keystone("PUT", "/v3/projects/%s/users/%s/roles/%s" % (p, user, roles["member"]))

        ext = self.neutron("POST", "/networks", {"network": {
            "name": "ext-" + tag, "router:external": True, "provider:network_type": "flat",
            "provider:physical_network": "extnet"}})["network"]["id"]
        self.neutron("POST", "/subnets", {"subnet": {
            "network_id": ext, "cidr": "198.51.100.0/24", "ip_version": 4, "enable_dhcp": False,
            "gateway_ip": "198.51.100.1", "allocation_pools": [{"start": "198.51.100.2", "end": "198.51.100.9"}]}})
        self.ext = ext
        net = self.neutron("POST", "/networks", {"network": {"name": "validators", "project_id": self.p1}})["network"]["id"]
        sub = self.neutron("POST", "/subnets", {"subnet": {
            "network_id": net, "cidr": "10.77.0.0/24", "ip_version": 4, "enable_dhcp": False,
            "project_id": self.p1}})["subnet"]["id"]
        router = self.neutron("POST", "/routers", {"router": {
            "name": "r1", "project_id": self.p1, "external_gateway_info": {"network_id": ext}}})["router"]["id"]
        self.neutron("PUT", "/routers/%s/add_router_interface" % router, {"subnet_id": sub})

        def port(name):
            return self.neutron("POST", "/ports", {"port": {"name": name, "network_id": net,
                                                           "project_id": self.p1}})["port"]["id"]

        # Addresses given, not drawn: neutron serves one request at a time here, and
        # parallel draws from one pool collide and retry (slower than one by one).
        addresses = ("198.51.100.%d" % i for i in range(10, 251))

        def fip(job):
            project, port_id, address = job
            body = {"floating_network_id": ext, "project_id": project, "floating_ip_address": address}
            if port_id:
                body["port_id"] = port_id
            return self.neutron("POST", "/floatingips", {"floatingip": body})["floatingip"]

        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            self.validator_ports = list(pool.map(port, ["validator-%d" % (i + 1) for i in range(3)]))
            others = list(pool.map(port, ["other-%d" % i for i in range(ON_OTHER_PORTS)]))
            jobs = [(self.p1, None, next(addresses)) for _ in range(FREE_P1)]
            jobs += [(self.p1, p, next(addresses)) for p in others]
            jobs += [(self.p2, None, next(addresses)) for _ in range(FREE_P2)]
            made = list(pool.map(fip, jobs))
        self.spare = addresses  # for floating IPs made during the cases
        self.new_fip = lambda project, port_id=None: fip((project, port_id, next(self.spare)))
        log("seeded: %d floating IPs, %d of them on other ports, %d of project %s" % (
            len(made), ON_OTHER_PORTS, FREE_P2, self.p2))

    def free_set(self, project):
        return {f["floating_ip_address"] for f in self.fips(project_id=project) if not f["port_id"]}

    def on_port(self, port_id):
        return self.fips(port_id=port_id)


class Tolvane:
    """One run of the built tolvane, its config, database and log in the folder."""

    def __init__(self, binary, folder, name, auth_method, env, validators):
        self.folder = folder
        self.name = name
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.log_path = os.path.join(folder, name + ".log")
        self.config = os.path.join(folder, name + ".yaml")
        openstack = {"mode": "real", "auth_method": auth_method, "list_page_size": PAGE_SIZE,
                     "request_timeout_seconds": 20, "list_page_retries": 8}
        cfg = {
            "server": {"listen_addr": "127.0.0.1:%d" % self.port},
            "database": {"path": os.path.join(folder, name + ".db")},
            "openstack": openstack,
            "orchestrator": {"poll_interval_seconds": 1, "self_check_timeout_seconds": 60,
                             "checking_window_seconds": 120, "max_retries": 3, "lease_ttl_seconds": 900,
                             "heartbeat_timeout_seconds": 900, "fip_scan_timeout_seconds": 600},
            "validators": [{"validator_id": v, "os_port_id": p} for v, p in validators],
            "sites": [{"site_id": "site-1", "index": 1}],
            "check_types": [{"name": "https", "enabled": True, "targets": ["web"]}],
            "targets": {"web": ["https://127.0.0.1:9/"]},
            "inbound_checks": {"ports": [443], "icmp": False},
            "ip_addresses": [],
            "auth": {"admin_token_env": "TOLVANE_ADMIN_TOKEN", "agent_token_env": "TOLVANE_AGENT_TOKEN"},
        }
        with open(self.config, "w") as f:
            json.dump(cfg, f, indent=1)  # JSON is YAML
        full = {k: v for k, v in os.environ.items() if not k.startswith("OS_") and "proxy" not in k.lower()}
        full.update({"TOLVANE_ADMIN_TOKEN": ADMIN_TOKEN, "TOLVANE_AGENT_TOKEN": AGENT_TOKEN})
        full.update(env)
        self.logf = open(self.log_path, "ab")
        self.proc = subprocess.Popen([binary, "-config", self.config], stdout=self.logf, stderr=subprocess.STDOUT,
                                     env=full, cwd=folder)
        self.started = time.monotonic()

    def wait_ready(self, bound=60):
        def up():
            if self.proc.poll() is not None:
                raise Failure("%s ended at start-up (exit %s):\n%s" % (self.name, self.proc.returncode, self.text()))
            try:
                return http("GET", self.url + "/healthz", timeout=5)[0] == 200
            except OSError:
                return False
        wait_for("%s answers /healthz" % self.name, bound, up)

    def wait_exit(self, bound=60):
        try:
            return self.proc.wait(timeout=bound)
        except subprocess.TimeoutExpired:
            raise Failure("%s still runs after %ds" % (self.name, bound))

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def lines(self):
        return self.text().splitlines()

    def admin(self, method, path, body=None, want=(200, 202)):
        status, _, reply = http(method, self.url + "/api/v1/admin" + path, body,
                                {"Authorization": "Bearer " + ADMIN_TOKEN}, timeout=300)
        expect(status, want, "%s %s %s" % (self.name, method, path), reply)
        return reply

    def agent(self, method, path, body=None):
        status, _, reply = http(method, self.url + "/api/v1/agents" + path, body,
                                {"Authorization": "Bearer " + AGENT_TOKEN})
        expect(status, (200, 204), "%s agent %s %s" % (self.name, method, path), reply)
        return reply

    def ip(self, address):
        return self.admin("GET", "/ips/" + address)

    def state(self, address):
        return self.ip(address)["ip"]["State"]

    def validators(self):
        return {v["ValidatorID"]: v for v in self.admin("GET", "/validators") or []}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.logf.close()


class Agents:
    """Registration and heartbeats of the validators, as their agents would send them."""

    def __init__(self, t):
        self.t = t
        self.stopping = threading.Event()
        for v in VALIDATORS:
            t.agent("POST", "/register", {"validator_id": v, "hostname": v, "agent_version": "test"})
        self.thread = threading.Thread(target=self.beat, daemon=True)
        self.thread.start()

    def beat(self):
        while not self.stopping.wait(2):
            for v in VALIDATORS:
                try:
                    self.t.agent("POST", "/%s/heartbeat" % v, {})
                except (Failure, OSError):
                    pass

    def stop(self):
        self.stopping.set()
        self.thread.join(10)


def sanitizer_report(text):
    return any(s in text for s in ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"))


class Run:
    def __init__(self, binary, folder):
        self.binary = binary
        self.folder = folder
        self.cloud = None
        self.tolvanes = []
        self.agents = []
        self.failures = []

    def check(self, ok, what):
        if ok:
            log("ok: " + what)
        else:
            log("FAIL: " + what)
            self.failures.append(what)

    def case(self, name, fn):
        log("case: " + name)
        try:
            fn()
        except Failure as e:
            self.check(False, "%s: %s" % (name, e))

    def tolvane(self, name, auth_method, env, validators=()):
        t = Tolvane(self.binary, self.folder, name, auth_method, env, validators)
        self.tolvanes.append(t)
        return t

    def base_env(self):
        return {"OS_AUTH_URL": self.cloud.keystone_url + "/v3", "OS_PROJECT_ID": self.cloud.p1,
                "OS_REGION_NAME": "RegionOne", "OS_INTERFACE": "public"}

    def password_env(self, **over):
        env = self.base_env()
        env.update({"OS_USERNAME": self.cloud.user, "OS_PASSWORD": self.cloud.user_password,
                    "OS_USER_DOMAIN_NAME": "Default"})
        env.update(over)
        return env

    def token_env(self, token):
        env = self.base_env()
        env["OS_TOKEN"] = token
        return env

    # The scan of P1 must find exactly neutron's free set of P1, over pages of PAGE_SIZE.
    def scan_finds_free_set(self, t):
        want = self.cloud.free_set(self.cloud.p1)
        reply = t.admin("POST", "/ips/scan?wait=true", {})
        got = set(reply["added"]) | set(reply["requeued"]) | set(reply["reordered"]) | set(reply["skipped_in_progress"])
        status = t.admin("GET", "/ips/scan")
        self.check(got == want and reply["scanned_free"] == len(want),
                   "%s: the scan found neutron's %d free floating IPs of the project (missing %s, extra %s)" % (
                       t.name, len(want), sorted(want - got)[:5], sorted(got - want)[:5]))
        total = len(self.cloud.fips(project_id=self.cloud.p1))
        self.check(status["pages"] >= -(-total // PAGE_SIZE) and status["discovered"] == total,
                   "%s: %d pages, %d floating IPs listed (of %d, page size %d)" % (
                       t.name, status["pages"], status["discovered"], total, PAGE_SIZE))
        other = self.cloud.free_set(self.cloud.p2)
        self.check(not (got & other), "%s: no floating IP of the other project was submitted" % t.name)
        return want

    def row_of(self, t, vid):
        """The row that the validator holds with its floating IP associated, or None."""
        for row in self.rows(t, "awaiting_self_check"):
            if row.get("OwnerValidatorID") == vid:
                return row
        return None

    def rows(self, t, state):
        return t.admin("GET", "/ips?state=" + state) or []

    def ports_hold_only_their_rows(self, t):
        """Every validator port holds at most the floating IP of the row its validator holds."""
        ports = dict(zip(VALIDATORS, self.cloud.validator_ports))
        rows = {r.get("OwnerValidatorID"): r for r in self.rows(t, "awaiting_self_check")}
        for vid, port in ports.items():
            on = self.cloud.on_port(port)
            row = rows.get(vid)
            allowed = {row["IPAddress"]} if row else set()
            if any(f["floating_ip_address"] not in allowed for f in on):
                return False
        return True


def main():
    if len(sys.argv) != 3:
        print("usage: %s <tolvane> <state-dir>" % sys.argv[0], file=sys.stderr)
        return 2
    binary, state = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if not os.access(binary, os.X_OK):
        print("not a program: %s" % binary, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        log("SKIP: needs root (runs MariaDB, keystone and neutron-server of its own)")
        return SKIP
    if subprocess.run(["bash", CLOUD, "available"]).returncode != 0:
        log("SKIP: keystone, neutron-server, uwsgi, MariaDB or python3-pymysql is not installed "
            "(scripts/setup.sh installs them)")
        return SKIP

    # A run killed on its time-out could not stop its services: the next one does.
    os.makedirs(state, exist_ok=True)
    marker = os.path.join(state, "cloud-folder")
    if os.path.exists(marker):
        with open(marker) as f:
            old = f.read().strip()
        if old and os.path.isdir(old):
            log("stopping what an earlier run left in %s" % old)
            subprocess.run(["bash", CLOUD, "down", old])
            shutil.rmtree(old, ignore_errors=True)
        os.remove(marker)

    folder = tempfile.mkdtemp(prefix="halvorn-openstack-")
    with open(marker, "w") as f:
        f.write(folder)

    def interrupted(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)

    run = Run(binary, folder)
    started = time.monotonic()
    try:
        log("bringing up keystone, neutron-server and MariaDB in %s" % folder)
        if subprocess.run(["bash", CLOUD, "up", folder, str(TOKEN_EXPIRATION)]).returncode != 0:
            raise Failure("bring-up failed")
        log("bring-up took %ds" % (time.monotonic() - started))
        run.cloud = Cloud(folder)
        listening_only_on_loopback(run)
        run.cloud.seed()
        cases(run)
    except Failure as e:
        run.check(False, str(e))
    finally:
        for a in run.agents:
            a.stop()
        for t in run.tolvanes:
            t.stop()
        failed = bool(run.failures)
        for t in run.tolvanes:
            text = t.text()
            if sanitizer_report(text):
                run.failures.append("a sanitizer report in %s" % t.name)
                failed = True
            if failed:
                print("----- %s -----\n%s" % (t.name, text[-20000:]), file=sys.stderr)
        if failed:
            for name in ("neutron.log", "uwsgi.log", "keystone.log"):
                p = os.path.join(folder, name)
                if os.path.exists(p):
                    with open(p, errors="replace") as f:
                        print("----- %s (tail) -----\n%s" % (name, "".join(f.readlines()[-40:])), file=sys.stderr)
        subprocess.run(["bash", CLOUD, "down", folder])
        shutil.rmtree(folder, ignore_errors=True)
        os.remove(marker)
    log("took %ds" % (time.monotonic() - started))
    if run.failures:
        log("%d failed:\n  %s" % (len(run.failures), "\n  ".join(run.failures)))
        return 1
    log("PASS")
    return 0


def listening_only_on_loopback(run):
    """Every socket that the started services listen on is on 127.0.0.1 (MariaDB on none)."""
    out = subprocess.run(["ss", "-H", "-tulnp"], capture_output=True, text=True).stdout
    pids = []
    for name in os.listdir(os.path.join(run.folder, "pids")):
        with open(os.path.join(run.folder, "pids", name)) as f:
            pids.append(int(f.read()))
    ours = set()
    for pid in pids:
        ours |= session_pids(pid)
    bad = []
    for line in out.splitlines():
        owners = {int(p) for p in re.findall(r"pid=(\d+)", line)}
        if owners & ours:
            local = line.split()[4]
            if not local.startswith("127.0.0.1:"):
                bad.append(line)
    run.check(not bad, "the services listen on 127.0.0.1 only%s" % ("" if not bad else ": " + "; ".join(bad)))


def session_pids(sid):
    out = set()
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                if os.getsid(int(d)) == sid:
                    out.add(int(d))
            except OSError:
                pass
    return out


def log_lines_since(t, since, *words):
    """Lines of t's log written at or after the wall-clock text since (UTC, log format) holding every word."""
    out = []
    for line in t.lines():
        m = re.match(r"time=(\S+)", line)
        if m and m.group(1) >= since and all(w in line for w in words):
            out.append(line)
    return out


def utc_now():
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())


def startup_fails(run, name, method, env, wanted, bound=60):
    """tolvane started with env must end with an error exit and a fatal line that holds every text wanted."""
    t = run.tolvane(name, method, env)
    try:
        code = t.wait_exit(bound)
    except Failure as e:
        run.check(False, "%s: %s (it should have refused to start)" % (name, e))
        t.stop()
        return None
    fatal = [l for l in t.lines() if "msg=fatal" in l]
    run.check(code != 0 and fatal and all(w in fatal[-1] for w in wanted),
              "%s: start-up fails (exit %s) saying %s: %s" % (name, code, wanted, fatal[-1:] or t.text()[-500:]))
    return t


def cases(run):
    c = run.cloud
    vports = list(zip(VALIDATORS, c.validator_ports))
    port_of = dict(vports)

    # Token mode: start-up, the scan.
    token, body = c.issue_token(c.user, c.user_password, project_id=c.p1)
    expires_at = body["expires_at"]
    ta = run.tolvane("token", "token", run.token_env(token))
    token_ok = [False]

    def token_start():
        ta.wait_ready()
        ready = [l for l in ta.lines() if "openstack client ready" in l]
        run.check(ready and "auth_method=token" in ready[0], "token mode: started ready: %s" % ready[:1])
        # When the token runs out is said at start (to the minute at least).
        run.check(any(expires_at[:16] in l for l in ta.lines()),
                  "token mode: the token's expiry %s is in the start-up log" % expires_at)
        run.scan_finds_free_set(ta)
        token_ok[0] = True
    run.case("token mode: start-up and scan", token_start)

    # Start-ups that must fail.
    other, _ = c.issue_token(c.user, c.user_password, project_id=c.p2)
    run.case("a token scoped to another project", lambda: startup_fails(
        run, "token-other-project", "token", run.token_env(other), ["scoped", c.p2, c.p1], bound=30))
    unscoped, _ = c.issue_token(c.user, c.user_password)
    run.case("an unscoped token", lambda: startup_fails(
        run, "token-unscoped", "token", run.token_env(unscoped), ["scope"], bound=30))

    def empty_domain():
        before = keystone_auth_requests(run)
        startup_fails(run, "password-no-domain", "password", run.password_env(OS_USER_DOMAIN_NAME=""),
                      ["OS_USER_DOMAIN_NAME"], bound=30)
        run.check(keystone_auth_requests(run) == before, "password mode, empty user domain: keystone was not asked")
    run.case("password mode with an empty user domain", empty_domain)

    # Password mode: the whole life of claims.
    tb = run.tolvane("password", "password", run.password_env(), vports)
    tb.wait_ready()
    run.agents.append(Agents(tb))
    b_started = time.monotonic()
    free = sorted(run.scan_finds_free_set(tb), key=ipaddress.ip_address)

    def held_rows():
        rows = {r["OwnerValidatorID"]: r for r in run.rows(tb, "awaiting_self_check")}
        return rows if len(rows) == len(VALIDATORS) else None

    def claims():
        rows = wait_for("every validator holds an associated address", 60, held_rows)
        for vid, row in sorted(rows.items()):
            on = c.on_port(port_of[vid])
            run.check([(f["id"], f["floating_ip_address"]) for f in on] == [(row["FIPID"], row["IPAddress"])],
                      "claim: %s's port holds exactly %s's floating IP in neutron (holds %s)" % (
                          vid, row["IPAddress"], [f["floating_ip_address"] for f in on]))
        run.check(sorted(r["IPAddress"] for r in rows.values()) == free[:3],
                  "claim: the first three free addresses in address order are held")
        return rows
    rows = {}
    run.case("claims associate", lambda: rows.update(claims()))

    def detached(fip_id, what):
        wait_for(what, 30, lambda: c.fip(fip_id)["port_id"] is None)
        run.check(True, what)

    def release_cancel_delete():
        r1, r2, r3 = rows["validator-1"], rows["validator-2"], rows["validator-3"]
        tb.agent("POST", "/validator-1/self-check", {"ip_id": r1["ID"], "attempt": r1["AttemptNumber"],
                                                     "success": False, "detail": "test: no egress"})
        detached(r1["FIPID"], "release after a failed self-check: %s is on no port" % r1["IPAddress"])
        tb.admin("POST", "/ips/%s/cancel" % r2["IPAddress"], {})
        run.check(c.fip(r2["FIPID"])["port_id"] is None, "cancel: %s is on no port" % r2["IPAddress"])
        tb.admin("DELETE", "/ips/%s" % r3["IPAddress"])
        run.check(c.fip(r3["FIPID"])["port_id"] is None, "delete: %s is on no port" % r3["IPAddress"])
    run.case("release, cancel and delete", release_cancel_delete)

    def deleted_while_held():
        row = wait_for("validator-2 holds a new address", 60, lambda: run.row_of(tb, "validator-2"))
        c.neutron("DELETE", "/floatingips/" + row["FIPID"])
        tb.admin("POST", "/ips/%s/cancel" % row["IPAddress"], {})
        st = tb.ip(row["IPAddress"])["ip"]
        run.check(st["State"] == "failed", "deleted in neutron while held: the cancel ends %s (%s)" % (
            row["IPAddress"], st["State"]))
        nxt = wait_for("validator-2 goes on with another address", 60,
                       lambda: (lambda r: r if r and r["IPAddress"] != row["IPAddress"] else None)(
                           run.row_of(tb, "validator-2")))
        run.check(c.on_port(port_of["validator-2"])[0]["floating_ip_address"] == nxt["IPAddress"],
                  "deleted in neutron while held: validator-2's port holds its next address only")
    run.case("a floating IP deleted in neutron while held", deleted_while_held)

    def nothing_attached(what):
        on = {vid: [f["floating_ip_address"] for f in c.on_port(p)] for vid, p in vports}
        run.check(not any(on.values()), "%s: no validator port holds a floating IP (%s)" % (what, on))

    def clear_and_other_project():
        tb.admin("POST", "/ips/clear", {})
        nothing_attached("clear")
        theirs = sorted(c.free_set(c.p2))[0]
        tb.admin("POST", "/ips", {"addresses": [theirs]})
        wait_for("the other project's address fails", 60, lambda: tb.state(theirs) == "failed")
        events = tb.ip(theirs)["events"] or []
        reasons = [e.get("Payload", "") for e in events if e.get("EventType") == "retry_or_fail"]
        run.check(reasons and all("not found" in r for r in reasons),
                  "another project's floating IP is not found: %s" % reasons[:2])
        run.check(not any(f["port_id"] for f in c.fips(project_id=c.p2)),
                  "another project's floating IPs stay on no port")
        nothing_attached("another project's address")
    run.case("clear; a floating IP of another project", clear_and_other_project)

    # Token mode after the token's expiry.
    def token_expired():
        if not token_ok[0]:
            raise Failure("token mode did not start")
        left = parse_time(expires_at) - time.time() + 2
        if left > 0:
            log("waiting %ds for the token to expire" % left)
            time.sleep(left)
        for _ in range(2):
            status, _, reply = http("POST", ta.url + "/api/v1/admin/ips/scan?wait=true", {},
                                    {"Authorization": "Bearer " + ADMIN_TOKEN}, timeout=120)
            run.check(status == 502, "token mode, expired: the scan fails (%s %s)" % (status, str(reply)[:200]))
        # Said once on its own line; each failed scan's own report may carry it as its reason.
        said = [l for l in ta.lines() if 'msg="token refused' in l]
        run.check(len(said) == 1 and "auth_method=token does not renew" in said[0] and expires_at[:16] in said[0],
                  "token mode, expired: said once that the token expired and is not renewed: %s" % said)
    run.case("token mode: the token expires", token_expired)
    ta.stop()

    # A validator port that already holds a floating IP: of the project, which its listings
    # show, and of another project, which they do not (only an association that succeeds
    # can tell that the port is clean again).
    def port_holds_a_fip(project, batch, what):
        foreign = c.new_fip(project, port_of["validator-3"])
        visible = any(f["id"] == foreign["id"] for f in c.fips(project_id=c.p1, port_id=port_of["validator-3"]))
        run.check(visible == (project == c.p1), "%s: the project's listing %s it" % (
            what, "shows" if visible else "does not show"))
        since = utc_now()
        tb.admin("POST", "/ips", {"addresses": batch})
        # The refusal is neutron's answer to validator-3's first claim, however long a loaded
        # neutron takes to give it; then about thirty passes more.
        wait_for("validator-3's claims meet the floating IP on its port", 180,
                 lambda: log_lines_since(tb, since, PORT_REFUSED, "validator=validator-3"))
        first = time.monotonic()
        time.sleep(30)
        states = {a: tb.state(a) for a in batch}
        run.check("failed" not in states.values(), "%s: no address failed on it (%s)" % (what, states))
        run.check(run.row_of(tb, "validator-3") is None, "%s: validator-3 holds no address" % what)
        told = log_lines_since(tb, since, PORT_REFUSED)
        started = [l for l in told if "level=ERROR" in l]
        run.check(len(started) == 1 and "validator=validator-3" in started[0] and port_of["validator-3"] in started[0],
                  "%s: one ERROR names the validator and its port: %s" % (what, started))
        if visible:
            run.check(started and foreign["floating_ip_address"] in started[0],
                      "%s: the ERROR names the floating IP on the port: %s" % (what, started))
        run.check(len(told) <= 1 + int((time.monotonic() - first) // 60),
                  "%s: a count at most once a minute after that: %s" % (what, told))
        # Tried at growing intervals (1, 2, 4, 8, 16 s...), not once a pass.
        claims = log_lines_since(tb, since, "claimed ip", "validator=validator-3")
        elapsed = time.monotonic() - first
        run.check(2 <= len(claims) <= 3 + int(elapsed).bit_length(),
                  "%s: validator-3 claimed %d times in %ds (growing intervals)" % (what, len(claims), elapsed))
        shown = tb.validators()["validator-3"].get("PortRefusal")
        run.check(shown and shown.get("refusals", 0) >= 2 and shown.get("next_try_at"),
                  "%s: the validator listing shows the refusal: %s" % (what, shown))
        c.neutron("PUT", "/floatingips/" + foreign["id"], {"floatingip": {"port_id": None}})
        # Its next try may be minutes away, and neutron may still be busy with the ones before.
        wait_for("validator-3 takes an address once its port is clean", 400, lambda: run.row_of(tb, "validator-3"))
        ended = log_lines_since(tb, since, "validator port takes floating ips again", "validator=validator-3")
        run.check(len(ended) == 1 and "level=INFO" in ended[0], "%s: one INFO says it ended: %s" % (what, ended))
        run.check("PortRefusal" not in tb.validators()["validator-3"],
                  "%s: the validator listing no longer shows a refusal" % what)
        tb.admin("POST", "/ips/clear", {})
    run.case("a validator port that already holds a floating IP of the project",
             lambda: port_holds_a_fip(c.p1, free[10:16], "port holding a floating IP of the project"))
    run.case("a validator port that holds a floating IP of another project",
             lambda: port_holds_a_fip(c.p2, free[30:36], "port holding another project's floating IP"))

    # neutron stopped in the middle of a scan; held addresses cancelled while it is down.
    def neutron_outage():
        tb.admin("POST", "/ips/clear", {})
        tb.admin("POST", "/ips", {"addresses": free[20:26]})
        held = wait_for("the validators hold addresses", 60, held_rows)
        tb.admin("POST", "/ips/scan", {})
        wait_for("the scan has listed a page", 30, lambda: tb.admin("GET", "/ips/scan")["pages"] >= 1, step=0.05)
        # Frozen at once, so that the scan is surely in the middle; then stopped.
        with open(os.path.join(run.folder, "pids", "neutron")) as f:
            os.killpg(int(f.read()), signal.SIGSTOP)
        since = utc_now()
        stopped = time.monotonic()
        mid = tb.admin("GET", "/ips/scan")
        subprocess.run(["bash", CLOUD, "stop-neutron", run.folder], check=True)
        run.check(mid["running"], "outage: neutron stopped in the middle of the scan (%s pages)" % mid["pages"])
        for row in held.values():
            tb.admin("POST", "/ips/%s/cancel" % row["IPAddress"], {})
        time.sleep(20)
        subprocess.run(["bash", CLOUD, "start-neutron", run.folder], check=True)
        done = wait_for("the scan ends", 180, lambda: (lambda s: s if not s["running"] else None)(
            tb.admin("GET", "/ips/scan")), step=1)
        run.check(done["state"] == "done" and not done["error"],
                  "outage: the scan completes once neutron is back (%s %s)" % (done["state"], done["error"]))
        wait_for("no validator port keeps a floating IP that its validator does not hold", 120,
                 lambda: run.ports_hold_only_their_rows(tb), step=2)
        run.check(True, "outage: no validator port keeps a floating IP of a cancelled address")
        for row in held.values():
            run.check(c.fip(row["FIPID"])["port_id"] is None, "outage: %s is on no port" % row["IPAddress"])
        # While the failures lasted, for each validator's port: one line when they start, a count a
        # minute, one when they end; not a line a pass.
        bound = len(VALIDATORS) * (2 + 1 + int((time.monotonic() - stopped) // 60))
        for words in (("list floating ips of validator port",), ("clear validator port",)):
            lines = log_lines_since(tb, since, *words)
            run.check(len(lines) <= bound, "outage: %d lines of %r (at most %d)" % (len(lines), words[0], bound))
        noisy = [l for l in log_lines_since(tb, since) if "level=ERROR" in l or "level=WARN" in l]
        run.check(len(noisy) <= 40, "outage: %d ERROR and WARN lines in all (at most 40)" % len(noisy))
    run.case("neutron stopped in the middle of a scan and of releases", neutron_outage)

    def the_end():
        tb.admin("POST", "/ips/clear", {})
        nothing_attached("at the end")
        if time.monotonic() - b_started > TOKEN_EXPIRATION:
            run.check(any("openstack token renewed" in l for l in tb.lines()),
                      "password mode: the token was renewed within the run")
    run.case("clear at the end", the_end)


def keystone_auth_requests(run):
    with open(os.path.join(run.folder, "uwsgi.log"), errors="replace") as f:
        return sum(1 for line in f if "POST /v3/auth/tokens" in line)


def parse_time(text):
    """keystone's expires_at ("2026-01-02T03:04:05.000000Z") as seconds since the epoch."""
    import calendar
    return calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))


if __name__ == "__main__":
    sys.exit(main())
