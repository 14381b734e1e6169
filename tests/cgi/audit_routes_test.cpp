/* The access-log counters' route names: every pattern of the one route
 * list (cmake/RegistryPrograms.cmake) is one the matcher knows, and logged
 * paths of every shape find the route the web server sends them to. */
#include <gtest/gtest.h>

#include <string>

#include "tv_audit_counters.h"

namespace
{

TEST(AuditRoutes, EveryPatternOfTheTableIsSupported)
{
    // Requires more than 10 routes, so an empty table cannot pass the loop below without testing
    // anything.
    ASSERT_GT(tv_audit_route_count(), 10);
    for (int i = 0; i < tv_audit_route_count(); ++i)
        EXPECT_TRUE(tv_audit_pattern_supported(tv_audit_route_pattern(i)))
            << tv_audit_route_pattern(i);
}

TEST(AuditRoutes, ConstructsOutsideTheMatcherAreRefused)
{
    // Alternation, character classes, counted repeats, unbalanced parentheses, a trailing
    // backslash and a leading star all have to be refused. Groups, an optional part, ".*" and an
    // escaped dot are accepted.
    for (const char *p : {"^a|b$", "^[abc]$", "^x{2}$", "^(a$", "^a)$", "^a\\", "^*a$"})
        EXPECT_FALSE(tv_audit_pattern_supported(p)) << p;
    for (const char *p : {"^(/x(/[^/]*)?)$", "^/a/?$", "^(/.*)$", "^\\.x$"})
        EXPECT_TRUE(tv_audit_pattern_supported(p)) << p;
}

TEST(AuditRoutes, PathsFindTheirRoute)
{
    // A reference shaped like a digest: "sha256:" followed by 64 hex digits.
    const std::string d = "sha256:" + std::string(64, 'a');
    const struct {
        std::string path;
        const char *route;
    } cases[] = {
        {"/v2/", "base"},
        {"/v2", "base"},
        {"/v2/_catalog", "catalog"},
        {"/v2/a/b/tags/list", "tags"},
        {"/v2/a/manifests/v1", "manifests"},
        {"/v2/a/b/c/manifests/" + d, "manifests"},
        {"/v2/a/blobs/uploads/", "uploads"},
        {"/v2/a/blobs/uploads", "uploads"},
        {"/v2/a/blobs/uploads/1234-abcd", "uploads"},
        {"/v2/a/blobs/" + d, "blobs"},
        {"/v2/a/blobs/uploads/x/y", "other v2 paths"},
        {"/v2/a/referrers/" + d, "referrers"},
        {"/v2/nothing", "other v2 paths"},
        {"/v2/a/manifests/x/y", "other v2 paths"},
        {"/token", "token"},
        {"/status", "status"},
        {"/status/", "status"},
        {"/status/uploads", "status uploads"},
        {"/metrics", "metrics"},
        {"/healthz", "health"},
        {"/", "other"},
        {"/v3/", "other"},
        {"", "other"},
    };
    // Paths with extra segments after a known one, such as "/v2/a/manifests/x/y", fall into "other
    // v2 paths"; paths outside /v2 that match no route go to "other".
    for (const auto &c : cases)
        EXPECT_STREQ(tv_audit_route_of(c.path.c_str()), c.route) << c.path;
}

} // namespace
