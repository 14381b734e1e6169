#!/usr/bin/env python3
"""The status pages in a real browser: headless Chromium loads /status and
the repository browser's pages from lighttpd over a store holding one image
and then the browser's fixture (an index of two platforms with referrers);
the rendered documents must show the store's numbers, and load nothing from
elsewhere. Screenshots stay in STATUS_ARTIFACTS (the build tree), the
browser's under screenshots/. Exit status 77 (skipped) without chromium or
lighttpd."""
import hashlib
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from served_registry import LIGHTTPD, ServedRegistry  # noqa: E402
import browse_fixture as fx  # noqa: E402

SKIP = 77


def browser():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def request(host, method, path, body=None, headers=None):
    c = http.client.HTTPConnection(host, timeout=30)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def push_image(host, name, tag):
    config = b'{"architecture":"amd64","os":"linux","rootfs":{"type":"layers"}}'
    layer = bytes(range(256)) * 16
    descs = []
    for data, media in ((config, "application/vnd.oci.image.config.v1+json"),
                        (layer, "application/vnd.oci.image.layer.v1.tar")):
        d = "sha256:" + hashlib.sha256(data).hexdigest()
        status, _ = request(host, "POST", f"/v2/{name}/blobs/uploads/?digest={d}", data,
                            {"Content-Type": "application/octet-stream"})
        assert status == 201, status
        descs.append({"mediaType": media, "digest": d, "size": len(data)})
    manifest = json.dumps({"schemaVersion": 2,
                           "mediaType": "application/vnd.oci.image.manifest.v1+json",
                           "config": descs[0], "layers": descs[1:]}).encode()
    status, _ = request(host, "PUT", f"/v2/{name}/manifests/{tag}", manifest,
                        {"Content-Type": "application/vnd.oci.image.manifest.v1+json"})
    assert status == 201, status


def push_fixture(host, name):
    def push(data, media_type, ref=None):
        if ref is None:
            d = fx.digest(data)
            status, _ = request(host, "POST", f"/v2/{name}/blobs/uploads/?digest={d}", data,
                                {"Content-Type": "application/octet-stream"})
        else:
            status, _ = request(host, "PUT", f"/v2/{name}/manifests/{ref}", data,
                                {"Content-Type": media_type})
        assert status == 201, (status, ref)
    return fx.build(push)


def loads_nothing(dom):
    return not re.search(r"<(script|link|img|iframe|object|embed)\b", dom) and \
        not re.search(r'(src|href|action)="(https?:)?//', dom)


def bytes_shown(dom):
    return [int(b) for b in re.findall(r'data-bytes="(\d+)"', dom)]


def browse_pages(host, common, shots):
    """Each page of the repository browser, rendered, with its numbers."""
    os.makedirs(shots, exist_ok=True)
    want = push_fixture(host, "team/web")
    base = "/status/repositories"
    pages = {
        "list": f"{base}?sort=pushed",
        "repository": f"{base}/team/web",
        "index": f"{base}/team/web/manifests/{want['index']}",
        "image": f"{base}/team/web/manifests/{want['images']['arm64']}",
        "sbom": f"{base}/team/web/manifests/{want['referrers'][fx.SBOM_T]}",
    }
    failures = []
    doms = {}
    for name, path in pages.items():
        status, _ = request(host, "GET", path, headers={"Accept": "text/html"})
        if status != 200:
            failures.append(f"{name}: status {status}")
            continue
        url = f"http://{host}{path}"
        doms[name] = subprocess.run(common + ["--dump-dom", url], capture_output=True, text=True,
                                    timeout=120).stdout
        shot = os.path.join(shots, f"browse_{name}.png")
        subprocess.run(common + ["--screenshot=" + shot, url], capture_output=True, timeout=120)
        if not os.path.isfile(shot) or os.path.getsize(shot) == 0:
            failures.append(f"{name}: no screenshot")
        if not loads_nothing(doms[name]):
            failures.append(f"{name}: the page loads a resource")
        if "<script>alert" in doms[name]:
            failures.append(f"{name}: hostile text rendered as markup")
    if failures:
        return failures
    listing = doms["list"]
    # Newest push first: the fixture's repository before the first image's.
    if listing.find("team/web") < 0 or listing.find("team/web") > listing.find("lib/app"):
        failures.append("list: team/web is not first by last push")
    if want["total"] not in bytes_shown(listing):
        failures.append("list: the repository's total size is not shown")
    repo = doms["repository"]
    for n in (want["sizes"]["amd64"], want["sizes"]["arm64"]):
        if n not in bytes_shown(repo):
            failures.append(f"repository: platform size {n} is missing")
    for text in ("linux/arm64/v8", fx.SBOM_T, fx.SIG_T, "2024-05-02T10:00:00Z",
                 f"pull {host}/team/web:v1"):
        if text not in repo:
            failures.append(f"repository: {text} is missing")
    if len(re.findall(r'<tr><td rowspan="\d+"><strong>', repo)) != 2:
        failures.append("repository: not one row group per tag")
    if f"manifests/sha256%3A{want['images']['arm64'][7:]}" not in doms["index"]:
        failures.append("index: no link to the arm64 image")
    image = doms["image"]
    if bytes_shown(image) != [want["layers"]["shared"], want["layers"]["arm"]]:
        failures.append(f"image: layer sizes {bytes_shown(image)}")
    for text in ("/bin/app", "--serve", "org.example.team", "&lt;script&gt;"):
        if text not in image:
            failures.append(f"image: {text} is missing")
    if want["index"] not in doms["sbom"]:
        failures.append("sbom: its subject is not linked")
    return failures


def main():
    chrome = browser()
    if not chrome:
        print("skipped: no chromium on this machine (scripts/setup.sh installs it)")
        return SKIP
    if not os.path.exists(LIGHTTPD):
        print("skipped: no lighttpd")
        return SKIP
    programs = os.environ["ENDPOINTS_DIR"]
    artifacts = os.environ.get("STATUS_ARTIFACTS") or tempfile.gettempdir()
    tmp = tempfile.mkdtemp(prefix="status-browser-")
    server = ServedRegistry(os.path.join(tmp, "serve"), programs)
    try:
        push_image(server.host, "lib/app", "v1")
        url = f"http://{server.host}/status"
        status, _ = request(server.host, "GET", "/status", headers={"Accept": "text/html"})
        assert status == 200, status
        common = [chrome, "--headless", "--no-sandbox", "--disable-gpu",
                  "--no-first-run", "--disable-extensions", "--user-data-dir=" + os.path.join(tmp, "profile"),
                  "--window-size=1000,1200"]
        dom = subprocess.run(common + ["--dump-dom", url], capture_output=True, text=True,
                             timeout=120).stdout
        shot = os.path.join(artifacts, "status_page.png")
        subprocess.run(common + ["--screenshot=" + shot, url], capture_output=True, timeout=120)
        failures = []
        if "Registry status" not in dom:
            failures.append("no title rendered")
        if "lib/app" not in dom or "<td>v1</td>" not in dom:
            failures.append("the pushed repository and tag are missing")
        if not re.search(r"<th>Repositories</th><td>1</td>", dom):
            failures.append("the store's repository count is missing")
        if dom.count("<g><title>") != 48 or not re.search(r'id="chart".*<rect\b', dom):
            failures.append("the traffic chart is not drawn")
        if not re.search(r"<th>Requests</th><td>[1-9]", dom):
            failures.append("the traffic counts are missing")
        if re.search(r'<(script|link|img|iframe)\b', dom):
            failures.append("the page loads a resource")
        if not os.path.isfile(shot) or os.path.getsize(shot) == 0:
            failures.append("no screenshot")
        failures += browse_pages(server.host, common, os.path.join(artifacts, "screenshots"))
        for f in failures:
            print("FAIL:", f)
        print("screenshot:", shot)
        return 1 if failures else 0
    finally:
        server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
