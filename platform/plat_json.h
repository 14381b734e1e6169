/*
 * plat_json.h - the owner of a parsed JSON document (yyjson, the one JSON
 * library): every module that reads JSON frees its documents through it.
 * Header only, C++ only; the includer links yyjson.
 */
#ifndef REGISTRY_PLAT_JSON_H
#define REGISTRY_PLAT_JSON_H

#include <stdint.h>

#include <memory>

#include <yyjson.h>

struct plat_json_doc_free {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
    void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
using plat_json_doc = std::unique_ptr<yyjson_doc, plat_json_doc_free>;
using plat_json_mut_doc = std::unique_ptr<yyjson_mut_doc, plat_json_doc_free>;

/* A number member of obj as an integer (a real one cut), 0 when absent. */
inline int64_t plat_json_num(yyjson_val *obj, const char *key)
{
    yyjson_val *v = yyjson_obj_get(obj, key);
    if (yyjson_is_int(v)) return yyjson_get_sint(v);
    if (yyjson_is_real(v)) return static_cast<int64_t>(yyjson_get_real(v));
    return 0;
}

#endif
