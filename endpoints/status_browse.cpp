/*
 * status_browse.cpp - the repository browser: the repositories (paged,
 * filtered, by name or last push), one repository's tags and one
 * manifest. HTML for browsers, JSON for programs (?format=json), both
 * from one document. Lists show only what the caller may pull.
 *
 * Cost: a page reads what it shows. The list's numbers come from a
 * summary kept per repository (reg_repo_summary_*), renewed when the
 * repository's stamp changed; the last-push order from the by-day index.
 */
#include "oci_common.h"
#include "v2_auth.h"
#include "reg_storage.h"
#include "plat_json.h"
#include "platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <yyjson.h>

namespace
{

// Names asked of the catalog per request in each_repository; a full walk takes as many requests as
// it needs to reach the end.
constexpr int kCatalogChunk = 5000;
// 4194304 is 4 × 1024 × 1024 bytes; load_config returns an empty document for anything larger, so
// such an image shows no platform or created time.
constexpr size_t kConfigMax = 4194304; /* a config larger than this is not summarised */
constexpr char kRoot[] = "/status/repositories";

// Set by who_may_see from the identified caller; stays empty when nobody could be identified, and
// visible then asks the rules about the empty user.
char g_user[TV_CONFIG_USER_CAP] = "";
// Starts true, so with access control switched off every repository is listed; who_may_see clears
// it for a caller who is not an explicit admin.
bool g_all = true; /* the caller may see every repository */

// An empty query value counts as absent, so "?q=" behaves like no q at all.
const char *query_or(const char *name, const char *fallback)
{
    const char *v = cgi_query(name);
    return v && *v ? v : fallback;
}

/* Explicit admins see everything; anyone else what the rules let them pull. */
void who_may_see(void)
{
    // When access control is off the function returns at once, leaving g_all true and g_user
    // empty.
    const tv_settings *cfg = tv_config();
    if (!tv_config_access_control(cfg)) return;
    registry_caller caller;
    // A caller who cannot be identified sees only what the rules grant the empty user name.
    if (registry_auth_identify(&caller, nullptr, 0) != REGISTRY_AUTH_OK) {
        g_all = false;
        return;
    }
    snprintf(g_user, sizeof g_user, "%s", caller.user);
    // Admin status counts only when an admin list is configured; otherwise even an identified
    // caller is filtered by pull rights.
    g_all = cfg->admins_set && registry_is_admin(cfg, g_user);
}

bool visible(const char *repo)
{
    // The pull bit decides; any other right alone does not make a repository visible.
    return g_all || (registry_rights(tv_config(), g_user, repo) & TV_ACTION_PULL);
}

const char *str(yyjson_val *obj, const char *key)
{
    // Null when the key is missing, when obj is null, or when the value is not a string, so
    // callers test the result before using it.
    return yyjson_get_str(yyjson_obj_get(obj, key));
}

void fmt_time(int64_t t, char *out, size_t cap)
{
    struct tm tm;
    // Zero or negative stamps, meaning no push time is known, and failed conversions both print
    // "-".
    if (t <= 0 || plat_gmtime(t, &tm) != 0) {
        snprintf(out, cap, "-");
        return;
    }
    strftime(out, cap, "%Y-%m-%d %H:%M:%S UTC", &tm);
}

/* A manifest of repo by tag or digest, copied out of the engine's buffer. */
struct manifest {
    std::string digest, type;
    plat_json_doc doc;
    // Null when the body did not parse, so callers pass a null root on to yyjson, whose getters
    // then return null.
    yyjson_val *root() const { return doc ? yyjson_doc_get_root(doc.get()) : nullptr; }
    // Decided only by "manifests" being an array; anything else is treated as an image manifest.
    bool is_index() const { return yyjson_is_arr(yyjson_obj_get(root(), "manifests")); }
};

bool load_manifest(const char *repo, const char *ref, manifest *out)
{
    char type[REG_CONTENT_TYPE_CAP] = "", digest[DIGEST_TEXT_CAP] = "";
    const char *body = reg_manifest_get(repo, ref, type, digest);
    // No body means the reference is unknown in repo.
    if (!body) return false;
    out->doc.reset(yyjson_read(body, strlen(body), 0));
    out->digest = digest;
    out->type = type;
    // digest and type are filled even when the body does not parse as an object; the false return
    // still tells the caller to skip it.
    return yyjson_is_obj(out->root());
}

/* The image config blob, parsed; null when absent or too large. */
plat_json_doc load_config(const char *digest)
{
    char path[REG_PATH_CAP];
    int64_t size = 0;
    // A missing or malformed digest, a blob that cannot be found, or one above kConfigMax all give
    // an empty document instead of an error.
    if (!digest || !oci_valid_digest(digest) ||
        reg_blob_locate(digest, path, sizeof path, &size) != 0 || size < 0 ||
        size > static_cast<int64_t>(kConfigMax))
        return plat_json_doc();
    // One byte beyond the stored size, so the read buffer holds the whole blob.
    std::vector<char> buf(static_cast<size_t>(size) + 1);
    size_t len = 0;
    if (plat_read_file(path, buf.data(), buf.size(), &len) != 0) return plat_json_doc();
    return plat_json_doc(yyjson_read(buf.data(), len, 0));
}

/* Config and layers of an image manifest into blobs (digest -> size);
 * returns their sum. */
int64_t image_blobs(yyjson_val *root, std::map<std::string, int64_t> *blobs)
{
    // total counts each descriptor, while the map keeps one entry per digest. Example: config of
    // 1000 bytes plus two layers of 5000 bytes sharing one digest gives 11000 returned but two map
    // entries summing 6000.
    int64_t total = 0;
    auto add = [&](yyjson_val *d) {
        const char *dg = str(d, "digest");
        // Descriptors without a digest add nothing to either result.
        if (!dg) return;
        total += plat_json_num(d, "size");
        if (blobs) (*blobs)[dg] = plat_json_num(d, "size");
    };
    yyjson_val *config = yyjson_obj_get(root, "config");
    // A config that is not an object is skipped; layers that are absent or not an array add
    // nothing, as the loop then runs zero times.
    if (yyjson_is_obj(config)) add(config);
    size_t i, n;
    yyjson_val *l;
    yyjson_arr_foreach(yyjson_obj_get(root, "layers"), i, n, l) add(l);
    return total;
}

std::string platform_of(yyjson_val *p)
{
    // Missing parts read "unknown"; variant is appended only when present, e.g. "linux/arm64/v8"
    // or "unknown/unknown".
    std::string s = str(p, "os") ? str(p, "os") : "unknown";
    s += "/";
    s += str(p, "architecture") ? str(p, "architecture") : "unknown";
    if (str(p, "variant")) s += std::string("/") + str(p, "variant");
    return s;
}

/* The stored summary of repo: tag count, last push, distinct blob bytes.
 * Recomputed (reading every tagged manifest of repo) when the stamp it
 * was made under is not the repository's stamp now. */
struct summary {
    // pushed is the newest tag-move time in seconds (0 when none is known); bytes counts each
    // distinct blob once across the whole repository.
    int64_t tags = 0, pushed = 0, bytes = 0;
};

summary compute_summary(const char *repo)
{
    summary s;
    std::vector<std::string> tags;
    {
        // The full tag list, not one page, since the summary covers every tag.
        const char *json = reg_tags_list_json(repo);
        const plat_json_doc d(json ? yyjson_read(json, strlen(json), 0) : nullptr);
        size_t i, n;
        yyjson_val *t;
        yyjson_arr_foreach(yyjson_obj_get(d ? yyjson_doc_get_root(d.get()) : nullptr, "tags"), i, n,
                           t) if (yyjson_get_str(t)) tags.emplace_back(yyjson_get_str(t));
    }
    std::map<std::string, int64_t> blobs;
    std::set<std::string> seen;
    for (const std::string &tag : tags) {
        // Every listed tag counts, including those whose manifest later fails to load.
        ++s.tags;
        int64_t moved = 0;
        // pushed becomes the latest move time over all tags, also those sharing a manifest.
        if (reg_tag_moved(repo, tag.c_str(), &moved) == 0 && moved > s.pushed) s.pushed = moved;
        manifest m;
        // seen skips a manifest already read through another tag, so two tags on one digest cost
        // one read.
        if (!load_manifest(repo, tag.c_str(), &m) || !seen.insert(m.digest).second) continue;
        if (!m.is_index()) {
            image_blobs(m.root(), &blobs);
            continue;
        }
        size_t i, n;
        yyjson_val *c;
        // Each child of an index is read once: seen also holds children already met through other
        // indexes or tags.
        yyjson_arr_foreach(yyjson_obj_get(m.root(), "manifests"), i, n, c)
        {
            const char *dg = str(c, "digest");
            manifest child;
            // Children that are themselves indexes are read but only their config and layers,
            // which they lack, are added.
            if (!dg || !seen.insert(dg).second || !oci_valid_digest(dg) ||
                !load_manifest(repo, dg, &child))
                continue;
            image_blobs(child.root(), &blobs);
        }
    }
    // Summing the map counts shared layers once: two images sharing a 5000-byte layer add 5000,
    // not 10000.
    for (const auto &b : blobs)
        s.bytes += b.second;
    return s;
}

summary repo_summary(const char *repo)
{
    char stamp[128] = "";
    reg_repo_stamp(repo, stamp, sizeof stamp);
    // An empty stamp marks a repository never touched under the stamp scheme; touching it creates
    // one.
    const bool fresh_stamp = !*stamp;
    if (fresh_stamp) {
        reg_repo_touch(repo);
        reg_repo_stamp(repo, stamp, sizeof stamp);
    }
    // Without a stamp nothing can be trusted or saved, so the summary is recomputed on every call.
    if (*stamp) {
        const char *saved = reg_repo_summary_get(repo);
        const plat_json_doc d(saved ? yyjson_read(saved, strlen(saved), 0) : nullptr);
        yyjson_val *r = d ? yyjson_doc_get_root(d.get()) : nullptr;
        // The saved summary is used only when it was made under the current stamp; any change to
        // the stamp forces a recount.
        if (str(r, "stamp") && strcmp(str(r, "stamp"), stamp) == 0) {
            summary s;
            s.tags = plat_json_num(r, "tags");
            s.pushed = plat_json_num(r, "pushed");
            s.bytes = plat_json_num(r, "bytes");
            return s;
        }
    }
    summary s = compute_summary(repo);
    // The new summary is saved with the stamp it was computed under, so the next call can reuse it
    // until the stamp moves.
    if (*stamp) {
        const plat_json_mut_doc d(yyjson_mut_doc_new(nullptr));
        if (d) {
            yyjson_mut_val *r = yyjson_mut_obj(d.get());
            yyjson_mut_doc_set_root(d.get(), r);
            yyjson_mut_obj_add_strcpy(d.get(), r, "stamp", stamp);
            yyjson_mut_obj_add_int(d.get(), r, "tags", s.tags);
            yyjson_mut_obj_add_int(d.get(), r, "pushed", s.pushed);
            yyjson_mut_obj_add_int(d.get(), r, "bytes", s.bytes);
            char *text = yyjson_mut_write(d.get(), 0, nullptr);
            if (text) reg_repo_summary_put(repo, text);
            free(text);
        }
    }
    /* A repository from before the push index: filed by its newest tag. */
    if (fresh_stamp && s.pushed > 0) reg_repo_pushed_note(repo, s.pushed);
    return s;
}

// Key names here are what list_page and repo_page read back: tag_count, pushed and size.
void add_summary(yyjson_mut_doc *doc, yyjson_mut_val *obj, const summary &s)
{
    yyjson_mut_obj_add_int(doc, obj, "tag_count", s.tags);
    yyjson_mut_obj_add_int(doc, obj, "pushed", s.pushed);
    yyjson_mut_obj_add_int(doc, obj, "size", s.bytes);
}

/* Every repository name in order, chunk by chunk; fn returns false to stop. */
template <class Fn> void each_repository(const char *after, Fn &&fn)
{
    // Walking starts after the given name; an empty cursor is passed as null, meaning from the
    // first name.
    std::string cursor = after ? after : "";
    for (;;) {
        int more = 0;
        char last[REG_REPO_NAME_CAP] = "";
        const char *json = reg_catalog_json_page(
            kCatalogChunk, cursor.empty() ? nullptr : cursor.c_str(), &more, last, sizeof last);
        const plat_json_doc d(json ? yyjson_read(json, strlen(json), 0) : nullptr);
        size_t i, n;
        yyjson_val *v;
        yyjson_arr_foreach(
            yyjson_obj_get(d ? yyjson_doc_get_root(d.get()) : nullptr, "repositories"), i, n, v)
        {
            if (yyjson_get_str(v) && !fn(yyjson_get_str(v))) return;
        }
        // Stops when the store says no more or gives no last name to continue from, which also
        // prevents looping on the same page.
        if (!more || !*last) return;
        cursor = last;
    }
}

/* ---- the documents ---------------------------------------------------- */

yyjson_mut_doc *new_doc(yyjson_mut_val **root)
{
    // Returns null only when allocation fails; the root is always an empty object otherwise.
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, *root);
    return doc;
}

yyjson_mut_doc *list_doc(void)
{
    yyjson_mut_val *root;
    yyjson_mut_doc *doc = new_doc(&root);
    if (!doc) return nullptr;
    // n is the page length; names collects at most n and the n+1th visible match only sets more.
    const int n = oci_html_page_size();
    const std::string q = query_or("q", "");
    const char *last = query_or("last", nullptr);
    // Any sort value other than "pushed" is treated as by-name, and the echoed value is normalised
    // to one of the two.
    const bool by_push = strcmp(query_or("sort", "name"), "pushed") == 0;
    yyjson_mut_obj_add_str(doc, root, "sort", by_push ? "pushed" : "name");
    yyjson_mut_obj_add_strcpy(doc, root, "q", q.c_str());
    std::vector<std::string> names;
    bool more = false;
    auto take = [&](const char *name) {
        // Seeing one more name than fits proves a further page exists; returning false ends the
        // walk.
        if (static_cast<int>(names.size()) == n) {
            more = true;
            return false;
        }
        names.emplace_back(name);
        return true;
    };
    if (!by_push) {
        /* Names are sorted: start just before the prefix, stop past it. */
        std::string start = last ? last : "";
        // The prefix with its last character lowered and '~' added sorts just before the first
        // match: q "web" gives start "wea~". A later last from the previous page takes over when
        // it sorts after that.
        if (!q.empty()) {
            std::string before = q;
            before.back() = static_cast<char>(before.back() - 1);
            before += '~';
            if (start < before) start = before;
        }
        each_repository(start.c_str(), [&](const char *name) {
            // Names before the prefix keep the walk going; the first name past it ends the walk,
            // since no later sorted name can match.
            if (strncmp(name, q.c_str(), q.size()) != 0) return strcmp(name, q.c_str()) < 0;
            // Invisible matches are passed over without counting toward the page.
            return !visible(name) || take(name);
        });
    } else {
        /* Once, for a store older than the index: file every repository. */
        if (!reg_pushed_index_ready()) {
            // repo_summary files each repository in the push index as a side effect, so this one
            // walk fills the index.
            each_repository(nullptr, [](const char *name) {
                repo_summary(name);
                return true;
            });
            reg_pushed_index_mark();
        }
        struct walk {
            // Names already met are dropped, so a repository reported more than once by the index
            // is listed only at its first place.
            std::set<std::string> seen;
            const std::string *q;
            const char *last;
            bool skipping;
            decltype(take) *add;
        } w{{}, &q, last, last != nullptr, &take};
        reg_repos_by_push(
            [](void *ctx, const char *repo, int64_t) -> int {
                walk &w = *static_cast<walk *>(ctx);
                if (!w.seen.insert(repo).second) return 0;
                if (w.skipping) {
                    // Skipping ends on the name equal to last, but that name itself is still
                    // passed over as it ended the previous page.
                    w.skipping = strcmp(repo, w.last) != 0;
                    return 0;
                }
                if (strncmp(repo, w.q->c_str(), w.q->size()) != 0 || !visible(repo)) return 0;
                // Entries for repositories no longer present are left out.
                if (reg_repo_exists(repo) != 1) return 0;
                // Returning 1 asks reg_repos_by_push to stop once the page is full.
                return (*w.add)(repo) ? 0 : 1;
            },
            &w);
    }
    yyjson_mut_val *arr = yyjson_mut_obj_add_arr(doc, root, "repositories");
    for (const std::string &name : names) {
        yyjson_mut_val *e = yyjson_mut_arr_add_obj(doc, arr);
        yyjson_mut_obj_add_strcpy(doc, e, "name", name.c_str());
        // Summaries are read only for the names on this page, keeping the cost to what the page
        // shows.
        add_summary(doc, e, repo_summary(name.c_str()));
    }
    // next_last is the last name shown, which becomes the next request's last parameter.
    if (more && !names.empty())
        yyjson_mut_obj_add_strcpy(doc, root, "next_last", names.back().c_str());
    return doc;
}

void add_referrers(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *repo, const char *digest)
{
    int truncated = 0;
    // The truncation flag is not passed on; the document lists whatever referrers came back.
    const char *json = reg_referrers_json(repo, digest, nullptr, &truncated);
    const plat_json_doc d(json ? yyjson_read(json, strlen(json), 0) : nullptr);
    yyjson_mut_val *arr = yyjson_mut_obj_add_arr(doc, obj, "referrers");
    size_t i, n;
    yyjson_val *r;
    yyjson_arr_foreach(yyjson_obj_get(d ? yyjson_doc_get_root(d.get()) : nullptr, "manifests"), i,
                       n, r)
    {
        yyjson_mut_val *e = yyjson_mut_arr_add_obj(doc, arr);
        yyjson_mut_obj_add_strcpy(doc, e, "digest", str(r, "digest") ? str(r, "digest") : "");
        // artifactType is preferred; a referrer without one shows its mediaType.
        const char *at = str(r, "artifactType") ? str(r, "artifactType") : str(r, "mediaType");
        yyjson_mut_obj_add_strcpy(doc, e, "artifact_type", at ? at : "");
        yyjson_mut_obj_add_int(doc, e, "size", plat_json_num(r, "size"));
    }
}

/* One image's size, platform and created time (from its config). */
void add_image(yyjson_mut_doc *doc, yyjson_mut_val *obj, yyjson_val *root)
{
    // Size is the plain sum of config and layer sizes, duplicates included.
    yyjson_mut_obj_add_int(doc, obj, "size", image_blobs(root, nullptr));
    const plat_json_doc config(load_config(str(yyjson_obj_get(root, "config"), "digest")));
    // Platform and created are set only when the config blob was found, small enough and a JSON
    // object.
    yyjson_val *c = config ? yyjson_doc_get_root(config.get()) : nullptr;
    if (yyjson_is_obj(c)) {
        yyjson_mut_obj_add_strcpy(doc, obj, "platform", platform_of(c).c_str());
        if (str(c, "created")) yyjson_mut_obj_add_strcpy(doc, obj, "created", str(c, "created"));
    }
}

yyjson_mut_doc *repo_doc(const char *repo)
{
    yyjson_mut_val *root;
    yyjson_mut_doc *doc = new_doc(&root);
    if (!doc) return nullptr;
    yyjson_mut_obj_add_strcpy(doc, root, "name", repo);
    // The repository-wide figures come from the stored summary, not from this page's tags.
    add_summary(doc, root, repo_summary(repo));
    // Used to build each tag's pull reference; without HTTP_HOST the reference names localhost.
    const char *host = cgi_env("HTTP_HOST", "localhost");
    yyjson_mut_obj_add_strcpy(doc, root, "host", host);
    int more = 0;
    char next[REG_TAG_CAP] = "";
    std::vector<std::string> tags;
    {
        // One page of tags, starting after the last query value when given.
        const char *json = reg_tags_list_json_page(
            repo, oci_html_page_size(), query_or("last", nullptr), &more, next, sizeof next);
        const plat_json_doc d(json ? yyjson_read(json, strlen(json), 0) : nullptr);
        size_t i, n;
        yyjson_val *t;
        yyjson_arr_foreach(yyjson_obj_get(d ? yyjson_doc_get_root(d.get()) : nullptr, "tags"), i, n,
                           t) if (yyjson_get_str(t)) tags.emplace_back(yyjson_get_str(t));
    }
    yyjson_mut_val *arr = yyjson_mut_obj_add_arr(doc, root, "tags");
    for (const std::string &tag : tags) {
        yyjson_mut_val *e = yyjson_mut_arr_add_obj(doc, arr);
        yyjson_mut_obj_add_strcpy(doc, e, "tag", tag.c_str());
        int64_t moved = 0;
        // moved is left out when the store has no move time for the tag.
        if (reg_tag_moved(repo, tag.c_str(), &moved) == 0)
            yyjson_mut_obj_add_int(doc, e, "moved", moved);
        // For example host "reg.example:5000", repo "team/app", tag "v1" give
        // "reg.example:5000/team/app:v1".
        const std::string pull = std::string(host) + "/" + repo + ":" + tag;
        yyjson_mut_obj_add_strcpy(doc, e, "pull", pull.c_str());
        manifest m;
        // A tag whose manifest cannot be read keeps only its name, moved time and pull reference;
        // it gets no referrers list.
        if (!load_manifest(repo, tag.c_str(), &m)) continue;
        yyjson_mut_obj_add_strcpy(doc, e, "digest", m.digest.c_str());
        yyjson_mut_obj_add_strcpy(doc, e, "media_type", m.type.c_str());
        if (!m.is_index()) {
            add_image(doc, e, m.root());
        } else {
            yyjson_mut_val *plats = yyjson_mut_obj_add_arr(doc, e, "platforms");
            size_t i, n;
            yyjson_val *c;
            yyjson_arr_foreach(yyjson_obj_get(m.root(), "manifests"), i, n, c)
            {
                // Every child gets a row with its digest and the index's platform even when its
                // manifest cannot be read.
                yyjson_mut_val *p = yyjson_mut_arr_add_obj(doc, plats);
                const char *dg = str(c, "digest");
                yyjson_mut_obj_add_strcpy(doc, p, "digest", dg ? dg : "");
                yyjson_mut_obj_add_strcpy(doc, p, "platform",
                                          platform_of(yyjson_obj_get(c, "platform")).c_str());
                manifest child;
                // Size and created come only from image children; a nested index adds nothing
                // beyond digest and platform.
                if (dg && oci_valid_digest(dg) && load_manifest(repo, dg, &child) &&
                    !child.is_index()) {
                    const std::string platform = platform_of(yyjson_obj_get(c, "platform"));
                    add_image(doc, p, child.root());
                    /* The index's word on the platform wins over the config's. */
                    yyjson_mut_obj_remove_key(p, "platform");
                    yyjson_mut_obj_add_strcpy(doc, p, "platform", platform.c_str());
                }
            }
        }
        add_referrers(doc, e, repo, m.digest.c_str());
    }
    // The store's next cursor is offered only when it says more tags follow.
    if (more && *next) yyjson_mut_obj_add_strcpy(doc, root, "next_last", next);
    return doc;
}

/* A descriptor's digest, media type and size into obj (empty when absent). */
yyjson_mut_val *add_descriptor(yyjson_mut_doc *doc, yyjson_mut_val *obj, yyjson_val *d)
{
    // Both fields fall back to empty text and the size to plat_json_num's result when the
    // descriptor lacks them.
    const char *digest = str(d, "digest"), *type = str(d, "mediaType");
    yyjson_mut_obj_add_strcpy(doc, obj, "digest", digest ? digest : "");
    yyjson_mut_obj_add_strcpy(doc, obj, "media_type", type ? type : "");
    yyjson_mut_obj_add_int(doc, obj, "size", plat_json_num(d, "size"));
    return obj;
}

yyjson_mut_val *copy_val(yyjson_mut_doc *doc, yyjson_val *v)
{
    // A null source becomes a JSON null so the caller always has a value to add.
    return v ? yyjson_val_mut_copy(doc, v) : yyjson_mut_null(doc);
}

yyjson_mut_doc *manifest_doc(const char *repo, const char *digest)
{
    manifest m;
    // Null here, like a failed allocation below, makes main answer MANIFEST_UNKNOWN.
    if (!load_manifest(repo, digest, &m)) return nullptr;
    yyjson_mut_val *root;
    yyjson_mut_doc *doc = new_doc(&root);
    if (!doc) return nullptr;
    yyjson_mut_obj_add_strcpy(doc, root, "name", repo);
    yyjson_mut_obj_add_strcpy(doc, root, "digest", m.digest.c_str());
    yyjson_mut_obj_add_strcpy(doc, root, "media_type", m.type.c_str());
    // Annotations are copied as they stand; manifest_page shows them only when they form an
    // object.
    if (yyjson_val *a = yyjson_obj_get(m.root(), "annotations"))
        yyjson_mut_obj_add_val(doc, root, "annotations", copy_val(doc, a));
    // Only the subject's digest is kept; manifest_page links to it.
    if (const char *subject = str(yyjson_obj_get(m.root(), "subject"), "digest"))
        yyjson_mut_obj_add_strcpy(doc, root, "subject", subject);
    if (const char *at = str(m.root(), "artifactType"))
        yyjson_mut_obj_add_strcpy(doc, root, "artifact_type", at);
    size_t i, n;
    yyjson_val *v;
    // An index yields children and no size or layers; an image yields size, layers and config.
    // manifest_page chooses its sections by which keys exist.
    if (m.is_index()) {
        yyjson_mut_val *children = yyjson_mut_obj_add_arr(doc, root, "children");
        yyjson_arr_foreach(yyjson_obj_get(m.root(), "manifests"), i, n, v)
        {
            yyjson_mut_val *e = add_descriptor(doc, yyjson_mut_arr_add_obj(doc, children), v);
            yyjson_mut_obj_add_strcpy(doc, e, "platform",
                                      platform_of(yyjson_obj_get(v, "platform")).c_str());
        }
    } else {
        // Summed over config and layers as stored, a shared digest counting each time it appears.
        yyjson_mut_obj_add_int(doc, root, "size", image_blobs(m.root(), nullptr));
        yyjson_mut_val *layers = yyjson_mut_obj_add_arr(doc, root, "layers");
        yyjson_arr_foreach(yyjson_obj_get(m.root(), "layers"), i, n, v)
        {
            add_descriptor(doc, yyjson_mut_arr_add_obj(doc, layers), v);
        }
        yyjson_val *cd = yyjson_obj_get(m.root(), "config");
        yyjson_mut_val *config =
            add_descriptor(doc, yyjson_mut_obj_add_obj(doc, root, "config"), cd);
        // The config descriptor is listed even when the blob itself cannot be loaded; only the
        // fields below depend on it.
        const plat_json_doc c(load_config(str(cd, "digest")));
        yyjson_val *cr = c ? yyjson_doc_get_root(c.get()) : nullptr;
        if (yyjson_is_obj(cr)) {
            yyjson_mut_obj_add_strcpy(doc, config, "platform", platform_of(cr).c_str());
            if (str(cr, "created"))
                yyjson_mut_obj_add_strcpy(doc, config, "created", str(cr, "created"));
            yyjson_val *cc = yyjson_obj_get(cr, "config");
            // Absent or null entries are skipped, so manifest_page shows an empty cell for them.
            for (const char *key : {"Entrypoint", "Cmd", "Labels"}) {
                yyjson_val *x = yyjson_obj_get(cc, key);
                if (!x || yyjson_is_null(x)) continue;
                std::string lower = key;
                // Lowers only the first letter: "Entrypoint" becomes "entrypoint", matching the
                // keys manifest_page reads.
                lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
                yyjson_mut_obj_put(config, yyjson_mut_strcpy(doc, lower.c_str()), copy_val(doc, x));
            }
        }
    }
    add_referrers(doc, root, repo, m.digest.c_str());
    return doc;
}

/* ---- HTML ------------------------------------------------------------- */

void esc(const char *t)
{
    // All page text passes through here, so names, tags and labels from the store are escaped
    // before output.
    oci_html_text(t);
}

void bytes_cell(int64_t n)
{
    char b[OCI_FMT_BYTES_CAP];
    oci_fmt_bytes(n, b);
    fputs("<td style=\"white-space:nowrap\" data-bytes=\"", stdout);
    // The raw byte count rides along in data-bytes while the cell shows the formatted text.
    printf("%lld\">", static_cast<long long>(n));
    esc(b);
    fputs("</td>", stdout);
}

void time_cell(int64_t t)
{
    char b[64];
    fmt_time(t, b, sizeof b);
    // The raw seconds value is kept in data-time beside the formatted text, even when that text is
    // "-".
    printf("<td data-time=\"%lld\">", static_cast<long long>(t));
    esc(b);
    fputs("</td>", stdout);
}

/* A repository's page URL: each name component escaped, '/' kept. */
void repo_href(const char *repo)
{
    // "team/app" gives kRoot + "/team/app": each component is escaped on its own and the
    // separating slashes stay literal.
    fputs(kRoot, stdout);
    std::string part;
    for (const char *p = repo;; ++p) {
        if (*p == '/' || !*p) {
            // A slash is written before each component, the first included, so the result always
            // starts with kRoot followed by '/'.
            fputc('/', stdout);
            oci_html_url_part(part.c_str());
            part.clear();
            if (!*p) break;
        } else {
            part += *p;
        }
    }
}

void manifest_link(const char *repo, const char *digest, const char *text)
{
    fputs("<a href=\"", stdout);
    repo_href(repo);
    fputs("/manifests/", stdout);
    oci_html_url_part(digest);
    fputs("\" title=\"", stdout);
    esc(digest);
    fputs("\"><code>", stdout);
    if (text) {
        esc(text);
    } else {
        /* The algorithm and 12 digits tell digests apart on a page. */
        const std::string d = digest ? digest : "";
        const size_t colon = d.find(':');
        // Keeps 12 characters after the colon: "sha256:" plus 12 hex digits. A value without a
        // colon is shown whole.
        esc(colon == std::string::npos ? d.c_str() : d.substr(0, colon + 13).c_str());
    }
    fputs("</code></a>", stdout);
}

void referrers_list(const char *repo, yyjson_val *refs)
{
    size_t i, n;
    yyjson_val *r;
    yyjson_arr_foreach(refs, i, n, r)
    {
        // Referrers are separated by line breaks, with none before the first.
        if (i) fputs("<br>", stdout);
        // Each referrer's link text is its artifact type; when that is empty text, the link shows
        // the empty string, not the shortened digest.
        manifest_link(repo, str(r, "digest"), str(r, "artifact_type"));
    }
}

void list_page(yyjson_val *root)
{
    oci_html_begin("Repositories");
    const char *q = str(root, "q");
    // Reads back the normalised sort value that list_doc always writes.
    const bool by_push = strcmp(str(root, "sort"), "pushed") == 0;
    fputs("<form method=\"get\" action=\"/status/repositories\"><input name=\"q\" value=\"",
          stdout);
    esc(q);
    fputs("\" placeholder=\"name prefix\"> <select name=\"sort\"><option value=\"name\">by "
          "name</option><option value=\"pushed\"",
          stdout);
    // Marks the current order as selected so the form keeps it on the next request.
    fputs(by_push ? " selected" : "", stdout);
    fputs(">by last push</option></select> <button>Show</button></form>\n", stdout);
    fputs("<table id=\"repositories\"><tr><th>Repository</th><th>Tags</th><th>Last push</th>"
          "<th>Size</th></tr>\n",
          stdout);
    size_t i, n;
    yyjson_val *r;
    yyjson_arr_foreach(yyjson_obj_get(root, "repositories"), i, n, r)
    {
        fputs("<tr><td><a href=\"", stdout);
        repo_href(str(r, "name"));
        fputs("\">", stdout);
        esc(str(r, "name"));
        printf("</a></td><td>%lld</td>", static_cast<long long>(plat_json_num(r, "tag_count")));
        time_cell(plat_json_num(r, "pushed"));
        bytes_cell(plat_json_num(r, "size"));
        fputs("</tr>\n", stdout);
    }
    fputs("</table>\n", stdout);
    // Next link carries n, sort, q and last so the following page continues the same query.
    if (const char *next = str(root, "next_last")) {
        printf("<p><a id=\"next\" href=\"/status/repositories?n=%d&amp;sort=%s&amp;q=",
               oci_html_page_size(), by_push ? "pushed" : "name");
        oci_html_url_part(q);
        fputs("&amp;last=", stdout);
        oci_html_url_part(next);
        fputs("\">Next page</a></p>\n", stdout);
    }
    oci_html_end();
}

void repo_page(yyjson_val *root)
{
    const char *repo = str(root, "name");
    oci_html_begin(repo);
    printf("<p id=\"summary\">%lld tags, ",
           static_cast<long long>(plat_json_num(root, "tag_count")));
    char b[OCI_FMT_BYTES_CAP];
    oci_fmt_bytes(plat_json_num(root, "size"), b);
    esc(b);
    fputs(" in all</p>\n<table id=\"tags\"><tr><th>Tag</th><th>Digest</th><th>Platform</th>"
          "<th>Size</th><th>Created</th><th>Tag moved</th><th>Referrers</th></tr>\n",
          stdout);
    size_t i, n;
    yyjson_val *t;
    yyjson_arr_foreach(yyjson_obj_get(root, "tags"), i, n, t)
    {
        yyjson_val *plats = yyjson_obj_get(t, "platforms");
        // A tag spans one row per platform of its index, or a single row for an image, an
        // unreadable manifest or an empty index.
        const int rows =
            plats && yyjson_arr_size(plats) ? static_cast<int>(yyjson_arr_size(plats)) : 1;
        printf("<tr><td rowspan=\"%d\"><strong>", rows);
        esc(str(t, "tag"));
        // The readonly field holds a ready pull command built from the pull reference.
        fputs("</strong><br><input readonly size=\"40\" value=\"podman pull ", stdout);
        esc(str(t, "pull"));
        printf("\"></td><td rowspan=\"%d\">", rows);
        if (str(t, "digest")) manifest_link(repo, str(t, "digest"), nullptr);
        fputs("</td>", stdout);
        // Reads platform, size and created from either a tag entry or a platform entry, which use
        // the same keys.
        auto image_cells = [&](yyjson_val *img) {
            fputs("<td style=\"white-space:nowrap\">", stdout);
            esc(str(img, "platform") ? str(img, "platform") : "-");
            fputs("</td>", stdout);
            bytes_cell(plat_json_num(img, "size"));
            fputs("<td>", stdout);
            esc(str(img, "created") ? str(img, "created") : "-");
            fputs("</td>", stdout);
        };
        // Move time and referrers belong to the tag, so they are printed once and span all its
        // rows.
        auto tail_cells = [&]() {
            printf("<td rowspan=\"%d\" data-time=\"%lld\">", rows,
                   static_cast<long long>(plat_json_num(t, "moved")));
            char tb[64];
            fmt_time(plat_json_num(t, "moved"), tb, sizeof tb);
            esc(tb);
            printf("</td><td rowspan=\"%d\">", rows);
            referrers_list(repo, yyjson_obj_get(t, "referrers"));
            fputs("</td>", stdout);
        };
        // No platforms array means an image manifest or an unreadable one: a single complete row.
        if (!plats) {
            image_cells(t);
            tail_cells();
            fputs("</tr>\n", stdout);
            continue;
        }
        if (yyjson_arr_size(plats) == 0) {
            // An index with no children still gets one row so the tag's cells have somewhere to
            // sit; the loop below then adds nothing.
            fputs("<td colspan=\"3\">empty index</td>", stdout);
            tail_cells();
            fputs("</tr>\n", stdout);
        }
        size_t j, m;
        yyjson_val *p;
        yyjson_arr_foreach(plats, j, m, p)
        {
            // The first platform shares the tag's opening row; each later one starts its own row.
            if (j) fputs("<tr>", stdout);
            image_cells(p);
            if (j == 0) tail_cells();
            fputs("</tr>\n", stdout);
        }
    }
    fputs("</table>\n", stdout);
    if (const char *next = str(root, "next_last")) {
        fputs("<p><a id=\"next\" href=\"", stdout);
        repo_href(repo);
        // Only n and last are carried; the repository is in the path.
        printf("?n=%d&amp;last=", oci_html_page_size());
        oci_html_url_part(next);
        fputs("\">Next page</a></p>\n", stdout);
    }
    oci_html_end();
}

void kv_table(const char *id, yyjson_val *obj)
{
    printf("<table id=\"%s\">", id);
    size_t i, n;
    yyjson_val *k, *v;
    yyjson_obj_foreach(obj, i, n, k, v)
    {
        fputs("<tr><th>", stdout);
        esc(yyjson_get_str(k));
        fputs("</th><td>", stdout);
        // Values that are not strings show as an empty cell.
        esc(yyjson_is_str(v) ? yyjson_get_str(v) : "");
        fputs("</td></tr>", stdout);
    }
    fputs("</table>\n", stdout);
}

void words(yyjson_val *v)
{
    // A string is printed as is; an array is printed as its elements joined by single spaces.
    if (yyjson_is_str(v)) {
        esc(yyjson_get_str(v));
        return;
    }
    size_t i, n;
    yyjson_val *w;
    yyjson_arr_foreach(v, i, n, w)
    {
        if (i) fputc(' ', stdout);
        esc(yyjson_get_str(w));
    }
}

void manifest_page(yyjson_val *root)
{
    const char *repo = str(root, "name");
    oci_html_begin(repo);
    fputs("<p>Manifest <code id=\"digest\">", stdout);
    esc(str(root, "digest"));
    fputs("</code> (", stdout);
    esc(str(root, "media_type"));
    fputs(") of <a href=\"", stdout);
    repo_href(repo);
    fputs("\">", stdout);
    esc(repo);
    fputs("</a></p>\n", stdout);
    if (const char *s = str(root, "subject")) {
        fputs("<p>Refers to ", stdout);
        manifest_link(repo, s, nullptr);
        fputs("</p>\n", stdout);
    }
    size_t i, n;
    yyjson_val *v;
    // The sections below appear according to which keys manifest_doc wrote: children for an index,
    // config and layers for an image.
    if (yyjson_val *children = yyjson_obj_get(root, "children")) {
        fputs("<h2>Platforms</h2>\n<table id=\"children\"><tr><th>Platform</th><th>Manifest</th>"
              "<th>Size</th></tr>\n",
              stdout);
        yyjson_arr_foreach(children, i, n, v)
        {
            fputs("<tr><td>", stdout);
            esc(str(v, "platform"));
            fputs("</td><td>", stdout);
            manifest_link(repo, str(v, "digest"), nullptr);
            fputs("</td>", stdout);
            bytes_cell(plat_json_num(v, "size"));
            fputs("</tr>\n", stdout);
        }
        fputs("</table>\n", stdout);
    }
    if (yyjson_val *c = yyjson_obj_get(root, "config")) {
        fputs("<h2>Config</h2>\n<table id=\"config\"><tr><th>Platform</th><td>", stdout);
        // Platform and created may be missing when the config blob could not be loaded, so "-"
        // stands in.
        esc(str(c, "platform") ? str(c, "platform") : "-");
        fputs("</td></tr><tr><th>Created</th><td>", stdout);
        esc(str(c, "created") ? str(c, "created") : "-");
        fputs("</td></tr><tr><th>Entrypoint</th><td><code>", stdout);
        words(yyjson_obj_get(c, "entrypoint"));
        fputs("</code></td></tr><tr><th>Cmd</th><td><code>", stdout);
        words(yyjson_obj_get(c, "cmd"));
        fputs("</code></td></tr><tr><th>Digest</th><td><code>", stdout);
        esc(str(c, "digest"));
        fputs("</code></td></tr></table>\n", stdout);
        // Labels get their own table only when they form an object.
        if (yyjson_is_obj(yyjson_obj_get(c, "labels"))) {
            fputs("<h3>Labels</h3>\n", stdout);
            kv_table("labels", yyjson_obj_get(c, "labels"));
        }
    }
    if (yyjson_val *layers = yyjson_obj_get(root, "layers")) {
        fputs("<h2>Layers</h2>\n<table id=\"layers\"><tr><th>#</th><th>Digest</th>"
              "<th>Media type</th><th>Size</th></tr>\n",
              stdout);
        yyjson_arr_foreach(layers, i, n, v)
        {
            // Layers are numbered from 1 in manifest order.
            printf("<tr><td>%d</td><td><code>", static_cast<int>(i) + 1);
            esc(str(v, "digest"));
            fputs("</code></td><td>", stdout);
            esc(str(v, "media_type"));
            fputs("</td>", stdout);
            bytes_cell(plat_json_num(v, "size"));
            fputs("</tr>\n", stdout);
        }
        fputs("</table>\n<p id=\"image-size\">Image size (config and layers): ", stdout);
        char b[OCI_FMT_BYTES_CAP];
        oci_fmt_bytes(plat_json_num(root, "size"), b);
        esc(b);
        fputs("</p>\n", stdout);
    }
    if (yyjson_is_obj(yyjson_obj_get(root, "annotations"))) {
        fputs("<h2>Annotations</h2>\n", stdout);
        kv_table("annotations", yyjson_obj_get(root, "annotations"));
    }
    yyjson_val *refs = yyjson_obj_get(root, "referrers");
    // A missing referrers array has size 0, so the section is left out entirely.
    if (yyjson_arr_size(refs) > 0) {
        fputs("<h2>Referrers</h2>\n<p id=\"referrers\">", stdout);
        referrers_list(repo, refs);
        fputs("</p>\n", stdout);
    }
    oci_html_end();
}

/* Splits the path after /status/repositories into a repository and, for
 * ".../manifests/DIGEST", a digest. The last "/manifests/" followed by a
 * digest decides, so a name may hold the word itself. */
bool parse_path(const char *rest, std::string *repo, std::string *digest)
{
    // Trailing slashes are dropped so "team/app/" names the same repository as "team/app".
    std::string r = rest;
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    const std::string marker = "/manifests/";
    const size_t at = r.rfind(marker);
    // "lib/manifests/app/manifests/sha256:…" gives repository "lib/manifests/app" and the digest;
    // if the text after the last marker is not a valid digest the whole path is taken as the
    // repository name.
    if (at != std::string::npos && oci_valid_digest(r.c_str() + at + marker.size())) {
        *digest = r.substr(at + marker.size());
        r.resize(at);
    }
    *repo = r;
    // The repository part, with or without a digest, must be a valid name; an empty one fails too.
    return !r.empty() && oci_valid_repo_name(r.c_str());
}

} // namespace

int main(void)
{
    /* The status page's gate: the admin right, with a Basic challenge. */
    if (!registry_auth_admin()) return 0;
    // Only GET and HEAD are named as allowed methods for this endpoint.
    oci_api_enter("GET, HEAD");
    // Must run before any visibility check, since visible reads g_all and g_user.
    who_may_see();
    const bool head = strcmp(cgi_method(), "HEAD") == 0;
    const char *path = cgi_path_info();
    if (!path || strncmp(path, kRoot, sizeof kRoot - 1) != 0)
        oci_send_error(404, "NAME_UNKNOWN", "not found");
    const char *rest = path + sizeof kRoot - 1;
    // Rejects paths like "/status/repositoriesX" that merely start with the root text.
    if (*rest && *rest != '/') oci_send_error(404, "NAME_UNKNOWN", "not found");
    if (oci_init_storage() != 0) oci_send_error(503, "UNKNOWN", "storage unavailable");
    std::string repo, digest;
    // The root itself, with or without a trailing slash, gives the repository list.
    const bool list = !*rest || strcmp(rest, "/") == 0;
    if (!list) {
        if (!parse_path(rest + 1, &repo, &digest)) oci_fail("NAME_INVALID", nullptr);
        // A hidden repository and a missing one both answer NAME_UNKNOWN, so the reply does not
        // reveal that a hidden one exists.
        if (!visible(repo.c_str()) || reg_repo_exists(repo.c_str()) != 1)
            oci_fail("NAME_UNKNOWN", nullptr);
    }
    // The document is built once; JSON and HTML are both produced from it.
    yyjson_mut_doc *made = list             ? list_doc()
                           : digest.empty() ? repo_doc(repo.c_str())
                                            : manifest_doc(repo.c_str(), digest.c_str());
    // owned frees the document when main returns.
    const plat_json_mut_doc owned(made);
    if (!made) oci_fail(digest.empty() ? "UNKNOWN" : "MANIFEST_UNKNOWN", nullptr);
    // Headers go out for both GET and HEAD; only GET receives a body.
    const bool json = oci_html_wants_json() != 0;
    oci_html_headers(200, "OK", json);
    if (!head) {
        if (json) {
            char *text = yyjson_mut_write(made, YYJSON_WRITE_PRETTY, nullptr);
            if (text) {
                fputs(text, stdout);
                fputc('\n', stdout);
            }
            free(text);
        } else {
            // An immutable copy lets the page writers read it with the same getters used
            // elsewhere; a failed copy hands them a null root.
            const plat_json_doc copy(yyjson_mut_doc_imut_copy(made, nullptr));
            yyjson_val *root = copy ? yyjson_doc_get_root(copy.get()) : nullptr;
            if (list)
                list_page(root);
            else if (digest.empty())
                repo_page(root);
            else
                manifest_page(root);
        }
    }
    fflush(stdout);
    return 0;
}
