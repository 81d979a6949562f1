/*
 * Carries out sender decisions on the live mailboxes. Each job connects per account, holds the
 * session in LoggedIn so LOGOUT is sent on every exit, and turns failed server steps into Failure
 * exceptions through take. sender_uids picks a sender's UIDs in the selected folder, move_uids
 * moves them in chunks, and mark_moved or the delete path then updates the store. Accounts are
 * handled in the order their decision rows first appear, and one account's failure is logged
 * without stopping the others, except for a ConnectError in the delete job.
 */
#include "hygiene/sweep.h"

#include <algorithm>
#include <map>

#include "core/log.h"
#include "core/store.h"
#include "core/text.h"
#include "core/time.h"
#include "hygiene/envelope.h"
#include "hygiene/session.h"
#include "mail/fetch/fetch.h"

namespace ostrel::sweep {
namespace {

constexpr std::string_view kInbox = "INBOX";

using hygiene::Failure;
using hygiene::LoggedIn;
using hygiene::take;

// The match is exact and case-sensitive on the listed name.
bool has_folder(const std::vector<imap::Folder>& folders, std::string_view name) {
    return std::any_of(folders.begin(), folders.end(), [&](const imap::Folder& f) { return f.name == name; });
}

// Lists every folder and creates the sweep folder only when no listed name matches it exactly, so
// repeated runs log the creation once.
void ensure_sweep_folder(imap::Session& session, const std::string& account) {
    if (has_folder(take(session.list("", "*")), SWEEP_FOLDER)) return;
    take(session.create(SWEEP_FOLDER));
    core::log_account(account, "created folder '" + std::string(SWEEP_FOLDER) + "'");
}

// The first account of the given list with that name, copied; nothing when none matches, which
// callers treat as a reason to skip that account.
std::optional<core::Account> enabled_account(const std::vector<core::Account>& accounts, const std::string& name) {
    for (const auto& a : accounts)
        if (a.name == name) return a;
    return std::nullopt;
}

// The stored rows of moved INBOX mail follow it into the sweep folder, with
// the UID the server gave the copy there. Without one the row cannot name its
// message any more: a negative UID (unique per row) tells the body view it was
// moved, where a stale UID could show another message of that folder.
void mark_moved(sql::Db& conn, const std::string& account, const std::vector<std::uint32_t>& uids,
                const imap::UidMap& new_uids, bool seen) {
    // When the server reported no new UID, coalesce falls back to the negated row id. OR IGNORE
    // leaves a row unchanged when the new folder and UID would break a constraint, instead of
    // failing the whole transaction.
    auto st = conn.prepare(std::string("UPDATE OR IGNORE messages SET folder = ?1, uid = coalesce(?2, -id)") +
                           (seen ? ", seen = 1" : "") + " WHERE account = ?3 AND folder = 'INBOX' AND uid = ?4");
    for (auto uid : uids) {
        // One prepared statement is reused per UID, so it is reset before each new set of
        // bindings.
        st.reset();
        st.bind(1, SWEEP_FOLDER);
        // UIDs the server did not report get NULL, which the statement turns into -id.
        if (auto to = new_uids.find(uid); to != new_uids.end())
            st.bind(2, static_cast<std::int64_t>(to->second));
        else
            st.bind(2, sql::null);
        st.bind(3, account);
        st.bind(4, static_cast<std::int64_t>(uid));
        st.run();
    }
}

// Reads the year, month and day from fixed positions of the UTC text (characters 0–3, 5–6 and
// 8–9), dropping the time of day.
imap::Date date_of(long long unix_seconds) {
    std::string t = core::utc_text(unix_seconds);  // YYYY-MM-DDTHH:MM:SSZ
    return imap::Date{std::stoi(t.substr(0, 4)), std::stoi(t.substr(5, 2)), std::stoi(t.substr(8, 2))};
}

}  // namespace

core::Json DeleteResult::to_json() const {
    if (!ok) return core::Json{{"ok", false}, {"error", error}};
    return core::Json{{"ok", true}, {"moved", moved}, {"trash", trash}};
}

// Trims, lower-cases, then drops every double quote, so a padded, quoted, mixed-case address
// yields the same key as its plain lower-case form.
std::string sender_key(std::string_view address) {
    std::string out;
    for (char c : core::to_lower(core::trim(address)))
        if (c != '"') out.push_back(c);
    return out;
}

std::vector<std::uint32_t> sender_uids(imap::Session& session, const std::string& sender,
                                       const std::optional<std::string>& after) {
    const std::string want = sender_key(sender);
    if (want.empty()) return {};  // FROM "" would match every message
    imap::SearchQuery query;
    query.from(sender);
    std::optional<long long> after_unix;
    if (after) {
        // An after value that cannot be parsed yields no UIDs rather than an unbounded search.
        after_unix = core::parse_utc(*after);
        if (!after_unix) return {};
        // IMAP SINCE works on whole days, so the server may return earlier mail of the same day;
        // the envelope date check below does the exact comparison.
        query.since(date_of(*after_unix));
    }
    auto found = take(session.uid_search(query));
    // Sorted and de-duplicated so each UID is fetched once and the chunks are contiguous runs.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());

    imap::FetchRequest req;
    req.envelope = true;
    std::vector<std::uint32_t> out;
    // Envelopes are fetched CHUNK UIDs at a time; for example 1200 hits give chunks of 500, 500
    // and 200.
    for (std::size_t start = 0; start < found.size(); start += CHUNK) {
        std::vector<std::uint32_t> chunk(found.begin() + static_cast<long>(start),
                                         found.begin() + static_cast<long>(std::min(found.size(), start + CHUNK)));
        std::vector<std::uint32_t> matched;
        take(session.uid_fetch(imap::UidSet::of(chunk), req, [&](imap::FetchedMessage&& m) -> net::Result<void> {
            const imap::Value* env = m.item("ENVELOPE");
            // Messages without a list-shaped envelope are skipped, not treated as errors.
            if (!env || !env->is_list()) return {};
            if (sender_key(hygiene::env_addr(*env).first) != want) return {};
            if (after) {
                auto date = hygiene::env_date(*env);
                // Mail without an envelope date, or dated at or before after, is left out; both
                // sides are compared as text in the store's timestamp form.
                if (!date || *date <= *after) return {};
            }
            matched.push_back(m.uid);
            return {};
        }));
        out.insert(out.end(), matched.begin(), matched.end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// An empty list sends nothing and answers an empty map. A failed chunk throws, and the chunks
// before it stay moved.
imap::UidMap move_uids(imap::Session& session, const std::vector<std::uint32_t>& uids, std::string_view target,
                       const std::function<void(const imap::UidSet&)>& before_chunk) {
    imap::UidMap new_uids;
    for (std::size_t start = 0; start < uids.size(); start += CHUNK) {
        std::size_t end = std::min(uids.size(), start + CHUNK);
        auto set = imap::UidSet::of({uids.begin() + static_cast<long>(start), uids.begin() + static_cast<long>(end)});
        if (before_chunk) before_chunk(set);
        // Each chunk's reported UID pairs are merged into the single answer.
        new_uids.merge(take(session.uid_move(set, target)).new_uids);
    }
    return new_uids;
}

void sweep_account(sql::Db& conn, const core::Account& account, const std::vector<std::string>& senders) {
    const std::string& name = account.name;
    core::log_account(name, "connecting to sweep " + std::to_string(senders.size()) + " sender(s)...");
    // A connection failure is thrown as Failure here, before any session exists to log out.
    auto session = fetch::connect(account);
    if (!session.ok()) throw Failure(session.error().text);
    LoggedIn in(std::move(session).value());
    take(in.session.select(kInbox));
    ensure_sweep_folder(in.session, name);
    for (const auto& sender : senders) {
        // Each sender is searched and moved first; only then is its store update written, so a
        // failed move leaves that sender's decision still unexecuted.
        auto uids = sender_uids(in.session, sender);
        auto new_uids = move_uids(in.session, uids, SWEEP_FOLDER);
        core::log_account(name, "swept " + std::to_string(uids.size()) + " message(s) from " + sender);
        // Setting executed_at and re-pointing the moved rows commit together, which takes the
        // sender off the queue even when no mail matched.
        sql::Transaction tx(conn);
        conn.run("UPDATE unsub_decisions SET executed_at = ? WHERE account = ? AND sender_addr = ?", core::utcnow(),
                 name, sender);
        mark_moved(conn, name, uids, new_uids, false);
        tx.commit();
    }
}

std::optional<std::string> find_trash_folder(imap::Session& session) {
    auto folders = take(session.list("", "*"));
    // A folder flagged \Trash wins; otherwise the candidates are tried in their array order.
    if (auto trash = imap::find_special_use(folders, "\\Trash")) return trash;
    for (auto candidate : TRASH_CANDIDATES)
        if (has_folder(folders, candidate)) return std::string(candidate);
    return std::nullopt;
}

DeleteResult delete_sender(sql::Db& conn, const core::Account& account, const std::string& sender) {
    const std::string& name = account.name;
    core::log_account(name, "deleting all mail from " + sender + "...");
    auto session = fetch::connect(account);
    if (!session.ok()) throw ConnectError(session.error().text);
    LoggedIn in(std::move(session).value());
    DeleteResult result;
    try {
        auto trash = find_trash_folder(in.session);
        // Without a Trash folder nothing is moved and the store is left untouched; the result is
        // not ok with kNoTrash.
        if (!trash) {
            result.error = std::string(kNoTrash);
            return result;
        }
        auto folders = take(in.session.list("", "*"));
        std::size_t moved = 0;
        // INBOX first, then the sweep folder; moved is the sum of the UIDs found in both.
        for (std::string_view folder : {kInbox, SWEEP_FOLDER}) {
            // INBOX always exists, whatever the server lists it as.
            if (folder != kInbox && !has_folder(folders, folder)) continue;
            take(in.session.select(folder));
            auto uids = sender_uids(in.session, sender);
            move_uids(in.session, uids, *trash);
            moved += uids.size();
        }
        core::log_account(name, "moved " + std::to_string(moved) + " message(s) from " + sender + " to '" + *trash + "'");

        sql::Transaction tx(conn);
        std::vector<std::int64_t> ids;
        {
            auto st = conn.prepare("SELECT id FROM messages WHERE account = ? AND lower(from_addr) = ?");
            st.bind_all(name, core::to_lower(sender));
            while (st.step()) ids.push_back(st.integer(0));
        }
        // Rows marked as duplicates of a row about to go have dup_of cleared first, so no row
        // points at a deleted id.
        auto unlink = conn.prepare("UPDATE messages SET dup_of = NULL WHERE dup_of = ?");
        auto remove = conn.prepare("DELETE FROM messages WHERE id = ?");
        for (auto id : ids) {
            unlink.reset();
            unlink.bind_all(id);
            unlink.run();
            remove.reset();
            remove.bind_all(id);
            remove.run();
        }
        conn.run("DELETE FROM sender_stats WHERE account = ? AND lower(sender_addr) = ?", name, core::to_lower(sender));
        std::string now = core::utcnow();
        // Recording the sender as 'deleted' takes it out of the 'unsubscribe_opened' rows that
        // this job and the enforcement pass select.
        conn.run(
            "INSERT INTO unsub_decisions(account, sender_addr, decision, decided_at, executed_at) "
            "VALUES (?1, ?2, 'deleted', ?3, ?3) ON CONFLICT(account, sender_addr) DO UPDATE SET "
            "decision = 'deleted', decided_at = ?3, executed_at = ?3",
            name, sender, now);
        tx.commit();
        result.ok = true;
        result.moved = static_cast<std::int64_t>(moved);
        result.trash = *trash;
    } catch (const std::exception& e) {
        core::log_account(name, std::string("delete FAILED: ") + e.what());
        // Any failure after connecting resets the result, so moved and trash are empty and only
        // the error text remains, cut to kErrorMax after UTF-8 repair.
        result = DeleteResult{};
        result.error = core::utf8_cut(core::valid_utf8(e.what()), kErrorMax);
    }
    return result;
}

int enforce_unsubscribes(sql::Db& conn) {
    // Off by default in the sense that a false setting returns 0 before touching the store or any
    // server.
    if (!core::setting_bool(core::settings(), "organize.enforce_unsubscribes")) return 0;

    struct Queued {
        std::string sender;
        std::string cutoff;
    };
    // order keeps accounts in first-seen row order; queued holds each account's senders with their
    // cutoffs.
    std::vector<std::string> order;
    std::map<std::string, std::vector<Queued>> queued;
    {
        struct Row {
            std::string account, sender, decided_at;
        };
        // All rows are read before the per-row count queries run on the same connection.
        std::vector<Row> rows;
        auto st = conn.prepare(
            "SELECT account, sender_addr, decided_at FROM unsub_decisions WHERE decision = 'unsubscribe_opened' "
            "ORDER BY id");
        while (st.step()) rows.push_back({st.text(0), st.text(1), st.text(2)});
        for (const auto& r : rows) {
            auto decided = core::parse_utc(r.decided_at);
            if (!decided) continue;
            // The cutoff is the decision time plus GRACE_DAYS days; with 3 days that adds 259200
            // seconds.
            std::string cutoff = core::utc_text(*decided + GRACE_DAYS * 86400LL);
            auto n = conn.query_int(
                "SELECT COUNT(*) FROM messages WHERE account = ? AND folder = 'INBOX' AND lower(from_addr) = ? "
                "AND date_utc > ?",
                r.account, core::to_lower(r.sender), cutoff);
            // A sender is queued only if the store already holds INBOX mail from it dated after
            // the cutoff, so no server is contacted for senders that kept quiet.
            if (n.value_or(0) < 1) continue;
            if (!queued.count(r.account)) order.push_back(r.account);
            queued[r.account].push_back({r.sender, cutoff});
        }
    }
    if (order.empty()) return 0;

    const auto accounts = core::accounts();
    int total = 0;
    for (const auto& name : order) {
        auto account = enabled_account(accounts, name);
        if (!account) continue;
        try {
            auto session = fetch::connect(*account);
            if (!session.ok()) throw Failure(session.error().text);
            LoggedIn in(std::move(session).value());
            ensure_sweep_folder(in.session, name);
            take(in.session.select(kInbox));
            for (const auto& q : queued[name]) {
                auto uids = sender_uids(in.session, q.sender, q.cutoff);
                // Each chunk is flagged \Seen before it moves, so the copies arrive read; a failed
                // flag store is ignored and the move still happens.
                auto new_uids = move_uids(in.session, uids, SWEEP_FOLDER, [&](const imap::UidSet& set) {
                    (void)in.session.uid_store_flags(set, imap::StoreOp::Add, {"\\Seen"});
                });
                // Nothing found means no store write and no log line for that sender.
                if (uids.empty()) continue;
                sql::Transaction tx(conn);
                // With seen set, the store rows are marked read to match the flags set on the
                // server.
                mark_moved(conn, name, uids, new_uids, true);
                tx.commit();
                total += static_cast<int>(uids.size());
                core::log_account(name, "unsub-enforce: swept " + std::to_string(uids.size()) + " new msg(s) from " +
                                            q.sender + " — they ignored your unsubscribe");
            }
        } catch (const std::exception& e) {
            // The failure ends only this account's pass; the total keeps what earlier accounts
            // moved.
            core::log_account(name, std::string("unsub-enforce failed: ") + e.what());
        }
    }
    return total;
}

int main(const std::vector<std::string>& argv) {
    // The flag may appear anywhere in argv and switches to the delete job before the sweep queue
    // is read.
    if (std::find(argv.begin(), argv.end(), "--delete-unsubscribed") != argv.end()) return main_delete_unsubscribed();
    auto conn = core::db();
    // Rows come in id order; order records each account the first time it appears, and by_account
    // groups its senders.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> by_account;
    {
        auto st = conn.prepare(
            "SELECT account, sender_addr FROM unsub_decisions WHERE decision = 'sweep' AND executed_at IS NULL "
            "ORDER BY id");
        while (st.step()) {
            std::string account = st.text(0);
            if (!by_account.count(account)) order.push_back(account);
            by_account[account].push_back(st.text(1));
        }
    }
    if (order.empty()) {
        core::log("sweep: nothing queued — mark senders 'Sweep' in the Unsubscribe center first");
        return 0;
    }
    const auto accounts = core::accounts();
    for (const auto& name : order) {
        const auto& senders = by_account[name];
        auto account = enabled_account(accounts, name);
        // The account's rows keep executed_at unset, so they are picked up again on a later run.
        if (!account) {
            core::log_account(name, "account not found/disabled — skipping " + std::to_string(senders.size()) +
                                        " sender(s)");
            continue;
        }
        try {
            // A failure stops the rest of this account's senders but not the other accounts.
            sweep_account(conn, *account, senders);
        } catch (const std::exception& e) {
            core::log_account(name, std::string("sweep FAILED: ") + e.what());
        }
    }
    core::log("sweep done");
    return 0;
}

int main_delete_unsubscribed() {
    auto conn = core::db();
    // The delete job refuses to run unless organize.enable_delete is set; delete_sender itself
    // does not check it.
    if (!core::setting_bool(core::settings(), "organize.enable_delete")) {
        core::log("delete: disabled — enable 'Delete all from sender' in Settings first");
        return 0;
    }
    std::vector<std::pair<std::string, std::string>> rows;
    {
        auto st = conn.prepare(
            "SELECT account, sender_addr FROM unsub_decisions WHERE decision = 'unsubscribe_opened' ORDER BY id");
        while (st.step()) rows.emplace_back(st.text(0), st.text(1));
    }
    if (rows.empty()) {
        core::log("delete: no unsubscribed senders on record — unsubscribe some first");
        return 0;
    }
    core::log("delete: " + std::to_string(rows.size()) + " unsubscribed sender(s) to clear out");
    const auto accounts = core::accounts();
    std::int64_t total = 0, senders = 0;
    for (const auto& [name, sender] : rows) {
        auto account = enabled_account(accounts, name);
        if (!account) {
            core::log_account(name, "account not found/disabled — skipping " + sender);
            continue;
        }
        auto result = delete_sender(conn, *account, sender);  // a connection failure ends the job
        // Senders whose delete was not ok, such as those without a Trash folder, add nothing to
        // either count.
        if (result.ok) {
            ++senders;
            total += result.moved;
        }
    }
    core::log("delete done: " + std::to_string(total) + " message(s) from " + std::to_string(senders) +
              " unsubscribed sender(s) moved to Trash");
    return 0;
}

}  // namespace ostrel::sweep
