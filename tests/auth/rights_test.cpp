/* Rights per repository: the name patterns, the first rule that names the
 * repository and the caller, and the defaults without rules. */
#include <gtest/gtest.h>

#include <string>

#include "auth_internal.h"
#include "tv_config.h"
#include "v2_auth.h"

namespace
{

// Pull right alone, as the expected values below use it.
constexpr unsigned kPull = TV_ACTION_PULL;
// kPush includes pull, as the expected values below combine them.
constexpr unsigned kPush = TV_ACTION_PULL | TV_ACTION_PUSH;
// Every action: pull, push and delete together.
constexpr unsigned kAll = TV_ACTION_PULL | TV_ACTION_PUSH | TV_ACTION_DELETE;

TEST(Patterns, OneLevelTwoLevelsAndExactNames)
{
    struct Case {
        const char *pattern;
        const char *name;
        int want;
    };
    const Case cases[] = {
        {"team/app", "team/app", 1},
        {"team/app", "team/app2", 0},
        {"team/app", "team", 0},
        {"team/*", "team/app", 1},
        {"team/*", "team/a/b", 0},
        {"team/*", "team", 0},
        {"team/*", "team/", 1},
        {"team/**", "team/a/b/c", 1},
        {"team/**", "team", 0},
        {"team/**", "teams/x", 0},
        {"**", "anything/at/all", 1},
        {"*", "top", 1},
        {"*", "a/b", 0},
        {"*/app", "team/app", 1},
        {"*/app", "x/y/app", 0},
        {"**/app", "x/y/app", 1},
        {"team/*-dev", "team/app-dev", 1},
        {"team/*-dev", "team/app-prod", 0},
        {"a*b*c", "abc", 1},
        {"a*b*c", "axxbyyc", 1},
        {"a*b*c", "axxbyy", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(auth::pattern_match(c.pattern, c.name), c.want != 0)
            << c.pattern << " " << c.name;
}

/* Settings for a test: parsed, released at the end of the scope. */
struct Settings {
    tv_settings s;
    explicit Settings(const std::string &json)
    {
        char err[TV_CONFIG_ERROR_CAP];
        // A parse failure is reported with the parser's message, while the test itself carries on.
        EXPECT_EQ(tv_config_parse(json.data(), json.size(), &s, err, sizeof err), 0) << err;
    }
    // Releases what the parse filled in, once the scope ends.
    ~Settings() { tv_config_release(&s); }
};

TEST(Rights, TheFirstRuleNamingRepositoryAndCallerDecides)
{
    // A team of three, a public area, and a narrow rule before a wide one.
    const Settings cfg(R"({"registry_htpasswd": "users", "registry_access": [
        {"repositories": ["team/secret"], "users": ["bob"], "actions": []},
        {"repositories": ["public/**"], "users": ["alice"], "actions": ["*"]},
        {"repositories": ["public/**"], "users": ["anonymous", "*"], "actions": ["pull"]},
        {"repositories": ["team/**"], "users": ["alice", "bob"], "actions": ["push", "delete"]},
        {"repositories": ["team/**"], "users": ["carol"], "actions": ["pull"]}
    ]})");
    struct Case {
        const char *user;
        const char *repo;
        unsigned want;
    };
    // Evaluation stops at the first rule naming both repository and user. That is why bob gets
    // nothing on team/secret (an empty actions list) but push and delete on team/app. "*" in the
    // user list matches any named user, and "anonymous" matches only the empty user.
    const Case cases[] = {
        {"alice", "public/tool", kAll},
        {"bob", "public/tool", kPull}, // "*" in the third rule
        {"", "public/tool", kPull},    // anonymous
        {"", "public/a/b", kPull},
        {"", "team/app", 0}, // no rule names anonymous there
        {"alice", "team/app", kPush | TV_ACTION_DELETE},
        {"bob", "team/app/sub", kPush | TV_ACTION_DELETE},
        {"bob", "team/secret", 0}, // the narrow rule first: nothing
        {"alice", "team/secret", kPush | TV_ACTION_DELETE},
        {"carol", "team/app", kPull},
        {"carol", "other/app", 0},
        {"dave", "team/app", 0},
        {"anonymous", "team/app", 0}, // a name, not the selector: no match as a user
    };
    // The result is an action bitmask, compared whole against the expected combination.
    for (const Case &c : cases)
        EXPECT_EQ(registry_rights(&cfg.s, c.user, c.repo), c.want) << c.user << " " << c.repo;
}

TEST(Rights, DefaultsWithoutRules)
{
    // Without a user file, every repository is fully open and even the anonymous caller is an
    // admin.
    const Settings open("{}");
    EXPECT_EQ(registry_rights(&open.s, "", "x"), kAll) << "no access control";
    EXPECT_EQ(registry_is_admin(&open.s, ""), 1);

    const Settings users(R"({"registry_htpasswd": "users"})");
    EXPECT_EQ(registry_rights(&users.s, "alice", "x"), kAll) << "signed in";
    EXPECT_EQ(registry_rights(&users.s, "", "x"), 0u) << "anonymous";
    // A null user is treated like the empty one: anonymous and granted nothing.
    EXPECT_EQ(registry_rights(&users.s, nullptr, "x"), 0u);
    EXPECT_EQ(registry_is_admin(&users.s, "alice"), 1);
    EXPECT_EQ(registry_is_admin(&users.s, ""), 0);

    const Settings none(R"({"registry_htpasswd": "users", "registry_access": []})");
    // An explicit empty list differs from a missing one: it grants nothing even to signed-in
    // users.
    EXPECT_EQ(registry_rights(&none.s, "alice", "x"), 0u) << "an empty list grants nothing";
}

TEST(Rights, AdminsAreListedByName)
{
    const Settings cfg(R"({"registry_htpasswd": "users", "registry_admins": ["alice"]})");
    EXPECT_EQ(registry_is_admin(&cfg.s, "alice"), 1);
    EXPECT_EQ(registry_is_admin(&cfg.s, "bob"), 0);
    EXPECT_EQ(registry_is_admin(&cfg.s, ""), 0);
    // "*" as a string makes every named user an admin, but the anonymous caller still is not.
    const Settings any(R"({"registry_htpasswd": "users", "registry_admins": "*"})");
    EXPECT_EQ(registry_is_admin(&any.s, "bob"), 1);
    EXPECT_EQ(registry_is_admin(&any.s, ""), 0);
}

} // namespace
