/*
 * tv_config.cpp - the settings file parsed as JSON against the one table
 * of keys.
 *
 * Strictness is the point: a typo in a key name, a quoted number or two
 * root keys that disagree would otherwise be a setting silently not
 * applied, and for the access-control keys that means a registry open to
 * anyone. Every problem is reported with the key it concerns.
 */
#include "tv_config.h"
#include "tv_config_internal.h"

#include "tv_cgi.h"
#include "plat_json.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <yyjson.h>

/* What a tv_settings points into: the rules' texts and arrays. */
struct tv_config_store {
    // A deque never moves its existing elements when one is added at the back, so each pointer
    // that keep hands out from c_str() stays valid until the store is deleted.
    std::deque<std::string> texts;
    // Each vector here backs one list of names handed out through data(); keeping them in a deque
    // means adding a later list leaves the earlier vectors, and so their arrays, where they are.
    std::deque<std::vector<const char *>> lists;
    // Sized once by read_rules; tv_settings::rules points at its data, and duplicate root keys are
    // rejected, so it is never reassigned under that pointer.
    std::vector<tv_access_rule> rules;
};

namespace
{

// 5 MiB (5 × 1024 × 1024), the same figure the table below gives as the fallback text of
// registry_access_log_max_bytes.
constexpr int64_t kDefaultLogCap = 5242880;
constexpr int64_t kDefaultTokenLifetime = 300;
/* Seconds: a count of a million blobs takes seconds. */
constexpr int64_t kDefaultQuotaRefresh = 600;
/* Seconds: the figures a scrape every 15 s reads, counted once a minute. */
constexpr int64_t kDefaultStatsRefresh = 60;
/* The token protocol's floor: clients take a token as good for 60 s at
 * least, and would send one that ran out sooner. */
constexpr int64_t kTokenLifetimeMin = 60;
// One day in seconds, the upper end of the token lifetime range.
constexpr int64_t kTokenLifetimeMax = 86400;
constexpr char kDefaultService[] = "registry";
constexpr size_t kNameCap = 256; /* a repository pattern: 255 bytes and a NUL */

// The kind picks the branch in read_key; several keys share a kind and are told apart there by
// name.
enum class kind { path, text, flag, flag_or_int, count, sha256, rules, users, bounded, url };

// Only name and type steer parsing; type_text, fallback and meaning are carried into the public
// table for display.
struct key_def {
    const char *name;
    kind type;
    const char *type_text;
    const char *fallback;
    const char *meaning;
};

/* Every key the registry reads. The README's Configuration table lists
 * the same keys in the same order (a test holds them together). */
constexpr key_def kKeys[] = {
    {"registry_storage_root", kind::path, "text", "./registry_storage",
     "storage root; REGISTRY_STORAGE_ROOT wins over it"},
    {"storage_root", kind::path, "text", "./registry_storage",
     "older name of registry_storage_root; when both are set they must be equal"},
    {"registry_access_log", kind::flag_or_int, "true, false, 0 or 1", "true",
     "false or 0 switches the access log off"},
    {"registry_access_log_max_bytes", kind::count, "integer", "5242880",
     "size at which the log rotates to registry_access.log.1; 0 means no cap"},
    {"registry_retention_keep_n", kind::count, "integer", "0",
     "tags kept per repository by retention"},
    {"registry_retention_days", kind::count, "integer", "0",
     "age in days past which retention prunes tags"},
    {"registry_retention_protect_latest", kind::flag_or_int, "true, false or an integer", "true",
     "keep the tag latest out of retention"},
    {"registry_quota_bytes", kind::count, "integer", "0", "storage quota in bytes; 0 means none"},
    {"registry_quota_refresh_seconds", kind::count, "integer", "600",
     "age past which the quota check counts the blob store again; 0 counts at every check"},
    {"registry_stats_refresh_seconds", kind::count, "integer", "60",
     "age past which the status page and /metrics count repositories, tags and blobs again; 0 "
     "counts at every request"},
    {"registry_gc_spare_seconds", kind::bounded, "integer, 1 to 604800", "7200",
     "a collection keeps a blob this long after a push last named it: the time a push has "
     "from its first finished blob to its manifest"},
    {"registry_auth_user", kind::text, "text", "none",
     "the single user of the older form (at most 127 bytes, no ':')"},
    {"registry_auth_sha256", kind::sha256, "64 hex digits", "none",
     "SHA-256 of that user's password"},
    {"registry_htpasswd", kind::path, "text", "none",
     "users file in the htpasswd format (bcrypt entries)"},
    {"registry_access", kind::rules, "list of rules", "every signed-in user may do everything",
     "who may pull, push and delete which repositories; the first matching rule decides"},
    {"registry_admins", kind::users, "list of user names", "every signed-in user",
     "users with the admin right: the whole catalog and the status page"},
    {"registry_metrics_users", kind::users, "list of user names", "none (admins only)",
     "users who may also read /metrics; \"anonymous\" lets anyone, \"*\" every signed-in user"},
    {"registry_token_auth", kind::flag, "true or false", "true",
     "the 401 challenge asks for a bearer token from /token (false: Basic)"},
    {"registry_token_lifetime_seconds", kind::bounded, "integer, 60 to 86400", "300",
     "how long a token from /token is valid"},
    {"registry_token_service", kind::text, "text", "registry",
     "the service named in challenges and tokens"},
    {"registry_token_realm", kind::url, "http(s) URL", "the request's own /token",
     "where clients fetch tokens"},
};
// Sizes both the seen[] array of a parse and the public key table.
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

/* The integers with a range of their own, and where each goes. */
struct bounded_def {
    const char *name;
    int64_t min;
    int64_t max;
    // A pointer to member, so read_key can store any bounded key with one o->*b.field assignment.
    int64_t tv_settings::*field;
};
constexpr bounded_def kBounded[] = {
    {"registry_gc_spare_seconds", TV_CONFIG_GC_SPARE_MIN, TV_CONFIG_GC_SPARE_MAX,
     &tv_settings::gc_spare_seconds},
    {"registry_token_lifetime_seconds", kTokenLifetimeMin, kTokenLifetimeMax,
     &tv_settings::token_lifetime_seconds},
};

/* The table as the interface shows it, built from kKeys. */
constexpr auto make_public_keys()
{
    // The array is wrapped in a struct so the constexpr function can return it by value.
    struct table {
        tv_config_key keys[kKeyCount];
    } t{};
    for (size_t i = 0; i < kKeyCount; ++i)
        t.keys[i] = {kKeys[i].name, kKeys[i].type_text, kKeys[i].fallback, kKeys[i].meaning};
    return t;
}
// Built at compile time with static lifetime, so the pointer tv_config_keys returns never dangles.
constexpr auto kPublicKeys = make_public_keys();

/* One parse: the output, the problem and the store behind the output. */
struct parser {
    tv_settings *out;
    tv_config_store *store;
    // May be null or have err_cap 0; fail then writes nothing and still returns -1.
    char *err;
    size_t err_cap;

    // Always returns -1, so readers end with return p.fail(...); a later fail overwrites an
    // earlier message.
    int fail(const char *format, ...) TV_PRINTF(2, 3)
    {
        va_list ap;
        va_start(ap, format);
        if (err && err_cap) vsnprintf(err, err_cap, format, ap);
        va_end(ap);
        return -1;
    }

    // Copies text into the store; the returned pointer lives until tv_config_release deletes the
    // store.
    const char *keep(std::string_view text)
    {
        store->texts.emplace_back(text);
        return store->texts.back().c_str();
    }
};

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/* A text that may stand in a header's quoted string or a log line. */
bool printable(std::string_view s)
{
    // Rejects control bytes, DEL, '"' and '\\'; bytes from 0x80 up pass, so UTF-8 text is
    // accepted.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
    return true;
}

int copy_text(parser &p, const char *key, yyjson_val *v, char *dst, size_t cap, bool may_be_empty)
{
    if (!yyjson_is_str(v)) return p.fail("\"%s\" must be a string", key);
    const size_t len = yyjson_get_len(v);
    if (len == 0 && !may_be_empty) return p.fail("\"%s\" must not be empty", key);
    if (len >= cap) return p.fail("\"%s\" is longer than %zu bytes", key, cap - 1);
    if (memchr(yyjson_get_str(v), '\0', len)) return p.fail("\"%s\" holds a NUL byte", key);
    memcpy(dst, yyjson_get_str(v), len);
    dst[len] = '\0';
    return 0;
}

int read_count(parser &p, const char *key, yyjson_val *v, int64_t *out)
{
    // Non-negative integers come as uint and are taken up to INT64_MAX; a negative one is sint,
    // while a larger uint, a real or a string falls to the whole-number message.
    if (yyjson_is_uint(v) && yyjson_get_uint(v) <= static_cast<uint64_t>(INT64_MAX)) {
        *out = static_cast<int64_t>(yyjson_get_uint(v));
        return 0;
    }
    if (yyjson_is_sint(v)) return p.fail("\"%s\" must not be negative", key);
    return p.fail("\"%s\" must be a whole number", key);
}

int read_flag(parser &p, const char *key, yyjson_val *v, bool ints, int *out)
{
    if (yyjson_is_bool(v)) {
        *out = yyjson_get_bool(v) ? 1 : 0;
        return 0;
    }
    int64_t n = 0;
    // A negative number makes read_count fail, and the message below then overwrites its text, so
    // -1 reports "must be true, false or a whole number". Any non-zero count becomes 1, e.g. 5 →
    // 1.
    if (ints && (yyjson_is_uint(v) || yyjson_is_sint(v)) && read_count(p, key, v, &n) == 0) {
        *out = n != 0;
        return 0;
    }
    return p.fail(ints ? "\"%s\" must be true, false or a whole number"
                       : "\"%s\" must be true or false",
                  key);
}

/* A repository pattern: the characters of names, '/' between levels and
 * '*' wildcards. Checked so a typo cannot silently match nothing. */
bool pattern_valid(std::string_view s)
{
    // At most 255 bytes, lowercase only (an uppercase letter is rejected), with no leading or
    // trailing '/' and no empty level such as "a//b".
    if (s.empty() || s.size() >= kNameCap) return false;
    for (unsigned char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                        c == '-' || c == '/' || c == '*';
        if (!ok) return false;
    }
    return s.front() != '/' && s.back() != '/' && s.find("//") == std::string_view::npos;
}

bool user_valid(std::string_view s)
{
    // Non-empty, shorter than TV_CONFIG_USER_CAP, with no ':' and only printable bytes.
    return !s.empty() && s.size() < TV_CONFIG_USER_CAP && s.find(':') == std::string_view::npos &&
           printable(s);
}

/* A string or a list of strings, each checked by valid, into a list kept
 * in the store. */
template <typename Valid>
int read_names(parser &p, const char *what, yyjson_val *v, Valid valid, const char *const **out,
               size_t *out_count)
{
    // Names gather here and join the store only once every item has passed, so a failing list adds
    // no array, though texts already kept stay in the store.
    std::vector<const char *> names;
    auto take = [&](yyjson_val *item) {
        if (!yyjson_is_str(item)) return p.fail("%s must be strings", what);
        std::string_view s(yyjson_get_str(item), yyjson_get_len(item));
        if (!valid(s))
            return p.fail("%s: \"%.*s\" is not valid", what,
                          static_cast<int>(s.size() > 200 ? 200 : s.size()), s.data());
        names.push_back(p.keep(s));
        return 0;
    };
    if (yyjson_is_str(v)) {
        if (take(v) != 0) return -1;
    } else if (yyjson_is_arr(v)) {
        size_t i, n;
        yyjson_val *item;
        yyjson_arr_foreach(v, i, n, item)
        {
            if (take(item) != 0) return -1;
        }
    } else {
        return p.fail("%s must be a string or a list of strings", what);
    }
    // back() is taken after the move, so the pointer and count handed out refer to the vector that
    // lives in the store.
    p.store->lists.emplace_back(std::move(names));
    *out = p.store->lists.back().data();
    *out_count = p.store->lists.back().size();
    return 0;
}

int read_actions(parser &p, size_t index, yyjson_val *v, unsigned *out)
{
    struct action {
        const char *name;
        unsigned bits;
    };
    // "push" implies pull and "*" grants all three, so ["push","delete"] gives PULL|PUSH|DELETE;
    // repeated actions just OR the same bits again.
    static constexpr action kActions[] = {
        {"pull", TV_ACTION_PULL},
        {"push", TV_ACTION_PULL | TV_ACTION_PUSH},
        {"delete", TV_ACTION_DELETE},
        {"*", TV_ACTION_PULL | TV_ACTION_PUSH | TV_ACTION_DELETE},
    };
    // A single string is taken as a one-item list.
    if (!yyjson_is_arr(v) && !yyjson_is_str(v))
        return p.fail("\"registry_access\" rule %zu: \"actions\" must be a list", index + 1);
    *out = 0;
    auto take = [&](yyjson_val *item) {
        for (const action &a : kActions) {
            // A non-string item matches no entry and gets the same message as an unknown action.
            if (yyjson_is_str(item) && strcmp(yyjson_get_str(item), a.name) == 0) {
                *out |= a.bits;
                return 0;
            }
        }
        return p.fail(
            "\"registry_access\" rule %zu: actions are \"pull\", \"push\", \"delete\" or \"*\"",
            index + 1);
    };
    if (yyjson_is_str(v)) return take(v);
    size_t i, n;
    yyjson_val *item;
    yyjson_arr_foreach(v, i, n, item)
    {
        if (take(item) != 0) return -1;
    }
    return 0;
}

int read_rule(parser &p, size_t index, yyjson_val *v, tv_access_rule *rule)
{
    if (!yyjson_is_obj(v))
        return p.fail("\"registry_access\" rule %zu must be an object", index + 1);
    char what[64];
    // Each key is taken once; a second "repositories" falls to the else branch as a repeated key.
    bool have_repos = false, have_users = false, have_actions = false;
    size_t i, n;
    yyjson_val *k, *val;
    yyjson_obj_foreach(v, i, n, k, val)
    {
        const char *name = yyjson_get_str(k);
        if (strcmp(name, "repositories") == 0 && !have_repos) {
            snprintf(what, sizeof what, "\"registry_access\" rule %zu: repositories", index + 1);
            if (read_names(p, what, val, pattern_valid, &rule->repositories,
                           &rule->repository_count) != 0)
                return -1;
            have_repos = true;
        } else if (strcmp(name, "users") == 0 && !have_users) {
            snprintf(what, sizeof what, "\"registry_access\" rule %zu: users", index + 1);
            if (read_names(p, what, val, user_valid, &rule->users, &rule->user_count) != 0)
                return -1;
            have_users = true;
        } else if (strcmp(name, "actions") == 0 && !have_actions) {
            if (read_actions(p, index, val, &rule->actions) != 0) return -1;
            have_actions = true;
        } else {
            return p.fail(
                "\"registry_access\" rule %zu: unknown or repeated key \"%s\" (a rule has "
                "\"repositories\", \"users\" and \"actions\")",
                index + 1, name);
        }
    }
    if (!have_repos || !have_users || !have_actions)
        return p.fail(
            "\"registry_access\" rule %zu needs \"repositories\", \"users\" and \"actions\"",
            index + 1);
    return 0;
}

int read_rules(parser &p, yyjson_val *v)
{
    if (!yyjson_is_arr(v)) return p.fail("\"registry_access\" must be a list of rules");
    std::vector<tv_access_rule> &rules = p.store->rules;
    // Filled with empty rules up front so rules[i] is written in place; i is 0-based and messages
    // show it plus one.
    rules.assign(yyjson_arr_size(v), tv_access_rule{});
    size_t i, n;
    yyjson_val *item;
    yyjson_arr_foreach(v, i, n, item)
    {
        if (read_rule(p, i, item, &rules[i]) != 0) return -1;
    }
    // An empty list yields a null pointer and count 0 but still sets rules_set, so
    // tv_config_access_control counts "registry_access": [] as access control.
    p.out->rules = rules.empty() ? nullptr : rules.data();
    p.out->rule_count = rules.size();
    p.out->rules_set = 1;
    return 0;
}

/* The root keys agree or one is absent; two different roots would split
 * the data from its log and its health probe. */
int read_root(parser &p, const char *key, yyjson_val *v)
{
    // Read into a local so the value is compared with a root set by the other key name, whichever
    // of the two came first in the file.
    char root[TV_CONFIG_PATH_CAP];
    if (copy_text(p, key, v, root, sizeof root, false) != 0) return -1;
    if (p.out->storage_root[0] && strcmp(p.out->storage_root, root) != 0)
        return p.fail("\"registry_storage_root\" and \"storage_root\" name different roots");
    memcpy(p.out->storage_root, root, sizeof root);
    return 0;
}

int read_key(parser &p, const key_def &def, yyjson_val *v)
{
    tv_settings *o = p.out;
    const char *key = def.name;
    int64_t n = 0;
    switch (def.type) {
    case kind::path:
        // The path kind covers registry_htpasswd and the two root names; anything else here is
        // treated as a root.
        if (strcmp(key, "registry_htpasswd") == 0)
            return copy_text(p, key, v, o->htpasswd, sizeof o->htpasswd, false);
        return read_root(p, key, v);
    case kind::text:
        if (strcmp(key, "registry_auth_user") == 0) {
            if (copy_text(p, key, v, o->auth_user, sizeof o->auth_user, false) != 0) return -1;
            return user_valid(o->auth_user) ? 0 : p.fail("\"%s\" is no valid user name", key);
        }
        // The remaining text key is registry_token_service, which must be printable.
        if (copy_text(p, key, v, o->token_service, sizeof o->token_service, false) != 0) return -1;
        return printable(o->token_service)
                   ? 0
                   : p.fail("\"%s\" holds a quote, a backslash or a control character", key);
    case kind::url:
        if (copy_text(p, key, v, o->token_realm, sizeof o->token_realm, false) != 0) return -1;
        if ((strncmp(o->token_realm, "http://", 7) != 0 &&
             strncmp(o->token_realm, "https://", 8) != 0) ||
            !printable(o->token_realm) || strchr(o->token_realm, ' '))
            return p.fail("\"%s\" must be an http:// or https:// URL", key);
        return 0;
    case kind::sha256:
        if (copy_text(p, key, v, o->auth_sha256, sizeof o->auth_sha256, false) != 0) return -1;
        // A text shorter than 64 bytes fails at its terminating NUL, which is no hex digit.
        for (size_t i = 0; i < 64; ++i)
            if (!is_hex(o->auth_sha256[i])) return p.fail("\"%s\" must be 64 hex digits", key);
        return 0;
    case kind::flag:
        return read_flag(p, key, v, false, &o->token_auth);
    case kind::flag_or_int:
        // The flag_or_int keys are registry_access_log and registry_retention_protect_latest.
        return read_flag(p, key, v, true,
                         strcmp(key, "registry_access_log") == 0 ? &o->access_log
                                                                 : &o->retention_protect_latest);
    case kind::bounded:
        if (read_count(p, key, v, &n) != 0) return -1;
        // The range is found by key name: a token lifetime of 30 fails with "must be between 60
        // and 86400".
        for (const bounded_def &b : kBounded) {
            if (strcmp(key, b.name) != 0) continue;
            if (n < b.min || n > b.max)
                return p.fail("\"%s\" must be between %lld and %lld", key,
                              static_cast<long long>(b.min), static_cast<long long>(b.max));
            o->*b.field = n;
            return 0;
        }
        // A bounded key missing from kBounded ends at the "no reader" failure.
        break;
    case kind::count:
        if (read_count(p, key, v, &n) != 0) return -1;
        // The final else takes registry_quota_bytes, the one remaining key of the count kind.
        if (strcmp(key, "registry_access_log_max_bytes") == 0)
            o->access_log_max_bytes = n;
        else if (strcmp(key, "registry_retention_keep_n") == 0)
            o->retention_keep_n = n;
        else if (strcmp(key, "registry_retention_days") == 0)
            o->retention_days = n;
        else if (strcmp(key, "registry_quota_refresh_seconds") == 0)
            o->quota_refresh_seconds = n;
        else if (strcmp(key, "registry_stats_refresh_seconds") == 0)
            o->stats_refresh_seconds = n;
        else
            o->quota_bytes = n;
        return 0;
    case kind::rules:
        return read_rules(p, v);
    case kind::users:
        if (strcmp(key, "registry_metrics_users") == 0)
            return read_names(p, "\"registry_metrics_users\"", v, user_valid, &o->metrics_users,
                              &o->metrics_user_count);
        // Set before reading; if the list fails, the whole settings are reset anyway.
        o->admins_set = 1;
        return read_names(p, "\"registry_admins\"", v, user_valid, &o->admins, &o->admin_count);
    }
    // Reached only by a kind without a case here, or by a bounded key absent from kBounded.
    return p.fail("\"%s\": no reader", key);
}

void set_defaults(tv_settings *s)
{
    // Zeroing leaves every text empty, the "not set" state that read_root's comparison and the
    // user/hash pairing check rely on.
    memset(s, 0, sizeof *s);
    s->access_log = 1;
    s->access_log_max_bytes = kDefaultLogCap;
    s->retention_protect_latest = 1;
    s->token_auth = 1;
    s->token_lifetime_seconds = kDefaultTokenLifetime;
    s->quota_refresh_seconds = kDefaultQuotaRefresh;
    s->stats_refresh_seconds = kDefaultStatsRefresh;
    s->gc_spare_seconds = TV_CONFIG_GC_SPARE_DEFAULT;
    tv_strlcpy(s->token_service, kDefaultService, sizeof s->token_service);
    s->file_bytes = -1;
}

const key_def *find_key(const char *name)
{
    // Exact, case-sensitive linear search over the table.
    for (const key_def &k : kKeys)
        if (strcmp(k.name, name) == 0) return &k;
    return nullptr;
}

} // namespace

int tv_config_parse(const char *text, size_t len, tv_settings *out, char *err, size_t err_cap)
{
    if (!out) return -1;
    set_defaults(out);
    // Allocated before anything can fail, so a failed parse always has a store for
    // tv_config_release to delete.
    auto *store = new tv_config_store;
    out->store = store; /* freed by tv_config_release, whatever happens below */
    parser p{out, store, err, err_cap};
    if (err && err_cap) err[0] = '\0';

    int rc = 0;
    yyjson_read_err rerr;
    const plat_json_doc owned(
        text ? yyjson_read_opts(const_cast<char *>(text), len, 0, nullptr, &rerr) : nullptr);
    yyjson_doc *doc = owned.get();
    if (!doc) {
        // A null text reports "no text"; otherwise the message carries yyjson's reason and byte
        // position.
        rc = text ? p.fail("not JSON: %s at byte %zu", rerr.msg, rerr.pos) : p.fail("no text");
    } else if (!yyjson_is_obj(yyjson_doc_get_root(doc))) {
        rc = p.fail("not a JSON object");
    } else {
        // Indexed by each key's position in kKeys, to catch a key given twice.
        bool seen[kKeyCount] = {};
        size_t i, n;
        yyjson_val *k, *v;
        yyjson_obj_foreach(yyjson_doc_get_root(doc), i, n, k, v)
        {
            const char *name = yyjson_get_str(k);
            // Keys beginning with '_' are neither checked nor counted, so "_note" may appear any
            // number of times.
            if (name[0] == '_') continue; /* a comment */
            const key_def *def = find_key(name);
            if (!def) {
                rc = p.fail("unknown key \"%.200s\"", name);
                break;
            }
            // The pointer difference gives the key's index in kKeys.
            const size_t at = static_cast<size_t>(def - kKeys);
            if (seen[at]) {
                rc = p.fail("\"%s\" is given twice", name);
                break;
            }
            seen[at] = true;
            // read_key has already written the message.
            if (read_key(p, *def, v) != 0) {
                rc = -1;
                break;
            }
        }
        // Both or neither: a user without a hash, or a hash without a user, fails.
        if (rc == 0 && (out->auth_user[0] != '\0') != (out->auth_sha256[0] != '\0'))
            rc = p.fail("\"registry_auth_user\" and \"registry_auth_sha256\" go together");
    }
    // Release deletes the store and restores the defaults, so the caller sees defaults plus the
    // message in err.
    if (rc != 0) tv_config_release(out); /* nothing half-applied */
    return rc;
}

void tv_config_release(tv_settings *settings)
{
    if (!settings) return;
    // set_defaults then zeroes store, so a second release deletes a null pointer, which does
    // nothing.
    delete settings->store;
    set_defaults(settings);
}

int tv_config_access_control(const tv_settings *s)
{
    // On when a single user, an htpasswd file or a registry_access key (even an empty list) is
    // set.
    return s && (s->auth_user[0] || s->htpasswd[0] || s->rules_set) ? 1 : 0;
}

const tv_config_key *tv_config_keys(size_t *out_count)
{
    // out_count may be null when only the table is wanted.
    if (out_count) *out_count = kKeyCount;
    return kPublicKeys.keys;
}
