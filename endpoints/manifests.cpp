/*
 * manifests.cpp - /v2/<name>/manifests/<reference>: GET and HEAD answer
 * the stored bytes exactly as pushed, PUT stores a manifest (by tag or by
 * digest; each ?tag= is set with it, all or none, and answered with an
 * OCI-Tag header), DELETE removes a manifest by digest or one tag.
 */
#include "oci_common.h"
#include "reg_storage.h"
#include "tv_audit.h"
#include "platform.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr size_t kLineCap = 512;

// oci_api_route in main fills s_route. s_name and s_ref point into it, so they hold a request's
// values only after that call.
oci_route s_route;
const char *const s_name = s_route.name;
const char *const s_ref = s_route.ref;

// b defaults to an empty string, so a format with a single %s can be given just one value.
void header_line(const char *format, const char *a, const char *b = "")
{
    char line[kLineCap];
    tv_snprintf(line, sizeof line, format, a, b);
    cgi_header_extra(line);
}

void get(bool head)
{
    char type[REG_CONTENT_TYPE_CAP], digest[DIGEST_TEXT_CAP], path[REG_PATH_CAP];
    int64_t size = 0;
    // The type, digest, file path and size all come from the store, so the answer repeats the
    // content type the manifest was pushed with.
    if (reg_manifest_locate(s_name, s_ref, type, digest, path, sizeof path, &size) != 0)
        oci_fail_storage();
    oci_response_begin(200);
    cgi_header_ct(type);
    header_line("Docker-Content-Digest: %s", digest);
    header_line("ETag: \"%s\"", digest);
    // The size is turned into text first because header_line takes only string arguments.
    char length[32];
    tv_snprintf(length, sizeof length, "%lld", static_cast<long long>(size));
    header_line("Content-Length: %s", length);
    cgi_headers_end();
    if (head) return;
    // A negative result from cgi_send_file is counted as zero bytes in the audit.
    const int64_t sent = cgi_send_file(path, 0, size);
    tv_audit_note_bytes(sent < 0 ? 0 : sent);
}

/* 413 for a body over the engine's limit, in the engine's words. */
[[noreturn]] void too_large(void)
{
    char message[64];
    tv_snprintf(message, sizeof message, "manifest too large (max %d bytes)", REG_MANIFEST_PUT_MAX);
    oci_send_error(413, "SIZE_INVALID", message);
}

void put(void)
{
    // The announced length is checked before the body is read, so an oversized push is refused
    // without reading it.
    const int64_t announced = cgi_content_length();
    if (announced > REG_MANIFEST_PUT_MAX) too_large();
    const char *type = cgi_env("CONTENT_TYPE", "");
    // The 48 characters are the whole prefix, so every schema 1 type with any +suffix matches.
    if (strncmp(type, "application/vnd.docker.distribution.manifest.v1+", 48) == 0)
        oci_fail("MANIFEST_INVALID", "manifest schema version 1 is not supported");

    uint64_t len = 0;
    plat_heap_ptr<char> body(cgi_read_post(&len));
    if (!body || len == 0) oci_fail("MANIFEST_INVALID", "empty manifest");
    // A Content-Length of zero or less skips this check. Only a positive announced length must
    // equal the number of bytes read.
    if (announced > 0 && len != static_cast<uint64_t>(announced))
        oci_fail("SIZE_INVALID", "body shorter than its Content-Length");
    // Checked again after reading, because a body without a positive Content-Length got past the
    // first test.
    if (len > REG_MANIFEST_PUT_MAX) too_large();

    /* Tags pushed with the manifest: as many as the query holds. */
    std::vector<std::string> tags;
    // Asks for the tag at index tags.size() until none is left. One invalid tag fails the request
    // before anything is stored.
    for (const char *tag; (tag = cgi_query_nth("tag", static_cast<int>(tags.size())));) {
        if (!oci_route_tag_valid(tag)) oci_fail("TAG_INVALID", "invalid tag reference");
        tags.emplace_back(tag);
    }
    // Built only once tags has stopped growing, because emplace_back can move the strings and
    // leave earlier c_str pointers dangling.
    std::vector<const char *> tag_ptrs;
    for (const std::string &t : tags)
        tag_ptrs.push_back(t.c_str());

    char digest[DIGEST_TEXT_CAP], subject[DIGEST_TEXT_CAP] = "";
    if (reg_manifest_put_tags(s_name, s_ref, body.get(), len, type, tag_ptrs.data(),
                              tag_ptrs.size(), digest) != 0)
        oci_fail_storage();
    reg_manifest_subject(body.get(), len, subject);

    oci_response_begin(201);
    char location[kLineCap];
    // Location names the manifest by its computed digest, even when the push used a tag.
    tv_snprintf(location, sizeof location, "/v2/%s/manifests/%s", s_name, digest);
    header_line("Location: %s", location);
    header_line("Docker-Content-Digest: %s", digest);
    if (subject[0]) header_line("OCI-Subject: %s", subject);
    // Each distinct tag gets one OCI-Tag header, at its first position: ?tag=a&tag=b&tag=a answers
    // with a, then b.
    for (size_t i = 0; i < tags.size(); ++i)
        if (std::find(tags.begin(), tags.begin() + i, tags[i]) == tags.begin() + i)
            header_line("OCI-Tag: %s", tags[i].c_str());
    cgi_header_extra("Content-Length: 0");
    cgi_headers_end();
}

void remove(void)
{
    // A digest reference deletes the manifest itself. A tag reference removes only that tag.
    const int rc =
        s_route.ref_is_digest ? reg_manifest_delete(s_name, s_ref) : reg_tag_delete(s_name, s_ref);
    if (rc != 0) oci_fail_storage();
    oci_response_begin(202);
    cgi_header_extra("Content-Length: 0");
    cgi_headers_end();
}

} // namespace

int main(void)
{
    oci_api_enter("GET, HEAD, PUT, DELETE");
    oci_api_route(OCI_ROUTE_MANIFESTS, &s_route);
    oci_api_storage();
    const char *method = cgi_method();
    // Any other method reaches get, and get tells HEAD apart with cgi_is_head.
    if (strcmp(method, "PUT") == 0)
        put();
    else if (strcmp(method, "DELETE") == 0)
        remove();
    else
        get(cgi_is_head() != 0);
    return 0;
}
