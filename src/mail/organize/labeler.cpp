/*
 * Applies server-side organisation to classified INBOX mail over IMAP: per-category labels on
 * Gmail accounts, and the \Seen flag on newsletter and spam rows of any account. Each job first
 * selects one account's pending rows from the store. It then opens a session, selects INBOX and
 * sends STORE commands in UID batches of CHUNK. Rows are stamped in the store only after their
 * commands succeed, so a failure leaves them pending for the next run. A failing account is logged
 * and the loop moves on, and the session is logged out either way.
 */
#include "mail/organize/labeler.h"

#include <algorithm>
#include <map>

#include "core/config.h"
#include "core/log.h"
#include "core/store.h"
#include "core/text.h"
#include "mail/fetch/fetch.h"

namespace ostrel::labeler {
namespace {

// One store row: database id, IMAP UID in INBOX and category, filled from the first three query
// columns in that order.
struct Row {
    std::int64_t id;
    std::uint32_t uid;
    std::string category;
};

// Binds the account to the query's only parameter and collects every result row. The query must
// return id, uid and category as columns 0 to 2; the UID is narrowed to 32 bits, the IMAP UID
// width.
std::vector<Row> select_rows(sql::Db& conn, const std::string& sql, const std::string& account) {
    std::vector<Row> rows;
    auto st = conn.prepare(sql);
    st.bind(1, account);
    while (st.step())
        rows.push_back({st.integer(0), static_cast<std::uint32_t>(st.integer(1)), st.text(2)});
    return rows;
}

// Turns a failed IMAP result into an exception, so the caller's try block logs it and skips the
// store update for rows not yet marked.
void check(net::Result<void>&& r) {
    if (!r.ok()) throw std::runtime_error(r.error().text);
}

// Stamps all rows with one shared UTC time inside one transaction, so a group is marked wholly or
// not at all. The reused statement must be reset before each rebind.
void mark_labeled(sql::Db& conn, const std::vector<Row>& rows) {
    sql::Transaction tx(conn);
    auto st = conn.prepare("UPDATE messages SET labeled_at = ? WHERE id = ?");
    std::string now = core::utcnow();
    for (const auto& r : rows) {
        st.reset();
        st.bind_all(now, r.id);
        st.run();
    }
    tx.commit();
}

// Same pattern as mark_labeled; seen = 1 takes the rows out of mark_noise_read's query on later
// runs.
void mark_seen(sql::Db& conn, const std::vector<Row>& rows) {
    sql::Transaction tx(conn);
    auto st = conn.prepare("UPDATE messages SET seen = 1 WHERE id = ?");
    for (const auto& r : rows) {
        st.reset();
        st.bind_all(r.id);
        st.run();
    }
    tx.commit();
}

// Calls fn once per slice of at most CHUNK UIDs, keeping row order. For example, 900 rows with
// CHUNK 400 give slices of 400, 400 and 100; no rows give no call.
template <typename Fn>
void in_chunks(const std::vector<Row>& rows, Fn&& fn) {
    for (std::size_t start = 0; start < rows.size(); start += CHUNK) {
        std::vector<std::uint32_t> uids;
        for (std::size_t i = start; i < std::min(rows.size(), start + CHUNK); ++i) uids.push_back(rows[i].uid);
        fn(imap::UidSet::of(uids));
    }
}

}  // namespace

// Lower-cases the whole category, then upper-cases its first byte: "NEWSLETTER" gives
// "Ostrel/Newsletter". An empty category gives the bare prefix.
std::string label_for(std::string_view category) {
    std::string c = core::to_lower(category);
    if (!c.empty()) c[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(c[0])));
    return std::string(LABEL_PREFIX) + c;
}

void apply_labels(sql::Db& conn) {
    for (const auto& account : core::accounts()) {
        // Only accounts that report is_gmail are labelled; rows qualify when classified,
        // unlabelled and not duplicates.
        if (!account.is_gmail()) continue;
        const std::string& name = account.name;
        auto rows = select_rows(conn,
                                "SELECT id, uid, category FROM messages WHERE account = ? AND folder = 'INBOX' AND "
                                "category IS NOT NULL AND labeled_at IS NULL AND dup_of IS NULL ORDER BY id",
                                name);
        // No session is opened when nothing is pending.
        if (rows.empty()) continue;
        auto session = fetch::connect(account);
        if (!session.ok()) {
            core::log_account(name, "labeler connect failed: " + session.error().text);
            continue;
        }
        try {
            auto box = session->select("INBOX");
            if (!box.ok()) throw std::runtime_error(box.error().text);
            // Groups in the order their categories first occur.
            std::vector<std::string> order;
            // std::map would sort the categories, so order keeps first occurrence and labels go
            // out in row-id order.
            std::map<std::string, std::vector<Row>> groups;
            for (const auto& r : rows) {
                if (!groups.count(r.category)) order.push_back(r.category);
                groups[r.category].push_back(r);
            }
            for (const auto& category : order) {
                const auto& group = groups[category];
                std::string label = label_for(category);
                in_chunks(group, [&](const imap::UidSet& set) {
                    check(session->uid_store_labels(set, imap::StoreOp::Add, {label}));
                });
                // Reached only after every chunk of this group was stored. A throw leaves this
                // group and all later ones pending, while earlier groups stay marked.
                mark_labeled(conn, group);
                core::log_account(name, "labeled " + std::to_string(group.size()) + " message(s) as " + label);
            }
        } catch (const std::exception& e) {
            core::log_account(name, std::string("labeling failed: ") + e.what());
        }
        (void)session->logout();
    }
}

// Unlike apply_labels, this runs for every account and uses the standard \Seen flag. Every chunk
// is flagged on the server before any row is marked seen in the store.
void mark_noise_read(sql::Db& conn, bool /*all_existing*/) {
    for (const auto& account : core::accounts()) {
        const std::string& name = account.name;
        auto rows = select_rows(conn,
                                "SELECT id, uid, category FROM messages WHERE account = ? AND folder = 'INBOX' AND "
                                "seen = 0 AND dup_of IS NULL AND category IN ('newsletter', 'spam') ORDER BY id",
                                name);
        if (rows.empty()) continue;
        auto session = fetch::connect(account);
        if (!session.ok()) {
            core::log_account(name, "noise-read connect failed: " + session.error().text);
            continue;
        }
        try {
            auto box = session->select("INBOX");
            if (!box.ok()) throw std::runtime_error(box.error().text);
            in_chunks(rows, [&](const imap::UidSet& set) {
                check(session->uid_store_flags(set, imap::StoreOp::Add, {"\\Seen"}));
            });
            mark_seen(conn, rows);
            core::log_account(name, "marked " + std::to_string(rows.size()) + " noise message(s) as read");
        } catch (const std::exception& e) {
            core::log_account(name, std::string("noise-read failed: ") + e.what());
        }
        (void)session->logout();
    }
}

// Settings are read once; when both toggles are on, labels run before noise marking.
void run_enabled(sql::Db& conn) {
    auto s = core::settings();
    if (core::setting_bool(s, "organize.gmail_labels")) apply_labels(conn);
    if (core::setting_bool(s, "organize.auto_mark_noise_read")) mark_noise_read(conn);
}

int main(const std::vector<std::string>& argv) {
    // The flag may stand anywhere among the arguments.
    bool noise_now = std::find(argv.begin(), argv.end(), "--noise-now") != argv.end();
    auto conn = core::db();
    if (noise_now)
        mark_noise_read(conn, true);
    else
        run_enabled(conn);
    // Per-account failures are logged inside the jobs, not reflected in this return value.
    return 0;
}

}  // namespace ostrel::labeler
