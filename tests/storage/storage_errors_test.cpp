/*
 * The kind each failure carries beside its message: callers decide by the
 * kind, so every failure a client can cause names the right one, and the
 * kind lives and dies with its message.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "manifest_fixture.h"

namespace
{

using manifesttest::digest_of;
using manifesttest::image_json;
using manifesttest::index_json;
namespace fs = std::filesystem;

/* A store holding app:v1 (an image over two stored blobs), a repository
 * "gone" whose only manifest body was removed, and app:bad, a tag whose
 * link is garbage. */
class FailureKinds : public manifesttest::ManifestStore
{
  protected:
    // SetUp leaves three things for the cases below. app:v1 is a valid image. gone:v1 is a tag
    // whose manifest body file has been deleted. app:bad is a tag link that holds text which is no
    // digest. Each ASSERT checks that put returned the image's digest and prints the engine's
    // message if it did not.
    void SetUp() override
    {
        ManifestStore::SetUp();
        // The image uses blobs[0] as its config and blobs[1] as its only layer. Both are stored
        // first, because a manifest naming a blob that is not stored is refused with BLOB_UNKNOWN,
        // as the cases below show.
        blobs = blobs_for("v1");
        image = image_json(blobs[0], {blobs[1]});
        ASSERT_EQ(put("app", "v1", image), digest_of(image)) << error();
        ASSERT_EQ(put("gone", "v1", image), digest_of(image)) << error();
        // Only the body file is removed and the tag link stays. locate("gone", "v1") then finds
        // the tag but no body, and reports "manifest body not found" rather than "tag not found".
        fs::remove(body_file("gone", digest_of(image)));
        testsupport::write_text(tag_link("app", "bad"), "garbage");
    }
    // put returns the stored digest, or an empty string when it fails, so an empty result counts
    // as a failure. type defaults to nullptr, which passes no content type.
    static bool fails_put(const char *repo, const std::string &ref, const std::string &body,
                          const char *type = nullptr)
    {
        return put(repo, ref, body, type).empty();
    }

    std::vector<std::string> blobs;
    std::string image;
    // This is a well-formed digest of content that is never stored. Calls given it pass the digest
    // form check and fail on the lookup. Compare "sha256:xyz" below, which fails the form check
    // with REG_ERR_DIGEST_INVALID.
    const std::string missing = digest_of("stored nowhere");
    const std::string no_upload = "00000000-0000-4000-8000-000000000000";
};

TEST_F(FailureKinds, EachFailureNamesItsKindBesideItsMessage)
{
    // These are result buffers sized by the engine's caps. Only the failures are checked, so their
    // contents are never read.
    char out[DIGEST_TEXT_CAP], path[REG_PATH_CAP], id[REG_UPLOAD_ID_CAP];
    int64_t size = 0;
    // Each case pairs a call that must fail with the kind and message prefix it must leave. The
    // lambdas capture by reference, so each one runs against the fixture's state when the loop
    // reaches it.
    const struct {
        const char *label;
        std::function<bool()> fails;
        reg_error_kind kind;
        const char *message; /* how the message begins */
    } cases[] = {
        {"repository name", [&] { return fails_put("a b", "v1", image); }, REG_ERR_NAME_INVALID,
         "invalid repository name: a b"},
        {"repository deleted twice", [&] { return reg_repo_delete("nope") != 0; },
         REG_ERR_REPO_NOT_FOUND, "repository not found: nope"},
        {"tag of the wrong form", [&] { return fails_put("app", "-v", image); },
         REG_ERR_TAG_INVALID, "invalid tag reference"},
        {"empty reference", [&] { return fails_put("app", "", image); }, REG_ERR_TAG_INVALID,
         "empty reference"},
        {"unknown tag", [&] { return !locate("app", "v9").ok; }, REG_ERR_TAG_NOT_FOUND,
         "tag not found: app:v9"},
        {"tag delete of an unknown tag", [&] { return reg_tag_delete("app", "v9") != 0; },
         REG_ERR_TAG_NOT_FOUND, "tag not found: app:v9"},
        {"unknown digest", [&] { return !locate("app", missing).ok; }, REG_ERR_MANIFEST_NOT_FOUND,
         "manifest not found: app@"},
        {"body gone", [&] { return !locate("gone", "v1").ok; }, REG_ERR_MANIFEST_NOT_FOUND,
         "manifest body not found: gone@v1"},
        {"corrupt tag link", [&] { return !locate("app", "bad").ok; }, REG_ERR_INTERNAL,
         "corrupt tag link: app:bad"},
        {"config blob not stored", [&] { return fails_put("app", "v2", image_json(missing, {})); },
         REG_ERR_MANIFEST_BLOB_UNKNOWN, "BLOB_UNKNOWN: sha256:"},
        {"index entry not stored", [&] { return fails_put("app", "v2", index_json({missing})); },
         REG_ERR_MANIFEST_BLOB_UNKNOWN, "BLOB_UNKNOWN: sha256:"},
        {"manifest not JSON", [&] { return fails_put("app", "v2", "hello"); },
         REG_ERR_MANIFEST_INVALID, "manifest JSON parse failed"},
        {"content type with a line break", [&] { return fails_put("app", "v2", image, "a\r\nb"); },
         REG_ERR_MANIFEST_INVALID, "invalid content type"},
        {"content type too long",
         [&] { return fails_put("app", "v2", image, std::string(127, 't').c_str()); },
         REG_ERR_MANIFEST_INVALID, "content type too long"},
        {"manifest over 4 MiB", [&] { return fails_put("app", "v2", std::string(4194305, ' ')); },
         REG_ERR_TOO_LARGE, "manifest too large (max"},
        {"pushed by another digest", [&] { return fails_put("app", missing, image); },
         REG_ERR_DIGEST_INVALID, "digest mismatch: expected"},
        {"blob not stored",
         [&] { return reg_blob_get_filepath(missing.c_str(), path, sizeof path) != 0; },
         REG_ERR_BLOB_NOT_FOUND, "blob not found: sha256:"},
        {"blob delete of one not stored", [&] { return reg_blob_delete(missing.c_str()) != 0; },
         REG_ERR_BLOB_NOT_FOUND, "blob not found: sha256:"},
        {"blob digest of the wrong form",
         [&] { return reg_blob_locate("sha256:xyz", path, sizeof path, &size) != 0; },
         REG_ERR_DIGEST_INVALID, "invalid digest"},
        {"blob of another digest",
         [&] {
             // The upload holds "x", whose digest is not missing. Finishing it under missing is a
             // mismatch, and it gets the same kind as a malformed digest.
             const std::string u = upload("x");
             return reg_blob_finish_upload(u.c_str(), missing.c_str(), out) != 0;
         },
         REG_ERR_DIGEST_INVALID, "digest mismatch: expected"},
        {"upload not known", [&] { return reg_blob_upload_size(no_upload.c_str(), &size) != 0; },
         REG_ERR_UPLOAD_NOT_FOUND, "upload not found: "},
        {"upload id of the wrong form",
         [&] { return reg_blob_append_chunk("../../x", "x", 1) != 0; }, REG_ERR_UPLOAD_NOT_FOUND,
         "invalid upload uuid"},
        {"referrers filter too long",
         [&] {
             // Here failure is a null result, not a nonzero status. The 256-byte filter is what
             // gets reported, even though missing names no manifest.
             return !reg_referrers_json("app", missing.c_str(), std::string(256, 't').c_str(),
                                        nullptr);
         },
         REG_ERR_UNSUPPORTED, "artifact type too long"},
        {"collection window under a second", [&] { return reg_gc_set_spare_seconds(0) != 0; },
         REG_ERR_RANGE_INVALID, "spare window must be at least 1 second"},
        {"a NULL argument", [&] { return reg_blob_start_upload(nullptr) != 0; }, REG_ERR_INTERNAL,
         "out_upload_uuid is NULL"},
        /* Last: the store stays closed. */
        {"not initialised",
         [&] {
             // Cleanup closes the store for the rest of the test, which is why this case comes
             // last. A real buffer is passed, so the closed store is the only thing left that can
             // cause the failure.
             reg_storage_cleanup();
             return reg_blob_start_upload(id) != 0;
         },
         REG_ERR_INTERNAL, "not initialized"},
    };
    // ASSERT_TRUE stops at the first call that unexpectedly succeeds. After a success, the message
    // and kind left over from the previous case would be stale, so checking them would mean
    // nothing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(c.fails()) << "the engine call was expected to fail";
        // rfind(prefix, 0) == 0 is a starts-with test, because the search may only begin at
        // position 0. A message with text appended still matches, for example "manifest not found:
        // app@" followed by the digest.
        EXPECT_EQ(error().rfind(c.message, 0), 0u) << error();
        EXPECT_EQ(reg_storage_last_error_kind(), c.kind) << error();
    }
}

/* A body stored by other means that the result buffer cannot hold whole. */
TEST_F(FailureKinds, AStoredManifestTooLargeToReturnIsTooLarge)
{
    // The body is 2 MiB (2097152 bytes), half the 4194304-byte limit that a push enforces. Writing
    // it straight to its body file skips put. A get must still refuse it as too large, with no
    // "(max" suffix.
    const std::string body(2 * 1048576, ' ');
    testsupport::write_text(body_file("app", digest_of(body)), body);
    EXPECT_FALSE(get("app", digest_of(body)).ok);
    EXPECT_EQ(error(), "manifest too large: app@" + digest_of(body));
    EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_TOO_LARGE);
}

/* What the OS said about the call that failed turns a failure of the store
 * into a full or unwritable one; a refused request keeps its own kind. */
TEST(FailureKind, TheOsCauseDecidesOnlyForFailuresOfTheStore)
{
    // Each case gives a kind passed to set_error, the OS cause noted before it, and the kind that
    // must be reported.
    const struct {
        reg_error_kind given;
        int os;
        reg_error_kind kept;
    } cases[] = {
        {REG_ERR_INTERNAL, PLAT_FAIL_FULL, REG_ERR_FULL},
        {REG_ERR_INTERNAL, PLAT_FAIL_NOT_WRITABLE, REG_ERR_READ_ONLY},
        {REG_ERR_CONFLICT, PLAT_FAIL_FULL, REG_ERR_FULL},
        {REG_ERR_VANISHED, PLAT_FAIL_NOT_WRITABLE, REG_ERR_READ_ONLY},
        {REG_ERR_DIGEST_INVALID, PLAT_FAIL_FULL, REG_ERR_DIGEST_INVALID},
        {REG_ERR_UPLOAD_NOT_FOUND, PLAT_FAIL_NOT_WRITABLE, REG_ERR_UPLOAD_NOT_FOUND},
        {REG_ERR_MANIFEST_BLOB_UNKNOWN, PLAT_FAIL_FULL, REG_ERR_MANIFEST_BLOB_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.given) + " after OS failure " + std::to_string(c.os));
        // The OS cause is noted before set_error records the kind, and the expectations rely on
        // that order. Each case notes a new cause, so the previous case's cause is replaced.
        storage::note_failure(c.os);
        storage::set_error(c.given, "failed");
        EXPECT_EQ(reg_storage_last_error_kind(), c.kept);
    }
}

/* The kind is the message's: none before a failure and once a successful
 * init empties the message, kept across the successes that keep it. */
TEST_F(FailureKinds, TheKindLivesAndDiesWithItsMessage)
{
    // A failed delete sets the kind. A later successful locate must leave both the message and the
    // kind as they were.
    EXPECT_NE(reg_tag_delete("app", "v9"), 0);
    EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_TAG_NOT_FOUND);
    EXPECT_TRUE(locate("app", "v1").ok);
    EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_TAG_NOT_FOUND) << "a success changes nothing";

    // Only a successful init clears the slot. After cleanup and init on the fixture's root, the
    // message is empty and the kind is REG_ERR_NONE.
    reg_storage_cleanup();
    EXPECT_EQ(reg_storage_init(root.c_str()), 0);
    EXPECT_STREQ(reg_storage_last_error(), "");
    EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_NONE);
}

} // namespace
