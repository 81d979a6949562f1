// The event loop under the listeners and connections: socket maps served by
// poll(2), a buffered non-blocking socket (Dispatcher) with asyncore-like
// events, and SSLAsyncDispatcher, which adds TLS with a handshake driven by
// the loop.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lantrove/proxy.h"

namespace lantrove {

inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;
inline constexpr std::size_t SEND_CHUNK_SIZE = 65536;
// Handshake steps allowed without completing (0 or less: no limit). Variable only so tests need
// not spin through a thousand steps.
inline std::atomic<int> MAX_SSL_HANDSHAKE_ATTEMPTS{1024};

// A failure with the kind its log lines print ("ConnectionResetError", "SSLError", ...).
class ProxyError : public std::runtime_error {
  public:
    enum class Category { os, ssl, handshake_aborted, resolver, other };
    ProxyError(Category category, std::string kind, int number, const std::string& message)
        : std::runtime_error(message), category_(category), kind_(std::move(kind)), number_(number) {}
    Category category() const { return category_; }
    const std::string& kind() const { return kind_; }
    int number() const { return number_; }

  private:
    Category category_;
    std::string kind_;
    int number_;
};

// An operating-system error for errno `number`: "[Errno N] text", kind from the number.
ProxyError os_error(int number);
// The TLS error on the thread's OpenSSL error queue (and the verify result of `ssl`, if any).
ProxyError ssl_error(SSL* ssl);

struct ErrorInfo {
    bool present = false;
    ProxyError::Category category = ProxyError::Category::other;
    std::string kind;
    std::string message;
    int number = 0;
};
ErrorInfo describe(const std::exception_ptr& error);

class Dispatcher;

class SocketMap {
  public:
    SocketMap();
    ~SocketMap();
    SocketMap(const SocketMap&) = delete;
    SocketMap& operator=(const SocketMap&) = delete;

    void add(int fd, std::shared_ptr<Dispatcher> dispatcher);
    void remove(int fd, const Dispatcher* dispatcher);
    bool empty() const;
    std::size_t size() const;
    std::vector<std::shared_ptr<Dispatcher>> dispatchers() const;

    // Runs `task` on the thread that serves this map, at its next round.
    void post(std::function<void()> task);
    void wake();
    // One round: posted tasks, a wait of up to `timeout_ms`, then the events.
    void poll_once(int timeout_ms);
    // Drops posted tasks that have not run (when nobody will serve the map any more).
    void discard_tasks();

  private:
    bool registered(int fd, const Dispatcher* dispatcher) const;
    mutable std::mutex mutex_;
    std::map<int, std::shared_ptr<Dispatcher>> sockets_;
    std::vector<std::function<void()>> tasks_;
    int wake_fd_ = -1;
};

// A non-blocking socket in a socket map. Output is buffered; at most
// SEND_CHUNK_SIZE bytes are written at once.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
  public:
    explicit Dispatcher(SocketMap* map) : map_(map) {}
    virtual ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    bool connected() const { return connected_; }
    SocketMap* socket_map() const { return map_; }

    // Takes ownership of a (non-blocking) socket and registers it.
    void set_socket(int fd, bool connected);
    // Starts a non-blocking connect; completion arrives as a write event.
    void connect(const sockaddr* address, socklen_t address_length);

    virtual bool readable() { return true; }
    virtual bool writable() { return accepting_ ? false : (!connected_ || pending_output() > 0); }
    virtual bool has_pending_input() const { return false; }

    virtual void handle_read_event();
    virtual void handle_write_event();
    virtual void handle_read() {}
    virtual void handle_write() { initiate_send(); }
    virtual void handle_connect() {}
    virtual void handle_accept() {}
    // `error`: the socket error that led here, if any.
    virtual void handle_close(std::exception_ptr error = nullptr);
    virtual void handle_error(std::exception_ptr error);
    virtual void log_info(const std::string& message, const std::string& type);
    virtual std::string info_string() const { return "Dispatcher"; }
    virtual void close();

    // Up to `size` bytes; empty when nothing is there or the peer has closed (then close
    // handling has run).
    virtual std::string recv(std::size_t size);
    void send(std::string_view data);
    std::size_t pending_output() const { return out_buffer_.size() - out_offset_; }

  protected:
    void initiate_send();
    void handle_connect_event();
    // Bytes written (0 when the socket would block or has closed).
    virtual std::size_t raw_send(const char* data, std::size_t size);
    void close_socket();

    SocketMap* map_;
    std::atomic<int> fd_{-1};
    bool connected_ = false;
    bool connecting_ = false;
    bool accepting_ = false;
    // Unsent output is out_buffer_ from out_offset_ on; the sent front is
    // dropped in one go, not at every write.
    std::string out_buffer_;
    std::size_t out_offset_ = 0;
};

// TLS contexts (null with an error on the OpenSSL queue when they cannot be made).
using SslContextPtr = std::shared_ptr<SSL_CTX>;
// Client side towards a real server: system trust store (SSL_CERT_FILE / SSL_CERT_DIR apply),
// certificate and host-name checks, TLS 1.2 at least, tolerant of a ragged end of file.
SslContextPtr make_client_context();
// Server side for local clients; throws std::runtime_error(`failure_text`) when the certificate
// chain or key cannot be loaded.
SslContextPtr make_server_context(const std::string& certificate_path, const std::string& key_path,
                                  const std::string& failure_text);

class SSLAsyncDispatcher : public Dispatcher {
  public:
    explicit SSLAsyncDispatcher(SocketMap* map) : Dispatcher(map) {}
    ~SSLAsyncDispatcher() override;

    bool ssl_connection() const { return ssl_connection_; }
    bool ssl_handshake_completed() const { return ssl_handshake_completed_; }
    std::string info_string() const override { return "SSLDispatcher"; }
    void set_ssl_connection(bool is_ssl);
    // Wraps the socket: as a TLS client with SNI and host-name check for `server_host`, or as a
    // TLS server with `context`. The handshake runs on the next events.
    void wrap_client(const std::string& server_host);
    void wrap_server(const SslContextPtr& context);

    bool readable() override { return true; }
    bool writable() override;
    bool has_pending_input() const override;
    void handle_read_event() override;
    void handle_write_event() override;
    std::string recv(std::size_t size) override;
    void handle_error(std::exception_ptr error) override;
    void close() override;

  protected:
    // Logged in the TLS error hints; the client and server connections know their settings.
    virtual bool is_smtp() const { return false; }
    virtual const CustomConfiguration* tls_settings() const { return nullptr; }
    std::size_t raw_send(const char* data, std::size_t size) override;
    void ssl_handshake();
    void reset(bool is_ssl);

    SSL* ssl_ = nullptr;
    SslContextPtr context_;
    bool ssl_connection_ = false;
    int ssl_handshake_attempts_ = 0;
    bool ssl_handshake_completed_ = true;
    bool ssl_handshake_logged_ = false;
    bool want_read_ = false;  // the last handshake step waits for the peer
};

// Ignores SIGPIPE for the whole process (once).
void ignore_sigpipe();

}  // namespace lantrove
