// A dashboard server on a free port of 127.0.0.1 over a private ROOT and
// store, and a real HTTP client speaking to it.
#pragma once

#include <httplib.h>

#include <thread>

#include "../../unit/core/core_fixture.h"
#include "core/store.h"
#include "core/yaml.h"
#include "dashboard/server.h"

namespace dashtest {

class DashboardTest : public coretest::CoreTest {
  protected:
    std::unique_ptr<ostrel::dashboard::Server> server;
    std::thread serving;
    std::unique_ptr<httplib::Client> client;
    std::string origin;

    void SetUp() override {
        CoreTest::SetUp();
        std::filesystem::create_directories(root() / "config");
        { auto conn = ostrel::core::db(); }
        server = std::make_unique<ostrel::dashboard::Server>();
        ASSERT_TRUE(server->bind("127.0.0.1", 0));
        serving = std::thread([this] { server->serve(); });
        origin = "http://127.0.0.1:" + std::to_string(server->port());
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(30, 0);
    }
    void TearDown() override {
        server->stop();
        if (serving.joinable()) serving.join();
    }

    // The interface's own request: same-origin JSON.
    httplib::Result post_json(const std::string& path, const std::string& body) {
        return client->Post(path.c_str(), {{"Origin", origin}}, body, "application/json");
    }
    static ostrel::core::Json json(const httplib::Result& r) {
        return ostrel::core::Json::parse(r->body, nullptr, false);
    }
    void settings(const std::string& yaml) { testsupport::write_file(root() / "config/settings.yaml", yaml); }
};

}  // namespace dashtest
