// One-way messages to the user's phone through the notifier bot: alerts,
// warnings, the digest and test messages. Settings (notify.channel) and the
// environment (TELEGRAM_BOT_TOKEN, TELEGRAM_CHAT_ID) are read on every send;
// nothing is remembered between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "triage/brain/alert_row.h"

namespace ostrel::notify {

// Missing token or chat id, or a transport failure (no connection,
// time-out): the message was not sent and the caller must know why.
class NotifyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kTokenMissing = "TELEGRAM_BOT_TOKEN missing in .env";
inline constexpr std::string_view kChatMissingPrefix = "TELEGRAM_CHAT_ID missing in .env — run: ";
inline constexpr std::string_view kWhoamiCommand = "build/ostrel-notify --whoami";
inline constexpr std::string_view kChannelDisabled = "notify: channel disabled, skipping send";
inline constexpr std::string_view kSendFailedPrefix = "telegram send failed: ";
// Sent in MarkdownV2 (the backslash escapes the full stop).
inline constexpr std::string_view kTestMessage = "✅ Ostrel test — Telegram wiring works\\.";

// HTML escaping of &, < and > (quotes stay).
std::string h(std::string_view text);
// MarkdownV2 escaping: a backslash before each of _*[]()~`>#+-=|{}.! and the backslash.
std::string esc(std::string_view text);
// Removes tags made of "<", an optional "/", lower-case letters and ">".
std::string strip_tags(std::string_view text);

// Sends an HTML message (first 4000 characters). Refused: once more as plain
// text with the tags stripped. True when Telegram accepted it; false when
// notify.channel is not "telegram" (the token is then not read) or when
// refused twice. Throws NotifyError for a missing token or chat id and for a
// transport failure.
bool send_html(const std::string& text);
// MarkdownV2 (markdown) or plain text; a refused MarkdownV2 text is sent once
// more without parse mode, unchanged. Otherwise as send_html.
bool send(const std::string& text, bool markdown = true);

// The HTML texts of one alert (the record triage produces) and of one poll's
// alerts (for tests and previews).
std::string alert_text(const brain::AlertRow& alert);
std::string alert_batch_text(const std::vector<brain::AlertRow>& alerts, std::size_t list_cap = 10);

// One alert as one HTML message.
bool send_alert(const brain::AlertRow& alert);
// The alerts of one poll as one message: none sends nothing (true), one is
// send_alert, more are a list of the first list_cap and a count of the rest.
bool send_alert_batch(const std::vector<brain::AlertRow>& alerts, std::size_t list_cap = 10);

// Lists the chats that wrote to the bot (getUpdates), so the user can pick
// TELEGRAM_CHAT_ID. Prints to standard output (or `out`). Throws NotifyError
// for a missing token, a transport failure or an answer Telegram marks as failed.
void whoami();
void whoami(std::ostream& out);

}  // namespace ostrel::notify
