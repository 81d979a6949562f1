#include "mail/message/store.h"

#include "core/body_crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "mail/message/bodystructure.h"
#include "mail/message/ics.h"
#include "mail/message/text.h"

namespace ostrel::mail {
namespace {

bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
    for (const auto& f : flags)
        if (core::to_lower(f) == core::to_lower(flag)) return true;
    return false;
}

void update_sender_stats(sql::Db& conn, const std::string& account, const std::string& from_addr,
                         const std::optional<std::string>& date_utc, int seen, long long size,
                         const std::string& list_unsubscribe) {
    // last_date keeps the larger of old and new as text, a missing one counting as "".
    conn.run(
        "INSERT INTO sender_stats(account, sender_addr, sender_domain, cnt, unread, first_date, last_date, "
        "total_size, list_unsubscribe) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?5, ?6, ?7) "
        "ON CONFLICT(account, sender_addr) DO UPDATE SET cnt = cnt + 1, unread = unread + ?4, "
        "last_date = CASE WHEN COALESCE(?5, '') > COALESCE(last_date, '') THEN ?5 ELSE last_date END, "
        "total_size = COALESCE(total_size, 0) + ?6, "
        "list_unsubscribe = CASE WHEN ?7 <> '' THEN ?7 ELSE list_unsubscribe END",
        account, from_addr, core::domain_of(from_addr), 1 - seen, date_utc, static_cast<std::int64_t>(size),
        list_unsubscribe);
}

}  // namespace

std::optional<std::string> date_to_utc(std::string_view header_value) {
    auto t = parse_date(header_value);
    if (!t) return std::nullopt;
    // Year 1..9999 only: anything else is not a date a person sent.
    if (*t < -62135596800LL || *t > 253402300799LL) return std::nullopt;
    return core::utc_text(*t);
}

void extract_calendar_events(sql::Db& conn, const std::string& account, GMimeMessage* message,
                             std::int64_t row_id) {
    if (!message) return;
    walk_parts(g_mime_message_get_mime_part(message), [&](GMimePart* part) {
        if (content_type_of(GMIME_OBJECT(part)) != "text/calendar") return true;
        auto bytes = decoded_content(part);
        if (!bytes || bytes->empty()) return true;
        for (const auto& ev : parse_ics(core::valid_utf8(*bytes))) {
            std::string uid = ev.uid.empty() ? "noid-" + std::to_string(row_id) : ev.uid;
            conn.run(
                "INSERT INTO events(account, ics_uid, summary, dtstart, dtend, location, organizer, msg_id, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(account, ics_uid) DO UPDATE SET summary = excluded.summary, "
                "dtstart = excluded.dtstart, dtend = excluded.dtend, location = excluded.location",
                account, uid, ev.summary.empty() ? std::string("(no title)") : ev.summary, ev.dtstart, ev.dtend,
                ev.location, ev.organizer, row_id, core::utcnow());
        }
        return true;
    });
}

std::int64_t store_message(sql::Db& conn, const IncomingMessage& in) {
    auto message = parse_message(in.raw);
    GMimeObject* obj = message ? GMIME_OBJECT(message.get()) : nullptr;

    std::string message_id(core::trim(core::valid_utf8(header(obj, "Message-ID").value_or(""))));

    std::string from_name, from_addr;
    auto from = parse_addresses(decode_hdr(header(obj, "From").value_or("")));
    if (!from.empty()) {
        from_name = from[0].name;
        from_addr = core::to_lower(from[0].addr);
    }

    std::string to_addr;
    for (const auto& a : parse_addresses(decode_hdr(header(obj, "To").value_or("")))) {
        if (!to_addr.empty()) to_addr += ", ";
        to_addr += a.addr;
        if (to_addr.size() > kToMax * 4) break;  // enough to cut from
    }
    to_addr = core::utf8_cut(to_addr, kToMax);

    std::string subject = core::utf8_cut(decode_hdr(header(obj, "Subject").value_or("")), kSubjectMax);
    std::optional<std::string> date_utc;
    if (auto d = header(obj, "Date")) date_utc = date_to_utc(*d);
    int seen = has_flag(in.flags, "\\Seen") ? 1 : 0;
    std::string text = extract_text(message.get(), in.cap);
    std::string list_unsub =
        core::utf8_cut(core::valid_utf8(header(obj, "List-Unsubscribe").value_or("")), kListUnsubscribeMax);
    std::string thread_id = message ? core::valid_utf8(thread_id_of(message.get(), message_id)) : message_id;

    std::optional<std::int64_t> dup_of;
    if (!message_id.empty())
        dup_of = conn.query_int(
            "SELECT id FROM messages WHERE message_id = ? AND account <> ? AND dup_of IS NULL ORDER BY id LIMIT 1",
            message_id, in.account);

    std::optional<std::string> attachments;
    if (in.bodystructure) {
        try {
            attachments = attachments_json(walk_bodystructure(in.bodystructure)).dump();
        } catch (const std::exception&) {
            attachments.reset();
        }
    }

    conn.run(
        "INSERT INTO messages(account, folder, uid, message_id, thread_id, dup_of, from_addr, from_name, to_addr, "
        "subject, date_utc, size, seen, list_unsubscribe, snippet, attachments, fetched_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account, folder, uid) DO NOTHING",
        in.account, in.folder, static_cast<std::int64_t>(in.uid), message_id, thread_id, dup_of, from_addr,
        from_name, to_addr, subject, date_utc, in.size, seen, list_unsub, core::enc_body(text), attachments,
        core::utcnow());
    std::int64_t row_id =
        conn.query_int("SELECT id FROM messages WHERE account = ? AND folder = ? AND uid = ?", in.account,
                       in.folder, static_cast<std::int64_t>(in.uid))
            .value_or(0);

    extract_calendar_events(conn, in.account, message.get(), row_id);
    if (in.count_sender)
        update_sender_stats(conn, in.account, from_addr, date_utc, seen, in.size.value_or(0), list_unsub);
    return row_id;
}

}  // namespace ostrel::mail
