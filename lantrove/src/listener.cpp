// OAuth2Proxy: one listening socket per server section. Every accepted client
// gets a pair of connections on a socket map of its own, served by a thread of
// its own; the listener only accepts, keeps the list of live clients and stops.
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "connection.h"
#include "dispatcher.h"
#include "lantrove/log.h"
#include "lantrove/oauth2.h"
#include "lantrove/proxy.h"

namespace lantrove {

namespace {

// Counts detached connection threads. It is guarded by threads_mutex, and threads_changed is
// notified on every decrement so wait_for_connection_threads can wake.
std::mutex threads_mutex;
std::condition_variable threads_changed;
std::size_t thread_count = 0;

// Produces numeric host and port only, with no name lookup. The address length is chosen by
// family; if getnameinfo fails, both buffers stay empty and the port parses as 0.
std::string address_text(const sockaddr_storage& address, int* port_out = nullptr) {
    char host[NI_MAXHOST] = "";
    char port[NI_MAXSERV] = "";
    ::getnameinfo(reinterpret_cast<const sockaddr*>(&address),
                  address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in), host, sizeof host,
                  port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    const int number = std::atoi(port);
    if (port_out) *port_out = number;
    return Log::format_host_port(host, number);
}

// Runs one client/server pair on its own map. The pthread name is cut to 15 characters because
// Linux thread names hold 16 bytes including the terminator. Each poll waits at most 1 s so
// close_if_idle is checked regularly. The loop ends once the map holds no dispatchers.
void run_server(std::shared_ptr<OAuth2ClientConnection> client, std::shared_ptr<SocketMap> map,
                std::string thread_name) {
    ::pthread_setname_np(::pthread_self(), thread_name.substr(0, 15).c_str());
    try {
        while (!map->empty()) {
            map->poll_once(1000);
            client->close_if_idle();
        }
    } catch (const std::exception& e) {
        // Failures during shutdown are not logged, and an EBADF from the OS, which follows a
        // socket closed under the loop, is logged only at debug level.
        if (!EXITING.load()) {
            const auto info = describe(std::current_exception());
            if (info.category == ProxyError::Category::os && info.number == EBADF)
                Log::debug(client->info_string(), "[ Connection failed ]");
            else
                Log::info(client->info_string(), "Caught event loop exception in connection thread:",
                          Log::error_string(e));
        }
    } catch (...) {
        if (!EXITING.load()) Log::info(client->info_string(), "Caught event loop exception in connection thread");
    }
    // Whatever is left of the pair goes with the thread.
    for (auto& dispatcher : map->dispatchers()) {
        try {
            dispatcher->close();
        } catch (...) {
        }
    }
    // Both references are dropped before the count goes down, so when wait_for_connection_threads
    // sees zero, no thread still holds a pair.
    map->discard_tasks();
    client.reset();
    map.reset();
    std::lock_guard lock(threads_mutex);
    --thread_count;
    threads_changed.notify_all();
}

}  // namespace

std::size_t live_connection_threads() {
    std::lock_guard lock(threads_mutex);
    return thread_count;
}

// Returns true once no connection thread is left, or false if timeout_ms passes first.
bool wait_for_connection_threads(int timeout_ms) {
    std::unique_lock lock(threads_mutex);
    return threads_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return thread_count == 0; });
}

std::string_view to_string(ProxyType type) {
    switch (type) {
        case ProxyType::IMAP: return "IMAP";
        case ProxyType::POP: return "POP";
        case ProxyType::SMTP: return "SMTP";
    }
    return "";
}

// A function-local static, constructed on first use.
SocketMap& default_socket_map() {
    static SocketMap map;
    return map;
}

// The stop flag is checked between polls, so stopping can take up to about one second.
void loop_until(SocketMap& map, const std::atomic<bool>& stop) {
    while (!stop.load()) map.poll_once(1000);
}

// The listening dispatcher on the shared map. It also acts as the ListenerLink that client
// connections use to deregister themselves.
struct OAuth2Proxy::Impl : Dispatcher, ListenerLink {
    static constexpr int kAcceptsPerEvent = 64;

    // TLS on the local side needs both a certificate path and a key path; either one alone leaves
    // ssl_connection false.
    Impl(ProxyType type, HostPort local, HostPort server, CustomConfiguration config, SocketMap* map)
        : Dispatcher(map),
          proxy_type(type),
          local_address(std::move(local)),
          server_address(std::move(server)),
          custom_configuration(std::move(config)),
          ssl_connection(!custom_configuration.local_certificate_path.empty() &&
                         !custom_configuration.local_key_path.empty()) {}

    const ProxyType proxy_type;
    const HostPort local_address;
    const HostPort server_address;
    const CustomConfiguration custom_configuration;
    const bool ssl_connection;

    std::recursive_mutex state_mutex;  // start, stop and accepting
    SslContextPtr server_context;
    std::atomic<int> bound_port{0};

    mutable std::mutex clients_mutex;
    std::condition_variable clients_changed;
    std::vector<std::shared_ptr<OAuth2ClientConnection>> client_connections;

    // The loop thread only ever accepts here, under the state lock (stop may come from any thread).
    bool readable() override { return true; }
    bool writable() override { return false; }
    void handle_read_event() override { handle_accept(); }
    void handle_write_event() override {}

    // STARTTLS takes precedence over SSL/TLS for the local side; the server side is either
    // STARTTLS or SSL/TLS.
    std::string info_string() const override {
        const char* local_mode = custom_configuration.local_starttls ? "STARTTLS"
                                 : ssl_connection                    ? "SSL/TLS"
                                                                     : "unsecured";
        const char* server_mode = custom_configuration.server_starttls ? "STARTTLS" : "SSL/TLS";
        return std::string(to_string(proxy_type)) + " server at " +
               Log::format_host_port(local_address.host, local_address.port) + " (" + local_mode +
               ") proxying " + Log::format_host_port(server_address.host, server_address.port) + " (" +
               server_mode + ")";
    }
    std::string listener_info_string() const override { return info_string(); }

    std::size_t client_count() const {
        std::lock_guard lock(clients_mutex);
        return client_connections.size();
    }

    // Idempotent: the state lock and the is_open check make a second start a no-op.
    void start() {
        std::lock_guard lock(state_mutex);
        if (is_open()) return;
        Log::info("Starting", info_string());
        ignore_sigpipe();
        create_socket();
    }

    // Resolves for IPv6 first and falls back to IPv4 only if that fails. An empty host with
    // AI_PASSIVE binds the wildcard address, and only the first result is used.
    void create_socket() {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* results = nullptr;
        const std::string port = std::to_string(local_address.port);
        const char* host = local_address.host.empty() ? nullptr : local_address.host.c_str();
        hints.ai_family = AF_INET6;
        int status = ::getaddrinfo(host, port.c_str(), &hints, &results);
        if (status != 0) {
            hints.ai_family = AF_INET;
            status = ::getaddrinfo(host, port.c_str(), &hints, &results);
        }
        if (status != 0)
            throw ProxyError(ProxyError::Category::resolver, "gaierror", status,
                             "[Errno " + std::to_string(status) + "] " + gai_strerror(status));
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(results, freeaddrinfo);

        // The server TLS context is built before the socket exists, so a bad certificate or key
        // throws without leaving an open descriptor. With local STARTTLS, no context is made here.
        if (ssl_connection && !custom_configuration.local_starttls)
            server_context = make_server_context(custom_configuration.local_certificate_path,
                                                 custom_configuration.local_key_path,
                                                 "Unable to open `local_certificate_path` and/or `local_key_path`");

        const int fd = ::socket(results->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw os_error(errno);
        const int off = 0;
        const int on = 1;
        // Turning IPV6_V6ONLY off lets one IPv6 socket also accept IPv4 clients; SO_REUSEADDR
        // allows rebinding the port while old connections linger.
        if (results->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A burst of clients must queue, not overflow: with a tiny backlog the kernel answers
        // with SYN cookies, drops the client's final ACK while the queue is full, and a client
        // that waits for the greeting before writing anything then waits forever.
        if (::bind(fd, results->ai_addr, results->ai_addrlen) < 0 || ::listen(fd, SOMAXCONN) < 0) {
            const int error = errno;
            ::close(fd);
            throw os_error(error);
        }
        // The bound address is read back so bound_port holds the kernel's choice when port 0 was
        // configured.
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        int bound_number = 0;
        address_text(bound, &bound_number);
        bound_port = bound_number;
        accepting_ = true;
        set_socket(fd, false);
    }

    // Takes every connection that is waiting (up to a bound, so one burst cannot starve the
    // other listeners on this loop).
    void handle_accept() override {
        std::lock_guard lock(state_mutex);
        // Aborted or interrupted accepts count toward the 64, so the loop cannot spin on them.
        for (int taken = 0; taken < kAcceptsPerEvent && is_open(); ++taken) {
            if (taken == 0) Log::debug("New incoming connection to", info_string());
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            const int fd =
                ::accept4(fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == ECONNABORTED || errno == EINTR) continue;  // that one gave up; look again
                // Nothing is left in the queue; the listener waits for the next read event.
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (taken == 0)
                        Log::debug("Ignoring incoming connection to", info_string(), "- no connection information");
                    return;
                }
                throw os_error(errno);
            }
            handle_accepted(fd, address);
        }
    }

    void handle_accepted(int fd, const sockaddr_storage& address) {
        // A limit of 0 or below means no limit.
        const int limit = MAX_CONNECTIONS.load();
        if (limit > 0 && client_count() >= static_cast<std::size_t>(limit)) {
            const std::string text =
                info_string() + " rejecting new connection above MAX_CONNECTIONS limit of " + std::to_string(limit);
            Log::error(text);
            // The bye text is sent only on a plaintext listener; on an SSL/TLS listener the client
            // expects a handshake first.
            if (!server_context) {
                const std::string bye = bye_message(proxy_type, text) + "\r\n";
                [[maybe_unused]] auto n = ::send(fd, bye.data(), bye.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
            return;
        }
        int client_port = 0;
        const std::string client_address = address_text(address, &client_port);
        Log::info("Accepting new connection from", client_address, "to", info_string());

        // Names the pair "<client>-{<local>}-<server>".
        PairSettings settings{proxy_type, local_address, server_address, custom_configuration,
                              client_address + "-{" +
                                  Log::format_host_port(local_address.host, local_address.port) + "}-" +
                                  Log::format_host_port(server_address.host, server_address.port)};
        auto map = std::make_shared<SocketMap>();
        std::shared_ptr<OAuth2ServerConnection> server;
        std::shared_ptr<OAuth2ClientConnection> client;
        bool attached = false;
        try {
            server = make_server_connection(map.get(), settings);
            server->create_connection();
            // The aliasing constructor exposes only the ListenerLink part while sharing ownership
            // of the whole Impl, so the listener outlives every client that holds this link.
            client = make_client_connection(
                map.get(), settings,
                std::shared_ptr<ListenerLink>(shared_from_this(), static_cast<ListenerLink*>(this)));
            client->attach(fd, server_context);
            // From here on the descriptor belongs to the client connection; before this point the
            // failure path closes it directly.
            attached = true;
            client->server_connection = server;
            server->client_connection = client;
            client->pair_map = map;
            {
                std::lock_guard lock(clients_mutex);
                client_connections.push_back(client);
            }
            {
                // Counted before the thread starts, so wait_for_connection_threads cannot see zero
                // while a thread is about to run; the count is rolled back if the thread cannot be
                // created.
                std::lock_guard lock(threads_mutex);
                ++thread_count;
            }
            try {
                std::thread(run_server, client, map, "Lantrove-connection-" + std::to_string(client_port)).detach();
            } catch (...) {
                std::lock_guard lock(threads_mutex);
                --thread_count;
                throw;
            }
        } catch (...) {
            const auto error = std::current_exception();
            if (client) {
                try {
                    client->close();  // also closes the server side and leaves the list
                } catch (...) {
                }
            }
            if (!attached) ::close(fd);
            if (server) {
                try {
                    server->close();
                } catch (...) {
                }
            }
            // After cleanup, the failure goes through handle_error, where network errors are only
            // logged.
            handle_error(error);
        }
    }

    // Called by client connections through ListenerLink. The notify wakes stop, which waits for
    // the list to empty.
    void remove_client(const OAuth2ClientConnection* client) override {
        bool found = false;
        {
            std::lock_guard lock(clients_mutex);
            auto it = std::find_if(client_connections.begin(), client_connections.end(),
                                   [&](const auto& c) { return c.get() == client; });
            if (it != client_connections.end()) {
                client_connections.erase(it);
                found = true;
            }
        }
        clients_changed.notify_all();
        if (!found)
            Log::info("Warning:", info_string(), "unable to remove orphan client connection", client->info_string());
    }

    // Each pair belongs to its own thread: the bye message and the close are posted there.
    void close_clients() {
        // The list is copied so posting happens without holding clients_mutex. A client whose map
        // is gone has a finished thread and is skipped.
        std::vector<std::shared_ptr<OAuth2ClientConnection>> clients;
        {
            std::lock_guard lock(clients_mutex);
            clients = client_connections;
        }
        const std::string bye = bye_message(proxy_type) + "\r\n";
        for (auto& client : clients) {
            auto map = client->pair_map.lock();
            if (!map) continue;
            // A weak reference lets a client that has already been destroyed be skipped when the
            // task runs on the pair's thread.
            std::weak_ptr<OAuth2ClientConnection> weak = client;
            map->post([weak, bye] {
                if (auto c = weak.lock()) {
                    if (c->is_open()) c->send(bye);
                    c->close();
                }
            });
        }
    }

    void stop() {
        {
            std::lock_guard lock(state_mutex);
            if (!is_open()) return;
            Log::info("Stopping", info_string());
            // Clients are told to close before the listening socket closes, both under the state
            // lock so no new client can be accepted in between.
            close_clients();
            close_socket();
        }
        // Give the connection threads a moment to say goodbye (one may be blocked in a login).
        std::unique_lock lock(clients_mutex);
        clients_changed.wait_for(lock, std::chrono::seconds(2), [&] { return client_connections.empty(); });
    }

    // stop is a no-op on a closed listener, so restart also works after an unexpected close.
    void restart() {
        stop();
        start();
    }

    void handle_error(std::exception_ptr error) override {
        const auto info = describe(error);
        bool network = false;
        // The three resolver codes listed count as network failures.
        if (info.category == ProxyError::Category::resolver)
            network = info.number == -2 || info.number == 8 || info.number == 11001;
        if (info.category == ProxyError::Category::os) {
            switch (info.number) {
                case 0:
                case ETIMEDOUT:
                case ECONNRESET:
                case ECONNREFUSED:
                case EINVAL:
                case ENETDOWN:
                case EHOSTUNREACH: network = true; break;
                default: break;
            }
        }
        // Network failures are logged and swallowed; everything else goes to
        // Dispatcher::handle_error.
        if (network) {
            Log::info("Caught network error in", info_string(), "- is there a network connection?", "Error type",
                      info.kind, "with message:", info.message);
            return;
        }
        Dispatcher::handle_error(error);
    }

    void log_info(const std::string& message, const std::string& type) override {
        // Messages of type "warning" are dropped.
        if (type != "warning")
            Log::info(info_string(), "Caught event-loop message (listener) -", type, ":", message);
    }

    // The listening socket closed without stop being called; one restart is tried, and a failure
    // is logged and not retried.
    void handle_close(std::exception_ptr error) override {
        if (error) {
            const auto info = describe(error);
            Log::info(info_string(), "Caught connection error -", info.kind, ":", info.message);
        }
        Log::info("Unexpected close of proxy connection - restarting", info_string());
        try {
            restart();
        } catch (const std::exception& e) {
            Log::error("Abandoning restart of", info_string(), "due to repeated exception:", Log::error_string(e));
        }
    }
};

// Impl is created with make_shared because handle_accepted calls shared_from_this on it.
OAuth2Proxy::OAuth2Proxy(ProxyType proxy_type, HostPort local_address, HostPort server_address,
                         CustomConfiguration custom_configuration, SocketMap& map)
    : impl_(std::make_shared<Impl>(proxy_type, std::move(local_address), std::move(server_address),
                                   std::move(custom_configuration), &map)) {}

// Stops the listener and its clients; exceptions are swallowed because a destructor must not
// throw.
OAuth2Proxy::~OAuth2Proxy() {
    try {
        impl_->stop();
    } catch (...) {
    }
}

std::string OAuth2Proxy::info_string() const { return impl_->info_string(); }
void OAuth2Proxy::start() { impl_->start(); }
void OAuth2Proxy::stop() { impl_->stop(); }
void OAuth2Proxy::restart() { impl_->restart(); }
std::size_t OAuth2Proxy::client_count() const { return impl_->client_count(); }
// An atomic read, so any thread may ask for the port once start has bound it.
int OAuth2Proxy::bound_port() const { return impl_->bound_port.load(); }

}  // namespace lantrove
