#!/usr/bin/env python3
"""The repository browser as a process: the JSON numbers of a store built
here (an index of two platforms, configs with created and labels, referrers
with their artifact types), escaping of hostile tags, labels and
annotations, paging, the prefix filter and both sorts, the kept summary
renewed by a push, and who sees what."""
import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import process_case as ep  # noqa: E402
import browse_fixture as fx  # noqa: E402

HTML = {"HTTP_ACCEPT": "text/html"}
USERS = """alice:$2y$04$kZFHIqCv7AZg0no4HXW/4ukFfERbjwHN9qa7G.obfsdQwGAMwxyWy
bob:$2y$04$2Bx4R1Q57Ti3ai.kZfcVXOTqvIOE6M0ZWW7yw8XsN7R5pNSoxtU6u
"""


class Browse(ep.EndpointCase):
    def browse(self, path="", query="", env=None, status=200):
        r = self.run_raw("status_browse", "GET", "/status/repositories" + path, query, env=env)
        self.assertEqual(r.status, status, r)
        if status == 200:
            self.assertEqual(r.header("Cache-Control"), "no-store", r)
        return r

    def doc(self, path="", query="", env=None):
        return self.browse(path, "format=json" + ("&" + query if query else ""), env).json()

    def page(self, path="", query="", env=None):
        r = self.browse(path, query, dict(HTML, **(env or {})))
        self.assertTrue(r.header("Content-Type").startswith("text/html"))
        body = r.body.decode()
        self.assertNotIn("<script", body)
        self.assertNotRegex(body, r'(src|href|action)="(https?:)?//')
        return body

    def build(self, name="lib/app"):
        def push(data, media_type, ref=None):
            if ref is None:
                self.push_blob(data, name)
            else:
                self.push_manifest(data, ref, name, media_type=media_type)
        return fx.build(push)

    def test_numbers_of_an_index_of_two_platforms_with_referrers(self):
        want = self.build()
        [repo] = self.doc()["repositories"]
        self.assertEqual((repo["name"], repo["tag_count"], repo["size"]),
                         ("lib/app", 2, want["total"]))
        self.assertLessEqual(abs(repo["pushed"] - time.time()), 120)

        doc = self.doc("/lib/app", env={"HTTP_HOST": "reg.example:5000"})
        self.assertEqual((doc["tag_count"], doc["size"]), (2, want["total"]))
        tags = {t["tag"]: t for t in doc["tags"]}
        self.assertEqual(sorted(tags), ["single", "v1"])
        v1 = tags["v1"]
        self.assertEqual((v1["digest"], v1["media_type"]), (want["index"], fx.INDEX_T))
        self.assertEqual(v1["pull"], "reg.example:5000/lib/app:v1")
        self.assertEqual([(p["platform"], p["digest"], p["size"], p["created"]) for p in v1["platforms"]],
                         [("linux/amd64", want["images"]["amd64"], want["sizes"]["amd64"], "2024-05-01T10:00:00Z"),
                          ("linux/arm64/v8", want["images"]["arm64"], want["sizes"]["arm64"],
                           "2024-05-02T10:00:00Z")])
        self.assertEqual(sorted((r["artifact_type"], r["digest"]) for r in v1["referrers"]),
                         sorted((t, d) for t, d in want["referrers"].items()))
        self.assertLessEqual(abs(v1["moved"] - time.time()), 120)
        single = tags["single"]
        self.assertEqual((single["digest"], single["size"], single["platform"], single["created"],
                          single["referrers"]),
                         (want["images"]["amd64"], want["sizes"]["amd64"], "linux/amd64",
                          "2024-05-01T10:00:00Z", []))

        idx = self.doc(f"/lib/app/manifests/{want['index']}")
        self.assertEqual([(c["platform"], c["digest"]) for c in idx["children"]],
                         [("linux/amd64", want["images"]["amd64"]),
                          ("linux/arm64/v8", want["images"]["arm64"])])
        self.assertEqual(len(idx["referrers"]), 2)
        img = self.doc(f"/lib/app/manifests/{want['images']['arm64']}")
        self.assertEqual([l["size"] for l in img["layers"]],
                         [want["layers"]["shared"], want["layers"]["arm"]])
        self.assertEqual(img["size"], want["sizes"]["arm64"])
        c = img["config"]
        self.assertEqual((c["digest"], c["platform"], c["entrypoint"], c["cmd"]),
                         (want["configs"]["arm64"], "linux/arm64", ["/bin/app"], ["--serve"]))
        self.assertEqual(c["labels"], {"org.example.team": "core", "evil": fx.HOSTILE})
        sbom = self.doc(f"/lib/app/manifests/{want['referrers'][fx.SBOM_T]}")
        self.assertEqual((sbom["subject"], sbom["artifact_type"]), (want["index"], fx.SBOM_T))

    def test_pages_link_each_other_and_escape_hostile_text(self):
        want = self.build("team/manifests/app")  # a name holding the route's word
        tags = self.store_path("repositories", "team", "manifests", "app", "_manifests", "tags")
        os.rename(os.path.join(tags, "single"), os.path.join(tags, "<i>x&y"))
        base = "/team/manifests/app"
        listing = self.page()
        self.assertIn(f'href="/status/repositories{base}"', listing)
        repo = self.page(base, env={"HTTP_HOST": '"><b>h'})
        self.assertNotIn("<i>", repo)
        self.assertNotIn("<b>h", repo)
        self.assertIn(f'href="/status/repositories{base}/manifests/sha256%3A{want["index"][7:]}"', repo)
        self.assertIn(fx.SBOM_T, repo)
        self.assertIn("linux/arm64/v8", repo)
        img = self.page(f"{base}/manifests/{want['images']['arm64']}")
        self.assertIn("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;amp;", img)
        self.assertIn("/bin/app", img)
        sbom = self.page(f"{base}/manifests/{want['referrers'][fx.SBOM_T]}")
        self.assertNotIn("<script", sbom)
        self.assertIn("org.example.note", sbom)

    def test_paging_filter_and_sort(self):
        names = ["a/one", "b/two", "b/three", "c/four", "bb/five"]
        for name in names:
            self.push_image(name, "t")
        # Pushes a second apart, in this order: their entries in the day index.
        pushed = self.store_path("_browse", "pushed")
        base = time.time() - 100
        for day in os.listdir(pushed):
            for i, name in enumerate(names):
                entry = os.path.join(pushed, day, name.replace("/", "+"))
                if os.path.exists(entry):
                    os.utime(entry, (base + i, base + i))
        cases = [
            ("sort=name", sorted(names)),
            ("sort=name&q=b/", ["b/three", "b/two"]),
            ("sort=name&q=b", ["b/three", "b/two", "bb/five"]),
            ("sort=pushed", list(reversed(names))),
            ("sort=pushed&q=b", ["bb/five", "b/three", "b/two"]),
            ("sort=name&q=zz", []),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                seen, last = [], ""
                for _ in range(10):
                    doc = self.doc("", f"{query}&n=2" + (f"&last={last}" if last else ""))
                    self.assertLessEqual(len(doc["repositories"]), 2)
                    seen += [r["name"] for r in doc["repositories"]]
                    last = doc.get("next_last")
                    if not last:
                        break
                self.assertEqual(seen, expected)
        page = self.page("", "sort=pushed&n=2&q=b")
        self.assertIn('href="/status/repositories?n=2&amp;sort=pushed&amp;q=b&amp;last=b%2Fthree"', page)
        self.push_image("a/one", "t0")
        tags = self.doc("/a/one", "n=1")
        self.assertEqual(([t["tag"] for t in tags["tags"]], tags["next_last"]), (["t"], "t"))
        self.assertEqual([t["tag"] for t in self.doc("/a/one", "n=1&last=t")["tags"]], ["t0"])

    def test_summary_is_kept_and_renewed_by_a_push(self):
        self.push_image("lib/app", "v1")
        first = self.doc()["repositories"][0]
        summaries = self.store_path("_browse", "summary")
        [saved] = os.listdir(summaries)
        self.assertEqual(saved, "lib+app.json")
        # A saved summary is believed while the stamp holds: plant a number.
        path = os.path.join(summaries, saved)
        with open(path) as f:
            kept = json.load(f)
        kept["tags"] = 99
        with open(path, "w") as f:
            json.dump(kept, f)
        self.assertEqual(self.doc()["repositories"][0]["tag_count"], 99)
        _, _, manifest = self.push_image("lib/app", "v2")
        again = self.doc()["repositories"][0]
        self.assertEqual((again["tag_count"], again["size"]), (2, first["size"]))
        self.run_raw("v2_manifests", "DELETE", "/v2/lib/app/manifests/v2")
        self.assertEqual(self.doc()["repositories"][0]["tag_count"], 1)

    def test_a_store_from_before_the_index_is_filed_once(self):
        for name in ("old/a", "old/b"):
            self.push_image(name, "t")
        import shutil
        shutil.rmtree(self.store_path("_browse"))
        # Filed by their newest tag: old/b's moved last.
        tag_link = self.store_path("repositories", "old", "b", "_manifests", "tags", "t", "current", "link")
        os.utime(tag_link, (time.time() + 30, time.time() + 30))
        doc = self.doc("", "sort=pushed")
        self.assertEqual([r["name"] for r in doc["repositories"]], ["old/b", "old/a"])
        self.assertTrue(os.path.isfile(self.store_path("_browse", "indexed")))

    def test_unknown_and_invalid_paths(self):
        self.push_image("lib/app", "v1")
        for path, status in [("/lib/none", 404), ("/lib/app/manifests/sha256:" + "0" * 64, 404),
                             ("/-bad/name", 400), ("x", 404)]:
            with self.subTest(path=path):
                self.browse(path, "format=json", status=status)
        r = self.run_raw("status_browse", "HEAD", "/status/repositories/lib/app")
        self.assertEqual((r.status, r.body), (200, b""))

    def test_a_user_sees_only_what_they_may_pull(self):
        self.push_image("team/app", "v1")
        self.push_image("bob/tool", "v1")
        with open(os.path.join(self.cwd, "users"), "w") as f:
            f.write(USERS)
        rules = [{"repositories": ["bob/**"], "users": ["bob"], "actions": ["pull"]},
                 {"repositories": ["**"], "users": ["alice"], "actions": ["*"]}]
        with open(os.path.join(self.cwd, "config.json"), "w") as f:
            json.dump({"registry_htpasswd": "users", "registry_access": rules}, f)
        r = self.browse("", "format=json", status=401)
        self.assertRegex(r.header("WWW-Authenticate") or "", r'^Basic ')
        for user, password, names in [("bob", "bob-pw", ["bob/tool"]),
                                      ("alice", "alice-pw", ["bob/tool", "team/app"])]:
            with self.subTest(user=user):
                env = {"HTTP_AUTHORIZATION": ep.basic(user, password)}
                for sort in ("name", "pushed"):
                    got = [r["name"] for r in self.doc("", f"sort={sort}", env)["repositories"]]
                    self.assertEqual(sorted(got), names)
                status = 200 if "team/app" in names else 404
                self.browse("/team/app", "format=json", env, status=status)
        # Named admins see everything; anyone else is refused the browser.
        with open(os.path.join(self.cwd, "config.json"), "w") as f:
            json.dump({"registry_htpasswd": "users", "registry_access": rules,
                       "registry_admins": ["bob"]}, f)
        env = {"HTTP_AUTHORIZATION": ep.basic("bob", "bob-pw")}
        self.assertEqual(len(self.doc("", "", env)["repositories"]), 2)
        self.browse("", "format=json", {"HTTP_AUTHORIZATION": ep.basic("alice", "alice-pw")},
                    status=403)


if __name__ == "__main__":
    unittest.main()
