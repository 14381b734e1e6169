"""The store both browser tests build: lib/app tagged v1 at an index of two
platforms (sharing one layer) and single at its amd64 image, a signature and
an SBOM attached to the index, and a hostile label. push(data, media_type,
ref=None) is the caller's: a blob when ref is None, else a manifest."""
import hashlib
import json

CONFIG_T = "application/vnd.oci.image.config.v1+json"
LAYER_T = "application/vnd.oci.image.layer.v1.tar"
IMAGE_T = "application/vnd.oci.image.manifest.v1+json"
INDEX_T = "application/vnd.oci.image.index.v1+json"
EMPTY_T = "application/vnd.oci.empty.v1+json"
SBOM_T = "application/vnd.example.sbom.v1+json"
SIG_T = "application/vnd.example.signature.v1"
HOSTILE = '<script>alert("x")</script>&amp;'


def digest(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def desc(media_type, data, **extra):
    return {"mediaType": media_type, "digest": digest(data), "size": len(data), **extra}


def dump(doc):
    return json.dumps(doc, separators=(",", ":")).encode()


def build(push):
    """Pushes the store; returns the numbers the pages must show."""
    shared = b"shared layer " * 300
    arm_only = b"arm layer " * 200
    cfg = {}
    for arch in ("amd64", "arm64"):
        cfg[arch] = dump({"architecture": arch, "os": "linux", "created": f"2024-05-0{1 if arch == 'amd64' else 2}T10:00:00Z",
                          "config": {"Entrypoint": ["/bin/app"], "Cmd": ["--serve"],
                                     "Labels": {"org.example.team": "core", "evil": HOSTILE}},
                          "rootfs": {"type": "layers", "diff_ids": []}})
    for blob in (shared, arm_only, cfg["amd64"], cfg["arm64"], b"{}"):
        push(blob, None)
    images = {
        "amd64": dump({"schemaVersion": 2, "mediaType": IMAGE_T, "config": desc(CONFIG_T, cfg["amd64"]),
                       "layers": [desc(LAYER_T, shared)]}),
        "arm64": dump({"schemaVersion": 2, "mediaType": IMAGE_T, "config": desc(CONFIG_T, cfg["arm64"]),
                       "layers": [desc(LAYER_T, shared), desc(LAYER_T, arm_only)]}),
    }
    for body in images.values():
        push(body, IMAGE_T, digest(body))
    index = dump({"schemaVersion": 2, "mediaType": INDEX_T, "manifests": [
        desc(IMAGE_T, images["amd64"], platform={"os": "linux", "architecture": "amd64"}),
        desc(IMAGE_T, images["arm64"], platform={"os": "linux", "architecture": "arm64", "variant": "v8"}),
    ]})
    push(index, INDEX_T, "v1")
    push(images["amd64"], IMAGE_T, "single")
    referrers = {}
    for artifact in (SBOM_T, SIG_T):
        body = dump({"schemaVersion": 2, "mediaType": IMAGE_T, "artifactType": artifact,
                     "config": desc(EMPTY_T, b"{}"), "layers": [desc(EMPTY_T, b"{}")],
                     "subject": desc(INDEX_T, index),
                     "annotations": {"org.example.note": HOSTILE}})
        push(body, IMAGE_T, digest(body))
        referrers[artifact] = digest(body)
    sizes = {"amd64": len(cfg["amd64"]) + len(shared),
             "arm64": len(cfg["arm64"]) + len(shared) + len(arm_only)}
    return {
        "index": digest(index), "images": {a: digest(b) for a, b in images.items()},
        "configs": {a: digest(c) for a, c in cfg.items()},
        "sizes": sizes, "referrers": referrers,
        # Distinct blobs of the tagged images: the shared layer once.
        "total": len(cfg["amd64"]) + len(cfg["arm64"]) + len(shared) + len(arm_only),
        "layers": {"shared": len(shared), "arm": len(arm_only)},
    }
