/*
 * Stores fetched messages in two halves. prepare_message parses the raw bytes with GMime and
 * extracts header fields, the encrypted snippet, attachment JSON and invitations without touching
 * the database. write_message and write_messages then insert the messages row, link a
 * cross-account duplicate by Message-ID, upsert events rows and count the sender. Sender counts
 * merge per (account, sender) in SenderTally, and apply() writes them as sender_stats upserts.
 * write_messages uses multi-row inserts when the whole batch belongs to one account and falls back
 * to write_message per message otherwise.
 */
#include "mail/message/store.h"

#include <algorithm>

#include "core/body_crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "mail/message/bodystructure.h"
#include "mail/message/ics.h"
#include "mail/message/text.h"

namespace ostrel::mail {
namespace {

// Both sides are lowered on each comparison, so "\SEEN" matches "\Seen".
bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
    for (const auto& f : flags)
        if (core::to_lower(f) == core::to_lower(flag)) return true;
    return false;
}

// On conflict cnt, unread and total_size are added to the stored values, and first_date (?6) keeps
// its stored value. list_unsubscribe is replaced only by a non-empty one.
void update_sender_stats(sql::Db& conn, const std::string& account, const std::string& from_addr,
                         long long cnt, long long unread, const std::optional<std::string>& first_date,
                         const std::optional<std::string>& last_date, long long total_size,
                         const std::string& list_unsubscribe) {
    // last_date keeps the larger of old and new as text, a missing one counting as "".
    conn.run(
        "INSERT INTO sender_stats(account, sender_addr, sender_domain, cnt, unread, first_date, last_date, "
        "total_size, list_unsubscribe) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT(account, sender_addr) DO UPDATE SET cnt = cnt + ?4, unread = unread + ?5, "
        "last_date = CASE WHEN COALESCE(?7, '') > COALESCE(last_date, '') THEN ?7 ELSE last_date END, "
        "total_size = COALESCE(total_size, 0) + ?8, "
        "list_unsubscribe = CASE WHEN ?9 <> '' THEN ?9 ELSE list_unsubscribe END",
        account, from_addr, core::domain_of(from_addr), static_cast<std::int64_t>(cnt),
        static_cast<std::int64_t>(unread), first_date, last_date, static_cast<std::int64_t>(total_size),
        list_unsubscribe);
}

// Compares as text, which orders the fixed-form UTC strings by time; a missing date counts as "",
// so any date is later than none.
bool later_date(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.value_or("") > b.value_or("");
}

}  // namespace

std::optional<std::string> date_to_utc(std::string_view header_value) {
    auto t = parse_date(header_value);
    if (!t) return std::nullopt;
    // Year 1..9999 only: anything else is not a date a person sent.
    if (*t < -62135596800LL || *t > 253402300799LL) return std::nullopt;
    return core::utc_text(*t);
}

std::vector<IcsEvent> calendar_events(GMimeMessage* message) {
    std::vector<IcsEvent> events;
    if (!message) return events;
    // The visitor always returns true, so every part is seen. Parts that cannot be decoded or are
    // empty are skipped, and bytes are made valid UTF-8 before parsing.
    walk_parts(g_mime_message_get_mime_part(message), [&](GMimePart* part) {
        if (content_type_of(GMIME_OBJECT(part)) != "text/calendar") return true;
        auto bytes = decoded_content(part);
        if (!bytes || bytes->empty()) return true;
        for (auto& ev : parse_ics(core::valid_utf8(*bytes))) events.push_back(std::move(ev));
        return true;
    });
    return events;
}

void store_calendar_events(sql::Db& conn, const std::string& account, const std::vector<IcsEvent>& events,
                           std::int64_t row_id) {
    for (const auto& ev : events) {
        // All UID-less events of one message share the key "noid-<row_id>", so each upsert
        // replaces the previous one. On conflict organizer and msg_id keep their stored values.
        std::string uid = ev.uid.empty() ? "noid-" + std::to_string(row_id) : ev.uid;
        conn.run(
            "INSERT INTO events(account, ics_uid, summary, dtstart, dtend, location, organizer, msg_id, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(account, ics_uid) DO UPDATE SET summary = excluded.summary, "
            "dtstart = excluded.dtstart, dtend = excluded.dtend, location = excluded.location",
            account, uid, ev.summary.empty() ? std::string("(no title)") : ev.summary, ev.dtstart, ev.dtend,
            ev.location, ev.organizer, row_id, core::utcnow());
    }
}

void extract_calendar_events(sql::Db& conn, const std::string& account, GMimeMessage* message,
                             std::int64_t row_id) {
    store_calendar_events(conn, account, calendar_events(message), row_id);
}

// The key joins account and address with a NUL byte. For example, two messages from one sender
// with seen 1 then 0 and sizes 100 then unknown give cnt 2, unread 1, total_size 100.
void SenderTally::add(const PreparedMessage& m) {
    std::string key = m.account;
    key += '\0';
    key += m.from_addr;
    auto [it, fresh] = index_.try_emplace(std::move(key), senders_.size());
    if (fresh) {
        Sender s;
        s.account = m.account;
        s.addr = m.from_addr;
        // first_date is set only at first appearance, just as the upsert keeps the stored
        // first_date.
        s.first_date = s.last_date = m.date_utc;
        s.list_unsubscribe = m.list_unsubscribe;
        senders_.push_back(std::move(s));
    } else {
        Sender& s = senders_[it->second];
        if (later_date(m.date_utc, s.last_date)) s.last_date = m.date_utc;
        if (!m.list_unsubscribe.empty()) s.list_unsubscribe = m.list_unsubscribe;
    }
    Sender& s = senders_[it->second];
    ++s.cnt;
    // seen is 0 or 1, so this adds 1 only for unread messages.
    s.unread += 1 - m.seen;
    s.total_size += m.size.value_or(0);
}

// Writes one upsert per sender in first-appearance order, then clears both containers so the tally
// can be reused.
void SenderTally::apply(sql::Db& conn) {
    for (const auto& s : senders_)
        update_sender_stats(conn, s.account, s.addr, s.cnt, s.unread, s.first_date, s.last_date, s.total_size,
                            s.list_unsubscribe);
    senders_.clear();
    index_.clear();
}

PreparedMessage prepare_message(const IncomingMessage& in) {
    auto message = parse_message(in.raw);
    GMimeObject* obj = message ? GMIME_OBJECT(message.get()) : nullptr;
    PreparedMessage out;
    out.account = in.account;
    out.folder = in.folder;
    out.uid = in.uid;
    out.size = in.size;
    out.count_sender = in.count_sender;

    // An absent Message-ID gives "", which write_message never links as a duplicate.
    out.message_id = std::string(core::trim(core::valid_utf8(header(obj, "Message-ID").value_or(""))));

    // Only the first mailbox of From is kept, its address lowered so sender keys match across
    // case.
    auto from = parse_addresses(decode_hdr(header(obj, "From").value_or("")));
    if (!from.empty()) {
        out.from_name = from[0].name;
        out.from_addr = core::to_lower(from[0].addr);
    }

    std::string to_addr;
    for (const auto& a : parse_addresses(decode_hdr(header(obj, "To").value_or("")))) {
        if (!to_addr.empty()) to_addr += ", ";
        to_addr += a.addr;
        // Stops at 4 × kToMax = 1200 bytes; utf8_cut then cuts to kToMax.
        if (to_addr.size() > kToMax * 4) break;  // enough to cut from
    }
    out.to_addr = core::utf8_cut(to_addr, kToMax);

    out.subject = core::utf8_cut(decode_hdr(header(obj, "Subject").value_or("")), kSubjectMax);
    if (auto d = header(obj, "Date")) out.date_utc = date_to_utc(*d);
    out.seen = has_flag(in.flags, "\\Seen") ? 1 : 0;
    out.snippet = core::enc_body(extract_text(message.get(), in.cap));
    out.list_unsubscribe =
        core::utf8_cut(core::valid_utf8(header(obj, "List-Unsubscribe").value_or("")), kListUnsubscribeMax);
    // Without a parsed message, the thread falls back to the Message-ID.
    out.thread_id = message ? core::valid_utf8(thread_id_of(message.get(), out.message_id)) : out.message_id;

    // Any exception from walking the structure or dumping the JSON leaves attachments unknown
    // rather than failing the message.
    if (in.bodystructure) {
        try {
            out.attachments = attachments_json(walk_bodystructure(in.bodystructure)).dump();
        } catch (const std::exception&) {
            out.attachments.reset();
        }
    }
    out.events = calendar_events(message.get());
    return out;
}

// dup_of is the lowest id of a non-duplicate row with the same Message-ID in another account. The
// row id is read back afterwards, so an existing (account, folder, uid) row yields its own id, and
// a missing row yields 0.
std::int64_t write_message(sql::Db& conn, const PreparedMessage& m, SenderTally* tally) {
    std::optional<std::int64_t> dup_of;
    if (!m.message_id.empty())
        dup_of = conn.query_int(
            "SELECT id FROM messages WHERE message_id = ? AND account <> ? AND dup_of IS NULL ORDER BY id LIMIT 1",
            m.message_id, m.account);

    conn.run(
        "INSERT INTO messages(account, folder, uid, message_id, thread_id, dup_of, from_addr, from_name, to_addr, "
        "subject, date_utc, size, seen, list_unsubscribe, snippet, attachments, fetched_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account, folder, uid) DO NOTHING",
        m.account, m.folder, static_cast<std::int64_t>(m.uid), m.message_id, m.thread_id, dup_of, m.from_addr,
        m.from_name, m.to_addr, m.subject, m.date_utc, m.size, m.seen, m.list_unsubscribe, m.snippet, m.attachments,
        core::utcnow());
    std::int64_t row_id =
        conn.query_int("SELECT id FROM messages WHERE account = ? AND folder = ? AND uid = ?", m.account, m.folder,
                       static_cast<std::int64_t>(m.uid))
            .value_or(0);

    // Events are upserted even when the insert did nothing.
    store_calendar_events(conn, m.account, m.events, row_id);
    if (m.count_sender) {
        if (tally) {
            tally->add(m);
        } else {
            SenderTally one;
            one.add(m);
            one.apply(conn);
        }
    }
    return row_id;
}

void write_messages(sql::Db& conn, const std::vector<PreparedMessage>& batch, SenderTally& tally) {
    constexpr std::size_t kRowsPerStatement = 200;  // 17 values a row, well under SQLite's limit
    if (batch.empty()) return;
    // A copy in another account is a duplicate only of rows already stored,
    // never of one of this batch, so every dup_of can be looked up first.
    for (const auto& m : batch)
        if (m.account != batch.front().account) {
            for (const auto& one : batch) write_message(conn, one, &tally);
            return;
        }
    std::vector<std::optional<std::int64_t>> dup_of(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (!batch[i].message_id.empty())
            dup_of[i] = conn.query_int(
                "SELECT id FROM messages WHERE message_id = ? AND account <> ? AND dup_of IS NULL ORDER BY id LIMIT 1",
                batch[i].message_id, batch[i].account);

    // For example, 450 messages go in as statements of 200, 200 and 50 rows; each distinct row
    // count is a distinct SQL text for conn.cached.
    for (std::size_t start = 0; start < batch.size(); start += kRowsPerStatement) {
        std::size_t end = std::min(batch.size(), start + kRowsPerStatement);
        std::string sql =
            "INSERT INTO messages(account, folder, uid, message_id, thread_id, dup_of, from_addr, from_name, to_addr, "
            "subject, date_utc, size, seen, list_unsubscribe, snippet, attachments, fetched_at) VALUES ";
        for (std::size_t i = start; i < end; ++i)
            sql += i == start ? "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
        sql += " ON CONFLICT(account, folder, uid) DO NOTHING";
        auto& st = conn.cached(sql);
        int idx = 0;
        // Placeholders are numbered from 1 across all rows, in the same order as the column list.
        auto bind = [&](const auto& value) { st.bind(++idx, value); };
        const std::string now = core::utcnow();
        for (std::size_t i = start; i < end; ++i) {
            const auto& m = batch[i];
            bind(m.account);
            bind(m.folder);
            bind(static_cast<std::int64_t>(m.uid));
            bind(m.message_id);
            bind(m.thread_id);
            bind(dup_of[i]);
            bind(m.from_addr);
            bind(m.from_name);
            bind(m.to_addr);
            bind(m.subject);
            bind(m.date_utc);
            bind(m.size);
            bind(m.seen);
            bind(m.list_unsubscribe);
            bind(m.snippet);
            bind(m.attachments);
            bind(now);
        }
        // st.reset() runs whether run() succeeds or throws, before the error is passed on.
        try {
            st.run();
        } catch (...) {
            st.reset();
            throw;
        }
        st.reset();
    }

    // Events and sender counts follow all inserts, in batch order. The row id is looked up only
    // for messages with events.
    for (const auto& m : batch) {
        if (!m.events.empty()) {
            std::int64_t row_id =
                conn.query_int("SELECT id FROM messages WHERE account = ? AND folder = ? AND uid = ?", m.account,
                               m.folder, static_cast<std::int64_t>(m.uid))
                    .value_or(0);
            store_calendar_events(conn, m.account, m.events, row_id);
        }
        if (m.count_sender) tally.add(m);
    }
}

// No tally is passed, so the sender statistics are written immediately.
std::int64_t store_message(sql::Db& conn, const IncomingMessage& in) {
    return write_message(conn, prepare_message(in));
}

}  // namespace ostrel::mail
