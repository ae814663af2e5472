// Commands from web pages of other origins are refused; other clients and reads stay open.
#include <string>
#include <vector>

#include <httplib.h>

#include "web/origin_check.h"
#include "web_fixture.h"

namespace ritmora::test {
namespace {

// Checks the refusal of foreign web pages on two levels. The first two tests run canonical_origin
// and command_origin_allowed over tables of strings, with no server. The fixture tests then start
// a server and post to it with chosen Origin headers, through httplib or, where the header lines
// must be written by hand, through a raw socket. Where the recorded commands matter after a POST,
// the test waits with wait_ui_idle() first, so a command still on its way cannot be missed.
TEST(CanonicalOrigin, SchemeHostAndPortInOneForm) {
    const std::vector<std::pair<std::string, std::string>> good = {
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
        {"HTTP://Show-PC.local:5000/", "http://show-pc.local:5000"},
        {"http://example.test:80", "http://example.test"},
        {"https://example.test:443", "https://example.test"},
        {"https://example.test:80", "https://example.test:80"},
        {"http://[::1]:5000", "http://[::1]:5000"},
        {"http://[FE80::1]", "http://[fe80::1]"},
        {"http://host:05000", "http://host:5000"},
    };
    // A default port is dropped only for its own scheme: http loses :80 and https loses :443, but
    // https with :80 keeps it. Leading zeros go too, so 05000 becomes 5000.
    for (const auto& [in, out] : good) EXPECT_EQ(canonical_origin(in), std::optional<std::string>(out)) << in;
    // Ports must lie in 1 to 65535, so 0 and 65536 both fail, as does an empty port or one with
    // trailing letters. A single closing slash passes in the table above, but a path, a query or a
    // user name does not.
    for (const char* bad : {"", "null", "example.test", "://x", "http://", "http://:80", "http://a b", "http://x/path",
                            "http://x?q", "http://user@x", "http://x:0", "http://x:65536", "http://x:12ab",
                            "http://x:", "http://[::1", "http://[]", "1http://x", "http://x:5000:1"})
        EXPECT_FALSE(canonical_origin(bad).has_value()) << bad;
}

TEST(CommandOrigin, OwnPageListedPagesAndNonBrowsersMay) {
    // The first entry ends in a slash, so it matches the header only once both are in canonical
    // form. The second is no origin at all and must not spoil the rest of the list.
    const std::vector<std::string> none, listed = {"http://dash.example:8080/", "not an origin"};
    struct Case {
        // Optional keeps a missing header apart from an empty one: no Origin is allowed, while an
        // Origin of "" is refused.
        std::optional<std::string> origin, host;
        const std::vector<std::string>* allowed;
        bool ok;
    } cases[] = {
        {std::nullopt, "127.0.0.1:5000", &none, true},
        {std::nullopt, std::nullopt, &none, true},
        {"http://127.0.0.1:5000", "127.0.0.1:5000", &none, true},
        {"http://LocalHost:5000", "localhost:5000", &none, true},
        {"http://show.local", "show.local:80", &none, true},
        {"http://127.0.0.1:5001", "127.0.0.1:5000", &none, false},   // another port
        {"https://127.0.0.1:5000", "127.0.0.1:5000", &none, false},  // another scheme
        {"http://evil.example", "127.0.0.1:5000", &none, false},
        {"null", "127.0.0.1:5000", &none, false},
        {"", "127.0.0.1:5000", &none, false},
        {"http://127.0.0.1:5000", std::nullopt, &none, false},
        {"http://dash.example:8080", "127.0.0.1:5000", &listed, true},
        {"http://dash.example", "127.0.0.1:5000", &listed, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(command_origin_allowed(c.origin, c.host, *c.allowed), c.ok)
            << c.origin.value_or("(none)") << " / " << c.host.value_or("(none)");
}

class OriginTest : public WebServerTest {
protected:
    // An empty `origin` sends no Origin header at all, so this helper cannot send an empty one.
    httplib::Result post_from(const std::string& path, const std::string& origin) {
        httplib::Client cli("127.0.0.1", port());
        httplib::Headers h;
        if (!origin.empty()) h.emplace("Origin", origin);
        return cli.Post(path, h, "", "text/plain");
    }
    // Matches the Host header that httplib sends for this address and port. It needs the port of
    // the running server, so the tests call it after start_server().
    std::string own() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

TEST_F(OriginTest, ACrossOriginCommandGets403AndChangesNothing) {
    ASSERT_TRUE(start_server());
    for (const char* path : {"/api/start", "/api/stop", "/api/resync", "/api/lock", "/api/div2", "/api/mul2",
                             "/api/tap", "/api/preset/Techno"}) {
        auto r = post_from(path, "http://evil.example");
        // The result is empty when no answer came, so this must hold before r-> is used.
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 403) << path;
        // The refusal carries the header as well; without it a browser would hide the 403 from the
        // calling page.
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*") << path;
        EXPECT_EQ(r->body.find("\"ok\""), std::string::npos) << path;
    }
    ASSERT_TRUE(app_.wait_ui_idle());
    EXPECT_TRUE(app_.posted().empty());
    EXPECT_EQ(app_.state().preset, "Auto");
    EXPECT_EQ(app_.state().factor, 1.0);
    EXPECT_FALSE(app_.state().locked);
}

TEST_F(OriginTest, WithoutOriginFromTheOwnPageOrAListedPageItWorks) {
    allowed_origins_ = {"http://dash.example:8080"};
    ASSERT_TRUE(start_server());
    // The empty string stands for a client that sends no Origin.
    for (const std::string& origin : {std::string(), own(), std::string("http://dash.example:8080")}) {
        auto r = post_from("/api/mul2", origin);
        ASSERT_TRUE(r) << origin;
        EXPECT_EQ(r->status, 200) << origin;
        EXPECT_EQ(r->body, R"({"ok":true})") << origin;
    }
    ASSERT_TRUE(app_.wait_ui_idle());
    EXPECT_EQ(app_.posted_count("mul2"), 3u);
    // Three doublings from 1.0 would give 8; the expected 4.0 shows that the third command is
    // accepted but leaves the factor at its upper end.
    EXPECT_EQ(app_.state().factor, 4.0);
}

TEST_F(OriginTest, ReadsAndPreflightsStayOpenToEveryOrigin) {
    ASSERT_TRUE(start_server());
    httplib::Client cli("127.0.0.1", port());
    const httplib::Headers foreign = {{"Origin", "http://evil.example"}};
    auto state = cli.Get("/api/state", foreign);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(state->get_header_value("Access-Control-Allow-Origin"), "*");
    auto page = cli.Get("/", foreign);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // A preflight only asks whether the POST may be sent, so it gets 200 and must not run the stop
    // command itself.
    auto pre = cli.Options("/api/stop", foreign);
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 200);
    EXPECT_TRUE(app_.posted().empty());
}

TEST_F(OriginTest, TwoOriginHeadersAreRefused) {
    ASSERT_TRUE(start_server());
    // The extra headers go in front of the blank line that simple_request adds, so each one has to
    // bring its own line end.
    const RawResponse r = raw_request(
        port(), simple_request("POST", "/api/resync",
                               "Origin: " + own() + "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n"));
    EXPECT_EQ(r.status, 403);
    ASSERT_TRUE(app_.wait_ui_idle());
    EXPECT_TRUE(app_.posted().empty());
}

}  // namespace
}  // namespace ritmora::test
