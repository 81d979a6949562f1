// The notifier: escaping, alert layout, sending with the plain-text retry,
// and the chat lookup.
#include "telegram/notify/notify.h"

#include <algorithm>
#include <iostream>
#include <map>

#include "core/config.h"
#include "core/env.h"
#include "core/log.h"
#include "core/text.h"
#include "telegram/api/telegram_api.h"

namespace ostrel::notify {

namespace {

constexpr std::size_t kFailedBodyChars = 200;
constexpr std::size_t kAlertSubjectChars = 120;
constexpr std::size_t kBatchItemChars = 90;
constexpr std::string_view kNoChats =
    "No chats found. Open Telegram, find your bot, press Start / send it a message, then rerun.";
constexpr std::string_view kPutChatId = "Put the right one in .env as TELEGRAM_CHAT_ID=<id>";

// Bot token and target chat, both read from the environment and trimmed.
struct Credentials {
    std::string token;
    std::string chat_id;
};

std::string env_trimmed(const char* name) {
    auto v = core::env_value(name);
    return v ? std::string(core::trim(*v)) : std::string();
}

// Throws NotifyError when the variable is unset or blank.
std::string bot_token() {
    std::string token = env_trimmed("TELEGRAM_BOT_TOKEN");
    if (token.empty()) throw NotifyError(std::string(kTokenMissing));
    return token;
}

// The token is checked first, so a missing token is reported before a missing chat id.
Credentials credentials() {
    Credentials c;
    c.token = bot_token();
    c.chat_id = env_trimmed("TELEGRAM_CHAT_ID");
    if (c.chat_id.empty()) throw NotifyError(std::string(kChatMissingPrefix) + std::string(kWhoamiCommand));
    return c;
}

// Only the value "telegram" enables sending; any other setting turns every send into a logged
// no-op.
bool channel_enabled() {
    return core::setting_text(core::settings(), "notify.channel") == "telegram";
}

// Cuts the text to telegram::kMaxTextChars characters before sending. A transport failure throws,
// while an HTTP refusal is returned so the caller can inspect its status.
telegram::Reply post(const Credentials& c, const std::string& text, std::optional<std::string> parse_mode) {
    telegram::OutMessage m;
    m.chat_id = c.chat_id;
    m.text = core::utf8_cut(text, telegram::kMaxTextChars);
    m.parse_mode = std::move(parse_mode);
    auto reply = telegram::send_message(c.token, m, telegram::kSendTimeout);
    if (!reply) throw NotifyError("telegram request failed: " + reply.error().text);
    return std::move(reply).value();
}

enum class Format { Html, MarkdownV2, Plain };

// Returns true on status 200. When the channel is disabled it returns false before credentials are
// read, so missing variables do not throw in that case.
bool deliver(const std::string& text, Format format) {
    if (!channel_enabled()) {
        core::log(kChannelDisabled);
        return false;
    }
    Credentials c = credentials();
    std::optional<std::string> mode;
    if (format == Format::Html) mode = "HTML";
    if (format == Format::MarkdownV2) mode = "MarkdownV2";
    telegram::Reply reply = post(c, text, mode);
    if (reply.status == 200) return true;
    // MarkdownV2 text is resent unchanged without a parse mode. A failed Plain send is not
    // retried.
    if (format != Format::Plain) {
        // Refused markup: once more as plain text (tags removed from HTML).
        reply = post(c, format == Format::Html ? strip_tags(text) : text, std::nullopt);
        if (reply.status == 200) return true;
    }
    core::log(std::string(kSendFailedPrefix) + std::to_string(reply.status) + " " +
              core::utf8_cut(reply.body, kFailedBodyChars));
    return false;
}

std::string who(const brain::AlertRow& a) {
    return a.from_name.empty() ? a.from_addr : a.from_name;
}

// Integer ids become decimal text, strings pass through, and any other JSON value is shown in its
// serialised form.
std::string chat_id_text(const core::Json& id) {
    if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
    if (id.is_string()) return id.get<std::string>();
    return id.dump();
}

std::string non_empty_text(const core::Json& chat, const char* key) {
    if (chat.contains(key) && chat[key].is_string()) return chat[key].get<std::string>();
    return "";
}

}  // namespace

std::string h(std::string_view text) { return core::html_escape(text, false); }

// Puts a backslash before each MarkdownV2 special character, including the backslash itself.
std::string esc(std::string_view text) {
    static constexpr std::string_view special = "_*[]()~`>#+-=|{}.!\\";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (special.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Removes only tags made of lowercase letters with an optional leading slash and no attributes.
// For example, "<b>x</b>" becomes "x", while "<a href=...>" and "a < b" stay as they are.
std::string strip_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '<') {
            std::size_t j = i + 1;
            if (j < text.size() && text[j] == '/') ++j;
            std::size_t letters = j;
            while (j < text.size() && text[j] >= 'a' && text[j] <= 'z') ++j;
            if (j > letters && j < text.size() && text[j] == '>') {
                i = j + 1;
                continue;
            }
        }
        out.push_back(text[i++]);
    }
    return out;
}

bool send_html(const std::string& text) {
    return deliver(text, Format::Html);
}

bool send(const std::string& text, bool markdown) {
    return deliver(text, markdown ? Format::MarkdownV2 : Format::Plain);
}

std::string alert_text(const brain::AlertRow& a) {
    // Importance is 1..5; more than three marks would only be noise.
    int marks = std::clamp(a.importance - 2, 1, 3);
    std::string bangs;
    for (int i = 0; i < marks; ++i) bangs += "❗";
    return "🔔 <b>" + h(who(a)) + "</b> " + bangs + "\n" + h(core::utf8_cut(a.subject, kAlertSubjectChars)) +
           "\n" + h(a.summary) + "\n" + "<i>" + h(core::account_label(a.account)) + " · " + h(a.reason) +
           "</i>";
}

// The header counts every alert; only the first list_cap alerts get a line, and the rest are
// reported as "+N more".
std::string alert_batch_text(const std::vector<brain::AlertRow>& alerts, std::size_t list_cap) {
    std::vector<std::string> lines;
    lines.push_back("🔔 <b>" + std::to_string(alerts.size()) + " important emails need you</b>");
    lines.push_back("");
    for (std::size_t i = 0; i < alerts.size() && i < list_cap; ++i) {
        const brain::AlertRow& a = alerts[i];
        std::string what = core::utf8_cut(a.summary.empty() ? a.subject : a.summary, kBatchItemChars);
        lines.push_back("• <b>" + h(who(a)) + "</b> — " + h(what) + "\n      <i>" +
                        h(core::account_label(a.account)) + "</i>");
    }
    if (alerts.size() > list_cap)
        lines.push_back("<i>+" + std::to_string(alerts.size() - list_cap) + " more on the dashboard</i>");
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

bool send_alert(const brain::AlertRow& alert) {
    return send_html(alert_text(alert));
}

// An empty batch sends nothing and reports success; a single alert uses the full single-alert
// layout instead of the list.
bool send_alert_batch(const std::vector<brain::AlertRow>& alerts, std::size_t list_cap) {
    if (alerts.empty()) return true;
    if (alerts.size() == 1) return send_alert(alerts.front());
    return send_html(alert_batch_text(alerts, list_cap));
}

void whoami() {
    whoami(std::cout);
}

void whoami(std::ostream& out) {
    std::string token = bot_token();
    auto reply = telegram::get_updates(token, std::nullopt, std::nullopt, telegram::kSendTimeout);
    if (!reply) throw NotifyError("telegram request failed: " + reply.error().text);
    // A refused token or a webhook (409) must not read as "no chats".
    if (!reply->ok())
        throw NotifyError("telegram getUpdates failed: " + std::to_string(reply->error_code()) + " " +
                          core::utf8_cut(reply->description(), kFailedBodyChars));

    // `order` keeps chats in first-seen order; `names` keeps the last name seen for each id.
    std::vector<std::string> order;
    std::map<std::string, std::string> names;
    const core::Json& updates = reply->result();
    if (updates.is_array()) {
        for (const auto& update : updates) {
            if (!update.is_object()) continue;
            const core::Json* message = nullptr;
            // Each update is read as a message, else as an edited message; updates of other kinds
            // are skipped.
            if (update.contains("message") && update["message"].is_object())
                message = &update["message"];
            else if (update.contains("edited_message") && update["edited_message"].is_object())
                message = &update["edited_message"];
            if (!message || !message->contains("chat") || !(*message)["chat"].is_object()) continue;
            const core::Json& chat = (*message)["chat"];
            if (!chat.contains("id") || chat["id"].is_null()) continue;
            std::string id = chat_id_text(chat["id"]);
            std::string name = non_empty_text(chat, "username");
            // Name falls back from username to first_name, then to "?".
            if (name.empty()) name = non_empty_text(chat, "first_name");
            if (name.empty()) name = "?";
            if (!names.count(id)) order.push_back(id);
            names[id] = name;
        }
    }
    if (order.empty()) {
        out << kNoChats << "\n";
        return;
    }
    for (const auto& id : order) out << "chat_id=" << id << "  (" << core::valid_utf8(names[id]) << ")\n";
    out << "\n" << kPutChatId << "\n";
    out.flush();
}

}  // namespace ostrel::notify
