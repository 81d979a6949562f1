// In-process sync tests: a private ROOT and key folder per test, accounts
// built directly, the log read back from the daily file.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/text.h"
#include "mail/fetch/fetch.h"
#include "support.h"

namespace fetchtest {

namespace fs = std::filesystem;

// Each test gets its own temporary folder. Members are built in declaration order, so tmp exists
// before xdg points into it. They are destroyed in reverse order: conn closes first, then the
// password guards, then the environment guards, and the folder goes last.
class SyncTest : public ::testing::Test {
  public:
    testsupport::TempDir tmp{"ostrel-sync"};
    // Points XDG_DATA_HOME inside the temporary folder, so a user data folder the code resolves
    // stays within this test.
    testsupport::EnvGuard xdg{"XDG_DATA_HOME", (tmp.path() / "userdata").string()};
    testsupport::EnvGuard db_env{"QUENBY_DB", std::nullopt};
    // account() adds one guard per call. Each guard sits behind a unique_ptr, so it keeps one
    // address while the vector grows, and all are released when the fixture is destroyed.
    std::vector<std::unique_ptr<testsupport::EnvGuard>> passwords;
    ostrel::sql::Db conn;

    // The private root is set before db() is called, so the store and the logs that log_text()
    // reads sit under this test's folder.
    void SetUp() override {
        ostrel::core::init_paths_at(tmp.path() / "root");
        conn = ostrel::core::db();
    }

    ostrel::core::Account account(const std::string& name, const std::string& host, int port,
                                  const std::optional<std::string>& password, const std::string& user = "") {
        ostrel::core::Account a;
        a.name = name;
        a.email = (user.empty() ? name : user) + "@example.test";
        a.host = host;
        a.port = port;
        a.username = user.empty() ? name : user;
        // The password variable is named from the account name, not from user.
        passwords.push_back(std::make_unique<testsupport::EnvGuard>(ostrel::core::password_var(name), password));
        return a;
    }

    // Everything the shared log received so far.
    std::string log_text() const {
        std::string all;
        fs::path dir = tmp.path() / "root/data/logs";
        // Before anything has logged, the folder is missing and the result is empty.
        if (!fs::exists(dir)) return all;
        // Concatenates every file in the folder. The daily file is normally the only one.
        for (const auto& e : fs::directory_iterator(dir)) all += testsupport::read_file(e.path());
        return all;
    }
    // Log lines without their "[time] " prefix, from byte offset `from` on.
    std::vector<std::string> log_lines(std::size_t from = 0) const {
        std::vector<std::string> lines;
        // `from` is a byte offset into the whole text. Callers pass an earlier log_text().size()
        // to see only the lines written since.
        std::istringstream in(log_text().substr(from));
        // The first 23 bytes of each line are taken as the time prefix. A line of 23 bytes or
        // fewer is kept whole.
        std::string line;
        while (std::getline(in, line)) lines.push_back(line.size() > 23 ? line.substr(23) : line);
        return lines;
    }

    // Returns -1 when query_int yields no value, so a missing result never compares equal to a
    // real count.
    long long count(const std::string& sql) { return conn.query_int(sql).value_or(-1); }
};

// Builds a message with CRLF line ends. Any extra_headers must end in CRLF themselves, because the
// blank line before the body follows them directly.
inline std::string make_message(const std::string& msgid, const std::string& subject, const std::string& body,
                                const std::string& from = "Sender <sender@example.test>",
                                const std::string& extra_headers = "") {
    return "Message-ID: " + msgid + "\r\nFrom: " + from + "\r\nTo: someone@example.test\r\nSubject: " + subject +
           "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n" + extra_headers + "\r\n" + body + "\r\n";
}

}  // namespace fetchtest
