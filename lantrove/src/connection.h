// The two sides of a proxied session: OAuth2ClientConnection faces the mail
// client, OAuth2ServerConnection the real server. Before the login both work
// line by line through the protocol subclasses; afterwards raw bytes pass.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher.h"
#include "lantrove/proxy.h"

namespace lantrove {

inline constexpr std::string_view LINE_TERMINATOR = "\r\n";
// Before authentication a side may buffer at most this much without a line
// end; a peer that sends more is cut off rather than allowed to exhaust memory.
inline constexpr std::size_t MAX_UNAUTHENTICATED_LINE = 1048576;
// A side stops reading while its partner still has this much to send, so a
// fast server and a slow client (or the other way round) never pile up a
// whole mailbox in the proxy.
inline constexpr std::size_t MAX_RELAY_BACKLOG = 262144;
inline constexpr bool CENSOR_CREDENTIALS = true;
inline constexpr std::string_view CENSOR_MESSAGE = "[[ Credentials removed from proxy log ]]";
// Largest number of simultaneous clients per listener; 0 or less: no limit. Each client costs a
// thread and a server connection, so the default is generous but finite. Variable only for tests.
inline constexpr int DEFAULT_MAX_CONNECTIONS = 256;
inline std::atomic<int> MAX_CONNECTIONS{DEFAULT_MAX_CONNECTIONS};
// A pair that has not logged in is closed after this many seconds without traffic either way
// (0 or less: never). A login waiting for the user's sign-in counts as traffic when it ends.
// Variable only for tests.
inline constexpr int DEFAULT_UNAUTHENTICATED_IDLE_TIMEOUT = 300;
inline std::atomic<int> UNAUTHENTICATED_IDLE_TIMEOUT{DEFAULT_UNAUTHENTICATED_IDLE_TIMEOUT};
// Before the login the proxy gathers multi-line answers (POP CAPA, SMTP EHLO) to rewrite them; a
// server may not make it gather more than this.
inline constexpr std::size_t MAX_GATHERED_ANSWER_LINES = 512;
inline constexpr std::size_t MAX_GATHERED_ANSWER_BYTES = 65536;

// True for a character of an IMAP command tag.
bool is_imap_tag_char(char c);
// The line as the debug log shows it: credentials replaced by CENSOR_MESSAGE.
std::string censor_line(std::string_view line);
// Line decoded for inspection: invalid UTF-8 replaced, trailing CR and LF removed.
std::string inspect_text(std::string_view line);
bool is_valid_utf8(std::string_view text);
// Base64 text decoded as UTF-8; empty when either fails.
std::string decode_base64_text(std::string_view text);
std::string lower(std::string_view text);
bool starts_with_ci(std::string_view text, std::string_view prefix);

class OAuth2ServerConnection;
class OAuth2Proxy;

// What the connections need from their listener.
struct ListenerLink {
    virtual ~ListenerLink() = default;
    virtual std::string listener_info_string() const = 0;
    virtual void remove_client(const class OAuth2ClientConnection* client) = 0;
};

struct PairSettings {
    ProxyType proxy_type = ProxyType::IMAP;
    HostPort local_address;
    HostPort server_address;
    CustomConfiguration custom_configuration;
    std::string debug_address_string;
};

class OAuth2ClientConnection : public SSLAsyncDispatcher {
  public:
    OAuth2ClientConnection(SocketMap* map, PairSettings settings, std::shared_ptr<ListenerLink> proxy_parent);

    // Registers the accepted socket; with local TLS (and no local STARTTLS) wraps it with `context`.
    void attach(int fd, const SslContextPtr& context);

    std::string info_string() const override;
    void handle_read() override;
    // Passes bytes on to the server (the protocol subclasses override it per line).
    virtual void process_data(const std::string& data, bool censor_server_log = false);
    void send(std::string_view data);
    void log_info(const std::string& message, const std::string& type) override;
    void handle_close(std::exception_ptr error = nullptr) override;
    void close() override;
    bool readable() override;
    // Once released, a partial line still buffered from before goes on to the server.
    void forward_buffered_input();
    // Traffic on either side of the pair keeps it from being idle.
    void note_activity() { last_activity_ = std::chrono::steady_clock::now(); }
    // Says goodbye and closes a pair that has not logged in and has been idle too long.
    void close_if_idle();

    bool authenticated = false;
    bool censor_next_log = false;
    std::shared_ptr<OAuth2ServerConnection> server_connection;
    std::weak_ptr<SocketMap> pair_map;  // for work posted from other threads

    const PairSettings& settings() const { return settings_; }
    ProxyType proxy_type() const { return settings_.proxy_type; }
    const CustomConfiguration& custom_configuration() const { return settings_.custom_configuration; }

  protected:
    void base_process_data(const std::string& data, bool censor_server_log = false);
    bool is_smtp() const override { return settings_.proxy_type == ProxyType::SMTP; }
    const CustomConfiguration* tls_settings() const override { return &settings_.custom_configuration; }

    PairSettings settings_;
    std::shared_ptr<ListenerLink> proxy_parent_;
    std::string receive_buffer_;
    std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
};

class OAuth2ServerConnection : public SSLAsyncDispatcher {
  public:
    OAuth2ServerConnection(SocketMap* map, PairSettings settings);

    // Resolves the server and starts connecting to the first address that accepts a socket.
    void create_connection();

    std::string info_string() const override;
    void handle_connect() override;
    void handle_read() override;
    virtual void process_data(const std::string& data);
    void send(std::string_view data, bool censor_log = false);
    void handle_error(std::exception_ptr error) override;
    void log_info(const std::string& message, const std::string& type) override;
    void handle_close(std::exception_ptr error = nullptr) override;
    void close() override;
    bool readable() override;

    std::shared_ptr<OAuth2ClientConnection> client_connection;
    std::string authenticated_username;
    long long last_activity = 0;

    const PairSettings& settings() const { return settings_; }
    const CustomConfiguration& custom_configuration() const { return settings_.custom_configuration; }
    // Switches TLS on and wraps the socket as a client of the real server.
    void start_client_tls();

    // Once released, a partial line still buffered from before goes on to the client.
    void forward_buffered_input();

  protected:
    void base_process_data(const std::string& data);
    // Logs that the server's `what` answer grew beyond the bounds and closes the pair.
    void close_for_overlong_answer(std::string_view what);
    bool is_smtp() const override { return settings_.proxy_type == ProxyType::SMTP; }
    const CustomConfiguration* tls_settings() const override { return &settings_.custom_configuration; }

    PairSettings settings_;
    std::string receive_buffer_;
};

// The protocol's pair, not yet linked.
struct ConnectionPair {
    std::shared_ptr<OAuth2ClientConnection> client;
    std::shared_ptr<OAuth2ServerConnection> server;
};
std::shared_ptr<OAuth2ClientConnection> make_client_connection(SocketMap* map, const PairSettings& settings,
                                                               std::shared_ptr<ListenerLink> parent);
std::shared_ptr<OAuth2ServerConnection> make_server_connection(SocketMap* map, const PairSettings& settings);
// "* BYE Server shutting down" and the like (no line end).
std::string bye_message(ProxyType type, const std::string& error_text = "");

// Live connection threads (tests wait for them to end).
std::size_t live_connection_threads();
bool wait_for_connection_threads(int timeout_ms);

}  // namespace lantrove
