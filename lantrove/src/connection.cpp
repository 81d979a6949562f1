/*
 * Relays bytes between a client socket and a server socket as a linked pair of connections. Until
 * the client side is authenticated, both sides split input into length-bounded CR LF lines and
 * pass each line to process_data, so subclasses can inspect and rewrite the login exchange; after
 * that, reads are forwarded whole through base_process_data. Each side points to its partner, and
 * closing either side clears both links and closes the partner. A side stops reading while its
 * partner's unsent output exceeds MAX_RELAY_BACKLOG, and plain-text input that arrived in the same
 * read as a switch to TLS is discarded.
 */
#include "connection.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <utility>

#include <fernet.h>

#include "lantrove/config.h"
#include "lantrove/log.h"

namespace lantrove {

namespace {

// Checked before building debug strings, so printable and censor_line run only when their output
// is kept.
bool debug_enabled() { return Log::get_level() <= LogLevel::debug; }

// Appends `data` to `buffer` and moves every complete line (with its CR LF)
// into `lines`. False when the rest left over is too long to be a line.
bool split_lines(std::string& buffer, const std::string& data, std::vector<std::string>& lines) {
    // A CR LF may straddle the old end, so the search starts one byte before it.
    std::size_t from = buffer.empty() ? 0 : buffer.size() - 1;
    // Each found line keeps its CR LF, and `start` marks the first byte not yet moved out. For
    // example, buffer "A\r" plus data "\nB" finds the terminator at 1, yields "A\r\n" and leaves
    // "B".
    buffer += data;
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find(LINE_TERMINATOR, from)) != std::string::npos;
         start = from = end + LINE_TERMINATOR.size())
        lines.push_back(buffer.substr(start, end + LINE_TERMINATOR.size() - start));
    buffer.erase(0, start);
    // The limit applies only to the unterminated remainder left after the complete lines are
    // taken.
    return buffer.size() <= MAX_UNAUTHENTICATED_LINE;
}

// What followed the line that began TLS on a side was read in plain text before the handshake:
// it is dropped, never taken as if it had come through TLS (an injection point otherwise).
void discard_plain_input(const std::string& description, const std::vector<std::string>& lines,
                         std::size_t from, std::string& buffer) {
    // Counts the lines after `from` plus the unterminated rest; the count is used only in the log.
    std::size_t bytes = buffer.size();
    for (std::size_t i = from; i < lines.size(); ++i) bytes += lines[i].size();
    buffer.clear();
    if (bytes > 0)
        Log::info(description, "[ Discarding", bytes,
                  "bytes received in plain text before the TLS handshake ]");
}

// Marks the pair active when a read has been handled, however long that took (a login may
// wait for the user's sign-in).
struct ActivityOnExit {
    // A null pointer leaves the activity unrecorded.
    OAuth2ClientConnection* client;
    ~ActivityOnExit() {
        if (client) client->note_activity();
    }
};

// Bytes as the debug log shows them: line ends and other control bytes escaped.
std::string printable(std::string_view data) {
    // Bytes 0x80 and above pass through unchanged. For example, "A1 OK\r\n" becomes "A1 OK\\r\\n"
    // and byte 0x01 becomes "\\x01".
    std::string out;
    out.reserve(data.size() + 8);
    for (unsigned char c : data) {
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static const char* hex = "0123456789abcdef";
                    out += "\\x";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out;
}

// Length of the valid UTF-8 sequence at `p`, or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
    // Rejects bad lead bytes, bad continuation bytes, overlong forms (below `min`), surrogates
    // D800–DFFF and values above 10FFFF. For example, C0 80 decodes to 0, which is below 0x80, so
    // the result is 0.
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t length;
    unsigned min;
    unsigned value;
    if ((c & 0xE0) == 0xC0) length = 2, min = 0x80, value = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) length = 3, min = 0x800, value = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) length = 4, min = 0x10000, value = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the input is invalid; the function does not wait for more
    // bytes.
    if (left < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

// Allows printable ASCII other than space and the listed specials.
bool is_imap_tag_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7e) return false;
    switch (c) {
        case '"':
        case '%':
        case '(':
        case ')':
        case '*':
        case '+':
        case '\\':
        case '{': return false;
        default: return true;
    }
}

// tolower works byte by byte, so the result keeps the input's length, and offsets found in the
// lowered copy also index the original text.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == lower(prefix);
}

// Each invalid byte becomes U+FFFD and decoding resumes at the next byte; trailing CR and LF are
// then removed. For example, "caf\xE9\r\n" gives "caf\xEF\xBF\xBD".
std::string inspect_text(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t n = utf8_sequence(p + i, line.size() - i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(line.substr(i, n));
            i += n;
        }
    }
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    return out;
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(p + i, text.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Returns empty when the input is not base64 or decodes to invalid UTF-8, so callers cannot tell
// failure from an empty payload.
std::string decode_base64_text(std::string_view text) {
    const auto decoded = fernet::b64_decode(text);
    if (!decoded || !is_valid_utf8(*decoded)) return {};
    return *decoded;
}

// Keeps the text up to and including the command (and its mechanism), then appends CENSOR_MESSAGE
// and CR LF. The checks run in order and the first match wins: an IMAP LOGIN preceded by a tag
// character, then "pass " anywhere in the line, then AUTH or AUTHENTICATE with PLAIN or LOGIN. For
// example, "a1 LOGIN user pw\r\n" keeps "a1 LOGIN ".
std::string censor_line(std::string_view line) {
    const std::string low = lower(line);
    const auto censored = [&](std::size_t keep) {
        return std::string(line.substr(0, keep)) + std::string(CENSOR_MESSAGE) + std::string(LINE_TERMINATOR);
    };
    // <tag> LOGIN <rest>
    for (std::size_t pos = low.find(" login "); pos != std::string::npos; pos = low.find(" login ", pos + 1))
        if (pos > 0 && is_imap_tag_char(line[pos - 1])) return censored(pos + 7);
    // PASS <rest>
    if (const auto pos = low.find("pass "); pos != std::string::npos) return censored(pos + 5);
    // [<tag> ]AUTH|AUTHENTICATE PLAIN|LOGIN <rest>
    for (const char* command : {"authenticate ", "auth "}) {
        for (std::size_t pos = low.find(command); pos != std::string::npos; pos = low.find(command, pos + 1)) {
            const std::size_t after = pos + std::strlen(command);
            for (const char* mechanism : {"plain ", "login "})
                if (low.compare(after, std::strlen(mechanism), mechanism) == 0)
                    return censored(after + std::strlen(mechanism));
        }
    }
    return std::string(line);
}

// Returns each protocol's goodbye line without a line terminator; SMTP uses code 221 in both
// cases.
std::string bye_message(ProxyType type, const std::string& error_text) {
    switch (type) {
        case ProxyType::IMAP: return error_text.empty() ? "* BYE Server shutting down" : "* BYE " + error_text;
        case ProxyType::POP: return error_text.empty() ? "+OK Server signing off" : "-ERR " + error_text;
        case ProxyType::SMTP:
            return error_text.empty() ? "221 2.0.0 Service closing transmission channel" : "221 " + error_text;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Client side

OAuth2ClientConnection::OAuth2ClientConnection(SocketMap* map, PairSettings settings,
                                               std::shared_ptr<ListenerLink> proxy_parent)
    : SSLAsyncDispatcher(map), settings_(std::move(settings)), proxy_parent_(std::move(proxy_parent)) {}

// The client side is wrapped in TLS at once only when a context is given, local STARTTLS is off,
// and both certificate and key paths are set; otherwise it starts in plain text.
void OAuth2ClientConnection::attach(int fd, const SslContextPtr& context) {
    set_socket(fd, true);
    const auto& config = settings_.custom_configuration;
    if (context && !config.local_starttls && !config.local_certificate_path.empty() &&
        !config.local_key_path.empty()) {
        set_ssl_connection(true);
        wrap_server(context);
    }
}

// The account appears only once the server side has recorded a username; at debug level the longer
// debug address is shown.
std::string OAuth2ClientConnection::info_string() const {
    std::string account;
    if (server_connection && !server_connection->authenticated_username.empty())
        account = "; " + Log::escape_user_name(server_connection->authenticated_username);
    const std::string address = debug_enabled() ? settings_.debug_address_string
                                                : Log::format_host_port(settings_.local_address.host,
                                                                        settings_.local_address.port);
    return std::string(to_string(settings_.proxy_type)) + " (" + address + account + ")";
}

// Back-pressure: reading from the client stops while the server side's unsent output is above
// MAX_RELAY_BACKLOG.
bool OAuth2ClientConnection::readable() {
    return !(server_connection && server_connection->pending_output() > MAX_RELAY_BACKLOG);
}

void OAuth2ClientConnection::handle_read() {
    std::string data = recv(RECEIVE_BUFFER_SIZE);
    // An empty read is ignored and is not counted as activity.
    if (data.empty()) return;
    // Declared before every later return, so each path below marks the pair active.
    const ActivityOnExit activity{this};
    if (!server_connection) {
        Log::debug(info_string(), "Data received without server connection - ignoring and closing:",
                   printable(data));
        close();
        return;
    }
    if (authenticated) {
        // The start of a command split across reads may still wait from before the release.
        if (!receive_buffer_.empty()) data = std::exchange(receive_buffer_, {}) + data;
        if (debug_enabled()) Log::debug(info_string(), "-->", printable(data));
        base_process_data(data);
        return;
    }
    std::vector<std::string> lines;
    // Before authentication, input is handled line by line; an overlong unterminated remainder
    // closes the connection.
    if (!split_lines(receive_buffer_, data, lines)) {
        Log::info(info_string(), "Line longer than", MAX_UNAUTHENTICATED_LINE,
                  "bytes received before authentication - closing connection");
        close();
        return;
    }
    // Remembered so that a switch to TLS during this loop can be detected.
    const bool was_tls = ssl_connection();
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const auto& line = lines[index];
        // A one-shot flag: it hides only the next line from the log and is then cleared.
        if (censor_next_log) {
            censor_next_log = false;
            Log::debug(info_string(), "-->", std::string(CENSOR_MESSAGE));
        } else if (debug_enabled()) {
            Log::debug(info_string(), "-->", printable(CENSOR_CREDENTIALS ? censor_line(line) : line));
        }
        // process_data may set `authenticated` partway through the loop; later lines from the same
        // read then bypass it.
        if (authenticated) {
            base_process_data(line);  // lines that followed the login in the same read
        } else {
            process_data(line);
        }
        // process_data may have closed this side or lost the partner; in either case nothing more
        // is sent.
        if (!is_open()) return;
        if (!server_connection) {
            Log::info(info_string(),
                      "Caught client exception in subclass; server connection closed before data could be sent");
            close();
            return;
        }
        // A TLS handshake began while this line was handled, so everything after it in this read
        // is dropped.
        if (!was_tls && ssl_connection()) {
            discard_plain_input(info_string(), lines, index + 1, receive_buffer_);
            return;
        }
    }
    // An unterminated rest left after the login is passed on now rather than waiting for the next
    // read.
    forward_buffered_input();
}

void OAuth2ClientConnection::forward_buffered_input() {
    // Runs only once authenticated; before that, the unterminated rest stays buffered until its
    // line completes.
    if (!authenticated || receive_buffer_.empty() || !server_connection) return;
    if (debug_enabled()) Log::debug(info_string(), "-->", printable(receive_buffer_));
    base_process_data(std::exchange(receive_buffer_, {}));
}

void OAuth2ClientConnection::close_if_idle() {
    const int limit = UNAUTHENTICATED_IDLE_TIMEOUT.load();
    // Applies only before authentication; a limit of zero or less disables it.
    if (authenticated || !is_open() || limit <= 0 ||
        std::chrono::steady_clock::now() - last_activity_ < std::chrono::seconds(limit))
        return;
    Log::info(info_string(), "No login and no traffic for", limit, "seconds - closing connection");
    // A protocol goodbye is sent before closing, so the client sees a reason.
    send(bye_message(settings_.proxy_type, "Timed out waiting for login") + std::string(LINE_TERMINATOR));
    close();
}

// A hook for subclasses that relays data unchanged by default; censor_server_log hides the data in
// the server side's debug log.
void OAuth2ClientConnection::process_data(const std::string& data, bool censor_server_log) {
    base_process_data(data, censor_server_log);
}

void OAuth2ClientConnection::base_process_data(const std::string& data, bool censor_server_log) {
    // Without a server side there is nowhere to relay, so the client side closes.
    if (!server_connection) {
        Log::info(info_string(), "Caught client exception; server connection closed before data could be sent");
        close();
        return;
    }
    server_connection->send(data, censor_server_log);
}

// All output to the client is logged here at debug level before it goes out.
void OAuth2ClientConnection::send(std::string_view data) {
    if (debug_enabled()) Log::debug(info_string(), "<--", printable(data));
    SSLAsyncDispatcher::send(data);
}

void OAuth2ClientConnection::log_info(const std::string& message, const std::string& type) {
    // Warnings are dropped; every other event-loop message is logged at info level.
    if (type != "warning") Log::info(info_string(), "Caught event-loop message (client) -", type, ":", message);
}

void OAuth2ClientConnection::handle_close(std::exception_ptr error) {
    if (error) {
        const auto info = describe(error);
        std::string text = "Caught connection error (client)";
        if (info.category == ProxyError::Category::os && info.number == ECONNRESET)
            text += " [ Are you attempting an encrypted connection to a non-encrypted server? ]";
        Log::info(info_string(), text, "-", info.kind, ":", info.message);
    }
    // Any error is logged first, and the pair is closed either way.
    close();
}

void OAuth2ClientConnection::close() {
    // Returns early only once the socket, the partner link and the listener link are all gone, so
    // repeated calls do nothing.
    if (!is_open() && !server_connection && !proxy_parent_) return;
    if (server_connection) {
        auto server = std::move(server_connection);
        server_connection = nullptr;
        // Clearing the partner's back link first means server->close() does not call back into
        // this side.
        server->client_connection = nullptr;
        try {
            // Exceptions from the partner's close are swallowed, so this side still unregisters
            // and closes.
            server->close();
        } catch (...) {
        }
    }
    // The listener is told once and then forgotten.
    if (auto parent = std::move(proxy_parent_)) {
        proxy_parent_ = nullptr;
        parent->remove_client(this);
    }
    Log::debug(info_string(), "<-- [ Server disconnected ]");
    SSLAsyncDispatcher::close();
}

// ---------------------------------------------------------------------------------------------
// Server side

OAuth2ServerConnection::OAuth2ServerConnection(SocketMap* map, PairSettings settings)
    : SSLAsyncDispatcher(map), settings_(std::move(settings)) {}

// Tries each resolved address in turn with a non-blocking socket, stopping at the first connect
// call that does not throw. A resolver failure, or failure of every address, throws ProxyError
// with category resolver.
void OAuth2ServerConnection::create_connection() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const std::string port = std::to_string(settings_.server_address.port);
    const int status = ::getaddrinfo(settings_.server_address.host.c_str(), port.c_str(), &hints, &results);
    if (status != 0)
        throw ProxyError(ProxyError::Category::resolver, "gaierror", status,
                         "[Errno " + std::to_string(status) + "] " + gai_strerror(status));
    // The address list is freed on every exit, including the throws below.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(results, freeaddrinfo);
    const auto log_failure = [&](const addrinfo* ai, const std::string& error) {
        // The failed entry's numeric address is used for the log; if getnameinfo fails, the host
        // stays empty.
        char host[NI_MAXHOST] = "";
        ::getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        const char* family = ai->ai_family == AF_INET ? " IPv4" : ai->ai_family == AF_INET6 ? " IPv6" : "";
        Log::debug(std::string("Unable to create") + family, "socket from getaddrinfo result",
                   Log::format_host_port(host, settings_.server_address.port), "-", error);
    };
    for (addrinfo* ai = results; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            log_failure(ai, os_error(errno).what());
            continue;
        }
        set_socket(fd, false);
        try {
            connect(ai->ai_addr, ai->ai_addrlen);
            return;
        } catch (const std::exception& e) {
            log_failure(ai, e.what());
            // The failed socket is released before the next address is tried.
            close_socket();
        }
    }
    throw ProxyError(ProxyError::Category::resolver, "gaierror", 8,
                     "All socket creation attempts failed - unable to resolve host");
}

std::string OAuth2ServerConnection::info_string() const {
    const std::string account =
        authenticated_username.empty() ? "" : "; " + Log::escape_user_name(authenticated_username);
    const std::string address = debug_enabled() ? settings_.debug_address_string
                                                : Log::format_host_port(settings_.local_address.host,
                                                                        settings_.local_address.port);
    return std::string(to_string(settings_.proxy_type)) + " (" + address + account + ")";
}

void OAuth2ServerConnection::start_client_tls() {
    // Marked as TLS before wrapping, so the read loop's was_tls check notices the switch; the
    // server host name is passed to the TLS wrapper.
    set_ssl_connection(true);
    wrap_client(settings_.server_address.host);
}

void OAuth2ServerConnection::handle_connect() {
    Log::debug(info_string(), "--> [ Client connected ]");
    // Without server STARTTLS the server link is TLS from the start; otherwise it stays plain
    // until start_client_tls is called.
    if (!settings_.custom_configuration.server_starttls) start_client_tls();
}

void OAuth2ServerConnection::handle_read() {
    std::string data = recv(RECEIVE_BUFFER_SIZE);
    if (data.empty()) return;
    // Unlike the client side, server data without a partner is dropped but the connection stays
    // open.
    if (!client_connection) {
        Log::debug(info_string(), "Data received without client connection - ignoring:", printable(data));
        return;
    }
    const auto partner = client_connection;  // outlives `activity`, even if the pair closes meanwhile
    const ActivityOnExit activity{partner.get()};
    // After the client's login, server input is relayed whole, with any leftover from before going
    // first.
    if (client_connection->authenticated) {
        if (!receive_buffer_.empty()) data = std::exchange(receive_buffer_, {}) + data;
        base_process_data(data);
        if (!authenticated_username.empty()) {
            const auto now = static_cast<long long>(std::time(nullptr));
            // Activity is written to the shared configuration at most once per ten-second bucket.
            // For example, times 1005 and 1009 share bucket 100, so only the first writes, and
            // only when the account has its own section.
            if (now / 10 > last_activity) {
                last_activity = now / 10;
                // A failure here must not break relaying, so it is only logged.
                try {
                    auto config = AppConfig::get();
                    if (config->has_section(authenticated_username))
                        config->set(authenticated_username, "last_activity", std::to_string(now));
                } catch (const std::exception& e) {
                    Log::debug(info_string(), "Unable to record account activity:", Log::error_string(e));
                }
            }
        }
        return;
    }
    std::vector<std::string> lines;
    if (!split_lines(receive_buffer_, data, lines)) {
        Log::info(info_string(), "Line longer than", MAX_UNAUTHENTICATED_LINE,
                  "bytes received from the server before authentication - closing connection");
        close();
        return;
    }
    const bool was_tls = ssl_connection();
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const auto& line = lines[index];
        if (debug_enabled()) Log::debug(info_string(), "    <--", printable(line));
        // Checked for each line, because a line handled earlier in this loop may have completed
        // the login.
        if (client_connection && client_connection->authenticated)
            base_process_data(line);  // lines that followed the release in the same read
        else
            process_data(line);
        if (!is_open()) return;
        if (!client_connection) {
            Log::info(info_string(),
                      "Caught server exception in subclass; client connection closed before data could be sent");
            close();
            return;
        }
        // The same rule as the client side: the plain-text rest after a switch to TLS is dropped.
        if (!was_tls && ssl_connection()) {
            discard_plain_input(info_string(), lines, index + 1, receive_buffer_);
            return;
        }
    }
    forward_buffered_input();
    // The client may have sent the start of its next command before the release.
    if (client_connection) client_connection->forward_buffered_input();
}

void OAuth2ServerConnection::forward_buffered_input() {
    // Runs only after the client's login; before that, the rest waits for its line to complete.
    if (!client_connection || !client_connection->authenticated || receive_buffer_.empty()) return;
    base_process_data(std::exchange(receive_buffer_, {}));
}

// Closes the pair instead of letting a multi-line answer gathered by a subclass grow without
// bound.
void OAuth2ServerConnection::close_for_overlong_answer(std::string_view what) {
    Log::info(info_string(), "Server's", std::string(what), "answer exceeds", MAX_GATHERED_ANSWER_LINES,
              "lines or", MAX_GATHERED_ANSWER_BYTES, "bytes - closing connection");
    close();
}

// A hook for subclasses that relays data unchanged by default.
void OAuth2ServerConnection::process_data(const std::string& data) { base_process_data(data); }

// Back-pressure in the other direction: reading from the server stops while the client side's
// unsent output is above MAX_RELAY_BACKLOG.
bool OAuth2ServerConnection::readable() {
    return !(client_connection && client_connection->pending_output() > MAX_RELAY_BACKLOG);
}

void OAuth2ServerConnection::base_process_data(const std::string& data) {
    if (!client_connection) {
        Log::info(info_string(), "Caught server exception; client connection closed before data could be sent");
        close();
        return;
    }
    client_connection->send(data);
}

void OAuth2ServerConnection::send(std::string_view data, bool censor_log) {
    // Debug logging stops once the client is authenticated, so relayed traffic is not logged from
    // this side; a censored send logs CENSOR_MESSAGE instead of the data.
    if (debug_enabled() && !(client_connection && client_connection->authenticated))
        Log::debug(info_string(), "    -->",
                   censor_log ? std::string(CENSOR_MESSAGE) + "\\r\\n" : printable(data));
    SSLAsyncDispatcher::send(data);
}

void OAuth2ServerConnection::handle_error(std::exception_ptr error) {
    const auto info = describe(error);
    // OS errors that point to the network or the peer, and errno 0, close the pair with an info
    // message; any other error goes to the base class handler.
    bool network = false;
    if (info.category == ProxyError::Category::os) {
        switch (info.number) {
            case 0:
            case ETIMEDOUT:
            case ECONNRESET:
            case ECONNREFUSED:
            case ENETDOWN:
            case ENETUNREACH:
            case EHOSTDOWN:
            case EHOSTUNREACH: network = true; break;
            default: break;
        }
    }
    if (network) {
        Log::info(info_string(), "Caught network error (server) - is there a network connection?", "Error type",
                  info.kind, "with message:", info.message);
        close();
        return;
    }
    SSLAsyncDispatcher::handle_error(error);
}

void OAuth2ServerConnection::log_info(const std::string& message, const std::string& type) {
    // Warnings are dropped, as on the client side.
    if (type != "warning") Log::info(info_string(), "Caught event-loop message (server) -", type, ":", message);
}

void OAuth2ServerConnection::handle_close(std::exception_ptr error) {
    if (error) {
        const auto info = describe(error);
        std::string text = "Caught connection error (server)";
        // Any error is logged first, and the pair is closed either way.
        if (info.category == ProxyError::Category::os && info.number == ENOTCONN)
            text += " [ Client attempted to send command without waiting for server greeting ]";
        Log::info(info_string(), text, "-", info.kind, ":", info.message);
    }
    close();
}

void OAuth2ServerConnection::close() {
    // Mirrors the client side's close: the links are cleared before the partner is closed, so
    // neither side calls back into the other.
    if (client_connection) {
        auto client = std::move(client_connection);
        client_connection = nullptr;
        client->server_connection = nullptr;
        try {
            client->close();
        } catch (...) {
        }
    }
    // The socket is closed only if still open, so repeated calls log nothing.
    if (!is_open()) return;
    Log::debug(info_string(), "--> [ Client disconnected ]");
    SSLAsyncDispatcher::close();
}

}  // namespace lantrove
