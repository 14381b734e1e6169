/*
 * common_internal.h - the pieces of the service helpers that their tests
 * and fuzz targets reach directly. Not part of the C interface.
 */
#ifndef REGISTRY_COMMON_INTERNAL_H
#define REGISTRY_COMMON_INTERNAL_H

#include "oci_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The "n" text read alone (common_pages.cpp): 0 with *out_n as
 * oci_page_query returns it (-1 for "" or past OCI_PAGE_MAX), or -1 when
 * it is not decimal digits. */
int oci_page_size(const char *text, int *out_n);

#ifdef __cplusplus
}
#endif

#endif
