/*
 * common_errors.cpp - the distribution protocol's error codes: each with
 * its HTTP status and standard message, and the answer to each kind of
 * storage engine failure.
 */
#include "oci_common.h"

#include "reg_storage.h"

#include <string.h>

namespace
{

struct error_code {
    const char *code;
    int status;
    const char *message;
};

constexpr error_code kCodes[] = {
    {"BLOB_UNKNOWN", 404, "blob unknown to registry"},
    {"BLOB_UPLOAD_INVALID", 400, "blob upload invalid"},
    {"BLOB_UPLOAD_UNKNOWN", 404, "blob upload unknown to registry"},
    {"DIGEST_INVALID", 400, "provided digest did not match uploaded content"},
    {"MANIFEST_BLOB_UNKNOWN", 400, "manifest references a manifest or blob unknown to registry"},
    {"MANIFEST_INVALID", 400, "manifest invalid"},
    {"MANIFEST_UNKNOWN", 404, "manifest unknown to registry"},
    {"NAME_INVALID", 400, "invalid repository name"},
    {"NAME_UNKNOWN", 404, "repository name not known to registry"},
    {"SIZE_INVALID", 400, "provided length did not match content length"},
    {"TAG_INVALID", 400, "manifest tag did not match URI"},
    {"UNAUTHORIZED", 401, "authentication required"},
    {"DENIED", 403, "requested access to the resource is denied"},
    {"UNSUPPORTED", 405, "the operation is unsupported"},
    {"TOOMANYREQUESTS", 429, "too many requests"},
    {"UNKNOWN", 500, "unknown error"},
};

const error_code &lookup(const char *code)
{
    for (const error_code &e : kCodes)
        if (code && strcmp(e.code, code) == 0) return e;
    return kCodes[sizeof kCodes / sizeof kCodes[0] - 1];
}

/* The answer to each kind of storage failure, in the order of
 * reg_error_kind, so a kind is its own index. Validation of what the
 * client sent answers a 4xx code; a failure of the store itself answers
 * UNKNOWN, with a status and the cause before the message when clients
 * can act on it: room can be made, a store remounted writable (507 and
 * 503 are what clients show and may try again after). */
struct storage_answer {
    reg_error_kind kind;
    const char *code;
    int status;
    const char *cause; /* put before the engine's message */
};

constexpr storage_answer kStorageAnswers[] = {
    {REG_ERR_NONE, "UNKNOWN", 500, ""},
    {REG_ERR_INTERNAL, "UNKNOWN", 500, ""},
    {REG_ERR_BLOB_NOT_FOUND, "BLOB_UNKNOWN", 404, ""},
    {REG_ERR_MANIFEST_NOT_FOUND, "MANIFEST_UNKNOWN", 404, ""},
    {REG_ERR_TAG_NOT_FOUND, "MANIFEST_UNKNOWN", 404, ""},
    {REG_ERR_UPLOAD_NOT_FOUND, "BLOB_UPLOAD_UNKNOWN", 404, ""},
    {REG_ERR_REPO_NOT_FOUND, "NAME_UNKNOWN", 404, ""},
    {REG_ERR_NAME_INVALID, "NAME_INVALID", 400, ""},
    {REG_ERR_TAG_INVALID, "TAG_INVALID", 400, ""},
    {REG_ERR_DIGEST_INVALID, "DIGEST_INVALID", 400, ""},
    {REG_ERR_MANIFEST_INVALID, "MANIFEST_INVALID", 400, ""},
    {REG_ERR_MANIFEST_BLOB_UNKNOWN, "MANIFEST_BLOB_UNKNOWN", 400, ""},
    {REG_ERR_RANGE_INVALID, "UNKNOWN", 500, ""}, /* the programs' own settings */
    {REG_ERR_UNSUPPORTED, "UNSUPPORTED", 400, ""},
    {REG_ERR_CONFLICT, "UNKNOWN", 500, ""},
    {REG_ERR_TOO_LARGE, "SIZE_INVALID", 413, ""},
    {REG_ERR_QUOTA, "DENIED", 403, ""},
    {REG_ERR_FULL, "UNKNOWN", 507, "no space left on the storage: "},
    {REG_ERR_READ_ONLY, "UNKNOWN", 503, "storage is read-only or not writable: "},
    {REG_ERR_VANISHED, "UNKNOWN", 500, ""},
};

constexpr bool answers_in_kind_order()
{
    int i = 0;
    for (const storage_answer &a : kStorageAnswers)
        if (a.kind != i++) return false;
    return i == REG_ERR_VANISHED + 1;
}
static_assert(answers_in_kind_order(), "one answer per kind, in the order of reg_error_kind");

const storage_answer &storage_answer_for(int kind)
{
    const bool known = kind >= 0 && kind <= REG_ERR_VANISHED;
    return kStorageAnswers[known ? kind : REG_ERR_INTERNAL];
}

} // namespace

void oci_fail(const char *code, const char *message)
{
    const error_code &e = lookup(code);
    oci_send_error(e.status, e.code, message && *message ? message : e.message);
}

void oci_fail_storage(void)
{
    oci_fail_storage_as(reg_storage_last_error(), reg_storage_last_error_kind());
}

void oci_fail_storage_as(const char *message, int kind)
{
    if (!message || !*message) message = "storage failure";
    const storage_answer &a = storage_answer_for(kind);
    if (!*a.cause) oci_send_error(a.status, a.code, message);
    char text[640];
    tv_snprintf(text, sizeof text, "%s%s", a.cause, message);
    oci_send_error(a.status, a.code, text);
}
