/*
 * blob_finish_bench.cpp - reg_blob_finish_upload of a 1 GiB upload next to
 * sha256_file of the same file, in one run, with the ratio finish / hash.
 *
 * Without a saved hash state the finish hashes the upload once (sha256_file)
 * and renames it into the store, so everything beyond the hash (the checks,
 * the existence tests, the fan-out mkdirs and the rename) should be noise:
 * goal ratio <= 1.05. With the state the appends save, it reads nothing:
 * that finish is timed too (the state is saved untimed before each one).
 *
 * The two are measured alternately on the same file, the order switching
 * every repetition, so both read it from the page cache in the same state.
 * After each finish the blob is renamed back to the upload and its fan-out
 * directory removed, so every finish does the whole job. The best of the
 * repetitions is the least disturbed by other work on the machine; the
 * median of the paired ratios is printed beside it.
 *
 * Usage: blob_finish_bench [MiB (default 1024)] [repetitions (default 7)]
 * The files live in a fresh directory under the system's temporary
 * directory and are removed at the end, also after a failure.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform.h"
#include "reg_storage.h"
#include "sha256.h"
#include "storage_internal.h"

namespace
{

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr size_t kPiece = size_t{16} << 20; /* appended per chunk */

/* Removes the benchmark's directory however main ends. */
struct scratch_dir {
    fs::path path;
    ~scratch_dir()
    {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

void fill(std::vector<uint8_t> &v, uint64_t seed)
{
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (uint8_t &b : v) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        b = static_cast<uint8_t>(x >> 56);
    }
}

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int fail(const char *what)
{
    std::fprintf(stderr, "blob_finish_bench: %s: %s\n", what, reg_storage_last_error());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
    const int reps = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 7;
    if (mib <= 0 || reps <= 0) {
        std::fprintf(stderr, "usage: blob_finish_bench [MiB] [repetitions]\n");
        return 2;
    }
    const uint64_t bytes = static_cast<uint64_t>(mib) << 20;

    scratch_dir dir;
    std::error_code ec;
    dir.path =
        fs::temp_directory_path(ec) / ("blob-bench-" + std::to_string(std::random_device{}()));
    if (ec || !fs::create_directory(dir.path, ec)) {
        std::fprintf(stderr, "blob_finish_bench: cannot create a temporary directory\n");
        return 1;
    }
    const std::string root = (dir.path / "store").string();
    if (reg_storage_init(root.c_str()) != 0) return fail("init");

    /* The upload, filled through the engine as a client's chunks would be. */
    char id[REG_UPLOAD_ID_CAP];
    if (reg_blob_start_upload(id) != 0) return fail("start");
    std::vector<uint8_t> piece(kPiece);
    for (uint64_t done = 0; done < bytes; done += kPiece) {
        fill(piece, done / kPiece + 1);
        size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, bytes - done));
        if (reg_blob_append_chunk(id, piece.data(), n) != 0) return fail("append");
    }
    piece = {};

    char upload[storage::kPathCap];
    if (storage::upload_path_for_uuid(id, upload) != 0) return fail("upload path");
    uint8_t sum[32];
    if (sha256_file(upload, sum) != 0) return fail("hash"); /* also warms the cache */
    char digest[DIGEST_TEXT_CAP] = "sha256:";
    storage::bin_to_hex(sum, digest + 7);
    char blob[storage::kPathCap], fan[storage::kPathCap];
    if (storage::blob_path_for_digest(digest, blob) != 0 || storage::blob_fan_dir(digest, fan) != 0)
        return fail("blob path");

    std::printf("file: %ld MiB, backend: %s, repetitions: %d\n", mib,
                std::getenv("REGISTRY_SHA256_PORTABLE") ? "portable (forced)" : "default", reps);
    sha256_ctx state;
    {
        /* The state an append would have saved after the whole upload. */
        sha256_init(&state);
        std::vector<uint8_t> again(kPiece);
        for (uint64_t done = 0; done < bytes; done += kPiece) {
            fill(again, done / kPiece + 1);
            sha256_update(&state, again.data(),
                          static_cast<size_t>(std::min<uint64_t>(kPiece, bytes - done)));
        }
    }
    std::printf("%-4s %12s %12s %8s %14s\n", "rep", "hash s", "finish s", "ratio", "w/ state s");
    std::vector<double> hash_s, finish_s, stated_s;
    for (int r = 0; r < reps; ++r) {
        /* Alternate which goes first, so neither always meets the cache or
         * the CPU's clock in the state the other left. */
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == (r % 2 == 0)) {
                auto t0 = clock_type::now();
                if (sha256_file(upload, sum) != 0) return fail("hash");
                hash_s.push_back(seconds_since(t0));
            } else {
                for (int saved = 0; saved < 2; ++saved) {
                    storage::upload_hash_forget(id);
                    if (saved &&
                        storage::upload_hash_save(id, static_cast<int64_t>(bytes), &state) != 0)
                        return fail("saving the state");
                    char out[DIGEST_TEXT_CAP];
                    auto t0 = clock_type::now();
                    if (reg_blob_finish_upload(id, digest, out) != 0) return fail("finish");
                    (saved ? stated_s : finish_s).push_back(seconds_since(t0));
                    /* Back to an open upload without its fan-out directory. */
                    if (plat_rename_noreplace(blob, upload) != 0 || plat_rmdir(fan) != 0)
                        return fail("restoring the upload");
                }
            }
        }
        std::printf("%-4d %12.4f %12.4f %8.3f %14.6f\n", r + 1, hash_s.back(), finish_s.back(),
                    finish_s.back() / hash_s.back(), stated_s.back());
    }

    const double best_hash = *std::min_element(hash_s.begin(), hash_s.end());
    const double best_finish = *std::min_element(finish_s.begin(), finish_s.end());
    const double mib_d = static_cast<double>(mib);
    std::printf("best: hash %.4f s (%.0f MiB/s), finish %.4f s (%.0f MiB/s)\n", best_hash,
                mib_d / best_hash, best_finish, mib_d / best_finish);
    /* Each pair ran back to back, so its ratio shares the machine's state;
     * the median of those is steadier than a ratio of two medians. */
    std::vector<double> pair_ratio;
    for (size_t i = 0; i < hash_s.size(); ++i)
        pair_ratio.push_back(finish_s[i] / hash_s[i]);
    std::printf("RATIO finish/hash best %.3f  median of pairs %.3f  (goal <= 1.05)\n",
                best_finish / best_hash, median(pair_ratio));
    std::printf("finish with the saved state: median %.6f s, %.5fx the hash\n", median(stated_s),
                median(stated_s) / median(hash_s));
    reg_storage_cleanup();
    return 0;
}
