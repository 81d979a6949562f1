// Real sockets on 127.0.0.1 around an OAuth2Proxy: a scripted mail server
// (plain or TLS), mail clients, a configuration with an account whose token is
// cached, and a thread that serves the listener's socket map.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "dispatcher.h"
#include "fake_oauth_server.h"
#include "lantrove/proxy.h"
#include "test_support.h"

namespace lantrove::testing {

inline constexpr const char* USER = "a@example.com";
inline constexpr const char* PASSWORD = "pass word";
inline constexpr const char* ACCESS_TOKEN = "cached-access-token";

// Waits for `condition` up to `timeout_ms`, checking every few milliseconds.
bool eventually(const std::function<bool()>& condition, int timeout_ms = 5000);

// One end of a test connection (blocking-style helpers with deadlines over a non-blocking socket).
class Peer {
  public:
    explicit Peer(int fd);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void send(const std::string& data);
    // Up to and including CR LF; empty on time-out or end of stream.
    std::string read_line(int timeout_ms = 5000);
    // Exactly `size` bytes, or fewer on time-out or end of stream.
    std::string read_bytes(std::size_t size, int timeout_ms = 5000);
    // True when the peer closed (end of stream or reset) within the time.
    bool closed(int timeout_ms = 5000);
    // Nothing arrives for `timeout_ms`.
    bool silent(int timeout_ms = 200);
    void shutdown_write();
    // TLS on this connection (the peer must start its side too).
    bool start_tls_server(SSL_CTX* context, int timeout_ms = 5000);
    bool start_tls_client(SSL_CTX* context, int timeout_ms = 5000);
    int fd() const { return fd_; }

  private:
    // Appends what arrives until `done` holds; false on time-out or end.
    bool fill(const std::function<bool()>& done, int timeout_ms);
    int read_some(char* buffer, std::size_t size);  // >0 bytes, 0 end, -1 nothing yet
    int fd_;
    SSL* ssl_ = nullptr;
    std::string buffer_;
    bool eof_ = false;
};

// A listening socket on 127.0.0.1 standing in for the real mail server.
class FakeMailServer {
  public:
    FakeMailServer();
    ~FakeMailServer();
    int port() const { return port_; }
    // The next connection; with `tls` the handshake is completed first.
    std::unique_ptr<Peer> accept(SSL_CTX* tls = nullptr, int timeout_ms = 5000);

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Connects a plain client to 127.0.0.1:port.
std::unique_ptr<Peer> connect_client(int port);

// A certificate for 127.0.0.1 / localhost (written to files, trusted through SSL_CERT_FILE) and
// the untrusted self-signed one from test_keys().
struct TestCertificates {
    std::string trusted_certificate_path;
    std::string trusted_key_path;
    std::string untrusted_certificate_path;
    std::string untrusted_key_path;
};
const TestCertificates& test_certificates();
std::shared_ptr<SSL_CTX> server_tls_context(bool trusted = true);
std::shared_ptr<SSL_CTX> client_tls_context();  // accepts any certificate (talks to the proxy)

std::string b64(const std::string& text);
// What the server should receive as the XOAUTH2 string for USER.
std::string expected_xoauth2();

// Configuration with USER and a valid cached token, a listener-map thread, and helpers to start
// proxies against a FakeMailServer.
class ProxyTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    OAuth2Proxy& start_proxy(ProxyType type, CustomConfiguration config = {}, int server_port = 0);
    // A client connected to the proxy and the server side of its pair.
    struct Session {
        std::unique_ptr<Peer> client;
        std::unique_ptr<Peer> server;
    };
    Session connect(bool server_tls = false);
    std::optional<std::string> stored(const std::string& key);

    LogCapture log;
    TempDir dir;
    std::filesystem::path config_path = dir / "lantrove.config";
    FakeOAuthServer oauth;
    FakeMailServer mail_server;
    SocketMap listeners;
    std::atomic<bool> stop_loop{false};
    std::thread loop_thread;
    std::unique_ptr<OAuth2Proxy> proxy;
};

}  // namespace lantrove::testing
