"""The endpoint programs as processes, for the tests that run them without a
web server: a CGI environment and a body on standard input in; the Status
line, headers, body, the storage tree and the access-log line out.
ENDPOINTS_DIR names the folder of the built programs; ENDPOINTS_RUNNER,
when set, runs them (e.g. "wine64" for the Windows build, whose programs end
in .exe and see the host's / as Z:)."""
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from protocol_scenarios import (OCI_CONFIG, OCI_EMPTY, OCI_INDEX, OCI_LAYER,  # noqa: F401
                                OCI_MANIFEST)
from protocol_scenarios import digest as digest_of  # noqa: F401
from protocol_scenarios import digest512 as digest512_of  # noqa: F401

DIR = os.path.abspath(os.environ.get("ENDPOINTS_DIR", "") or ".")
RUNNER = os.environ.get("ENDPOINTS_RUNNER", "").split()
EXE = ".exe" if os.path.isfile(os.path.join(DIR, "v2_base.exe")) else ""
WINDOWS = os.name == "nt" or bool(EXE)
TS = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
API_VERSION = "registry/2.0"
LOG_NAME = "registry_access.log"

MANIFEST_MAX = 4194304

USER, PASSWORD = "alice", "s3cret"


def native(path):
    """A host path as the program sees it: Wine maps the host's / to Z:."""
    if WINDOWS and os.name != "nt":
        return "Z:" + path.replace("/", "\\")
    return path


def descriptor(media_type, data_or_digest, size=None):
    if isinstance(data_or_digest, bytes):
        return {"mediaType": media_type, "digest": digest_of(data_or_digest),
                "size": len(data_or_digest)}
    return {"mediaType": media_type, "digest": data_or_digest, "size": size}


def image_manifest(config, layers=(), **extra):
    doc = {"schemaVersion": 2, "mediaType": OCI_MANIFEST, "config": config,
           "layers": list(layers)}
    doc.update(extra)
    return json.dumps(doc, separators=(",", ":")).encode()


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def snapshot(root):
    """Every directory and file under root with its content's hash, the
    access log left out: what a request must not change when refused."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            tree[os.path.normpath(os.path.join(rel, d)) + "/"] = None
        for f in filenames:
            if f.startswith(LOG_NAME):
                continue
            with open(os.path.join(dirpath, f), "rb") as fh:
                tree[os.path.normpath(os.path.join(rel, f))] = hashlib.sha256(fh.read()).hexdigest()
    return tree


# The web server's routes (scripts/lighttpd.conf.in), first match wins: the
# program a URL reaches when a test speaks HTTP to the programs directly.
ROUTES = [(re.compile(pattern), program) for pattern, program in [
    (r"^/v2/?$", "v2_base"),
    (r"^/v2/_catalog/?$", "v2_catalog"),
    (r"^/v2/.+/tags/list/?$", "v2_tags"),
    (r"^/v2/.+/manifests/[^/]*$", "v2_manifests"),
    (r"^/v2/.+/blobs/uploads(/[^/]*)?$", "v2_uploads"),
    (r"^/v2/.+/blobs/[^/]*$", "v2_blobs"),
    (r"^/v2/.+/referrers/[^/]*$", "v2_referrers"),
    (r"^/v2/.*$", "v2_base"),
]]


def program_for(path):
    return next(program for pattern, program in ROUTES if pattern.match(path))


class Response:
    def __init__(self, raw, method):
        self.raw = raw
        self.method = method
        head, sep, self.body = raw.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError(f"no end of headers in {raw[:300]!r}")
        lines = head.decode("latin-1").split("\r\n")
        m = re.fullmatch(r"Status: (\d{3})( [^\r\n]*)?", lines[0])
        if not m:
            raise AssertionError(f"first line is not a Status line: {lines[0]!r}")
        self.status = int(m.group(1))
        self.headers = []
        for line in lines[1:]:
            name, colon, value = line.partition(": ")
            if not colon or not re.fullmatch(r"[A-Za-z0-9-]+", name):
                raise AssertionError(f"malformed header line {line!r}")
            self.headers.append((name, value))
        self.log = None  # the access-log record this request left

    def all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def header(self, name):
        values = self.all(name)
        if len(values) > 1:
            raise AssertionError(f"{name} appears {len(values)} times: {self.headers}")
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)

    def code(self):
        return self.json()["errors"][0]["code"]

    def __repr__(self):
        return f"<{self.status} {self.headers} {self.body[:200]!r}>"


class EndpointCase(unittest.TestCase):
    """A fresh storage root and working directory per test."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="endpoints-proc-")
        self.cwd = os.path.join(self.tmp, "work")
        self.root = os.path.join(self.tmp, "store")
        os.mkdir(self.cwd)
        os.mkdir(self.root)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- running a program ---------------------------------------------------

    def run_raw(self, program, method, path, query="", body=None, env=None, root=None):
        full = {"PATH": os.environ.get("PATH", "")}
        for k in os.environ:
            if k in ("SYSTEMROOT", "TEMP", "TMP", "HOME") or k.startswith("WINE"):
                full[k] = os.environ[k]
        full.update({"REQUEST_METHOD": method, "PATH_INFO": path, "QUERY_STRING": query,
                     "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1",
                     "REGISTRY_STORAGE_ROOT": native(root or self.root)})
        if body is not None:
            full["CONTENT_LENGTH"] = str(len(body))
        full.update(env or {})
        for attempt in range(2):
            # Files, not pipes: a service Wine starts with the first program
            # inherits its handles and would hold a pipe open long after.
            with tempfile.TemporaryFile() as stdin, tempfile.TemporaryFile() as stdout, \
                    tempfile.TemporaryFile() as stderr:
                stdin.write(body or b"")
                stdin.seek(0)
                p = subprocess.run(RUNNER + [os.path.join(DIR, program + EXE)], env=full,
                                   cwd=self.cwd, stdin=stdin, stdout=stdout, stderr=stderr,
                                   timeout=60)
                stdout.seek(0)
                stderr.seek(0)
                out, err = stdout.read(), stderr.read()
            # Under a loaded Wine a start can fail before the program runs:
            # status 1 and not a byte written, which no program of ours
            # does (each writes an answer whatever happens). Once more, then.
            if not (RUNNER and p.returncode == 1 and not out and not err):
                break
        self.assertEqual(p.returncode, 0,
                         f"{program} {method} {path}: stdout {len(out)} bytes, stderr {err!r}")
        if not getattr(self, "stderr_expected", False):
            self.assertEqual(err, b"", f"{program} {method} {path}")
        self.last_stderr = err
        return Response(out, method)

    def call(self, program, method, path, query="", body=None, env=None, actor="anonymous",
             checked=True):
        """Runs one request. checked: the response and its log line must
        hold what every answer holds (see assert_sane)."""
        log = os.path.join(self.root, LOG_NAME)
        before = os.path.getsize(log) if os.path.isfile(log) else 0
        r = self.run_raw(program, method, path, query, body, env)
        with open(log, "rb") if os.path.isfile(log) else open(os.devnull, "rb") as f:
            f.seek(before)
            lines = [l + "\n" for l in f.read().decode("utf-8").split("\n")[:-1]]
        what = f"{program} {method} {path}?{query} -> {r!r}"
        self.assertEqual(len(lines), 1, f"one log line per request: {lines} for {what}")
        r.log = self.parse_log_line(lines[0], what)
        if checked:
            self.assert_sane(r, method, path, actor, what)
        return r

    def request(self, method, target, body=None, headers=None):
        """One request as a client sends it (the protocol scenarios'
        transport): the program the URL routes to, the query split off, the
        headers as CGI variables."""
        path, _, query = target.partition("?")
        env = {}
        for name, value in (headers or {}).items():
            key = name.upper().replace("-", "_")
            env[key if key in ("CONTENT_TYPE", "CONTENT_LENGTH") else "HTTP_" + key] = value
        return self.call(program_for(path), method, path, query, body, env)

    def store_tree(self):
        return snapshot(self.root)

    def parse_log_line(self, line, what):
        m = re.fullmatch(rf"(\S+) (.*) (\d+) (\d{{3}}) (\S+) ({TS}) (\{{.*\}})\n", line)
        self.assertIsNotNone(m, f"log line {line!r} for {what}")
        record = json.loads(m.group(7))
        self.assertEqual(record["ts"], m.group(6), line)
        self.assertEqual((m.group(1), int(m.group(3)), int(m.group(4)), m.group(5)),
                         (record["method"], record["bytes"], record["status"], record["actor"]),
                         line)
        return record

    def assert_sane(self, r, method, path, actor, what):
        """What every answer holds, whatever the request."""
        self.assertLess(r.status, 500, what)
        self.assertEqual(r.all("Docker-Distribution-API-Version"), [API_VERSION], what)
        if method == "HEAD" or r.status in (204, 304):
            self.assertEqual(r.body, b"", f"a body in a {method} {r.status} answer: {what}")
        length = r.header("Content-Length")
        if length is not None and method != "HEAD":
            self.assertEqual(int(length), len(r.body), what)
        if r.status >= 400 and method != "HEAD":
            self.assertTrue((r.header("Content-Type") or "").startswith("application/json"), what)
            errors = r.json()["errors"]
            self.assertEqual(len(errors), 1, what)
            self.assertIsInstance(errors[0]["code"], str, what)
            self.assertIsInstance(errors[0]["message"], str, what)
        self.assertEqual(r.log, {"ts": r.log["ts"], "method": method, "path": path,
                                 "status": r.status, "bytes": len(r.body), "actor": actor}, what)

    def assert_error(self, r, status, code):
        self.assertEqual(r.status, status, r)
        if r.method != "HEAD":
            codes = code if isinstance(code, tuple) else (code,)
            self.assertIn(r.code(), codes, r)

    def walk_pages(self, program, path, key, n, max_pages=10):
        """Follows the Link headers from the first page to the last."""
        seen, query, pages = [], f"n={n}", 0
        while query is not None:
            r = self.call(program, "GET", path, query)
            self.assertEqual(r.status, 200, r)
            page = r.json()[key]
            self.assertLessEqual(len(page), n)
            seen += page
            pages += 1
            link = r.header("Link")
            if link is None:
                query = None
                continue
            m = re.fullmatch(r'<([^>?]+)\?([^>]*)>; rel="next"', link)
            self.assertIsNotNone(m, link)
            self.assertEqual(m.group(1), path)
            self.assertEqual(m.group(2), f"n={n}&last={page[-1]}")
            query = m.group(2)
            self.assertLess(pages, max_pages, "the pages never end")
        return seen, pages

    # ---- building a store through the programs -------------------------------

    def push_blob(self, data, name="lib/app", **kw):
        d = digest_of(data)
        r = self.call("v2_uploads", "POST", f"/v2/{name}/blobs/uploads/", f"digest={d}", data, **kw)
        self.assertEqual(r.status, 201, r)
        return d

    def push_manifest(self, body, ref, name="lib/app", media_type=OCI_MANIFEST, expect_digest=None,
                      **kw):
        env = dict(kw.pop("env", None) or {})
        if media_type:
            env["CONTENT_TYPE"] = media_type
        r = self.call("v2_manifests", "PUT", f"/v2/{name}/manifests/{ref}", body=body, env=env,
                      **kw)
        self.assertEqual(r.status, 201, r)
        # A digest reference keeps its algorithm; a tag push of ordinary
        # content is sha256.
        want = expect_digest or (digest512_of(body) if ref.startswith("sha512:")
                                 else digest_of(body))
        self.assertEqual(r.header("Docker-Content-Digest"), want)
        return r

    def push_image(self, name="lib/app", tag="v1"):
        """A config and a layer blob and the manifest naming them."""
        config = b'{"architecture":"amd64","os":"linux","rootfs":{"type":"layers"}}'
        layer = bytes(range(256)) * 4
        self.push_blob(config, name)
        self.push_blob(layer, name)
        manifest = image_manifest(descriptor(OCI_CONFIG, config), [descriptor(OCI_LAYER, layer)])
        self.push_manifest(manifest, tag, name)
        return config, layer, manifest

    def start_upload(self, name="lib/app"):
        r = self.call("v2_uploads", "POST", f"/v2/{name}/blobs/uploads/")
        self.assertEqual(r.status, 202, r)
        location = r.header("Location")
        upload_id = r.header("Docker-Upload-UUID")
        self.assertEqual(location, f"/v2/{name}/blobs/uploads/{upload_id}")
        self.assertRegex(upload_id, r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
        return location

    def store_path(self, *parts):
        return os.path.join(self.root, *parts)

    def blob_file(self, digest):
        algorithm, hexd = digest.split(":", 1)
        return self.store_path("blobs", algorithm, hexd[:2], hexd)

    def uploads(self):
        return sorted(n for n in os.listdir(self.store_path("uploads")) if n.endswith(".part"))
