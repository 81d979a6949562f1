// Proxy manager. See msproxy.h.
#include "msproxy/msproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "lantrove/config.h"
#include "lantrove/ini.h"
#include "lantrove/log.h"
#include "mail/fetch/fetch.h"
#include "mail/imap/session.h"
#include "mail/sendmail/sendmail.h"
#include "platform/process.h"

namespace ostrel::msproxy {
namespace fs = std::filesystem;
namespace {

// Length limit handed to core::short_error for the failure text that trigger_auth logs after a
// failed login.
constexpr std::size_t kAuthErrorMax = 120;

// Guards g_exe, which set_executable writes and executable() reads. An empty path means
// executable() falls back to platform::self_exe().
std::mutex g_exe_mutex;
fs::path g_exe;

// Closes a descriptor on every path out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Copying is deleted because a copy would close the same descriptor a second time in its
    // destructor.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Connects without blocking, then waits up to `limit` for the socket to become writable. A connect
// that completes at once counts as success. Any error other than EINPROGRESS counts as failure,
// and so does socket creation failing.
bool can_connect(int port, std::chrono::milliseconds limit) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd < 0) return false;
    sockaddr_in addr = loopback(port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{s.fd, POLLOUT, 0};
    int n;
    // A signal interrupting poll restarts the wait with the full limit, so the total wait can
    // exceed `limit`.
    do {
        n = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    // Zero means the limit ran out; a negative value is a poll error. Both mean not reachable.
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // POLLOUT is also reported when the connect failed, so SO_ERROR decides whether a connection
    // was made.
    return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Someone listens on the redirect port: binding it fails. SO_REUSEADDR, so
// that connections of a finished receiver lingering in TIME_WAIT do not count.
bool redirect_port_taken() {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // If no socket can be made, the port counts as free, and request_auth_url then does not
    // restart the proxy.
    if (s.fd < 0) return false;
    int one = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(REDIRECT_PORT);
    // Any bind failure counts as taken, whatever errno says. The Fd closes the socket on return,
    // so the probe never keeps the port bound.
    return ::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
}

std::string section_name(const std::string& email) {
    return core::to_lower(core::trim(email));
}

// Reads CFG without the lock that update_config takes, so the result is a snapshot that may
// already be out of date.
lantrove::IniParser read_config() {
    lantrove::IniParser parser;
    parser.read_file(cfg());
    return parser;
}

// The proxy saves the same file (its token cache): re-read and written under the lock the
// proxy takes too, atomically and private to the user.
bool update_config(const std::function<bool(lantrove::IniParser&)>& change) {
    return lantrove::update_config_file(cfg(), change);
}

std::string authorize_url(const MicrosoftSettings& ms) {
    return ms.identity_base + "/common/oauth2/v2.0/authorize";
}

// Any section whose name contains '@' counts as an account. The server sections, such as
// "IMAP-1993", never do.
std::vector<std::string> account_sections(const lantrove::IniParser& parser) {
    std::vector<std::string> out;
    for (auto& name : parser.sections())
        if (name.find('@') != std::string::npos) out.push_back(name);
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

// Writes every key of a new account section from the current settings. Both end points hang off
// the same identity_base, so they always point at one identity platform.
void add_account_section(lantrove::IniParser& parser, const std::string& name, const MicrosoftSettings& ms) {
    parser.add_section(name);
    parser.set(name, "permission_url", authorize_url(ms));
    parser.set(name, "token_url", ms.identity_base + "/common/oauth2/v2.0/token");
    parser.set(name, "oauth2_scope", full_scope(ms));
    parser.set(name, "redirect_uri", std::string(REDIRECT_URI));
    parser.set(name, "client_id", ms.client_id);
    parser.set(name, "use_pkce", "True");
}

// How every line of the proxy's log file begins: "YYYY-MM-DD HH:MM:SS,mmm: " (0 for a digit).
constexpr std::string_view kLogStamp = "0000-00-00 00:00:00,000: ";

// Checks only that each '0' slot of kLogStamp holds a digit and that every other character matches
// exactly. Ranges are not checked, so "9999-99-99 99:99:99,999: " passes, while a line with a
// letter in any digit slot fails.
bool starts_with_log_stamp(std::string_view line) {
    if (line.size() < kLogStamp.size()) return false;
    for (std::size_t i = 0; i < kLogStamp.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kLogStamp[i] == '0' ? !digit : line[i] != kLogStamp[i]) return false;
    }
    return true;
}

std::string strip_trailing_slash(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// A missing or unreadable log gives 0, so the later reads start at the top of whatever file
// appears.
std::uintmax_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    return ec ? 0 : size;
}

// Returns the bytes from `offset` to the current end. If the file cannot be opened, it returns
// nothing, and request_auth_url simply tries again on its next tick.
std::optional<std::string> read_from(const fs::path& p, std::uintmax_t offset) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    auto end = static_cast<std::uintmax_t>(in.tellg());
    // A roll-over since the size was noted: the new file holds only new lines.
    if (end < offset) offset = 0;
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream out;
    out << in.rdbuf();
    return core::valid_utf8(out.str());
}

}  // namespace

fs::path dir() {
    return core::paths().root / "msproxy";
}
fs::path cfg() {
    return dir() / "lantrove.config";
}
fs::path lantrove_log() {
    return dir() / "lantrove.log";
}
fs::path proxy_log() {
    return dir() / "proxy.log";
}

// Read afresh from core::settings() on each call. Trailing slashes are stripped from the two URLs
// because callers append paths that begin with "/".
MicrosoftSettings microsoft_settings() {
    auto s = core::settings();
    return MicrosoftSettings{
        core::setting_text(s, "msproxy.imap_host"),
        core::setting_text(s, "msproxy.smtp_host"),
        strip_trailing_slash(core::setting_text(s, "msproxy.identity_url")),
        strip_trailing_slash(core::setting_text(s, "msproxy.outlook_resource")),
        core::setting_text(s, "msproxy.client_id"),
    };
}

std::string full_scope(const MicrosoftSettings& ms) {
    return ms.outlook_resource + "/IMAP.AccessAsUser.All " + ms.outlook_resource +
           "/SMTP.Send offline_access";
}

void set_executable(fs::path exe) {
    std::lock_guard lock(g_exe_mutex);
    g_exe = std::move(exe);
}

// The lock is released before falling back, so platform::self_exe() runs outside it.
fs::path executable() {
    {
        std::lock_guard lock(g_exe_mutex);
        if (!g_exe.empty()) return g_exe;
    }
    return platform::self_exe();
}

// Always true, so the check and the kNotInstalled throw in ensure_running are never reached.
bool installed() {
    return true;
}

bool install() {
    return installed();
}

// A snapshot taken without the update lock, in the file's section order.
std::vector<std::string> config_accounts() {
    return account_sections(read_config());
}

bool ensure_config(const std::optional<std::string>& email) {
    // Creates the directory first so that update_config can create the file and its lock. The
    // throwing overload lets a failure escape to the caller.
    fs::create_directories(dir());
    const auto ms = microsoft_settings();
    std::vector<std::string> accounts;
    // `accounts` is filled inside the change so that the log line reports the sections as they
    // were written, not as a later read would see them.
    const bool changed = update_config([&](lantrove::IniParser& parser) {
        bool changed = false;
        // Writes only keys that are absent. A value already present is kept even when it differs
        // from the default.
        const auto set_if_missing = [&](const std::string& section, const char* key,
                                        const std::string& value) {
            if (parser.get(section, key)) return;
            parser.set(section, key, value);
            changed = true;
        };
        if (!parser.has_section(lantrove::GLOBAL_SECTION)) {
            parser.add_section(std::string(lantrove::GLOBAL_SECTION));
            changed = true;
        }
        // One wrong password from anyone who reaches the port would otherwise wipe the account's tokens.
        set_if_missing(std::string(lantrove::GLOBAL_SECTION), "delete_account_token_on_password_error",
                       "False");
        // Server sections are created only when absent. An existing one is never rewritten, even
        // after the msproxy.imap_host or msproxy.smtp_host settings change.
        if (!parser.has_section(SERVER_SECTION)) {
            const std::string name(SERVER_SECTION);
            parser.add_section(name);
            parser.set(name, "server_address", ms.imap_host);
            parser.set(name, "server_port", "993");
            parser.set(name, "local_address", HOST);
            changed = true;
        }
        if (!parser.has_section(SMTP_SECTION)) {
            const std::string name(SMTP_SECTION);
            parser.add_section(name);
            parser.set(name, "server_address", ms.smtp_host);
            parser.set(name, "server_port", "587");
            parser.set(name, "server_starttls", "True");
            parser.set(name, "local_address", HOST);
            changed = true;
        }
        // An address that is empty after trimming adds no section.
        if (email) {
            auto name = section_name(*email);
            if (!name.empty() && !parser.has_section(name)) {
                add_account_section(parser, name, ms);
                changed = true;
            }
        }
        const auto scope = full_scope(ms);
        for (const auto& name : account_sections(parser)) {
            // Only the exact values written by earlier versions are replaced. Any other
            // redirect_uri or scope is left alone.
            if (parser.get(name, "redirect_uri") == std::optional<std::string>(OLD_REDIRECT_URI)) {
                parser.set(name, "redirect_uri", std::string(REDIRECT_URI));
                changed = true;
            }
            if (parser.get(name, "oauth2_scope") == std::optional<std::string>(OLD_SCOPE)) {
                parser.set(name, "oauth2_scope", scope);
                changed = true;
            }
            // Sections written before PKCE was on: the sign-in of a public client needs it.
            if (parser.get(name, "permission_url") == authorize_url(ms))
                set_if_missing(name, "use_pkce", "True");
        }
        accounts = account_sections(parser);
        return changed;
    });
    // Logs only when the file changed, naming every account section then present.
    if (changed)
        core::log(fmt::format("msproxy: config updated ({})",
                              accounts.empty() ? "no accounts" : join(accounts, ", ")));
    return changed;
}

// Any listener on PORT counts, whether or not it is the proxy.
bool is_running() {
    return can_connect(PORT, std::chrono::seconds(2));
}

// Spawns this executable with "--msproxy", then polls twice a second. With wait_s 15 there are 30
// checks: at least 15 seconds, longer when a connect attempt itself waits. With wait_s 0 or less
// nothing is polled, and the result is false right after the spawn.
bool start(int wait_s) {
    if (is_running()) return true;
    fs::create_directories(dir());
    std::string error;
    auto pid = platform::spawn_detached({executable().string(), "--msproxy"}, proxy_log(), dir(), &error);
    // Only a failed spawn throws. A proxy that starts but never listens yields false.
    if (!pid) throw std::runtime_error("msproxy: could not start the proxy: " + error);
    core::log("msproxy: starting proxy...");
    for (int i = 0; i < wait_s * 2; ++i) {
        if (is_running()) {
            core::log(fmt::format("msproxy: listening on {}:{}", HOST, PORT));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    core::log("msproxy: proxy did not come up — check msproxy/proxy.log");
    return false;
}

// Errors are logged rather than thrown, so callers such as ensure_running and request_auth_url go
// on to start() either way.
void stop() {
    try {
        // Asked first, so that the proxy saves its tokens; killed only if it does not end in time.
        platform::end_port_listener(HOST, PORT, std::chrono::seconds(STOP_GRACE_S));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    } catch (const std::exception& e) {
        core::log(fmt::format("msproxy: stop failed: {}", e.what()));
    }
}

// Decides by two facts. Already running with an unchanged config: nothing to do. Running with a
// changed config: stop, then start so the proxy reads the new file. Not running: start.
bool ensure_running(const std::optional<std::string>& email) {
    bool changed = ensure_config(email);
    if (is_running()) {
        if (!changed) return true;
        core::log("msproxy: new account added — restarting proxy");
        stop();
    }
    if (!installed() && !install()) throw std::runtime_error(std::string(kNotInstalled));
    return start();
}

void trigger_auth(const std::string& email, const std::string& passphrase) {
    // The strings are captured by value because the thread is detached and outlives the caller.
    // Its outcome reaches only the log.
    std::thread([email, passphrase] {
        try {
            imap::ConnectOptions opts;
            opts.host = HOST;
            opts.port = static_cast<std::uint16_t>(PORT);
            opts.transport = net::Transport::Plain;
            // The login blocks inside the proxy until the user has signed in.
            opts.stream.connect_timeout = std::chrono::seconds(AUTH_TIMEOUT_S);
            opts.stream.read_timeout = std::chrono::seconds(AUTH_TIMEOUT_S);
            auto session = imap::Session::connect(opts);
            // Both failures become exceptions so that one catch logs them the same way.
            if (!session.ok()) throw std::runtime_error(session.error().text);
            auto login = session->login(email, passphrase);
            if (!login.ok()) throw std::runtime_error(login.error().text);
            (void)session->logout();
            core::log(fmt::format("msproxy: {} authorized", email));
        } catch (const std::exception& e) {
            core::log(fmt::format("msproxy: auth attempt for {}: {}", email,
                                  core::short_error(e.what(), kAuthErrorMax)));
        }
    }).detach();
}

// Scans the text line by line and returns the first match, so an older announcement earlier in the
// text wins over a newer one.
std::optional<std::string> find_auth_url(std::string_view log_text, std::string_view email) {
    // The proxy writes the account as it writes every user name in its log.
    const std::string marker =
        fmt::format("{} {}: ", AUTH_URL_MARKER, lantrove::Log::escape_user_name(std::string(email)));
    std::size_t pos = 0;
    // Only whole lines: the proxy may be half-way through writing the last one.
    while (pos < log_text.size()) {
        auto eol = log_text.find('\n', pos);
        // A last line without '\n' is skipped. The next poll reads again from the same offset, so
        // that line is seen once it is complete.
        if (eol == std::string_view::npos) break;
        auto line = log_text.substr(pos, eol - pos);
        pos = eol + 1;
        // Only the proxy's own line: its time stamp, then the marker for exactly this account,
        // then one address. Text that a client put into a user name sits elsewhere in a line.
        if (!starts_with_log_stamp(line) || !line.substr(kLogStamp.size()).starts_with(marker)) continue;
        const auto url = core::trim(line.substr(kLogStamp.size() + marker.size()));
        // An address with inner blanks or a carriage return is rejected, and the search goes on to
        // later lines.
        if (url.empty() || url.find_first_of(" \t\r") != std::string_view::npos) continue;
        return std::string(url);
    }
    return std::nullopt;
}

std::optional<std::string> request_auth_url(const std::string& email, const std::string& passphrase,
                                            int wait_s) {
    {
        // Only an existing account section with a different scope is upgraded; a missing section
        // is not created here. The restart lets the running proxy load the new scope.
        const auto name = section_name(email);
        const auto scope = full_scope(microsoft_settings());
        const bool upgraded = update_config([&](lantrove::IniParser& parser) {
            if (!parser.has_section(name) || parser.get(name, "oauth2_scope") == scope) return false;
            parser.set(name, "oauth2_scope", scope);
            return true;
        });
        if (upgraded) {
            core::log(
                fmt::format("msproxy: upgraded {} scope to include SMTP.Send — restarting proxy", email));
            stop();
            start();
        }
    }
    // An earlier trigger_auth login still waiting inside the proxy would hold the redirect port; a
    // restart releases it before a new sign-in begins.
    if (redirect_port_taken()) {
        core::log("msproxy: pending auth attempt holding the redirect port — restarting proxy");
        stop();
        start();
    }
    // The log size is noted before the login is triggered, so only lines written afterwards are
    // searched and stale addresses from earlier attempts are skipped.
    const auto offset = file_size_or_zero(lantrove_log());
    trigger_auth(email, passphrase);
    // Sleeps before each read, giving wait_s*2 half-second tries, each over the whole text written
    // since `offset`.
    for (int i = 0; i < wait_s * 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto text = read_from(lantrove_log(), offset);
        if (!text) continue;
        if (auto url = find_auth_url(*text, email)) return url;
    }
    return std::nullopt;
}

void wire_sync_and_sending() {
    // Sync passes the account address, so its section is added if missing. Sending calls
    // ensure_running() with no address and only makes sure the proxy runs. The bool result is
    // dropped; exceptions from ensure_running pass out of these lambdas.
    fetch::set_proxy_starter([](const std::string& email) { ensure_running(email); });
    sendmail::set_proxy_starter([](const std::string&) { ensure_running(); });
}

}  // namespace ostrel::msproxy
