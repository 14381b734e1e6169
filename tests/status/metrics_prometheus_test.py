#!/usr/bin/env python3
"""A real monitoring server scrapes /metrics: the registry served through
lighttpd (tests/support), prometheus started on a free port with a scrape
configuration for it; once a scrape has landed, two values asked of its
HTTP API (/api/v1/query) must equal what the store holds. Exit status 77
(skipped) with the reason when lighttpd or prometheus cannot run."""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from served_registry import LIGHTTPD, SCRIPTS, ServedRegistry, die_with_parent  # noqa: E402

SKIP = 77


def request(host, method, path, body=None, headers=None):
    c = http.client.HTTPConnection(host, timeout=30)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r.getheader("Location"), data


def push_blob(host, repo, data):
    import hashlib
    digest = "sha256:" + hashlib.sha256(data).hexdigest()
    status, loc, _ = request(host, "POST", f"/v2/{repo}/blobs/uploads/")
    assert status == 202, status
    sep = "&" if "?" in loc else "?"
    status, _, _ = request(host, "PUT", f"{loc}{sep}digest={digest}", data,
                           {"Content-Type": "application/octet-stream"})
    assert status == 201, status
    return digest, len(data)


def push_image(host, repo, tag):
    cfg = push_blob(host, repo, b"{}")
    layer = push_blob(host, repo, repo.encode() * 10)
    m = json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
                    "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                               "digest": cfg[0], "size": cfg[1]},
                    "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar",
                                "digest": layer[0], "size": layer[1]}]}).encode()
    status, _, _ = request(host, "PUT", f"/v2/{repo}/manifests/{tag}", m,
                           {"Content-Type": "application/vnd.oci.image.manifest.v1+json"})
    assert status == 201, status


def query(port, expr):
    q = urllib.parse.urlencode({"query": expr})
    status, _, body = request(f"127.0.0.1:{port}", "GET", f"/api/v1/query?{q}")
    if status != 200:
        return None
    result = json.loads(body)["data"]["result"]
    return float(result[0]["value"][1]) if result else None


def main():
    prom = shutil.which("prometheus")
    if not prom:
        print("skipped: no prometheus on this machine (Debian: prometheus)")
        return SKIP
    if not os.path.exists(LIGHTTPD):
        print("skipped: no lighttpd")
        return SKIP
    tmp = tempfile.mkdtemp(prefix="metrics-prometheus-")
    server = ServedRegistry(os.path.join(tmp, "serve"), os.environ["ENDPOINTS_DIR"])
    proc = None
    try:
        server.write_config(json.dumps({"registry_stats_refresh_seconds": 0}))
        for repo in ("lib/app", "lib/db", "tools/x"):
            push_image(server.host, repo, "v1")
        status, _, _ = request(server.host, "GET", "/metrics")
        assert status == 200, status
        port = int(subprocess.check_output(
            [sys.executable, os.path.join(SCRIPTS, "free-port.py")], text=True).strip())
        conf = os.path.join(tmp, "prometheus.yml")
        with open(conf, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: registry\n    metrics_path: /metrics\n"
                    f"    static_configs:\n      - targets: ['{server.host}']\n")
        log = open(os.path.join(tmp, "prometheus.log"), "wb")
        proc = subprocess.Popen([prom, "--config.file=" + conf,
                                 "--storage.tsdb.path=" + os.path.join(tmp, "tsdb"),
                                 f"--web.listen-address=127.0.0.1:{port}"],
                                stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        repos = blobs = None
        deadline = time.time() + 90
        while time.time() < deadline:
            if proc.poll() is not None:
                with open(os.path.join(tmp, "prometheus.log"), "rb") as f:
                    print("skipped: prometheus could not run:", f.read()[-400:].decode(errors="replace"))
                return SKIP
            try:
                up = query(port, 'up{job="registry"}')
                repos = query(port, "registry_repositories")
                blobs = query(port, "registry_blobs")
            except OSError:
                up = None
            if up == 1 and repos is not None and blobs is not None:
                break
            time.sleep(0.5)
        else:
            print("FAIL: no scrape landed within 90 s")
            return 1
        stored_blobs = sum(len(names) for d, _, names in os.walk(os.path.join(server.root, "blobs")))
        failures = []
        if repos != 3:
            failures.append(f"registry_repositories {repos}, the store holds 3")
        if blobs != stored_blobs:
            failures.append(f"registry_blobs {blobs}, the store holds {stored_blobs}")
        requests = query(port, 'sum(registry_http_requests_total{endpoint="manifests"})')
        if requests != 3:
            failures.append(f"manifest requests {requests}, 3 were sent")
        print(f"scraped: registry_repositories {repos}, registry_blobs {blobs} "
              f"(store: 3, {stored_blobs}), manifest requests {requests}")
        for f in failures:
            print("FAIL:", f)
        return 1 if failures else 0
    finally:
        if proc:
            proc.terminate()
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
