// The proxy manager: the only part of Ostrel that knows about the OAuth proxy
// process (Lantrove, run as `ostrel --msproxy`). It writes the proxy's
// configuration, starts the proxy and waits until it listens, stops whatever
// listens on its IMAP port (asked to end first, so that it saves its state),
// and drives the first authorisation of an account, picking the sign-in
// address out of the proxy's log. The rest of the program talks plain IMAP to
// 127.0.0.1:1993 and plain SMTP to 127.0.0.1:1587 as to any other mail server.
//
// Several processes may call this at once; nothing serialises them beyond the
// port check (a second proxy ends itself when it cannot bind its ports) and
// the lock file that every writer of the configuration takes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::msproxy {

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr int PORT = 1993;
inline constexpr int SMTP_PORT = 1587;
inline constexpr std::string_view SERVER_SECTION = "IMAP-1993";
inline constexpr std::string_view SMTP_SECTION = "SMTP-1587";
inline constexpr std::string_view AUTH_URL_MARKER = "Please visit the following URL to authenticate account";
inline constexpr int REDIRECT_PORT = 18930;
inline constexpr std::string_view REDIRECT_URI = "http://localhost:18930";
// Written by earlier versions; brought up to date by ensure_config.
inline constexpr std::string_view OLD_REDIRECT_URI = "http://localhost:8080";
inline constexpr std::string_view OLD_SCOPE =
    "https://outlook.office365.com/IMAP.AccessAsUser.All offline_access";
inline constexpr int START_WAIT_S = 15;
// stop() asks the proxy to end (it saves its state) and kills it only after this long.
inline constexpr int STOP_GRACE_S = 10;
inline constexpr int AUTH_TIMEOUT_S = 300;

inline constexpr std::string_view kNotInstalled = "lantrove is not installed and could not be installed";

// DIR (<ROOT>/msproxy), CFG (DIR/lantrove.config), the proxy's own log
// (DIR/lantrove.log) and its standard output and error (DIR/proxy.log).
std::filesystem::path dir();
std::filesystem::path cfg();
std::filesystem::path lantrove_log();
std::filesystem::path proxy_log();

// The Microsoft end points and application, from the msproxy.* settings.
struct MicrosoftSettings {
    std::string imap_host;
    std::string smtp_host;
    std::string identity_base;     // scheme and host of the identity platform, no trailing "/"
    std::string outlook_resource;  // scheme and host the scopes are named under
    std::string client_id;
};
MicrosoftSettings microsoft_settings();
// The IMAP and SMTP scopes of the Outlook resource, and offline_access.
std::string full_scope(const MicrosoftSettings& ms);

// The program started as the proxy (with --msproxy). By default the running
// executable; development tools point it at the `ostrel` beside them.
void set_executable(std::filesystem::path exe);
std::filesystem::path executable();
// Makes sync and sending ask the manager for the proxy before they reach an
// `auth: proxy` account: ensure_running(address) before IMAP, ensure_running()
// before SMTP.
void wire_sync_and_sending();

// The proxy is part of the executable, so it is always there to run.
bool installed();
bool install();

// Account sections of CFG (names containing "@"), in file order.
std::vector<std::string> config_accounts();

// Makes sure CFG has its global and server sections and, with an address,
// that account's section; upgrades older account sections. Changes only what
// it owns, on the file as it is at that moment (under the lock the proxy
// takes too). True when the file was written. Throws when CFG exists but
// cannot be read or parsed.
bool ensure_config(const std::optional<std::string>& email = std::nullopt);

// A TCP connection to 127.0.0.1:1993 succeeds within 2 seconds.
bool is_running();

// Starts the proxy detached unless it runs; true when it listens within
// wait_s seconds. Throws when the process cannot be started at all.
bool start(int wait_s = START_WAIT_S);

// Ends whatever listens on 127.0.0.1:1993: SIGTERM, so that the proxy saves its
// state, and SIGKILL for what still runs after STOP_GRACE_S; then waits a
// second. Failures are logged and ignored.
void stop();

// ensure_config, then restart a running proxy when the configuration
// changed, or start it. False when it did not come up.
bool ensure_running(const std::optional<std::string>& email = std::nullopt);

// Logs in to the proxy as `email` on a detached thread, so that the proxy
// starts the account's sign-in; the login waits up to 300 seconds.
void trigger_auth(const std::string& email, const std::string& passphrase);

// Starts the sign-in of `email` and returns the sign-in address that the
// proxy logs for it, or nothing when none appears within wait_s seconds.
std::optional<std::string> request_auth_url(const std::string& email, const std::string& passphrase,
                                            int wait_s = START_WAIT_S);

// The sign-in address in a piece of the proxy's log: on the first complete
// line that is the proxy's own announcement for `email` (its time stamp, then
// "<AUTH_URL_MARKER> <email>: " and a single address), that address.
std::optional<std::string> find_auth_url(std::string_view log_text, std::string_view email);

}  // namespace ostrel::msproxy
