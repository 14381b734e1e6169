#!/usr/bin/env python3
"""/metrics as a process: the exposition format (parsed here, and by
promtool when installed), the request counters after known requests, the
checkpoint that lets a scrape read only the log's new tail and carries the
counts across a rotation, the gauges against the store, and who may scrape.
Reuses the endpoint programs' process fixture (ENDPOINTS_DIR)."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import process_case as ep  # noqa: E402

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL_VALUE = r'"(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE = re.compile(rf"^({NAME})(?:\{{((?:{NAME}={LABEL_VALUE},?)*)\}})? (\S+)$")
LABEL = re.compile(rf"({NAME})=({LABEL_VALUE})")


def parse(text):
    """The exposition text as {family: {"type", "help", "samples": {labels: value}}};
    fails on anything the format 0.0.4 does not allow or a sample without
    its HELP and TYPE before it."""
    families, order = {}, []
    assert text.endswith("\n"), "the last line ends with a newline"
    for line in text.split("\n")[:-1]:
        if line.startswith("# "):
            kind, name, rest = (line[2:].split(" ", 2) + [""])[:3]
            assert kind in ("HELP", "TYPE"), line
            fam = families.setdefault(name, {"samples": {}})
            assert kind.lower() not in fam, f"second {kind} for {name}"
            if kind == "TYPE":
                assert rest in ("counter", "gauge"), line
                assert not fam["samples"], f"TYPE after samples of {name}"
            fam[kind.lower()] = rest
            if name not in order:
                order.append(name)
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        name, labels, value = m.groups()
        fam = families.get(name)
        assert fam and "help" in fam and "type" in fam, f"{name} without HELP and TYPE"
        assert order[-1] == name, f"{name}: samples of a family stay together"
        key = tuple(sorted((k, json.loads(v)) for k, v in LABEL.findall(labels or "")))
        assert key not in fam["samples"], f"duplicate sample {line}"
        fam["samples"][key] = float(value)
    return families


def value(families, name, **labels):
    return families[name]["samples"].get(tuple(sorted(labels.items())))


class Metrics(ep.EndpointCase):
    def scrape(self, env=None, expect=200):
        r = self.run_raw("metrics", "GET", "/metrics", env=env)
        self.assertEqual(r.status, expect, r)
        if expect != 200:
            return r
        self.assertEqual(r.header("Content-Type"), CONTENT_TYPE)
        self.assertEqual(r.header("Cache-Control"), "no-store")
        return parse(r.body.decode("utf-8"))

    def log_line(self, method, path, status, nbytes, age=10):
        ts = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - age))
        rec = {"ts": ts, "method": method, "path": path, "status": status, "bytes": nbytes,
               "actor": "anonymous"}
        return f"{method} {path} {nbytes} {status} anonymous {ts} {json.dumps(rec)}\n"

    def write_log(self, lines, mode="a", name=ep.LOG_NAME):
        with open(self.store_path(name), mode) as f:
            f.writelines(lines)

    def requests(self, fams, method, endpoint, cls):
        return value(fams, "registry_http_requests_total", method=method, endpoint=endpoint,
                     status_class=cls) or 0

    def test_the_format_every_family_and_its_names(self):
        self.push_image("lib/app", "v1")
        fams = self.scrape()
        for name, fam in fams.items():
            self.assertTrue(name.startswith("registry_"), name)
            self.assertTrue(fam.get("help"), name)
            if fam["type"] == "counter":
                self.assertTrue(name.endswith("_total"), name)
        for name in ("registry_up", "registry_repositories", "registry_tags", "registry_blobs",
                     "registry_blob_bytes", "registry_uploads", "registry_upload_bytes",
                     "registry_quota_limit_bytes", "registry_quota_used_bytes",
                     "registry_http_requests_total", "registry_http_response_bytes_total"):
            self.assertIn(name, fams)
        r = self.run_raw("metrics", "HEAD", "/metrics")
        self.assertEqual((r.status, r.body), (200, b""))
        self.assertEqual(self.run_raw("metrics", "POST", "/metrics").status, 405)

    def test_label_values_are_escaped(self):
        # A method the counters do not know is counted as "other"; a path
        # with quotes and backslashes names no route: nothing to escape
        # reaches a label but through the route table, which has spaces.
        self.write_log([self.log_line("BREW", '/v2/a"b\\c/x', 200, 1),
                        self.log_line("GET", "/v2/x/y/nothing", 404, 2)], "w")
        fams = self.scrape()
        self.assertEqual(self.requests(fams, "other", "other v2 paths", "2xx"), 1)
        self.assertEqual(self.requests(fams, "GET", "other v2 paths", "4xx"), 1)

    def test_counters_after_known_requests(self):
        self.call("v2_base", "GET", "/v2/")
        self.call("v2_manifests", "GET", "/v2/lib/app/manifests/missing", checked=False)
        self.call("v2_manifests", "HEAD", "/v2/lib/app/manifests/missing", checked=False)
        loc = self.start_upload()
        self.assertTrue(loc)
        self.call("v2_catalog", "GET", "/v2/_catalog")
        # Routes the table names, through logged paths of every shape.
        self.write_log([self.log_line("GET", "/v2/a/b/tags/list", 200, 5),
                        self.log_line("PATCH", "/v2/a/blobs/uploads/1234-ab", 202, 0),
                        self.log_line("GET", "/v2/a/blobs/sha256:" + "0" * 64, 200, 1000),
                        self.log_line("GET", "/v2/a/referrers/sha256:" + "0" * 64, 200, 7),
                        self.log_line("POST", "/token", 200, 30),
                        self.log_line("GET", "/status/uploads", 200, 9),
                        self.log_line("GET", "/status", 500, 3)])
        fams = self.scrape()
        want = {("GET", "base", "2xx"): 1, ("GET", "manifests", "4xx"): 1,
                ("HEAD", "manifests", "4xx"): 1, ("POST", "uploads", "2xx"): 1,
                ("GET", "catalog", "2xx"): 1, ("GET", "tags", "2xx"): 1,
                ("PATCH", "uploads", "2xx"): 1, ("GET", "blobs", "2xx"): 1,
                ("GET", "referrers", "2xx"): 1, ("POST", "token", "2xx"): 1,
                ("GET", "status uploads", "2xx"): 1, ("GET", "status", "5xx"): 1}
        got = {(dict(k)["method"], dict(k)["endpoint"], dict(k)["status_class"]): v
               for k, v in fams["registry_http_requests_total"]["samples"].items()}
        self.assertEqual(got, want)
        self.assertEqual(value(fams, "registry_http_response_bytes_total", method="GET",
                               endpoint="blobs", status_class="2xx"), 1000)
        # The scrape itself is counted by the next one.
        fams = self.scrape()
        self.assertEqual(self.requests(fams, "GET", "metrics", "2xx"), 1)
        self.assertGreater(value(fams, "registry_http_response_bytes_total", method="GET",
                                 endpoint="metrics", status_class="2xx"), 100)

    def test_checkpoint_reads_only_the_new_tail(self):
        first = self.log_line("GET", "/v2/", 200, 1)
        self.write_log([first] + [self.log_line("GET", "/v2/a/manifests/t", 200, 1)] * 3, "w")
        self.assertEqual(self.requests(self.scrape(), "GET", "manifests", "2xx"), 3)
        # Lines before the checkpoint's offset, changed in place, are not
        # read again: the counts come from the checkpoint.
        log = self.store_path(ep.LOG_NAME)
        with open(log) as f:
            text = f.read()
        text = text.replace("/v2/a/manifests/t", "/v2/a/tags/list/xx")
        with open(log, "w") as f:
            f.write(text)
        self.write_log([self.log_line("DELETE", "/v2/a/manifests/t", 202, 0)])
        fams = self.scrape()
        self.assertEqual(self.requests(fams, "GET", "manifests", "2xx"), 3)
        self.assertEqual(self.requests(fams, "GET", "tags", "2xx"), 0)
        self.assertEqual(self.requests(fams, "DELETE", "manifests", "2xx"), 1)

    def test_counters_carry_across_a_rotation_and_start_again_after_two(self):
        log = self.store_path(ep.LOG_NAME)
        self.write_log([self.log_line("GET", "/v2/", 200, 1)] * 2, "w")
        self.assertEqual(self.requests(self.scrape(), "GET", "base", "2xx"), 2)
        # Lines land after the scrape, then the log rotates: the older
        # generation's rest is read before the new file.
        self.write_log([self.log_line("GET", "/v2/", 200, 1)] * 3)
        os.replace(log, log + ".1")
        self.write_log([self.log_line("GET", "/v2/", 404, 1)], "w")
        fams = self.scrape()
        self.assertEqual(self.requests(fams, "GET", "base", "2xx"), 5)
        self.assertEqual(self.requests(fams, "GET", "base", "4xx"), 1)
        # Rotated twice between scrapes: what the checkpoint followed is
        # gone, so the counters start again from the current file.
        os.replace(log, log + ".1")
        self.write_log([self.log_line("PUT", "/v2/a/manifests/t", 201, 1)], "w")
        os.replace(log, log + ".1")
        self.write_log([self.log_line("GET", "/v2/_catalog", 200, 1)], "w")
        fams = self.scrape()
        self.assertEqual(self.requests(fams, "GET", "base", "2xx"), 0)
        self.assertEqual(self.requests(fams, "GET", "catalog", "2xx"), 1)
        # Without a checkpoint the whole current log is counted.
        os.remove(log + ".counters")
        self.assertEqual(self.requests(self.scrape(), "GET", "catalog", "2xx"), 1)

    def test_rotation_by_the_programs_themselves(self):
        with open(os.path.join(self.cwd, "config.json"), "w") as f:
            json.dump({"registry_access_log_max_bytes": 1000}, f)
        self.run_raw("v2_base", "GET", "/v2/")
        self.assertEqual(self.requests(self.scrape(), "GET", "base", "2xx"), 1)
        for _ in range(6):
            self.run_raw("v2_base", "GET", "/v2/")
        self.assertTrue(os.path.isfile(self.store_path(ep.LOG_NAME + ".1")))
        fams = self.scrape()
        # A line is about 150 bytes: one rotation passed between the
        # scrapes, and the counts went on across it.
        self.assertEqual(self.requests(fams, "GET", "base", "2xx"), 7)

    def test_gauges_follow_the_store(self):
        with open(os.path.join(self.cwd, "config.json"), "w") as f:
            json.dump({"registry_quota_bytes": 1000000, "registry_stats_refresh_seconds": 0}, f)
        _, _, manifest = self.push_image("lib/app", "v1")
        self.push_manifest(manifest, "latest", "lib/app")
        self.start_upload()
        os.makedirs(self.store_path("_gc"), exist_ok=True)
        with open(self.store_path("_gc", "last.json"), "w") as f:
            json.dump({"dry_run": False, "blobs_deleted": 3, "bytes_freed": 4096,
                       "elapsed_ms": 1500, "finished_unix": 1700000000, "failed": True}, f)
        fams = self.scrape()
        blob_bytes = sum(os.path.getsize(os.path.join(d, n))
                         for d, _, names in os.walk(self.store_path("blobs")) for n in names)
        for name, want in (("registry_up", 1), ("registry_repositories", 1), ("registry_tags", 2),
                           ("registry_blobs", 2), ("registry_blob_bytes", blob_bytes),
                           ("registry_uploads", 1), ("registry_quota_limit_bytes", 1000000),
                           ("registry_quota_used_bytes", blob_bytes),
                           ("registry_gc_last_blobs_deleted", 3),
                           ("registry_gc_last_bytes_freed", 4096),
                           ("registry_gc_last_duration_seconds", 1.5),
                           ("registry_gc_last_timestamp_seconds", 1700000000),
                           ("registry_gc_last_failed", 1), ("registry_gc_running", 0)):
            with self.subTest(name=name):
                self.assertEqual(value(fams, name), want)

    def test_store_counts_are_kept_until_they_age(self):
        with open(os.path.join(self.cwd, "config.json"), "w") as f:
            json.dump({"registry_stats_refresh_seconds": 3600}, f)
        self.push_image("a/one", "v1")
        self.assertEqual(value(self.scrape(), "registry_repositories"), 1)
        self.push_image("a/two", "v1")
        self.assertEqual(value(self.scrape(), "registry_repositories"), 1)  # the stored count
        counts = self.store_path("_usage", "repositories.json")
        with open(counts) as f:
            doc = json.load(f)
        doc["counted_at"] -= 3600
        with open(counts, "w") as f:
            json.dump(doc, f)
        self.assertEqual(value(self.scrape(), "registry_repositories"), 2)

    def test_promtool_accepts_the_exposition(self):
        promtool = shutil.which("promtool")
        if not promtool:
            self.skipTest("promtool is not installed (Debian: prometheus)")
        self.push_image("lib/app", "v1")
        self.call("v2_base", "GET", "/v2/")
        with open(os.path.join(self.cwd, "config.json"), "w") as f:
            json.dump({"registry_quota_bytes": 10}, f)
        r = self.run_raw("metrics", "GET", "/metrics")
        p = subprocess.run([promtool, "check", "metrics"], input=r.body, capture_output=True,
                           timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_readme_alerts_and_scrape_configuration_pass_promtool(self):
        promtool = shutil.which("promtool")
        if not promtool:
            self.skipTest("promtool is not installed (Debian: prometheus)")
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme, encoding="utf-8") as f:
            blocks = re.findall(r"```yaml\n(.*?)```", f.read(), re.S)
        rules = [b for b in blocks if "alert: Registry" in b]
        scrape = [b for b in blocks if "job_name: registry" in b]
        self.assertEqual((len(rules), len(scrape)), (1, 1))
        password = os.path.join(self.tmp, "password")
        with open(password, "w") as f:
            f.write("x\n")
        for kind, text in (("rules", rules[0]), ("config", scrape[0])):
            path = os.path.join(self.tmp, kind + ".yml")
            with open(path, "w") as f:
                f.write(re.sub(r"password_file: \S+", "password_file: " + password, text))
            p = subprocess.run([promtool, "check", kind, path], capture_output=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # The alerts name families /metrics serves (once a collection ran).
        os.makedirs(self.store_path("_gc"), exist_ok=True)
        with open(self.store_path("_gc", "last.json"), "w") as f:
            json.dump({"blobs_deleted": 0, "failed": False}, f)
        fams = self.scrape()
        for name in re.findall(r"registry_[a-z_]+", rules[0]):
            self.assertIn(name, fams)


        secret = hashlib.sha256(ep.PASSWORD.encode()).hexdigest()
        alice = {"HTTP_AUTHORIZATION": ep.basic(ep.USER, ep.PASSWORD)}
        cases = [
            # (settings beyond the user, env, status)
            ({}, None, 401),
            ({}, alice, 200),  # every signed-in user is an admin by default
            ({"registry_admins": ["bob"]}, alice, 403),
            ({"registry_admins": ["bob"], "registry_metrics_users": [ep.USER]}, alice, 200),
            ({"registry_admins": ["bob"], "registry_metrics_users": ["*"]}, alice, 200),
            ({"registry_admins": ["bob"], "registry_metrics_users": ["anonymous"]}, None, 200),
            ({"registry_admins": ["bob"], "registry_metrics_users": ["carol"]}, None, 401),
            ({"registry_metrics_users": ["anonymous"]},
             {"HTTP_AUTHORIZATION": ep.basic(ep.USER, "wrong")}, 401),
        ]
        for extra, env, status in cases:
            with self.subTest(settings=extra, signed_in=bool(env)):
                with open(os.path.join(self.cwd, "config.json"), "w") as f:
                    json.dump({"registry_auth_user": ep.USER, "registry_auth_sha256": secret,
                               **extra}, f)
                r = self.run_raw("metrics", "GET", "/metrics", env=env)
                self.assertEqual(r.status, status, r)
                if status == 401:
                    self.assertRegex(r.header("WWW-Authenticate") or "", r'^Basic realm="[^"]+"$')
                if status == 200:
                    parse(r.body.decode())


if __name__ == "__main__":
    unittest.main()
