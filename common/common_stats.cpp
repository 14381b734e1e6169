/*
 * common_stats.cpp - the statistics snapshot the status page and /metrics
 * share. Every part comes from a stored or cheap source: the health probe,
 * the store's saved counts (reg_store_figures_get), the usage snapshot the
 * quota check reads, the collection's progress and last report, and the
 * access log's tail.
 */
#include "oci_stats.h"

#include <string.h>

#include <yyjson.h>

#include "oci_common.h"
#include "plat_json.h"
#include "platform.h"
#include "tv_audit.h"
#include "tv_cgi.h"
#include "tv_config.h"
#include "v2_healthz.h"

namespace
{

void gc_figures(oci_stats *s)
{
    if (const char *p = reg_gc_progress_json()) {
        const plat_json_doc d(yyjson_read(p, strlen(p), 0));
        yyjson_val *root = d ? yyjson_doc_get_root(d.get()) : nullptr;
        s->gc_running = yyjson_get_bool(yyjson_obj_get(root, "running")) ? 1 : 0;
        const char *phase = yyjson_get_str(yyjson_obj_get(root, "phase"));
        tv_strlcpy(s->gc_phase, phase ? phase : "", sizeof s->gc_phase);
        s->gc_started_at = plat_json_num(root, "started_unix");
        s->gc_blobs_scanned = plat_json_num(root, "blobs_scanned");
        s->gc_blobs_total = plat_json_num(root, "blobs_total");
    }
    if (const char *l = reg_gc_last_json()) {
        const plat_json_doc d(yyjson_read(l, strlen(l), 0));
        yyjson_val *root = d ? yyjson_doc_get_root(d.get()) : nullptr;
        if (!yyjson_is_obj(root)) return;
        s->gc_last_known = 1;
        s->gc_last_finished_at = plat_json_num(root, "finished_unix");
        s->gc_last_duration_ms = plat_json_num(root, "elapsed_ms");
        s->gc_last_bytes_freed = plat_json_num(root, "bytes_freed");
        s->gc_last_blobs_deleted = plat_json_num(root, "blobs_deleted");
        s->gc_last_failed = yyjson_get_bool(yyjson_obj_get(root, "failed")) ? 1 : 0;
        s->gc_last_cancelled = yyjson_get_bool(yyjson_obj_get(root, "cancelled")) ? 1 : 0;
    }
}

} // namespace

int64_t oci_stats_refresh_seconds(void)
{
    return tv_config()->stats_refresh_seconds;
}

int oci_stats_get(int traffic, oci_stats *out)
{
    if (!out) return -1;
    memset(out, 0, sizeof *out);
    health_report h;
    out->healthy = reg_health_check(&h) ? 1 : 0;
    if (!out->healthy)
        tv_snprintf(out->health_reason, sizeof out->health_reason, "%s: %s", h.component, h.reason);
    if (traffic)
        out->traffic_ok = tv_audit_traffic(tv_audit_log_path(), plat_time(), &out->traffic) == 0;
    if (oci_init_storage() != 0) return 0;

    out->store_ok = reg_store_figures_get(oci_stats_refresh_seconds(), &out->store) == 0;
    out->quota_limit_bytes = oci_quota_bytes();
    out->quota_used_bytes = out->store.blob_bytes;
    out->quota_counted_at = out->store.blobs_counted_at;
    /* With a quota, the figure the check sees, at the check's own age. */
    reg_usage usage;
    if (out->quota_limit_bytes > 0 && reg_usage_get(oci_quota_refresh_seconds(), &usage) == 0) {
        out->quota_used_bytes = usage.blob_bytes;
        out->quota_counted_at = usage.counted_at;
    }
    gc_figures(out);
    return 0;
}
