/* The Basic credential check as a process sees it: the exact 401 answer,
 * the access-log line with its status and actor, and a table of
 * Authorization headers against configured users and passwords. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_internal.h"
#include "cgi_test_util.h"
#include "platform.h"
#include "sha256.h"
#include "tv_cgi.h"
#include "tv_config.h"
#include "v2_auth.h"
#include "tv_config_internal.h"

namespace
{

using namespace cgitest;

// Returns the digest as lowercase hex, the form the settings store under registry_auth_sha256; the
// table test uppercases it for one row to show case does not matter.
std::string sha256_hex(const std::string &text)
{
    sha256_ctx ctx;
    uint8_t d[32];
    sha256_init(&ctx);
    sha256_update(&ctx, text.data(), text.size());
    sha256_final(&ctx, d);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

// Maps '+' to '-' and '/' to '_', turning standard base64 into the URL-safe alphabet, so a test
// can show the decoder accepts both.
std::string url_safe(std::string s)
{
    for (char &c : s)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

// Inserts user and digest without JSON escaping, so only plain text may be passed. That is why an
// empty user or a bad digest yields valid JSON with unusable settings rather than a parse error.
std::string config_for(const std::string &user, const std::string &digest)
{
    // The Basic challenge, as before tokens: the bearer one is tested with the gates.
    return "{\"registry_auth_user\": \"" + user + "\",\n \"registry_auth_sha256\": \"" + digest +
           "\",\n \"registry_token_auth\": false}";
}

// The exact bytes a refusal writes to stdout: CRLF-ended headers, a blank line, then a JSON body
// that ends in a newline.
const std::string kUnauthorized =
    "Status: 401 Unauthorized\r\n"
    "WWW-Authenticate: Basic realm=\"Vornhalt Registry\"\r\n"
    "Docker-Distribution-API-Version: registry/2.0\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "\r\n"
    "{\"errors\":[{\"code\":\"UNAUTHORIZED\",\"message\":\"authentication required\"}]}\n";

/* A guarded request from a working directory that configures alice with
 * the password "s3cret"; the access log goes to its default root there. */
class BasicAuth : public CgiRequest
{
  protected:
    // Clears any Authorization header from the outer environment; each test sets its own.
    ScopedEnv env_auth{"HTTP_AUTHORIZATION", nullptr};
    // A path under /v2, so the request is guarded; it also reappears verbatim in the access-log
    // line.
    ScopedEnv env_path_info{"PATH_INFO", "/v2/team/app/tags/list"};

    void SetUp() override
    {
        // The access log is written under registry_storage, so the directory must exist before any
        // check runs.
        fs::create_directory(tmp.path() / "registry_storage");
        config(config_for("alice", sha256_hex("s3cret")));
    }
    void config(const std::string &text)
    {
        // Reloads after writing so the next check in this process sees the new file.
        write_text(tmp.path() / "config.json", text);
        tv_config_reload();
    }
    std::string log() const
    {
        return read_text(tmp.path() / "registry_storage" / "registry_access.log");
    }
    // rfind with position 0 only tries a match at the start, making this a prefix test.
    bool log_starts(const std::string &head) const { return log().rfind(head, 0) == 0; }
};

TEST_F(BasicAuth, RefusalIsTheExact401AndIsLoggedAnonymously)
{
    // A missing header and a wrong password must produce the same answer and the same anonymous
    // log line.
    for (const char *header : {(const char *)nullptr, "Basic YWxpY2U6d3Jvbmc="}) {
        SCOPED_TRACE(header ? header : "(no header)");
        ScopedEnv h("HTTP_AUTHORIZATION", header);
        // Deleting the log first means log_starts sees only this run's line.
        fs::remove(tmp.path() / "registry_storage" / "registry_access.log");
        // The check runs in a child with stdout sent to a file, so output() holds exactly what it
        // wrote and the return value travels through result_file.
        run_in_child([&] {
            plat_stdout_redirect(out_file().c_str());
            write_text(result_file(), std::to_string(registry_auth_check()));
        });
        EXPECT_EQ(result(), "0");
        EXPECT_EQ(output(), kUnauthorized);
        // The body runs 73 bytes from its opening brace through the final newline, the figure the
        // log line below carries after the path.
        EXPECT_EQ(kUnauthorized.size() - kUnauthorized.find("{\"errors"), 73u);
        // The body's size is not noted: the line keeps 0 bytes.
        EXPECT_TRUE(log_starts("GET /v2/team/app/tags/list 73 401 anonymous ")) << log();
    }
}

TEST_F(BasicAuth, SuccessWritesNothingAndNamesTheActor)
{
    ScopedEnv h("HTTP_AUTHORIZATION", ("Basic " + base64("alice:s3cret")).c_str());
    run_in_child([&] {
        plat_stdout_redirect(out_file().c_str());
        // The output file is read right after the check; "1 []" proves a successful check writes
        // nothing to stdout.
        const int rc = registry_auth_check();
        write_text(result_file(), std::to_string(rc) + " [" + read_text(out_file()) + "]");
        // Sends a 200 status after the check, as a handler would; the log line read below shows
        // that status with the actor named by the check.
        cgi_header_status(200, nullptr);
    });
    EXPECT_EQ(result(), "1 []");
    EXPECT_TRUE(log_starts("GET /v2/team/app/tags/list 0 200 alice ")) << log();
    EXPECT_NE(log().find("\"actor\":\"alice\""), std::string::npos) << log();
}

TEST_F(BasicAuth, AuthenticationOffPassesWithoutLookingAtTheRequest)
{
    // A Bearer header would be refused if it were examined, so a result of 1 shows the header is
    // ignored.
    ScopedEnv h("HTTP_AUTHORIZATION", "Bearer nonsense");
    // The empty entry removes config.json entirely; "{}" is a file without the auth keys. Both
    // must leave authentication off.
    for (const std::string &file : {std::string(), std::string("{}")}) {
        SCOPED_TRACE(file);
        if (file.empty())
            fs::remove(tmp.path() / "config.json");
        else
            config(file);
        run_in_child([&] {
            plat_stdout_redirect(out_file().c_str());
            write_text(result_file(), std::to_string(registry_auth_check()));
        });
        EXPECT_EQ(result(), "1");
        EXPECT_EQ(output(), "");
    }
}

TEST_F(BasicAuth, UnusableCredentialSettingsFailClosed)
{
    // Once these switched authentication off; now the request is refused.
    ScopedEnv h("HTTP_AUTHORIZATION", nullptr);
    std::string non_hex = sha256_hex("s3cret");
    // Position 40 of the 64 digits becomes 'g', keeping the length right but making the digest
    // non-hex.
    non_hex[40] = 'g';
    // The cases are an empty user, 63 and 65 hex digits, a non-hex digest, and a user without any
    // digest.
    for (const std::string &file :
         {config_for("", sha256_hex("x")), config_for("alice", std::string(63, 'a')),
          config_for("alice", std::string(65, 'a')), config_for("alice", non_hex),
          std::string("{\"registry_auth_user\": \"a\"}")}) {
        SCOPED_TRACE(file);
        config(file);
        run_in_child([&] {
            plat_stdout_redirect(out_file().c_str());
            write_text(result_file(), std::to_string(registry_auth_enabled()) + " " +
                                          std::to_string(registry_auth_check()));
        });
        // "0 0": authentication reports off, yet the check still refuses and writes a 500 naming
        // the settings file, so bad settings never let requests through.
        EXPECT_EQ(result(), "0 0");
        EXPECT_EQ(output().rfind("Status: 500 Internal Server Error\r\n", 0), 0u) << output();
        EXPECT_NE(output().find("settings file config.json: "), std::string::npos) << output();
    }
}

TEST_F(BasicAuth, HeadersAgainstConfiguredCredentials)
{
    // User and password default to alice and s3cret, so most rows give only a header and the
    // expected result.
    struct Case {
        std::string header;
        int want;
        std::string user = "alice";
        std::string password = "s3cret";
        bool upper_digest = false;
    };
    const std::string good = base64("alice:s3cret");       // YWxpY2U6czNjcmV0
    const std::string pw_url = "\xfb\xff\xbf\xfb\xff\xbf"; // after "alice:": "+/+/+/+/"
    // 127 bytes is the longest user that passes; 128 is refused further down.
    const std::string user127(127, 'u');
    // "alice:" plus 505 bytes decodes to 511 bytes and passes, while one more byte (512) is
    // refused.
    const std::string pw505(505, 'p');
    // Taken together, the rows show the following rules. The scheme is matched without regard to
    // case and is followed by a space or a tab. Only spaces may come before it. Whitespace inside
    // the base64 is skipped. Padding may be present, absent or even inside the text. Both base64
    // alphabets decode. The password is everything after the first colon.
    std::vector<Case> cases = {
        {"Basic " + good, 1},
        {"basic " + good, 1},
        {"bAsIc\t" + good, 1},
        {"   Basic " + good, 1},
        {"Basic    " + good + "  ", 1},
        {"Basic YWxpY2U6czNjcmV0", 1},
        {"Basic YWxp Y2U6\r\nczNj\tcmV0", 1},
        {"Basic " + base64("alice:a"), 1, "alice", "a"}, // "YWxpY2U6YQ==", padded
        {"Basic YWxpY2U6YQ", 1, "alice", "a"},           // unpadded
        {"Basic YWxpY2U6=YQ", 1, "alice", "a"},          // padding inside
        {"Basic " + url_safe(base64("alice:" + pw_url)), 1, "alice", pw_url},
        {"Basic " + base64("alice:" + pw_url), 1, "alice", pw_url},
        {"Basic " + base64("alice:pa:ss:"), 1, "alice",
         "pa:ss:"},                                    // taken whole after the first ':'
        {"Basic " + base64("alice:"), 1, "alice", ""}, // the empty password
        {"Basic " + base64(user127 + ":x"), 1, user127, "x"},
        {"Basic " + base64("alice:" + pw505), 1, "alice", pw505}, // 511 bytes decoded
        {"Basic " + good, 1, "alice", "s3cret", true},            // digest in upper case
        // Refused.
        {"", 0},
        {"Basic", 0},
        {"Basic ", 0},
        {"Basic     ", 0},
        {"Basic====", 0},
        {"Basic" + good, 0},
        {"\tBasic " + good, 0}, // only spaces may lead
        {"Basi " + good, 0},
        {"Bearer " + good, 0},
        {"Digest username=\"alice\"", 0},
        {"Basic " + good + ".", 0},
        {"Basic " + good + "Q", 0}, // one symbol over
        {"Basic " + base64("alice:wrong"), 0},
        {"Basic " + base64("alicf:s3cret"), 0},
        {"Basic " + base64("blice:s3cret"), 0},
        {"Basic " + base64("alic:s3cret"), 0},
        {"Basic " + base64("alice2:s3cret"), 0},
        {"Basic " + base64(std::string("alice\0:s3cret", 13)), 0},
        {"Basic " + base64("ALICE:s3cret"), 0},
        {"Basic " + base64(":s3cret"), 0},
        {"Basic " + base64("alices3cret"), 0},                                // no colon
        {"Basic " + base64("alice:" + pw505 + "p"), 0, "alice", pw505 + "p"}, // 512 bytes
        {"Basic " + base64(std::string(128, 'u') + ":x"), 0, std::string(127, 'u'), "x"},
        {"Basic " + std::string(200000, 'Q'), 0}, // oversized header
        {"Basic " + std::string(200000, ' '), 0},
    };
    // Each expected line carries its row index, so a mismatch in the joined text points at the
    // failing row.
    std::string want;
    for (size_t i = 0; i < cases.size(); ++i)
        want += std::to_string(i) + ":" + std::to_string(cases[i].want) + "\n";

    // The whole table runs in one child with stdout redirected, so the 401 bodies of refused rows
    // do not mix with the collected results.
    run_in_child([&] {
        plat_stdout_redirect(out_file().c_str());
        std::string got;
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case &c = cases[i];
            std::string digest = sha256_hex(c.password);
            if (c.upper_digest)
                for (char &ch : digest)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            // Settings are rewritten for every row because the user and password differ from row
            // to row.
            config(config_for(c.user, digest));
            set_env("HTTP_AUTHORIZATION", c.header.c_str());
            got += std::to_string(i) + ":" + std::to_string(registry_auth_check()) + "\n";
        }
        write_text(result_file(), got);
    });
    EXPECT_EQ(result(), want);
}

TEST(Compare, WholeLengthComparisons)
{
    const auto *u = reinterpret_cast<const uint8_t *>("alice");
    // The length must match as well as the bytes: a 4-byte prefix, a longer name, one changed
    // letter and an empty name all give 0.
    EXPECT_EQ(auth::user_equal(u, 5, "alice"), 1);
    EXPECT_EQ(auth::user_equal(u, 4, "alice"), 0);
    EXPECT_EQ(auth::user_equal(u, 5, "alicex"), 0);
    EXPECT_EQ(auth::user_equal(u, 5, "alicf"), 0);
    EXPECT_EQ(auth::user_equal(u, 5, ""), 0);
    const std::string long_user(200, 'a');
    // Identical bytes are not enough at 200 bytes: this comparison returns 0.
    EXPECT_EQ(auth::user_equal(reinterpret_cast<const uint8_t *>(long_user.data()), 200,
                               long_user.c_str()),
              0)
        << "longer than any configured user";

    uint8_t d[32];
    // Multiples of 9 wrap modulo 256 (for example i = 29 gives 261, stored as 5), spreading the
    // values across many different hex digits.
    for (int i = 0; i < 32; ++i)
        d[i] = static_cast<uint8_t>(i * 9);
    std::string hex;
    for (uint8_t b : d) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789ABCDEF"[b & 15]; // mixed case on purpose
    }
    EXPECT_EQ(auth::digest_equal(d, hex.c_str()), 1);
    // Changing the first, a middle or the last hex digit must each give 0, so every position is
    // compared.
    for (size_t pos : {0u, 31u, 63u}) {
        std::string other = hex;
        other[pos] = other[pos] == '0' ? '1' : '0';
        EXPECT_EQ(auth::digest_equal(d, other.c_str()), 0) << pos;
    }
    // A non-hex digit gives -1, which is distinct from the 0 returned for a mismatch.
    hex[63] = 'z';
    EXPECT_EQ(auth::digest_equal(d, hex.c_str()), -1);
}

} // namespace
