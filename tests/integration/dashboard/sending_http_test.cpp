// The sending endpoints through real HTTP: replies and new mail (with
// uploads up to exactly 20 MiB) delivered to the SMTP peer, the reply
// preview, the model's compose draft and signatures.
#include "mail_fixture.h"

namespace {
using namespace ostrel;
using core::Json;
using ::testing::HasSubstr;
using B = testfakes::LlmBehavior;

// What the test reads back from one message captured by the SMTP peer.
struct Received {
    std::string to, subject;
    std::vector<std::pair<std::string, std::string>> files;  // name, decoded bytes
};

// Parses the raw message and takes its To and Subject headers, with an empty string when either is
// missing. It then walks the MIME parts and keeps each part that has a filename, with its decoded
// content.
Received read(const testpeers::SmtpMessage& m) {
    auto msg = mail::parse_message(m.raw);
    Received out{mail::header(GMIME_OBJECT(msg.get()), "To").value_or(""),
                 mail::header(GMIME_OBJECT(msg.get()), "Subject").value_or(""),
                 {}};
    mail::walk_parts(g_mime_message_get_mime_part(msg.get()), [&](GMimePart* part) {
        if (const char* name = g_mime_part_get_filename(part))
            out.files.emplace_back(name, mail::decoded_content(part).value_or("(undecodable)"));
        return true;
    });
    return out;
}

// Each test sends through the mail dashboard fixture, whose SMTP peer captures what the endpoints
// deliver.
class Sending : public dashtest::MailDashboard {
  protected:
    // Inserts a message for the alice account with a fixed sender and the given subject. The
    // subject is Json so a case can pass null.
    long long message(const Json& subject = "Offer") {
        // The counter is static, so each call in the process gets a new uid, across tests as well.
        static int uid = 0;
        return insert({{"account", "alice"},
                       {"uid", ++uid},
                       {"message_id", "<offer@example.test>"},
                       {"from_addr", "ann@example.test"},
                       {"from_name", "Ann"},
                       {"subject", subject}});
    }
    // Builds the per-message endpoint path from a row id and an action name.
    std::string path(long long id, const std::string& what) {
        return "/api/messages/" + std::to_string(id) + "/" + what;
    }
};

// The via and from fields depend on the account. A subject that already starts with a lowercase
// re: is kept as it is, and a null subject becomes a bare Re: prefix.
TEST_F(Sending, ReplyPreview) {
    // Adds a proxy-auth account named ms beside the fixture's alice account. The cases expect it
    // to send through port 1587 instead of 465.
    accounts(dc.plain_port(),
             "  - name: ms\n    email: me@outlook.com\n    host: 127.0.0.1\n    auth: proxy\n");
    struct Case {
        Json subject;
        std::string account, want_subject, via;
    } cases[] = {
        {"re: Invoice", "alice", "re: Invoice", "127.0.0.1:465"},
        {nullptr, "alice", "Re: ", "127.0.0.1:465"},
        {"Offer", "ms", "Re: Offer", "127.0.0.1:1587"},
    };
    for (const auto& c : cases) {
        const long long id = message(c.subject);
        auto conn = core::db();
        // Moves the freshly inserted message to the case's account before asking for the preview.
        conn.run("UPDATE messages SET account = ? WHERE id = ?", c.account, id);
        conn.close();
        EXPECT_EQ(get_json(path(id, "sendinfo")),
                  (Json{{"ok", true},
                        {"from", c.account == "ms" ? "me@outlook.com" : "alice@example.test"},
                        {"to", "ann@example.test"},
                        {"to_name", "Ann"},
                        {"subject", c.want_subject},
                        {"via", c.via}}));
    }
    // A message whose account is not in the configuration.
    const long long orphan = insert({{"account", "gone"}, {"uid", 99}});
    EXPECT_EQ(get_json(path(orphan, "sendinfo")), failure("account not configured"));
    // An id with no row.
    EXPECT_EQ(get_json("/api/messages/999999/sendinfo"), failure("message not found"));
}

// Five messages are sent in the order below: a reply to an explicit address, a reply with null to,
// a reply with files, a new mail and a new mail with files. The failing requests in between send
// nothing.
TEST_F(Sending, RepliesAndNewMailArriveWithTheirFiles) {
    const long long id = message();
    // An explicit to overrides the original sender as recipient.
    EXPECT_EQ(post(path(id, "send"), R"({"body": "Deal.", "to": "carol@example.test"})"),
              (Json{{"ok", true}, {"to", "carol@example.test"}, {"subject", "Re: Offer"}}));
    EXPECT_EQ(get_json(path(id, "sendinfo"))["to"], "ann@example.test");  // the preview keeps the sender
    // Sending marks the message handled.
    EXPECT_FALSE(column(id, "handled_at").empty());
    // The reply time and the handled time are the same value.
    EXPECT_EQ(column(id, "replied_at"), column(id, "handled_at"));
    // A null to falls back to the original sender.
    EXPECT_EQ(post(path(id, "send"), R"({"body": "Again.", "to": null})")["to"], "ann@example.test");
    // A body of only whitespace is refused.
    EXPECT_EQ(post(path(id, "send"), R"({"body": "  \n "})"), failure("empty reply body"));
    EXPECT_EQ(post("/api/messages/999999/send", R"({"body": "x"})"), failure("message not found"));

    // The empty file is expected to be dropped: the captured mail carries only minutes.txt, with
    // its non-ASCII content intact.
    auto reply = post_form(path(id, "send_files"),
                           {{"body", "See attached.", "", ""},
                            {"files", "", "empty.txt", "text/plain"},
                            {"files", "minutes \xE2\x80\x94 final", "minutes.txt", "text/plain"}});
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(json(reply), (Json{{"ok", true}, {"to", "ann@example.test"}, {"subject", "Re: Offer"}}));

    // Spaces around the recipient are trimmed, and a missing subject becomes (no subject).
    EXPECT_EQ(post("/api/compose", R"({"account": "alice", "to": " dave@example.test ", "body": "Hello"})"),
              (Json{{"ok", true}, {"to", "dave@example.test"}, {"subject", "(no subject)"}}));
    // The first file is built with an explicit length of 6 so its embedded NUL byte is kept. The
    // filenames test a space and non-ASCII UTF-8.
    auto compose = post_form("/api/compose/send_files",
                             {{"account", "alice", "", ""},
                              {"to", "erin@example.test", "", ""},
                              {"subject", "Photos", "", ""},
                              {"body", "Two photos.", "", ""},
                              {"files", std::string("\x89PNG\0\x01", 6), "a b.png", "image/png"},
                              {"files", "GIF89a", "\xC3\xA9t\xC3\xA9.gif", "image/gif"}});
    ASSERT_EQ(compose->status, 200) << compose->body;
    EXPECT_EQ(json(compose)["ok"], true);
    // A recipient without an address form is refused, and nothing is sent.
    EXPECT_EQ(post("/api/compose", R"({"account": "alice", "to": "nobody", "body": "Hello"})"),
              failure("recipient email required"));

    // Waits for exactly the five successful sends. Their order matches the requests above.
    auto got = smtp.wait_for(5);
    ASSERT_EQ(got.size(), 5u);
    std::vector<Received> mail;
    for (const auto& m : got) mail.push_back(read(m));
    // The first reply went to the overriding address and the second went back to the original
    // sender.
    EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"carol@example.test"});
    EXPECT_EQ(got[1].rcpt_tos, std::vector<std::string>{"ann@example.test"});
    // A reply sent as plain JSON carries no attachments.
    EXPECT_TRUE(mail[0].files.empty());
    EXPECT_EQ(
        mail[2].files,
        (std::vector<std::pair<std::string, std::string>>{{"minutes.txt", "minutes \xE2\x80\x94 final"}}));
    EXPECT_EQ(mail[3].to, "dave@example.test");
    EXPECT_EQ(mail[4].subject, "Photos");
    EXPECT_EQ(mail[4].files,
              (std::vector<std::pair<std::string, std::string>>{{"a b.png", std::string("\x89PNG\0\x01", 6)},
                                                                {"\xC3\xA9t\xC3\xA9.gif", "GIF89a"}}));
}

// MAX_ATTACH is 20 MiB exactly: that much goes out; one byte more is refused before anything is sent.
TEST_F(Sending, UploadsUpTo20MiBAndNotOneByteMore) {
    const long long id = message();
    const std::size_t half = 10485760;
    // Builds a reply form with a body, one 10 MiB file and a second file of the given size.
    const auto files = [&](std::size_t second) {
        return httplib::MultipartFormDataItems{
            {"body", "Big files.", "", ""},
            {"files", std::string(half, 'a'), "one.bin", "application/octet-stream"},
            {"files", std::string(second, 'b'), "two.bin", "application/octet-stream"}};
    };
    // 10485760 + 10485761 = 20971521 bytes, one over the limit.
    auto over = post_form(path(id, "send_files"), files(half + 1));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_EQ(json(over), (Json{{"detail", "attachments exceed 20 MB total"}}));
    // The compose form is the same upload with account and to fields put in front.
    auto form = files(half + 1);
    form.insert(form.begin(), {{"account", "alice", "", ""}, {"to", "dave@example.test", "", ""}});
    auto over_new = post_form("/api/compose/send_files", form);
    ASSERT_TRUE(over_new);
    EXPECT_EQ(over_new->status, 413);
    // Neither refused upload reached the SMTP peer.
    EXPECT_TRUE(smtp.messages().empty());
    // Neither refused upload marked the message handled.
    EXPECT_TRUE(column(id, "handled_at").empty());

    // Exactly 20971520 bytes is accepted.
    auto exact = post_form(path(id, "send_files"), files(half));
    ASSERT_TRUE(exact);
    ASSERT_EQ(exact->status, 200) << exact->body;
    EXPECT_EQ(json(exact)["ok"], true) << exact->body;
    auto got = smtp.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    auto files_sent = read(got[0]).files;
    ASSERT_EQ(files_sent.size(), 2u);
    // Only the size of the first file is compared, which keeps a 10 MiB diff out of the failure
    // output.
    EXPECT_EQ(files_sent[0].second.size(), half);
    EXPECT_EQ(files_sent[1].second, std::string(half, 'b'));
}

// Each case sets the fake model's answer and checks the draft endpoint's reply. Em dashes in the
// body come back as hyphens, a 200-character subject is cut to 150, and a missing subject becomes
// empty. A non-object answer, a missing or empty body and an HTTP 500 all give the same failure.
TEST_F(Sending, ComposeDraftThroughTheModel) {
    struct Case {
        std::optional<B> model;
        Json answer;
    } cases[] = {
        {B::answer(R"({"subject": "Lunch", "body": "Lunch Friday \u2014 noon \u2014 usual place?"})"),
         {{"ok", true}, {"subject", "Lunch"}, {"body", "Lunch Friday - noon - usual place?"}}},
        {B::answer(R"({"subject": ")" + std::string(200, 's') + R"(", "body": "Hi"})"),
         {{"ok", true}, {"subject", std::string(150, 's')}, {"body", "Hi"}}},
        {B::answer(R"({"body": "No subject"})"), {{"ok", true}, {"subject", ""}, {"body", "No subject"}}},
        {B::answer(R"([{"subject": "a", "body": "b"}])"),
         failure("the AI did not return a draft \xE2\x80\x94 check AI settings")},
        {B::answer(R"({"subject": "only"})"),
         failure("the AI did not return a draft \xE2\x80\x94 check AI settings")},
        {B::answer(R"({"subject": "x", "body": ""})"),
         failure("the AI did not return a draft \xE2\x80\x94 check AI settings")},
        {B::status_code(500, "down"),
         failure("the AI did not return a draft \xE2\x80\x94 check AI settings")},
    };
    // Requests are cleared on every pass, so after the loop only the last case's request is left.
    // That case's model answers 500, but its request is still recorded.
    for (const auto& c : cases) {
        llm.clear_requests();
        if (c.model) llm.set_default(*c.model);
        EXPECT_EQ(post("/api/compose/draft", R"({"prompt": "ask Bob to lunch", "to": "bob@example.test"})"),
                  c.answer)
            << c.answer.dump();
    }
    // The request format and prompts are checked on that last recorded request.
    auto sent = llm.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent[0].has_response_format);
    // The user message is the prompt followed by a recipient line.
    EXPECT_EQ(sent[0].json["messages"][1]["content"], "ask Bob to lunch\n(recipient: bob@example.test)");
    EXPECT_EQ(
        sent[0].json["messages"][0]["content"],
        "You write emails for the account owner. From the user's request, return STRICT JSON: {\"subject\": "
        "\"<subject line>\", \"body\": \"<the email body>\"}. Body rules: sound like a busy, direct human; "
        "short "
        "sentences; no fluff, no \"I hope this finds you well\"; NEVER use em-dashes; no invented facts, "
        "prices, "
        "or commitments; no signature block. Return ONLY the JSON object.");
    // Without a to field, the user message is the prompt alone.
    llm.set_default(B::answer(R"({"body": "x"})"));
    llm.clear_requests();
    post("/api/compose/draft", R"({"prompt": "just this"})");
    EXPECT_EQ(llm.requests().at(0).json["messages"][1]["content"], "just this");
}

// Covers the default signature, a per-account override, the size limit and the enabled switch,
// with each step building on the state left by the one before.
TEST_F(Sending, SignaturesDefaultOverrideAndSwitch) {
    // Reads the signature state for one account.
    const auto sig = [&](const std::string& account) {
        return get_json("/api/signature?account=" + account);
    };
    // Builds the expected state object from its four fields.
    const auto state = [](bool enabled, const std::string& html, bool is_override, bool has_default) {
        return Json{
            {"enabled", enabled}, {"html", html}, {"is_override", is_override}, {"has_default", has_default}};
    };
    // Fresh state: enabled, with no html, no override and no default.
    EXPECT_EQ(get_json("/api/signature"), state(true, "", false, false));
    // A signature without an account becomes the default.
    EXPECT_EQ(post("/api/signature", R"({"html": "<p>Alice</p>"})"), (Json{{"ok", true}}));
    EXPECT_EQ(sig("alice"), state(true, "<p>Alice</p>", false, true));
    // A signature with an account overrides the default for that account only.
    EXPECT_EQ(post("/api/signature", R"({"account": "alice", "html": "<p>Alice at work</p>"})"),
              (Json{{"ok", true}}));
    EXPECT_EQ(sig("alice"), state(true, "<p>Alice at work</p>", true, true));
    // An empty account name still sees the default.
    EXPECT_EQ(sig(""), state(true, "<p>Alice</p>", false, true));
    // A data URI of 1.6 million characters is refused as too large.
    EXPECT_EQ(post("/api/signature",
                   R"({"html": "<img src=\"data:image/png;base64,)" + std::string(1600000, 'A') + R"(\">"})"),
              failure("signature too large \xE2\x80\x94 use a smaller image"));
    // The refused signature left the default as it was.
    EXPECT_EQ(sig(""), state(true, "<p>Alice</p>", false, true));

    // The string off is taken as false. The switch is written into settings.yaml while the other
    // keys there are kept.
    EXPECT_EQ(post("/api/signature/enabled", R"({"enabled": "off"})"),
              (Json{{"ok", true}, {"enabled", false}}));
    EXPECT_EQ(core::load_yaml("settings.yaml")["signature"]["enabled"], false);
    EXPECT_FALSE(core::load_yaml("settings.yaml")["llm"].is_null());  // other keys kept
    EXPECT_EQ(sig("alice")["enabled"], false);
    EXPECT_EQ(post("/api/signature/enabled", R"({"enabled": true})")["enabled"], true);
    // A value that is neither boolean nor a known word is refused with 422.
    EXPECT_EQ(post_json("/api/signature/enabled", R"({"enabled": "maybe"})")->status, 422);
}

// Missing or mistyped fields are refused with 422. A non-numeric message id is refused the same
// way, and JSON sent to the upload endpoint gets 415.
TEST_F(Sending, BadInputIsRefusedBeforeAnythingIsSent) {
    const long long id = message();
    struct Case {
        std::string path, body;
        int status;
    } cases[] = {
        {path(id, "send"), R"({"to": "x@y"})", 422},
        {path(id, "send"), R"({"body": "x", "to": 5})", 422},
        {path(id, "send"), R"({"body": 5})", 422},
        {"/api/messages/abc/send", R"({"body": "x"})", 422},
        {"/api/compose", R"({"to": "x@y", "body": "x"})", 422},
        {"/api/compose", R"({"account": "alice", "to": "x@y", "body": "x", "subject": 1})", 422},
        {"/api/compose/draft", R"({"to": "x@y"})", 422},
        {path(id, "send_files"), R"({"body": "x"})", 415},  // uploads are multipart only
    };
    for (const auto& c : cases) {
        auto r = post_json(c.path, c.body);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path << " " << c.body << ": " << r->body;
    }
    // A multipart reply without a body field is refused.
    auto no_body = post_form(path(id, "send_files"), {{"files", "x", "x.txt", "text/plain"}});
    EXPECT_EQ(no_body->status, 422);
    // A multipart compose without a to field is refused.
    auto no_to = post_form("/api/compose/send_files", {{"account", "alice", "", ""}, {"body", "x", "", ""}});
    EXPECT_EQ(no_to->status, 422);
    // None of the refused requests reached the SMTP peer.
    EXPECT_TRUE(smtp.messages().empty());
}

}  // namespace
