/*
 * plat_json.h - the owner of a parsed JSON document (yyjson, the one JSON
 * library): every module that reads JSON frees its documents through it.
 * Header only, C++ only; the includer links yyjson.
 */
#ifndef REGISTRY_PLAT_JSON_H
#define REGISTRY_PLAT_JSON_H

#include <memory>

#include <yyjson.h>

struct plat_json_doc_free {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
    void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
using plat_json_doc = std::unique_ptr<yyjson_doc, plat_json_doc_free>;
using plat_json_mut_doc = std::unique_ptr<yyjson_mut_doc, plat_json_doc_free>;

#endif
