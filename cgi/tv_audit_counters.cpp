/*
 * tv_audit_counters.cpp - request counters from the access log, carried
 * in a checkpoint beside it: the counts, the offset they reach, a hash of
 * the log's first line and what the older generation (".1") looked like
 * (size, time, first line). A rotation renames the log to ".1", so a ".1"
 * that changed, a first line that changed or a log shorter than the offset
 * tells a new file; lines of the same second can be alike, so the first
 * line alone does not. A reader reads the lines past the offset only.
 *
 * Two readers at once compute the same counts from the same lines; the
 * checkpoint is replaced by a rename, so either one's is whole.
 */
#include "tv_audit_counters.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#include "platform.h"
#include "tv_cgi.h"

namespace
{

struct route_def {
    const char *name;
    const char *pattern;
};
/* Generated from cmake/RegistryPrograms.cmake: the one list of routes. */
constexpr route_def kRoutes[] = {
#include "registry_routes.inc"
};
constexpr int kRouteCount = sizeof kRoutes / sizeof kRoutes[0];
constexpr int kRouteSlots = kRouteCount + 1; /* the last: "other" */
constexpr char kOther[] = "other";

constexpr const char *kMethods[] = {"GET",   "HEAD",   "PUT",     "POST",
                                    "PATCH", "DELETE", "OPTIONS", kOther};
constexpr int kMethodCount = sizeof kMethods / sizeof kMethods[0];
constexpr const char *kClasses[] = {kOther, "1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr int kClassCount = 6;

constexpr size_t kLineCap = 8192;
constexpr int kMatchDepth = 64;
constexpr char kSuffix[] = ".counters";
constexpr char kMagic[] = "registry-counters 1";

struct cell {
    int64_t requests, bytes;
};

struct counters {
    cell c[kMethodCount][kRouteSlots][kClassCount];
    int64_t offset;              /* of the current file, past its last whole line read */
    uint64_t head;               /* hash of the file's first line; 0: none yet */
    int64_t old_size, old_mtime; /* of ".1"; -1: there was none */
    uint64_t old_head;
};

/* ---- the route matcher: the constructs the route table uses ---------- */

size_t group_end(std::string_view p)
{
    int depth = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            ++i;
        } else if (p[i] == '(') {
            ++depth;
        } else if (p[i] == ')' && --depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

/* One atom at p: its length, 0 when unknown. */
size_t atom_len(std::string_view p)
{
    if (p.substr(0, 4) == "[^/]") return 4;
    if (p[0] == '\\') return p.size() > 1 ? 2 : 0;
    return strchr("[]{}()|+*?^$", p[0]) ? 0 : 1; /* "." too: any byte */
}

bool atom_takes(std::string_view atom, char ch)
{
    if (atom == "[^/]") return ch != '/';
    if (atom == ".") return true;
    return atom.back() == ch;
}

bool match(std::string_view p, std::string_view s, int depth)
{
    if (depth > kMatchDepth) return false;
    if (p.empty()) return s.empty();
    if (p[0] == '^') return match(p.substr(1), s, depth + 1);
    if (p[0] == '$') return p.size() == 1 && s.empty();
    if (p[0] == '(') {
        const size_t close = group_end(p);
        if (close == std::string_view::npos) return false;
        std::string_view after = p.substr(close + 1);
        const bool optional = !after.empty() && after[0] == '?';
        if (optional) after = after.substr(1);
        std::string joined(p.substr(1, close - 1));
        joined += after;
        return match(joined, s, depth + 1) || (optional && match(after, s, depth + 1));
    }
    const size_t len = atom_len(p);
    if (len == 0) return false;
    const std::string_view atom = p.substr(0, len);
    const char q = len < p.size() ? p[len] : '\0';
    const bool quantified = q == '*' || q == '+' || q == '?';
    const std::string_view rest = p.substr(len + (quantified ? 1 : 0));
    if (q == '*' || q == '+') {
        size_t n = 0;
        while (n < s.size() && atom_takes(atom, s[n]))
            ++n;
        const size_t least = q == '+' ? 1 : 0;
        for (size_t k = n + 1; k-- > least;)
            if (match(rest, s.substr(k), depth + 1)) return true;
        return false;
    }
    const bool one = !s.empty() && atom_takes(atom, s[0]) && match(rest, s.substr(1), depth + 1);
    return one || (q == '?' && match(rest, s, depth + 1));
}

bool supported(std::string_view p, int depth)
{
    if (depth > kMatchDepth) return false;
    for (size_t i = 0; i < p.size();) {
        if ((p[i] == '^' && i == 0 && depth == 0) || (p[i] == '$' && i + 1 == p.size())) {
            ++i;
            continue;
        }
        if (p[i] == '(') {
            const size_t close = group_end(p.substr(i));
            if (close == std::string_view::npos ||
                !supported(p.substr(i + 1, close - 1), depth + 1))
                return false;
            i += close + 1;
            if (i < p.size() && p[i] == '?') ++i;
            continue;
        }
        const size_t len = atom_len(p.substr(i));
        if (len == 0) return false;
        i += len;
        if (i < p.size() && strchr("*+?", p[i])) ++i;
    }
    return true;
}

int route_index(std::string_view path)
{
    for (int r = 0; r < kRouteCount; ++r)
        if (match(kRoutes[r].pattern, path, 0)) return r;
    return kRouteCount;
}

/* ---- the log's lines --------------------------------------------------- */

uint64_t fnv1a(std::string_view s)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char ch : s) {
        h ^= ch;
        h *= 1099511628211ull;
    }
    return h ? h : 1;
}

/* Hash of path's first whole line; 0 when it has none (or no file). */
uint64_t head_of(const char *path)
{
    const plat_file_ptr f(fopen(path, "rb"));
    char line[kLineCap];
    if (!f || !fgets(line, sizeof line, f.get())) return 0;
    const size_t len = strlen(line);
    if (len == 0 || line[len - 1] != '\n') return 0;
    return fnv1a(std::string_view(line, len - 1));
}

bool digits(std::string_view s, int64_t *out)
{
    if (s.empty() || s.size() > 18) return false;
    int64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (ch - '0');
    }
    *out = v;
    return true;
}

/* "METHOD PATH BYTES STATUS ACTOR STAMP {json}": the path may hold
 * spaces, so the fields after it are taken from the right. */
void count_line(counters *c, std::string_view s)
{
    const size_t brace = s.find(" {");
    if (brace == std::string_view::npos) return;
    std::string_view rest = s.substr(0, brace), field[4];
    for (auto &f : field) { /* stamp, actor, status, bytes */
        const size_t sp = rest.rfind(' ');
        if (sp == std::string_view::npos) return;
        f = rest.substr(sp + 1);
        rest = rest.substr(0, sp);
    }
    const size_t sp = rest.find(' ');
    int64_t status = 0, bytes = 0;
    if (sp == std::string_view::npos || field[2].size() != 3 || !digits(field[2], &status) ||
        !digits(field[3], &bytes))
        return;
    const std::string_view method = rest.substr(0, sp);
    int m = 0;
    while (m < kMethodCount - 1 && method != kMethods[m])
        ++m;
    const int cls = static_cast<int>(status / 100);
    cell &x = c->c[m][route_index(rest.substr(sp + 1))][cls >= 1 && cls <= 5 ? cls : 0];
    ++x.requests;
    x.bytes += bytes;
}

/* Counts the whole lines of path from offset on; the offset past the last
 * one, or -1 when the file cannot be read. */
int64_t read_from(counters *c, const char *path, int64_t offset)
{
    const plat_file_ptr owned(fopen(path, "rb"));
    FILE *f = owned.get();
    if (!f || plat_fseek64(f, offset) != 0) return -1;
    char line[kLineCap];
    bool partial = false; /* inside a line longer than the buffer: skipped */
    int64_t at = offset;
    while (fgets(line, sizeof line, f)) {
        const size_t len = strlen(line);
        const bool complete = len > 0 && line[len - 1] == '\n';
        if (!complete && feof(f)) break; /* still being written: next time */
        at += static_cast<int64_t>(len);
        if (!partial && complete) count_line(c, std::string_view(line, len - 1));
        partial = !complete;
    }
    return at;
}

/* ---- the checkpoint ---------------------------------------------------- */

int find(const char *const *names, int count, std::string_view name)
{
    for (int i = 0; i < count; ++i)
        if (name == names[i]) return i;
    return -1;
}

int find_route(std::string_view name)
{
    for (int r = 0; r < kRouteCount; ++r)
        if (name == kRoutes[r].name) return r;
    return name == kOther ? kRouteCount : -1;
}

/* A checkpoint that cannot be read whole counts as none. */
void load(const char *path, counters *c)
{
    memset(c, 0, sizeof *c);
    const plat_file_ptr f(fopen(path, "rb"));
    char line[512];
    if (!f || !fgets(line, sizeof line, f.get()) || strcmp(line, "registry-counters 1\n") != 0)
        return;
    unsigned long long off = 0, head = 0, old_head = 0;
    long long old_size = 0, old_mtime = 0;
    if (!fgets(line, sizeof line, f.get()) ||
        sscanf(line, "offset %llu head %llu old %lld %lld %llu", &off, &head, &old_size, &old_mtime,
               &old_head) != 5)
        return;
    c->offset = static_cast<int64_t>(off);
    c->head = head;
    c->old_size = old_size;
    c->old_mtime = old_mtime;
    c->old_head = old_head;
    while (fgets(line, sizeof line, f.get())) {
        std::string_view s(line, strcspn(line, "\n")), part[5];
        for (int k = 0; k < 5; ++k) {
            const size_t tab = k < 4 ? s.find('\t') : s.size();
            if (tab == std::string_view::npos) break;
            part[k] = s.substr(0, tab);
            s = tab < s.size() ? s.substr(tab + 1) : std::string_view{};
        }
        const int m = find(kMethods, kMethodCount, part[0]), r = find_route(part[1]),
                  k = find(kClasses, kClassCount, part[2]);
        int64_t n = 0, b = 0;
        if (m < 0 || r < 0 || k < 0 || !digits(part[3], &n) || !digits(part[4], &b)) continue;
        c->c[m][r][k] = {n, b};
    }
}

/* Best effort: without a checkpoint the next reader starts again. */
void save(const char *path, const counters *c)
{
    char tmp[1100];
    tv_snprintf(tmp, sizeof tmp, "%s.%ld.tmp", path, plat_pid());
    {
        const plat_file_ptr f(fopen(tmp, "wb"));
        if (!f) return;
        fprintf(f.get(), "%s\noffset %llu head %llu old %lld %lld %llu\n", kMagic,
                static_cast<unsigned long long>(c->offset),
                static_cast<unsigned long long>(c->head), static_cast<long long>(c->old_size),
                static_cast<long long>(c->old_mtime), static_cast<unsigned long long>(c->old_head));
        for (int m = 0; m < kMethodCount; ++m)
            for (int r = 0; r < kRouteSlots; ++r)
                for (int k = 0; k < kClassCount; ++k) {
                    const cell &x = c->c[m][r][k];
                    if (x.requests == 0) continue;
                    fprintf(f.get(), "%s\t%s\t%s\t%" PRId64 "\t%" PRId64 "\n", kMethods[m],
                            r < kRouteCount ? kRoutes[r].name : kOther, kClasses[k], x.requests,
                            x.bytes);
                }
        if (fflush(f.get()) != 0 || ferror(f.get())) {
            plat_remove(tmp);
            return;
        }
    }
    if (plat_rename_replace(tmp, path) != 0) plat_remove(tmp);
}

} // namespace

int tv_audit_counters(const char *log_path, tv_counter_fn fn, void *ctx)
{
    if (!log_path || !*log_path) return -1;
    char cp[1100], old[1100];
    tv_snprintf(cp, sizeof cp, "%s%s", log_path, kSuffix);
    tv_snprintf(old, sizeof old, "%s.1", log_path);
    static counters c; /* large: not on the stack */
    load(cp, &c);
    const uint64_t head = head_of(log_path);
    plat_file_info fi, oi;
    const int64_t size = plat_stat(log_path, &fi) == 0 ? fi.size : 0;
    const bool has_old = plat_stat(old, &oi) == 0;
    const int64_t old_size = has_old ? oi.size : -1, old_mtime = has_old ? oi.mtime : -1;
    const uint64_t old_head = has_old ? head_of(old) : 0;
    const bool old_changed =
        old_size != c.old_size || old_mtime != c.old_mtime || old_head != c.old_head;
    const counters before = c;
    const bool known = c.head != 0 || c.offset != 0 || c.old_size != 0;
    if (known && (old_changed || (c.head != 0 && head != c.head) || size < c.offset)) {
        /* Rotated: the rest of the file the checkpoint followed, if it is
         * the older generation now; else what it held is lost. */
        const bool followed = old_changed && (c.head == 0 || old_head == c.head);
        if (!(followed && read_from(&c, old, c.offset) >= 0)) memset(&c, 0, sizeof c);
        c.offset = 0;
    }
    c.head = head;
    c.old_size = old_size;
    c.old_mtime = old_mtime;
    c.old_head = old_head;
    if (head != 0) {
        const int64_t at = read_from(&c, log_path, c.offset);
        if (at >= 0) c.offset = at;
    }
    if (memcmp(&before, &c, sizeof c) != 0) save(cp, &c);
    for (int m = 0; m < kMethodCount; ++m)
        for (int r = 0; r < kRouteSlots; ++r)
            for (int k = 0; k < kClassCount; ++k) {
                const cell &x = c.c[m][r][k];
                if (x.requests && fn)
                    fn(ctx, kMethods[m], r < kRouteCount ? kRoutes[r].name : kOther, kClasses[k],
                       x.requests, x.bytes);
            }
    return 0;
}

const char *tv_audit_route_of(const char *path)
{
    const int r = route_index(path ? path : "");
    return r < kRouteCount ? kRoutes[r].name : kOther;
}

int tv_audit_pattern_supported(const char *pattern)
{
    return pattern && supported(pattern, 0) ? 1 : 0;
}

int tv_audit_route_count(void)
{
    return kRouteCount;
}

const char *tv_audit_route_pattern(int i)
{
    return i >= 0 && i < kRouteCount ? kRoutes[i].pattern : nullptr;
}
