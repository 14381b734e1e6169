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
    ("/status/uploads", "page=2", "status", "/status/uploads"),
    ("/status/uploads/", "", "status", "/status/uploads/"),
    ("/metrics", "", "metrics", "/metrics"),
    ("/healthz", "", "healthz", ""),
    ("/_registry/v2_base/v2/", "", None, None),
    ("/_registry/healthz", "", None, None),
    ("/registry/v2_base.exe/v2/", "", None, None),
]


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

    def apache(self, path, query):
        text = self.read("deploy", "windows", "httpd-registry.conf")
        for pattern, target in re.findall(r'^RewriteRule "(.*?)"\s+(-|"[^"]*")', text, re.M):
            m = re.search(pattern, path)
            if m:
                if target == "-":
                    return None, None, None
                program, info = split_target(substitute(target.strip('"'), m, r"\$(\d)"),
                                             "/_registry/", ".exe")
                return program, info, query
        return None, None, None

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
        for server in (self.lighttpd, self.apache, self.iis):
            for path, query, program, info in CASES:
                with self.subTest(server=server.__name__, path=path, query=query):
                    want = (program, info, query) if program else (None, None, None)
                    self.assertEqual(server(path, query), want)

    def test_every_program_has_a_route_on_every_server(self):
        programs = self.read("endpoints", "programs.txt").split()
        self.assertIn("v2_base", programs)
        self.assertEqual(sorted({c[2] for c in CASES if c[2]}), sorted(programs),
                         "a program without a case here: add its paths to CASES")
        for server in (self.lighttpd, self.apache, self.iis):
            reached = {server(path, query)[0] for path, query, _, _ in CASES}
            self.assertEqual(sorted(reached - {None}), sorted(programs), server.__name__)


if __name__ == "__main__":
    unittest.main(verbosity=2)
