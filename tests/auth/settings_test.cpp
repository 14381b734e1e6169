/* The authentication switch and the guarded paths. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"
#include "tv_config.h"
#include "v2_auth.h"
#include "tv_config_internal.h"

namespace
{

using namespace testsupport;

// 64 lowercase hex digits: a well-formed digest, whatever password it stands for.
const std::string kDigest(64, 'a');

class AuthSettings : public ::testing::Test
{
  protected:
    TempDir tmp;
    // Config.json is found relative to the working directory, so the tests move into the temporary
    // one.
    ScopedCwd cwd{tmp.path()};
    // Unsets the variable so the config.json in the temporary directory is what gets read.
    ScopedEnv env_config{"REGISTRY_CONFIG", nullptr};
    void config(const std::string &text)
    {
        write_text(tmp.path() / "config.json", text);
        tv_config_reload();
    }
    void TearDown() override { tv_config_reload(); }
};

std::string settings(const std::string &user, const std::string &digest)
{
    return "{\"registry_auth_user\": \"" + user + "\", \"registry_auth_sha256\": \"" + digest +
           "\"}";
}

TEST_F(AuthSettings, OnOnlyWithAValidUserAndDigest)
{
    // No config.json exists yet, so the reload leaves authentication off.
    tv_config_reload();
    EXPECT_EQ(registry_auth_enabled(), 0) << "no file";
    struct Case {
        std::string file;
        int want;
    };
    // A malformed pair is an invalid file now, never "authentication off":
    // the programs refuse every request for it (500) instead of running open.
    const Case cases[] = {
        {settings("alice", kDigest), 1},
        {settings(std::string(127, 'u'), kDigest), 1},
        {settings("alice", std::string(64, 'g')), 0},
        {settings(std::string(128, 'u'), kDigest), 0},
        {settings("", kDigest), 0},
        {settings("alice", std::string(63, 'a')), 0},
        {"{\"registry_auth_user\": \"alice\"}", 0},
        {"{}", 0},
        // Keys far into the file count like any other.
        {"{\"_pad\": \"" + std::string(9000, 'x') + "\", " + settings("alice", kDigest).substr(1),
         1},
    };
    // The table reuses one directory, rewriting and reloading the file for each row.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file.substr(0, 80));
        config(c.file);
        EXPECT_EQ(registry_auth_enabled(), c.want);
        // "{}" is valid and simply leaves authentication off, so it alone must report no error;
        // every other failing row must set one.
        if (c.want == 0 && c.file != "{}") {
            EXPECT_NE(tv_config_error(), nullptr);
        }
    }
}

TEST(GuardedPath, UnderTheApiRootOnly)
{
    struct Case {
        const char *path;
        int want;
    };
    // A guarded path starts with any number of slashes, including none, then exactly "v2" in lower
    // case, then either the end or a slash.
    const Case cases[] = {
        {"/v2", 1},      {"/v2/", 1}, {"//v2/team/app/tags/list", 1},
        {"v2", 1},       {"/v2x", 0}, {"/V2/", 0},
        {"/healthz", 0}, {"", 0},     {"/", 0},
        {"/v", 0},       {"/v3/", 0}, {"/x/v2/", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(registry_auth_path_guarded(c.path), c.want) << c.path;
    // A null path is answered with 0, not guarded.
    EXPECT_EQ(registry_auth_path_guarded(nullptr), 0);
}

} // namespace
