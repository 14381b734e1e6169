"""A web server over the endpoint programs (lighttpd, or Apache httpd with
REGISTRY_WEB_SERVER=apache), for the tests that speak HTTP to the registry: a server per test class in a serve directory of its own, the
requests and answers as a client sees them, the store's files and the
access log. ENDPOINTS_DIR names the folder of built programs."""
import hashlib
import http.client
import json
import os
import shutil
import tempfile
import time
import unittest

from protocol_scenarios import (DOCKER_LIST, DOCKER_MANIFEST, OCI_INDEX,  # noqa: F401
                                OCI_MANIFEST, digest)
from served_registry import WEB_SERVER, ServedRegistry, missing_server  # noqa: F401

PROGRAMS = os.environ.get("ENDPOINTS_DIR", "")
API_VERSION = ("Docker-Distribution-API-Version", "registry/2.0")


class Server(ServedRegistry):
    """The web server over the programs in a serve directory of its own."""

    def __init__(self, x_sendfile=False):
        """x_sendfile None: the generated configuration's default."""
        self.tmp = tempfile.mkdtemp(prefix="registry-web-")
        saved = os.environ.pop("REGISTRY_X_SENDFILE", None)
        if x_sendfile is not None:
            os.environ["REGISTRY_X_SENDFILE"] = "1" if x_sendfile else "0"
        try:
            super().__init__(os.path.join(self.tmp, "serve"), PROGRAMS)
        except Exception:
            shutil.rmtree(self.tmp, ignore_errors=True)
            raise
        finally:
            if saved is None:
                os.environ.pop("REGISTRY_X_SENDFILE", None)
            else:
                os.environ["REGISTRY_X_SENDFILE"] = saved

    def stop(self):
        super().stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def set_config(self, text):
        self.write_config(text)


class Response:
    def __init__(self, r, body):
        self.status = r.status
        self.headers = {k.lower(): v for k, v in r.getheaders()}
        self.lines = r.getheaders()
        self.body = body

    def all(self, name):
        """Every value of a header that may repeat, as one list."""
        return [v for k, v in self.lines if k.lower() == name.lower()]

    def header(self, name):
        return self.headers.get(name.lower())

    def json(self):
        return json.loads(self.body)

    def code(self):
        try:
            return self.json()["errors"][0]["code"]
        except (ValueError, KeyError, IndexError, TypeError):
            return None


class RegistryCase(unittest.TestCase):
    server = None
    x_sendfile = False

    @classmethod
    def setUpClass(cls):
        reason = missing_server()
        if reason:
            raise unittest.SkipTest(reason)
        cls.server = cls.make_server()

    @classmethod
    def make_server(cls):
        """The server the cases speak to: port, root (the storage root) and
        stop(). A subclass may name another (the package test: lighttpd
        with the installed snippet)."""
        return Server(cls.x_sendfile)

    @classmethod
    def tearDownClass(cls):
        if cls.server:
            cls.server.stop()

    # ---- HTTP -----------------------------------------------------------------

    def request(self, method, path, body=None, headers=None, raw_path=False):
        c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
        if raw_path:
            c.putrequest(method, path, skip_accept_encoding=True)
            for k, v in (headers or {}).items():
                c.putheader(k, v)
            if body is not None:
                c.putheader("Content-Length", str(len(body)))
            c.endheaders(body)
        else:
            h = dict(headers or {})
            if body is None and method in ("POST", "PUT", "PATCH"):
                body = b""
            c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        resp = Response(r, data)
        # Every answer of a program carries the protocol version; the web
        # server's own refusals of malformed requests (400) do not come from one.
        if path.startswith("/v2") and not (resp.header("Content-Type") or "").startswith("text/html"):
            self.assertEqual(resp.header(API_VERSION[0]), API_VERSION[1], f"{method} {path}")
        return resp

    def expect_error(self, resp, status, code):
        self.assertEqual((resp.status, resp.code()), (status, code), resp.body[:300])

    # ---- pushing ----------------------------------------------------------------

    def push_blob(self, data, name):
        d = digest(data)
        r = self.request("POST", f"/v2/{name}/blobs/uploads/?digest={d}", body=data)
        self.assertEqual(r.status, 201, r.body)
        return d

    def start_upload(self, repo):
        r = self.request("POST", f"/v2/{repo}/blobs/uploads/")
        self.assertEqual(r.status, 202, r.body)
        return r.header("Location")

    def push_manifest(self, repo, ref, doc, media_type=OCI_MANIFEST):
        body = doc if isinstance(doc, bytes) else json.dumps(doc).encode()
        r = self.request("PUT", f"/v2/{repo}/manifests/{ref}", body=body,
                         headers={"Content-Type": media_type})
        self.assertEqual(r.status, 201, r.body)
        return body, r

    def image(self, repo, name, extra=None):
        """Pushes a config and a layer unique to name; the manifest document."""
        config = self.push_blob(json.dumps({"name": name}).encode(), repo)
        layer_data = ("layer of " + name).encode()
        layer = self.push_blob(layer_data, repo)
        doc = {"schemaVersion": 2, "mediaType": OCI_MANIFEST,
               "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                          "digest": config, "size": 2},
               "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar",
                           "digest": layer, "size": len(layer_data)}]}
        doc.update(extra or {})
        return doc

    # ---- the store ----------------------------------------------------------------

    def tree(self):
        """Every file under the storage root with its content's digest; the
        access log and health files are left out (every request writes them)."""
        out = {}
        for dirpath, dirnames, filenames in os.walk(self.server.root):
            rel = os.path.relpath(dirpath, self.server.root)
            for d in dirnames:
                out[os.path.join(rel, d) + "/"] = None
            for f in filenames:
                if f.startswith("registry_access.log"):
                    continue
                with open(os.path.join(dirpath, f), "rb") as fh:
                    out[os.path.join(rel, f)] = hashlib.sha256(fh.read()).hexdigest()
        return out

    def store_tree(self):
        return self.tree()

    def log_lines(self):
        try:
            with open(self.server.log, "rb") as f:
                return f.read().decode().splitlines()
        except OSError:
            return []

    def log_record(self, before, method, path):
        """The record of the request method path among the lines written since
        before (another request's line may land after its answer did)."""
        deadline = time.time() + 5
        while time.time() < deadline:
            for line in self.log_lines()[before:]:
                rec = json.loads(line.split(" ", 6)[6])
                if (rec["method"], rec["path"]) == (method, path):
                    return rec
            time.sleep(0.02)
        self.fail(f"no access-log line for {method} {path}")
