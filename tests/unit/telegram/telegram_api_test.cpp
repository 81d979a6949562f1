// The Bot API calls against the in-process Telegram fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/telegram/fake_telegram.h"
#include "support.h"
#include "telegram/api/telegram_api.h"

namespace {

using namespace ostrel;
using namespace std::chrono_literals;
using core::Json;
using testing::ElementsAre;

// This token contains '-' and '_', which the API layer accepts, unlike the malformed tokens
// rejected in FailuresKeepTheTokenOut.
constexpr const char* kToken = "123456:AAbb-cc_DD";

class TelegramApi : public ::testing::Test {
  protected:
    testfakes::FakeTelegram fake;
    // The trailing slash tests the trimming shown in DefaultAndOverride.
    testsupport::EnvGuard base{telegram::kApiUrlEnv, fake.base_url() + "/"};
};

TEST(TelegramBase, DefaultAndOverride) {
    struct Case {
        std::optional<std::string> env;
        std::string base;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "https://api.telegram.org"},
                                           {"  ", "https://api.telegram.org"},
                                           {" http://127.0.0.1:8081// ", "http://127.0.0.1:8081"}}) {
        testsupport::EnvGuard g{telegram::kApiUrlEnv, c.env};
        EXPECT_EQ(telegram::api_base(), c.base) << c.env.value_or("(unset)");
    }
}

TEST_F(TelegramApi, SendMessageBody) {
    telegram::OutMessage m;
    m.chat_id = "-100200";
    // Each "é" is two bytes but counts as one character. 3999 a plus "éé" is 4001 characters, and
    // the cap of 4000 keeps one é.
    m.text = std::string(3999, 'a') + "éé";  // cut by characters, not bytes
    m.parse_mode = "HTML";
    auto r = telegram::send_message(kToken, m);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->ok());
    EXPECT_EQ(r->result()["chat"]["id"], -100200);

    // A parse_mode that is unset and previews that are left on are left out of the body. The first
    // request never set the preview field, yet it was sent as true, so true is the default.
    m.parse_mode.reset();
    m.disable_web_page_preview = false;
    m.text = "plain";
    ASSERT_TRUE(telegram::send_message(kToken, m));

    auto reqs = fake.requests("sendMessage");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].http_method, "POST");
    EXPECT_EQ(reqs[0].token, kToken);
    // Field order in the body: chat_id, text, parse_mode, disable_web_page_preview.
    EXPECT_EQ(reqs[0].json.dump(), Json({{"chat_id", "-100200"},
                                         {"text", std::string(3999, 'a') + "é"},
                                         {"parse_mode", "HTML"},
                                         {"disable_web_page_preview", true}})
                                       .dump());
    EXPECT_EQ(reqs[1].json.dump(), R"({"chat_id":"-100200","text":"plain"})");
}

// get_me and get_webhook_info return the Bot API result object. set_my_commands sends the pairs as
// a commands array of {command, description} in the given order. getMe is a GET request.
TEST_F(TelegramApi, ChecksAndCommands) {
    fake.set_bot_username("mail_helper_bot");
    fake.set_webhook_url("https://hooks.example.test/x");
    auto me = telegram::get_me(kToken);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->result()["username"], "mail_helper_bot");
    auto hook = telegram::get_webhook_info(kToken);
    ASSERT_TRUE(hook);
    EXPECT_EQ(hook->result()["url"], "https://hooks.example.test/x");

    auto cmds =
        telegram::set_my_commands(kToken, {{"digest", "Send the digest now"}, {"help", "What I can do"}});
    ASSERT_TRUE(cmds);
    EXPECT_TRUE(cmds->ok());
    auto req = fake.requests("setMyCommands").at(0);
    EXPECT_EQ(req.json.dump(), R"({"commands":[{"command":"digest","description":"Send the digest now"},)"
                               R"({"command":"help","description":"What I can do"}]})");
    EXPECT_EQ(fake.requests("getMe").at(0).http_method, "GET");
}

// send_document posts multipart parts. The 950-character caption is cut to 900. The third part,
// "document", keeps the non-ASCII file name and binary content with a NUL byte unchanged.
TEST_F(TelegramApi, SendDocumentIsMultipartWithItsFileName) {
    std::string caption(950, 'c');
    auto r = telegram::send_document(kToken, "42", caption, "Invoice März.pdf", std::string("%PDF\0\x01", 6));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->ok()) << r->body;
    auto req = fake.requests("sendDocument").at(0);
    EXPECT_EQ(req.param("chat_id"), "42");
    EXPECT_EQ(req.param("caption"), std::string(900, 'c'));
    ASSERT_EQ(req.parts.size(), 3u);
    EXPECT_EQ(req.parts[2].name, "document");
    EXPECT_EQ(req.parts[2].file_name, "Invoice März.pdf");
    EXPECT_EQ(req.parts[2].content, std::string("%PDF\0\x01", 6));
}

// Without an offset or timeout, every pending update is returned. An offset of first + 1 confirms
// the first update, so the fake drops it.
TEST_F(TelegramApi, GetUpdatesLongPollsAndForgetsConfirmedUpdates) {
    auto first = fake.push_message(42, "alice", "one");
    fake.push_message(42, "alice", "two");

    auto all = telegram::get_updates(kToken, std::nullopt, std::nullopt);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->result().size(), 2u);
    EXPECT_EQ(all->result()[0]["message"]["text"], "one");

    // Confirming the first leaves the second.
    auto rest = telegram::get_updates(kToken, first + 1, 0);
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->result().size(), 1u);
    EXPECT_EQ(rest->result()[0]["message"]["text"], "two");
    // getUpdates is a GET request, with offset and timeout sent as query parameters.
    auto req = fake.requests("getUpdates").back();
    EXPECT_EQ(req.http_method, "GET");
    EXPECT_EQ(req.param("offset"), std::to_string(first + 1));
    EXPECT_EQ(req.param("timeout"), "0");

    // Nothing new: the call waits until an update arrives.
    auto next = rest->result()[0]["update_id"].get<std::int64_t>() + 1;
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        fake.push_message(43, "bob", "three");
    });
    auto start = std::chrono::steady_clock::now();
    // The third argument is the long-poll time in seconds and the fourth the HTTP time-out. The
    // call returns once the message arrives, between 150 ms and 4 s, well before the 5 s poll
    // ends.
    auto waited = telegram::get_updates(kToken, next, 5, 10s);
    later.join();
    ASSERT_TRUE(waited) << waited.error().text;
    ASSERT_EQ(waited->result().size(), 1u);
    EXPECT_EQ(waited->result()[0]["message"]["text"], "three");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

    // A long poll with nothing to deliver ends with an empty list after its time-out.
    auto empty = telegram::get_updates(kToken, next + 1, 1, 5s);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->result(), Json::array());
}

TEST_F(TelegramApi, FailuresKeepTheTokenOut) {
    // A refused token is an answer, not a transport error.
    fake.set_valid_token("999:other");
    auto refused = telegram::get_me(kToken);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok());
    EXPECT_EQ(refused->error_code(), 401);
    EXPECT_EQ(refused->description(), "Unauthorized");

    // A 409 conflict is likewise a response, not a transport error.
    fake.set_updates_conflict(true);
    auto conflict = telegram::get_updates("999:other", std::nullopt, 50, 60s);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->error_code(), 409);

    // A long poll longer than the HTTP time-out is a time-out error.
    fake.set_updates_conflict(false);
    // The 5 s poll outlasts the 300 ms HTTP time-out and ends as a Network error whose text leaves
    // out the token.
    auto slow = telegram::get_updates("999:other", 1000, 5, 300ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, net::ErrorKind::Network);
    EXPECT_EQ(slow.error().text.find("999:other"), std::string::npos) << slow.error().text;

    // A token that would change the URL's path is never sent.
    std::size_t before = fake.requests().size();
    // Tokens with '/', '?', '#' or a space, and the empty token, fail as Argument errors before
    // any request, so the fake's request count stays the same.
    for (const char* bad : {"1:a/../getMe", "1:a?x=", "1:a#", "", "1:a b"}) {
        auto r = telegram::get_me(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, net::ErrorKind::Argument);
    }
    EXPECT_EQ(fake.requests().size(), before);

    // With the server stopped, the result is a Network error, still without the token in its text.
    fake.stop();
    auto down = telegram::get_me("999:other");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, net::ErrorKind::Network);
    EXPECT_EQ(down.error().text.find("999:other"), std::string::npos) << down.error().text;
}

}  // namespace
