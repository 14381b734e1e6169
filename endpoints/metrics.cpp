/*
 * metrics.cpp - /metrics: the registry's figures in the text exposition
 * format 0.0.4 for a monitoring server's scrape. Request counters come
 * from the access log through its checkpoint (only the new tail is read),
 * the rest from the statistics snapshot the status page shows.
 */
#include "oci_common.h"
#include "oci_stats.h"
#include "tv_audit.h"
#include "tv_audit_counters.h"
#include "v2_auth.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace
{

constexpr char kType[] = "text/plain; version=0.0.4; charset=utf-8";

/* A label value: backslash, quote and newline escaped. */
void label(std::string *out, const char *name, const char *value, bool first)
{
    *out += first ? "{" : ",";
    *out += name;
    *out += "=\"";
    // Backslash and double quote get a backslash in front, and a newline becomes the two
    // characters \n; a value a"b is written as a\"b. The call with first set opens the brace, and
    // the caller closes it after the last label.
    for (const char *p = value; *p; ++p) {
        if (*p == '\\' || *p == '"')
            *out += '\\', *out += *p;
        else if (*p == '\n')
            *out += "\\n";
        else
            *out += *p;
    }
    *out += '"';
}

// Writes the HELP and TYPE lines once for a metric name; every sample of that name must come after
// them.
void family(std::string *out, const char *name, const char *type, const char *help)
{
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

// labels is copied in verbatim between the name and the value, with "" for none, which gives lines
// such as registry_up 1.
void sample(std::string *out, const char *name, const char *labels, int64_t value)
{
    char v[32];
    snprintf(v, sizeof v, " %" PRId64 "\n", value);
    *out += name;
    *out += labels;
    *out += v;
}

void gauge(std::string *out, const char *name, const char *help, int64_t value)
{
    family(out, name, "gauge", help);
    sample(out, name, "", value);
}

// Each counter callback gives a request count and a byte count together. Keeping them in two
// strings lets each family's samples sit together under its own HELP and TYPE lines.
struct request_lines {
    std::string requests, bytes;
};

// Builds the label set once, in the form {method="...",endpoint="...",status_class="..."}, and
// uses it for both the request sample and the byte sample.
void on_counter(void *ctx, const char *method, const char *route, const char *cls, int64_t requests,
                int64_t bytes)
{
    auto *r = static_cast<request_lines *>(ctx);
    std::string labels;
    label(&labels, "method", method, true);
    label(&labels, "endpoint", route, false);
    label(&labels, "status_class", cls, false);
    labels += '}';
    sample(&r->requests, "registry_http_requests_total", labels.c_str(), requests);
    sample(&r->bytes, "registry_http_response_bytes_total", labels.c_str(), bytes);
}

std::string exposition(void)
{
    std::string out;
    request_lines lines;
    // The callback runs for each method, endpoint and status class the counters hold, filling both
    // strings before either family header is written.
    tv_audit_counters(tv_audit_log_path(), on_counter, &lines);
    family(&out, "registry_http_requests_total", "counter",
           "Requests answered, by method, endpoint (route) and status class, from the access log "
           "(reset when its older generation is gone before a scrape read it).");
    out += lines.requests;
    family(&out, "registry_http_response_bytes_total", "counter",
           "Response body bytes sent, by method, endpoint and status class, from the access log.");
    out += lines.bytes;

    oci_stats s;
    oci_stats_get(0, &s);
    // registry_up is always written. The store, quota and gc_running gauges appear only when the
    // snapshot could read the store.
    gauge(&out, "registry_up", "1 when the health probe passes, else 0.", s.healthy);
    if (s.store_ok) {
        const reg_store_figures &f = s.store;
        gauge(&out, "registry_repositories", "Repositories in the store.", f.repositories);
        gauge(&out, "registry_tags", "Tags in the store.", f.tags);
        gauge(&out, "registry_blobs", "Blobs in the store.", f.blobs);
        gauge(&out, "registry_blob_bytes", "Bytes of the stored blobs.", f.blob_bytes);
        gauge(&out, "registry_uploads", "Uploads in progress.", f.uploads);
        gauge(&out, "registry_upload_bytes", "Bytes of the uploads in progress.", f.upload_bytes);
        gauge(&out, "registry_store_counted_timestamp_seconds",
              "When repositories and tags were last counted (Unix time).", f.counted_at);
        gauge(&out, "registry_quota_limit_bytes", "The storage quota in bytes; 0: none.",
              s.quota_limit_bytes);
        gauge(&out, "registry_quota_used_bytes", "Blob bytes the quota check counts.",
              s.quota_used_bytes);
        gauge(&out, "registry_gc_running", "1 while a garbage collection runs.", s.gc_running);
    }
    // The last collection's gauges appear only when the snapshot knows of one.
    if (s.gc_last_known) {
        gauge(&out, "registry_gc_last_timestamp_seconds",
              "When the last garbage collection finished (Unix time).", s.gc_last_finished_at);
        family(&out, "registry_gc_last_duration_seconds", "gauge",
               "How long the last garbage collection took.");
        // Milliseconds are split into whole seconds and a zero-padded fraction, so 1234 ms prints
        // as 1.234 and 5 ms as 0.005.
        char v[64];
        snprintf(v, sizeof v, "registry_gc_last_duration_seconds %" PRId64 ".%03" PRId64 "\n",
                 s.gc_last_duration_ms / 1000, s.gc_last_duration_ms % 1000);
        out += v;
        gauge(&out, "registry_gc_last_bytes_freed", "Bytes the last garbage collection freed.",
              s.gc_last_bytes_freed);
        gauge(&out, "registry_gc_last_blobs_deleted", "Blobs the last garbage collection deleted.",
              s.gc_last_blobs_deleted);
        gauge(&out, "registry_gc_last_failed",
              "1 when the last garbage collection failed (it deleted nothing).", s.gc_last_failed);
    }
    return out;
}

} // namespace

int main(void)
{
    // Authorisation comes before the method check, and a refused caller gets no body built.
    if (!registry_auth_metrics()) return 0;
    oci_api_methods("GET, HEAD");
    const bool head = strcmp(cgi_method(), "HEAD") == 0;
    // The body is built before any header is sent, and also for HEAD, which then discards it.
    const std::string body = exposition();
    cgi_header_status(200, "OK");
    cgi_header_ct(kType);
    cgi_header_extra("Cache-Control: no-store");
    cgi_headers_end();
    if (!head) {
        fwrite(body.data(), 1, body.size(), stdout);
        // Only bytes actually written for a GET are noted in the audit.
        tv_audit_note_bytes(static_cast<int64_t>(body.size()));
    }
    fflush(stdout);
    return 0;
}
