"""A web server over the registry's programs, for the tests that speak HTTP:
the project's scripts lay out a serve directory, the server runs in the
foreground on a free 127.0.0.1 port until stopped. REGISTRY_WEB_SERVER
chooses it: lighttpd (the default) or apache (Apache httpd)."""
import ctypes
import http.client
import os
import shutil
import signal
import subprocess
import sys
import time

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
LIGHTTPD = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
APACHE = shutil.which("apache2") or "/usr/sbin/apache2"
WEB_SERVER = os.environ.get("REGISTRY_WEB_SERVER", "lighttpd")
# Per server: its program, the script that writes its configuration, its
# command line in the foreground.
SERVERS = {
    "lighttpd": (LIGHTTPD, "lighttpd-conf.sh", lambda conf: [LIGHTTPD, "-D", "-f", conf]),
    "apache": (APACHE, "apache-conf.sh",
               lambda conf: [APACHE, "-D", "FOREGROUND", "-f", conf]),
}
PR_SET_PDEATHSIG = 1


def missing_server():
    """Why the chosen server cannot run here, or None."""
    if WEB_SERVER not in SERVERS:
        return f"REGISTRY_WEB_SERVER={WEB_SERVER}: lighttpd or apache"
    program = SERVERS[WEB_SERVER][0]
    if not os.path.exists(program):
        return f"{os.path.basename(program)} is not installed"
    if WEB_SERVER == "apache" and not os.path.exists("/usr/lib/apache2/modules/mod_xsendfile.so"):
        return "mod_xsendfile is not installed (libapache2-mod-xsendfile)"
    return None


def open_path_to(path):
    """Lets every user pass through the folders above path (not list them):
    httpd started as root runs the programs as another user, and a test's
    temporary folder is closed to others."""
    os.makedirs(path, exist_ok=True)
    d = os.path.dirname(os.path.abspath(path))
    while d != os.path.dirname(d):
        mode = os.stat(d).st_mode
        if not mode & 0o001:
            os.chmod(d, (mode & 0o7777) | 0o001)
        d = os.path.dirname(d)


def die_with_parent():
    """In a child before it runs its program: the kernel ends the child when
    the thread that started it ends, even killed outright (Linux only)."""
    if sys.platform.startswith("linux"):
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class ServedRegistry:
    """serve_dir: where the programs, config.json and the storage root go;
    programs: the folder of built programs (healthz, v2_base, ...);
    tied: the server ends when the thread that starts it does (only from a
    thread that lives as long as the test)."""

    def __init__(self, serve_dir, programs, tied=False):
        self.serve = serve_dir
        self.port = int(subprocess.check_output(
            [sys.executable, os.path.join(SCRIPTS, "free-port.py")], text=True,
            timeout=30).strip())
        self.host = f"127.0.0.1:{self.port}"
        self.kind = WEB_SERVER
        program, script, command = SERVERS[self.kind]
        self.program = os.path.basename(program)
        # How the server itself refuses a path with %2F: httpd answers 404
        # before any rule of ours sees it (AllowEncodedSlashes Off).
        self.encoded_slash_status = 404 if self.kind == "apache" else 400
        # A path segment longer than a file name can be: httpd's search for
        # the program's file below the path fails, and it answers 404
        # itself; lighttpd hands such a path to the program (None).
        self.long_segment_status = 404 if self.kind == "apache" else None
        if self.kind == "apache" and os.geteuid() == 0:
            open_path_to(self.serve)
        conf = subprocess.check_output(
            ["bash", os.path.join(SCRIPTS, script), self.serve, str(self.port),
             programs], text=True, timeout=60).strip()
        self.cgi = os.path.join(self.serve, "cgi")
        self.root = os.path.join(self.cgi, "registry_storage")
        self.log = os.path.join(self.root, "registry_access.log")
        self.access_log = os.path.join(self.serve, "access.log")
        self.error_log = os.path.join(self.serve, "error.log")
        self.proc = subprocess.Popen(command(conf),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=die_with_parent if tied else None)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                c.request("OPTIONS", "/healthz")
                c.getresponse().read()
                c.close()
                break
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"{self.program} exited: " +
                                       self.proc.stderr.read().decode())
                time.sleep(0.05)
        else:
            self.stop()
            raise RuntimeError(f"{self.program} did not start listening")
        # The probe's log line lands when its program exits, which may be
        # after its answer, and only into a root that exists by then: a
        # first test that makes the root could see it as its own. Wait for
        # the program to end.
        deadline = time.time() + 20
        while self.children():
            if time.time() > deadline:
                self.stop()
                raise RuntimeError("the probe's program did not end")
            time.sleep(0.02)

    def children(self, name=None):
        """Pids of the running programs this server started (only those
        named name, when given); one that has ended but is not yet reaped
        has written all it writes and is not among them. httpd starts them
        from processes of its own (the CGI daemon), which are not programs."""
        procs = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
            procs[int(entry)] = (int(ppid), comm, state)
        servers = {self.proc.pid}
        grew = True
        while grew:
            grew = False
            for pid, (ppid, comm, _) in procs.items():
                if ppid in servers and comm == self.program and pid not in servers:
                    servers.add(pid)
                    grew = True
        return [pid for pid, (ppid, comm, state) in procs.items()
                if ppid in servers and pid not in servers and state != "Z"
                and name in (None, comm)]

    def serving(self, method, target):
        """Pids of the running programs this server started for the request
        method target (as the client sent it): a program is known by its
        request, never by being the only one of its name. Under the
        sanitizers the program of an earlier request of the same kind may
        still be running its exit checks long after its answer."""
        pids = []
        want = {b"REQUEST_METHOD=" + method.encode(), b"REQUEST_URI=" + target.encode()}
        for pid in self.children():
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    env = set(f.read().split(b"\0"))
            except OSError:
                continue
            if want <= env:
                pids.append(pid)
        return pids

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def log_size(self):
        try:
            return os.path.getsize(self.log)
        except OSError:
            return 0

    def write_config(self, text):
        """Replaces config.json whole (the programs read it per request);
        None removes it."""
        path = os.path.join(self.cgi, "config.json")
        if text is None:
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
            return
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.replace(path + ".tmp", path)
