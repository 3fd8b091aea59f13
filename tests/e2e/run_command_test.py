#!/usr/bin/python3
"""Usage: run_command_test.py SOURCE_DIR TOLVANE QUESSEL

The run command without root (scripts/run.sh), as an operator meets it:
started as an unprivileged user (nobody, when this runs as root) on free
ports, with the programs given here instead of a Release build, and its
output going through a pipe into `tee`.

- A port variable whose value is no port (a command pasted in, a letter,
  beyond 65535, 0): the run ends with status 1 and the line naming the
  variable, before anything is made, and nothing of the value runs.
- A port taken by another process (a plain listener on 127.0.0.1), the API's
  or the console's: the run ends by itself with status 1 and the line that
  names the port and the variable to set, before it has said anything about
  the programs, and leaves nothing running.
- Ctrl-C: checks that everything of the run listens on loopback only, then
  sends SIGINT to the script and the `tee` together, as Ctrl-C in a terminal
  does, and expects a clean stop: exit status 0, both programs' shutdown
  lines, and the run's configurations and logs kept (without the secrets) in
  its folder under build/run.
- A closed terminal: SIGHUP to the script and the `tee` together, as the
  shell sends it to its jobs when its terminal goes; the programs run in
  sessions of their own, so nothing but the script can stop them. Expects
  the same clean stop, the ports free and tolvane's database held by no
  process. Before that, while the run holds the database, a second run on
  two other ports ends with status 1 and the line naming the database and
  the tolvane holding it, before it has made or started anything.

Everything happens in a temporary copy of the scripts and configurations,
at a path with a blank in it (the one `tail -F` line printed, pasted, must
follow the logs); nothing is left running or listening afterwards. Exits 77 when it cannot
run the script without root.

Usage: run_command_test.py --system SOURCE_DIR TOLVANE QUESSEL PELLICK PROBER

The run command as root (scripts/run-system.sh: the whole system in network
namespaces): with the API's or the console's port taken on 127.0.0.1, it
ends by itself with status 1 and the line naming the port and the variable,
before it has made or said anything of a run. Started on free ports, twice:
the folder its start names holds the logs while it runs, the one `tail -F`
line printed follows them and the one `rm` line names the database, pasted
as printed although the checkout's path holds a blank, the printed export
lines come before the curl lines and, pasted, work; sent SIGHUP with its `tee`, it ends; the second run
works on the first one's database. While the first runs, a run on two other
ports is refused before it makes anything, naming the database and the
tolvane holding it. Either way no process and no namespace of
the run is left, and the ports are free. Exits 77 without root or when
namespaces cannot be made.
"""

import glob
import os
import pwd
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BOUND = 60  # seconds for each wait


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def free_ports(n):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def answers(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status == 200
    except OSError:
        return False


def wait_for(what, pred, proc):
    end = time.monotonic() + BOUND
    while time.monotonic() < end:
        if pred():
            return
        if proc.poll() is not None:
            fail(f"the run command ended (status {proc.returncode}) before {what}")
        time.sleep(0.1)
    fail(f"{what}: not within {BOUND} s")


def pids_running(bindir):
    """The processes whose program lies under bindir."""
    pids = []
    for p in glob.glob("/proc/[0-9]*"):
        try:
            if os.readlink(p + "/exe").startswith(bindir + "/"):
                pids.append(int(os.path.basename(p)))
        except OSError:
            pass
    return pids


def tolvane_pid(bindir):
    """The pid of the tolvane whose program lies under bindir."""
    found = [p for p in pids_running(bindir) if os.readlink(f"/proc/{p}/exe").endswith("/tolvane")]
    if len(found) != 1:
        fail(f"expected one tolvane running, found {found}")
    return found[0]


def listening(pids):
    """(local address, port, pid) of each TCP listener of the given processes."""
    out = subprocess.run(["ss", "-ltnpH"], check=True, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 6:
            continue
        host, _, port = fields[3].rpartition(":")
        for pid in pids:
            if f"pid={pid}," in fields[5]:
                found.append((host, int(port), pid))
    return found


def holders(path):
    """The processes that have the file (or its -wal or -shm file) open."""
    names = {path, path + "-wal", path + "-shm"}
    found = set()
    for fd in glob.glob("/proc/[0-9]*/fd/*"):
        try:
            if os.readlink(fd) in names:
                found.add(int(fd.split("/")[2]))
        except OSError:
            pass
    return sorted(found)


def pasted_tail(line, folder):
    """Pastes a printed `tail -F` line into a fresh shell until it shows the
    logs of `folder` (tolvane's among them), then ends it; fails when it
    does not within the bound."""
    proc = subprocess.Popen(["bash", "-c", line.strip()], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    shown = []
    reader = threading.Thread(target=lambda: shown.extend(iter(proc.stdout.readline, b"")), daemon=True)
    reader.start()
    want = (f"==> {folder}/tolvane.log <==", "msg=listening")
    text = lambda: b"".join(shown).decode(errors="replace")
    end = time.monotonic() + BOUND
    while time.monotonic() < end and proc.poll() is None and not all(w in text() for w in want):
        time.sleep(0.05)
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass
    proc.wait()
    reader.join(BOUND)
    if not all(w in text() for w in want):
        fail(f"the printed line {line.strip()!r}, pasted, does not follow the logs of {folder}:\n{text()}")


def read(path):
    """The text of a file; empty when it is not there."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def port_free(port):
    """Whether a server could listen on 127.0.0.1:port now (as the programs
    do, with SO_REUSEADDR: connections closed a moment ago do not count)."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


class Run:
    """One run of the command: the script and the `tee` reading its output,
    in a process group of their own as a shell's foreground pipeline is."""

    def __init__(self, cmd, env, tmp, name):
        self.out = os.path.join(tmp, name + ".out")
        self.err = os.path.join(tmp, name + ".err")
        with open(self.err, "wb") as err:
            self.proc = subprocess.Popen(cmd, cwd=tmp, env=env, stdout=subprocess.PIPE, stderr=err,
                                         process_group=0)
        with open(self.out, "wb") as sink:
            self.tee = subprocess.Popen(["tee", os.devnull], stdin=self.proc.stdout, stdout=sink,
                                        process_group=self.proc.pid)
        self.proc.stdout.close()

    def signal(self, sig):
        os.killpg(self.proc.pid, sig)

    def wait(self, what):
        """The script's exit status; fails when it or tee does not end in time."""
        try:
            status = self.proc.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            fail(f"the run command did not end within {BOUND} s of {what}")
        try:
            self.tee.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            fail(f"tee did not end after {what}")
        return status

    def text(self):
        """What the run showed: its standard output, then its standard error."""
        with open(self.out, errors="replace") as o, open(self.err, errors="replace") as e:
            return o.read(), e.read()

    def kill(self):
        # A hang-up first, so that a run cut short by a failed check still
        # cleans up (its namespaces above all); then whatever is left.
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGHUP)
                self.proc.wait(timeout=BOUND)
            except (OSError, subprocess.TimeoutExpired):
                pass
        for proc in (self.proc, self.tee):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except OSError:
                    pass
                proc.wait()


def left_of(tmp):
    """The processes whose program, command line or working directory lies
    under tmp."""
    found = []
    for p in glob.glob("/proc/[0-9]*"):
        try:
            with open(p + "/cmdline", "rb") as f:
                words = f.read().decode(errors="replace").split("\0")
            places = [os.readlink(p + "/exe"), os.readlink(p + "/cwd")]
        except OSError:
            continue
        if any(w.startswith(tmp + "/") for w in places + words):
            found.append(int(os.path.basename(p)))
    return found


def leaked_namespaces():
    """Namespaces of a run command (hvrun<pid>-*) whose script has ended."""
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    leaked = []
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        head = name.split("-")[0]
        if head.startswith("hvrun") and head[5:].isdigit() and not os.path.exists(f"/proc/{head[5:]}"):
            leaked.append(name)
    return leaked


class Workspace:
    """A temporary copy of the tree's `subs` with the given programs, free
    ports for the API and the console, the environment of the run command,
    and the runs made in it. At close, whatever of it still runs is killed;
    it is removed after a pass and kept, with its logs shown, otherwise."""

    def __init__(self, prefix, src, subs, programs, owner=None):
        self.tmp = tempfile.mkdtemp(prefix=f"{prefix}{os.getpid()}.")
        os.chmod(self.tmp, 0o755)
        self.tree = os.path.join(self.tmp, "tree")
        self.bindir = bindir = os.path.join(self.tmp, "bin")
        for sub in subs:
            shutil.copytree(os.path.join(src, sub), os.path.join(self.tree, sub))
        for prog, path in programs:
            os.makedirs(os.path.join(bindir, "cmd", prog))
            shutil.copy2(path, os.path.join(bindir, "cmd", prog, prog))
        if owner:
            for d, _, files in os.walk(self.tree):
                os.chown(d, owner.pw_uid, owner.pw_gid)
                for f in files:
                    os.chown(os.path.join(d, f), owner.pw_uid, owner.pw_gid)
        self.runs_dir = os.path.join(self.tree, "build", "run")
        self.api, self.console = free_ports(2)
        self.env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": self.tmp,
            "TMPDIR": self.tmp,
            "HALVORN_BUILD_DIR": bindir,
            "HALVORN_API_PORT": str(self.api),
            "HALVORN_CONSOLE_PORT": str(self.console),
        }
        for keep in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if keep in os.environ:
                self.env[keep] = os.environ[keep]
        self.cmd = ["bash", os.path.join(self.tree, "scripts", "run.sh")]
        if owner:
            self.cmd = ["setpriv", f"--reuid={owner.pw_uid}", f"--regid={owner.pw_gid}", "--clear-groups",
                        "--"] + self.cmd
        self.runs = []
        self.passed = False

    def start(self, name, env=None):
        """A run of the command; `env`: variables that differ from the
        workspace's."""
        run = Run(self.cmd, {**self.env, **(env or {})}, self.tmp, name)
        self.runs.append(run)
        return run

    def run_folders(self):
        return set(os.listdir(self.runs_dir)) if os.path.isdir(self.runs_dir) else set()

    def refused_start(self, name, what, want, announcements, env=None):
        """A run that ends by itself with status 1 and the line `want`
        before anything starts: it says none of `announcements` and leaves
        nothing under build/run. `what` says what was wrong with the start."""
        before = self.run_folders()
        run = self.start(name, env)
        status = run.wait(f"the start with {what}")
        shown, said = run.text()
        if status != 1:
            fail(f"status {status} with {what}, not 1:\n{shown}{said}")
        if want not in said:
            fail(f"with {what} the run does not say {want!r}:\n{shown}{said}")
        for line in announcements:
            if line in shown + said:
                fail(f"with {what} the run still says {line!r}:\n{shown}{said}")
        left = self.run_folders() - before
        if left:
            fail(f"with {what} the run left {sorted(left)} in build/run:\n{shown}{said}")

    def refused(self, port, var, announcements):
        """With `port` held by a plain listener, a run ends by itself with
        status 1 and the line naming the port and `var`, says none of
        `announcements`, and leaves nothing under build/run: the ports are
        checked before anything is made or started."""
        holder = socket.socket()
        holder.bind(("127.0.0.1", port))
        holder.listen(1)
        try:
            self.refused_start(f"taken-{var}", f"{var}'s port taken",
                               f"run: could not listen on 127.0.0.1:{port} (set {var} to another port):",
                               announcements)
        finally:
            holder.close()

    def refused_values(self, announcements):
        """A port variable whose value is no port (a command pasted in, a
        letter, beyond 65535, 0) ends the run with status 1 and the line
        naming the variable, says none of `announcements`, makes nothing
        under build/run and runs nothing of the value."""
        injected = os.path.join(self.tree, "injected")
        for var, value in (("HALVORN_API_PORT", f"1;touch {injected}"), ("HALVORN_API_PORT", "80a"),
                           ("HALVORN_CONSOLE_PORT", "99999"), ("HALVORN_CONSOLE_PORT", "0")):
            self.refused_start(f"value-{var}", f"{var}={value!r}",
                               f'run: {var} is "{value}", not a port: set it to a whole number from 1 to 65535',
                               announcements, {var: value})
            if os.path.exists(injected):
                fail(f"{var}={value!r} ran the command in it")

    def refused_db(self, dbfile, announcements):
        """While a run holds `dbfile`, a second run on two other ports ends
        by itself with status 1 and the line naming the database and the
        tolvane that holds it, before anything is made or started."""
        holder = tolvane_pid(self.bindir)
        running = sorted(pids_running(self.bindir))
        api, console = free_ports(2)
        self.refused_start("second-on-the-database", f"{dbfile} held by the run before",
                           f"run: tolvane's database {dbfile} is in use by another process (pid {holder}: ",
                           announcements, {"HALVORN_API_PORT": str(api), "HALVORN_CONSOLE_PORT": str(console)})
        if sorted(pids_running(self.bindir)) != running:
            fail(f"the refused second run changed what runs: {running} before, {sorted(pids_running(self.bindir))}")
        for port in (api, console):
            if not port_free(port):
                fail(f"port {port} of the refused second run is taken")

    def nothing_left(self, after):
        """No process of the run is left and both ports are free."""
        left = left_of(self.tmp)
        if left:
            fail(f"processes of the run still running after {after}: {left}")
        for port in (self.api, self.console):
            if not port_free(port):
                fail(f"port {port} is still taken after {after}")

    def close(self):
        for run in self.runs:
            run.kill()
        for pid in left_of(self.tmp):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if self.passed:
            shutil.rmtree(self.tmp, ignore_errors=True)
            return
        print(f"kept for inspection: {self.tmp}", file=sys.stderr)
        logs = glob.glob(os.path.join(self.runs_dir, "*", "*.log"))
        for log in logs + [f for r in self.runs for f in (r.out, r.err)]:
            try:
                with open(log, errors="replace") as f:
                    print(f"--- {log}\n{f.read()[-4000:]}", file=sys.stderr)
            except OSError:
                pass


def system_main(src, tolvane, quessel, pellick, prober):
    if os.getuid() != 0:
        print("SKIP: the run command runs the whole system only as root", file=sys.stderr)
        return 77
    probe = f"hvprobe{os.getpid()}"
    if subprocess.run(["ip", "netns", "add", probe], capture_output=True).returncode != 0:
        print("SKIP: 'ip netns add' is not permitted here", file=sys.stderr)
        return 77
    subprocess.run(["ip", "netns", "delete", probe], check=True)

    # The checkout's path holds a blank, as a home folder's may.
    ws = Workspace("hvrunsys ", src, ("scripts", "configs", os.path.join("tests", "e2e")),
                   (("tolvane", tolvane), ("quessel", quessel), ("pellick", pellick), ("prober", prober)))

    def nothing_left(after):
        ws.nothing_left(after)
        leaked = leaked_namespaces()
        if leaked:
            fail(f"namespaces left after {after}: {leaked}")

    dbfile = os.path.join(ws.runs_dir, "system.db")

    def first_seen():
        """When the kept database first saw the first address."""
        con = sqlite3.connect(f"file:{dbfile}?mode=ro", uri=True)
        try:
            row = con.execute("SELECT first_seen_at FROM ip_registry WHERE ip_address = '203.0.113.10'").fetchone()
        finally:
            con.close()
        if row is None:
            fail(f"{dbfile} holds no registry row of 203.0.113.10")
        return row[0]

    def settle():
        """The settle delay stored in the kept database."""
        con = sqlite3.connect(f"file:{dbfile}?mode=ro", uri=True)
        try:
            return con.execute("SELECT fip_settle_seconds FROM settings WHERE id = 1").fetchone()[0]
        finally:
            con.close()

    def run_once(name, then="", during=None):
        """A run up to its announcement, checked as an operator follows it,
        then ended by the hang-up of its terminal. `then`: one more command
        run with the printed export lines, in a fresh shell, before the end;
        `during`: called while the run runs, before the end."""
        run = ws.start(name)
        wait_for("the run says it runs", lambda: "run: stop with Ctrl-C" in run.text()[0], run.proc)
        shown = run.text()[0]
        lines = shown.splitlines()
        # The folder the start names holds the logs while the run goes, and
        # the one tail -F line printed follows them; the test CA's keys are
        # not there.
        marker = "configurations and logs of this run in "
        named = [l.split(marker, 1)[1] for l in lines if marker in l]
        if len(named) != 1:
            fail(f"the run does not name its folder once:\n{shown}")
        folder = named[0]
        if os.path.dirname(folder) != ws.runs_dir:
            fail(f"the run's folder {folder} is not under {ws.runs_dir}")
        tails = [l for l in lines if l.startswith("  tail -F ")]
        if len(tails) != 1:
            fail(f"expected one tail -F line, got {tails}:\n{shown}")
        for log, want in (("tolvane.log", "msg=listening"), ("quessel.log", "msg=listening"),
                          ("pellick1.log", "msg="), ("prober1.log", "msg=")):
            path = os.path.join(folder, log)
            wait_for(f"{log} in the run's folder holds {want!r}", lambda: want in read(path), run.proc)
        pasted_tail(tails[0], folder)
        # The line that starts afresh names the database, pasted as printed
        # (its rm shown here by printf).
        rms = [l for l in lines if l.startswith("  rm ")]
        if len(rms) != 1:
            fail(f"expected one rm line, got {rms}:\n{shown}")
        named = subprocess.run(["bash", "-c", "printf '%s\\n' " + rms[0][len("  rm "):]], capture_output=True,
                               text=True, timeout=BOUND).stdout.split("\n")
        if dbfile not in named or any(n and not n.startswith(dbfile) for n in named):
            fail(f"the printed line {rms[0].strip()!r} does not name {dbfile} and its files: {named}")
        keys = [f for f in os.listdir(folder) if f.endswith((".key", ".pem"))]
        if keys:
            fail(f"the run's folder holds the test CA's files: {keys}")
        # The tokens' export lines come before the curl lines, and pasted as
        # printed in a fresh shell they work.
        exports = [i for i, l in enumerate(lines) if l.startswith("  export ")]
        curls = [i for i, l in enumerate(lines) if l.startswith("  curl ")]
        if not exports or not curls or max(exports) > min(curls):
            fail(f"the export lines do not all come before the curl lines:\n{shown}")
        status = [lines[i] for i in curls if lines[i].rstrip().endswith("/api/v1/admin/status")]
        if len(status) != 1:
            fail(f"no curl line for the admin status:\n{shown}")
        script = "\n".join([lines[i] for i in exports] + [status[0] + " -s -f"])
        pasted = subprocess.run(["bash", "-c", script], env={"PATH": ws.env["PATH"]}, capture_output=True,
                                text=True, timeout=BOUND)
        if pasted.returncode != 0 or not pasted.stdout.startswith("{"):
            fail(f"the printed lines, pasted, fail (status {pasted.returncode}):\n{script}\n{pasted.stdout}"
                 f"{pasted.stderr}")
        if then:
            script = "\n".join([lines[i] for i in exports] + [then])
            done = subprocess.run(["bash", "-c", script], env={"PATH": ws.env["PATH"]}, capture_output=True,
                                  text=True, timeout=BOUND)
            if done.returncode != 0:
                fail(f"{then!r} failed (status {done.returncode}): {done.stdout}{done.stderr}")
        if not holders(dbfile):
            fail(f"no process holds {dbfile} while the run runs")
        if during:
            during()
        run.signal(signal.SIGHUP)
        run.wait("SIGHUP")
        nothing_left("SIGHUP")
        if not os.path.isfile(os.path.join(folder, "tolvane.log")):
            fail(f"tolvane.log is gone from {folder} after the run")
        return folder

    try:
        for port, var in ((ws.api, "HALVORN_API_PORT"), (ws.console, "HALVORN_CONSOLE_PORT")):
            ws.refused(port, var, ("stop with Ctrl-C", "generated for this run"))
            nothing_left(f"the start with {var}'s port taken")
        if os.path.exists(dbfile):
            fail(f"a refused start made {dbfile}")

        # An operator changes the settle delay during the first run.
        put = (f"curl -s -f -X PUT -H \"Authorization: Bearer $TOLVANE_ADMIN_TOKEN\" "
               f"-H 'Content-Type: application/json' --data '{{\"fip_settle_seconds\":7,\"history_retention_cycles\":0}}' "
               f"http://127.0.0.1:{ws.api}/api/v1/admin/config/orchestrator")
        # A second run on other ports while the first holds the database
        # ends before it makes anything, naming the first one's tolvane.
        def second_refused():
            ws.refused_db(dbfile, ("stop with Ctrl-C", "generated for this run"))
            if leaked_namespaces():
                fail(f"the refused second run left namespaces: {leaked_namespaces()}")

        first = run_once("first", put, second_refused)
        seen = first_seen()
        # The next start works on the same database: the registry still
        # holds the first run's rows, and the delay the operator set is
        # taken as it is (and said).
        second = run_once("second")
        if second == first:
            fail("the second run has the first one's folder")
        if first_seen() != seen:
            fail(f"the second run did not keep the database: first seen {first_seen()}, after the first run {seen}")
        if settle() != 7:
            fail(f"the settle delay set in the first run is not kept: {settle()}")
        said = ws.runs[-1].text()[1]
        if "stored settle delay is 7s" not in said:
            fail(f"the second run does not say that it keeps the stored settle delay:\n{said}")
        print(f"ok: taken ports refused before anything starts, logs in the named folder from the start, "
              f"the printed lines work, the database kept across runs; in {ws.tmp}")
        ws.passed = True
        return 0
    finally:
        ws.close()


def main():
    if sys.argv[1] == "--system":
        return system_main(*sys.argv[2:7])
    src, tolvane, quessel = sys.argv[1:4]
    user = None
    if os.getuid() == 0:
        if shutil.which("setpriv") is None:
            print("SKIP: setpriv is missing; the run command cannot be started without root", file=sys.stderr)
            return 77
        try:
            user = pwd.getpwnam("nobody")
        except KeyError:
            print("SKIP: no user nobody to run the command as", file=sys.stderr)
            return 77

    # The checkout's path holds a blank, as a home folder's may.
    ws = Workspace("hvruncmd ", src, ("scripts", "configs"), (("tolvane", tolvane), ("quessel", quessel)), user)
    api, console = ws.api, ws.console
    secrets = {
        "TOLVANE_ADMIN_TOKEN": "admin-" + os.urandom(8).hex(),
        "TOLVANE_AGENT_TOKEN": "agent-" + os.urandom(8).hex(),
        "QUESSEL_PASSWORD": "password-" + os.urandom(8).hex(),
    }
    ws.env.update(secrets)
    dbfile = os.path.join(ws.runs_dir, "tolvane.db")

    def folders():
        return set(glob.glob(os.path.join(ws.runs_dir, "*", "")))

    def start(name):
        before = folders()
        run = ws.start(name)
        wait_for("tolvane answers /healthz", lambda: answers(f"http://127.0.0.1:{api}/healthz"), run.proc)
        wait_for("the console answers /login", lambda: answers(f"http://127.0.0.1:{console}/login"), run.proc)
        # As an operator does, stop it once it has said it runs.
        wait_for("the run says it runs", lambda: "stop both with Ctrl-C" in run.text()[0], run.proc)
        new = folders() - before
        if len(new) != 1:
            fail(f"expected one new run folder under build/run: {sorted(new)}")
        folder = new.pop()
        # The one tail -F line printed, pasted, follows the run's logs.
        tails = [l for l in run.text()[0].splitlines() if l.startswith("  tail -F ")]
        if len(tails) != 1:
            fail(f"expected one tail -F line, got {tails}:\n{run.text()[0]}")
        pasted_tail(tails[0], folder.rstrip("/"))
        return run, folder

    def stop(run, sig, what):
        """Sends sig to the script and tee; the run ends with status 0 and
        leaves nothing."""
        run.signal(sig)
        status = run.wait(what)
        if status != 0:
            fail(f"the run command ended with status {status} after {what}")
        ws.nothing_left(what)

    def stopped_cleanly(folder, what):
        for name in ("tolvane.log", "quessel.log"):
            with open(os.path.join(folder, name)) as f:
                if 'msg="shutting down"' not in f.read():
                    fail(f"{name} of the run holds no shutdown line after {what}")

    try:
        ws.refused_values(("stop both with Ctrl-C", "awaiting_self_check", "generated for this run"))
        ws.nothing_left("the starts with values that are no ports")
        # A port taken by another process: the run ends at once, saying
        # which port and what to set, and says nothing of a run that is not.
        for port, var in ((api, "HALVORN_API_PORT"), (console, "HALVORN_CONSOLE_PORT")):
            ws.refused(port, var, ("stop both with Ctrl-C", "awaiting_self_check", "generated for this run"))
            ws.nothing_left(f"the start with {var}'s port taken")

        run, folder = start("interrupted")
        pids = pids_running(ws.bindir)
        if len(pids) != 2:
            fail(f"expected tolvane and quessel running, found pids {pids}")
        found = listening(pids)
        ports = {port for _, port, _ in found}
        if not {api, console} <= ports:
            fail(f"expected listeners on ports {api} and {console}: {found}")
        for host, port, pid in found:
            if not (host.startswith("127.") or host == "[::1]"):
                fail(f"pid {pid} listens beyond loopback: {host}:{port}")

        stop(run, signal.SIGINT, "Ctrl-C")

        for name in ("tolvane.yaml", "quessel.yaml", "tolvane.log", "quessel.log"):
            if not os.path.isfile(os.path.join(folder, name)):
                fail(f"{name} missing from the run folder {folder}: {os.listdir(folder)}")
        for name, want in (("tolvane.yaml", f'listen_addr: "127.0.0.1:{api}"'),
                           ("quessel.yaml", f'listen_addr: "127.0.0.1:{console}"'),
                           ("quessel.yaml", f'base_url: "http://127.0.0.1:{api}"')):
            with open(os.path.join(folder, name)) as f:
                if want not in f.read():
                    fail(f"{name} of the run does not hold {want}")
        stopped_cleanly(folder, "Ctrl-C")
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), errors="replace") as f:
                text = f.read()
            for var, value in secrets.items():
                if value in text:
                    fail(f"{name} of the run holds the value of {var}")
            if name.endswith(".log") and "level=ERROR" in text:
                fail(f"{name} holds an ERROR after a clean stop:\n{text}")
        shown, _ = run.text()
        if f"127.0.0.1:{api}" not in shown or "awaiting_self_check" not in shown:
            fail(f"the run command's own lines do not say where and what it runs:\n{shown}")

        # The terminal closed: the script and tee get SIGHUP, the programs
        # nothing. The database of the run before is opened again.
        run, folder = start("hung-up")
        if not holders(dbfile):
            fail(f"no process holds {dbfile} while the run runs")
        ws.refused_db(dbfile, ("stop both with Ctrl-C", "awaiting_self_check", "generated for this run"))
        stop(run, signal.SIGHUP, "SIGHUP")
        stopped_cleanly(folder, "SIGHUP")
        if holders(dbfile):
            fail(f"{dbfile} is still held after SIGHUP by {holders(dbfile)}")

        print(f"ok: taken ports refused at once, clean stops on Ctrl-C through a pipe and on SIGHUP; in {ws.runs_dir}")
        ws.passed = True
        return 0
    finally:
        ws.close()


if __name__ == "__main__":
    sys.exit(main())
