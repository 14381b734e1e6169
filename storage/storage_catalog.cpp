/*
 * storage_catalog.cpp - the repository catalog, whole or a page at a time.
 */
#include "storage_internal.h"

namespace
{

// The opening that names_page_json continues with the quoted names.
constexpr char kCatalogOpen[] = "{\"repositories\":[";

} // namespace

using namespace storage;

/* Names come from one walk, sorted byte-wise, paged as names_page_json
 * describes. */
extern "C" const char *reg_catalog_json_page(int n, const char *last, int *out_more, char *out_last,
                                             size_t out_last_size)
{
    // The outputs are reset before any test, so every failure leaves no "more" flag and an empty
    // last name.
    if (out_more) *out_more = 0;
    if (out_last && out_last_size > 0) out_last[0] = '\0';
    if (!s_ready) {
        set_error(REG_ERR_INTERNAL, "%s", kNotInitialized);
        return nullptr;
    }
    repo_list repos;
    // A failed collection is reported as out of memory.
    if (repos.collect() != 0) {
        set_error(REG_ERR_INTERNAL, "out of memory");
        return nullptr;
    }
    repos.sort();
    return names_page_json(kCatalogOpen, repos.names(), repos.count(), n, last, out_more, out_last,
                           out_last_size);
}

extern "C" int reg_catalog_readable(void)
{
    if (!s_ready) {
        set_error(REG_ERR_INTERNAL, "%s", kNotInitialized);
        return -1;
    }
    char dir[kPathCap];
    dir_listing_full top;
    // Readable means only that the repositories directory can be listed; no entry is examined.
    if (repositories_dir(dir) != 0 || list_dir_full(dir, &top) != 0) {
        set_error(REG_ERR_INTERNAL, "repositories cannot be listed: %s", dir);
        return -1;
    }
    return 0;
}

extern "C" const char *reg_catalog_json(int n, const char *last)
{
    // Same page, without the "more" flag or the last name.
    return reg_catalog_json_page(n, last, nullptr, nullptr, 0);
}
