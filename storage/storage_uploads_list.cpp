/*
 * storage_uploads_list.cpp - the uploads in progress with their size and
 * age, for the status page: an upload that stopped growing long ago is one
 * a client abandoned.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "storage_internal.h"

using namespace storage;

namespace
{
constexpr char kPartSuffix[] = ".part";
}

extern "C" const char *reg_uploads_json(int64_t now, int max)
{
    return reg_uploads_json_oldest(now, 0, max);
}

extern "C" const char *reg_uploads_json_oldest(int64_t now, int skip, int max)
{
    if (!s_ready) {
        set_error(REG_ERR_INTERNAL, "%s", kNotInitialized);
        return nullptr;
    }
    dir_listing_full l;
    char dir[kPathCap], path[kPathCap];
    if (uploads_dir(dir) != 0 || list_dir_full(dir, &l) != 0) {
        set_error(REG_ERR_INTERNAL, "uploads cannot be listed");
        return nullptr;
    }
    struct upload {
        const char *name;
        int64_t size, mtime;
    };
    std::vector<upload> ups;
    constexpr size_t suf = sizeof kPartSuffix - 1;
    int total = 0;
    for (int i = 0; i < l.count(); ++i) {
        const char *name = l.name(i);
        size_t len = std::strlen(name);
        if (l.is_dir(i) || len <= suf || std::strcmp(name + len - suf, kPartSuffix) != 0) continue;
        /* Counted even when it cannot be shown: the total is every upload. */
        ++total;
        plat_file_info fi;
        if (path_join(path, dir, name) != 0 || plat_stat(path, &fi) != 0) continue;
        try {
            ups.push_back({name, fi.size, fi.mtime});
        } catch (...) {
            set_error(REG_ERR_INTERNAL, "out of memory");
            return nullptr;
        }
    }
    /* The longest idle first: those are the ones a client abandoned. */
    std::sort(ups.begin(), ups.end(), [](const upload &a, const upload &b) {
        return a.mtime != b.mtime ? a.mtime < b.mtime : std::strcmp(a.name, b.name) < 0;
    });
    size_t at = static_cast<size_t>(std::snprintf(s_result, kResultCap, "{\"uploads\":["));
    int shown = 0;
    for (size_t k = skip > 0 ? static_cast<size_t>(skip) : 0; k < ups.size() && shown < max; ++k) {
        const char *name = ups[k].name;
        /* An id is the engine's own (hex and dashes); escaped all the same.
         * The suffix escapes to itself, so the escaped name less its last
         * bytes is the escaped id. */
        if (at + json_escaped_len(name) + 96 >= kResultCap) break;
        at += static_cast<size_t>(
            std::snprintf(s_result + at, kResultCap - at, "%s{\"id\":\"", shown ? "," : ""));
        at += json_escape_append(s_result + at, kResultCap - at, name) - suf;
        int64_t age = now > ups[k].mtime ? now - ups[k].mtime : 0;
        at += static_cast<size_t>(std::snprintf(
            s_result + at, kResultCap - at, "\",\"bytes\":%lld,\"idle_seconds\":%lld}",
            static_cast<long long>(ups[k].size), static_cast<long long>(age)));
        ++shown;
    }
    std::snprintf(s_result + at, kResultCap - at, "],\"total\":%d}", total);
    return s_result;
}
