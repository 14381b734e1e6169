/* The referrers index: which manifests of a repository name a given
 * manifest as their subject, kept by push and delete and listed as an
 * image index. */
#include <gtest/gtest.h>

#include <yyjson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "manifest_fixture.h"
#include "plat_json.h"

namespace
{

using namespace storage;
using namespace manifesttest;
namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::write_text;

constexpr char kImageType[] = "application/vnd.oci.image.manifest.v1+json";
constexpr char kIndexType[] = "application/vnd.oci.image.index.v1+json";
constexpr char kSbom[] = "application/vnd.example.sbom.v1+json";
constexpr char kSignature[] = "application/vnd.example.signature.config.v1+json";
constexpr char kEmptyConfig[] = "application/vnd.oci.empty.v1+json";

/* An index listing these descriptors, as the engine writes it. */
std::string index_of(const std::vector<std::string> &descriptors)
{
    // Builds the exact text the engine is expected to return, so member order and punctuation
    // matter: no spaces, then schemaVersion, mediaType and manifests in that order. For
    // descriptors "a" and "b" it yields ...,"manifests":[a,b]}, and for none it yields
    // "manifests":[]}.
    std::string s =
        "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kIndexType) + "\",\"manifests\":[";
    for (size_t i = 0; i < descriptors.size(); ++i)
        s += (i ? "," : "") + descriptors[i];
    return s + "]}";
}

/* What a referrer's body says about itself; nullptr leaves a member out. */
struct Artifact {
    // Each member left as nullptr is left out of the body that referrer_json writes. Because
    // media_type defaults to the image manifest type, an empty {} gives a plain image manifest
    // with no artifactType, no config mediaType and no annotations.
    const char *artifact_type = nullptr;
    const char *config_type = nullptr;
    // The text is pasted into the body as it stands, so it must already be valid JSON with its
    // escapes written out.
    const char *annotations = nullptr; /* minified JSON object */
    const char *media_type = kImageType;
};

/* A store with a pushed subject image and helpers for its referrers. */
class ReferrerStore : public ManifestStore
{
  protected:
    // Runs before every test and pushes a subject image tagged v1 into "app", keeping its digest
    // in subject.
    void SetUp() override
    {
        ManifestStore::SetUp();
        subject = push_image("app", "v1", "subject");
    }

    /* A referrer body over its own config blob (unique to seed). */
    std::string referrer_json(const std::string &subject_digest, const Artifact &a,
                              const std::string &seed)
    {
        // Storing a config blob whose content depends on seed gives two referrers with the same
        // Artifact different bodies and digests. Without it they would hash alike and appear as a
        // single entry.
        const std::string config = store("config of referrer " + seed);
        std::string body = "{\"schemaVersion\":2";
        if (a.media_type) body += ",\"mediaType\":\"" + std::string(a.media_type) + "\"";
        if (a.artifact_type) body += ",\"artifactType\":\"" + std::string(a.artifact_type) + "\"";
        body += ",\"config\":{";
        if (a.config_type) body += "\"mediaType\":\"" + std::string(a.config_type) + "\",";
        // The config size and the subject size are fixed at 1 in every body. The listing is
        // checked only against the referrer's own size.
        body += "\"digest\":\"" + config + "\",\"size\":1},\"layers\":[],\"subject\":{";
        body += "\"mediaType\":\"" + std::string(kImageType) + "\",\"digest\":\"" + subject_digest +
                "\",\"size\":1}";
        if (a.annotations) body += ",\"annotations\":" + std::string(a.annotations);
        return body + "}";
    }
    /* Pushes a referrer of subject_digest into repo by its digest; the body. */
    std::string push_referrer(const std::string &repo, const std::string &subject_digest,
                              const Artifact &a, const std::string &seed)
    {
        // The referrer is pushed under its own digest, not under a tag, so no tag exists unless a
        // test adds one. EXPECT rather than ASSERT lets a failed push still run on to the listing
        // comparison.
        const std::string body = referrer_json(subject_digest, a, seed);
        EXPECT_EQ(put(repo, digest_of(body), body), digest_of(body)) << error();
        return body;
    }

    /* The descriptor the listing gives for body. */
    static std::string descriptor(const std::string &body, const char *media_type,
                                  const char *artifact_type, const char *annotations = nullptr)
    {
        // Builds the expected descriptor with members in the order mediaType, digest, size, then
        // artifactType and annotations when given. The size is the byte length of the body pushed.
        std::string s = "{\"mediaType\":\"" + std::string(media_type) + "\",\"digest\":\"" +
                        digest_of(body) + "\",\"size\":" + std::to_string(body.size());
        if (artifact_type) s += ",\"artifactType\":\"" + std::string(artifact_type) + "\"";
        if (annotations) s += ",\"annotations\":" + std::string(annotations);
        return s + "}";
    }
    /* The descriptors in the order of their digests, as listed. */
    static std::vector<std::string> by_digest(std::vector<std::pair<std::string, std::string>> d)
    {
        // Sorting the pairs orders them by their digest text first, which is the order in which
        // the engine lists entries. The descriptors are then returned in that order.
        std::sort(d.begin(), d.end());
        std::vector<std::string> out;
        for (auto &p : d)
            out.push_back(p.second);
        return out;
    }

    /* The listing, or "<error>" with the engine's message. */
    static std::string referrers(const std::string &repo, const std::string &subject_digest,
                                 const char *filter = nullptr, int *truncated = nullptr)
    {
        // A null filter asks for every referrer, and truncated is an optional out-parameter.
        const char *json =
            reg_referrers_json(repo.c_str(), subject_digest.c_str(), filter, truncated);
        // On a null result the engine's message follows "<error> ", so a failed call shows up as a
        // readable mismatch. QueriesOfTheWrongFormAreRefused compares this exact string.
        return json ? json : "<error> " + error();
    }

    // Gives the path of a link file: manifests/referrers/sha256/<subject hex>/<referrer hex>,
    // where substr(7) drops the 7-character "sha256:" prefix. Tests pass subject as both digests
    // and take parent_path to reach the subject's directory.
    fs::path link_of(const std::string &repo, const std::string &subject_digest,
                     const std::string &digest) const
    {
        return manifests(repo) / "referrers" / "sha256" / subject_digest.substr(7) /
               digest.substr(7);
    }

    // The digest of the image that SetUp pushes.
    std::string subject;
};

TEST_F(ReferrerStore, ListsEachReferrerOnceByDigestWithItsDescriptor)
{
    // The three referrers cover an own artifactType alongside a config type, a config type alone,
    // and neither.
    const std::string sbom = push_referrer(
        "app", subject, {kSbom, kEmptyConfig, "{\"org.example.created\":\"2026-01-01\"}"}, "sbom");
    const std::string signature = push_referrer("app", subject, {nullptr, kSignature}, "sig");
    const std::string plain = push_referrer("app", subject, {}, "plain");
    // Tags on a referrer add no second entry.
    ASSERT_EQ(put("app", "sbom-a", sbom), digest_of(sbom)) << error();
    // This is a second tag on the same manifest.
    ASSERT_EQ(put("app", "sbom-b", sbom), digest_of(sbom)) << error();
    // Neither a referrer of another subject nor an image without one is listed.
    push_referrer("app", digest_of("another subject"), {kSbom}, "elsewhere");
    // A tagged image with no subject, which must not show up in any listing.
    push_image("app", "v2", "unrelated");

    // Starting at 7 shows that the engine writes 0 rather than leaving the value alone.
    int truncated = 7;
    EXPECT_EQ(referrers("app", subject, nullptr, &truncated),
              index_of(by_digest({
                  {digest_of(sbom),
                   descriptor(sbom, kImageType, kSbom, "{\"org.example.created\":\"2026-01-01\"}")},
                  {digest_of(signature), descriptor(signature, kImageType, kSignature)},
                  {digest_of(plain), descriptor(plain, kImageType, nullptr)},
              })));
    EXPECT_EQ(truncated, 0);
    // Each link file holds the full digest text of its referrer, prefix included.
    for (const std::string *body : {&sbom, &signature, &plain}) {
        const std::string digest = digest_of(*body);
        EXPECT_EQ(read_text(link_of("app", subject, digest)), digest);
    }
}

/* Subjects need not be stored: a referrer may be pushed before it. */
TEST_F(ReferrerStore, AnIndexAndAReferrerOfAnUnstoredSubjectAreListed)
{
    // This digest names a subject that is never stored.
    const std::string absent = digest_of("not pushed yet");
    const std::string referrer = push_referrer("app", absent, {kSbom}, "early");
    // An image index that has its own artifactType and a subject. Its manifests entry points at
    // the stored subject image.
    const std::string index = "{\"schemaVersion\":2,\"mediaType\":\"" + std::string(kIndexType) +
                              "\",\"artifactType\":\"" + kSbom +
                              "\",\"manifests\":[{\"digest\":\"" + subject +
                              "\"}],\"subject\":{\"digest\":\"" + absent + "\"}}";
    ASSERT_EQ(put("app", "idx", index), digest_of(index)) << error();
    // The index is listed with the index media type taken from its body, next to the image
    // referrer.
    EXPECT_EQ(referrers("app", absent),
              index_of(by_digest({{digest_of(referrer), descriptor(referrer, kImageType, kSbom)},
                                  {digest_of(index), descriptor(index, kIndexType, kSbom)}})));
}

TEST_F(ReferrerStore, ArtifactTypeComesFromTheBodyElseItsConfig)
{
    const struct {
        const char *label;
        Artifact artifact;
        const char *media_type, *artifact_type; /* as listed */
    } cases[] = {
        {"its own type over the config's", {kSbom, kEmptyConfig}, kImageType, kSbom},
        {"the config's type", {nullptr, kSignature}, kImageType, kSignature},
        {"neither", {nullptr, nullptr}, kImageType, nullptr},
        {"no media type: an image manifest", {kSbom, nullptr, nullptr, nullptr}, kImageType, kSbom},
        {"docker media type kept",
         {kSbom, nullptr, nullptr, "application/vnd.docker.distribution.manifest.v2+json"},
         "application/vnd.docker.distribution.manifest.v2+json",
         kSbom},
    };
    // Each case uses the digest of its label as its subject, so every listing holds only that
    // case's referrer. The label also seeds the config blob.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string of = digest_of(c.label);
        const std::string body = push_referrer("app", of, c.artifact, c.label);
        // The expected media type comes from the body when the body has one, so a docker type is
        // listed as written, and the image type is used when the body has none.
        EXPECT_EQ(referrers("app", of),
                  index_of({descriptor(body, c.media_type, c.artifact_type)}));
    }
}

/* An empty artifactType is no type: the config's stands in, as when it is
 * missing. */
TEST_F(ReferrerStore, AnEmptyArtifactTypeFallsBackToTheConfigType)
{
    // The empty string is written into the body as "artifactType":"".
    const std::string body = push_referrer("app", subject, {"", kSignature}, "empty");
    EXPECT_EQ(referrers("app", subject), index_of({descriptor(body, kImageType, kSignature)}));
    // The filter also matches the type that stands in from the config.
    EXPECT_EQ(referrers("app", subject, kSignature),
              index_of({descriptor(body, kImageType, kSignature)}));
}

TEST_F(ReferrerStore, FilterKeepsOnlyTheArtifactTypeAsked)
{
    const std::string sbom1 = push_referrer("app", subject, {kSbom}, "sbom1");
    const std::string sbom2 = push_referrer("app", subject, {kSbom, kEmptyConfig}, "sbom2");
    const std::string sig = push_referrer("app", subject, {nullptr, kSignature}, "sig");
    // The first two referrers are both listed as kSbom, whether or not a config type is present.
    const std::string d_sbom1 = descriptor(sbom1, kImageType, kSbom);
    const std::string d_sbom2 = descriptor(sbom2, kImageType, kSbom);
    const std::string d_sig = descriptor(sig, kImageType, kSignature);
    // At 255 bytes this filter is at the accepted limit: it matches nothing but raises no error,
    // unlike the 256-byte filter at the end of the test.
    const std::string longest(255, 't');
    // A filter matches only a whole, case-sensitive artifact type, so a prefix or an upper-case
    // copy matches nothing. An empty filter lists everything, the same as a null filter.
    const struct {
        const char *filter;
        std::string want;
    } cases[] = {
        {kSbom, index_of(by_digest({{digest_of(sbom1), d_sbom1}, {digest_of(sbom2), d_sbom2}}))},
        {kSignature, index_of({d_sig})}, // matched through the config's type
        {kEmptyConfig, index_of({})},    // a config type its own type overrides
        {"application/vnd.example", index_of({})},
        {"APPLICATION/VND.EXAMPLE.SBOM.V1+JSON", index_of({})},
        {longest.c_str(), index_of({})},
        {"",
         index_of(by_digest(
             {{digest_of(sbom1), d_sbom1}, {digest_of(sbom2), d_sbom2}, {digest_of(sig), d_sig}}))},
        {nullptr,
         index_of(by_digest(
             {{digest_of(sbom1), d_sbom1}, {digest_of(sbom2), d_sbom2}, {digest_of(sig), d_sig}}))},
    };
    for (const auto &c : cases) {
        // The trace is cut to 40 characters so the 255-character filter stays readable in failure
        // output.
        SCOPED_TRACE(c.filter ? std::string(c.filter).substr(0, 40) : "(null)");
        EXPECT_EQ(referrers("app", subject, c.filter), c.want);
    }
    // One byte over the limit makes the call fail instead of returning an empty listing.
    EXPECT_EQ(referrers("app", subject, std::string(256, 't').c_str()),
              "<error> artifact type too long (max 255 bytes)");
}

TEST_F(ReferrerStore, DeletesKeepTheListingToWhatCanBeFetched)
{
    // All three referrers list as the same kSbom type, so the expected listing depends only on
    // which of them still exist.
    const std::string kept = push_referrer("app", subject, {kSbom}, "kept");
    const std::string by_digest_body = push_referrer("app", subject, {kSbom}, "by digest");
    const std::string by_tag = push_referrer("app", subject, {kSbom}, "by tag");
    // The tag "t" is the only tag on by_tag, which its later delete relies on.
    ASSERT_EQ(put("app", "t", by_tag), digest_of(by_tag)) << error();
    ASSERT_EQ(put("app", "k", kept), digest_of(kept)) << error();
    // Builds the expected listing for the given bodies, each as an image referrer of type kSbom,
    // in digest order.
    auto listed = [&](const std::vector<const std::string *> &bodies) {
        std::vector<std::pair<std::string, std::string>> d;
        for (const std::string *b : bodies)
            d.push_back({digest_of(*b), descriptor(*b, kImageType, kSbom)});
        return index_of(by_digest(d));
    };

    // By digest: the link goes with the manifest.
    ASSERT_EQ(reg_manifest_delete("app", digest_of(by_digest_body).c_str()), 0) << error();
    // A delete by digest also removes the link file.
    EXPECT_FALSE(fs::exists(link_of("app", subject, digest_of(by_digest_body))));
    EXPECT_EQ(referrers("app", subject), listed({&kept, &by_tag}));

    // A tag alone: the manifest stays, and so does its entry.
    ASSERT_EQ(reg_tag_delete("app", "k"), 0) << error();
    // The k tag is gone, but kept is still stored under its digest, so its entry remains.
    EXPECT_EQ(referrers("app", subject), listed({&kept, &by_tag}));

    // The last tag by a manifest delete: the manifest is gone, its link is
    // skipped, and a new push lists it again.
    ASSERT_EQ(reg_manifest_delete("app", "t"), 0) << error();
    // After the manifest is deleted through its tag, it no longer appears in the listing.
    EXPECT_EQ(referrers("app", subject), listed({&kept}));
    // Pushing the same body again by digest brings its entry back.
    ASSERT_EQ(put("app", digest_of(by_tag), by_tag), digest_of(by_tag)) << error();
    EXPECT_EQ(referrers("app", subject), listed({&kept, &by_tag}));

    // The subject's own delete leaves its referrers.
    ASSERT_EQ(reg_manifest_delete("app", subject.c_str()), 0) << error();
    // Referrers are indexed under the subject digest whether or not the subject exists.
    EXPECT_EQ(referrers("app", subject), listed({&kept, &by_tag}));

    // The last referrer gone by digest: its subject's directory too.
    for (const std::string *b : {&kept, &by_tag})
        ASSERT_EQ(reg_manifest_delete("app", digest_of(*b).c_str()), 0) << error();
    // Once the last link is removed, the subject's directory, the parent of any link under it, is
    // removed as well.
    EXPECT_FALSE(fs::exists(link_of("app", subject, subject).parent_path()));
    EXPECT_EQ(referrers("app", subject), index_of({}));

    push_referrer("app", subject, {kSbom}, "again");
    ASSERT_EQ(reg_repo_delete("app"), 0) << error();
    // After the repository is deleted, the listing is empty rather than an error.
    EXPECT_EQ(referrers("app", subject), index_of({}));
}

TEST_F(ReferrerStore, EntriesWithoutAReadableManifestAreSkipped)
{
    const std::string good = push_referrer("app", subject, {kSbom}, "good");
    // This is the subject's link directory, which holds good's link.
    const fs::path dir = link_of("app", subject, subject).parent_path();
    const std::string text = digest_of("not json"), array = digest_of("array");
    const std::string nobody = digest_of("no body"), subdir = digest_of("a directory");
    // The first body file is not JSON, and the next is JSON but an array instead of an object.
    write_text(body_file("app", text), "not json");
    write_text(body_file("app", array), "[1,2]");
    // Links for those two bodies and for a digest with no body file at all, each holding its
    // digest.
    for (const std::string &d : {text, array, nobody})
        write_text(dir / d.substr(7), d);
    // An entry named with a digest that is a directory rather than a file. A valid referrer body
    // is stored under that digest, so only the entry's kind keeps it out.
    fs::create_directory(dir / subdir.substr(7));
    write_text(body_file("app", subdir), referrer_json(subject, {kSbom}, "dir"));
    // Names that are no digest: a temporary, upper case, one digit short.
    const std::string upper = "sha256:" + std::string(64, 'A');
    write_text(body_file("app", upper), read_text(body_file("app", digest_of(good))));
    write_text(dir / upper.substr(7), upper);
    write_text(dir / (digest_of(good).substr(7) + ".tmp"), digest_of(good));
    // Dropping 8 characters instead of 7 leaves a name with 63 hex digits.
    write_text(dir / digest_of(good).substr(8), digest_of(good));

    // Of all the entries written, only good is listed.
    EXPECT_EQ(referrers("app", subject), index_of({descriptor(good, kImageType, kSbom)}));
}

TEST_F(ReferrerStore, EachRepositoryHasItsOwnIndex)
{
    const std::string there = push_referrer("other", subject, {kSbom}, "there");
    EXPECT_EQ(referrers("app", subject), index_of({}));
    EXPECT_EQ(referrers("other", subject), index_of({descriptor(there, kImageType, kSbom)}));
    // An unknown repository gives an empty listing, not an error.
    EXPECT_EQ(referrers("never/pushed", subject), index_of({}));
}

TEST_F(ReferrerStore, QueriesOfTheWrongFormAreRefused)
{
    const std::string upper = "sha256:" + std::string(64, 'A');
    // bare has no "sha256:" prefix, and longer has 65 hex digits.
    const std::string bare = subject.substr(7), longer = subject + "0";
    const struct {
        const char *repo, *digest;
        std::string message;
    } cases[] = {
        {nullptr, subject.c_str(), "NULL argument"},
        {"app", nullptr, "NULL argument"},
        {"", subject.c_str(), "invalid repository name"},
        {"a b", subject.c_str(), "invalid repository name"},
        {"a/../app", subject.c_str(), "invalid repository name"},
        {"app", upper.c_str(), "invalid digest"},
        {"app", "sha256:../../../config.json", "invalid digest"},
        {"app", bare.c_str(), "invalid digest"},
        {"app", longer.c_str(), "invalid digest"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // Starting at 1 shows that truncated is set to 0 even when the call fails.
        int truncated = 1;
        EXPECT_EQ(reg_referrers_json(c.repo, c.digest, nullptr, &truncated), nullptr);
        EXPECT_EQ(error(), c.message);
        EXPECT_EQ(truncated, 0);
    }
    // After cleanup the storage is no longer initialized, so the call fails with that message.
    reg_storage_cleanup();
    EXPECT_EQ(referrers("app", subject), "<error> " + std::string(kNotInitialized));
}

/* Text from the bodies is escaped, so the listing stays valid JSON. */
TEST_F(ReferrerStore, TextFromBodiesIsEscaped)
{
    const std::string body = push_referrer(
        "app", subject,
        {"application/x\\\"q\\\\b\\t", nullptr, "{\"k\\\"\":\"v\\n\\u0001\\u00e9\"}", "type/\\\"q"},
        "escaped");
    const std::string listing = referrers("app", subject);
    // The document is owned by plat_json_doc. A successful parse shows the listing is valid JSON.
    const plat_json_doc doc_owned(yyjson_read(listing.data(), listing.size(), 0));
    yyjson_doc *doc = doc_owned.get();
    ASSERT_NE(doc, nullptr) << listing;
    yyjson_val *entry = yyjson_arr_get(yyjson_obj_get(yyjson_doc_get_root(doc), "manifests"), 0);
    // Each value read back equals what the body's own JSON decodes to, so the escapes survive in
    // the listing.
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(entry, "mediaType")), "type/\"q");
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(entry, "artifactType")), "application/x\"q\\b\t");
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_obj_get(entry, "annotations"), "k\"")),
                 "v\n\x01\xc3\xa9");
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(entry, "digest")), digest_of(body).c_str());
}

/* More than the result buffer holds: whole descriptors in digest order up
 * to the cut, still valid JSON, and the cut reported. */
TEST_F(ReferrerStore, ALongListIsCutBetweenDescriptors)
{
    // Each pad is 300000 bytes, so five such referrers come to about 1.5 MB, more than a 1 MiB
    // result holds.
    const std::string pad(300000, 'p');
    std::vector<std::pair<std::string, std::string>> all;
    for (int i = 0; i < 5; ++i) {
        // Putting the index before the pad makes each annotation, and so each descriptor,
        // different.
        const std::string annotations = "{\"pad\":\"" + std::to_string(i) + pad + "\"}";
        const std::string body = push_referrer(
            "app", subject, {kSbom, nullptr, annotations.c_str()}, "big " + std::to_string(i));
        all.push_back({digest_of(body), descriptor(body, kImageType, kSbom, annotations.c_str())});
    }
    // A small referrer of a different type, used later to check that a filtered listing is not
    // cut.
    const std::string small = push_referrer("app", subject, {kSignature}, "small");
    all.push_back({digest_of(small), descriptor(small, kImageType, kSignature)});
    const std::vector<std::string> sorted = by_digest(all);

    int truncated = 0;
    const std::string listing = referrers("app", subject, nullptr, &truncated);
    EXPECT_EQ(truncated, 1);
    // 1048576 bytes is 1 MiB.
    EXPECT_LT(listing.size(), size_t{1048576});
    const plat_json_doc doc_owned(yyjson_read(listing.data(), listing.size(), 0));
    yyjson_doc *doc = doc_owned.get();
    ASSERT_NE(doc, nullptr) << "not valid JSON";
    const size_t count = yyjson_arr_size(yyjson_obj_get(yyjson_doc_get_root(doc), "manifests"));
    ASSERT_GE(count, 3u); // 300 kB each: three fit in 1 MiB
    ASSERT_LT(count, sorted.size());
    // The listing must equal the first count descriptors in digest order, so the cut keeps a
    // prefix of whole entries.
    EXPECT_EQ(listing, index_of(std::vector<std::string>(sorted.begin(), sorted.begin() + count)));

    // A filter that leaves what fits lists it whole.
    EXPECT_EQ(referrers("app", subject, kSignature, &truncated),
              index_of({descriptor(small, kImageType, kSignature)}));
    EXPECT_EQ(truncated, 0);
}

TEST(ManifestSubject, DigestOfTheSubjectABodyNames)
{
    // This digest is in the accepted form: a lower-case "sha256:" prefix followed by 64 hex
    // digits.
    const std::string digest = "sha256:" + std::string(64, 'c');
    const std::string upper = "sha256:" + std::string(64, 'C');
    const struct {
        const char *label;
        std::string body;
        int rc;
        std::string out;
    } cases[] = {
        {"no subject", "{\"config\":{}}", 0, ""},
        {"a subject", "{\"subject\":{\"digest\":\"" + digest + "\",\"size\":3}}", 0, digest},
        {"a subject of its digest alone", "{\"subject\":{\"digest\":\"" + digest + "\"}}", 0,
         digest},
        {"subject null", "{\"subject\":null}", -1, ""},
        {"subject a string", "{\"subject\":\"" + digest + "\"}", -1, ""},
        {"subject without digest", "{\"subject\":{}}", -1, ""},
        {"digest upper case", "{\"subject\":{\"digest\":\"" + upper + "\"}}", -1, ""},
        {"digest cut short", "{\"subject\":{\"digest\":\"" + digest.substr(1) + "\"}}", -1, ""},
        {"digest with a hidden NUL",
         "{\"subject\":{\"digest\":\"" + digest.substr(0, 70) + "\\u0000\"}}", -1, ""},
        {"not JSON", "subject", -1, ""},
        {"an array", "[{\"subject\":{}}]", -1, ""},
        {"empty", "", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Presetting the buffer shows that out is written in every case: cleared when there is no
        // subject or on failure, and filled with the digest otherwise.
        char out[DIGEST_TEXT_CAP] = "untouched";
        // A body with no subject returns 0. A subject that is present but not an object holding a
        // valid digest returns -1.
        EXPECT_EQ(reg_manifest_subject(c.body.data(), c.body.size(), out), c.rc);
        EXPECT_EQ(std::string(out), c.out);
        if (c.rc != 0) {
            // Every malformed case reports the same message.
            EXPECT_STREQ(reg_storage_last_error(), "manifest subject missing valid digest");
        }
    }
    char out[DIGEST_TEXT_CAP];
    // A null body fails with "NULL argument".
    EXPECT_EQ(reg_manifest_subject(nullptr, 0, out), -1);
    EXPECT_STREQ(reg_storage_last_error(), "NULL argument");
    // So does a null output buffer.
    EXPECT_EQ(reg_manifest_subject("{}", 2, nullptr), -1);
}

} // namespace
