// Incremental, read-only sync of an account's INBOX and Sent folder into the
// store, and the one way every module logs in to a mailbox (connect).
//
// Per account and folder, state(uidvalidity, last_uid) moves forward one
// committed chunk of FETCH_CHUNK UIDs at a time, so an interrupted first sync
// resumes after its last committed chunk. account_health tracks whether the
// account can be reached and logged in to.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/sqlite.h"
#include "mail/imap/session.h"

namespace ostrel::fetch {

inline constexpr std::size_t FETCH_CHUNK = 200;
inline constexpr std::size_t RAW_CAP = 20480;
inline constexpr std::array<std::string_view, 5> SENT_NAMES = {"[Gmail]/Sent Mail", "Sent", "Sent Items",
                                                               "Sent Messages", "INBOX.Sent"};
inline constexpr int kFlagRefreshDays = 14;

// Called before connecting to an account behind the local OAuth proxy, with
// its address, to make sure the proxy runs. Unset: the connection is tried
// as it is (and fails like any other when no proxy listens).
using ProxyStarter = std::function<void(const std::string& email)>;
void set_proxy_starter(ProxyStarter starter);

// Connection details beyond the account record. Tests set the CA file, or
// a connector that opens the session elsewhere (a scripted server standing
// in for a provider's host); the login itself always happens in connect().
struct ConnectSettings {
    net::StreamOptions stream;
    std::function<net::Result<imap::Session>(const core::Account&)> connector;
};
void set_connect_settings(const ConnectSettings& settings);

// Logged in, or the error (a missing password included, with its own text).
net::Result<imap::Session> connect(const core::Account& account);
// The same login with a password given here instead of the account's variable,
// and with `timeout` (when given) for connecting and for every answer; the
// proxy is not started (the dashboard's login test of an account being added).
net::Result<imap::Session> connect_with_password(const core::Account& account, const std::string& password,
                                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// New INBOX messages stored by this sync; never throws (failures are logged
// and recorded in account_health).
int fetch_account(sql::Db& conn, const core::Account& account);

// Messages stored from the folder; a failure is logged and counts as zero.
int sync_folder(sql::Db& conn, const core::Account& account, imap::Session& session, const std::string& folder);

// The \Sent folder, else the first of SENT_NAMES that exists; nothing when
// LIST fails or neither is found.
std::optional<std::string> find_sent_folder(imap::Session& session);

// Unread rows fetched within `days` that are \Seen on the server become read.
void refresh_flags(sql::Db& conn, imap::Session& session, const std::string& account_name, const std::string& folder,
                   int days = kFlagRefreshDays);

void health_ok(sql::Db& conn, const std::string& account_name);
void health_fail(sql::Db& conn, const std::string& account_name, std::string_view error);

}  // namespace ostrel::fetch
