"""Protocol scenarios that hold whichever way a request reaches the programs:
run directly as CGI processes (tests/endpoints/endpoints_process_test.py)
and through lighttpd (tests/endpoints/registry_web_test.py). Each takes the
test case, which speaks the one transport:

    t.request(method, target, body=None, headers=None) -> answer
        target is the URL's path and query; the answer has status, body,
        header(name), all(name), json() and code()
    t.store_tree() -> every file and directory under the storage root with
        its content's hash, the access log left out

and the case's assertions. A scenario names its repositories itself."""
import hashlib
import json

# The media types and digests both harnesses and their tests use.
OCI_MANIFEST = "application/vnd.oci.image.manifest.v1+json"
OCI_INDEX = "application/vnd.oci.image.index.v1+json"
OCI_CONFIG = "application/vnd.oci.image.config.v1+json"
OCI_LAYER = "application/vnd.oci.image.layer.v1.tar"
OCI_EMPTY = "application/vnd.oci.empty.v1+json"
DOCKER_MANIFEST = "application/vnd.docker.distribution.manifest.v2+json"
DOCKER_LIST = "application/vnd.docker.distribution.manifest.list.v2+json"


def digest(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def digest512(data):
    return "sha512:" + hashlib.sha512(data).hexdigest()


def descriptor(media_type, data):
    return {"mediaType": media_type, "digest": digest(data), "size": len(data)}


def image_manifest(config, layers, **extra):
    doc = {"schemaVersion": 2, "mediaType": OCI_MANIFEST, "config": config,
           "layers": list(layers)}
    doc.update(extra)
    return json.dumps(doc, separators=(",", ":")).encode()


def push_blob(t, name, data):
    d = digest(data)
    r = t.request("POST", f"/v2/{name}/blobs/uploads/?digest={d}", body=data)
    t.assertEqual(r.status, 201, r.body[:300])
    return d


def start_upload(t, name):
    r = t.request("POST", f"/v2/{name}/blobs/uploads/", body=b"")
    t.assertEqual(r.status, 202, r.body[:300])
    loc = r.header("Location")
    t.assertRegex(loc, rf"^/v2/{name}/blobs/uploads/[0-9a-f-]{{36}}$")
    return loc


def push_manifest(t, name, ref, body):
    r = t.request("PUT", f"/v2/{name}/manifests/{ref}", body=body,
                  headers={"Content-Type": OCI_MANIFEST})
    t.assertEqual(r.status, 201, r.body[:300])
    return r


def assert_error(t, r, status, code):
    t.assertEqual(r.status, status, r.body[:300])
    if r.body:
        t.assertEqual(r.code(), code, r.body[:300])


# ---- ranges of a blob read ---------------------------------------------------

RANGES = [
    # (Range header, status, Content-Range, first byte, length) on 100 bytes
    ("bytes=0-9", 206, "bytes 0-9/100", 0, 10),
    ("bytes=90-", 206, "bytes 90-99/100", 90, 10),
    ("bytes=-10", 206, "bytes 90-99/100", 90, 10),
    ("bytes=-500", 206, "bytes 0-99/100", 0, 100),
    ("bytes=95-500", 206, "bytes 95-99/100", 95, 5),
    ("bytes=99-99", 206, "bytes 99-99/100", 99, 1),
    (" bytes=10-19 ", 206, "bytes 10-19/100", 10, 10),
    ("bytes=100-", 416, "bytes */100", None, None),
    ("bytes=100-200", 416, "bytes */100", None, None),
    ("bytes=-0", 416, "bytes */100", None, None),
    ("bytes=9-0", 416, "bytes */100", None, None),  # reversed: nothing to send
    ("bytes=0-1,5-6", 200, None, 0, 100),
    ("items=0-9", 200, None, 0, 100),
    ("bytes=a-b", 200, None, 0, 100),
    ("bytes=1234567890123456789-", 200, None, 0, 100),
    ("", 200, None, 0, 100),
]


def ranges(t):
    """Every row of RANGES by GET and HEAD, then the empty blob, which no
    range fits."""
    data = bytes(range(100))
    d = push_blob(t, "ranged", data)
    for header, status, content_range, first, length in RANGES:
        for method in ("GET", "HEAD"):
            with t.subTest(range=header, method=method):
                r = t.request(method, f"/v2/ranged/blobs/{d}",
                              headers={"Range": header} if header else None)
                t.assertEqual((r.status, r.header("Content-Range")), (status, content_range))
                if status == 416:
                    if method == "GET":
                        assert_error(t, r, 416, "UNSUPPORTED")
                    continue
                t.assertEqual(r.header("Content-Length"), str(length))
                t.assertEqual(r.body, data[first:first + length] if method == "GET" else b"")
    empty = push_blob(t, "ranged", b"")
    r = t.request("GET", f"/v2/ranged/blobs/{empty}")
    t.assertEqual((r.status, r.body, r.header("Content-Length")), (200, b"", "0"))
    for header in ("bytes=0-", "bytes=-1"):
        with t.subTest(range=header, blob="empty"):
            r = t.request("GET", f"/v2/ranged/blobs/{empty}", headers={"Range": header})
            t.assertEqual((r.status, r.header("Content-Range")), (416, "bytes */0"))


# ---- methods each endpoint answers --------------------------------------------

_D = digest(b"x")
METHODS = [
    # (URL, the methods it answers besides OPTIONS)
    ("/v2/", "GET, HEAD"),
    ("/v2/_catalog", "GET, HEAD"),
    ("/v2/lib/app/tags/list", "GET, HEAD"),
    ("/v2/lib/app/manifests/v1", "GET, HEAD, PUT, DELETE"),
    (f"/v2/lib/app/blobs/{_D}", "GET, HEAD, DELETE"),
    ("/v2/lib/app/blobs/uploads/", "GET, POST, PATCH, PUT, DELETE"),
    (f"/v2/lib/app/referrers/{_D}", "GET, HEAD"),
]
HTTP_METHODS = ("GET", "HEAD", "POST", "PUT", "PATCH", "DELETE")


def methods(t, others=HTTP_METHODS):
    """OPTIONS names what each endpoint answers; any other method of
    `others` is 405 with the same Allow; none of it touches the store."""
    before = t.store_tree()
    for path, answers in METHODS:
        allow = answers + ", OPTIONS"
        with t.subTest(path=path, method="OPTIONS"):
            r = t.request("OPTIONS", path)
            t.assertEqual((r.status, r.header("Allow"), r.body), (204, allow, b""))
        for method in others:
            if method in answers.split(", "):
                continue
            with t.subTest(path=path, method=method):
                body = b"x" if method in ("PUT", "POST", "PATCH") else None
                r = t.request(method, path, body=body)
                t.assertEqual((r.status, r.header("Allow")), (405, allow))
                if method != "HEAD":
                    t.assertEqual(r.code(), "UNSUPPORTED")
    t.assertEqual(t.store_tree(), before)


# ---- names with the URL's marker words -----------------------------------------

WORD_NAMES = ["team/blobs", "blobs/team", "team/manifests", "manifests/manifests", "org/tags",
              "tags/list", "x/uploads", "a/blobs/uploads", "x/blobs/uploads", "blobs/uploads/z",
              "y/referrers", "referrers/y", "v2", "v2/v2", "catalog",
              "m/manifests/blobs/tags/referrers/list"]


def every_endpoint(t, name):
    """Repository names with a component that is one of the URL's marker
    words, at each position: the last marker ends the name, so every
    endpoint reaches the same repository, and each Location it answers
    leads back to it."""
    config = f'{{"os":"linux","name":"{name}"}}'.encode()
    layer = name.encode() * 100
    # Chunked upload: POST, PATCH and PUT to the Location answered.
    loc = start_upload(t, name)
    r = t.request("PATCH", loc, body=layer[:50], headers={"Content-Range": "0-49"})
    t.assertEqual((r.status, r.header("Location"), r.header("Range")), (202, loc, "0-49"))
    t.assertEqual(t.request("GET", loc).status, 204)
    d = digest(layer)
    r = t.request("PUT", f"{loc}?digest={d}", body=layer[50:])
    t.assertEqual((r.status, r.header("Location"), r.header("Docker-Content-Digest")),
                  (201, f"/v2/{name}/blobs/{d}", d))
    r = t.request("GET", r.header("Location"))
    t.assertEqual((r.status, r.body, r.header("Docker-Content-Digest")), (200, layer, d))
    # Monolithic, mount, and a cancelled upload.
    push_blob(t, name, config)
    r = t.request("POST", f"/v2/{name}/blobs/uploads/?mount={d}&from={name}", body=b"")
    t.assertEqual((r.status, r.header("Location")), (201, f"/v2/{name}/blobs/{d}"))
    cancelled = start_upload(t, name)
    t.assertEqual(t.request("DELETE", cancelled).status, 204)
    assert_error(t, t.request("GET", cancelled), 404, "BLOB_UPLOAD_UNKNOWN")
    for method in ("GET", "HEAD"):
        r = t.request(method, f"/v2/{name}/blobs/{d}")
        t.assertEqual((r.status, r.header("Docker-Content-Digest")), (200, d))
    # Manifests by tag, by digest with tags, and read back by each.
    manifest = image_manifest(descriptor(OCI_CONFIG, config), [descriptor(OCI_LAYER, layer)])
    md = digest(manifest)
    r = push_manifest(t, name, "v1", manifest)
    t.assertEqual(r.header("Location"), f"/v2/{name}/manifests/{md}")
    r = push_manifest(t, name, f"{md}?tag=v1&tag=blobs&tag=manifests", manifest)
    t.assertEqual(r.header("Location"), f"/v2/{name}/manifests/{md}")
    t.assertEqual(", ".join(r.all("OCI-Tag")), "v1, blobs, manifests")
    for ref in ("v1", "blobs", "manifests", md):
        for method in ("GET", "HEAD"):
            r = t.request(method, f"/v2/{name}/manifests/{ref}")
            t.assertEqual((r.status, r.header("Docker-Content-Digest")), (200, md))
            t.assertEqual(r.body, manifest if method == "GET" else b"")
    t.assertEqual(t.request("GET", f"/v2/{name}/tags/list").json(),
                  {"name": name, "tags": ["blobs", "manifests", "v1"]})
    # Referrers: none, then one.
    r = t.request("GET", f"/v2/{name}/referrers/{md}")
    t.assertEqual((r.status, r.json()["manifests"]), (200, []))
    empty = b"{}"
    push_blob(t, name, empty)
    referrer = image_manifest(descriptor(OCI_EMPTY, empty), [descriptor(OCI_EMPTY, empty)],
                              artifactType="application/vnd.example.sig",
                              subject=descriptor(OCI_MANIFEST, manifest))
    r = push_manifest(t, name, digest(referrer), referrer)
    t.assertEqual(r.header("OCI-Subject"), md)
    r = t.request("GET", f"/v2/{name}/referrers/{md}")
    t.assertEqual([m["digest"] for m in r.json()["manifests"]], [digest(referrer)])
    # Deletes: a tag, then the referrer by digest.
    t.assertEqual(t.request("DELETE", f"/v2/{name}/manifests/blobs").status, 202)
    assert_error(t, t.request("GET", f"/v2/{name}/manifests/blobs"), 404, "MANIFEST_UNKNOWN")
    t.assertEqual(t.request("DELETE", f"/v2/{name}/manifests/{digest(referrer)}").status, 202)
    t.assertEqual(t.request("GET", f"/v2/{name}/tags/list").json()["tags"], ["manifests", "v1"])


def word_names(t):
    """every_endpoint for each of WORD_NAMES; the catalog then lists each."""
    for name in WORD_NAMES:
        with t.subTest(name=name):
            every_endpoint(t, name)
    listed = t.request("GET", "/v2/_catalog").json()["repositories"]
    t.assertEqual(sorted(n for n in listed if n in WORD_NAMES), sorted(WORD_NAMES))


# ---- chunks that do not continue an upload -------------------------------------

CHUNKS = [
    # (what, Content-Range, body) against an upload holding 10 bytes
    ("restart at the start", "0-4", b"abcde"),
    ("overlap", "5-9", b"abcde"),
    ("gap", "11-15", b"abcde"),
    ("range longer than the body", "10-19", b"abcde"),
    ("range shorter than the body", "10-11", b"abcde"),
    ("end before start", "12-10", b"abc"),
    ("not numbers", "a-b", b"abc"),
    ("one number", "10", b"a"),
    ("no end", "10-", b"abc"),
    ("negative", "-1-3", b"abcde"),
    ("a total too small", "bytes 10-12/12", b"abc"),
    ("19 digits", "1234567890123456789-1234567890123456791", b"abc"),
    ("a second range", "10-12,13-14", b"abc"),
    ("the form of a read's Range", "bytes=10-", b"abc"),
]


def chunk_refusals(t):
    """A chunk whose Content-Range does not continue the upload is refused
    whole (416, the upload's Range unchanged), as is a finishing PUT whose
    last chunk starts elsewhere; nothing in the store changes."""
    loc = start_upload(t, "chunks")
    r = t.request("PATCH", loc, body=b"0123456789", headers={"Content-Range": "0-9"})
    t.assertEqual((r.status, r.header("Range")), (202, "0-9"))
    before = t.store_tree()
    for what, content_range, body in CHUNKS:
        with t.subTest(what):
            r = t.request("PATCH", loc, body=body, headers={"Content-Range": content_range})
            t.assertEqual((r.status, r.header("Range")), (416, "0-9"), r.body[:300])
            t.assertEqual(r.code(), "BLOB_UPLOAD_INVALID")
    with t.subTest("finishing chunk at the start"):
        r = t.request("PUT", f"{loc}?digest={digest(b'0123456789abc')}", body=b"abc",
                      headers={"Content-Range": "0-2"})
        assert_error(t, r, 416, "BLOB_UPLOAD_INVALID")
    t.assertEqual(t.store_tree(), before)
    r = t.request("GET", loc)
    t.assertEqual((r.status, r.header("Range")), (204, "0-9"))


# ---- uploads that are not there ---------------------------------------------


def unknown_uploads(t):
    """A cancelled upload, an id never handed out and a name that is no id:
    every method on each answers 404 BLOB_UPLOAD_UNKNOWN and changes nothing."""
    loc = start_upload(t, "cancel")
    t.assertEqual(t.request("DELETE", loc).status, 204)
    before = t.store_tree()
    unknown = "/v2/cancel/blobs/uploads/01234567-89ab-cdef-0123-456789abcdef"
    for method in ("GET", "PATCH", "PUT", "DELETE"):
        for where in (loc, unknown, "/v2/cancel/blobs/uploads/not-an-id"):
            with t.subTest(method=method, where=where):
                query = "?digest=" + digest(b"") if method == "PUT" else ""
                body = b"abc" if method == "PATCH" else None
                assert_error(t, t.request(method, where + query, body=body), 404,
                             "BLOB_UPLOAD_UNKNOWN")
    t.assertEqual(t.store_tree(), before)
