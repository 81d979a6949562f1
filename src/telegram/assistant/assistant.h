// The two-way Telegram assistant: a long-running process that long-polls the
// assistant bot, answers only the linked chat, and turns each text into a
// confirmation of a pending send, a numbered action ("done 2", "snooze 2 3d",
// "mute 2", "reply 2: ..."), a slash command, or a free-text request that the
// model routes to one of the intent handlers (intents.h).
//
// Single-threaded. The store is opened per incoming message; the pending send
// exists only in this process's memory, so a restart forgets it. The last
// update acted on is kept in the store ("assistant_last_update"), so a
// restart never acts on an update twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "core/yaml.h"

namespace ostrel::assistant {

inline constexpr std::string_view kNoToken = "no bot token — set up Telegram on the Settings tab";
inline constexpr std::string_view kNoChatId =
    "TELEGRAM_CHAT_ID missing — link your chat on the Settings tab first";
inline constexpr std::string_view kOnline = "assistant: online, waiting for messages";
inline constexpr std::string_view kErrorPrefix = "assistant error: ";
inline constexpr std::size_t kErrorChars = 200;
inline constexpr std::string_view kPidFile = "assistant.pid";

inline constexpr std::string_view kNoList =
    "I don't have a numbered list to act on — ask /urgent or /report first, then use the numbers it shows.";
inline constexpr std::string_view kNoMuteAddress = "That message has no sender address to mute.";
inline constexpr std::string_view kNoReplyText =
    "Give me the reply text: <i>reply 2: sounds good, Friday works</i>";
inline constexpr std::string_view kCancelled = "🚫 Cancelled — nothing was sent.";
inline constexpr std::string_view kSendItQuestion =
    "Send it? Answer <b>yes</b> to send, anything else cancels.";
inline constexpr std::string_view kReadyToSend = "📤 <b>Ready to send</b>";

// The help text, Telegram HTML.
extern const std::string HELP;

struct BotCommand {
    std::string_view command;
    std::string_view description;
};
extern const std::vector<BotCommand> COMMANDS;

inline constexpr std::string_view CONFIRM_WORDS[] = {"yes",  "y",    "yes.",    "yep",
                                                     "yeah", "send", "send it", "👍"};
inline constexpr std::string_view CANCEL_WORDS[] = {"no", "n", "no.", "cancel", "stop", "nope"};
inline constexpr std::string_view ACTION_VERBS[] = {"done",   "replied", "handled", "ok",
                                                    "snooze", "mute",    "reply",   "why"};
inline constexpr std::string_view DONE_ALIASES[] = {"replied", "handled", "ok"};

// "why N" for a message that has no decision record yet.
inline constexpr std::string_view kNoDecision = "No triage decision recorded for it yet.";

// A send waiting for the user's "yes".
struct PendingSend {
    enum class Kind { Reply, Compose };
    Kind kind = Kind::Reply;
    std::int64_t msg_id = 0;  // Reply
    std::string account;      // Compose
    std::string to;           // Compose
    std::string subject;      // Compose
    std::string body;
};
// Replaces any earlier pending send.
void set_pending(PendingSend pending);
void clear_pending();
std::optional<PendingSend> pending();

// One stored message as the assistant lists and acts on it.
struct MessageRow {
    std::int64_t id = 0;
    std::string account, folder, from_addr, from_name, to_addr, subject, date_utc, summary, category, snippet;
    long long importance = 0;
    bool needs_reply = false;
};
// Reads the columns of MessageRow that the statement has (by name).
MessageRow read_message(const sql::Stmt& st);

// TELEGRAM_ASSISTANT_TOKEN, else TELEGRAM_BOT_TOKEN (trimmed); throws
// std::runtime_error(kNoToken) when neither is set.
std::string _token();
// TELEGRAM_CHAT_ID trimmed, "" when unset.
std::string _chat_id();

// HTML escaping of &, <, >, " and '.
std::string h(std::string_view value);
// Removes tags of the form "<" + optional "/" + lower-case letters + ">".
std::string strip_tags(std::string_view text);

// sendMessage to the linked chat as HTML (first 4000 characters); refused:
// once more as plain text without the tags. Throws on a transport failure.
void send_text(const std::string& text);
// sendDocument of the file to the linked chat, caption cut to 900
// characters; the answer is not examined. Throws when the file cannot be
// read or on a transport failure.
void send_file(const std::string& path, const std::string& caption = "");
// setMyCommands with COMMANDS; every error is ignored.
void register_commands();

// The remembered list ("assistant_last_list"): the ids of rows, in order.
void _remember_list(sql::Db& conn, const std::vector<std::int64_t>& ids);
// Element n (from 1) of the remembered list, looked up by id; nothing when
// there is no usable list, n is out of range or the message is gone.
std::optional<MessageRow> _recall_item(sql::Db& conn, long long n);

// A numbered action parsed from a whole message ("done 2", "/snooze 3 2d",
// "reply 4: see you then"). `verb` is lower-cased and not yet mapped from
// its alias; a number too large to read is kept as the largest value.
struct Action {
    std::string verb;
    long long n = 0;
    std::string arg;
};
std::optional<Action> parse_action(std::string_view trimmed_text);

// Days of a snooze argument: 1 when empty or not a number, else clamped to [0.1, 60].
double snooze_days(std::string_view arg);

std::string handle_action(sql::Db& conn, std::string_view verb, long long n, std::string_view arg);
std::optional<std::string> handle_confirmation(sql::Db& conn, std::string_view text);
std::optional<std::string> handle_message(sql::Db& conn, const std::string& text);

struct RunOptions {
    std::chrono::milliseconds error_pause{10000};
    int poll_timeout_s = 50;  // the long poll's server-side wait
};

// The process: 0 after SIGINT/SIGTERM, 1 without a chat id; throws without a token.
int run(const RunOptions& options);
int main();

}  // namespace ostrel::assistant
