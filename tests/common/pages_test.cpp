/* Paged listings (catalog, tags): the n and last parameters, and the
 * answer with its Link to the next page. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "cgi_test_util.h"
#include "oci_common.h"
#include "platform.h"
#include "common_internal.h"

namespace
{

using namespace cgitest;

// Every answer carries this header right after Status; the expected outputs put any Link line
// after it.
constexpr char kVersion[] = "Docker-Distribution-API-Version: registry/2.0\r\n";
// Ends with the blank line that closes the headers, so whatever follows in the output is body.
constexpr char kJson[] = "Content-Type: application/json; charset=utf-8\r\n\r\n";
// The page body, passed through unchanged; the answer adds one newline after it, so the log counts
// 26 + 1 = 27 bytes.
constexpr char kList[] = "{\"repositories\":[\"a\",\"b\"]}";

class Pages : public CgiRequestWithStore
{
};

// oci_page_query returns n, or -1 when n is missing, empty or above 100000, and copies the
// percent-decoded last into the buffer, cut to fit.
TEST_F(Pages, QueryGivesNAndLast)
{
    struct Case {
        const char *query;
        // The size handed to oci_page_query, which may be less than the array; with 4, "abcdef"
        // keeps three characters and the terminator.
        size_t last_size;
        int n;
        std::string last;
    };
    const Case cases[] = {
        {"", 64, -1, ""},
        {"last=b", 64, -1, "b"},
        {"n=5&last=b", 64, 5, "b"},
        {"last=b&n=5", 64, 5, "b"},
        {"n=0", 64, 0, ""},
        {"n=007", 64, 7, ""},
        {"n=%35", 64, 5, ""},
        {"n=100000", 64, 100000, ""},
        {"n=100001", 64, -1, ""}, // past the largest page: everything
        {"n=99999999999999999999999999", 64, -1, ""},
        {"n=", 64, -1, ""},
        {"n", 64, -1, ""},
        {"last=team%2Fapp", 64, -1, "team/app"},
        {"last=abcdef", 4, -1, "abc"}, // cut to the buffer
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        ScopedEnv q("QUERY_STRING", c.query);
        char last[64];
        // Filled with 'x' so a buffer left unwritten or unterminated fails the comparison; cases
        // without last expect an empty string written.
        std::fill(std::begin(last), std::end(last), 'x');
        EXPECT_EQ(oci_page_query(last, c.last_size), c.n);
        EXPECT_EQ(std::string(last), c.last);
    }
}

// rc is 0 for no text, empty text and digit runs, and -1 for any other character; a count over
// 100000, or too long to hold, reads as -1, the same as no n.
TEST(PageSize, DigitsOnlyWithinTheLargestPage)
{
    struct Case {
        const char *text;
        int rc, n;
    };
    const Case cases[] = {
        {nullptr, 0, -1},     {"", 0, -1},
        {"0", 0, 0},          {"00", 0, 0},
        {"17", 0, 17},        {"100000", 0, 100000},
        {"100001", 0, -1},    {"9999999999999999999999", 0, -1},
        {"-1", -1, -1},       {" 1", -1, -1},
        {"1 ", -1, -1},       {"0x10", -1, -1},
        {"1e3", -1, -1},      {"+1", -1, -1},
        {"\xd9\xa3", -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // A value no case expects, so every case, failures included, must write n.
        int n = 12345;
        EXPECT_EQ(oci_page_size(c.text, &n), c.rc);
        EXPECT_EQ(n, c.n);
    }
}

TEST_F(Pages, MalformedNIsAnswered400)
{
    const std::string want = "Status: 400\r\n" + std::string(kVersion) + kJson +
                             "{\"errors\":[{\"code\":\"PAGINATION_NUMBER_INVALID\",\"message\":"
                             "\"invalid number of results requested\"}]}\n";
    // '%2D1' decodes to '-1', so the number is checked after decoding; a valid last before a bad n
    // still fails.
    for (const char *query : {"n=-1", "n=5x", "n=+5", "n=1.5", "n=%2D1", "n=1e3", "last=a&n=x"}) {
        SCOPED_TRACE(query);
        ScopedEnv q("QUERY_STRING", query);
        // oci_page_query must end the process with status 0 after writing the 400; returning
        // reaches exit(3) and fails the check.
        EXPECT_EXIT(
            {
                plat_stdout_redirect(out_file().c_str());
                char last[64];
                oci_page_query(last, sizeof last);
                std::exit(3); // it must not return
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(output(), want);
    }
}

// A Link line needs more set and a non-empty last; n joins its query only when above 0, so -1 and
// 0 both link with last alone.
TEST_F(Pages, AnswerLinksToTheNextPageWhenMoreFollow)
{
    struct Case {
        int more, n;
        const char *last;
        std::string link; /* the header line, or "" for none */
    };
    const Case cases[] = {
        {1, 2, "b", "Link: </v2/_catalog?n=2&last=b>; rel=\"next\"\r\n"},
        {1, -1, "b", "Link: </v2/_catalog?last=b>; rel=\"next\"\r\n"},
        {1, 0, "b", "Link: </v2/_catalog?last=b>; rel=\"next\"\r\n"},
        {0, 2, "b", ""},
        {1, 2, "", ""},
        {1, 2, nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        // Removed so log_head sees only this run's entry.
        fs::remove(root() / "registry_access.log");
        run_in_child([&] {
            plat_stdout_redirect(out_file().c_str());
            oci_send_page(kList, c.more, "/v2/_catalog", c.n, c.last);
            // Written after the answer to show oci_send_page returns, unlike the 400 path.
            std::fputs("after", stdout); // it returned
        });
        EXPECT_EQ(output(),
                  "Status: 200\r\n" + std::string(kVersion) + c.link + kJson + kList + "\nafter");
        EXPECT_EQ(log_head(),
                  "GET / " + std::to_string(std::string(kList).size() + 1) + " 200 anonymous");
    }
}

/* A CGI answer to HEAD has no body, as with oci_send_json. */
TEST_F(Pages, AnswerToHeadHasNoBody)
{
    // HEAD keeps every header, Link included, but writes no body; the log records the PATH_INFO
    // path with size 0.
    ScopedEnv method("REQUEST_METHOD", "HEAD");
    ScopedEnv path("PATH_INFO", "/v2/app/tags/list");
    run_in_child([&] {
        plat_stdout_redirect(out_file().c_str());
        oci_send_page(kList, 1, "/v2/app/tags/list", 2, "b");
        std::fputs("after", stdout);
    });
    EXPECT_EQ(output(), "Status: 200\r\n" + std::string(kVersion) +
                            "Link: </v2/app/tags/list?n=2&last=b>; rel=\"next\"\r\n" + kJson +
                            "after");
    EXPECT_EQ(log_head(), "HEAD /v2/app/tags/list 0 200 anonymous");
}

} // namespace
