/*
 * tv_config_internal.h - the pieces of the settings reader that its tests
 * reach directly. Not part of the C interface: the programs read the file
 * once per process and never look at the table itself.
 */
#ifndef REGISTRY_TV_CONFIG_INTERNAL_H
#define REGISTRY_TV_CONFIG_INTERNAL_H

#include <stddef.h>

#include "tv_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets what was read: the next tv_config reads the file again, as a
 * new process would. */
void tv_config_reload(void);

/* The table of keys: name, value type, default and meaning, in the order
 * the README documents them. */
typedef struct tv_config_key {
    const char *name;
    const char *type;
    const char *fallback;
    const char *meaning;
} tv_config_key;
const tv_config_key *tv_config_keys(size_t *out_count);

#ifdef __cplusplus
}
#endif

#endif
