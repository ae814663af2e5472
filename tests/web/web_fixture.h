#pragma once
// A running web server on 127.0.0.1 with a fake application and a page folder of its own.

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "fake_remote_app.h"
#include "raw_http.h"
#include "test_support.h"
#include "web/web_server.h"

namespace ritmora::test {

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        root_ = tmp_.path() / "webui";
        fs::create_directories(root_ / "sub");
        write_text(root_ / "index.html", "<!doctype html><title>remote</title>");
        write_text(root_ / "app.js", "console.log(1);");
        write_text(root_ / "style.css", "body{}");
        write_text(root_ / "sub" / "page.txt", "nested");
        write_text(tmp_.path() / "secret.txt", "TOP-SECRET");
    }

    // Starts the server (any free port unless `port` is given); false when start() failed.
    bool start_server(int port = 0, std::string address = "127.0.0.1") {
        WebServerOptions o;
        o.webui_dir = root_;
        o.bind_address = std::move(address);
        if (clock_) o.clock = clock_;
        o.allowed_origins = allowed_origins_;
        server_ = std::make_unique<WebServer>(app_, port, o);
        return server_->start();
    }
    int port() const { return server_->port(); }

    RawResponse get(const std::string& target) { return raw_request(port(), simple_request("GET", target)); }
    RawResponse post(const std::string& target) {
        return raw_request(port(), simple_request("POST", target, "Content-Length: 0\r\n"));
    }

    TempDir tmp_;
    std::filesystem::path root_;
    std::function<double()> clock_;
    std::vector<std::string> allowed_origins_;
    FakeRemoteApp app_;
    std::unique_ptr<WebServer> server_;  // declared after app_: goes first
};

}  // namespace ritmora::test
