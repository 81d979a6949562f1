// Sending from the dashboard: the reply preview, replies and new mail (with
// or without uploaded files), a model draft of new mail, and signatures.
// Delivery is sendmail's and the signature store signature's; the upload
// limit (413) is the server's.
#include "core/config.h"
#include "core/store.h"
#include "core/text.h"
#include "dashboard/api.h"
#include "dashboard/common.h"
#include "mail/sendmail/sendmail.h"
#include "mail/signature/signature.h"
#include "triage/llm/llm.h"

namespace ostrel::dashboard {

namespace {

constexpr std::size_t kDraftSubjectChars = 150;

constexpr std::string_view kComposePrompt =
    "You write emails for the account owner. From the user's request, return STRICT JSON: {\"subject\": "
    "\"<subject line>\", \"body\": \"<the email body>\"}. Body rules: sound like a busy, direct human; short "
    "sentences; no fluff, no \"I hope this finds you well\"; NEVER use em-dashes; no invented facts, prices, "
    "or "
    "commitments; no signature block. Return ONLY the JSON object.";

// The uploaded files as attachments, in form order (the bytes are moved, not copied).
std::vector<sendmail::Attachment> attachments_of(Request& req) {
    std::vector<sendmail::Attachment> out;
    out.reserve(req.files.size());
    // Each upload's bytes are moved out of req.files, so this runs once per request and the
    // uploads' bytes must not be read from req afterwards.
    for (auto& f : req.files) out.push_back({f.filename, std::move(f.bytes)});
    return out;
}

// Builds the reply preview without sending anything: the message row gives its account and
// original sender, and account_map must know that account. The answer is from the account's
// address, to the original sender, the reply subject, and "host:port" of the account's SMTP
// target.
Reply send_info(Request& req) {
    Json found = q("SELECT account, subject, from_addr, from_name FROM messages WHERE id = ?",
                   {req.path_int("msg_id")});
    if (found.empty()) return json_reply(fail(std::string(sendmail::kMessageNotFound)));
    const Json& row = found[0];
    const auto accounts = account_map();
    auto it = accounts.find(row.at("account").get<std::string>());
    if (it == accounts.end()) return json_reply(fail(std::string(kAccountNotConfigured)));
    const auto target = sendmail::smtp_target(it->second);
    const Json& subject = row.at("subject");
    return json_reply(ok(
        {{"from", it->second.email},
         {"to", row.at("from_addr")},
         {"to_name", row.at("from_name")},
         {"subject",
          sendmail::reply_subject(subject.is_string() ? std::optional<std::string>(subject) : std::nullopt)},
         {"via", target.host + ":" + std::to_string(target.port)}}));
}

// A string "to" redirects the reply to that address; null or any other type keeps the default
// recipient. The view points into req.body, which outlives the call.
Reply send(Request& req) {
    const Json& to = req.body.at("to");
    auto conn = core::db();
    auto result = sendmail::send_reply(
        conn, req.path_int("msg_id"), req.text("body"),
        to.is_string() ? std::optional<std::string_view>(to.get_ref<const std::string&>()) : std::nullopt);
    conn.close();
    return json_reply(result.to_json());
}

Reply send_files(Request& req) {
    auto conn = core::db();
    // Form replies carry no "to" override, only body and the uploaded files.
    auto result = sendmail::send_reply(conn, req.path_int("msg_id"), req.text("body"), std::nullopt,
                                       attachments_of(req));
    conn.close();
    return json_reply(result.to_json());
}

Reply compose(Request& req) {
    return json_reply(
        sendmail::send_new(req.text("account"), req.text("to"), req.text("subject"), req.text("body"))
            .to_json());
}

Reply compose_files(Request& req) {
    return json_reply(sendmail::send_new(req.text("account"), req.text("to"), req.text("subject"),
                                         req.text("body"), attachments_of(req))
                          .to_json());
}

// A value of the model's answer as text, as the draft shows it.
std::string as_text(const Json& v) {
    // Strings pass through and null becomes "", while anything else is dumped as JSON, e.g. 5
    // becomes "5" and {"a":1} becomes its JSON text.
    return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
}

// Empty as the model means it: null, "", 0, false, [] or {}.
bool is_empty(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::string:
            return v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return v.empty();
        case Json::value_t::boolean:
            return !v.get<bool>();
        default:
            // Numbers count as empty only at zero (0 or 0.0 gives true, 3 gives false). Any other
            // type, being no number, is never empty.
            return v.is_number() && v.get<double>() == 0;
    }
}

Reply compose_draft(Request& req) {
    std::string user = req.text("prompt");
    // The recipient goes to the model as a note on the request, e.g. prompt "ask for the invoice"
    // with to "x" becomes "ask for the invoice\n(recipient: x)".
    if (const std::string to = req.text("to"); !to.empty()) user += "\n(recipient: " + to + ")";
    auto reply = llm::llm_call_raw(core::settings(), kComposePrompt, user);
    // No answer, a non-object, a missing body or an empty body (per is_empty) all yield kNoDraft.
    // A missing subject is allowed.
    if (!reply || !reply->is_object() || !reply->contains("body") || is_empty((*reply)["body"]))
        return json_reply(fail(std::string(kNoDraft)));
    std::string body = as_text((*reply)["body"]);
    const std::string_view dash = "—";
    // Each "—" is replaced by "-" and the search resumes just past it, so "a—b—c" becomes "a-b-c".
    for (auto at = body.find(dash); at != std::string::npos; at = body.find(dash, at + 1))
        body.replace(at, dash.size(), "-");
    return json_reply(
        ok({{"subject", core::utf8_cut(as_text(reply->value("subject", Json())), kDraftSubjectChars)},
            {"body", body}}));
}

// An empty account selects the default signature (nullopt). Otherwise the view borrows the
// caller's string, which must stay alive while it is used.
std::optional<std::string_view> slot(const std::string& account) {
    return account.empty() ? std::nullopt : std::optional<std::string_view>(account);
}

Reply get_signature(Request& req) {
    const std::string account = req.text("account");
    auto conn = core::db();
    // With no account, own and fallback are both the default signature.
    const std::string own = signature::get(conn, slot(account));
    const std::string fallback = signature::get(conn, std::nullopt);
    conn.close();
    return json_reply({{"enabled", signature::enabled()},
                       {"html", !own.empty()      ? own
                                : account.empty() ? std::string()
                                                  : fallback},
                       {"is_override", !account.empty() && !own.empty()},
                       {"has_default", !fallback.empty()}});
}

Reply save_signature(Request& req) {
    const std::string account = req.text("account");
    auto conn = core::db();
    const auto saved = signature::save(conn, slot(account), req.text("html"));
    // A failed save answers fail with the store's error text.
    return json_reply(saved.ok ? ok() : fail(saved.error));
}

Reply set_signature_enabled(Request& req) {
    const bool enabled = req.flag("enabled");
    // The flag is stored as the "enabled" setting of "signature" and echoed back.
    save_setting("signature", "enabled", enabled);
    return json_reply(ok({{"enabled", enabled}}));
}

}  // namespace

// Each route lists method, path template, description, path fields, query fields, body kind, body
// schema name, body fields and handler. A field is name, type, required and an optional default.
// msg_id serves the three reply-related routes and body the four sending ones.
void add_sending_routes(std::vector<Route>& r) {
    const Field msg_id{"msg_id", FieldType::integer, true};
    const Field body{"body", FieldType::text, true};
    r.push_back({"GET",
                 "/api/messages/{msg_id}/sendinfo",
                 "What a reply would look like: from, to, subject, via",
                 {msg_id},
                 {},
                 BodyKind::none,
                 {},
                 {},
                 send_info});
    // "to" is optional with a declared null default, which send treats as keeping the original
    // sender.
    r.push_back({"POST",
                 "/api/messages/{msg_id}/send",
                 "Sends a reply (to another address when to is given)",
                 {msg_id},
                 {},
                 BodyKind::json,
                 "SendIn",
                 {body, {"to", FieldType::text_or_null, false, nullptr}},
                 send});
    // A form route: the files come as uploads, so only body is declared as a field.
    r.push_back({"POST",
                 "/api/messages/{msg_id}/send_files",
                 "Sends a reply with the uploaded files",
                 {msg_id},
                 {},
                 BodyKind::form,
                 "SendFilesForm",
                 {body},
                 send_files});
    // Subject is optional and defaults to "", while account, to and body are required.
    r.push_back({"POST",
                 "/api/compose",
                 "Sends a new message",
                 {},
                 {},
                 BodyKind::json,
                 "ComposeIn",
                 {{"account", FieldType::text, true},
                  {"to", FieldType::text, true},
                  {"subject", FieldType::text, false, ""},
                  body},
                 compose});
    r.push_back({"POST",
                 "/api/compose/send_files",
                 "Sends a new message with the uploaded files",
                 {},
                 {},
                 BodyKind::form,
                 "ComposeFilesForm",
                 {{"account", FieldType::text, true},
                  {"to", FieldType::text, true},
                  {"subject", FieldType::text, false, ""},
                  body},
                 compose_files});
    // An optional "to" only adds the recipient note to the model's request, and nothing is sent.
    r.push_back({"POST",
                 "/api/compose/draft",
                 "A model draft (subject and body) of new mail from a request",
                 {},
                 {},
                 BodyKind::json,
                 "ComposeDraftIn",
                 {{"prompt", FieldType::text, true}, {"to", FieldType::text, false, ""}},
                 compose_draft});
    // The account comes from the query. Leaving it out ("") reads the default signature.
    r.push_back({"GET",
                 "/api/signature",
                 "The signature of an account (the default without one)",
                 {},
                 {{"account", FieldType::text, false, ""}},
                 BodyKind::none,
                 {},
                 {},
                 get_signature});
    // An empty account saves the default signature, and an omitted html saves "".
    r.push_back({"POST",
                 "/api/signature",
                 "Saves a signature (empty: the default)",
                 {},
                 {},
                 BodyKind::json,
                 "SignatureIn",
                 {{"account", FieldType::text, false, ""}, {"html", FieldType::text, false, ""}},
                 save_signature});
    // Enabled is a required boolean, so a request without it is refused by validation.
    r.push_back({"POST",
                 "/api/signature/enabled",
                 "Turns signatures on or off",
                 {},
                 {},
                 BodyKind::json,
                 "SignatureToggleIn",
                 {{"enabled", FieldType::boolean, true}},
                 set_signature_enabled});
}

}  // namespace ostrel::dashboard
