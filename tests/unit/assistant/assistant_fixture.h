// A private ROOT with a store, the model and Telegram fakes wired in, and
// helpers to seed messages and the remembered list.
#pragma once

#include <gtest/gtest.h>

#include "../core/core_fixture.h"
#include "core/store.h"
#include "core/time.h"
#include "fakes/llm/fake_llm.h"
#include "fakes/telegram/fake_telegram.h"
#include "telegram/assistant/assistant.h"

// g++ 12 warns about every designated initializer that leaves out a member,
// even one with a default; the seeds below rely on those defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace asstest {

// Members are built in declaration order, so the Telegram and model fakes exist before the guards
// below read their base URLs. TELEGRAM_BOT_TOKEN is given no value, which leaves the assistant
// token as the only one present.
class AssistantTest : public coretest::CoreTest {
  protected:
    testfakes::FakeTelegram tg;
    testfakes::FakeLlm llm;
    testsupport::EnvGuard api{"OSTREL_TELEGRAM_API_URL", tg.base_url()};
    testsupport::EnvGuard token{"TELEGRAM_ASSISTANT_TOKEN", "asst-token"};
    testsupport::EnvGuard bot{"TELEGRAM_BOT_TOKEN", std::nullopt};
    // The chat id is padded with spaces on purpose, and the assistant tests expect "42", so
    // whatever reads it has to trim it.
    testsupport::EnvGuard chat{"TELEGRAM_CHAT_ID", " 42 "};
    ostrel::sql::Db conn;

    // The base setup runs first, then the model settings are written to point at the fake with
    // model "router", and only then is the database handle opened.
    void SetUp() override {
        CoreTest::SetUp();
        testsupport::write_file(root() / "config/settings.yaml",
                                "llm:\n  base_url: " + llm.base_url() + "\n  model: router\n");
        conn = ostrel::core::db();
        // The pending send is process-wide (pending() takes no connection), so it is cleared both
        // before and after each test to stop a confirmation from leaking into the next test.
        ostrel::assistant::clear_pending();
    }
    void TearDown() override { ostrel::assistant::clear_pending(); }

    // Both timestamps default to the moment of construction, so a seeded message is fresh and
    // already summarized unless the test overrides them.
    struct Msg {
        std::string from_addr = "bob@example.test";
        std::string from_name = "Bob";
        std::string subject = "Subject";
        std::string account = "work";
        int importance = 2;
        int needs_reply = 0;
        std::string category = "client";
        std::string summary;
        std::string folder = "INBOX";
        std::string date_utc = ostrel::core::utcnow();
        std::string summarized_at = ostrel::core::utcnow();
        std::string to_addr = "me@example.test";
    };
    // The uid is MAX(uid)+1 over the whole table regardless of account or folder, so every seeded
    // row gets a distinct uid: 1 for the first insert, 2 for the next. The returned rowid is the
    // id that col() and the remembered list use.
    std::int64_t add(const Msg& m) {
        conn.run(
            "INSERT INTO messages(account, folder, uid, from_addr, from_name, subject, importance, "
            "needs_reply, "
            "category, summary, date_utc, summarized_at, to_addr) VALUES (?, ?, (SELECT COALESCE(MAX(uid), "
            "0) + 1 "
            "FROM messages), ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            m.account, m.folder, m.from_addr, m.from_name, m.subject, m.importance, m.needs_reply, m.category,
            m.summary, m.date_utc, m.summarized_at, m.to_addr);
        return conn.last_insert_rowid();
    }
    // The column name is pasted into the SQL, so callers pass literal column names. A NULL value
    // or a missing row both read as "(null)".
    std::string col(std::int64_t id, const std::string& column) {
        return conn.query_text("SELECT " + column + " FROM messages WHERE id = ?", id).value_or("(null)");
    }
    // Returns the JSON list that numbered replies resolve against, or "(none)" when nothing has
    // been remembered yet.
    std::string remembered() {
        return conn.query_text("SELECT value FROM meta WHERE key = 'assistant_last_list'").value_or("(none)");
    }
};

}  // namespace asstest
