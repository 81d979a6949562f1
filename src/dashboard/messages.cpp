// Single messages and the user's lists around them: reading (the full text
// and the attachment list fetched from the server on demand, read-only and
// without \Seen), attachment downloads, thread summaries and reply drafts
// through the model, snooze, handled, saved views, search, the events of a
// month, and per-sender mute/VIP preferences with VIP suggestions.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "core/body_crypto.h"
#include "core/config.h"
#include "core/store.h"
#include "core/text.h"
#include "core/time.h"
#include "dashboard/api.h"
#include "dashboard/common.h"
#include "dashboard/queries.h"
#include "mail/fetch/fetch.h"
#include "mail/message/bodystructure.h"
#include "mail/message/gmime.h"
#include "mail/message/store.h"
#include "mail/message/text.h"
#include "mail/sendmail/sendmail.h"
#include "triage/brain/brain.h"
#include "triage/llm/llm.h"

namespace ostrel::dashboard {

namespace {

// The full text kept for reading is far longer than the stored snippet.
constexpr std::size_t kFullTextCap = 100000;
// How much of a server error text is quoted back in a fetch failure reply, counted in UTF-8
// characters by core::utf8_cut.
constexpr std::size_t kFetchErrorChars = 200;
// Length of each thread member's preview in the reading pane, cut from the decoded snippet or,
// when that is empty, from the summary.
constexpr std::size_t kPreviewChars = 200;
// Each message in the summary prompt contributes at most this many characters of its decoded
// snippet.
constexpr std::size_t kSummaryEntryChars = 1500;
// Only the newest messages of a thread go to the model: a 12-message thread sends messages 4 to
// 11, while a 5-message thread sends all five.
constexpr std::size_t kSummaryMessages = 8;
// Saved view names are trimmed and then cut to this length before they act as the unique key, so
// two long names sharing their first 60 characters replace each other.
constexpr std::size_t kViewNameChars = 60;

// Error texts sent back through failure(); the client receives them as the reply's error.
constexpr std::string_view kGone = "message no longer on the server (moved or deleted)";
constexpr std::string_view kFetchFailed = "could not fetch from server: ";
constexpr std::string_view kNoAttachments = "no attachments recorded";
constexpr std::string_view kIndexOutOfRange = "attachment index out of range";
constexpr std::string_view kAttachmentGone = "attachment no longer on the server";
constexpr std::string_view kNoSummary = "the AI did not answer — check AI settings";
constexpr std::string_view kBadRequest = "bad request";

// System prompt for thread_summary; the user part it refers to is built there, with ME standing in
// for the author of every message outside INBOX.
constexpr std::string_view kThreadSummaryPrompt =
    "Summarize this email conversation for the reader (their own messages are marked ME) in 3-5 short plain "
    "sentences: what it's about, where it stands, and what — if anything — the reader still needs to do. "
    "Answer "
    "in English.";

// The database's own clock in the stored form.
constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";

// A missing key, a null column and a non-string value all give the empty string, so callers treat
// an absent value and empty text alike.
std::string text_of(const Json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every error this file returns goes through here, as the fail() payload inside a JSON reply.
Reply failure(std::string_view error) {
    return json_reply(fail(std::string(error)));
}

// A folder opened read-only on the account's server; logged out (errors
// ignored) when it goes out of scope, so every path closes the connection.
class ReadOnlyFolder {
  public:
    ReadOnlyFolder() = default;
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
    // Logs out only when connect succeeded, since session_ is filled only then; a logout error is
    // discarded.
    ~ReadOnlyFolder() {
        if (session_) (void)session_->logout();
    }

    // True as soon as a session is held, which lets look_up_attachments reuse the connection
    // fetch_full_text opened instead of logging in a second time.
    bool is_open() const { return session_.has_value(); }

    // Connects, logs in and EXAMINEs the folder; the error text when any of it fails.
    std::optional<std::string> open(const core::Account& account, const std::string& folder) {
        // When the connection fails, session_ stays empty, so the destructor has nothing to log
        // out.
        auto session = ::ostrel::fetch::connect(account);
        if (!session.ok()) return session.error().text;
        // The session is stored before EXAMINE runs, so a failed EXAMINE still ends with a logout
        // when the object goes out of scope.
        session_.emplace(std::move(session.value()));
        auto box = session_->examine(folder);
        if (!box.ok()) return box.error().text;
        return std::nullopt;
    }

    // The value of the first item whose key begins with `prefix`, over the answers for `uid`.
    // Nothing when the server sent no such item (the message is gone); throws on failure.
    std::optional<imap::Value> fetch(std::int64_t uid, const imap::FetchRequest& request,
                                     const std::vector<std::string>& prefixes) {
        // IMAP UIDs are positive 32-bit values; a stored 0 (also the default for a missing uid) or
        // anything above 4294967295 is answered as "gone" instead of being truncated by the cast.
        if (uid <= 0 || uid > 0xFFFFFFFFLL) return std::nullopt;  // no such UID can exist
        const auto want = static_cast<std::uint32_t>(uid);
        // The answer list can hold FETCH responses for other messages, which is why the loops
        // below match on uid.
        auto got = session_->uid_fetch_all(imap::UidSet::of({want}), request);
        if (!got.ok()) throw std::runtime_error(got.error().text);
        // The prefixes are tried in order across all answers, so an earlier prefix wins: download
        // takes an exact "BODY[2]" item before falling back to any "BODY[" item. NIL values are
        // skipped.
        for (const auto& prefix : prefixes)
            for (const auto& m : got.value())
                if (m.uid == want)
                    if (const imap::Value* v = m.item_with_prefix(prefix); v && !v->is_nil()) return *v;
        return std::nullopt;
    }

  private:
    std::optional<imap::Session> session_;
};

// The pointer leads into `accounts`, so that map has to outlive it; message_body and download keep
// their map as a local for the whole request.
const core::Account* find_account(const std::map<std::string, core::Account>& accounts,
                                  const std::string& name) {
    auto it = accounts.find(name);
    return it == accounts.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Reading

// The complete message from the server into body_full (and its invitations into events).
// The text, or nothing when the message is gone; throws on any other failure.
std::optional<std::string> fetch_full_text(sql::Db& conn, ReadOnlyFolder& folder,
                                           const core::Account& account, const Json& row) {
    // An open failure is thrown, and message_body's catch turns it into the "could not fetch"
    // reply carrying the cut error text.
    if (auto error = folder.open(account, text_of(row, "folder"))) throw std::runtime_error(*error);
    imap::FetchRequest request;
    request.bodies.emplace_back();  // BODY.PEEK[]: the whole message, \Seen untouched
    // A row without a uid reads as 0, which fetch answers with nothing, so the result is the
    // "gone" reply.
    auto raw = folder.fetch(row.value("uid", 0LL), request, {"BODY[]"});
    // An answer that is not a string literal is treated the same as no answer: the message counts
    // as gone.
    if (!raw || !raw->is_string()) return std::nullopt;
    auto message = mail::parse_message(raw->text);
    if (!message) throw std::runtime_error("the message does not parse");
    // The extracted text is capped at kFullTextCap characters and is what the caller shows; the
    // stored copy is its core::enc_body form.
    std::string text = mail::extract_text(message.get(), kFullTextCap);
    const long long id = row.at("id").get<long long>();
    // The body text and the invitations are written in one transaction that is committed only
    // after both writes have run.
    sql::Transaction tx(conn);
    conn.run("UPDATE messages SET body_full = ? WHERE id = ?", core::enc_body(text), id);
    mail::extract_calendar_events(conn, row.value("account", ""), message.get(), id);
    tx.commit();
    return text;
}

// The attachment list from the server's BODYSTRUCTURE, stored once (an empty list as "[]").
// Null on any failure; nothing is stored then.
Json look_up_attachments(sql::Db& conn, ReadOnlyFolder& folder, const core::Account& account,
                         const Json& row) {
    // Any exception ends in null and nothing is written, so the attachments column stays NULL and
    // the next read of the message asks the server again.
    try {
        // When fetch_full_text already ran in this request, its connection and EXAMINE are reused.
        if (!folder.is_open())
            if (auto error = folder.open(account, text_of(row, "folder"))) return nullptr;
        imap::FetchRequest request;
        request.bodystructure = true;
        auto structure = folder.fetch(row.value("uid", 0LL), request, {"BODYSTRUCTURE"});
        if (!structure || !structure->is_list()) return nullptr;
        // Even an empty list is stored (as "[]"), so a message without attachments is never looked
        // up a second time.
        const auto list = mail::attachments_json(mail::walk_bodystructure(&*structure));
        conn.run("UPDATE messages SET attachments = ? WHERE id = ?", list.dump(),
                 row.at("id").get<long long>());
        return list;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Parses without throwing; invalid JSON or any value that is not an array becomes an empty list.
Json stored_attachments(const std::string& stored) {
    Json list = Json::parse(stored, nullptr, false);
    return list.is_array() ? list : Json::array();
}

// Serves the stored text and attachment list, goes to the server only for what is missing, and
// adds the thread and the triage decision.
Reply message_body(Request& req) {
    const long long id = req.path_int("msg_id");
    auto conn = core::db();
    Json found =
        rows(conn,
             "SELECT id, account, folder, uid, thread_id, from_name, from_addr, to_addr, date_utc, subject, "
             "category, snippet, body_full, attachments, decision, text_sent_to FROM messages WHERE id = ?",
             {id});
    if (found.empty()) return failure(sendmail::kMessageNotFound);
    const Json& row = found[0];
    const std::string account_name = text_of(row, "account");
    bool is_full = !text_of(row, "body_full").empty();
    // The stored snippet is shown until body_full has been filled; both are stored encoded and are
    // decoded here.
    std::string body = core::dec_body(is_full ? text_of(row, "body_full") : text_of(row, "snippet"));

    const auto accounts = account_map();
    const core::Account* account = find_account(accounts, account_name);
    ReadOnlyFolder folder;  // one connection serves the full text and the attachment list
    // The full text is fetched at most once per message: once body_full is stored, the full flag
    // has nothing left to do.
    if (req.flag("full") && !is_full) {
        // A missing account fails the request only when full text is asked for; otherwise the
        // snippet is still served and attachments stay null.
        if (!account) return failure("account '" + account_name + "' not configured");
        try {
            auto text = fetch_full_text(conn, folder, *account, row);
            if (!text) return failure(kGone);
            body = std::move(*text);
            is_full = true;
        } catch (const std::exception& e) {
            return failure(std::string(kFetchFailed) + core::utf8_cut(e.what(), kFetchErrorChars));
        }
    }

    // Null tells the client the list is unknown: nothing was stored and either the account is
    // missing or the server lookup failed.
    Json attachments = nullptr;
    // Any stored text, including "[]", is used as it is, without a server round trip.
    if (row.at("attachments").is_string())
        attachments = stored_attachments(text_of(row, "attachments"));
    else if (account)
        attachments = look_up_attachments(conn, folder, *account, row);

    Json thread = Json::array();
    // Duplicates are left out, and a thread of one gives an empty array, so the pane shows a
    // thread only when there are at least two messages.
    if (const std::string thread_id = text_of(row, "thread_id"); !thread_id.empty()) {
        Json members =
            rows(conn,
                 "SELECT id, from_name, from_addr, date_utc, folder, snippet, summary FROM messages "
                 "WHERE thread_id = ? AND dup_of IS NULL ORDER BY date_utc, id",
                 {thread_id});
        if (members.size() > 1) {
            for (auto& m : members) {
                std::string preview = core::dec_body(text_of(m, "snippet"));
                if (preview.empty()) preview = text_of(m, "summary");
                m.erase("snippet");
                m.erase("summary");
                m["preview"] = core::utf8_cut(preview, kPreviewChars);
            }
            thread = std::move(members);
        }
    }
    // The database is not needed from here on; only settings and the decision are read.
    conn.close();

    const Json decision = decision_of(row);
    // maybe_truncated is set when the snippet reaches within 100 characters of the model's body
    // cap: with a cap of 4000, a snippet of 3900 or more characters counts.
    const long long cap = core::setting_int(core::settings(), "llm.max_body_chars");
    const bool maybe_truncated = !is_full && static_cast<long long>(core::utf8_length(body)) >= cap - 100;
    // For spam the attachment list is always sent as empty, whatever is stored.
    return json_reply(ok({{"from_name", row.at("from_name")},
                          {"from_addr", row.at("from_addr")},
                          {"to_addr", row.at("to_addr")},
                          {"date_utc", row.at("date_utc")},
                          {"subject", row.at("subject")},
                          {"body", body},
                          {"is_full", is_full},
                          {"attachments", text_of(row, "category") == "spam" ? Json::array() : attachments},
                          {"thread", thread},
                          {"maybe_truncated", maybe_truncated},
                          {"decision", decision},
                          {"why", decision.is_null() ? Json(nullptr) : Json(brain::why_chip(decision))},
                          {"why_text", decision.is_null() ? Json(nullptr) : Json(brain::why_text(decision))},
                          {"text_sent_to", row.at("text_sent_to")}}));
}

// A content type from the store is outside input: only a plain type/subtype goes into the header.
std::string safe_content_type(const std::string& type) {
    // A part passes only when it is non-empty and made of letters, digits and the listed symbols.
    const auto token = [](std::string_view s) {
        if (s.empty()) return false;
        for (unsigned char c : s)
            if (!(std::isalnum(c) ||
                  std::string_view("!#$&-^_.+").find(static_cast<char>(c)) != std::string_view::npos))
                return false;
        return true;
    };
    // "text/html" passes unchanged; "text/html; charset=x" (because of ';' and the space) and
    // "text/" (empty subtype) both become application/octet-stream.
    const auto slash = type.find('/');
    if (slash == std::string::npos || !token(std::string_view(type).substr(0, slash)) ||
        !token(std::string_view(type).substr(slash + 1)))
        return "application/octet-stream";
    return type;
}

// Streams one attachment, picked by its position in the stored list, fetching only its MIME
// section from the server.
Reply download(Request& req) {
    const long long id = req.path_int("msg_id");
    const long long idx = req.path_int("idx");
    Json found = q("SELECT account, folder, uid, attachments FROM messages WHERE id = ?", {id});
    // A NULL or empty attachments column fails here; a stored "[]" passes this check and then
    // fails the index check below.
    if (found.empty() || text_of(found[0], "attachments").empty()) return failure(kNoAttachments);
    const Json& row = found[0];
    const Json list = stored_attachments(text_of(row, "attachments"));
    if (idx < 0 || idx >= static_cast<long long>(list.size())) return failure(kIndexOutOfRange);
    const Json& desc = list[static_cast<std::size_t>(idx)];
    // An entry that is not an object yields empty fields, so the name, type and encoding fall back
    // to their defaults below.
    const auto field = [&](const char* key) { return desc.is_object() ? text_of(desc, key) : std::string(); };
    const std::string section = field("s");

    const auto accounts = account_map();
    const core::Account* account = find_account(accounts, text_of(row, "account"));
    if (!account) return failure(kAccountNotConfigured);

    // A connection or fetch failure is not an expected answer here: it ends the request with 500.
    ReadOnlyFolder folder;
    if (auto error = folder.open(*account, text_of(row, "folder"))) throw std::runtime_error(*error);
    imap::FetchRequest request;
    request.bodies.emplace_back().section = section;
    // The second prefix catches a body item whose section the server names differently from the
    // requested "BODY[" + section + "]".
    auto value = folder.fetch(row.value("uid", 0LL), request, {"BODY[" + section + "]", "BODY["});
    if (!value || !value->is_string()) return failure(kAttachmentGone);

    // Unnamed parts are saved as attachment-<idx>, for example attachment-2.
    std::string name = field("n");
    if (name.empty()) name = "attachment-" + std::to_string(idx);
    const std::string type = field("t");
    // The status, content type, body decoded from the part's transfer encoding ("e"), and headers
    // set just below.
    Reply reply{200,
                type.empty() ? "application/octet-stream" : safe_content_type(type),
                mail::decode_transfer_encoding(value->text, field("e")),
                {}};
    // Never rendered as the dashboard's page: saved as a file, and sandboxed should a browser show it.
    reply.headers = {{"Content-Disposition", "attachment; filename*=UTF-8''" + percent_encode(name)},
                     {"Content-Security-Policy", "sandbox"}};
    return reply;
}

// ---------------------------------------------------------------------------------------------
// Model help

Reply thread_summary(Request& req) {
    const long long id = req.path_int("msg_id");
    auto conn = core::db();
    // Both queries share these columns, so the lone-message fallback row has the same fields as
    // the thread rows.
    const std::string columns = "id, folder, from_name, from_addr, date_utc, snippet";
    Json found = rows(conn, "SELECT subject, thread_id, " + columns + " FROM messages WHERE id = ?", {id});
    if (found.empty()) return failure(sendmail::kMessageNotFound);
    const Json& row = found[0];
    Json thread = Json::array();
    if (const std::string thread_id = text_of(row, "thread_id"); !thread_id.empty())
        thread = rows(conn,
                      "SELECT " + columns +
                          " FROM messages WHERE thread_id = ? AND dup_of IS NULL ORDER BY date_utc, id",
                      {thread_id});
    conn.close();  // the model may take minutes
    // Without a thread id, or with no matching rows, the message is summarized on its own.
    if (thread.empty()) thread.push_back(row);

    std::string joined;
    const std::size_t first = thread.size() > kSummaryMessages ? thread.size() - kSummaryMessages : 0;
    for (std::size_t i = first; i < thread.size(); ++i) {
        const Json& m = thread[i];
        std::string author = "ME";
        // Only INBOX messages are credited to their sender, falling back to the address when the
        // name is empty; every other folder counts as the reader's own.
        if (text_of(m, "folder") == "INBOX") {
            author = text_of(m, "from_name");
            if (author.empty()) author = text_of(m, "from_addr");
        }
        if (i > first) joined += "\n---\n";
        // The stored timestamp is cut to 16 characters, i.e. down to the minute.
        joined += author + " on " + core::utf8_cut(text_of(m, "date_utc"), 16) + ":\n" +
                  core::utf8_cut(core::dec_body(text_of(m, "snippet")), kSummaryEntryChars);
    }
    const std::string user = "Subject: " + text_of(row, "subject") + "\n\n" + joined;
    const core::Json settings = core::settings();
    // Checked before anything is sent, so a local-only setup gets its refusal text instead of a
    // call.
    if (auto refusal = llm::local_only_refusal(settings)) return failure(*refusal);
    llm::CallInfo call;
    // The last argument is the number of messages in the prompt; call records whether the model
    // was local and its host.
    auto summary = llm::llm_chat(settings, kThreadSummaryPrompt, user, false, 0, thread.size() - first, &call);
    // The marking runs before the answer is checked, so a failed or empty summary still records
    // where the text went.
    if (!call.local) {
        // The reading pane tells which messages' text went to a model elsewhere.
        auto marked = core::db();
        sql::Transaction tx(marked);
        for (std::size_t i = first; i < thread.size(); ++i)
            marked.run("UPDATE messages SET text_sent_to = ? WHERE id = ?", call.host, thread[i].value("id", 0LL));
        tx.commit();
    }
    if (!summary || summary->empty()) return failure(kNoSummary);
    return json_reply(ok({{"summary", *summary}, {"messages", thread.size()}}));
}

// Returns the stored draft marked cached unless force is set; only a new draft is produced by
// brain::draft_reply, which gets the open connection.
Reply reply_draft(Request& req) {
    const long long id = req.path_int("msg_id");
    auto conn = core::db();
    Json found = rows(conn, "SELECT draft FROM messages WHERE id = ?", {id});
    if (found.empty()) return failure(sendmail::kMessageNotFound);
    const std::string stored = text_of(found[0], "draft");
    if (!stored.empty() && !req.flag("force"))
        return json_reply(ok({{"draft", core::dec_body(stored)}, {"cached", true}}));
    if (auto refusal = llm::local_only_refusal(core::settings())) return failure(*refusal);
    auto draft = brain::draft_reply(conn, id);
    if (!draft || draft->empty()) return failure(kNoDraft);
    return json_reply(ok({{"draft", *draft}}));
}

// ---------------------------------------------------------------------------------------------
// Snooze and handled

Reply snooze(Request& req) {
    const long long id = req.path_int("msg_id");
    // Days are clamped: 0.05 becomes 0.1 (2.4 hours) and 90 becomes 60; a missing days throws from
    // at().
    const double days = std::clamp(req.body.at("days").get<double>(), 0.1, 60.0);
    // Converted to whole seconds: 1.5 days gives 129600 seconds added to the current time.
    const std::string until = core::utc_text(core::unix_now() + std::llround(days * 86400));
    auto conn = core::db();
    conn.run("UPDATE messages SET snoozed_until = ? WHERE id = ?", until, id);
    return json_reply(ok({{"until", until}}));
}

// snoozed_until and kNow share one text format, so the string comparison orders them as times.
Reply snoozed(Request&) {
    return json_reply(
        q(std::string("SELECT id, account, from_name, from_addr, subject, summary, snoozed_until "
                      "FROM messages WHERE snoozed_until > ") +
          kNow + " ORDER BY snoozed_until, id LIMIT 100"));
}

// Clears the snooze without checking that the message exists or was snoozed; the reply is ok
// either way.
Reply unsnooze(Request& req) {
    auto conn = core::db();
    conn.run("UPDATE messages SET snoozed_until = NULL WHERE id = ?", req.path_int("msg_id"));
    return json_reply(ok());
}

// Marks the given row and every row whose dup_of points at it; marking a copy leaves its original
// alone.
Reply handled(Request& req) {
    const long long id = req.path_int("msg_id");
    auto conn = core::db();
    // Set once: marking it again (another tab, a second click) keeps the first time.
    conn.run("UPDATE messages SET handled_at = COALESCE(handled_at, ?) WHERE id = ? OR dup_of = ?",
             core::utcnow(), id, id);
    return json_reply(ok());
}

// ---------------------------------------------------------------------------------------------
// Saved views and search

Reply views(Request&) {
    return json_reply(q("SELECT * FROM saved_views ORDER BY name"));
}

Reply save_view(Request& req) {
    // Trimmed first, so surrounding spaces never make a second view with the same name.
    const std::string name = core::utf8_cut(core::trim(req.text("name")), kViewNameChars);
    auto conn = core::db();
    // The upsert is keyed on name and leaves created_at as it was at the first save.
    conn.run(
        "INSERT INTO saved_views(name, query, account, category, created_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(name) DO UPDATE SET query = excluded.query, account = excluded.account, "
        "category = excluded.category",
        name, req.text("query"), req.text("account"), req.text("category"), core::utcnow());
    return json_reply(ok());
}

Reply delete_view(Request& req) {
    auto conn = core::db();
    // Deleting an id that does not exist still answers ok.
    conn.run("DELETE FROM saved_views WHERE id = ?", req.path_int("view_id"));
    return json_reply(ok());
}

// Every white-space separated piece as one quoted phrase of the full-text index, all required.
std::string fts_expression(const std::string& query) {
    // Drops every double quote so no piece can close its phrase: `foo  "bar baz` becomes `"foo"
    // "bar" "baz"`.
    std::string expr, piece;
    const auto flush = [&] {
        if (piece.empty()) return;
        if (!expr.empty()) expr += ' ';
        expr += '"' + piece + '"';
        piece.clear();
    };
    for (char c : query) {
        if (c == '"') continue;
        // These six ASCII whitespace characters end a piece; runs of them give no empty phrases
        // because flush skips an empty piece.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
            flush();
        else
            piece += c;
    }
    flush();
    return expr;
}

Reply search(Request& req) {
    const std::string expr = fts_expression(req.text("q"));
    // A query made only of spaces and quotes gives an empty list without touching the database.
    if (expr.empty()) return json_reply(Json::array());
    // The FTS expression is the first bound parameter; each filter appends an AND clause together
    // with its argument before the ordering is added.
    std::string sql = queries::kSearch;
    std::vector<Json> args = {expr};
    if (auto v = req.text("account"); !v.empty()) sql += " AND m.account = ?", args.push_back(v);
    if (auto v = req.text("category"); !v.empty()) sql += " AND m.category = ?", args.push_back(v);
    if (auto v = req.text("after"); !v.empty()) sql += " AND m.date_utc >= ?", args.push_back(v);
    if (auto v = req.text("before"); !v.empty()) {
        // A bare YYYY-MM-DD is extended to that day's last second, so results are not cut off at
        // its midnight.
        if (core::utf8_length(v) == 10) v += "T23:59:59Z";  // a bare date: up to its last second
        sql += " AND m.date_utc < ?", args.push_back(v);
    }
    // Leaves out both messages whose list is unknown (NULL) and those stored as "[]".
    if (req.flag("has_attach")) sql += " AND m.attachments IS NOT NULL AND m.attachments <> '[]'";
    sql += queries::kSearchOrder;
    Json hits = q(sql, args);
    // Adds to each hit the link that opens the message.
    add_open_urls(hits);
    return json_reply(hits);
}

Reply events(Request& req) {
    // A missing year or month throws from at().
    const long long year = req.query.at("year").get<long long>();
    const long long month = req.query.at("month").get<long long>();
    // Builds YYYY-MM-DD for the first of a month; the 48-byte buffer has room for any long long.
    const auto first_of = [](long long y, long long m) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%04lld-%02lld-01", y, m);
        return std::string(buf);
    };
    const std::string start = first_of(year, month);
    // The range is half-open; December ends at January 1 of the next year, so month 12 of year 7
    // runs up to "0008-01-01".
    const std::string end = month == 12 ? first_of(year + 1, 1) : first_of(year, month + 1);
    return json_reply(
        q("SELECT * FROM events WHERE dtstart >= ? AND dtstart < ? ORDER BY dtstart, id", {start, end}));
}

// ---------------------------------------------------------------------------------------------
// Sender preferences

Reply set_sender_pref(Request& req) {
    // Stored lowercased and trimmed, so preferences and the VIP list are matched without regard to
    // letter case.
    const std::string addr = core::to_lower(core::trim(req.text("addr")));
    const std::string pref = req.text("pref");
    // Only these three values are accepted; anything else, or an empty address, fails before
    // anything is written.
    if (addr.empty() || (pref != "mute" && pref != "vip" && pref != "clear")) return failure(kBadRequest);
    {
        // The block closes and commits the database work before alerts.yaml is edited.
        auto conn = core::db();
        sql::Transaction tx(conn);
        // Delete then insert keeps at most one preference per sender; "clear" only deletes.
        conn.run("DELETE FROM sender_prefs WHERE sender_addr = ?", addr);
        if (pref != "clear")
            conn.run("INSERT INTO sender_prefs(sender_addr, pref, created_at) VALUES (?, ?, ?)", addr, pref,
                     core::utcnow());
        tx.commit();
    }
    // The alert rules' VIP list follows: that exact address leaves it in any letter case, and a VIP joins it.
    Json file = core::load_yaml("alerts.yaml");
    // A missing or malformed file starts as an empty object, and the other keys of the file are
    // written back unchanged.
    if (!file.is_object()) file = Json::object();
    Json previous = file.contains("vip_senders") ? file["vip_senders"] : Json::array();
    // A single scalar entry is wrapped into a list, and null becomes an empty list.
    if (!previous.is_array()) previous = previous.is_null() ? Json::array() : Json::array({previous});
    Json vips = Json::array();
    for (const auto& entry : previous)
        if (!(entry.is_string() && core::to_lower(entry.get<std::string>()) == addr)) vips.push_back(entry);
    if (pref == "vip") vips.push_back(addr);
    file["vip_senders"] = vips;
    core::save_yaml("alerts.yaml", file);
    return json_reply(ok({{"pref", pref}}));
}

// rowid breaks ties between preferences saved in the same second.
Reply sender_prefs(Request&) {
    return json_reply(
        q("SELECT sender_addr, pref, created_at FROM sender_prefs ORDER BY created_at DESC, rowid DESC"));
}

// Suggests up to 8 senders of personal or client INBOX mail, not duplicates and with no preference
// yet, answered at least twice, ordered by reply count.
Reply suggest_vips(Request&) {
    Json groups =
        q("SELECT lower(COALESCE(m.from_addr, '')) AS addr, MAX(m.from_name) AS name, COUNT(*) AS msgs, "
          "SUM(CASE WHEN m.replied = 1 THEN 1 ELSE 0 END) AS replied FROM messages m "
          "WHERE m.dup_of IS NULL AND m.folder = 'INBOX' AND m.category IN ('personal', 'client') "
          "AND NOT EXISTS (SELECT 1 FROM sender_prefs p WHERE p.sender_addr = lower(COALESCE(m.from_addr, "
          "''))) "
          "GROUP BY lower(COALESCE(m.from_addr, '')) "
          "HAVING SUM(CASE WHEN m.replied = 1 THEN 1 ELSE 0 END) >= 2 ORDER BY replied DESC LIMIT 8");
    std::vector<std::string> vips;
    const Json rules = core::alert_rules();
    // The VIP entries are lowercased once here so the substring test below ignores letter case.
    for (const auto& v : rules["vip_senders"])
        if (v.is_string()) vips.push_back(core::to_lower(v.get<std::string>()));
    Json out = Json::array();
    for (auto& g : groups) {
        const std::string addr = text_of(g, "addr");
        // An entry that is only part of an address (a domain) covers every address that holds it.
        const bool covered = std::any_of(vips.begin(), vips.end(), [&](const std::string& v) {
            return addr.find(v) != std::string::npos;
        });
        if (!covered) out.push_back(std::move(g));
    }
    return json_reply(out);
}

}  // namespace

// Appends this file's endpoints, each pairing method, path, description, path and query fields,
// body kind, schema name, body fields and handler.
void add_message_routes(std::vector<Route>& r) {
    // Shared by every per-message route: an integer path parameter that must be present.
    const Field msg_id{"msg_id", FieldType::integer, true};
    r.push_back({"GET",
                 "/api/messages/{msg_id}/body",
                 "The message to read; full=true fetches the complete text from the server once (read-only)",
                 {msg_id},
                 {{"full", FieldType::boolean, false, false}},
                 BodyKind::none,
                 {},
                 {},
                 message_body});
    r.push_back({"POST",
                 "/api/messages/{msg_id}/thread_summary",
                 "A model summary of the conversation",
                 {msg_id},
                 {},
                 BodyKind::none,
                 {},
                 {},
                 thread_summary});
    r.push_back({"GET",
                 "/api/messages/{msg_id}/attachments/{idx}/download",
                 "One attachment's bytes, fetched from the server and decoded",
                 {msg_id, {"idx", FieldType::integer, true}},
                 {},
                 BodyKind::none,
                 {},
                 {},
                 download});
    r.push_back({"POST",
                 "/api/messages/{msg_id}/draft",
                 "A reply draft by the model (the stored one unless force)",
                 {msg_id},
                 {{"force", FieldType::boolean, false, false}},
                 BodyKind::none,
                 {},
                 {},
                 reply_draft});
    // days is required and taken as a real number; the handler clamps it to the range the
    // description gives.
    r.push_back({"POST",
                 "/api/messages/{msg_id}/snooze",
                 "Hides the message for 0.1 to 60 days",
                 {msg_id},
                 {},
                 BodyKind::json,
                 "SnoozeIn",
                 {{"days", FieldType::real, true}},
                 snooze});
    r.push_back({"GET",
                 "/api/snoozed",
                 "Snoozed messages, the soonest to wake first (at most 100)",
                 {},
                 {},
                 BodyKind::none,
                 {},
                 {},
                 snoozed});
    r.push_back({"POST",
                 "/api/messages/{msg_id}/unsnooze",
                 "Wakes the message now",
                 {msg_id},
                 {},
                 BodyKind::none,
                 {},
                 {},
                 unsnooze});
    r.push_back({"POST",
                 "/api/messages/{msg_id}/handled",
                 "Marks the message and its copies handled",
                 {msg_id},
                 {},
                 BodyKind::none,
                 {},
                 {},
                 handled});
    r.push_back({"GET", "/api/views", "Saved searches by name", {}, {}, BodyKind::none, {}, {}, views});
    r.push_back({"POST",
                 "/api/views",
                 "Saves a search under a name (the same name replaces it)",
                 {},
                 {},
                 BodyKind::json,
                 "ViewIn",
                 {{"name", FieldType::text, true},
                  {"query", FieldType::text, false, ""},
                  {"account", FieldType::text, false, ""},
                  {"category", FieldType::text, false, ""}},
                 save_view});
    r.push_back({"DELETE",
                 "/api/views/{view_id}",
                 "Deletes a saved search",
                 {{"view_id", FieldType::integer, true}},
                 {},
                 BodyKind::none,
                 {},
                 {},
                 delete_view});
    r.push_back({"GET",
                 "/api/search",
                 "Full-text search, every word required, newest first (at most 100)",
                 {},
                 {{"q", FieldType::text, true},
                  {"account", FieldType::text},
                  {"category", FieldType::text},
                  {"after", FieldType::text},
                  {"before", FieldType::text},
                  {"has_attach", FieldType::boolean, false, false}},
                 BodyKind::none,
                 {},
                 {},
                 search});
    r.push_back({"GET",
                 "/api/events",
                 "Calendar events of one month",
                 {},
                 {{"year", FieldType::integer, true}, {"month", FieldType::integer, true}},
                 BodyKind::none,
                 {},
                 {},
                 events});
    // The handler validates pref itself, because the field only declares it as required text.
    r.push_back({"POST",
                 "/api/senders/pref",
                 "Mutes, marks VIP or clears a sender",
                 {},
                 {},
                 BodyKind::json,
                 "SenderPrefIn",
                 {{"addr", FieldType::text, true}, {"pref", FieldType::text, true}},
                 set_sender_pref});
    r.push_back({"GET",
                 "/api/senders/prefs",
                 "Sender preferences, newest first",
                 {},
                 {},
                 BodyKind::none,
                 {},
                 {},
                 sender_prefs});
    r.push_back({"GET",
                 "/api/senders/suggest_vips",
                 "People often answered who are not VIPs yet",
                 {},
                 {},
                 BodyKind::none,
                 {},
                 {},
                 suggest_vips});
}

}  // namespace ostrel::dashboard
