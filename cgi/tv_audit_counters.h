/*
 * tv_audit_counters.h - request counters from the access log since it
 * began: requests and response bytes by method, route and status class. A
 * checkpoint file beside the log keeps the counts and how far they reach,
 * so a reader reads only the lines appended since the last one.
 */
#ifndef REGISTRY_TV_AUDIT_COUNTERS_H
#define REGISTRY_TV_AUDIT_COUNTERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per non-zero counter; the texts live during the call. */
typedef void (*tv_counter_fn)(void *ctx, const char *method, const char *route,
                              const char *status_class, int64_t requests, int64_t bytes);

/* Brings the checkpoint (log_path".counters") up to the log's end and
 * reports every counter. When the log rotated since the checkpoint, the
 * rest of the older generation (".1") is read first; when that is gone
 * too, the counters start again from the current file. 0, or -1 when the
 * path is empty (nothing is reported then). */
int tv_audit_counters(const char *log_path, tv_counter_fn fn, void *ctx);

/* The route name whose path pattern matches path ("other" when none). */
const char *tv_audit_route_of(const char *path);

/* 1 when pattern uses only what the route matcher knows: ^ $ literals,
 * .+ .* [^/]* x? and groups, optional ones too. */
int tv_audit_pattern_supported(const char *pattern);
int tv_audit_route_count(void);
const char *tv_audit_route_pattern(int i);

#ifdef __cplusplus
}
#endif

#endif
