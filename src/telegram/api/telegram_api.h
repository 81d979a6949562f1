// The Telegram Bot API calls Ostrel uses, shared by the notifier, the
// assistant and the dashboard. Every call goes to
//   api_base() + "/bot" + token + "/" + method
// where api_base() is "https://api.telegram.org" unless the environment
// variable OSTREL_TELEGRAM_API_URL names another base (tests point it at a
// local fake).
//
// Calls return the HTTP answer (any status) or a transport error (no
// connection, time-out) as net::Error; the bot token never appears in an
// error text. Nothing here logs or reads settings: callers decide.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/yaml.h"
#include "net/result.h"

namespace ostrel::telegram {

inline constexpr std::string_view kDefaultApiUrl = "https://api.telegram.org";
inline constexpr const char* kApiUrlEnv = "OSTREL_TELEGRAM_API_URL";

// Time-outs of the HTTP requests, by use.
inline constexpr std::chrono::seconds kSendTimeout{30};      // sendMessage, the notifier's chat lookup
inline constexpr std::chrono::seconds kLongPollTimeout{60};  // the assistant's getUpdates and sendDocument
inline constexpr std::chrono::seconds kCheckTimeout{15};     // getMe, getWebhookInfo, setMyCommands

inline constexpr std::size_t kMaxTextChars = 4000;    // sendMessage text
inline constexpr std::size_t kMaxCaptionChars = 900;  // sendDocument caption

// OSTREL_TELEGRAM_API_URL (trimmed, trailing "/" removed) or the default.
std::string api_base();

// One answer of the Bot API.
struct Reply {
    long status = 0;
    std::string body;
    std::optional<core::Json> json;  // the body parsed, when it is JSON

    // The answer's "ok" is true.
    bool ok() const;
    // "description" of the answer, or "".
    std::string description() const;
    // "error_code" of the answer, else the HTTP status.
    long error_code() const;
    // "result" of the answer, or null.
    const core::Json& result() const;
};

using Milliseconds = std::chrono::milliseconds;

// Generic calls: POST with a JSON body, or GET with query parameters.
net::Result<Reply> call_json(std::string_view token, std::string_view method, const core::Json& body,
                             Milliseconds timeout);
net::Result<Reply> call_get(std::string_view token, std::string_view method,
                            const std::vector<std::pair<std::string, std::string>>& query,
                            Milliseconds timeout);

struct OutMessage {
    std::string chat_id;
    std::string text;                       // cut to kMaxTextChars characters
    std::optional<std::string> parse_mode;  // "HTML", "MarkdownV2" or none (plain)
    bool disable_web_page_preview = true;   // false: the field is left out
};

// sendMessage: JSON body chat_id, text, parse_mode (when set), disable_web_page_preview.
net::Result<Reply> send_message(std::string_view token, const OutMessage& message,
                                Milliseconds timeout = kSendTimeout);

// getUpdates (GET). offset and poll_timeout_s (the long poll's "timeout")
// are sent as query parameters when given; `timeout` bounds the HTTP request
// and must exceed the long poll.
net::Result<Reply> get_updates(std::string_view token, std::optional<std::int64_t> offset,
                               std::optional<int> poll_timeout_s, Milliseconds timeout = kSendTimeout);

net::Result<Reply> get_me(std::string_view token, Milliseconds timeout = kCheckTimeout);
net::Result<Reply> get_webhook_info(std::string_view token, Milliseconds timeout = kCheckTimeout);

// sendDocument: multipart chat_id, caption (cut to kMaxCaptionChars, no
// parse mode; left out when empty) and the file under the part "document"
// with its own file name.
net::Result<Reply> send_document(std::string_view token, std::string_view chat_id, std::string_view caption,
                                 std::string_view file_name, std::string data,
                                 Milliseconds timeout = kLongPollTimeout);

struct BotCommand {
    std::string command;
    std::string description;
};
// setMyCommands: JSON body {"commands": [{"command", "description"}, ...]}.
net::Result<Reply> set_my_commands(std::string_view token, const std::vector<BotCommand>& commands,
                                   Milliseconds timeout = kCheckTimeout);

}  // namespace ostrel::telegram
