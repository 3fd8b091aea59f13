#!/usr/bin/python3
"""Usage: run_command_test.py SOURCE_DIR TOLVANE QUESSEL

The run command without root (scripts/run.sh), as an operator meets it:
started as an unprivileged user (nobody, when this runs as root) on free
ports, with the programs given here instead of a Release build, and its
output going through a pipe into `tee`. Checks that everything of the run
listens on loopback only, then sends SIGINT to the script and the `tee`
together, as Ctrl-C in a terminal does, and expects a clean stop: exit
status 0, both programs' shutdown lines, and the run's configurations and
logs kept (without the secrets) in its folder under build/run.

Everything happens in a temporary copy of the scripts and configurations;
nothing is left running or listening afterwards. Exits 77 when it cannot
run the script without root.
"""

import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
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


def main():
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

    tmp = tempfile.mkdtemp(prefix=f"hvruncmd{os.getpid()}.")
    os.chmod(tmp, 0o755)
    tree = os.path.join(tmp, "tree")
    bindir = os.path.join(tmp, "bin")
    for sub in ("scripts", "configs"):
        shutil.copytree(os.path.join(src, sub), os.path.join(tree, sub))
    for prog, path in (("tolvane", tolvane), ("quessel", quessel)):
        os.makedirs(os.path.join(bindir, "cmd", prog))
        shutil.copy2(path, os.path.join(bindir, "cmd", prog, prog))
    if user:
        for d, _, files in os.walk(tree):
            os.chown(d, user.pw_uid, user.pw_gid)
            for f in files:
                os.chown(os.path.join(d, f), user.pw_uid, user.pw_gid)

    api, console = free_ports(2)
    secrets = {
        "TOLVANE_ADMIN_TOKEN": "admin-" + os.urandom(8).hex(),
        "TOLVANE_AGENT_TOKEN": "agent-" + os.urandom(8).hex(),
        "QUESSEL_PASSWORD": "password-" + os.urandom(8).hex(),
    }
    env = {
        "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": tmp,
        "HALVORN_BUILD_DIR": bindir,
        "HALVORN_API_PORT": str(api),
        "HALVORN_CONSOLE_PORT": str(console),
        **secrets,
    }
    for keep in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if keep in os.environ:
            env[keep] = os.environ[keep]
    cmd = ["bash", os.path.join(tree, "scripts", "run.sh")]
    if user:
        cmd = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "--"] + cmd

    piped = os.path.join(tmp, "piped.log")
    run = tee = None
    passed = False
    try:
        # The script and the reader of its output share a process group of
        # their own, as a shell's foreground pipeline does.
        run = subprocess.Popen(cmd, cwd=tmp, env=env, stdout=subprocess.PIPE, process_group=0)
        with open(piped, "wb") as sink:
            tee = subprocess.Popen(["tee", os.devnull], stdin=run.stdout, stdout=sink, process_group=run.pid)
        run.stdout.close()

        wait_for("tolvane answers /healthz", lambda: answers(f"http://127.0.0.1:{api}/healthz"), run)
        wait_for("the console answers /login", lambda: answers(f"http://127.0.0.1:{console}/login"), run)

        pids = pids_running(bindir)
        if len(pids) != 2:
            fail(f"expected tolvane and quessel running, found pids {pids}")
        found = listening(pids)
        ports = {port for _, port, _ in found}
        if not {api, console} <= ports:
            fail(f"expected listeners on ports {api} and {console}: {found}")
        for host, port, pid in found:
            if not (host.startswith("127.") or host == "[::1]"):
                fail(f"pid {pid} listens beyond loopback: {host}:{port}")

        os.killpg(run.pid, signal.SIGINT)
        try:
            status = run.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            fail(f"the run command did not stop within {BOUND} s of Ctrl-C")
        try:
            tee.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            fail("tee did not end")
        if status != 0:
            fail(f"the run command ended with status {status} after Ctrl-C")
        left = pids_running(bindir)
        if left:
            fail(f"programs of the run still running: {left}")

        runs = glob.glob(os.path.join(tree, "build", "run", "*", ""))
        if len(runs) != 1:
            fail(f"expected one run folder under build/run: {runs}")
        folder = runs[0]
        for name in ("tolvane.yaml", "quessel.yaml", "tolvane.log", "quessel.log"):
            if not os.path.isfile(os.path.join(folder, name)):
                fail(f"{name} missing from the run folder {folder}: {os.listdir(folder)}")
        for name, want in (("tolvane.yaml", f'listen_addr: "127.0.0.1:{api}"'),
                           ("quessel.yaml", f'listen_addr: "127.0.0.1:{console}"'),
                           ("quessel.yaml", f'base_url: "http://127.0.0.1:{api}"'),
                           ("tolvane.log", 'msg="shutting down"'),
                           ("quessel.log", 'msg="shutting down"')):
            with open(os.path.join(folder, name)) as f:
                if want not in f.read():
                    fail(f"{name} of the run does not hold {want}")
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), errors="replace") as f:
                text = f.read()
            for var, value in secrets.items():
                if value in text:
                    fail(f"{name} of the run holds the value of {var}")
            if name.endswith(".log") and "level=ERROR" in text:
                fail(f"{name} holds an ERROR after a clean stop:\n{text}")
        with open(piped) as f:
            shown = f.read()
        if f"127.0.0.1:{api}" not in shown or "awaiting_self_check" not in shown:
            fail(f"the run command's own lines do not say where and what it runs:\n{shown}")
        print(f"ok: exit status 0 after Ctrl-C through a pipe; run folder {folder}")
        passed = True
        return 0
    finally:
        for proc in (run, tee):
            if proc and proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except OSError:
                    pass
                proc.wait()
        for pid in pids_running(bindir):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if passed:
            shutil.rmtree(tmp, ignore_errors=True)
        else:
            print(f"kept for inspection: {tmp}", file=sys.stderr)
            for log in glob.glob(os.path.join(tree, "build", "run", "*", "*.log")) + [piped]:
                try:
                    with open(log, errors="replace") as f:
                        print(f"--- {log}\n{f.read()[-4000:]}", file=sys.stderr)
                except OSError:
                    pass


if __name__ == "__main__":
    sys.exit(main())
