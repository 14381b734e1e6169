/*
 * fault_driver.cpp - a registry process for the fault tests to kill.
 *
 *   fault_driver upload ROOT STATE   start an upload, append three chunks of
 *                                    1000 bytes, write the id to STATE, then
 *                                    die by SIGKILL before finishing
 *   fault_driver loop ROOT STATE     push round after round (uploads in
 *                                    chunks, finishes, puts moving tag "t",
 *                                    tag deletes); after the first round
 *                                    writes "ready PID" to STATE (renamed
 *                                    into place, so never read half
 *                                    written); the test kills PID at an
 *                                    arbitrary point. Ends by itself after
 *                                    two minutes, so a kill that missed
 *                                    fails the test instead of hanging it
 *   fault_driver at-N ROOT STATE     the same rounds, dying by SIGKILL just
 *                                    before the Nth file-system step (mkdir,
 *                                    create, rename, rmdir) of round 3, the
 *                                    first round with a tag delete
 *   fault_driver gc ROOT STATE       run a collection and die by SIGKILL at
 *                                    its first periodic step of the sweep
 */
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blob_fixture.h"
#include "platform.h"
#include "reg_storage.h"
#include "storage_gc.h"

namespace
{

bool write_all(const char *path, const std::string &text)
{
    FILE *f = std::fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

std::string store(const std::string &data)
{
    char id[REG_UPLOAD_ID_CAP], out[DIGEST_TEXT_CAP];
    if (reg_blob_start_upload(id) != 0) return "";
    const size_t half = data.size() / 2;
    reg_blob_append_chunk(id, data.data(), half);
    reg_blob_append_chunk(id, data.data() + half, data.size() - half);
    const std::string digest = blobtest::digest_of(data);
    return reg_blob_finish_upload(id, digest.c_str(), out) == 0 ? digest : "";
}

/* Written whole under another name and renamed, so a reader that sees
 * the file sees all of it. */
bool publish(const char *path, const std::string &text)
{
    const std::string tmp = std::string(path) + ".tmp";
    return write_all(tmp.c_str(), text) && std::rename(tmp.c_str(), path) == 0;
}

/* Steps left before the one the at-N mode dies at. */
int s_steps_left = 0;

/* Says where it dies, for a run by hand. */
int die_at_step(const char *op, const char *path, void *)
{
    if (--s_steps_left > 0) return 0;
    std::fprintf(stderr, "killed before %s %s\n", op, path);
    std::raise(SIGKILL);
    return 0;
}

/* kill_at_step: 0 to run until killed from outside (or the time bound). */
int loop(const char *state, int kill_at_step)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (unsigned round = 0; std::chrono::steady_clock::now() < until; ++round) {
        if (round == 3 && kill_at_step > 0) {
            s_steps_left = kill_at_step;
            plat_set_fault_hook(die_at_step, nullptr);
        }
        const std::string config = store("config " + std::to_string(round % 7));
        const std::string layer = store(blobtest::pseudo_random(20000 + round % 5, round));
        const std::string body = "{\"schemaVersion\":2,\"config\":{\"digest\":\"" + config +
                                 "\",\"size\":1},\"layers\":[{\"digest\":\"" + layer +
                                 "\",\"size\":1}]}";
        char digest[DIGEST_TEXT_CAP];
        reg_manifest_put("loop", "t", body.data(), body.size(), nullptr, digest);
        reg_manifest_put("loop", ("r" + std::to_string(round % 3)).c_str(), body.data(),
                         body.size(), nullptr, digest);
        if (round % 4 == 3) reg_manifest_delete("loop", ("r" + std::to_string(round % 3)).c_str());
        if (round == 0 && !publish(state, "ready " + std::to_string(plat_pid()) + "\n")) return 1;
    }
    return 3; /* never killed */
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: fault_driver upload|loop|at-N|gc ROOT STATE\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (reg_storage_init(argv[2]) != 0) {
        std::fprintf(stderr, "init: %s\n", reg_storage_last_error());
        return 1;
    }
    if (mode == "upload") {
        char id[REG_UPLOAD_ID_CAP];
        if (reg_blob_start_upload(id) != 0) return 1;
        const std::string data = blobtest::pseudo_random(3000, 8);
        for (int i = 0; i < 3; ++i)
            if (reg_blob_append_chunk(id, data.data() + 1000 * i, 1000) != 0) return 1;
        if (!write_all(argv[3], id)) return 1;
        std::raise(SIGKILL);
    } else if (mode == "loop") {
        return loop(argv[3], 0);
    } else if (mode.rfind("at-", 0) == 0 && std::atoi(mode.c_str() + 3) > 0) {
        return loop(argv[3], std::atoi(mode.c_str() + 3));
    } else if (mode == "gc") {
        storage::gc_step_observer = [](const storage::gc_progress &p) {
            if (std::strcmp(p.phase, "deleting") == 0) std::raise(SIGKILL);
        };
        reg_gc_json(0);
        write_all(argv[3], "not killed\n");
    }
    return 1;
}
