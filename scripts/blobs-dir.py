#!/usr/bin/env python3
"""Prints the blob store of the storage root the programs in CGI_DIR use,
with a trailing "/": the root config.json names (relative to CGI_DIR),
else ./registry_storage. The programs name a file by their physical working
directory, so the web server may send only files under it (X-Sendfile).
Usage: blobs-dir.py CGI_DIR"""
import json
import os
import sys

os.chdir(sys.argv[1])
root = "./registry_storage"
try:
    with open("config.json", encoding="utf-8") as f:
        root = json.load(f).get("registry_storage_root") or root
except (OSError, ValueError, AttributeError):
    pass  # none, or one the programs refuse: they serve nothing from it
print(os.path.join(os.path.normpath(os.path.join(os.getcwd(), root)), "blobs", ""))
