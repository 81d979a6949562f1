/*
 * Opens TCP connections, optionally upgrades them to TLS with certificate and host-name or IP
 * verification, then reads and writes on blocking sockets bounded by socket time-outs.
 * Stream::connect resolves the host, tries each address with a non-blocking connect bounded by
 * connect_timeout, and gives the first connected fd to an Impl. start_tls wraps that fd in an SSL
 * object, and read_some and write_all use it whenever present, falling back to recv and send
 * otherwise. The TLS handshake, reads, writes and shutdown run under a SigpipeGuard. Impl::close
 * frees SSL, context and fd, in that order, and also runs on destruction.
 */
#include "net/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

namespace ostrel::net {

namespace {

// Deleters so unique_ptr releases OpenSSL objects through OpenSSL's own free functions.
struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};

// Drains this thread's whole OpenSSL error queue, joining entries with "; ". The queue is left
// empty, so a later call sees only newer errors.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    std::string text;
    while (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
        code = ERR_get_error();
    }
    return text.empty() ? "unknown TLS error" : text;
}

// "[::1]" becomes "::1", so getaddrinfo, inet_pton and certificate checks see a bare address. Text
// without both brackets passes unchanged.
std::string strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// Chooses between verifying the certificate against an IP address or against a host name in
// start_tls.
bool is_ip_literal(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Example: 2500 ms gives tv_sec 2 and tv_usec 500000. Afterwards a blocking recv or send fails
// with EAGAIN when the time passes, which read_some and write_all report as "timed out".
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One non-blocking connect bounded by the time-out; returns the fd or -1 with `error` set.
int connect_one(const addrinfo* ai, std::chrono::milliseconds timeout, std::string& error) {
    // Non-blocking, so connect returns EINPROGRESS at once and poll can bound the wait by the
    // time-out.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = std::strerror(errno);
            ::close(fd);
            return -1;
        }
        // POLLOUT fires when the connect finishes, whether it succeeded or failed; SO_ERROR below
        // tells which.
        pollfd p{fd, POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            error = "connect timed out";
            ::close(fd);
            return -1;
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // When poll itself failed, errno describes the failure; otherwise the socket's pending
        // error does.
        if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) {
            error = std::strerror(rc < 0 ? errno : soerr);
            ::close(fd);
            return -1;
        }
    }
    // Back to blocking mode, so later reads and writes wait up to SO_RCVTIMEO and SO_SNDTIMEO
    // instead of failing at once. TCP_NODELAY sends small writes without delay.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// OpenSSL writes to the socket with write(2), so a peer that went away would
// raise SIGPIPE and end the process. Block it on this thread around TLS calls
// and swallow one that became pending, leaving the process disposition alone.
class SigpipeGuard {
  public:
    // Records whether SIGPIPE was already pending before blocking it, so the destructor does not
    // consume a signal raised before the guard existed.
    SigpipeGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_set, &old_) == 0;
    }
    ~SigpipeGuard() {
        if (!blocked_) return;
        // Removes any SIGPIPE raised while blocked, using a zero-wait sigtimedwait, before
        // restoring the old mask. Restoring the mask first would deliver that signal.
        if (!was_pending_) {
            sigset_t pipe_set;
            sigemptyset(&pipe_set);
            sigaddset(&pipe_set, SIGPIPE);
            timespec zero{0, 0};
            while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t old_{};
    bool was_pending_ = false;
    bool blocked_ = false;
};

}  // namespace

// A non-null ssl means TLS is active. The options are kept because start_tls reads ca_file from
// them. A moved-from Stream has no Impl, so is_open is false.
struct Stream::Impl {
    int fd = -1;
    StreamOptions options;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
    std::unique_ptr<SSL, SslFree> ssl;

    ~Impl() { close(); }
    // The SSL object is shut down before the fd closes, because close_notify needs the socket.
    // Repeated calls do nothing more once ssl is reset and fd is -1.
    void close() {
        if (ssl) {
            SigpipeGuard guard;
            SSL_shutdown(ssl.get());  // best effort close_notify; never waits for the peer's
            ssl.reset();
        }
        ctx.reset();
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

Stream::Stream() = default;
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

// Addresses are tried in getaddrinfo order. `error` keeps the failure of the last one tried, or
// "no address" when the list is empty. The read time-out is applied to both receiving and sending.
Result<Stream> Stream::connect(std::string_view host_in, std::uint16_t port, const StreamOptions& options) {
    std::string host = strip_brackets(host_in);
    if (host.empty()) return make_error(ErrorKind::Network, "no host given");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0)
        return make_error(ErrorKind::Network, fmt::format("cannot resolve {}: {}", host, gai_strerror(rc)));
    // Frees the address list on every return, including success, since the Stream keeps only the
    // fd.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);

    std::string error = "no address";
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        int fd = connect_one(ai, options.connect_timeout, error);
        if (fd < 0) continue;
        set_timeouts(fd, options.read_timeout);
        Stream s;
        s.impl_ = std::make_unique<Impl>();
        s.impl_->fd = fd;
        s.impl_->options = options;
        return s;
    }
    return make_error(ErrorKind::Network, fmt::format("cannot connect to {}:{}: {}", host, port, error));
}

// Requires an open, plain connection. Each call builds its own context with TLS 1.2 as the minimum
// and peer verification, trusting options.ca_file when set and the default paths otherwise.
Result<void> Stream::start_tls(std::string_view host_in) {
    if (!is_open()) return make_error(ErrorKind::Network, "connection is closed");
    if (impl_->ssl) return make_error(ErrorKind::Tls, "TLS already active");
    std::string host = strip_brackets(host_in);

    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return make_error(ErrorKind::Tls, openssl_error_text());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (!impl_->options.ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(ctx.get(), impl_->options.ca_file.c_str(), nullptr) != 1)
            return make_error(ErrorKind::Tls, fmt::format("cannot load CA file {}: {}",
                                                          impl_->options.ca_file, openssl_error_text()));
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return make_error(ErrorKind::Tls, "cannot load the default trust store: " + openssl_error_text());
    }

    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) return make_error(ErrorKind::Tls, openssl_error_text());
    // For an IP address the certificate must name that address, and no SNI is sent. For a host
    // name, partial wildcards such as "f*.example.com" are refused, and the name is also sent as
    // SNI.
    if (is_ip_literal(host)) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
            return make_error(ErrorKind::Tls, "cannot set the address to verify");
    } else {
        SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl.get(), host.c_str()) != 1)
            return make_error(ErrorKind::Tls, "cannot set the host name to verify");
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    }
    SSL_set_fd(ssl.get(), impl_->fd);
    // Clears stale errors so openssl_error_text describes only this handshake.
    ERR_clear_error();
    int rc;
    {
        SigpipeGuard guard;
        rc = SSL_connect(ssl.get());
    }
    // A certificate rejection is checked first so that its reason is reported instead of a generic
    // handshake failure. Any failure closes the whole connection, so is_open is false afterwards.
    if (rc != 1) {
        long verify = SSL_get_verify_result(ssl.get());
        int err = SSL_get_error(ssl.get(), rc);
        std::string text;
        if (verify != X509_V_OK)
            text = fmt::format("certificate verification failed for {}: {}", host,
                               X509_verify_cert_error_string(verify));
        else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
                 (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
            text = "TLS handshake timed out";  // the socket time-out interrupted a blocking handshake
        else
            text = "TLS handshake failed: " + openssl_error_text();
        impl_->close();
        return make_error(ErrorKind::Tls, text);
    }
    // The context is kept alive as long as the SSL object that was created from it.
    impl_->ctx = std::move(ctx);
    impl_->ssl = std::move(ssl);
    return {};
}

// Returns at least one byte or an error. An orderly end of stream is an error, not 0; only a zero
// size returns 0, without reading.
Result<std::size_t> Stream::read_some(char* buffer, std::size_t size) {
    if (!is_open()) return make_error(ErrorKind::Network, "connection is closed");
    if (size == 0) return std::size_t{0};
    for (;;) {
        if (impl_->ssl) {
            ERR_clear_error();
            size_t got = 0;
            SigpipeGuard guard;  // TLS 1.3 may answer a key update while reading
            int rc = SSL_read_ex(impl_->ssl.get(), buffer, size, &got);
            if (rc == 1) return got;
            int err = SSL_get_error(impl_->ssl.get(), rc);
            if (err == SSL_ERROR_ZERO_RETURN)
                return make_error(ErrorKind::Network, "connection closed by server");
            // SSL_ERROR_SYSCALL with errno 0 means the peer dropped the connection without
            // close_notify, so it is reported as closed by the server.
            if (err == SSL_ERROR_SYSCALL) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return make_error(ErrorKind::Network, "read timed out");
                return make_error(ErrorKind::Network,
                                  errno ? fmt::format("read failed: {}", std::strerror(errno))
                                        : std::string("connection closed by server"));
            }
            // On a blocking socket, WANT_READ or WANT_WRITE with EAGAIN comes from the receive
            // time-out. Otherwise the read is retried, for example after TLS records that carried
            // no application data.
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return make_error(ErrorKind::Network, "read timed out");
                continue;
            }
            return make_error(ErrorKind::Tls, "TLS read failed: " + openssl_error_text());
        }
        ssize_t n = ::recv(impl_->fd, buffer, size, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return make_error(ErrorKind::Network, "connection closed by server");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return make_error(ErrorKind::Network, "read timed out");
        return make_error(ErrorKind::Network, fmt::format("read failed: {}", std::strerror(errno)));
    }
}

// Loops until every byte is sent, advancing past partial writes. Plain sends use MSG_NOSIGNAL
// instead of a SigpipeGuard.
Result<void> Stream::write_all(std::string_view data) {
    if (!is_open()) return make_error(ErrorKind::Network, "connection is closed");
    while (!data.empty()) {
        if (impl_->ssl) {
            ERR_clear_error();
            size_t put = 0;
            SigpipeGuard guard;
            int rc = SSL_write_ex(impl_->ssl.get(), data.data(), data.size(), &put);
            if (rc == 1) {
                data.remove_prefix(put);
                continue;
            }
            int err = SSL_get_error(impl_->ssl.get(), rc);
            if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
            if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
                return make_error(ErrorKind::Network, "write timed out");
            // Unlike read_some, any other TLS write failure is reported as a Network error, not a
            // Tls error.
            return make_error(ErrorKind::Network, "TLS write failed: " + openssl_error_text());
        }
        ssize_t n = ::send(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return make_error(ErrorKind::Network, "write timed out");
        return make_error(ErrorKind::Network, fmt::format("write failed: {}", std::strerror(errno)));
    }
    return {};
}

// After close the Impl remains but fd is -1, so a closed Stream and a moved-from Stream both
// report not open.
bool Stream::is_open() const {
    return impl_ && impl_->fd >= 0;
}
bool Stream::is_tls() const {
    return impl_ && impl_->ssl != nullptr;
}
void Stream::close() {
    if (impl_) impl_->close();
}

}  // namespace ostrel::net
