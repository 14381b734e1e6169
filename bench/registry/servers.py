#!/usr/bin/env python3
"""lighttpd and Apache httpd side by side over the same programs, each from
the configuration our scripts write (X-Sendfile on); prints each time or rate
and the ratio apache/lighttpd (time: above 1 is slower; rate: below 1 is
slower). The two run in turn, one measurement each, RUNS times.

  pull   GET of a large blob (the server sends the file: X-Sendfile)
  push   the blob pushed as one PATCH with a length and the finishing PUT;
         then as one chunked PATCH (no length: what podman sends for a layer
         it compresses on the way)
  small  GET /v2/, manifest HEAD and blob HEAD with wrk / head_load at 1 and
         8 connections

usage: servers.py BUILD_DIR [CASE ...]   (default: every case)
Environment: BLOB_MIB (256), RUNS (3), WRK_SECONDS (5)."""
import os
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
os.environ.setdefault("BLOB_MIB", "256")
sys.path.insert(0, HERE)
import bench  # noqa: E402
from bench import BLOB_MIB, RUNS, curl, make_blob, say, timed  # noqa: E402
import served_registry  # noqa: E402


def serve(work, build, kind):
    """The registry through kind (lighttpd or apache), X-Sendfile on."""
    served_registry.WEB_SERVER = kind
    reason = served_registry.missing_server()
    if reason:
        sys.exit(f"servers: {reason}")
    saved = os.environ.pop("REGISTRY_X_SENDFILE", None)
    try:
        return served_registry.ServedRegistry(os.path.join(work, kind),
                                              os.path.join(build, "endpoints"))
    finally:
        if saved is not None:
            os.environ["REGISTRY_X_SENDFILE"] = saved


def both(servers, fn):
    """fn(server) for each server in turn, RUNS times; the median times."""
    times = {k: [] for k in servers}
    for _ in range(RUNS):
        for kind, reg in servers.items():
            os.sync()
            times[kind].append(timed(lambda: fn(reg)))
    return {k: statistics.median(v) for k, v in times.items()}


def line(label, values, unit, fmt="8.3f"):
    a, l = values["apache"], values["lighttpd"]
    say(f"  {label:<34} lighttpd {l:{fmt}} {unit}   apache {a:{fmt}} {unit}   "
        f"ratio apache/lighttpd {a / l:5.2f}")
    return a / l


def clear(reg):
    for d in ("blobs", "repositories", "uploads"):
        shutil.rmtree(os.path.join(reg.root, d), ignore_errors=True)


def place(reg, src, digest):
    hexd = digest.split(":")[1]
    fan = os.path.join(reg.root, "blobs", "sha256", hexd[:2])
    os.makedirs(fan, exist_ok=True)
    if not os.path.exists(os.path.join(fan, hexd)):
        os.link(src, os.path.join(fan, hexd))
    # The programs' own user (httpd started as root runs them as another)
    # owns the store, as if they had written it.
    st = os.stat(reg.cgi)
    for dirpath, dirnames, filenames in os.walk(reg.root):
        for name in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
            os.chown(name, st.st_uid, st.st_gid)


def case_pull(servers, blob, digest):
    say(f"== pull: GET of a {BLOB_MIB} MiB blob")
    for reg in servers.values():
        place(reg, blob, digest)
    t = both(servers, lambda reg: curl(f"http://{reg.host}/v2/bench/pull/blobs/{digest}"))
    line("time", t, "s")
    line("throughput", {k: BLOB_MIB / v for k, v in t.items()}, "MiB/s", "8.0f")


def case_push(servers, blob, digest):
    say(f"== push: a {BLOB_MIB} MiB blob")

    def push(reg, chunked):
        clear(reg)
        import http.client
        c = http.client.HTTPConnection("127.0.0.1", reg.port, timeout=600)
        c.request("POST", "/v2/bench/push/blobs/uploads/", body=b"")
        r = c.getresponse()
        r.read()
        loc = r.getheader("Location")
        c.close()
        args = ["-X", "PATCH", "-T", blob, "-H", "Content-Type: application/octet-stream"]
        if chunked:
            args += ["-H", "Transfer-Encoding: chunked"]
        curl(*args, f"http://{reg.host}{loc}")
        curl("-X", "PUT", f"http://{reg.host}{loc}?digest={digest}")

    line("PATCH with a length + PUT", both(servers, lambda reg: push(reg, False)), "s")
    line("chunked PATCH + PUT", both(servers, lambda reg: push(reg, True)), "s")


def case_small(servers, work):
    say(f"== small requests ({bench.WRK_SECONDS} s each)")
    import oci_image
    image = oci_image.build_image(os.path.join(work, "layout"), "v1", layers=1, seed="small")
    for reg in servers.values():
        bench.skopeo("copy", f"oci:{os.path.join(work, 'layout')}:v1",
                     f"docker://{reg.host}/bench/small:v1")
    cases = [("GET /v2/", "GET", "/v2/"),
             ("manifest HEAD", "HEAD", "/v2/bench/small/manifests/v1"),
             ("blob HEAD", "HEAD", f"/v2/bench/small/blobs/{image['layers'][0]}")]
    for conns in (1, 8):
        for label, method, path in cases:
            rates = {k: bench.wrk(f"http://{reg.host}{path}", conns, method)[0]
                     for k, reg in servers.items()}
            line(f"{label}, {conns} connection(s)", rates, "req/s", "8.0f")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    bench.HEAD_LOAD = os.path.join(build, "bench", "registry", "head_load")
    cases = sys.argv[2:] or ["pull", "push", "small"]
    work = tempfile.mkdtemp(prefix="registry-servers-")
    servers = {}
    try:
        for kind in ("lighttpd", "apache"):
            servers[kind] = serve(work, build, kind)
        blob = digest = None
        if "pull" in cases or "push" in cases:
            blob = os.path.join(work, "blob.bin")
            digest = make_blob(blob, BLOB_MIB)
        for c in cases:
            if c == "pull":
                case_pull(servers, blob, digest)
            elif c == "push":
                case_push(servers, blob, digest)
            elif c == "small":
                case_small(servers, work)
            else:
                sys.exit(f"unknown case {c}")
    finally:
        for reg in servers.values():
            reg.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
