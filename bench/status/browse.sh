#!/usr/bin/env bash
# Times the repository browser's pages against one health request on large
# stores (1,024 and 4,096 repositories of 4 tags), as whole processes in one
# run, and prints each page's ratio to /healthz. The list's summaries and the
# by-push index are made by the warm-up runs (what the first visitor pays is
# timed apart: "cold" removes the saved summaries before every run).
# usage: bench/status/browse.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
healthz=$build/endpoints/healthz
browse=$build/endpoints/status_browse
for b in "$healthz" "$browse"; do [ -x "$b" ] || { echo "missing $b: build first" >&2; exit 1; }; done
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-40}
mean() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(" ".join("%.6f" % r["mean"] for r in d["results"]))' "$1"; }
export REQUEST_METHOD=GET QUERY_STRING=format=json

for repos in 1024 4096; do
    store=$work/s$repos
    python3 "$root/bench/healthz/make_store.py" "$store" --repos "$repos" --tags 4 --blobs 100 >/dev/null
    export REGISTRY_STORAGE_ROOT=$store
    page() { echo "env PATH_INFO=/status/repositories$1 QUERY_STRING=format=json$2 $browse"; }
    hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/r.json" \
        "$healthz" \
        "$(page "" "&sort=name")" \
        "$(page "" "&sort=pushed")" \
        "$(page "" "&sort=name&q=team07/")" \
        "$(page /team07/app0007 "")" >/dev/null
    read -r h name pushed prefix repo < <(mean "$work/r.json")
    hyperfine -N --runs 10 --prepare "rm -rf $store/_browse/summary" --export-json "$work/c.json" \
        "$(page "" "&sort=name")" >/dev/null
    read -r cold < <(mean "$work/c.json")
    python3 - "$repos" "$h" "$name" "$pushed" "$prefix" "$repo" "$cold" <<'PY'
import sys
n = sys.argv[1]
h, *rest = map(float, sys.argv[2:])
labels = ["list by name", "list by push", "list by prefix", "repository", "list cold"]
print(f"{n} repositories: healthz {h * 1e3:.2f} ms; " +
      "; ".join(f"{l} {v * 1e3:.2f} ms ({v / h:.1f}x)" for l, v in zip(labels, rest)))
PY
done
