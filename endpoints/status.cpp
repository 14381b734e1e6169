/*
 * status.cpp - the status pages: the overview (/status: health, the
 * store's figures, the quota, the last and the running collection, the
 * last day's traffic, the oldest uploads and a page of the repository list)
 * and every upload in progress, paged (/status/uploads). HTML for
 * browsers, JSON for programs (?format=json or an Accept that asks for
 * JSON). Never cached. The figures are the statistics snapshot /metrics
 * reads too (oci_stats_get).
 */
#include "oci_common.h"
#include "oci_stats.h"
#include "v2_auth.h"
#include "reg_storage.h"
#include "tv_audit.h"
#include "tv_audit_traffic.h"
#include "plat_json.h"
#include "platform.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

namespace
{

// The next_last value is a repository name, so the buffer is sized for one.
constexpr size_t kLastCap = REG_REPO_NAME_CAP;
constexpr int kOldestShown = 5;     /* uploads on the overview */
constexpr int kUploadsPerPage = 50; /* on /status/uploads */
// Index 0 is "other" and 1 to 5 are the 1xx to 5xx classes. The snapshot and the page both loop
// over all six entries in this order, matching by_class and per_hour_class.
constexpr const char *kClass[] = {"other", "1xx", "2xx", "3xx", "4xx", "5xx"};
/* Chart colours by status class, readable on light and dark pages. */
constexpr const char *kClassColour[] = {"#888", "#888", "#3a9a4a", "#2a6fdb", "#d9822b", "#d33"};

void esc(const char *text)
{
    oci_html_text(text);
}

/* Copies an engine answer into doc (the engine reuses its buffer). */
yyjson_mut_val *adopt(yyjson_mut_doc *doc, const char *json)
{
    // Every failure gives a JSON null instead of NULL: no input, text that does not parse, or a
    // copy that fails. Callers can always add the result.
    if (!json) return yyjson_mut_null(doc);
    const plat_json_doc d(yyjson_read(json, strlen(json), 0));
    if (!d) return yyjson_mut_null(doc);
    yyjson_mut_val *v = yyjson_val_mut_copy(doc, yyjson_doc_get_root(d.get()));
    return v ? v : yyjson_mut_null(doc);
}

/* The whole snapshot as one JSON document; the page renders from it too,
 * so both forms always show the same numbers. */
yyjson_mut_doc *snapshot(void)
{
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    oci_stats st;
    // The status field depends only on whether storage opens. The health probe's result goes
    // separately under health, with its reason when it fails. When storage does not open, the
    // document stops after those two.
    oci_stats_get(1, &st);
    bool ok = oci_init_storage() == 0;
    yyjson_mut_obj_add_str(doc, root, "status", ok ? "ok" : "unhealthy");
    yyjson_mut_val *health = yyjson_mut_obj_add_obj(doc, root, "health");
    yyjson_mut_obj_add_bool(doc, health, "ok", st.healthy);
    if (!st.healthy) yyjson_mut_obj_add_strcpy(doc, health, "reason", st.health_reason);
    if (!ok) return doc;

    const int64_t now = plat_time();
    // Seconds since t, held at 0 when t is in the future: with now 100 and t 105 the answer is 0,
    // not -5.
    auto ago = [now](int64_t t) { return now > t ? now - t : 0; };
    yyjson_mut_val *store = yyjson_mut_obj_add_obj(doc, root, "store");
    yyjson_mut_obj_add_str(doc, store, "version", reg_storage_version());
    yyjson_mut_obj_add_int(doc, store, "repositories", st.store.repositories);
    yyjson_mut_obj_add_int(doc, store, "tags", st.store.tags);
    yyjson_mut_obj_add_int(doc, store, "blobs", st.store.blobs);
    yyjson_mut_obj_add_int(doc, store, "blob_bytes", st.store.blob_bytes);
    yyjson_mut_obj_add_int(doc, store, "active_uploads", st.store.uploads);
    yyjson_mut_obj_add_int(doc, store, "upload_bytes", st.store.upload_bytes);
    yyjson_mut_obj_add_int(doc, store, "counted_at", st.store.counted_at);
    yyjson_mut_obj_add_int(doc, store, "counted_seconds_ago", ago(st.store.counted_at));
    yyjson_mut_val *quota = yyjson_mut_obj_add_obj(doc, root, "quota");
    yyjson_mut_obj_add_int(doc, quota, "limit_bytes", st.quota_limit_bytes);
    yyjson_mut_obj_add_int(doc, quota, "used_bytes", st.quota_used_bytes);
    yyjson_mut_obj_add_int(doc, quota, "counted_at", st.quota_counted_at);
    yyjson_mut_obj_add_int(doc, quota, "counted_seconds_ago", ago(st.quota_counted_at));
    // gc is always present, as null if the engine gives nothing readable. gc_last is added only
    // when the engine returns text.
    yyjson_mut_obj_add_val(doc, root, "gc", adopt(doc, reg_gc_progress_json()));
    if (const char *last_gc = reg_gc_last_json())
        yyjson_mut_obj_add_val(doc, root, "gc_last", adopt(doc, last_gc));
    yyjson_mut_obj_add_val(doc, root, "uploads", adopt(doc, reg_uploads_json(now, 50)));

    if (st.traffic_ok) {
        const tv_traffic &t = st.traffic;
        yyjson_mut_val *tr = yyjson_mut_obj_add_obj(doc, root, "traffic_24h");
        yyjson_mut_obj_add_int(doc, tr, "requests", t.requests);
        yyjson_mut_obj_add_int(doc, tr, "bytes", t.bytes);
        yyjson_mut_val *cls = yyjson_mut_obj_add_obj(doc, tr, "by_status");
        // The six totals are keyed by the kClass names, which traffic() and the legend use to read
        // them back.
        for (int c = 0; c < 6; ++c)
            yyjson_mut_obj_add_int(doc, cls, kClass[c], t.by_class[c]);
        yyjson_mut_val *hours = yyjson_mut_obj_add_arr(doc, tr, "per_hour");
        for (int64_t h : t.per_hour)
            yyjson_mut_arr_add_int(doc, hours, h);
        yyjson_mut_val *split = yyjson_mut_obj_add_obj(doc, tr, "per_hour_by_status");
        for (int c = 0; c < 6; ++c) {
            yyjson_mut_val *a = yyjson_mut_obj_add_arr(doc, split, kClass[c]);
            // per_hour_class is indexed [hour][class]. Here it becomes one 24-entry array per
            // class, the shape chart() draws from.
            for (int h = 0; h < 24; ++h)
                yyjson_mut_arr_add_int(doc, a, t.per_hour_class[h][c]);
        }
        yyjson_mut_val *bytes = yyjson_mut_obj_add_arr(doc, tr, "bytes_per_hour");
        for (int64_t b : t.bytes_per_hour)
            yyjson_mut_arr_add_int(doc, bytes, b);
        yyjson_mut_val *top = yyjson_mut_obj_add_arr(doc, tr, "busiest");
        for (int k = 0; k < t.top_count; ++k) {
            yyjson_mut_val *e = yyjson_mut_arr_add_obj(doc, top);
            yyjson_mut_obj_add_strcpy(doc, e, "repository", t.top_repo[k]);
            yyjson_mut_obj_add_int(doc, e, "requests", t.top_requests[k]);
        }
    }

    // An empty last is treated like no last, so the page starts at the first repository.
    int n = oci_html_page_size();
    const char *last_q = cgi_query("last");
    char last[kLastCap] = "";
    int more = 0;
    yyjson_mut_val *repos = yyjson_mut_obj_add_arr(doc, root, "repositories");
    const char *cat =
        reg_catalog_json_page(n, last_q && *last_q ? last_q : nullptr, &more, last, sizeof last);
    const plat_json_doc cd(cat ? yyjson_read(cat, strlen(cat), 0) : nullptr);
    // If the catalog could not be read, list is NULL and the loop below runs zero times, leaving
    // repositories an empty array.
    yyjson_val *list = cd ? yyjson_obj_get(yyjson_doc_get_root(cd.get()), "repositories") : nullptr;
    size_t i, count;
    yyjson_val *name;
    yyjson_arr_foreach(list, i, count, name)
    {
        const char *repo = yyjson_get_str(name);
        if (!repo) continue;
        yyjson_mut_val *entry = yyjson_mut_arr_add_obj(doc, repos);
        yyjson_mut_obj_add_strcpy(doc, entry, "name", repo);
        // A repository whose tag list cannot be read gets a null here, so tag_list is NULL and its
        // tags array stays empty.
        yyjson_mut_val *tags = adopt(doc, reg_tags_list_json(repo));
        yyjson_mut_val *tag_list = yyjson_mut_obj_get(tags, "tags");
        yyjson_mut_val *out = yyjson_mut_obj_add_arr(doc, entry, "tags");
        size_t j, tcount;
        yyjson_mut_val *tag;
        yyjson_mut_arr_foreach(tag_list, j, tcount, tag)
        {
            const char *t = yyjson_mut_get_str(tag);
            if (!t) continue;
            yyjson_mut_val *te = yyjson_mut_arr_add_obj(doc, out);
            yyjson_mut_obj_add_strcpy(doc, te, "tag", t);
            char type[REG_CONTENT_TYPE_CAP] = "", digest[DIGEST_TEXT_CAP] = "",
                 path[REG_PATH_CAP] = "";
            int64_t size = 0;
            // digest and size are added only when the tag's manifest can be located. Otherwise the
            // entry holds just the tag name.
            if (reg_manifest_locate(repo, t, type, digest, path, sizeof path, &size) == 0) {
                yyjson_mut_obj_add_strcpy(doc, te, "digest", digest);
                yyjson_mut_obj_add_int(doc, te, "size", size);
            }
        }
    }
    // next_last is present only when the store reports more names, and repositories_part uses it
    // to decide on the Next link.
    if (more) yyjson_mut_obj_add_strcpy(doc, root, "next_last", last);
    return doc;
}

void bar(int64_t used, int64_t limit)
{
    // The percentage is capped at 100, and a limit of zero or less gives 0: used 150 of 100 draws
    // a full bar.
    int pct = limit > 0 ? static_cast<int>(used * 100 / limit) : 0;
    if (pct > 100) pct = 100;
    printf("<div class=\"bar\"><span style=\"width:%d%%\"></span></div>", pct);
}

/* Bars per hour, oldest on the left, each stacked from its parts
 * (series[k][hour], coloured colours[k]); drawn inline so the page needs
 * nothing else. */
void chart(const char *id, const char *label, const int64_t (*series)[24], int parts,
           const char *const *colours)
{
    // peak starts at 1, so the scaling below never divides by zero, and a day with no traffic
    // draws no rectangles.
    int64_t peak = 1;
    for (int h = 0; h < 24; ++h) {
        int64_t sum = 0;
        for (int k = 0; k < parts; ++k)
            sum += series[k][h];
        if (sum > peak) peak = sum;
    }
    // The 240-unit width gives each of the 24 hours a 10-unit slot. Bars grow upward from y=58,
    // and a full bar is 56 units tall.
    printf("<svg id=\"%s\" viewBox=\"0 0 240 60\" role=\"img\" aria-label=\"%s\" "
           "style=\"width:100%%;max-height:10em\">",
           id, label);
    for (int h = 0; h < 24; ++h) {
        int64_t sum = 0;
        for (int k = 0; k < parts; ++k)
            sum += series[k][h];
        // The group's title shows the hour's total when the bar is hovered.
        printf("<g><title>%lld</title>", static_cast<long long>(sum));
        int y = 58;
        for (int k = 0; k < parts; ++k) {
            const int64_t c = series[k][h];
            if (c == 0) continue;
            // Heights scale against the busiest hour: with peak 200, a part of 50 is 14 units
            // tall. A nonzero part never drops below 1 unit, so a small class stays visible.
            int ht = static_cast<int>(c * 56 / peak);
            if (ht == 0) ht = 1;
            y -= ht;
            // x = h*10+1 with width 8 leaves a 2-unit gap between neighbouring bars.
            printf("<rect x=\"%d\" y=\"%d\" width=\"8\" height=\"%d\" fill=\"%s\"/>", h * 10 + 1, y,
                   ht, colours[k]);
        }
        fputs("</g>", stdout);
    }
    // The baseline sits at 58.5 so a 1-unit stroke lands on whole pixels under the bars.
    fputs("<line x1=\"0\" y1=\"58.5\" x2=\"240\" y2=\"58.5\" stroke=\"currentColor\"/>"
          "</svg>\n",
          stdout);
}

void traffic(yyjson_val *tr)
{
    char b[OCI_FMT_BYTES_CAP];
    // Everything here is read back from the snapshot JSON, so the page shows exactly the numbers
    // the JSON form reports.
    oci_fmt_bytes(plat_json_num(tr, "bytes"), b);
    printf("<h2>Traffic, last 24 hours</h2>\n<table id=\"traffic\"><tr><th>Requests</th>"
           "<td>%lld</td></tr><tr><th>Bytes served</th><td>",
           static_cast<long long>(plat_json_num(tr, "requests")));
    esc(b);
    fputs("</td></tr></table>\n", stdout);
    static int64_t by_class[6][24];
    yyjson_val *split = yyjson_obj_get(tr, "per_hour_by_status");
    for (int c = 0; c < 6; ++c) {
        yyjson_val *a = yyjson_obj_get(split, kClass[c]);
        for (int h = 0; h < 24; ++h)
            by_class[c][h] = yyjson_get_sint(yyjson_arr_get(a, static_cast<size_t>(h)));
    }
    chart("chart", "requests per hour by status class", by_class, 6, kClassColour);
    fputs("<p id=\"legend\">", stdout);
    yyjson_val *cls = yyjson_obj_get(tr, "by_status");
    for (int c = 0; c < 6; ++c) {
        const int64_t n = plat_json_num(cls, kClass[c]);
        // Classes with no requests are left out of the legend, though chart() still gives them a
        // colour.
        if (n == 0) continue;
        printf("<span style=\"color:%s\">&#9632;</span> %s: %lld &nbsp; ", kClassColour[c],
               kClass[c], static_cast<long long>(n));
    }
    fputs("</p>\n<h3>Bytes served per hour</h3>\n", stdout);
    static int64_t bytes[1][24];
    yyjson_val *bh = yyjson_obj_get(tr, "bytes_per_hour");
    for (int h = 0; h < 24; ++h)
        bytes[0][h] = yyjson_get_sint(yyjson_arr_get(bh, static_cast<size_t>(h)));
    // currentColor makes the bytes bars follow the page's text colour.
    static const char *const kBytesColour[] = {"currentColor"};
    chart("bytes-chart", "bytes served per hour", bytes, 1, kBytesColour);
    yyjson_val *top = yyjson_obj_get(tr, "busiest");
    // The busiest list is printed only when the snapshot holds at least one entry.
    if (yyjson_arr_size(top) > 0) {
        fputs("<h3>Busiest repositories</h3>\n<ol id=\"busiest\">", stdout);
        size_t i, n;
        yyjson_val *v;
        yyjson_arr_foreach(top, i, n, v)
        {
            fputs("<li>", stdout);
            esc(yyjson_get_str(yyjson_obj_get(v, "repository")));
            printf(": %lld</li>", static_cast<long long>(plat_json_num(v, "requests")));
        }
        fputs("</ol>\n", stdout);
    }
}

void duration(int64_t seconds)
{
    // An hour or more shows hours and minutes, anything less minutes and seconds: 3725 s prints as
    // "1 h 2 min", and 125 s as "2 min 5 s".
    if (seconds >= 3600)
        printf("%lld h %lld min", static_cast<long long>(seconds / 3600),
               static_cast<long long>(seconds % 3600 / 60));
    else
        printf("%lld min %lld s", static_cast<long long>(seconds / 60),
               static_cast<long long>(seconds % 60));
}

/* Rows of the first max uploads: id, size, idle time. */
void upload_rows(yyjson_val *list, size_t max)
{
    fputs("<table id=\"uploads\"><tr><th>Upload</th><th>Size</th><th>Idle</th></tr>\n", stdout);
    size_t i, n;
    yyjson_val *u;
    yyjson_arr_foreach(list, i, n, u)
    {
        // Stops at max, so the overview can reuse this to show only the first kOldestShown rows of
        // a longer list.
        if (i >= max) break;
        char sz[OCI_FMT_BYTES_CAP];
        oci_fmt_bytes(plat_json_num(u, "bytes"), sz);
        fputs("<tr><td><code>", stdout);
        esc(yyjson_get_str(yyjson_obj_get(u, "id")));
        fputs("</code></td><td>", stdout);
        esc(sz);
        fputs("</td><td>", stdout);
        duration(plat_json_num(u, "idle_seconds"));
        fputs("</td></tr>\n", stdout);
    }
    fputs("</table>\n", stdout);
}

void figures(yyjson_val *root)
{
    yyjson_val *store = yyjson_obj_get(root, "store");
    // store is absent when storage did not open, and then the section is skipped entirely.
    if (!store) return;
    char b[OCI_FMT_BYTES_CAP], ub[OCI_FMT_BYTES_CAP];
    oci_fmt_bytes(plat_json_num(store, "blob_bytes"), b);
    oci_fmt_bytes(plat_json_num(store, "upload_bytes"), ub);
    printf("<h2>Store</h2>\n<table id=\"store\"><tr><th>Repositories</th><td>%lld</td></tr>"
           "<tr><th>Tags</th><td>%lld</td></tr><tr><th>Blobs</th><td>%lld</td></tr>"
           "<tr><th>Bytes</th><td>",
           static_cast<long long>(plat_json_num(store, "repositories")),
           static_cast<long long>(plat_json_num(store, "tags")),
           static_cast<long long>(plat_json_num(store, "blobs")));
    esc(b);
    printf("</td></tr><tr><th>Uploads in progress</th><td>%lld (",
           static_cast<long long>(plat_json_num(store, "active_uploads")));
    esc(ub);
    printf(")</td></tr></table>\n<p><small>Counted %lld s ago.</small></p>\n",
           static_cast<long long>(plat_json_num(store, "counted_seconds_ago")));
}

void quota_part(yyjson_val *quota)
{
    if (!quota) return;
    int64_t limit = plat_json_num(quota, "limit_bytes"), used = plat_json_num(quota, "used_bytes");
    char u[OCI_FMT_BYTES_CAP], l[OCI_FMT_BYTES_CAP];
    oci_fmt_bytes(used, u);
    oci_fmt_bytes(limit, l);
    fputs("<h2>Quota</h2>\n<p id=\"quota\">", stdout);
    esc(u);
    fputs(" of ", stdout);
    // A limit of zero or less reads "no limit" and has no percentage, age or bar. With a limit,
    // the text percentage is not capped, though bar() stops at 100.
    if (limit > 0) {
        esc(l);
        printf(" (%lld%%)", static_cast<long long>(used * 100 / limit));
    } else {
        fputs("no limit", stdout);
    }
    if (limit > 0)
        printf(", blobs counted %lld s ago",
               static_cast<long long>(plat_json_num(quota, "counted_seconds_ago")));
    fputs("</p>", stdout);
    if (limit > 0) bar(used, limit);
    fputs("\n", stdout);
}

void gc_part(yyjson_val *root)
{
    yyjson_val *gc = yyjson_obj_get(root, "gc");
    // gc is absent only when storage did not open. A null gc from the engine still prints "Not
    // running."
    if (!gc) return;
    fputs("<h2>Garbage collection</h2>\n<p id=\"gc\">", stdout);
    if (yyjson_get_bool(yyjson_obj_get(gc, "running"))) {
        fputs("Running: ", stdout);
        esc(yyjson_get_str(yyjson_obj_get(gc, "phase")));
        printf(", %lld of %lld blobs scanned</p>",
               static_cast<long long>(plat_json_num(gc, "blobs_scanned")),
               static_cast<long long>(plat_json_num(gc, "blobs_total")));
        // The bar shows scan progress as blobs scanned against blobs total.
        bar(plat_json_num(gc, "blobs_scanned"), plat_json_num(gc, "blobs_total"));
    } else {
        fputs("Not running.</p>", stdout);
    }
    yyjson_val *last = yyjson_obj_get(root, "gc_last");
    if (yyjson_is_obj(last)) {
        char freed[OCI_FMT_BYTES_CAP];
        oci_fmt_bytes(plat_json_num(last, "bytes_freed"), freed);
        const bool failed = yyjson_get_bool(yyjson_obj_get(last, "failed"));
        const bool cancelled = yyjson_get_bool(yyjson_obj_get(last, "cancelled"));
        fputs("\n<table id=\"gc-last\"><tr><th>Last collection</th><td>", stdout);
        // A failed collection is reported as failed even if it is also marked cancelled.
        fputs(failed ? "<strong>failed</strong>" : cancelled ? "cancelled" : "finished", stdout);
        // The time since it finished is shown only for a positive finish time.
        if (plat_json_num(last, "finished_unix") > 0) {
            fputs(", ", stdout);
            duration(plat_time() - plat_json_num(last, "finished_unix"));
            fputs(" ago", stdout);
        }
        // elapsed_ms is printed as seconds with three decimals, as /metrics does.
        printf("</td></tr><tr><th>Took</th><td>%lld.%03lld s</td></tr>"
               "<tr><th>Blobs deleted</th><td>%lld</td></tr><tr><th>Freed</th><td>",
               static_cast<long long>(plat_json_num(last, "elapsed_ms") / 1000),
               static_cast<long long>(plat_json_num(last, "elapsed_ms") % 1000),
               static_cast<long long>(plat_json_num(last, "blobs_deleted")));
        esc(freed);
        fputs("</td></tr></table>", stdout);
    }
    fputs("\n", stdout);
}

void repositories_part(yyjson_val *root)
{
    yyjson_val *repos = yyjson_obj_get(root, "repositories");
    if (!repos) return;
    fputs("<h2>Repositories</h2>\n<table id=\"repos\"><tr><th>Repository</th><th>Tag</th>"
          "<th>Digest</th><th>Size</th></tr>\n",
          stdout);
    size_t i, n;
    yyjson_val *r;
    yyjson_arr_foreach(repos, i, n, r)
    {
        const char *name = yyjson_get_str(yyjson_obj_get(r, "name"));
        yyjson_val *tags = yyjson_obj_get(r, "tags");
        // A repository with no tags still gets one row. Otherwise there is one row per tag, each
        // repeating the repository name.
        if (yyjson_arr_size(tags) == 0) {
            fputs("<tr><td>", stdout);
            esc(name);
            fputs("</td><td colspan=\"3\">no tags</td></tr>\n", stdout);
        }
        size_t j, m;
        yyjson_val *t;
        yyjson_arr_foreach(tags, j, m, t)
        {
            char sz[OCI_FMT_BYTES_CAP];
            oci_fmt_bytes(plat_json_num(t, "size"), sz);
            fputs("<tr><td>", stdout);
            esc(name);
            fputs("</td><td>", stdout);
            esc(yyjson_get_str(yyjson_obj_get(t, "tag")));
            fputs("</td><td><code>", stdout);
            esc(yyjson_get_str(yyjson_obj_get(t, "digest")));
            fputs("</code></td><td>", stdout);
            esc(sz);
            fputs("</td></tr>\n", stdout);
        }
    }
    fputs("</table>\n", stdout);
    const char *next = yyjson_get_str(yyjson_obj_get(root, "next_last"));
    if (next) {
        // The link keeps the current page size and passes the last listed name URL-encoded. The &
        // is written as &amp; because it sits inside an HTML attribute.
        printf("<p><a id=\"next\" href=\"/status?n=%d&amp;last=", oci_html_page_size());
        oci_html_url_part(next);
        fputs("\">Next page</a></p>\n", stdout);
    }
}

void page(yyjson_mut_doc *doc)
{
    // The mutable snapshot is copied into an immutable document so the helpers can read it with
    // the yyjson_val API. If the copy fails, nothing follows the headers already sent.
    const plat_json_doc copy(yyjson_mut_doc_imut_copy(doc, nullptr));
    if (!copy) return;
    yyjson_val *root = yyjson_doc_get_root(copy.get());
    oci_html_begin("Registry status");
    yyjson_val *health = yyjson_obj_get(root, "health");
    const bool healthy = yyjson_get_bool(yyjson_obj_get(health, "ok"));
    printf("<p id=\"health\">Health: <strong>%s</strong>", healthy ? "ok" : "unhealthy");
    if (const char *why = yyjson_get_str(yyjson_obj_get(health, "reason"))) {
        fputs(" (", stdout);
        esc(why);
        fputs(")", stdout);
    }
    fputs("</p>\n", stdout);
    yyjson_val *tr = yyjson_obj_get(root, "traffic_24h");
    if (tr) traffic(tr);
    figures(root);
    quota_part(yyjson_obj_get(root, "quota"));
    gc_part(root);
    yyjson_val *up = yyjson_obj_get(root, "uploads");
    // total counts every upload, while the table below lists at most kOldestShown of them.
    const int64_t total = plat_json_num(up, "total");
    printf("<h2>Uploads in progress</h2>\n<p id=\"uploads-count\">%lld in progress",
           static_cast<long long>(total));
    if (total > 0) {
        printf("; the %d longest idle:</p>\n", kOldestShown);
        upload_rows(yyjson_obj_get(up, "uploads"), kOldestShown);
        fputs("<p><a id=\"all-uploads\" href=\"/status/uploads\">All uploads</a></p>\n", stdout);
    } else {
        fputs(".</p>\n", stdout);
    }
    repositories_part(root);
    fputs("<p><a href=\"/healthz\">Health check</a> &middot; "
          "<a href=\"/status?format=json\">JSON</a> &middot; "
          "<a href=\"/metrics\">Metrics</a></p>\n",
          stdout);
    oci_html_end();
}

/* /status/uploads: every upload, the longest idle first, a page at a time. */
int uploads_page(bool json, bool head)
{
    const char *p = cgi_query("page");
    // A missing, non-numeric or out-of-range page becomes 1. The cap of 1000000 keeps (pg - 1) *
    // 50, at most about 5e7, within int: page 3 skips 100 uploads.
    long pg = p && *p ? strtol(p, nullptr, 10) : 1;
    if (pg < 1 || pg > 1000000) pg = 1;
    const int skip = static_cast<int>((pg - 1) * kUploadsPerPage);
    const bool ok = oci_init_storage() == 0;
    const char *list = ok ? reg_uploads_json_oldest(plat_time(), skip, kUploadsPerPage) : nullptr;
    const plat_json_doc d(list ? yyjson_read(list, strlen(list), 0) : nullptr);
    yyjson_val *root = d ? yyjson_doc_get_root(d.get()) : nullptr;
    // 503 when storage does not open or the upload list cannot be read.
    oci_html_headers(root ? 200 : 503, root ? "OK" : "Service Unavailable", json);
    if (head) return 0;
    const int64_t total = plat_json_num(root, "total");
    // With 120 uploads, page 2 (skip 50) has more because 100 < 120. Page 3 (skip 100) does not,
    // because 150 is not below 120.
    const bool more = skip + kUploadsPerPage < total;
    if (json) {
        // The JSON answer is an envelope whose uploads member is the engine's array. The array's
        // text supplies the closing brace, and without a root nothing follows the headers.
        if (root)
            printf("{\"page\":%ld,\"per_page\":%d,\"total\":%lld,\"more\":%s,\"uploads\":", pg,
                   kUploadsPerPage, static_cast<long long>(total), more ? "true" : "false");
        char *text = root ? yyjson_val_write(yyjson_obj_get(root, "uploads"), 0, nullptr) : nullptr;
        if (text) printf("%s}\n", text);
        free(text);
        return 0;
    }
    oci_html_begin("Uploads in progress");
    printf("<p id=\"uploads-count\">%lld in progress, the longest idle first.</p>\n",
           static_cast<long long>(total));
    upload_rows(yyjson_obj_get(root, "uploads"), kUploadsPerPage);
    fputs("<p>", stdout);
    if (pg > 1)
        printf("<a id=\"prev\" href=\"/status/uploads?page=%ld\">Previous page</a> ", pg - 1);
    if (more) printf("<a id=\"next\" href=\"/status/uploads?page=%ld\">Next page</a>", pg + 1);
    fputs("</p>\n", stdout);
    oci_html_end();
    return 0;
}

} // namespace

int main(void)
{
    /* A page for people: the admin right, asked for with a challenge a
     * browser answers (Basic), whatever the API's challenge is. */
    if (!registry_auth_admin()) return 0;
    oci_api_enter("GET, HEAD");
    bool head = strcmp(cgi_method(), "HEAD") == 0;
    const char *path = cgi_env("PATH_INFO", "");
    // A prefix match, so any path that starts with /status/uploads gets the uploads list.
    if (strncmp(path, "/status/uploads", 15) == 0)
        return uploads_page(oci_html_wants_json() != 0, head);
    const plat_json_mut_doc owned(snapshot());
    yyjson_mut_doc *doc = owned.get();
    // The answer is 200 only when the document exists and its status reads "ok"; otherwise the
    // headers say 503.
    bool ok = doc &&
              strcmp(yyjson_mut_get_str(yyjson_mut_obj_get(yyjson_mut_doc_get_root(doc), "status")),
                     "ok") == 0;
    int status = ok ? 200 : 503;
    bool json = oci_html_wants_json() != 0;
    // Headers go out before any body is built from the snapshot, and a HEAD stops here.
    oci_html_headers(status, ok ? "OK" : "Service Unavailable", json);
    if (!head && doc) {
        if (json) {
            // The JSON form is written pretty-printed and ends with a newline.
            char *text = yyjson_mut_write(doc, YYJSON_WRITE_PRETTY, nullptr);
            if (text) {
                fputs(text, stdout);
                fputc('\n', stdout);
            }
            free(text);
        } else {
            page(doc);
        }
    }
    fflush(stdout);
    return 0;
}
