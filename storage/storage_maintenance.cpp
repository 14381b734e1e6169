/*
 * storage_maintenance.cpp - what the admin command needs beyond the
 * registry's own operations: every blob with its size (for verifying the
 * contents), moving a damaged blob aside, and the digests one repository's
 * manifests name (for usage per repository).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <yyjson.h>

#include "storage_gc.h"
#include "plat_json.h"

using namespace storage;

namespace
{

/* Quarantined names: HEX, then HEX.1 up to this many. */
constexpr int kQuarantineTries = 100;

bool ready()
{
    if (s_ready) return true;
    set_error(REG_ERR_INTERNAL, "%s", kNotInitialized);
    return false;
}

} // namespace

extern "C" int reg_blob_foreach(reg_blob_visit_fn fn, void *ctx)
{
    if (!fn) {
        set_error(REG_ERR_INTERNAL, "NULL argument");
        return -1;
    }
    if (!ready()) return -1;
    char top[kPathCap], fan[kPathCap], path[kPathCap], digest[DIGEST_TEXT_CAP];
    dir_listing_full outer, inner;
    for (digest_algorithm algorithm : kAlgorithms) {
        // A missing directory for any algorithm but sha256 is skipped, since only sha256's is made
        // with the store; a sha256 failure, or an existing directory that cannot be listed, ends
        // the walk with an error.
        if (blob_algorithm_dir(algorithm, top) != 0 || list_dir_full(top, &outer) != 0) {
            /* Only the first algorithm's directory is made with the store. */
            if (algorithm != DIGEST_SHA256 && !plat_is_dir(top)) continue;
            set_error(REG_ERR_INTERNAL, "cannot list blob store: %s", top);
            return -1;
        }
        for (int i = 0; i < outer.count(); ++i) {
            /* Files lying directly in blobs/ALG are no blobs. */
            if (!outer.is_dir(i) || path_join(fan, top, outer.name(i)) != 0) continue;
            // An unreadable fan-out directory is skipped rather than failing the whole walk.
            if (list_dir_full(fan, &inner) != 0) continue;
            for (int j = 0; j < inner.count(); ++j) {
                const char *name = inner.name(j);
                // Subdirectories and file names that do not form a valid digest for this algorithm
                // are ignored.
                if (inner.is_dir(j) || digest_of_name(algorithm, name, digest) != 0) continue;
                plat_file_info info;
                if (path_join(path, fan, name) != 0 || plat_stat(path, &info) != 0 || info.is_dir)
                    continue; /* gone since the listing */
                // A nonzero return from the visitor stops the walk early, and that still counts as
                // success.
                if (fn(ctx, digest, info.size) != 0) return 0;
            }
        }
    }
    return 0;
}

extern "C" int reg_blob_quarantine(const char *digest, char *out_path, size_t out_path_size)
{
    if (!digest || !out_path || out_path_size == 0) {
        set_error(REG_ERR_INTERNAL, "NULL argument");
        return -1;
    }
    // Cleared first so that every failure leaves an empty path.
    out_path[0] = '\0';
    if (!ready()) return -1;
    if (!digest_text_valid(digest)) {
        set_error(REG_ERR_DIGEST_INVALID, "invalid digest");
        return -1;
    }
    char from[kPathCap], dir[kPathCap], to[kPathCap];
    if (blob_path_for_digest(digest, from) != 0 || !plat_is_file(from)) {
        set_error(REG_ERR_BLOB_NOT_FOUND, "blob not found: %s", digest);
        return -1;
    }
    if (quarantine_dir(dir) != 0 || mkdirs(dir) != 0) {
        set_error(REG_ERR_INTERNAL, "cannot create quarantine directory: %s", dir);
        return -1;
    }
    const char *hex = digest_hex(digest);
    /* Never replaces: an earlier quarantined copy stays for comparison. */
    for (int n = 0; n <= kQuarantineTries; ++n) {
        char name[DIGEST_HEX_CAP + 8];
        if (n == 0)
            copy_cut(name, sizeof name, hex);
        else
            std::snprintf(name, sizeof name, "%s.%d", hex, n);
        // A joined path that does not fit ends the search and falls through to the generic error.
        if (path_join(to, dir, name) != 0) break;
        // A name that already exists is passed over.
        if (plat_stat(to, nullptr) == 0) continue;
        // The no-replace rename guards against a copy that appears between the stat and the
        // rename; if the rename fails, the next name is tried.
        if (plat_rename_noreplace(from, to) == 0) {
            usage_forget();
            // The blob has already moved at this point, so this error still leaves it quarantined.
            if (std::strlen(to) >= out_path_size) {
                set_error(REG_ERR_INTERNAL, "path buffer too small");
                return -1;
            }
            std::memcpy(out_path, to, std::strlen(to) + 1);
            return 0;
        }
        // A failed rename whose source has vanished, for example taken by another process, is
        // reported as not found rather than tried under more names.
        if (!plat_is_file(from)) {
            set_error(REG_ERR_BLOB_NOT_FOUND, "blob not found: %s", digest);
            return -1;
        }
    }
    // Reached when all 101 names are taken or a path did not fit.
    set_error(REG_ERR_INTERNAL, "cannot move blob into quarantine: %s", from);
    return -1;
}

// Collects every digest that this repository's stored manifest bodies name, across all algorithms,
// and visits each distinct one once in sorted order. If out_unread is given, it receives the count
// of unreadable or unparsable bodies, plus one if the set dropped entries.
extern "C" int reg_repo_digests(const char *repo_name, reg_digest_visit_fn fn, void *ctx,
                                int *out_unread)
{
    if (out_unread) *out_unread = 0;
    if (check_repo_op(repo_name && fn, repo_name, true) != 0) return -1;
    char dir[kPathCap], body_path[kPathCap], digest[DIGEST_TEXT_CAP];
    dir_listing_full listing;
    digest_set set;
    int unread = 0;
    for (digest_algorithm algorithm : kAlgorithms) {
        if (manifest_body_dir(repo_name, algorithm, dir) != 0 ||
            list_dir_full(dir, &listing) != 0) {
            /* Bodies of other algorithms have a directory only once pushed. */
            if (algorithm != DIGEST_SHA256 && !plat_is_dir(dir)) continue;
            set_error(REG_ERR_INTERNAL, "cannot list manifests of repository: %s", repo_name);
            return -1;
        }
        for (int i = 0; i < listing.count(); ++i) {
            if (listing.is_dir(i) || digest_of_name(algorithm, listing.name(i), digest) != 0)
                continue;
            size_t len = 0;
            plat_heap_ptr<char> body;
            if (manifest_body_path(repo_name, digest, body_path) == 0)
                body.reset(read_file_alloc(body_path, &len));
            // A body whose path cannot be formed or whose file cannot be read leaves body null,
            // which also yields a null document.
            plat_json_doc doc(body ? yyjson_read_opts(body.get(), len, 0, nullptr, nullptr)
                                   : nullptr);
            if (!doc) {
                ++unread;
                continue;
            }
            gc_add_manifest_digests(&set, yyjson_doc_get_root(doc.get()));
        }
    }
    // Dropped entries add one in total, however many were lost.
    if (set.dropped) ++unread;
    if (out_unread) *out_unread = unread;
    // Sorting places duplicates side by side; for example, a, a, b is visited as a, b.
    digest_set_sort(&set);
    for (int i = 0; i < set.count; ++i) {
        if (i > 0 && std::strcmp(set.items[i], set.items[i - 1]) == 0) continue;
        // A nonzero return from the visitor stops the visits, but the call still returns 0.
        if (fn(ctx, set.items[i]) != 0) break;
    }
    return 0;
}
