/*
 * Serves Bot API calls over HTTP on a background thread: each GET or POST to /bot<token>/<method>
 * becomes a TelegramRequest, is recorded, and is answered by dispatch() with a Telegram-style JSON
 * body. Requests, queued updates, the refusal switches and the send hold all share mu_, and one
 * condition variable wakes three kinds of waiters: long polls in get_updates, held sendMessage
 * calls and test threads in wait_for. Handlers run dispatch with the lock held and release it only
 * while waiting. Message ids and update ids come from two counters that only grow, shared by sent
 * messages, sent documents and pushed updates.
 */
#include "fakes/telegram/fake_telegram.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace testfakes {

using Json = nlohmann::ordered_json;

namespace {

// kBotId is the id in every bot user built here, and kDate the date of every message.
constexpr std::int64_t kBotId = 7000000001;
constexpr std::int64_t kDate = 1765843200;

// The HTTP status is set separately through Answer, and every caller passes the same code to both.
std::string error_body(int code, const std::string& description) {
    return Json{{"ok", false}, {"error_code", code}, {"description", description}}.dump();
}

std::string ok_body(const Json& result) {
    return Json{{"ok", true}, {"result", result}}.dump();
}

Json bot_user(const std::string& username) {
    return Json{{"id", kBotId}, {"is_bot", true}, {"first_name", "Ostrel Test"}, {"username", username}};
}

// Parses "/bot<token>/<method>"; false for any other path.
bool split_path(const std::string& path, std::string& token, std::string& method) {
    // Trace: "/bot123:abc/sendMessage" gives token "123:abc" and method "sendMessage";
    // "/bot/getMe" fails because a slash at index 4 means an empty token, and "/botX/a/b" fails
    // because the method holds a slash.
    if (path.rfind("/bot", 0) != 0) return false;
    auto slash = path.find('/', 4);
    if (slash == std::string::npos || slash == 4) return false;
    token = path.substr(4, slash - 4);
    method = path.substr(slash + 1);
    return !method.empty() && method.find('/') == std::string::npos;
}

}  // namespace

// Non-string JSON values come back as their JSON text, so chat_id 42 gives "42" and an array gives
// its serialized form; after the JSON body the first part of that name wins, then httplib's
// params.
std::optional<std::string> TelegramRequest::param(const std::string& name) const {
    if (json.is_object() && json.contains(name)) {
        const auto& v = json[name];
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
    for (const auto& p : parts)
        if (p.name == name) return p.content;
    auto it = query.find(name);
    if (it != query.end()) return it->second;
    return std::nullopt;
}

FakeTelegram::FakeTelegram() : server_(std::make_unique<httplib::Server>()) {
    server_->set_keep_alive_timeout(1);
    // The same handler serves GET and POST, and every TelegramRequest field is filled before the
    // lock is taken.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        TelegramRequest r;
        r.http_method = req.method;
        r.content_type = req.get_header_value("Content-Type");
        r.body = req.body;
        for (const auto& [k, v] : req.params) r.query.emplace(k, v);
        for (const auto& [k, f] : req.files)
            r.parts.push_back({f.name, f.filename, f.content_type, f.content});
        // Only the prefix is compared, so "application/json; charset=utf-8" is parsed too; a body
        // that does not parse becomes null.
        if (r.content_type.rfind("application/json", 0) == 0) {
            r.json = Json::parse(req.body, nullptr, false);
            if (r.json.is_discarded()) r.json = nullptr;
        }
        Answer a;
        // Paths outside /bot<token>/<method> get 404 and are not recorded, so requests() and
        // wait_for never see them.
        if (!split_path(req.path, r.token, r.method)) {
            a = {404, error_body(404, "Not Found")};
        } else {
            std::unique_lock lock(mu_);
            // Recorded and announced before dispatch, so a wait_for on this method wakes even
            // while this request is held or long-polling.
            requests_.push_back(r);
            cv_.notify_all();
            a = dispatch(r, lock);
        }
        res.status = a.status;
        res.set_content(a.body, "application/json");
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // bind_to_any_port reports failure as a non-positive value.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake Telegram server: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() before the listen loop runs would be lost; wait for it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeTelegram::~FakeTelegram() {
    stop();
}

std::string FakeTelegram::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeTelegram::set_refuse_html(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_html_ = refuse;
}

void FakeTelegram::set_refuse_markdown(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_markdown_ = refuse;
}

void FakeTelegram::set_send_status(int status, std::string description) {
    std::lock_guard lock(mu_);
    send_status_ = status;
    send_description_ = std::move(description);
}

void FakeTelegram::set_valid_token(std::string token) {
    std::lock_guard lock(mu_);
    valid_token_ = std::move(token);
}

void FakeTelegram::set_bot_username(std::string username) {
    std::lock_guard lock(mu_);
    bot_username_ = std::move(username);
}

void FakeTelegram::set_webhook_url(std::string url) {
    std::lock_guard lock(mu_);
    webhook_url_ = std::move(url);
}

void FakeTelegram::set_updates_conflict(bool conflict) {
    std::lock_guard lock(mu_);
    updates_conflict_ = conflict;
}

// Caller holds mu_. Ids start at 100 and rise by one across push_update and push_messages alike;
// the notify wakes a long poll waiting for its first update.
std::int64_t FakeTelegram::queue_update(Json message, const std::string& kind) {
    std::int64_t id = next_update_id_++;
    updates_.push_back(Json{{"update_id", id}, {kind, std::move(message)}});
    cv_.notify_all();
    return id;
}

// The sender's user id equals the chat id, as in a private chat, and each message takes the next
// message id.
Json FakeTelegram::text_message(std::int64_t chat_id, const std::string& username, const std::string& text) {
    Json user{{"id", chat_id}, {"is_bot", false}, {"first_name", username}, {"username", username}};
    Json chat{{"id", chat_id}, {"first_name", username}, {"username", username}, {"type", "private"}};
    return Json{{"message_id", next_message_id_++}, {"from", user}, {"chat", chat}, {"date", kDate}, {"text", text}};
}

std::int64_t FakeTelegram::push_update(Json message, const std::string& kind) {
    std::lock_guard lock(mu_);
    return queue_update(std::move(message), kind);
}

std::int64_t FakeTelegram::push_message(std::int64_t chat_id, const std::string& username,
                                        const std::string& text) {
    // A one-element push_messages, whose single id is returned.
    return push_messages(chat_id, username, {text}).front();
}

std::vector<std::int64_t> FakeTelegram::push_messages(std::int64_t chat_id, const std::string& username,
                                                      const std::vector<std::string>& texts) {
    // All texts are queued under one lock, so a getUpdates cannot run between them and answers
    // them in one batch.
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> ids;
    for (const auto& text : texts) ids.push_back(queue_update(text_message(chat_id, username, text), "message"));
    return ids;
}

void FakeTelegram::hold_sends_after(std::optional<std::size_t> n) {
    std::lock_guard lock(mu_);
    hold_sends_after_ = n;
    // Wakes held sendMessage calls so they re-check against the new limit; nullopt releases them
    // all.
    cv_.notify_all();
}

std::vector<TelegramRequest> FakeTelegram::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<TelegramRequest> FakeTelegram::requests(const std::string& method) const {
    std::lock_guard lock(mu_);
    std::vector<TelegramRequest> out;
    for (const auto& r : requests_)
        if (r.method == method) out.push_back(r);
    return out;
}

// Clearing also restarts the sendMessage count that the hold uses for later requests, and the
// counts that wait_for compares.
void FakeTelegram::clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

// The count is redone on each wake, and the handler notifies on every recorded request; it
// includes requests recorded before the call. Returns false when the timeout passes first.
bool FakeTelegram::wait_for(const std::string& method, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
                   return r.method == method;
               })) >= n;
    });
}

void FakeTelegram::stop() {
    {
        std::lock_guard lock(mu_);
        // Returns early only when an earlier call has set stopping_ and joined the thread, so
        // repeated calls do nothing.
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

FakeTelegram::Answer FakeTelegram::dispatch(const TelegramRequest& r, std::unique_lock<std::mutex>& lock) {
    // The token check runs before any method, including unknown ones, so a wrong token gives 401
    // rather than 404.
    if (!valid_token_.empty() && r.token != valid_token_) return {401, error_body(401, "Unauthorized")};
    const std::string& m = r.method;

    if (m == "getMe") return {200, ok_body(bot_user(bot_username_))};

    // pending_update_count counts updates not yet confirmed by an offset, including ones already
    // handed out.
    if (m == "getWebhookInfo")
        return {200, ok_body(Json{{"url", webhook_url_},
                                  {"has_custom_certificate", false},
                                  {"pending_update_count", static_cast<int>(updates_.size())}})};

    if (m == "getUpdates") return get_updates(r, lock);

    if (m == "sendMessage") {
        // This request is recorded already: it is number `sent` - 1 of its kind.
        auto sent = static_cast<std::size_t>(std::count_if(
            requests_.begin(), requests_.end(), [](const TelegramRequest& q) { return q.method == "sendMessage"; }));
        // Waits while this request's count exceeds the limit: with hold_sends_after(2) the first
        // two are answered and the third (sent = 3) waits until the hold is lifted or raised, or
        // until stop().
        cv_.wait(lock, [&] { return stopping_ || !hold_sends_after_ || sent <= *hold_sends_after_; });
        // Checks run after the hold in this order: chat_id, text, the forced status, then the
        // parse-mode refusals, so set_send_status wins over set_refuse_html.
        auto chat_id = r.param("chat_id");
        auto text = r.param("text");
        auto mode = r.param("parse_mode");
        if (!chat_id || chat_id->empty()) return {400, error_body(400, "Bad Request: chat_id is empty")};
        if (!text || text->empty()) return {400, error_body(400, "Bad Request: message text is empty")};
        if (send_status_ != 0) return {send_status_, error_body(send_status_, send_description_)};
        if (mode == "HTML" && refuse_html_)
            return {400, error_body(400,
                                    "Bad Request: can't parse entities: Unsupported start tag \"x\" at byte "
                                    "offset 0")};
        if (mode == "MarkdownV2" && refuse_markdown_)
            return {400, error_body(400,
                                    "Bad Request: can't parse entities: Character '.' is reserved and must "
                                    "be escaped with the preceding '\\'")};
        // A chat_id made of digits and minus signs is echoed as a number, so "-100123" becomes
        // -100123; anything else, such as "@name", stays a string.
        Json chat{{"id", chat_id->find_first_not_of("-0123456789") == std::string::npos && !chat_id->empty()
                             ? Json(std::stoll(*chat_id))
                             : Json(*chat_id)},
                  {"type", "private"}};
        return {200, ok_body(Json{{"message_id", next_message_id_++},
                                  {"from", bot_user(bot_username_)},
                                  {"chat", chat},
                                  {"date", kDate},
                                  {"text", *text}})};
    }

    // Here chat_id is echoed as a string whatever it holds.
    if (m == "sendDocument") {
        auto chat_id = r.param("chat_id");
        if (!chat_id || chat_id->empty()) return {400, error_body(400, "Bad Request: chat_id is empty")};
        // The document must be a multipart part named "document" with a file name; with several
        // such parts the last one is used.
        const TelegramPart* doc = nullptr;
        for (const auto& p : r.parts)
            if (p.name == "document") doc = &p;
        if (!doc || doc->file_name.empty())
            return {400, error_body(400, "Bad Request: there is no document in the request")};
        // Braced-list elements are evaluated in order, so file_id reads the counter after
        // message_id's increment and carries the next message id.
        Json result{{"message_id", next_message_id_++},
                    {"from", bot_user(bot_username_)},
                    {"chat", Json{{"id", *chat_id}, {"type", "private"}}},
                    {"date", kDate},
                    {"document", Json{{"file_name", doc->file_name},
                                      {"mime_type", doc->content_type},
                                      {"file_id", "BQACAgIAAxkBAAI" + std::to_string(next_message_id_)},
                                      {"file_size", doc->content.size()}}}};
        if (auto caption = r.param("caption")) result["caption"] = *caption;
        return {200, ok_body(result)};
    }

    // Accepts commands as an array in a JSON body, or as JSON text in a form or query field; text
    // that does not parse becomes a discarded value and fails the array check, while an empty
    // array is accepted.
    if (m == "setMyCommands") {
        Json commands;
        if (r.json.is_object() && r.json.contains("commands")) {
            commands = r.json["commands"];
        } else if (auto text = r.param("commands")) {
            commands = Json::parse(*text, nullptr, false);
        }
        if (!commands.is_array()) return {400, error_body(400, "Bad Request: commands must be an array")};
        for (const auto& c : commands)
            if (!c.is_object() || !c.contains("command") || !c.contains("description"))
                return {400, error_body(400, "Bad Request: BOT_COMMAND_INVALID")};
        return {200, ok_body(true)};
    }

    // Methods not handled above, such as deleteWebhook, answer 404.
    return {404, error_body(404, "Not Found")};
}

FakeTelegram::Answer FakeTelegram::get_updates(const TelegramRequest& r, std::unique_lock<std::mutex>& lock) {
    // The conflict answer comes before parameter parsing and leaves the queue untouched.
    if (updates_conflict_)
        return {409, error_body(409,
                                "Conflict: can't use getUpdates method while webhook is active; use "
                                "deleteWebhook to delete the webhook first")};
    long long offset = 0;
    long long timeout_s = 0;
    // Non-numeric offset or timeout text makes stoll throw, which is answered as 400.
    try {
        if (auto o = r.param("offset")) offset = std::stoll(*o);
        if (auto t = r.param("timeout")) timeout_s = std::stoll(*t);
    } catch (const std::exception&) {
        return {400, error_body(400, "Bad Request: invalid parameter")};
    }
    // A positive offset confirms every update below it: they are gone for good.
    if (offset > 0)
        updates_.erase(
            std::remove_if(updates_.begin(), updates_.end(),
                           [&](const Json& u) { return u["update_id"].get<long long>() < offset; }),
            updates_.end());
    // Waits only when nothing remains and timeout is positive; mu_ is released meanwhile so
    // push_update can add one, and stop() ends the wait with an empty list.
    if (updates_.empty() && timeout_s > 0)
        cv_.wait_for(lock, std::chrono::seconds(timeout_s),
                     [this] { return stopping_ || !updates_.empty(); });
    // Answering removes nothing: polls without a higher offset get updates 100 and 101 again until
    // offset 102 arrives. At most 100 are sent, oldest first.
    Json result = Json::array();
    for (const auto& u : updates_) {
        if (result.size() >= 100) break;
        result.push_back(u);
    }
    return {200, ok_body(result)};
}

}  // namespace testfakes
