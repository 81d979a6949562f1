// The assistant bot: action grammar, numbered actions, confirmations, slash
// commands, routing through the model, and the long-polling loop.
#include "telegram/assistant/assistant.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>

#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/text.h"
#include "telegram/notify/notify.h"
#include "core/time.h"
#include "mail/sendmail/sendmail.h"
#include "telegram/api/telegram_api.h"
#include "telegram/assistant/intents.h"
#include "triage/brain/brain.h"
#include "triage/llm/llm.h"

namespace ostrel::assistant {

namespace {

// Guards g_pending, which holds at most one send waiting for a yes or no; a new one replaces the
// old.
std::mutex g_pending_mutex;
std::optional<PendingSend> g_pending;

// The six ASCII white-space characters, tested directly so the locale plays no part.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool in_list(std::string_view word, std::span<const std::string_view> list) {
    for (std::string_view w : list)
        if (w == word) return true;
    return false;
}

// An unset variable gives "", the same as one holding only white space.
std::string env_trimmed(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(core::trim(v)) : std::string();
}

// "Re: " in front unless the subject already starts with "re:" in any case.
std::string preview_subject(std::string_view subject) {
    if (core::starts_with_ci(subject, "re:")) return std::string(subject);
    return "Re: " + std::string(subject);
}

// Recipient and error text are HTML-escaped because answers go out with parse mode HTML.
std::string sent_answer(const sendmail::SendResult& r) {
    if (r.ok) return "✅ Sent to " + h(r.to) + " — filed to that account's Sent folder.";
    return "❌ Send failed: " + h(r.error);
}

// Control characters of a user's text as escapes, so one log line stays one line.
std::string log_safe(std::string_view text) {
    std::string out;
    // Read as unsigned so UTF-8 bytes (0x80 and up) pass through unchanged; a byte 0x01 becomes
    // "\x01".
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Set by SIGINT/SIGTERM. While the loop only waits (long poll, pause), the
// handler ends the process at once: nothing is half-written then.
volatile std::sig_atomic_t g_stop = 0;
// Non-zero only inside an IdleScope, where nothing is half-written.
volatile std::sig_atomic_t g_idle = 0;

// _exit skips destructors and stdio flushing and is usable from a handler; outside idle the
// handler only sets g_stop and the loop ends on its own.
extern "C" void on_stop_signal(int) {
    g_stop = 1;
    if (g_idle) _exit(0);
}

struct IdleScope {
    // stdout is flushed first because _exit drops buffered output; a stop that came before
    // entering the scope exits here instead of starting a long poll.
    IdleScope() {
        std::fflush(stdout);
        g_idle = 1;
        if (g_stop) _exit(0);
    }
    // Leaving the scope makes later signals only set g_stop.
    ~IdleScope() { g_idle = 0; }
};

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    // A stop that lands mid-message lets the send or store write finish.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Telegram sends chat ids as integers, while TELEGRAM_CHAT_ID is text; -100123 becomes "-100123",
// and null becomes "", which never matches the non-empty id run requires.
std::string chat_id_text(const core::Json& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
    if (id.is_null()) return "";
    return id.dump();
}

// The last update acted on, kept in the store so that a restart never acts
// on it again: Telegram delivers every update that was not confirmed by a
// later getUpdates, and a stop mid-batch confirms nothing.
constexpr const char* kLastUpdateKey = "assistant_last_update";
// Telegram holds an unconfirmed update for 24 hours, and after a week without
// updates it numbers the next one afresh (possibly lower): an older record
// says nothing about what may come and is not used.
constexpr long long kRedeliveryWindow = 2 * 86400LL;

// Nothing is returned when the record is missing, malformed, has an unparsable time or is older
// than kRedeliveryWindow; run then starts at offset 0.
std::optional<std::int64_t> last_handled_update(sql::Db& conn) {
    auto raw = conn.query_text("SELECT value FROM meta WHERE key = ?", kLastUpdateKey);
    if (!raw) return std::nullopt;
    core::Json record = core::Json::parse(*raw, nullptr, false);
    if (!record.is_object() || !record.contains("update_id") || !record["update_id"].is_number_integer() ||
        !record.contains("at") || !record["at"].is_string())
        return std::nullopt;
    auto at = core::parse_utc(record["at"].get<std::string>());
    if (!at || core::unix_now() - *at > kRedeliveryWindow) return std::nullopt;
    return record["update_id"].get<std::int64_t>();
}

// Overwrites the one record under kLastUpdateKey with the id and the current UTC time.
void remember_handled_update(sql::Db& conn, std::int64_t update_id) {
    core::Json record = {{"update_id", update_id}, {"at", core::utcnow()}};
    conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)", kLastUpdateKey, record.dump());
}

// The pause after an error, cut short by a stop signal (which then lets the
// loop confirm what it handled before the process ends).
void pause_unless_stopped(std::chrono::milliseconds pause) {
    // Splits milliseconds into seconds and nanoseconds: 2500 ms gives {2, 500000000}.
    timespec left{static_cast<time_t>(pause.count() / 1000),
                  static_cast<long>(pause.count() % 1000) * 1000000L};
    // A signal makes nanosleep return EINTR with the time left written back into left; the sleep
    // resumes for the remainder unless the signal set g_stop.
    while (!g_stop && ::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

// One update: confirmed by the caller's offset already; answered when it is a
// text from the linked chat. It is recorded as handled before it is acted on:
// a stop in the middle loses at most this one answer, never sends twice.
void handle_update(const core::Json& update, std::int64_t update_id, const std::string& chat_id) {
    // Updates that are not messages, come from another chat, have no text or have empty text are
    // ignored without an answer.
    if (!update.is_object()) return;
    auto m = update.find("message");
    if (m == update.end() || !m->is_object()) return;
    const core::Json& msg = *m;
    std::string from_chat;
    if (auto c = msg.find("chat"); c != msg.end() && c->is_object())
        if (auto id = c->find("id"); id != c->end()) from_chat = chat_id_text(*id);
    if (from_chat != chat_id) return;
    auto t = msg.find("text");
    if (t == msg.end() || !t->is_string()) return;
    std::string text = t->get<std::string>();
    if (text.empty()) return;
    std::optional<std::string> answer;
    {
        // A fresh connection per update; its scope ends before the answer is sent over the
        // network.
        sql::Db conn = core::db();
        remember_handled_update(conn, update_id);
        answer = handle_message(conn, text);
    }
    // No answer or an empty one sends nothing; a send that throws reaches the catch in run, which
    // logs it and pauses.
    if (answer && !answer->empty()) send_text(*answer);
}

}  // namespace

// HTML, since send_text sends with parse mode HTML; this is also why "<words>" is written as
// "&lt;words&gt;".
const std::string HELP =
    "🧝 <b>Ostrel assistant</b> — your inboxes, on tap\n"
    "\n"
    "<b>Commands</b>\n"
    "/urgent — anything urgent in the last 24h\n"
    "/report — mini digest of what you missed\n"
    "/waiting — who hasn't replied to your mail\n"
    "/search &lt;words&gt; — find mail across every account\n"
    "\n"
    "<b>Act on what it shows you</b> (the numbers)\n"
    "• <i>done 2</i> · <i>snooze 2 3d</i> · <i>mute 2</i>\n"
    "• <i>reply 2: sounds good, Friday works</i> → confirm, then it sends\n"
    "\n"
    "<b>Or just ask in plain words</b>\n"
    "• <i>email dana about moving the call to Friday</i> → drafts it, you confirm\n"
    "• <i>summarize the last 5 emails from John about the hike, action list</i>\n"
    "• <i>book a meeting Tuesday at 8 with John and Mike</i> → calendar file to tap";

// The bot's command menu, set by register_commands; /start is handled but not listed.
const std::vector<BotCommand> COMMANDS = {
    {"urgent", "Anything urgent in the last 24h"},
    {"report", "What did I miss — mini digest"},
    {"waiting", "Who hasn't replied to my mail"},
    {"search", "Search mail: /search stripe invoice"},
    {"help", "What can this bot do"},
};

void set_pending(PendingSend p) {
    std::lock_guard lock(g_pending_mutex);
    g_pending = std::move(p);
}

void clear_pending() {
    std::lock_guard lock(g_pending_mutex);
    g_pending.reset();
}

// A copy is returned, so the caller works without holding the lock.
std::optional<PendingSend> pending() {
    std::lock_guard lock(g_pending_mutex);
    return g_pending;
}

// Each field is read only when the statement has that column, so narrower SELECTs work; NULL
// importance or needs_reply reads as 0 or false.
MessageRow read_message(const sql::Stmt& st) {
    MessageRow r;
    auto text = [&](std::string_view col, std::string& out) {
        if (st.has_column(col)) out = st.text(col);
    };
    if (st.has_column("id")) r.id = st.integer("id");
    text("account", r.account);
    text("folder", r.folder);
    text("from_addr", r.from_addr);
    text("from_name", r.from_name);
    text("to_addr", r.to_addr);
    text("subject", r.subject);
    text("date_utc", r.date_utc);
    text("summary", r.summary);
    text("category", r.category);
    text("snippet", r.snippet);
    if (st.has_column("importance")) r.importance = st.opt_integer("importance").value_or(0);
    if (st.has_column("needs_reply")) r.needs_reply = st.opt_integer("needs_reply").value_or(0) != 0;
    return r;
}

// The assistant's own token is preferred over the shared bot token; when both are empty it throws
// kNoToken.
std::string _token() {
    for (const char* var : {"TELEGRAM_ASSISTANT_TOKEN", "TELEGRAM_BOT_TOKEN"}) {
        std::string v = env_trimmed(var);
        if (!v.empty()) return v;
    }
    throw std::runtime_error(std::string(kNoToken));
}

// "" when unset, which makes run refuse to start.
std::string _chat_id() {
    return env_trimmed("TELEGRAM_CHAT_ID");
}

std::string h(std::string_view value) { return core::html_escape(value); }

// The same tag rule as the notifier's plain-text retry.
std::string strip_tags(std::string_view text) { return notify::strip_tags(text); }

// Sends as HTML first; any non-200 answer, such as a rejected markup, is retried as plain text
// with the tags stripped. Transport errors throw.
void send_text(const std::string& text) {
    std::string token = _token();
    telegram::OutMessage msg;
    msg.chat_id = _chat_id();
    msg.text = core::utf8_cut(text, telegram::kMaxTextChars);
    msg.parse_mode = "HTML";
    auto first = telegram::send_message(token, msg);
    if (!first) throw std::runtime_error(first.error().text);
    if (first->status == 200) return;
    // Tags are stripped before cutting, so the limit counts the text that is shown.
    msg.text = core::utf8_cut(strip_tags(text), telegram::kMaxTextChars);
    msg.parse_mode.reset();
    auto second = telegram::send_message(token, msg);
    if (!second) throw std::runtime_error(second.error().text);
}

void send_file(const std::string& path, const std::string& caption) {
    // The whole file is read into memory in binary mode.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream data;
    data << in.rdbuf();
    // Only the file name is sent, never the directory part of the path.
    std::string name = std::filesystem::path(path).filename().string();
    auto r =
        telegram::send_document(_token(), _chat_id(), core::utf8_cut(caption, telegram::kMaxCaptionChars),
                                name, data.str(), telegram::kLongPollTimeout);
    if (!r) throw std::runtime_error(r.error().text);
}

// Every exception, including a missing token, is swallowed, and Telegram's answer is ignored.
void register_commands() {
    try {
        std::vector<telegram::BotCommand> cmds;
        for (const BotCommand& c : COMMANDS)
            cmds.push_back({std::string(c.command), std::string(c.description)});
        (void)telegram::set_my_commands(_token(), cmds, telegram::kCheckTimeout);
    } catch (const std::exception&) {
        // A missing menu is cosmetic; the bot works without it.
    }
}

// The ids of the list just shown, in display order; item n is ids[n-1]. Each new list replaces the
// previous one.
void _remember_list(sql::Db& conn, const std::vector<std::int64_t>& ids) {
    core::Json list = core::Json::array();
    for (std::int64_t id : ids) list.push_back(id);
    conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES ('assistant_last_list', ?)", list.dump());
}

// n is 1-based: with a stored list [41, 7, 93], n = 2 reads message 7. n below 1, n past the end,
// a non-integer entry or a deleted row all give nothing.
std::optional<MessageRow> _recall_item(sql::Db& conn, long long n) {
    auto raw = conn.query_text("SELECT value FROM meta WHERE key = 'assistant_last_list'");
    if (!raw || n < 1) return std::nullopt;
    core::Json list = core::Json::parse(*raw, nullptr, false);
    if (list.is_discarded() || !list.is_array() || static_cast<unsigned long long>(n) > list.size())
        return std::nullopt;
    const core::Json& id = list[static_cast<std::size_t>(n - 1)];
    if (!id.is_number_integer()) return std::nullopt;
    auto st = conn.prepare("SELECT * FROM messages WHERE id = ?");
    st.bind(1, id.get<std::int64_t>());
    if (!st.step()) return std::nullopt;
    return read_message(st);
}

// Grammar: an optional "/", a verb of letters from ACTION_VERBS (any case), at least one white
// space, digits, an optional ":", "-" or ",", and the rest as the argument. "Reply 2: sounds good"
// gives {"reply", 2, "sounds good"}, while "done2" gives nothing.
std::optional<Action> parse_action(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && t[i] == '/') ++i;
    std::size_t verb_start = i;
    while (i < t.size() && ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z'))) ++i;
    std::string verb = core::to_lower(t.substr(verb_start, i - verb_start));
    if (!in_list(verb, ACTION_VERBS)) return std::nullopt;
    std::size_t ws = i;
    while (i < t.size() && is_space(t[i])) ++i;
    if (i == ws) return std::nullopt;
    std::size_t num_start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == num_start) return std::nullopt;
    std::string_view digits = t.substr(num_start, i - num_start);
    // Past nine digits no list can reach: keep the largest value.
    long long n = digits.size() > 9 ? std::numeric_limits<long long>::max() : std::stoll(std::string(digits));
    while (i < t.size() && is_space(t[i])) ++i;
    if (i < t.size() && (t[i] == ':' || t[i] == '-' || t[i] == ',')) ++i;
    while (i < t.size() && is_space(t[i])) ++i;
    // The argument may be empty; each verb decides what that means.
    return Action{verb, n, std::string(t.substr(i))};
}

// Trailing "d"s are dropped, then only a plain decimal is accepted, else 1 day. "3d" gives 3 and
// "1.5d" gives 1.5, but "2 days" ends in "s", fails the grammar and gives 1.
double snooze_days(std::string_view arg) {
    std::string a = core::to_lower(arg);
    while (!a.empty() && a.back() == 'd') a.pop_back();
    std::string_view v = core::trim(a);
    // A plain decimal number: sign, digits with an optional fraction, optional exponent.
    std::size_t i = 0;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < v.size() && is_digit(v[i])) ++i, ++int_digits;
    if (i < v.size() && v[i] == '.') {
        ++i;
        while (i < v.size() && is_digit(v[i])) ++i, ++frac_digits;
    }
    bool ok = int_digits + frac_digits > 0;
    // The exponent is taken only when it has digits, so "1e" leaves i on the "e" and falls back to
    // 1.
    if (ok && i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < v.size() && (v[j] == '+' || v[j] == '-')) ++j;
        std::size_t exp_start = j;
        while (j < v.size() && is_digit(v[j])) ++j;
        if (j > exp_start) i = j;
    }
    if (!ok || i != v.size()) return 1;
    double days = std::strtod(std::string(v).c_str(), nullptr);
    if (std::isnan(days)) return 1;
    // Clamped to between 0.1 and 60 days: "90" gives 60, while "0" and "-5" give 0.1, and "1e999"
    // parses to infinity and gives 60.
    return std::max(0.1, std::min(60.0, days));
}

std::string handle_action(sql::Db& conn, std::string_view verb, long long n, std::string_view arg) {
    // A number that matches no stored list item answers kNoList, as does an unknown verb further
    // down.
    auto row = _recall_item(conn, n);
    if (!row) return std::string(kNoList);
    // The sender's name is preferred over the address, HTML-escaped for the answer.
    std::string who = h(!row->from_name.empty() ? row->from_name : row->from_addr);
    std::string v(verb);
    if (in_list(v, DONE_ALIASES)) v = "done";

    if (v == "done") {
        conn.run("UPDATE messages SET handled_at = ? WHERE id = ?", core::utcnow(), row->id);
        return "✅ Done: <b>" + who + "</b> — " + h(core::utf8_cut(row->subject, 60));
    }
    if (v == "snooze") {
        double days = snooze_days(arg);
        // Seconds are floored: 1.5 days gives 129600 s from now.
        long long until = core::unix_now() + static_cast<long long>(std::floor(days * 86400));
        conn.run("UPDATE messages SET snoozed_until = ? WHERE id = ?", core::utc_text(until), row->id);
        // {:g} prints 3 as "3" and 1.5 as "1.5".
        return "💤 Snoozed <b>" + who + "</b> for " + fmt::format("{:g}", days) + " day(s).";
    }
    if (v == "mute") {
        // Preferences are keyed by the lowercased address; INSERT OR REPLACE overwrites any
        // earlier preference for that sender.
        std::string addr = core::to_lower(row->from_addr);
        if (addr.empty()) return std::string(kNoMuteAddress);
        conn.run("INSERT OR REPLACE INTO sender_prefs(sender_addr, pref, created_at) VALUES (?, 'mute', ?)",
                 addr, core::utcnow());
        return "🔇 Muted <b>" + h(addr) +
               "</b> — they'll never alert or queue again. (Undo on the dashboard: Senders.)";
    }
    if (v == "reply") {
        std::string body(core::trim(arg));
        if (body.empty()) return std::string(kNoReplyText);
        // Nothing is sent yet: the draft waits for the next message to confirm or cancel,
        // replacing any earlier pending send.
        set_pending(PendingSend{PendingSend::Kind::Reply, row->id, "", "", "", body});
        return std::string(kReadyToSend) + "\nTo: " + who + " &lt;" + h(row->from_addr) +
               "&gt;\nSubject: " + h(preview_subject(row->subject)) + "\nFrom: <i>" + h(row->account) +
               "</i>\n\n" + h(body) + "\n\n" + std::string(kSendItQuestion);
    }
    if (v == "why") {
        auto stored = conn.query_text("SELECT decision FROM messages WHERE id = ?", row->id);
        // A missing or unparsable stored decision, or one that gives no text, answers kNoDecision.
        core::Json record = core::Json::parse(stored.value_or(""), nullptr, false);
        std::string text = record.is_discarded() ? "" : brain::why_text(record);
        return "❔ <b>" + who + "</b> — " + h(core::utf8_cut(row->subject, 60)) + "\n" +
               (text.empty() ? std::string(kNoDecision) : h(text));
    }
    return std::string(kNoList);
}

std::optional<std::string> handle_confirmation(sql::Db& conn, std::string_view text) {
    // With nothing pending, the message is handled as usual.
    auto p = pending();
    if (!p) return std::nullopt;
    std::string word = core::to_lower(core::trim(text));
    // Cleared before the word is checked, so any reply drops the draft: a confirm word sends it
    // once, a cancel word answers kCancelled, and anything else falls through to the normal
    // handling in handle_message.
    clear_pending();
    if (in_list(word, CONFIRM_WORDS)) {
        // A reply is sent from the stored message id; a new mail uses the stored account,
        // recipient and subject.
        sendmail::SendResult r = p->kind == PendingSend::Kind::Reply
                                     ? sendmail::send_reply(conn, p->msg_id, p->body)
                                     : sendmail::send_new(p->account, p->to, p->subject, p->body);
        return sent_answer(r);
    }
    if (in_list(word, CANCEL_WORDS)) return std::string(kCancelled);
    return std::nullopt;
}

// Order: pending confirmation, numbered action, slash command, then routing through the model,
// with HELP as the fallback.
std::optional<std::string> handle_message(sql::Db& conn, const std::string& text) {
    std::string t(core::trim(text));
    if (auto answer = handle_confirmation(conn, t)) return answer;

    if (auto action = parse_action(t)) {
        std::string verb = in_list(action->verb, DONE_ALIASES) ? std::string("done") : action->verb;
        return handle_action(conn, verb, action->n, action->arg);
    }

    if (!t.empty() && t[0] == '/') {
        std::string_view rest_all = std::string_view(t).substr(1);
        std::size_t sp = rest_all.find(' ');
        // With no space the whole rest is the command; "/search@bot stripe invoice" gives cmd
        // "search" and rest "stripe invoice".
        std::string cmd = core::to_lower(rest_all.substr(0, sp));
        if (auto at = cmd.find('@'); at != std::string::npos) cmd.resize(at);
        std::string rest = sp == std::string_view::npos ? "" : std::string(rest_all.substr(sp + 1));
        if (cmd == "start" || cmd == "help") return HELP;
        if (intents::Handler handler = intents::handler_for(cmd)) {
            // Slash commands pass their text as the query with a limit of 10.
            core::Json request = {{"query", rest}, {"limit", 10}};
            return handler(conn, request);
        }
    }

    // The untrimmed text goes to the model, and its answer must be a JSON object; anything else,
    // including a failed call, answers HELP.
    auto answer = llm::llm_call_raw(core::settings(), intents::intent_prompt(), text);
    if (!answer || !answer->is_object()) return HELP;
    std::string intent = "help";
    if (auto it = answer->find("intent"); it != answer->end())
        intent = it->is_string() ? it->get<std::string>() : it->dump();
    // The user's text is cut to 60 characters and escaped so the log entry stays one line.
    core::log("assistant: '" + log_safe(core::utf8_cut(text, 60)) + "' -> " + log_safe(intent));
    if (intents::Handler handler = intents::handler_for(intent)) return handler(conn, *answer);
    return HELP;
}

// Returns 1 when no chat id is set; a missing token throws out of run before the loop starts.
int run(const RunOptions& options) {
    std::string token = _token();
    std::string chat_id = _chat_id();
    if (chat_id.empty()) {
        std::cerr << kNoChatId << std::endl;
        return 1;
    }
    const auto& data_dir = core::paths().data_dir;
    std::filesystem::create_directories(data_dir);
    {
        // The pid file is truncated and holds this process's id; the scope closes it before the
        // loop.
        std::ofstream pid(data_dir / kPidFile, std::ios::trunc);
        pid << ::getpid();
    }
    install_signal_handlers();
    register_commands();
    core::log(kOnline);

    // The first start after install reads from the start: updates sent
    // while the assistant was down are answered.
    std::int64_t offset = 0;
    try {
        sql::Db conn = core::db();
        // Resumes after the last handled update when it is recent enough; a failed read is logged
        // and polling starts at 0.
        if (auto last = last_handled_update(conn)) offset = *last + 1;
    } catch (const std::exception& e) {
        core::log(std::string(kErrorPrefix) + core::short_error(e.what(), kErrorChars));
    }
    // -1 means no getUpdates has succeeded yet, so the final confirmation still runs.
    std::int64_t confirmed = -1;  // the offset of the last getUpdates Telegram accepted
    while (!g_stop) {
        try {
            net::Result<telegram::Reply> reply = net::make_error(net::ErrorKind::Network, "");
            {
                // A stop during the long poll ends the process at once: the
                // request itself confirms everything below its offset.
                IdleScope idle;
                reply =
                    telegram::get_updates(token, offset, options.poll_timeout_s, telegram::kLongPollTimeout);
            }
            // A transport error is logged and followed by the error pause.
            if (!reply) throw std::runtime_error(reply.error().text);
            if (!reply->json) throw std::runtime_error("getUpdates answer is not JSON");
            // A refusal (bad token, a webhook holding the updates) must not be
            // retried without the pause.
            if (reply->json->is_object() && reply->json->contains("ok") && !reply->ok())
                throw std::runtime_error("getUpdates refused: " + reply->description());
            // A successful answer confirms every update below the offset it was asked with.
            confirmed = offset;
            const core::Json& doc = *reply->json;
            if (!doc.is_object()) throw std::runtime_error("getUpdates answer is not an object");
            auto result = doc.find("result");
            // A missing or null result is an empty batch, and the next poll follows with no pause.
            if (result == doc.end() || result->is_null()) continue;
            if (!result->is_array()) throw std::runtime_error("getUpdates result is not a list");
            for (const core::Json& update : *result) {
                if (!update.is_object() || !update.contains("update_id") ||
                    !update.at("update_id").is_number_integer())
                    throw std::runtime_error("update without an update_id");
                std::int64_t update_id = update.at("update_id").get<std::int64_t>();
                // The offset moves past this update before it is handled, so an update whose
                // handling throws is not fetched again.
                offset = update_id + 1;
                handle_update(update, update_id, chat_id);
                // After a stop, the rest of the batch stays unconfirmed, and Telegram delivers it
                // again later.
                if (g_stop) break;
            }
        } catch (const std::exception& e) {
            core::log(std::string(kErrorPrefix) + core::short_error(e.what(), kErrorChars));
            // The pause ends early on a stop, so the loop exits and confirms what it handled.
            pause_unless_stopped(options.error_pause);
        }
    }
    // Stopped between or inside a batch: confirm what was handled, so that
    // Telegram does not deliver it again.
    if (offset > 0 && offset != confirmed)
        (void)telegram::get_updates(token, offset, 0, telegram::kCheckTimeout);
    return 0;
}

// Runs with the default RunOptions.
int main() {
    return run(RunOptions{});
}

}  // namespace ostrel::assistant
