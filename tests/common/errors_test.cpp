/* The answers a client sees for the protocol's error codes (oci_fail) and
 * for each kind of storage engine failure (oci_fail_storage). Answers end
 * the process, so they run in children. */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cgi_test_util.h"
#include "oci_common.h"
#include "platform.h"
#include "reg_storage.h"
#include "sha256.h"

namespace
{

using namespace cgitest;

std::string digest_of(const std::string &data)
{
    sha256_ctx ctx;
    uint8_t sum[32];
    sha256_init(&ctx);
    sha256_update(&ctx, data.data(), data.size());
    sha256_final(&ctx, sum);
    static const char hex[] = "0123456789abcdef";
    std::string s = "sha256:";
    for (uint8_t b : sum) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

/* The complete error answer oci_send_error writes for a GET. */
std::string error_answer(int status, const std::string &code, const std::string &message)
{
    return "Status: " + std::to_string(status) +
           "\r\nDocker-Distribution-API-Version: registry/2.0\r\n"
           "Content-Type: application/json; charset=utf-8\r\n\r\n"
           "{\"errors\":[{\"code\":\"" +
           code + "\",\"message\":\"" + message + "\"}]}\n";
}

/* A request whose access log lands in the default storage root, and an
 * engine store beside it for the storage failures. */
class ErrorAnswer : public CgiRequest
{
  protected:
    void SetUp() override { fs::create_directory(tmp.path() / "registry_storage"); }
    std::string store() const { return tmp.sub("store"); }

    /* Output of fn, which must end the process with status 0. */
    template <class Fn> std::string answer(Fn fn)
    {
        EXPECT_EXIT(
            {
                plat_stdout_redirect(out_file().c_str());
                fn();
            },
            ::testing::ExitedWithCode(0), "");
        return output();
    }
};

TEST_F(ErrorAnswer, FailAnswersTheCodeWithItsStandardMessageUnlessGivenOne)
{
    struct Case {
        const char *code;
        const char *message;
        std::string want;
    };
    const Case cases[] = {
        {"BLOB_UNKNOWN", nullptr, error_answer(404, "BLOB_UNKNOWN", "blob unknown to registry")},
        {"NAME_INVALID", "", error_answer(400, "NAME_INVALID", "invalid repository name")},
        {"MANIFEST_BLOB_UNKNOWN", nullptr,
         error_answer(400, "MANIFEST_BLOB_UNKNOWN",
                      "manifest references a manifest or blob unknown to registry")},
        {"DIGEST_INVALID", "invalid \"digest\"",
         error_answer(400, "DIGEST_INVALID", "invalid \\\"digest\\\"")},
        {"TOOMANYREQUESTS", nullptr, error_answer(429, "TOOMANYREQUESTS", "too many requests")},
        {"UNAUTHORIZED", nullptr, error_answer(401, "UNAUTHORIZED", "authentication required")},
        {"DENIED", "quota exceeded", error_answer(403, "DENIED", "quota exceeded")},
        {"SIZE_INVALID", nullptr,
         error_answer(400, "SIZE_INVALID", "provided length did not match content length")},
        // An unknown code is answered as UNKNOWN, never written as given.
        {"NO_SUCH_CODE", nullptr, error_answer(500, "UNKNOWN", "unknown error")},
        {"blob_unknown", "x", error_answer(500, "UNKNOWN", "x")}, // codes are upper case
        {"BLOB_UNKNOWN ", "x", error_answer(500, "UNKNOWN", "x")},
        {"NO\"SUCH", "x", error_answer(500, "UNKNOWN", "x")},
        {nullptr, nullptr, error_answer(500, "UNKNOWN", "unknown error")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code ? c.code : "(null)");
        EXPECT_EQ(answer([&] { oci_fail(c.code, c.message); }), c.want);
    }
}

/* What a client sees for a failure of each kind: a mistake of its own
 * with the protocol's code for it, a store it can wait for (full, not
 * writable) with the cause first, anything else a server error. The
 * engine's message reaches the client as it is. */
TEST_F(ErrorAnswer, EachKindOfStorageFailureGetsTheAnswerClientsExpect)
{
    const std::string blob = "sha256:" + std::string(64, 'a');
    struct Case {
        int kind;
        std::string message;
        std::string want;
    };
    const Case cases[] = {
        {REG_ERR_BLOB_NOT_FOUND, "blob not found: " + blob,
         error_answer(404, "BLOB_UNKNOWN", "blob not found: " + blob)},
        {REG_ERR_MANIFEST_NOT_FOUND, "manifest not found: app@" + blob,
         error_answer(404, "MANIFEST_UNKNOWN", "manifest not found: app@" + blob)},
        {REG_ERR_TAG_NOT_FOUND, "tag not found: app:v9",
         error_answer(404, "MANIFEST_UNKNOWN", "tag not found: app:v9")},
        {REG_ERR_UPLOAD_NOT_FOUND, "invalid upload uuid",
         error_answer(404, "BLOB_UPLOAD_UNKNOWN", "invalid upload uuid")},
        {REG_ERR_REPO_NOT_FOUND, "repository not found: app",
         error_answer(404, "NAME_UNKNOWN", "repository not found: app")},
        {REG_ERR_NAME_INVALID, "invalid repository name",
         error_answer(400, "NAME_INVALID", "invalid repository name")},
        {REG_ERR_TAG_INVALID, "empty reference",
         error_answer(400, "TAG_INVALID", "empty reference")},
        {REG_ERR_DIGEST_INVALID, "invalid expected digest",
         error_answer(400, "DIGEST_INVALID", "invalid expected digest")},
        {REG_ERR_MANIFEST_INVALID, "manifest JSON parse failed",
         error_answer(400, "MANIFEST_INVALID", "manifest JSON parse failed")},
        // The engine's message names the missing digest; it reaches the
        // client unchanged under the manifest's code.
        {REG_ERR_MANIFEST_BLOB_UNKNOWN, "BLOB_UNKNOWN: " + blob,
         error_answer(400, "MANIFEST_BLOB_UNKNOWN", "BLOB_UNKNOWN: " + blob)},
        {REG_ERR_UNSUPPORTED, "artifact type too long (max 255 bytes)",
         error_answer(400, "UNSUPPORTED", "artifact type too long (max 255 bytes)")},
        {REG_ERR_TOO_LARGE, "manifest too large (max 4194304 bytes)",
         error_answer(413, "SIZE_INVALID", "manifest too large (max 4194304 bytes)")},
        {REG_ERR_QUOTA, "quota exceeded: 2 KiB of 1 KiB used",
         error_answer(403, "DENIED", "quota exceeded: 2 KiB of 1 KiB used")},
        {REG_ERR_FULL, "write error appending chunk",
         error_answer(507, "UNKNOWN", "no space left on the storage: write error appending chunk")},
        {REG_ERR_READ_ONLY, "cancel failed",
         error_answer(503, "UNKNOWN", "storage is read-only or not writable: cancel failed")},
        {REG_ERR_READ_ONLY, "", // the cause says what the client can do
         error_answer(503, "UNKNOWN", "storage is read-only or not writable: storage failure")},
        {REG_ERR_INTERNAL, "corrupt tag link: app:bad",
         error_answer(500, "UNKNOWN", "corrupt tag link: app:bad")},
        {REG_ERR_CONFLICT, "rename to CAS failed: /x",
         error_answer(500, "UNKNOWN", "rename to CAS failed: /x")},
        {REG_ERR_VANISHED, "/x kept vanishing: gave up after 8 attempts",
         error_answer(500, "UNKNOWN", "/x kept vanishing: gave up after 8 attempts")},
        {REG_ERR_RANGE_INVALID, "spare window must be at least 1 second, not 0",
         error_answer(500, "UNKNOWN", "spare window must be at least 1 second, not 0")},
        // No failure recorded, or a kind this program does not know: a
        // server error all the same, never a success.
        {REG_ERR_NONE, "", error_answer(500, "UNKNOWN", "storage failure")},
        {REG_ERR_VANISHED + 1, "x", error_answer(500, "UNKNOWN", "x")},
        {-1, "x", error_answer(500, "UNKNOWN", "x")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(answer([&] { oci_fail_storage_as(c.message.c_str(), c.kind); }), c.want);
    }
}

TEST_F(ErrorAnswer, FailStorageAnswersTheEnginesLastFailure)
{
    EXPECT_EQ(answer([&] {
                  reg_storage_init(store().c_str());
                  reg_tag_delete("app", "v9");
                  oci_fail_storage();
              }),
              error_answer(404, "MANIFEST_UNKNOWN", "tag not found: app:v9"));
    // The message is escaped as it goes into the body.
    EXPECT_EQ(answer([&] {
                  reg_storage_init(store().c_str());
                  char digest[DIGEST_TEXT_CAP];
                  reg_manifest_put("a\"b", "v1", "{}", 2, nullptr, digest);
                  oci_fail_storage();
              }),
              error_answer(400, "NAME_INVALID", "invalid repository name: a\\\"b"));
    // A manifest naming a blob the store lacks: the engine's message, with
    // the digest, under the manifest's code.
    const std::string missing = digest_of("missing");
    const std::string image = "{\"schemaVersion\":2,\"config\":{\"digest\":\"" + missing + "\"}}";
    EXPECT_EQ(answer([&] {
                  reg_storage_init(store().c_str());
                  char digest[DIGEST_TEXT_CAP];
                  reg_manifest_put("app", "v1", image.data(), image.size(), nullptr, digest);
                  oci_fail_storage();
              }),
              error_answer(400, "MANIFEST_BLOB_UNKNOWN", "BLOB_UNKNOWN: " + missing));
    EXPECT_EQ(answer([&] {
                  reg_storage_init(store().c_str());
                  reg_blob_delete(missing.c_str());
                  oci_fail_storage();
              }),
              error_answer(404, "BLOB_UNKNOWN", "blob not found: " + missing));
    // No failure recorded: a server error all the same, never a success.
    EXPECT_EQ(answer([&] {
                  reg_storage_init(store().c_str());
                  oci_fail_storage();
              }),
              error_answer(500, "UNKNOWN", "storage failure"));
}

} // namespace
