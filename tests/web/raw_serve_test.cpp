// Requests served from memory through the server's own routes, as the fuzzer drives them.
#include <string>
#include <vector>

#include "web_fixture.h"

namespace ritmora::test {
namespace {

// Passes hand-written HTTP requests to serve_raw and checks the bytes that come back, then sends
// the same bytes through a real socket and compares the status codes. The second test puts two
// requests into one buffer and bounds the output of an event stream that would not end by itself.
// The helper moves on by one character after each match, so overlapping matches count too.
int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

TEST_F(WebServerTest, RawRequestsGetTheSameAnswersAsOverASocket) {
    ASSERT_TRUE(start_server());
    // Connection: close lets raw_request return as soon as the answer is complete; otherwise it
    // would read on until its timeout.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\nConnection: close\r\n";
    struct Case {
        std::string request;
        // Only the start of the answer is compared, so "HTTP/1.1 40" accepts any code from 400 to
        // 409, and an empty string accepts every answer.
        std::string status;
    } cases[] = {
        {"GET /api/state HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200"},
        {"GET /sub/page.txt HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200"},
        {"GET /../secret.txt HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404"},
        {"GET /%2e%2e/secret.txt HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404"},
        {"POST /api/mul2 HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 403"},
        {"DELETE /api/mul2 HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 40"},
        {"GET /api/preset/Auto HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405"},
        {"garbage\r\n\r\n", "HTTP/1.1 400"},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::string answer = server_->serve_raw(c.request);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.request << "\n" << answer.substr(0, 80);
        EXPECT_EQ(answer.find("TOP-SECRET"), std::string::npos);
        if (!c.status.empty()) {
            const RawResponse over_socket = raw_request(port(), c.request);
            // "HTTP/1.1 " is nine characters long, so the three from index 9 are the status code.
            EXPECT_EQ(answer.substr(9, 3), std::to_string(over_socket.status)) << c.request;
        }
    }
    ASSERT_TRUE(app_.wait_ui_idle());
    EXPECT_TRUE(app_.posted().empty());
}

TEST_F(WebServerTest, RawRequestsInOneBufferAreServedInTurnAndAStreamEndsAtTheBound) {
    ASSERT_TRUE(start_server());
    const std::string two =
        "POST /api/preset/Rock%20/%20Live HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
        "GET /api/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string answers = server_->serve_raw(two);
    EXPECT_EQ(count(answers, "HTTP/1.1 200"), 2) << answers;
    ASSERT_TRUE(app_.wait_ui_idle());
    ASSERT_EQ(app_.posted().size(), 1u);
    // %20 is decoded, and the plain slash stays part of the preset name instead of ending it.
    EXPECT_EQ(app_.posted()[0].arg, "Rock / Live");

    const std::string stream = server_->serve_raw("GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n", 2048);
    EXPECT_LE(stream.size(), 2048u);
    EXPECT_GE(count(stream, "data: {"), 1) << stream;
}

}  // namespace
}  // namespace ritmora::test
