#!/usr/bin/env python3
"""The routes the build writes from cmake/RegistryPrograms.cmake, read back
as each web server applies them: lighttpd's (the fragment the development
configuration and the installed snippet include), Apache httpd's and IIS's
(the Windows samples). Each sends every path of the table to the same
program with the same PATH_INFO and query string, refuses direct requests
for the programs, and reaches every program of endpoints/programs.txt.
BUILD_DIR names the build."""
import os
import re
import unittest
from xml.etree import ElementTree

BUILD = os.environ.get("BUILD_DIR", "")

# (request path, query, program or None for no program, PATH_INFO)
CASES = [
    ("/v2/", "", "v2_base", "/v2/"),
    ("/v2", "", "v2_base", "/v2/"),
    ("/v2/_catalog", "n=1&last=a", "v2_catalog", "/v2/_catalog"),
    ("/v2/_catalog/", "", "v2_catalog", "/v2/_catalog"),
    ("/v2/a/b/tags/list", "n=2", "v2_tags", "/v2/a/b/tags/list"),
    ("/v2/a/tags/list/", "", "v2_tags", "/v2/a/tags/list/"),
    ("/v2/a/manifests/v1", "", "v2_manifests", "/v2/a/manifests/v1"),
    ("/v2/manifests/manifests/sha256:ab", "", "v2_manifests", "/v2/manifests/manifests/sha256:ab"),
    ("/v2/a/blobs/uploads/", "digest=sha256:ab", "v2_uploads", "/v2/a/blobs/uploads/"),
    ("/v2/a/blobs/uploads", "", "v2_uploads", "/v2/a/blobs/uploads"),
    ("/v2/a/b/blobs/uploads/0f-id", "", "v2_uploads", "/v2/a/b/blobs/uploads/0f-id"),
    ("/v2/a/blobs/sha256:ab", "", "v2_blobs", "/v2/a/blobs/sha256:ab"),
    ("/v2/a/referrers/sha256:ab", "artifactType=x%2Fy", "v2_referrers", "/v2/a/referrers/sha256:ab"),
    ("/v2/a/blobs/uploads/id/more", "", "v2_base", "/v2/a/blobs/uploads/id/more"),
    ("/v2/a/manifests/v1/x", "", "v2_base", "/v2/a/manifests/v1/x"),
    ("/v2/a/tags/list/x", "", "v2_base", "/v2/a/tags/list/x"),
    ("/v2/no/such/url", "q=1", "v2_base", "/v2/no/such/url"),
    ("/token", "service=registry&scope=repository:a:pull", "token", "/token"),
    ("/token/", "", "token", "/token"),
    ("/status", "format=json", "status", "/status"),
    ("/status/repositories", "sort=pushed&n=5", "status_browse", "/status/repositories"),
    ("/status/repositories/a/manifests/b", "", "status_browse", "/status/repositories/a/manifests/b"),
    ("/status/repositories/a/manifests/sha256:ab", "format=json", "status_browse",
     "/status/repositories/a/manifests/sha256:ab"),
    ("/status/uploads", "page=2", "status", "/status/uploads"),
    ("/status/uploads/", "", "status", "/status/uploads/"),
    ("/metrics", "", "metrics", "/metrics"),
    ("/healthz", "", "healthz", ""),
    ("/_registry/v2_base/v2/", "", None, None),
    ("/_registry/healthz", "", None, None),
    ("/registry/v2_base.exe/v2/", "", None, None),
]
# Dot segments, plain or encoded, as the request line carries them: they
# reach no program (lighttpd refuses them by its parse options, before its
# routes; httpd by a condition on the request line, before it resolves
# them).
DOT_SEGMENTS = ["/v2/a/../b/manifests/v1", "/v2/a/%2e%2E/manifests/v1", "/v2/a/blobs/uploads/.",
                "/v2/a/.%2e/tags/list", "/v2/./_catalog"]


def substitute(target, match, pattern):
    """target with pattern's groups of match put in ($n or {R:n})."""
    def group(m):
        return match.group(int(m.group(1))) or ""
    return re.sub(pattern, group, target)


def split_target(target, prefix, suffix):
    """(program, PATH_INFO) of a rewritten URL prefix + PROGRAM + suffix +
    PATH_INFO, or (None, None) for a URL outside prefix."""
    if not target.startswith(prefix):
        return None, None
    program, _, rest = target[len(prefix):].partition("/")
    if suffix and program.endswith(suffix):
        program = program[:-len(suffix)]
    return program, "/" + rest if rest or target.endswith("/") else rest


class Routes(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            self.skipTest("BUILD_DIR is not set")

    def read(self, *parts):
        with open(os.path.join(BUILD, *parts), encoding="utf-8") as f:
            return f.read()

    def lighttpd(self, path, query):
        """lighttpd matches the path with its query string and keeps what
        the rule puts after the program; /healthz is its alias."""
        text = self.read("endpoints", "lighttpd-routes.conf")
        self.assertIn('"url-path-dotseg-reject"   => "enable"', text)
        if re.search(r"/(\.|%2e){1,2}(/|$)", path, re.I):
            return None, None, None
        block = text[text.index("url.rewrite-once += ("):]
        uri = path + ("?" + query if query else "")
        for pattern, target in re.findall(r'^\s*"(.*)"\s*=>\s*"(.*)",$', block, re.M):
            m = re.search(pattern, uri)
            if m:
                program, rest = split_target(substitute(target, m, r"\$(\d)"), "/_registry/", "")
                if program is None:
                    return None, None, None
                info, _, q = rest.partition("?")
                return program, info, q
        if path == "/healthz":
            return "healthz", "", query
        return None, None, None

    def apache_rules(self, path, query, text, suffix):
        """httpd matches the path without its query string; a rule applies
        only when its conditions on the request line hold."""
        request = f"GET {path}{'?' + query if query else ''} HTTP/1.1"
        conds = []
        for line in text.splitlines():
            m = re.match(r'^RewriteCond "%\{THE_REQUEST\}" "(.*)"$', line)
            if m:
                conds.append(m.group(1))
                continue
            m = re.match(r'^RewriteRule "(.*?)"\s+(-|"[^"]*")', line)
            if not m:
                continue
            pattern, target = m.groups()
            holds = all(re.search(c, request) for c in conds)
            conds = []
            m = re.search(pattern, path)
            if m and holds:
                if target == "-":
                    return None, None, None
                program, info = split_target(substitute(target.strip('"'), m, r"\$(\d)"),
                                             "/_registry/", suffix)
                return program, info, query
        return None, None, None

    def apache(self, path, query):
        """The fragment scripts/apache-conf.sh serves on Linux."""
        return self.apache_rules(path, query, self.read("endpoints", "apache-routes.conf"), "")

    def apache_windows(self, path, query):
        """The Windows sample: the same text, the programs' names in .exe."""
        text = self.read("deploy", "windows", "httpd-registry.conf")
        return self.apache_rules(path, query, text, ".exe")

    def iis(self, path, query):
        """IIS matches the path without its leading "/" and appends the
        query string."""
        root = ElementTree.fromstring(self.read("deploy", "windows", "web.config"))
        for rule in root.iter("rule"):
            m = re.search(rule.find("match").get("url"), path[1:])
            if m:
                action = rule.find("action")
                if action.get("type") != "Rewrite":
                    return None, None, None
                program, info = split_target(substitute(action.get("url"), m, r"\{R:(\d)\}"),
                                             "registry/", ".exe")
                return program, info, query
        return None, None, None

    def test_every_server_routes_each_path_alike(self):
        for server in (self.lighttpd, self.apache, self.apache_windows, self.iis):
            for path, query, program, info in CASES:
                with self.subTest(server=server.__name__, path=path, query=query):
                    want = (program, info, query) if program else (None, None, None)
                    self.assertEqual(server(path, query), want)

    def test_dot_segments_reach_no_program(self):
        for server in (self.lighttpd, self.apache, self.apache_windows):
            for path in DOT_SEGMENTS:
                with self.subTest(server=server.__name__, path=path):
                    self.assertEqual(server(path, "q=1"), (None, None, None))
        # httpd would merge "//" before the program sees it: refused there
        # (lighttpd hands it on, and the program refuses the name).
        for server in (self.apache, self.apache_windows):
            self.assertEqual(server("/v2/a//b/tags/list", ""), (None, None, None))
        # A dot inside a segment is a name's; the query is not the path.
        self.assertEqual(self.apache("/v2/a/.b/tags/list", "")[0], "v2_tags")
        self.assertEqual(self.apache("/v2/a/tags/list", "last=../b//c")[0], "v2_tags")

    def test_the_windows_sample_carries_the_apache_fragment(self):
        linux = self.read("endpoints", "apache-routes.conf")
        windows = re.sub(r'"/_registry/(\w+)', r'"/_registry/\1.exe', linux)
        self.assertIn(windows.rstrip("\n"), self.read("deploy", "windows", "httpd-registry.conf"))

    def test_every_program_has_a_route_on_every_server(self):
        programs = self.read("endpoints", "programs.txt").split()
        self.assertIn("v2_base", programs)
        self.assertEqual(sorted({c[2] for c in CASES if c[2]}), sorted(programs),
                         "a program without a case here: add its paths to CASES")
        for server in (self.lighttpd, self.apache, self.apache_windows, self.iis):
            reached = {server(path, query)[0] for path, query, _, _ in CASES}
            self.assertEqual(sorted(reached - {None}), sorted(programs), server.__name__)


if __name__ == "__main__":
    unittest.main(verbosity=2)
