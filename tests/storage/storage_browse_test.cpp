/* The repository browser's keep (storage_browse.cpp): every change renews a
 * repository's stamp, a push files it under its day, the by-push order
 * reads newest first across days, and a deleted repository leaves nothing. */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "manifest_fixture.h"

namespace
{

using namespace manifesttest;
namespace fs = std::filesystem;
using testsupport::write_text;

// Seconds in a day, used to place push notes on earlier days.
constexpr int64_t kDay = 86400;

class Browse : public ManifestStore
{
  protected:
    // Seeded with "?" so that a call returning without writing would be visible. A repository that
    // has never changed reads back as an empty stamp.
    static std::string stamp(const char *repo)
    {
        char text[128] = "?";
        EXPECT_EQ(reg_repo_stamp(repo, text, sizeof text), 0);
        return text;
    }
    static std::vector<std::pair<std::string, int64_t>> by_push()
    {
        std::vector<std::pair<std::string, int64_t>> seen;
        // A capture-free lambda converts to a plain function pointer. seen comes back through ctx,
        // and each call appends one repository and its push time in the order reported.
        EXPECT_EQ(reg_repos_by_push(
                      [](void *ctx, const char *repo, int64_t t) {
                          static_cast<decltype(seen) *>(ctx)->emplace_back(repo, t);
                          return 0;
                      },
                      &seen),
                  0);
        return seen;
    }
    // The browser's keep is _browse under the storage root; the tests below reach into its stamp,
    // pushed and summary subdirectories.
    fs::path keep() const { return fs::path(root) / "_browse"; }
};

TEST_F(Browse, EveryChangeRenewsTheStampAndARefusalDoesNot)
{
    EXPECT_EQ(stamp("lib/app"), "");
    push_image("lib/app", "v1", "a");
    // The v2 manifest's digest, kept for the delete-by-digest case.
    const std::string second = push_image("lib/app", "v2", "b");
    push_image("lib/app", "v3", "c");
    push_image("lib/app", "v4", "d");
    // The cases run in order against one repository, and each relies on what it deletes (v1, v3,
    // the v2 digest) still being there when it runs.
    const struct {
        const char *label;
        std::function<int()> change;
        bool renews;
    } cases[] = {
        {"push by tag", [&] { return put("lib/app", "v5", image_for("e")).empty() ? -1 : 0; },
         true},
        {"push by digest",
         [&] {
             const std::string body = image_for("f");
             return put("lib/app", digest_of(body), body).empty() ? -1 : 0;
         },
         true},
        {"refused push", [&] { return put("lib/app", "v6", "not json").empty() ? 0 : -1; }, false},
        {"tag delete", [] { return reg_tag_delete("lib/app", "v1"); }, true},
        {"manifest delete by tag", [] { return reg_manifest_delete("lib/app", "v3"); }, true},
        {"manifest delete by digest",
         [&] { return reg_manifest_delete("lib/app", second.c_str()); }, true},
        {"retention", [] { return reg_retention_json(0, 1, 0, 1, nullptr) ? 0 : -1; }, true},
    };
    for (const auto &c : cases) {
        const std::string before = stamp("lib/app");
        ASSERT_EQ(c.change(), 0) << c.label << ": " << error();
        // The stamp changes exactly when the case says it renews, and it is never empty once the
        // repository exists.
        EXPECT_EQ(stamp("lib/app") != before, c.renews) << c.label;
        EXPECT_NE(stamp("lib/app"), "") << c.label;
    }
}

TEST_F(Browse, NewestPushFirstAcrossDaysAndARepushMovesTheEntry)
{
    const int64_t now = plat_time();
    ASSERT_EQ(reg_repo_pushed_note("old/one", now - 3 * kDay), 0);
    ASSERT_EQ(reg_repo_pushed_note("old/two", now - 2 * kDay), 0);
    // old/three is noted 60 seconds after old/two, so it must come before old/two.
    ASSERT_EQ(reg_repo_pushed_note("old/three", now - 2 * kDay + 60), 0);
    push_image("new/app", "v1", "n");
    const auto order = by_push();
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0].first, "new/app");
    // new/app's real push is stamped at or after now, which puts it first.
    EXPECT_GE(order[0].second, now);
    EXPECT_EQ(order[1], std::make_pair(std::string("old/three"), now - 2 * kDay + 60));
    EXPECT_EQ(order[2].first, "old/two");
    EXPECT_EQ(order[3].first, "old/one");

    // A repository last pushed three days ago (its stamp says so) is
    // pushed again: its old day's entry goes, and the emptied day too.
    write_text(keep() / "stamp" / "old+one", std::to_string(now - 3 * kDay) + " 1 x");
    // The number of day directories under pushed before the repush.
    const size_t days = std::distance(fs::directory_iterator(keep() / "pushed"), {});
    // new/app's push a little earlier than the next, so the order is not a tie.
    for (const auto &day : fs::directory_iterator(keep() / "pushed"))
        if (fs::exists(day.path() / "new+app")) {
            ASSERT_EQ(plat_set_mtime((day.path() / "new+app").string().c_str(), now - 10), 0);
        }
    push_image("old/one", "v1", "o");
    const auto again = by_push();
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[0].first, "old/one");
    EXPECT_EQ(again[3].first, "old/two");
    // old/one was the only entry of its day, so moving it to today removes that day's directory,
    // leaving one fewer.
    EXPECT_EQ(std::distance(fs::directory_iterator(keep() / "pushed"), {}),
              static_cast<long>(days) - 1);
}

TEST_F(Browse, SummariesAndADeletedRepository)
{
    push_image("team/app", "v1", "a");
    EXPECT_EQ(reg_repo_summary_get("team/app"), nullptr);
    // Before this put, get returns nullptr; afterwards the summary is kept under
    // summary/team+app.json.
    ASSERT_EQ(reg_repo_summary_put("team/app", "{\"tags\":1}"), 0);
    EXPECT_STREQ(reg_repo_summary_get("team/app"), "{\"tags\":1}");
    EXPECT_TRUE(fs::is_regular_file(keep() / "summary" / "team+app.json"));
    // A name containing ".." is refused by both summary put and stamp.
    EXPECT_EQ(reg_repo_summary_put("../x", "{}"), -1);
    char text[64];
    EXPECT_EQ(reg_repo_stamp("../x", text, sizeof text), -1);

    // Deleting the repository clears its stamp, its summary and its by-push entry.
    ASSERT_EQ(reg_repo_delete("team/app"), 0) << error();
    EXPECT_EQ(stamp("team/app"), "");
    EXPECT_EQ(reg_repo_summary_get("team/app"), nullptr);
    EXPECT_TRUE(by_push().empty());
}

TEST_F(Browse, WhenATagLastMoved)
{
    push_image("lib/app", "v1", "a");
    const std::string link =
        (repos() / "lib" / "app" / "_manifests" / "tags" / "v1" / "current" / "link").string();
    // reg_tag_moved reports the modification time of the tag's current link, so backdating the
    // link to 1,000,000 comes back unchanged.
    ASSERT_EQ(plat_set_mtime(link.c_str(), 1000000), 0);
    int64_t moved = 0;
    ASSERT_EQ(reg_tag_moved("lib/app", "v1", &moved), 0);
    EXPECT_EQ(moved, 1000000);
    // Pushing v1 again with other content repoints the link and renews its time to within the last
    // minute.
    push_image("lib/app", "v1", "b");
    ASSERT_EQ(reg_tag_moved("lib/app", "v1", &moved), 0);
    EXPECT_GE(moved, plat_time() - 60);
    // An unknown tag and an invalid name both fail.
    EXPECT_EQ(reg_tag_moved("lib/app", "nope", &moved), -1);
    EXPECT_EQ(reg_tag_moved("lib/app", "../x", &moved), -1);
}

} // namespace
