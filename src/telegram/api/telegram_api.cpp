// Bot API calls over the shared HTTP client. The token is part of every URL,
// so it is passed as a secret to be censored in transport errors.
#include "telegram/api/telegram_api.h"

#include <cstdlib>

#include "core/ledger.h"
#include "core/text.h"
#include "net/http.h"

namespace ostrel::telegram {

namespace {

// Bot tokens are "<digits>:<letters, digits, - and _>"; anything else (a "/",
// "?" or "#") would change which URL the request goes to.
bool plausible_token(std::string_view token) {
    if (token.empty()) return false;
    for (char c : token) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ':' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string method_url(std::string_view token, std::string_view method) {
    return api_base() + "/bot" + std::string(token) + "/" + std::string(method);
}

// Returned in place of any request, so a token that fails plausible_token never reaches the
// network.
net::Error bad_token() {
    return net::make_error(net::ErrorKind::Argument, "malformed bot token");
}

// The list the HTTP client censors from its error texts; the token is its only entry.
std::vector<std::string> secrets_of(std::string_view token) {
    return {std::string(token)};
}

// Every call ends here: the one place its answer is recorded in the privacy
// ledger (body bytes only; the token and query are not counted).
net::Result<Reply> to_reply(net::Result<net::HttpResponse> response, std::size_t sent) {
    // A transport error passes through unchanged, and nothing is recorded in the ledger for it.
    if (!response) return response.take_error();
    // api_base reads the environment again, so the ledger host always matches the base this call's
    // URL was built from.
    const std::string base = api_base();
    auto target = net::url_target(base);
    // The host is empty when the base cannot be split into a URL target; the "/" is appended
    // because api_base strips every trailing slash.
    core::ledger::record({core::ledger::kTelegram, target ? target->host : "", net::is_local_url(base + "/"),
                          static_cast<long long>(sent), static_cast<long long>(response->body.size())});
    Reply reply;
    reply.status = response->status;
    reply.body = std::move(response->body);
    // Parsing without exceptions: a body that is not JSON leaves json empty, while status and the
    // raw body are still returned.
    core::Json doc = core::Json::parse(reply.body, nullptr, false);
    if (!doc.is_discarded()) reply.json = std::move(doc);
    return reply;
}

// Telegram answers with JSON; keep whatever text we send valid UTF-8.
std::string dump(const core::Json& body) {
    // Compact output (indent -1) that keeps non-ASCII as UTF-8; invalid UTF-8 is replaced instead
    // of throwing.
    return body.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

}  // namespace

std::string api_base() {
    std::string base(kDefaultApiUrl);
    // An unset or all-whitespace variable keeps the default.
    if (const char* v = std::getenv(kApiUrlEnv)) {
        std::string_view trimmed = core::trim(v);
        if (!trimmed.empty()) base = std::string(trimmed);
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

bool Reply::ok() const {
    // Each key is checked for presence and type, so a missing or non-boolean "ok" gives false
    // instead of throwing.
    return json && json->is_object() && json->contains("ok") && (*json)["ok"].is_boolean() &&
           (*json)["ok"].get<bool>();
}

std::string Reply::description() const {
    if (json && json->is_object() && json->contains("description") && (*json)["description"].is_string())
        return (*json)["description"].get<std::string>();
    return "";
}

long Reply::error_code() const {
    if (json && json->is_object() && json->contains("error_code") &&
        (*json)["error_code"].is_number_integer())
        return (*json)["error_code"].get<long>();
    // Falls back to the HTTP status, so a 502 with an HTML body reports 502.
    return status;
}

const core::Json& Reply::result() const {
    // A static null lets callers always get a valid reference, even when the body was not JSON.
    static const core::Json null_value;
    if (json && json->is_object() && json->contains("result")) return (*json)["result"];
    return null_value;
}

net::Result<Reply> call_json(std::string_view token, std::string_view method, const core::Json& body,
                             Milliseconds timeout) {
    if (!plausible_token(token)) return bad_token();
    std::string payload = dump(body);
    // The byte count is taken before the payload is moved into the request.
    const std::size_t sent = payload.size();
    return to_reply(net::http_post_json(method_url(token, method), std::move(payload), timeout, {}, secrets_of(token)),
                    sent);
}

net::Result<Reply> call_get(std::string_view token, std::string_view method,
                            const std::vector<std::pair<std::string, std::string>>& query,
                            Milliseconds timeout) {
    if (!plausible_token(token)) return bad_token();
    // A GET has no body, so 0 bytes are recorded as sent.
    return to_reply(net::http_get(method_url(token, method), query, timeout, {}, secrets_of(token)), 0);
}

net::Result<Reply> send_message(std::string_view token, const OutMessage& message, Milliseconds timeout) {
    core::Json body = core::Json::object();
    body["chat_id"] = message.chat_id;
    // The text is cut here as well, so every caller stays within kMaxTextChars.
    body["text"] = core::utf8_cut(message.text, kMaxTextChars);
    if (message.parse_mode) body["parse_mode"] = *message.parse_mode;
    // When the flag is false the field is left out and Telegram's default applies.
    if (message.disable_web_page_preview) body["disable_web_page_preview"] = true;
    return call_json(token, "sendMessage", body, timeout);
}

net::Result<Reply> get_updates(std::string_view token, std::optional<std::int64_t> offset,
                               std::optional<int> poll_timeout_s, Milliseconds timeout) {
    std::vector<std::pair<std::string, std::string>> query;
    // Each parameter is added only when given, timeout first and then offset.
    if (poll_timeout_s) query.emplace_back("timeout", std::to_string(*poll_timeout_s));
    if (offset) query.emplace_back("offset", std::to_string(*offset));
    return call_get(token, "getUpdates", query, timeout);
}

net::Result<Reply> get_me(std::string_view token, Milliseconds timeout) {
    return call_get(token, "getMe", {}, timeout);
}

net::Result<Reply> get_webhook_info(std::string_view token, Milliseconds timeout) {
    return call_get(token, "getWebhookInfo", {}, timeout);
}

net::Result<Reply> send_document(std::string_view token, std::string_view chat_id, std::string_view caption,
                                 std::string_view file_name, std::string data, Milliseconds timeout) {
    if (!plausible_token(token)) return bad_token();
    std::vector<net::MultipartPart> parts;
    parts.push_back({"chat_id", std::string(chat_id), "", ""});
    if (!caption.empty()) parts.push_back({"caption", core::utf8_cut(caption, kMaxCaptionChars), "", ""});
    // The part needs some file name for Telegram to treat it as a file.
    std::string name = file_name.empty() ? "file" : std::string(file_name);
    parts.push_back({"document", std::move(data), std::move(name), "application/octet-stream"});
    std::size_t sent = 0;
    // Only the part contents are counted; part names, file names and multipart framing are not.
    for (const auto& part : parts) sent += part.data.size();
    return to_reply(net::http_post_multipart(method_url(token, "sendDocument"), std::move(parts), timeout, {},
                                             secrets_of(token)),
                    sent);
}

net::Result<Reply> set_my_commands(std::string_view token, const std::vector<BotCommand>& commands,
                                   Milliseconds timeout) {
    core::Json list = core::Json::array();
    for (const auto& c : commands)
        list.push_back(core::Json{{"command", c.command}, {"description", c.description}});
    return call_json(token, "setMyCommands", core::Json{{"commands", list}}, timeout);
}

}  // namespace ostrel::telegram
