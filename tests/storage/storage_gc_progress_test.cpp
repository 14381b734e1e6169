/* The progress snapshot and its reader, and the cancel marker. */
#include <gtest/gtest.h>

#include <string>

#include "gc_fixture.h"

namespace
{

using namespace storage;
namespace fs = std::filesystem;
using gctest::age;
using gctest::parse_doc;
using testsupport::write_text;

// This is the exact text the reader returns when there is no usable snapshot: every count and flag
// is zero and the phase is "idle". Tests compare against it byte for byte, so member order and
// spelling must match what the engine writes.
constexpr char kIdle[] =
    "{\"running\":false,\"phase\":\"idle\",\"blobs_scanned\":0,\"blobs_total\":0,"
    "\"blobs_deleted\":0,\"bytes_freed\":0,\"dry_run\":false,\"started_unix\":0,"
    "\"elapsed_ms\":0,\"cancelled\":false}";

class Progress : public gctest::GcStore
{
  protected:
    fs::path snapshot() const { return gc_dir() / "progress.json"; }
    /* A snapshot file with the given text, written secs seconds ago. */
    void snapshot_file(const std::string &text, int64_t secs = 0) const
    {
        write_text(snapshot(), text);
        age(snapshot(), secs);
    }
    static std::string progress() { return reg_gc_progress_json(); }
};

// With the store closed, the reader returns the idle text instead of failing, unlike reg_gc_cancel
// below.
TEST(ProgressUninitialised, IsIdleAndLooksAtNoFile)
{
    reg_storage_cleanup();
    EXPECT_STREQ(reg_gc_progress_json(), kIdle);
}

TEST_F(Progress, WithoutASnapshotIsIdle)
{
    EXPECT_EQ(progress(), kIdle);
}

TEST_F(Progress, ASnapshotReadsBackAsWritten)
{
    gc_progress p;
    p.running = 1;
    copy_cut(p.phase, sizeof p.phase, "deleting");
    p.blobs_scanned = 512;
    p.blobs_total = 70000;
    p.blobs_deleted = 300;
    p.bytes_freed = 5000000000LL; /* past 32 bits */
    p.dry_run = 1;
    // The run started 3 seconds ago and has an elapsed time of 2999 ms, so a stored elapsed_ms
    // that is not zero must come back as written.
    p.started_unix = plat_time() - 3;
    p.elapsed_ms = 2999;
    ASSERT_EQ(gc_write_snapshot(p), 0);

    // The expected text is the engine's own rendering of p. Both the reader's result and the file
    // on disk must equal it exactly.
    char expected[kSnapshotCap];
    gc_snapshot_json(p, expected);
    EXPECT_EQ(progress(), expected);
    EXPECT_EQ(testsupport::read_text(snapshot()), expected);
    /* No temporary is left beside it. */
    EXPECT_EQ(std::distance(fs::directory_iterator(gc_dir()), fs::directory_iterator()), 1);
}

TEST_F(Progress, FreshnessIs600Seconds)
{
    const std::string done = "{\"running\":false,\"phase\":\"done\",\"blobs_total\":7}";
    struct {
        int64_t age;
        bool fresh;
    } cases[] = {{0, true}, {599, true}, {-3600, true}, {601, false}, {86400, false}};
    for (auto c : cases) {
        // Writing, aging and reading happen within one clock second, so a tick cannot move a case
        // across the 600-second edge.
        gctest::within_one_second([&] {
            snapshot_file(done, c.age);
            const auto v = parse_doc(reg_gc_progress_json());
            EXPECT_EQ(v.str.at("phase"), c.fresh ? "done" : "idle") << "age " << c.age;
            EXPECT_EQ(v["blobs_total"], c.fresh ? 7 : 0) << "age " << c.age;
        });
    }
}

TEST_F(Progress, UnusableSnapshotsReadAsIdle)
{
    // Each text must read as idle rather than fail. The cases run from empty through truncated,
    // binary, non-object and trailing text.
    const std::string cases[] = {
        "",                                               /* truncated to nothing */
        "{\"running\":true,\"phase\":\"walk",             /* half-written */
        std::string("\x00\xff\xfe{\x01\x02", 6),          /* binary */
        "[\"running\",true]",                             /* not an object */
        "{\"running\":true} trailing",                    /* not one document */
        "\xef\xbb\xbf{\"running\":true,\"phase\":\"x\"}", /* bytes before the object */
    };
    for (const auto &text : cases) {
        snapshot_file(text);
        EXPECT_EQ(progress(), kIdle) << testing::PrintToString(text);
    }
}

TEST_F(Progress, AnEnormousSnapshotIsIdle)
{
    /* Sparse: past the 64 MiB read limit without writing it. */
    write_text(snapshot(), "{\"running\":true,\"phase\":\"walking\"}");
    // The file grows to 67108864 + 1 = 67108865 bytes, one past the read limit.
    fs::resize_file(snapshot(), (64u << 20) + 1);
    EXPECT_EQ(progress(), kIdle);
}

TEST_F(Progress, ADirectoryInPlaceOfTheSnapshotIsIdle)
{
    // A directory where the snapshot file belongs is read as no snapshot.
    fs::create_directories(snapshot());
    EXPECT_EQ(progress(), kIdle);
}

TEST_F(Progress, MembersOfTheWrongTypeReadAsZero)
{
    // Every member has the wrong type, and the result equals kIdle exactly. So each wrong-typed
    // member reads as zero or false, and a phase that is not a string reads as "idle".
    snapshot_file("{\"running\":1,\"phase\":7,\"blobs_scanned\":\"5\",\"blobs_total\":2.5,"
                  "\"blobs_deleted\":1e3,\"bytes_freed\":null,\"dry_run\":\"true\","
                  "\"started_unix\":false,\"elapsed_ms\":-4,\"cancelled\":{}}");
    EXPECT_EQ(progress(), kIdle);
}

TEST_F(Progress, TheFirstOfTwoMembersCounts)
{
    // Each member appears twice. The expectations show that the first occurrence wins: phase
    // "done", running false and blobs_total 4.
    snapshot_file("{\"phase\":\"done\",\"phase\":\"walking\",\"running\":false,"
                  "\"running\":true,\"blobs_total\":4,\"blobs_total\":9}");
    const auto v = parse_doc(reg_gc_progress_json());
    EXPECT_EQ(v.str.at("phase"), "done");
    EXPECT_EQ(v["running"], 0);
    EXPECT_EQ(v["blobs_total"], 4);
}

TEST_F(Progress, CountsKeepTheirLow32Bits)
{
    // 4294967297 is 2^32+1, whose low 32 bits give 1. 18446744073709551615 is 2^64-1, whose low 32
    // bits are all ones, which reads as -1. bytes_freed keeps 64 bits: 9007199254740993 is 2^53+1,
    // which a double cannot hold exactly, so it must be read as an integer.
    snapshot_file("{\"blobs_scanned\":4294967297,\"blobs_total\":-1,"
                  "\"blobs_deleted\":18446744073709551615,\"bytes_freed\":9007199254740993}");
    const auto v = parse_doc(reg_gc_progress_json());
    EXPECT_EQ(v["blobs_scanned"], 1);
    EXPECT_EQ(v["blobs_total"], -1);
    EXPECT_EQ(v["blobs_deleted"], -1);
    EXPECT_EQ(v["bytes_freed"], 9007199254740993LL);
}

TEST_F(Progress, ElapsedTimeFromTheStartWhenTheSnapshotHasNone)
{
    gctest::within_one_second([&] {
        const int64_t start = plat_time() - 42;
        // With elapsed_ms at 0 and running true, elapsed time comes from now minus started_unix:
        // 42 seconds gives 42000 ms.
        snapshot_file(
            "{\"running\":true,\"elapsed_ms\":0,\"started_unix\":" + std::to_string(start) + "}");
        EXPECT_EQ(parse_doc(reg_gc_progress_json())["elapsed_ms"], 42000);
    });
    /* A start in the future gives 0, not a negative time or an overflow. */
    snapshot_file("{\"started_unix\":9223372036854775807}");
    EXPECT_EQ(parse_doc(reg_gc_progress_json())["elapsed_ms"], 0);
}

TEST_F(Progress, APhaseIsCutTo15BytesAndAlwaysEscaped)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"abcdefghijklmnopqrst", "abcdefghijklmno"},
        {"a\\\"},\\\"x\\\":\\\"", "a\"},\"x\":\""}, /* cannot break out of the string */
        {"\\u0001\\n", "\x01\n"},
        /* 14 ASCII bytes and a 3-byte character: cut before the character. */
        {"abcdefghijklmn\xe2\x82\xac", "abcdefghijklmn"},
    };
    for (auto c : cases) {
        snapshot_file(std::string("{\"phase\":\"") + c.in + "\"}");
        const auto v = parse_doc(reg_gc_progress_json());
        // Quotes, braces and control characters in the phase must be escaped when written back, or
        // the reader's output would not parse at all.
        ASSERT_TRUE(v.parsed) << reg_gc_progress_json();
        EXPECT_EQ(v.str.at("phase"), c.out);
    }
}

/* ---- the cancel marker ---------------------------------------------------- */

TEST(CancelUninitialised, Fails)
{
    reg_storage_cleanup();
    // With the store closed, cancel fails with the same "not initialized" message as the other
    // entry points.
    EXPECT_EQ(reg_gc_cancel(), -1);
    EXPECT_STREQ(reg_storage_last_error(), "not initialized - call reg_storage_init first");
}

using Cancel = Progress;

TEST_F(Cancel, CreatesAnEmptyMarkerAndTheStateDirectory)
{
    // gc_cancel_requested looks for the marker file, so it reads 0 before the cancel and 1 after
    // it.
    EXPECT_EQ(gc_cancel_requested(), 0);
    ASSERT_EQ(reg_gc_cancel(), 0) << reg_storage_last_error();
    EXPECT_EQ(fs::file_size(gc_dir() / "cancel"), 0u);
    EXPECT_EQ(gc_cancel_requested(), 1);
    /* Again over an existing marker, which is truncated. */
    write_text(gc_dir() / "cancel", "stale text");
    ASSERT_EQ(reg_gc_cancel(), 0);
    EXPECT_EQ(fs::file_size(gc_dir() / "cancel"), 0u);
}

TEST_F(Cancel, FailsWhereTheFilesCannotBe)
{
    // A regular file at the state directory's path makes creating the directory fail.
    write_text(gc_dir(), "a file where the directory belongs");
    EXPECT_EQ(reg_gc_cancel(), -1);
    EXPECT_STREQ(reg_storage_last_error(), "cannot create gc state directory");

    fs::remove(gc_dir());
    // A directory named cancel makes writing the marker fail, while the state directory itself
    // exists.
    fs::create_directories(gc_dir() / "cancel");
    EXPECT_EQ(reg_gc_cancel(), -1);
    EXPECT_STREQ(reg_storage_last_error(), "cannot write gc cancel marker");
    /* A directory of that name is no cancel, and is left alone. */
    EXPECT_EQ(gc_cancel_requested(), 0);
    // Clearing the marker must not remove a directory of that name.
    gc_cancel_clear();
    EXPECT_TRUE(fs::is_directory(gc_dir() / "cancel"));
}

} // namespace
