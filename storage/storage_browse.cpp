/*
 * storage_browse.cpp - what the repository browser keeps under R/_browse,
 * so its pages cost what they show, not the whole store:
 *   stamp/ENC         a text renewed by every change of the repository's
 *                     manifests or tags (its mtime: the last change);
 *   summary/ENC.json  the browser's summary, valid while its stamp is;
 *   pushed/DAY/ENC    one empty file per repository in the day (UTC,
 *                     YYYYMMDD) of its last push: newest first without
 *                     opening any repository.
 * ENC is the repository name with '/' as '+' (never in a name). Failures
 * here never fail a push: the browser recomputes what it cannot trust.
 */
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <algorithm>

#include "storage_internal.h"

using namespace storage;

namespace
{

// Room for one stamp text: a decimal time, a process id and twelve hex digits, with two spaces
// between them.
constexpr size_t kStampCap = 96;

/* R/_browse/A[/B]; path_join cannot extend its own output in place. */
int browse_path(char *out, const char *a, const char *b = nullptr)
{
    // With b, R/_browse/A goes into mid first and B is joined onto it, so browse_path(out,
    // "summary", "team+app.json") yields R/_browse/summary/team+app.json.
    char top[kPathCap], mid[kPathCap];
    if (path_join(top, s_root, "_browse") != 0) return -1;
    if (!b) return path_join(out, top, a);
    return path_join(mid, top, a) != 0 ? -1 : path_join(out, mid, b);
}

void encode(const char *repo, char *out) /* kRepoNameCap bytes */
{
    size_t i = 0;
    // Stops at kRepoNameCap - 1 bytes, so out is always terminated; "team/app" becomes "team+app",
    // and a backslash becomes '+' too.
    for (; repo[i] && i + 1 < kRepoNameCap; ++i)
        out[i] = repo[i] == '/' || repo[i] == '\\' ? '+' : repo[i];
    out[i] = '\0';
}

void decode(char *name)
{
    for (; *name; ++name)
        if (*name == '+') *name = '/';
}

void day_of(int64_t t, char *out) /* 9 bytes */
{
    struct tm tm;
    // A time that cannot be split into a date falls into the day "00000000", so such entries still
    // share one directory.
    if (plat_gmtime(t, &tm) != 0) {
        copy_cut(out, 9, "00000000");
        return;
    }
    // Each field is reduced to its printed width, so the eight digits always fit the 9-byte buffer
    // without truncation.
    const unsigned y = static_cast<unsigned>(tm.tm_year + 1900) % 10000u,
                   m = static_cast<unsigned>(tm.tm_mon + 1) % 100u,
                   d = static_cast<unsigned>(tm.tm_mday) % 100u;
    std::snprintf(out, 9, "%04u%02u%02u", y, m, d);
}

bool valid_name(const char *repo)
{
    // Null, empty and overlong names are refused before repo_name_valid sees them.
    return repo && *repo && std::strlen(repo) <= kRepoNameMax && repo_name_valid(repo);
}

/* The time a stamp text begins with (0 when none). */
int64_t stamp_time(const char *text)
{
    // Reads the leading decimal seconds; an empty text, as left when no stamp could be read, gives
    // 0.
    return std::strtoll(text, nullptr, 10);
}

// Adding makes the day directory as needed and sets the file's mtime to when, the order
// reg_repos_by_push sorts by; removing also tries the day directory. Every failure is ignored.
void day_entry(const char *enc, int64_t when, bool add)
{
    char day[9], dir[kPathCap], file[kPathCap];
    day_of(when, day);
    if (browse_path(dir, "pushed", day) != 0 || path_join(file, dir, enc) != 0) return;
    if (!add) {
        plat_remove(file);
        plat_rmdir(dir); /* only when emptied */
        return;
    }
    place_in_dir(dir, [&] { return write_file(file, "", 0); });
    plat_set_mtime(file, when);
}

} // namespace

void storage::repo_changed(const char *repo, bool pushed)
{
    if (!s_ready || !valid_name(repo)) return;
    char enc[kRepoNameCap], dir[kPathCap], path[kPathCap], old[kStampCap] = "";
    encode(repo, enc);
    if (browse_path(dir, "stamp") != 0 || path_join(path, dir, enc) != 0) return;
    // The previous stamp is read before it is replaced: its time is the last change, and it picks
    // the day entry to drop.
    read_file(path, old, sizeof old, nullptr);
    const int64_t now = plat_time();
    // The pid and random bytes make two stamps written in the same second by different processes
    // differ; if no random bytes arrive, r stays zero.
    unsigned char r[6] = {};
    plat_random_bytes(r, sizeof r);
    char text[kStampCap];
    std::snprintf(text, sizeof text, "%lld %ld %02x%02x%02x%02x%02x%02x", (long long)now,
                  plat_pid(), r[0], r[1], r[2], r[3], r[4], r[5]);
    // Written atomically, so a reader sees the old stamp or the new one, never part of one.
    place_in_dir(dir, [&] { return write_file_atomic(path, text, std::strlen(text)); });
    if (!pushed) return;
    const int64_t before = stamp_time(old);
    char d0[9], d1[9];
    day_of(before, d0);
    day_of(now, d1);
    // Only a different day drops the old entry: for example, a change the day before moves the
    // entry to today's directory, while a second push on the same day just refreshes the file's
    // mtime.
    if (before > 0 && std::strcmp(d0, d1) != 0) day_entry(enc, before, false);
    day_entry(enc, now, true);
}

void storage::repo_forget(const char *repo)
{
    if (!s_ready || !valid_name(repo)) return;
    char enc[kRepoNameCap], path[kPathCap], old[kStampCap] = "";
    encode(repo, enc);
    if (browse_path(path, "stamp", enc) == 0) {
        read_file(path, old, sizeof old, nullptr);
        plat_remove(path);
    }
    // The day entry is found through the stamp's time, so it is looked for only when a stamp with
    // a time was read.
    if (stamp_time(old) > 0) day_entry(enc, stamp_time(old), false);
    std::string json = std::string(enc) + ".json";
    if (browse_path(path, "summary", json.c_str()) == 0) plat_remove(path);
}

extern "C" int reg_repo_stamp(const char *repo, char *out, size_t out_size)
{
    // out is emptied first; a missing stamp file still returns 0 with an empty text.
    if (!out || out_size == 0) return -1;
    out[0] = '\0';
    if (!s_ready || !valid_name(repo)) return -1;
    char enc[kRepoNameCap], path[kPathCap];
    encode(repo, enc);
    if (browse_path(path, "stamp", enc) != 0) return -1;
    if (read_file(path, out, out_size, nullptr) != 0) out[0] = '\0';
    return 0;
}

extern "C" int reg_repo_touch(const char *repo)
{
    if (!s_ready || !valid_name(repo)) return -1;
    // Renews the stamp only; the push-day index is not touched.
    storage::repo_changed(repo, false);
    return 0;
}

extern "C" const char *reg_repo_summary_get(const char *repo)
{
    if (!s_ready || !valid_name(repo)) return nullptr;
    char enc[kRepoNameCap], path[kPathCap];
    encode(repo, enc);
    std::string json = std::string(enc) + ".json";
    if (browse_path(path, "summary", json.c_str()) != 0) return nullptr;
    // The text lands in the shared s_result, cut to kResultCap - 1 bytes, and is valid until
    // s_result is written again.
    if (read_file(path, s_result, kResultCap, nullptr) != 0) return nullptr;
    return s_result;
}

extern "C" int reg_repo_summary_put(const char *repo, const char *json)
{
    if (!s_ready || !valid_name(repo) || !json) return -1;
    char enc[kRepoNameCap], dir[kPathCap], path[kPathCap];
    encode(repo, enc);
    std::string name = std::string(enc) + ".json";
    if (browse_path(dir, "summary") != 0 || path_join(path, dir, name.c_str()) != 0) return -1;
    return place_in_dir(dir, [&] { return write_file_atomic(path, json, std::strlen(json)); }) ==
                   placed::ok
               ? 0
               : -1;
}

extern "C" int reg_repo_pushed_note(const char *repo, int64_t when)
{
    // Records a push day for an arbitrary positive time without renewing the stamp.
    if (!s_ready || !valid_name(repo) || when <= 0) return -1;
    char enc[kRepoNameCap];
    encode(repo, enc);
    day_entry(enc, when, true);
    return 0;
}

extern "C" int reg_pushed_index_ready(void)
{
    char path[kPathCap];
    // Ready only once the "indexed" marker file exists.
    return s_ready && browse_path(path, "indexed") == 0 && plat_is_file(path) ? 1 : 0;
}

extern "C" int reg_pushed_index_mark(void)
{
    char dir[kPathCap], path[kPathCap];
    if (!s_ready || path_join(dir, s_root, "_browse") != 0 || path_join(path, dir, "indexed") != 0)
        return -1;
    return place_in_dir(dir, [&] { return write_file(path, "1\n", 2); }) == placed::ok ? 0 : -1;
}

extern "C" int reg_repos_by_push(reg_pushed_visit_fn fn, void *ctx)
{
    if (!s_ready || !fn) return -1;
    char top[kPathCap];
    if (browse_path(top, "pushed") != 0) return -1;
    dir_listing_full days;
    // A missing or unreadable pushed directory is reported as an empty result, not a failure.
    if (list_dir_full(top, &days) != 0) return 0; /* nothing pushed yet */
    std::vector<std::string> day_names;
    for (int i = 0; i < days.count(); ++i)
        if (days.is_dir(i)) day_names.emplace_back(days.name(i));
    // Day names are fixed-width YYYYMMDD digits, so a reverse byte sort puts the newest day first.
    std::sort(day_names.rbegin(), day_names.rend());
    struct entry {
        int64_t mtime;
        std::string name;
    };
    for (const std::string &day : day_names) {
        char dir[kPathCap];
        if (path_join(dir, top, day.c_str()) != 0) continue;
        plat_dir_ptr d(plat_dir_open(dir));
        if (!d) continue;
        std::vector<entry> entries;
        const char *name;
        int is_dir;
        while (plat_dir_next(d.get(), &name, &is_dir)) {
            plat_file_info info;
            if (is_dir || name[0] == '.' || plat_dir_entry_info(d.get(), &info) != 0) continue;
            entries.push_back({info.mtime, name});
        }
        d.reset();
        // Within one day, the newest mtime comes first; equal times are ordered by encoded name.
        std::sort(entries.begin(), entries.end(), [](const entry &a, const entry &b) {
            return a.mtime != b.mtime ? a.mtime > b.mtime : a.name < b.name;
        });
        for (entry &e : entries) {
            decode(&e.name[0]);
            // The name is decoded in place before the visit; a nonzero return from fn ends the
            // walk, which still reports 0.
            if (fn(ctx, e.name.c_str(), e.mtime) != 0) return 0;
        }
    }
    return 0;
}

extern "C" int reg_tag_moved(const char *repo, const char *tag, int64_t *out_time)
{
    // The tag file's mtime is taken as the time the tag last moved.
    if (!s_ready || !valid_name(repo) || !tag || !tag_valid(tag) || !out_time) return -1;
    char path[kPathCap];
    plat_file_info info;
    if (manifest_tag_path(repo, tag, path) != 0 || plat_stat(path, &info) != 0) return -1;
    *out_time = info.mtime;
    return 0;
}
