// The dashboard in front of real mail servers: account "alice" reads from the
// shared Dovecot (plain on loopback) and sends through the SMTP peer, the
// model is the fake chat-completions server. Messages are seeded into
// Dovecot and stored the way the sync stores them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "core/body_crypto.h"
#include "core/time.h"
#include "core/yaml.h"
#include "dashboard_fixture.h"
#include "fakes/llm/fake_llm.h"
#include "mail/message/store.h"
#include "mail/sendmail/sendmail.h"
#include "peers/dovecot.h"
#include "peers/smtp_server.h"

namespace dashtest {

using ostrel::core::Json;

class MailDashboard : public DashboardTest {
  protected:
    testpeers::Dovecot& dc = testpeers::Dovecot::shared();
    testpeers::SmtpServer& smtp = testpeers::SmtpServer::shared();
    testfakes::FakeLlm llm;
    testsupport::EnvGuard password{"QUENBY_PW_ALICE", "secret"};

    void SetUp() override {
        DashboardTest::SetUp();
        smtp.clear();
        accounts(dc.plain_port());
        settings("llm:\n  base_url: " + llm.base_url() + "\n  model: m\n  timeout_s: 10\n");
        ostrel::sendmail::SendSettings send;
        send.target = ostrel::sendmail::SmtpTarget{"127.0.0.1", smtp.tls_port(), true};
        send.ca_file = smtp.ca_file().string();
        ostrel::sendmail::set_send_settings(send);
    }
    void TearDown() override {
        ostrel::sendmail::set_send_settings({});
        if (dead_fd >= 0) ::close(dead_fd);
        DashboardTest::TearDown();
    }

    // accounts.yaml with alice on this IMAP port (and anything extra).
    void accounts(int imap_port, const std::string& extra = "") {
        testsupport::write_file(
            root() / "config/accounts.yaml",
            "accounts:\n  - name: alice\n    email: alice@example.test\n    host: 127.0.0.1\n"
            "    port: " +
                std::to_string(imap_port) + "\n    username: alice\n" + extra);
    }

    // A loopback port bound but not listening: connections are refused for as long as the test runs.
    int dead_port() {
        dead_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(dead_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::getsockname(dead_fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        return ntohs(a.sin_port);
    }

    // Delivers the message to alice's folder on the server and stores it as the sync does
    // (first 20,480 bytes, attachments not looked up yet). Returns the row id.
    long long deliver(const std::string& raw, const std::string& folder = "INBOX") {
        dc.seed("alice", folder, {{raw}});
        const std::string msgid = header_value(raw, "Message-ID");
        std::istringstream found(
            dc.doveadm({"search", "-u", "alice", "mailbox", folder, "header", "Message-ID", msgid}));
        std::string guid;
        std::uint32_t uid = 0;
        found >> guid >> uid;
        EXPECT_GT(uid, 0u) << msgid;
        auto conn = ostrel::core::db();
        ostrel::mail::IncomingMessage in;
        in.account = "alice";
        in.folder = folder;
        in.uid = uid;
        in.raw = std::string_view(raw).substr(0, 20480);
        in.size = static_cast<long long>(raw.size());
        return ostrel::mail::store_message(conn, in);
    }
    std::uint32_t uid_of(long long id) { return static_cast<std::uint32_t>(column_int(id, "uid")); }

    static std::string header_value(const std::string& raw, const std::string& name) {
        const auto at = raw.find(name + ": ");
        return raw.substr(at + name.size() + 2, raw.find('\r', at) - at - name.size() - 2);
    }

    // One stored value of a message row ("" for NULL).
    std::string column(long long id, const std::string& name) {
        auto conn = ostrel::core::db();
        return conn.query_text("SELECT " + name + " FROM messages WHERE id = ?", id).value_or("");
    }
    long long column_int(long long id, const std::string& name) {
        auto conn = ostrel::core::db();
        return conn.query_int("SELECT " + name + " FROM messages WHERE id = ?", id).value_or(-1);
    }
    // A row written directly (store-only tests); the columns are the test's own.
    long long insert(const Json& cols) {
        std::string names, marks;
        std::vector<Json> values;
        for (auto& [k, v] : cols.items()) {
            names += (names.empty() ? "" : ", ") + k;
            marks += marks.empty() ? "?" : ", ?";
            values.push_back(v);
        }
        auto conn = ostrel::core::db();
        auto st = conn.prepare("INSERT INTO messages(" + names + ") VALUES (" + marks + ")");
        for (std::size_t i = 0; i < values.size(); ++i) {
            const Json& v = values[i];
            const int at = static_cast<int>(i + 1);
            if (v.is_null())
                st.bind(at, ostrel::sql::null);
            else if (v.is_number_integer())
                st.bind(at, v.get<long long>());
            else
                st.bind(at, v.get<std::string>());
        }
        st.run();
        return conn.last_insert_rowid();
    }

    httplib::Result get(const std::string& path) { return client->Get(path.c_str()); }
    Json get_json(const std::string& path) {
        auto r = get(path);
        EXPECT_TRUE(r) << path;
        if (!r) return nullptr;
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        return json(r);
    }
    Json post(const std::string& path, const std::string& body = "") {
        auto r = body.empty() ? client->Post(path.c_str(), {{"Origin", origin}}, "", "text/plain")
                              : post_json(path, body);
        EXPECT_TRUE(r) << path;
        if (!r) return nullptr;
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        return json(r);
    }
    httplib::Result post_form(const std::string& path, const httplib::MultipartFormDataItems& items) {
        return client->Post(path.c_str(), {{"Origin", origin}}, items);
    }
    static Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}}; }

    int dead_fd = -1;
};

}  // namespace dashtest
