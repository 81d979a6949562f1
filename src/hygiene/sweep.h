// Carrying out the user's sender decisions on the real mailboxes: senders
// queued for a sweep have their INBOX mail moved to "Ostrel-swept", senders
// that keep mailing after an unsubscribe have their new mail marked read and
// moved there too (from the poll), and a sender's mail can be moved to the
// account's Trash with its rows leaving the store. Only mail whose From
// address is exactly the sender's is ever moved.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/sqlite.h"
#include "core/yaml.h"
#include "mail/imap/session.h"

namespace ostrel::sweep {

inline constexpr std::string_view SWEEP_FOLDER = "Ostrel-swept";
inline constexpr std::size_t CHUNK = 500;
inline constexpr int GRACE_DAYS = 3;
inline constexpr std::array<std::string_view, 7> TRASH_CANDIDATES = {
    "[Gmail]/Trash", "[Gmail]/Bin", "Trash", "Deleted Items", "Deleted", "Bin", "Deleted Messages"};

inline constexpr std::string_view kNoTrash = "no Trash folder found in this account";
inline constexpr std::size_t kErrorMax = 300;

// The account could not be reached or logged in to: delete_sender raises it
// instead of answering a result record.
class ConnectError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// delete_sender's answer: ok with the number moved and the Trash's name, or
// not ok with the error text.
struct DeleteResult {
    bool ok = false;
    std::int64_t moved = 0;
    std::string trash;
    std::string error;
    core::Json to_json() const;
};

// Addresses compared the way the store keeps them: ASCII case and the
// quotes around a quoted local part do not count.
std::string sender_key(std::string_view address);

// UIDs of the selected folder whose From address is the sender's (a server
// search for FROM matches substrings, so every hit is checked against its
// envelope); with `after`, only mail dated after that store timestamp.
std::vector<std::uint32_t> sender_uids(imap::Session& session, const std::string& sender,
                                       const std::optional<std::string>& after = std::nullopt);

// Moves the UIDs of the selected folder to `target` in chunks of CHUNK (UID
// MOVE, or copy + \Deleted + expunge of just those UIDs); throws on failure.
// `before_chunk` runs first for each chunk. Answers where the server says
// each message went (only the UIDs it reported).
imap::UidMap move_uids(imap::Session& session, const std::vector<std::uint32_t>& uids, std::string_view target,
                       const std::function<void(const imap::UidSet&)>& before_chunk = {});

// Sweeps the queued senders of one account; throws on the first failure
// (senders done before it stay done).
void sweep_account(sql::Db& conn, const core::Account& account, const std::vector<std::string>& senders);

// The \Trash folder, else the first of TRASH_CANDIDATES that exists; throws when LIST fails.
std::optional<std::string> find_trash_folder(imap::Session& session);

// Moves all of a sender's mail (INBOX and the sweep folder) to the Trash and
// removes its rows; throws ConnectError when the account cannot be reached.
// Does not look at organize.enable_delete.
DeleteResult delete_sender(sql::Db& conn, const core::Account& account, const std::string& sender);

// Moves the grace-expired INBOX mail of unsubscribed senders (when
// organize.enforce_unsubscribes is on); the number moved. Never throws for an
// account's failure.
int enforce_unsubscribes(sql::Db& conn);

// The "sweep" job; "--delete-unsubscribed" runs the "delete_unsub" job instead.
int main(const std::vector<std::string>& argv);
int main_delete_unsubscribed();

}  // namespace ostrel::sweep
