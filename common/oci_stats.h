/*
 * oci_stats.h - one snapshot of the registry's figures, the same for the
 * status page and /metrics: health, the store, the quota, the last and the
 * running collection, the last day's traffic. Cheap on a large store: the
 * store's counts are the stored ones while younger than
 * "registry_stats_refresh_seconds".
 */
#ifndef REGISTRY_OCI_STATS_H
#define REGISTRY_OCI_STATS_H

#include <stdint.h>

#include "reg_storage.h"
#include "tv_audit_traffic.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OCI_STATS_TEXT_CAP 64

typedef struct oci_stats {
    int healthy;                            /* 1: the health probe passes */
    char health_reason[OCI_STATS_TEXT_CAP]; /* why not, "" when healthy */
    int store_ok;                           /* 0: the store could not be read */
    reg_store_figures store;
    int64_t quota_limit_bytes; /* 0: none */
    int64_t quota_used_bytes;  /* what the upload check sees */
    int64_t quota_counted_at;  /* when its blobs were counted */

    int gc_last_known;           /* 0: no collection has finished yet */
    int64_t gc_last_finished_at; /* 0 when the report predates the field */
    int64_t gc_last_duration_ms;
    int64_t gc_last_bytes_freed;
    int64_t gc_last_blobs_deleted;
    int gc_last_failed;
    int gc_last_cancelled;

    int gc_running;
    char gc_phase[OCI_STATS_TEXT_CAP];
    int64_t gc_started_at;
    int64_t gc_blobs_scanned;
    int64_t gc_blobs_total;

    int traffic_ok; /* 0: no access log to read */
    tv_traffic traffic;
} oci_stats;

/* Fills out; with traffic = 0 the access log is not read. 0, or -1 when
 * out is NULL (a store that cannot be read shows as store_ok = 0). */
int oci_stats_get(int traffic, oci_stats *out);

/* The stored figures' maximum age ("registry_stats_refresh_seconds"). */
int64_t oci_stats_refresh_seconds(void);

#ifdef __cplusplus
}
#endif

#endif
