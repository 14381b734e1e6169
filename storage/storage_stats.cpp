/*
 * storage_stats.cpp - the storage statistics document.
 */
#include <cinttypes>
#include <cstdio>

#include <yyjson.h>

#include "plat_json.h"
#include "reg_version.h"
#include "storage_internal.h"

using namespace storage;

namespace
{

// Holds the saved counts line; counts_make saves nothing if the line would reach this size.
constexpr size_t kCountsCap = 256;    /* one short line */
// A stamp up to 5 s ahead of now is still believed; with now 100, a stamp of 106 gives -6, below
// -5, and forces a recount.
constexpr int64_t kClockSkewSecs = 5; /* a count this far ahead is believed */

struct repo_counts {
    // -1 marks a value not yet known; counts_read succeeds only when all three are 0 or more.
    int64_t counted_at = -1, repositories = -1, tags = -1;
};

// Only a non-negative integer member is returned; a missing member or any other type gives -1.
int64_t field(yyjson_val *root, const char *key)
{
    yyjson_val *v = yyjson_obj_get(root, key);
    return yyjson_is_int(v) && yyjson_get_sint(v) >= 0 ? yyjson_get_sint(v) : -1;
}

// False when the file cannot be read or any of the three values is missing or negative, which
// makes the caller count afresh.
bool counts_read(repo_counts *out)
{
    char path[kPathCap], text[kCountsCap];
    size_t len = 0;
    if (repo_counts_path(path) != 0 || plat_read_file(path, text, sizeof text, &len) != 0)
        return false;
    const plat_json_doc doc(yyjson_read_opts(text, len, 0, nullptr, nullptr));
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    out->counted_at = field(root, "counted_at");
    out->repositories = field(root, "repositories");
    out->tags = field(root, "tags");
    return out->counted_at >= 0 && out->repositories >= 0 && out->tags >= 0;
}

/* The one repository walk; saved for the next reader, best effort. */
void counts_make(repo_counts *out)
{
    // The time is taken before the walk, so the stamp is never later than the counts it covers.
    out->counted_at = plat_time();
    repo_list repos;
    // If collecting fails, both counts are 0 rather than -1, so the saved line still reads back as
    // valid.
    out->repositories = out->tags = 0;
    if (repos.collect() == 0) {
        out->repositories = repos.count();
        out->tags = count_tags_of(repos.names(), repos.count());
    }
    char dir[kPathCap], path[kPathCap], text[kCountsCap];
    const int n = std::snprintf(text, sizeof text,
                                "{\"counted_at\":%" PRId64 ",\"repositories\":%" PRId64
                                ",\"tags\":%" PRId64 "}\n",
                                out->counted_at, out->repositories, out->tags);
    // A cut line is never saved, and the directory is made only when absent; any failure here just
    // skips saving, while out already holds the fresh counts.
    if (n < 0 || static_cast<size_t>(n) >= sizeof text || usage_dir(dir) != 0 ||
        (!plat_is_dir(dir) && mkdirs(dir) != 0) || repo_counts_path(path) != 0)
        return;
    write_file_atomic(path, text, static_cast<size_t>(n));
}

} // namespace

/* One repository walk serves both the repository and the tag count. */
extern "C" const char *reg_storage_get_stats_json(void)
{
    if (!s_ready) {
        set_error(REG_ERR_INTERNAL, "%s", kNotInitialized);
        return nullptr;
    }
    // This walks the repositories on every call, unlike reg_store_figures_get, which reuses saved
    // counts.
    repo_list repos;
    int repo_count = 0, tag_count = 0;
    if (repos.collect() == 0) {
        repo_count = repos.count();
        tag_count = count_tags_of(repos.names(), repos.count());
    }
    int blob_count = 0;
    int64_t blob_bytes = usage_count(&blob_count); /* renews the quota's snapshot */
    int64_t upload_bytes = 0;
    int upload_count = count_uploads(&upload_bytes);

    std::snprintf(s_result, kResultCap,
                  "{\"version\":\"%s\",\"repositories\":%d,\"tags\":%d,\"blobs\":%d,"
                  "\"blob_bytes\":%lld,\"active_uploads\":%d,\"upload_bytes\":%lld}",
                  REGISTRY_VERSION, repo_count, tag_count, blob_count,
                  static_cast<long long>(blob_bytes), upload_count,
                  static_cast<long long>(upload_bytes));
    return s_result;
}

extern "C" const char *reg_storage_version(void)
{
    return REGISTRY_VERSION;
}

extern "C" int reg_store_figures_get(int64_t max_age_seconds, reg_store_figures *out)
{
    if (!out || !s_ready) {
        set_error(REG_ERR_INTERNAL, "%s", out ? kNotInitialized : "NULL argument");
        return -1;
    }
    *out = reg_store_figures{};
    repo_counts c;
    const int64_t now = plat_time();
    // Saved counts are reused only while their age is below max_age_seconds; with 60, counts 40 s
    // old are kept and counts 60 s old are remade.
    if (!counts_read(&c) || now - c.counted_at < -kClockSkewSecs ||
        now - c.counted_at >= max_age_seconds)
        counts_make(&c);
    out->repositories = c.repositories;
    out->tags = c.tags;
    out->counted_at = c.counted_at;
    reg_usage usage;
    if (reg_usage_get(max_age_seconds, &usage) == 0) {
        out->blobs = usage.blobs;
        out->blob_bytes = usage.blob_bytes;
        out->blobs_counted_at = usage.counted_at;
    }
    // Uploads are counted afresh on every call, with no saved copy.
    out->uploads = count_uploads(&out->upload_bytes);
    return 0;
}
