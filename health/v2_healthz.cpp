/*
 * v2_healthz.cpp - the health endpoint's CGI handler: OPTIONS at once,
 * 405 for anything but GET and HEAD, and for those the probe's result as
 * a JSON document or an HTML page.
 */
#include "v2_healthz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "plat_json.h"
#include "tv_cgi.h"

namespace
{

// The 405 body; its "allow" list repeats the Allow header that handle_healthz sends with it.
constexpr const char *kMethodNotAllowedBody =
    "{\"error\":\"method_not_allowed\",\"message\":\"the health endpoint is read-only\","
    "\"allow\":\"GET, HEAD\"}\n";
// Sent instead of the report when report_json returns NULL, so a GET still gets a JSON body under
// the 200 or 503 status already written.
constexpr const char *kInternalBody = "{\"status\":\"unhealthy\",\"component\":\"internal\"}\n";

// Folds only a to ASCII lower case, so b must already be lower case: ("JSON", "json") is true,
// ("json", "JSON") false. The final test makes a prefix unequal, so "js" does not match "json".
bool ascii_iequals(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
        if (x != *b) return false;
    }
    return *a == *b;
}

/* "format=json" (any letter case) forces JSON; otherwise only an Accept
 * header that asks for HTML and not for JSON chooses the page. */
bool wants_html(void)
{
    if (ascii_iequals(cgi_query("format"), "json")) return false;
    const char *accept = cgi_env("HTTP_ACCEPT", "");
    // These are plain substring tests, so JSON wins whenever it is named: "text/html,
    // application/json" gets JSON, and so does an empty or absent Accept.
    return *accept && !strstr(accept, "application/json") && strstr(accept, "text/html");
}

void write_headers(int status, const char *reason, bool html)
{
    cgi_header_status(status, reason);
    if (html)
        cgi_header_html();
    else
        cgi_header_json();
    // Each probe answer, 200 or 503, asks caches not to keep it, so a stale health state is not
    // replayed.
    cgi_header_extra("Cache-Control: no-store");
    cgi_headers_end();
}

/* Builds the pretty-printed answer; NULL when no text could be made. A
 * member that cannot be allocated is simply missing. */
char *report_json(const health_report *r)
{
    // owned frees the document on every return; the written text is a separate malloc'd block that
    // the caller frees.
    const plat_json_mut_doc owned(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *doc = owned.get();
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);

    yyjson_mut_obj_add_str(doc, root, "status", r->ok ? "ok" : "unhealthy");
    // component and reason are present only for a failed report, where fail() filled them.
    if (!r->ok) {
        yyjson_mut_obj_add_str(doc, root, "component", r->component);
        yyjson_mut_obj_add_str(doc, root, "reason", r->reason);
    }
    yyjson_mut_obj_add_str(doc, root, "version", r->version);
    yyjson_mut_obj_add_int(doc, root, "uptime_seconds", r->uptime_seconds);

    yyjson_mut_val *components = yyjson_mut_obj_add_obj(doc, root, "components");
    yyjson_mut_val *storage = yyjson_mut_obj_add_obj(doc, components, "storage");
    // Storage is ok only when init succeeded and the write test passed: init_rc 0 with writable 0
    // (the not_writable failure) gives false.
    yyjson_mut_obj_add_bool(doc, storage, "ok", r->init_rc == 0 && r->writable);
    yyjson_mut_obj_add_bool(doc, storage, "writable", r->writable != 0);
    yyjson_mut_obj_add_int(doc, storage, "init_rc", r->init_rc);
    yyjson_mut_val *catalog = yyjson_mut_obj_add_obj(doc, components, "catalog");
    yyjson_mut_obj_add_bool(doc, catalog, "ok", r->catalog_ok != 0);

    return yyjson_mut_write_opts(doc, YYJSON_WRITE_PRETTY, nullptr, nullptr, nullptr);
}

void write_page(const health_report *r)
{
    fputs("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
          "<title>Registry health</title></head>\n"
          "<body style=\"background:#000;color:#eee;font-family:system-ui,sans-serif;"
          "padding:40px\">\n<h1>",
          stdout);
    fputs(r->ok ? "Healthy" : "Unhealthy", stdout);
    fputs("</h1>\n<p>Storage engine <code>", stdout);
    health_html_escape(stdout, r->version);
    fputs("</code></p>\n<ul>\n<li>storage: ", stdout);
    // A nonzero init_rc is checked first because the probe then never ran the write test, so
    // writable is 0 there too.
    fputs(r->init_rc != 0 ? "initialisation failed" : (r->writable ? "ok" : "not writable"),
          stdout);
    fputs("</li>\n<li>catalog: ", stdout);
    fputs(r->catalog_ok ? "ok" : "unreadable", stdout);
    fputs("</li>\n</ul>\n", stdout);
    if (!r->ok) {
        fputs("<p>Failing component: <code>", stdout);
        health_html_escape(stdout, r->component);
        fputs("</code></p>\n", stdout);
    }
    fputs("<p><a href=\"/status\" style=\"color:#7ab7ff\">Telemetry page</a></p>\n"
          "</body></html>\n",
          stdout);
}

} // namespace

// Escapes the five characters that are special in HTML text and quoted attributes; every other
// byte goes out unchanged. A null stream or text writes nothing.
void health_html_escape(FILE *out, const char *text)
{
    if (!out || !text) return;
    for (const char *p = text; *p; ++p) {
        switch (*p) {
        case '&':
            fputs("&amp;", out);
            break;
        case '<':
            fputs("&lt;", out);
            break;
        case '>':
            fputs("&gt;", out);
            break;
        case '"':
            fputs("&quot;", out);
            break;
        case '\'':
            fputs("&#39;", out);
            break;
        default:
            fputc(*p, out);
            break;
        }
    }
}

int handle_healthz(void)
{
    const char *method = cgi_method();
    // OPTIONS is answered before the probe runs, so it never touches storage.
    if (strcmp(method, "OPTIONS") == 0) {
        cgi_header_status(204, "No Content");
        cgi_header_extra("Allow: GET, HEAD, OPTIONS");
        cgi_headers_end();
        return 0;
    }
    // HEAD gets the same status and headers as GET but no body.
    bool head = strcmp(method, "HEAD") == 0;
    if (!head && strcmp(method, "GET") != 0) {
        cgi_header_status(405, "Method Not Allowed");
        cgi_header_extra("Allow: GET, HEAD");
        cgi_header_json();
        cgi_headers_end();
        fputs(kMethodNotAllowedBody, stdout);
        fflush(stdout);
        return 0;
    }

    health_report report;
    // The 1 or 0 from reg_health_check picks 200 or 503; the report is filled in either case, so
    // both formats can show what failed.
    int ok = reg_health_check(&report);
    int status = ok ? 200 : 503;
    const char *reason = ok ? "OK" : "Service Unavailable";

    if (wants_html()) {
        write_headers(status, reason, true);
        if (!head) write_page(&report);
        fflush(stdout);
        return 0;
    }

    char *text = report_json(&report);
    write_headers(status, reason, false);
    if (!head) {
        if (text) {
            fputs(text, stdout);
            fputc('\n', stdout);
        } else {
            fputs(kInternalBody, stdout);
        }
    }
    // HEAD still builds the text and frees it here; free on a NULL text does nothing.
    free(text);
    fflush(stdout);
    return 0;
}
