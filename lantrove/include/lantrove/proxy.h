// Listeners and the event loop of the proxy.
//
// Every server section of the configuration becomes one OAuth2Proxy. Each
// accepted client gets a pair of connections (client side, server side) on an
// event loop of its own, run by a thread of its own; the listeners themselves
// share default_socket_map(), served by the application's main loop thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace lantrove {

enum class ProxyType { IMAP, POP, SMTP };
std::string_view to_string(ProxyType type);

struct HostPort {
    std::string host;
    int port = 0;
};

// Per-listener settings taken from the server section.
struct CustomConfiguration {
    bool server_starttls = false;
    bool local_starttls = false;
    std::string local_certificate_path;
    std::string local_key_path;
};

// A set of sockets served by one event loop. Sockets may be added and removed
// from other threads; the loop's wait is woken when that happens.
class SocketMap;
SocketMap& default_socket_map();

// Runs the event loop over `map` until `stop` is set (checked at least once a
// second, and whenever the map changes), even while the map is empty. Throws
// when the loop itself fails; the caller decides whether to go on.
void loop_until(SocketMap& map, const std::atomic<bool>& stop);

class OAuth2Proxy {
  public:
    OAuth2Proxy(ProxyType proxy_type, HostPort local_address, HostPort server_address,
                CustomConfiguration custom_configuration, SocketMap& map = default_socket_map());
    ~OAuth2Proxy();
    OAuth2Proxy(const OAuth2Proxy&) = delete;
    OAuth2Proxy& operator=(const OAuth2Proxy&) = delete;

    std::string info_string() const;
    // Binds and listens; throws std::exception whose what() is the text to log.
    void start();
    // Sends the bye message to every client, closes them and the listening
    // socket. Safe from any thread; a second call does nothing.
    void stop();
    void restart();

    std::size_t client_count() const;
    // The port actually bound (useful when the section asked for port 0 in tests).
    int bound_port() const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace lantrove
