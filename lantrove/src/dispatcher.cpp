/*
 * Runs a single-threaded poll loop over non-blocking sockets and the dispatcher objects that
 * handle them, with optional TLS. SocketMap keeps fd-to-dispatcher entries under a mutex plus a
 * queue of tasks posted from other threads, and an eventfd wakes a blocked poll whenever either
 * changes. Each poll_once runs queued tasks, snapshots the map, asks each dispatcher what it
 * wants, polls, and routes events to handle_read_event, handle_write_event or handle_close. Thrown
 * ProxyErrors become handle_close for disconnects or handle_error otherwise. Dispatcher queues
 * output and sends it in chunks; SSLAsyncDispatcher drives the TLS handshake on whichever event
 * arrives first, then swaps recv and raw_send for SSL_read and SSL_write.
 */
#include "dispatcher.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "lantrove/log.h"

namespace lantrove {

namespace {

// Maps errno values to the kind names that describe() reports and the logs show; any unlisted
// value is "OSError".
std::string errno_kind(int number) {
    switch (number) {
        case ECONNRESET: return "ConnectionResetError";
        case ECONNREFUSED: return "ConnectionRefusedError";
        case ECONNABORTED: return "ConnectionAbortedError";
        case EPIPE:
        case ESHUTDOWN: return "BrokenPipeError";
        case ETIMEDOUT: return "TimeoutError";
        case ENOENT: return "FileNotFoundError";
        default: return "OSError";
    }
}

// Errors after which a read or write means the peer has gone.
bool is_disconnect(int number) {
    // These errnos count as a disconnect, which poll_once and the recv and send paths turn into
    // handle_close instead of handle_error.
    return number == ECONNRESET || number == ENOTCONN || number == ESHUTDOWN || number == ECONNABORTED ||
           number == EPIPE || number == EBADF;
}

// "certificate verify failed" -> "CERTIFICATE_VERIFY_FAILED"
std::string mnemonic(const char* reason) {
    std::string out;
    for (const char* p = reason; *p; ++p)
        out.push_back(*p == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
    return out;
}

// Waits at most timeout_ms; true only if poll reported something, false on timeout or error.
bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

// The message is "[Errno N] " followed by the strerror text for that number.
ProxyError os_error(int number) {
    return ProxyError(ProxyError::Category::os, errno_kind(number), number,
                      "[Errno " + std::to_string(number) + "] " + std::strerror(number));
}

// Uses the last queued OpenSSL error and then clears the queue, so a later call does not see stale
// entries. For a verify failure the certificate verify result is appended, giving e.g. "[SSL:
// CERTIFICATE_VERIFY_FAILED] certificate verify failed: <reason>".
ProxyError ssl_error(SSL* ssl) {
    const unsigned long code = ERR_peek_last_error();
    std::string message;
    if (code == 0) {
        message = "[SSL] unknown error";
    } else {
        const char* reason = ERR_reason_error_string(code);
        // Without a reason string the text becomes "error " plus the numeric reason, which
        // mnemonic then uppercases.
        const std::string text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
        message = "[SSL: " + mnemonic(text.c_str()) + "] " + text;
        if (ssl && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) message += std::string(": ") + X509_verify_cert_error_string(verify);
        }
    }
    ERR_clear_error();
    return ProxyError(ProxyError::Category::ssl, "SSLError", 1, message);
}

// Rethrows to classify the error. A ProxyError keeps its category and errno; another
// std::exception takes its kind from Log::get_last_error; a null pointer yields present == false.
ErrorInfo describe(const std::exception_ptr& error) {
    ErrorInfo info;
    if (!error) return info;
    info.present = true;
    try {
        std::rethrow_exception(error);
    } catch (const ProxyError& e) {
        info.category = e.category();
        info.kind = e.kind();
        info.message = e.what();
        info.number = e.number();
    } catch (const std::exception& e) {
        auto [kind, message] = Log::get_last_error();
        info.kind = kind;
        info.message = Log::error_string(e);
    } catch (...) {
        info.kind = "unknown";
    }
    return info;
}

// Ignored once per process, so a write to a closed socket fails with EPIPE instead of ending the
// process.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// ---------------------------------------------------------------------------------------------
// SocketMap

SocketMap::SocketMap() {
    // The eventfd is a counter: each wake() adds 1 and one read in poll_once resets it, so many
    // wakes between polls collapse into one.
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw os_error(errno);
}

SocketMap::~SocketMap() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Replaces any earlier entry on the same fd; the wake makes a blocked poll start a new round that
// includes the socket.
void SocketMap::add(int fd, std::shared_ptr<Dispatcher> dispatcher) {
    {
        std::lock_guard lock(mutex_);
        sockets_[fd] = std::move(dispatcher);
    }
    wake();
}

// Removes only if the entry still belongs to `dispatcher`, so a late close cannot drop a newer
// dispatcher that reuses the fd number. The last reference is released after the lock, so a
// destructor that calls back into the map cannot deadlock on mutex_.
void SocketMap::remove(int fd, const Dispatcher* dispatcher) {
    std::shared_ptr<Dispatcher> removed;  // released outside the lock
    {
        std::lock_guard lock(mutex_);
        auto it = sockets_.find(fd);
        if (it == sockets_.end() || it->second.get() != dispatcher) return;
        removed = std::move(it->second);
        sockets_.erase(it);
    }
    wake();
}

bool SocketMap::empty() const {
    std::lock_guard lock(mutex_);
    return sockets_.empty();
}

std::size_t SocketMap::size() const {
    std::lock_guard lock(mutex_);
    return sockets_.size();
}

// Returns copies of the shared pointers so callers can iterate without holding the lock.
std::vector<std::shared_ptr<Dispatcher>> SocketMap::dispatchers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Dispatcher>> out;
    for (auto& [fd, d] : sockets_) out.push_back(d);
    return out;
}

// Checks both the fd and the dispatcher's identity, as remove does.
bool SocketMap::registered(int fd, const Dispatcher* dispatcher) const {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(fd);
    return it != sockets_.end() && it->second.get() == dispatcher;
}

// Callable from any thread; the task runs on the loop thread at the start of the next poll_once.
void SocketMap::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake();
}

// The local vector is declared before the lock, so it is destroyed after the lock is released and
// the dropped tasks are destroyed outside mutex_.
void SocketMap::discard_tasks() {
    std::vector<std::function<void()>> tasks;
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
}

// A failed write is ignored: the counter is already nonzero then, so poll still wakes.
void SocketMap::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

// Posted tasks run first. Each is guarded, so a failing task is logged and stops neither the rest
// nor the poll.
void SocketMap::poll_once(int timeout_ms) {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
        try {
            task();
        } catch (const std::exception& e) {
            Log::error("Event loop task failed:", Log::error_string(e));
        }
    }

    // Works on a snapshot so callbacks may add or remove sockets. The shared_ptrs keep each
    // dispatcher alive until the round ends.
    std::vector<std::pair<int, std::shared_ptr<Dispatcher>>> entries;
    {
        std::lock_guard lock(mutex_);
        for (auto& [fd, d] : sockets_) entries.emplace_back(fd, d);
    }
    std::vector<pollfd> fds;
    // Slot 0 is the wake eventfd, so dispatcher i sits at fds[i + 1].
    fds.push_back({wake_fd_, POLLIN, 0});
    std::vector<bool> pending(entries.size(), false);
    bool any_pending = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& d = entries[i].second;
        short events = 0;
        // Interest is asked fresh each round. A dispatcher with no events is still polled and can
        // receive POLLHUP or POLLERR.
        if (d->readable()) events |= POLLIN;
        if (d->writable()) events |= POLLOUT;
        // Decrypted input waiting inside TLS counts only while the socket wants reading.
        if ((events & POLLIN) && d->has_pending_input()) pending[i] = any_pending = true;
        fds.push_back({entries[i].first, events, 0});
    }
    // When TLS has already decrypted bytes buffered, the socket may never turn readable again, so
    // the poll does not block; those entries are read below even without revents.
    const int ready = ::poll(fds.data(), fds.size(), any_pending ? 0 : timeout_ms);
    if (ready < 0) {
        // A signal interrupted poll, so this round ends early; the tasks have already run and the
        // next call starts over.
        if (errno == EINTR) return;
        throw os_error(errno);
    }
    // Drains the counter so the next poll can block again.
    if (fds[0].revents & POLLIN) {
        std::uint64_t value = 0;
        [[maybe_unused]] auto n = ::read(wake_fd_, &value, sizeof value);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const short revents = fds[i + 1].revents;
        if (!revents && !pending[i]) continue;
        const int fd = entries[i].first;
        auto& d = entries[i].second;
        // An earlier callback this round may have closed this dispatcher or given its fd to
        // another, so each step rechecks.
        auto still_here = [&] { return d->fd() == fd && registered(fd, d.get()); };
        if (!still_here()) continue;
        try {
            if ((revents & POLLIN) || pending[i]) d->handle_read_event();
            if ((revents & POLLOUT) && still_here()) d->handle_write_event();
            // After read and write handling, SO_ERROR tells a failed connect, which is thrown and
            // handled below, from a plain hangup, which closes.
            if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && still_here()) {
                // A failed connect shows as POLLERR: report the socket's own error.
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error) throw os_error(error);
                d->handle_close();
            }
        } catch (const ProxyError& e) {
            try {
                if (e.category() == ProxyError::Category::os && is_disconnect(e.number()))
                    d->handle_close(std::current_exception());
                else
                    d->handle_error(std::current_exception());
            } catch (const std::exception& again) {
                Log::error(d->info_string(), "Error while handling a failure:", Log::error_string(again));
                d->close();
            }
        } catch (...) {
            try {
                d->handle_error(std::current_exception());
            } catch (const std::exception& again) {
                Log::error(d->info_string(), "Error while handling a failure:", Log::error_string(again));
                d->close();
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

Dispatcher::~Dispatcher() {
    // While registered, the map's shared_ptr keeps the object alive, so this runs only after
    // removal or for a dispatcher without a map.
    if (fd_ >= 0) ::close(fd_);
}

// The object must already be owned by a shared_ptr, since shared_from_this is called to register
// it for the next poll.
void Dispatcher::set_socket(int fd, bool connected) {
    fd_ = fd;
    connected_ = connected;
    if (map_) map_->add(fd, shared_from_this());
}

// Non-blocking connect: EINPROGRESS is the normal outcome, and completion shows up later as a
// write or read event. Errors reported at once are thrown.
void Dispatcher::connect(const sockaddr* address, socklen_t address_length) {
    connected_ = false;
    connecting_ = true;
    if (::connect(fd_, address, address_length) < 0 && errno != EINPROGRESS && errno != EAGAIN)
        throw os_error(errno);
}

// While a connect is pending, a read event also completes it, so handle_connect runs before the
// first handle_read.
void Dispatcher::handle_read_event() {
    if (accepting_) {
        handle_accept();
    } else if (!connected_) {
        if (connecting_) handle_connect_event();
        handle_read();
    } else {
        handle_read();
    }
}

// A writable connecting socket completes the connect only if SO_ERROR is zero; otherwise the error
// is thrown to poll_once. Handlers may close the socket, hence the is_open check before
// handle_write.
void Dispatcher::handle_write_event() {
    if (accepting_) return;
    if (!connected_) {
        if (connecting_) {
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error) throw os_error(error);
            handle_connect_event();
        }
    }
    if (is_open()) handle_write();
}

void Dispatcher::handle_connect_event() {
    // connected_ is set before handle_connect so anything it sends goes out at once; initiate_send
    // sends nothing while unconnected.
    connected_ = true;
    connecting_ = false;
    handle_connect();
}

void Dispatcher::handle_close(std::exception_ptr) { close(); }

// Logs the kind and message, then goes through handle_close so subclass overrides of it run.
void Dispatcher::handle_error(std::exception_ptr error) {
    const auto info = describe(error);
    log_info("uncaptured exception, closing channel " + info_string() + " (" + info.kind + ":" + info.message +
                 ")",
             "error");
    handle_close(error);
}

void Dispatcher::log_info(const std::string& message, const std::string& type) {
    // Warnings are dropped; other types are logged at info level with the type as a prefix.
    if (type != "warning") Log::info(type + ":", message);
}

// Safe to call twice: fd_ is -1 after the first call, and every connection flag is cleared.
void Dispatcher::close_socket() {
    if (fd_ < 0) return;
    const int fd = fd_;
    if (map_) map_->remove(fd, this);
    fd_ = -1;
    connected_ = connecting_ = accepting_ = false;
    ::close(fd);
}

void Dispatcher::close() { close_socket(); }

// Returns empty both for would-block and for end of stream. On end (n == 0) or a disconnect errno,
// handle_close has already run, so callers should check is_open; other errors throw.
std::string Dispatcher::recv(std::size_t size) {
    if (fd_ < 0) return {};
    std::string data(size, '\0');
    const ssize_t n = ::recv(fd_, data.data(), size, 0);
    if (n > 0) {
        data.resize(static_cast<std::size_t>(n));
        return data;
    }
    if (n == 0) {
        handle_close();
        return {};
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return {};
    if (is_disconnect(error)) {
        try {
            throw os_error(error);
        } catch (...) {
            handle_close(std::current_exception());
        }
        return {};
    }
    throw os_error(error);
}

void Dispatcher::send(std::string_view data) {
    // Bytes are queued first, so nothing is lost before the connect completes; what is not sent
    // now goes out on later write events.
    out_buffer_.append(data);
    initiate_send();
}

void Dispatcher::initiate_send() {
    // Sends at most SEND_CHUNK_SIZE per call. The sent prefix is erased only once four chunks and
    // half the buffer are consumed: with chunk C, offset 4C in a 6C buffer drops 4C, so a large
    // queue is not shifted after every chunk.
    if (fd_ < 0 || !connected_ || pending_output() == 0) return;
    const std::size_t sent =
        raw_send(out_buffer_.data() + out_offset_, std::min(pending_output(), SEND_CHUNK_SIZE));
    out_offset_ += sent;
    if (out_offset_ == out_buffer_.size()) {
        out_buffer_.clear();
        out_offset_ = 0;
    } else if (out_offset_ >= SEND_CHUNK_SIZE * 4 && out_offset_ * 2 >= out_buffer_.size()) {
        out_buffer_.erase(0, out_offset_);
        out_offset_ = 0;
    }
}

std::size_t Dispatcher::raw_send(const char* data, std::size_t size) {
    // Returns the bytes the kernel took, or 0 for would-block or after a disconnect, which has
    // already run handle_close. MSG_NOSIGNAL keeps a dead peer from raising SIGPIPE.
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return 0;
    if (is_disconnect(error)) {
        try {
            throw os_error(error);
        } catch (...) {
            handle_close(std::current_exception());
        }
        return 0;
    }
    throw os_error(error);
}

// ---------------------------------------------------------------------------------------------
// TLS

SslContextPtr make_client_context() {
    // Verifies the server against the system's default CA paths and requires TLS 1.2 or newer. An
    // EOF without close_notify ends the stream instead of raising an error. Partial and
    // moving-buffer writes let initiate_send retry from out_buffer_, whose address changes after
    // erase or append.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) throw ssl_error(nullptr);
    SslContextPtr context(ctx, SSL_CTX_free);
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

SslContextPtr make_server_context(const std::string& certificate_path, const std::string& key_path,
                                  const std::string& failure_text) {
    // Loads the certificate chain and PEM key; on failure it clears the OpenSSL queue and throws
    // failure_text, so the caller picks the message. No client certificate is requested.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw ssl_error(nullptr);
    SslContextPtr context(ctx, SSL_CTX_free);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        throw std::runtime_error(failure_text);
    }
    return context;
}

SSLAsyncDispatcher::~SSLAsyncDispatcher() {
    if (ssl_) SSL_free(ssl_);
}

void SSLAsyncDispatcher::reset(bool is_ssl) {
    // A plain connection counts as handshake-complete, so checks on ssl_handshake_completed_ let
    // it through.
    ssl_connection_ = is_ssl;
    want_read_ = false;
    ssl_handshake_attempts_ = 0;
    ssl_handshake_completed_ = !is_ssl;
}

void SSLAsyncDispatcher::set_ssl_connection(bool is_ssl) {
    // Only a change of mode resets; repeating the current value keeps handshake progress.
    if (!ssl_connection_ && is_ssl) {
        reset(true);
        Log::debug(info_string(), "<-> [ Starting TLS handshake ]");
    } else if (ssl_connection_ && !is_ssl) {
        reset(false);
    }
}

void SSLAsyncDispatcher::wrap_client(const std::string& server_host) {
    // Builds a fresh verifying context for each wrap. An IP literal is checked against the
    // certificate's IP entries, and a name gets SNI and hostname checking. fd_ must already be
    // set, since the SSL object uses it directly.
    context_ = make_client_context();
    SSL* ssl = SSL_new(context_.get());
    if (!ssl) throw ssl_error(nullptr);
    in6_addr v6{};
    in_addr v4{};
    const bool is_ip = inet_pton(AF_INET6, server_host.c_str(), &v6) == 1 ||
                       inet_pton(AF_INET, server_host.c_str(), &v4) == 1;
    if (is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, server_host.c_str());
        SSL_set1_host(ssl, server_host.c_str());
    }
    SSL_set_fd(ssl, fd_);
    SSL_set_connect_state(ssl);
    if (ssl_) SSL_free(ssl_);
    ssl_ = ssl;
}

void SSLAsyncDispatcher::wrap_server(const SslContextPtr& context) {
    // Shares the listener's context; ssl_handshake drives the handshake later.
    context_ = context;
    SSL* ssl = SSL_new(context_.get());
    if (!ssl) throw ssl_error(nullptr);
    SSL_set_fd(ssl, fd_);
    SSL_set_accept_state(ssl);
    if (ssl_) SSL_free(ssl_);
    ssl_ = ssl;
}

bool SSLAsyncDispatcher::writable() {
    // A handshake in progress needs write events unless it waits for the peer's data.
    if (ssl_connection_ && !ssl_handshake_completed_ && !want_read_ && is_open()) return true;
    return Dispatcher::writable();
}

bool SSLAsyncDispatcher::has_pending_input() const {
    // SSL_has_pending covers bytes already taken from the socket but not yet returned, which poll
    // cannot see.
    return ssl_ && ssl_connection_ && ssl_handshake_completed_ && is_open() && SSL_has_pending(ssl_);
}

void SSLAsyncDispatcher::ssl_handshake() {
    if (!ssl_) {
        Log::error("Unable to initiate handshake with a non-SSL socket; aborting");
        throw ProxyError(ProxyError::Category::handshake_aborted, "SSLHandshakeAbortedError", 0,
                         "Unable to initiate handshake with a non-SSL socket; aborting");
    }
    // Each event is one step, and each step counts as an attempt. Past MAX_SSL_HANDSHAKE_ATTEMPTS
    // (when positive) the handshake is aborted; success resets the count.
    ++ssl_handshake_attempts_;
    const int limit = MAX_SSL_HANDSHAKE_ATTEMPTS.load();
    if (limit > 0 && ssl_handshake_attempts_ > limit) {
        Log::error("SSL socket handshake failed (reached `MAX_SSL_HANDSHAKE_ATTEMPTS`)");
        throw ProxyError(ProxyError::Category::handshake_aborted, "SSLHandshakeAbortedError", 0,
                         "SSL socket handshake failed (reached `MAX_SSL_HANDSHAKE_ATTEMPTS`)");
    }
    want_read_ = false;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        if (!ssl_handshake_logged_)
            Log::debug(info_string(), "<-> [", SSL_get_version(ssl_), "handshake complete ]");
        ssl_handshake_logged_ = true;
        ssl_handshake_attempts_ = 0;
        ssl_handshake_completed_ = true;
        return;
    }
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            // want_read_ makes writable() stop asking for write events until the peer sends data.
            want_read_ = true;
            // Blocks the whole loop thread for up to 10 ms before returning to poll.
            wait_for(fd_, POLLIN, 10);
            return;
        case SSL_ERROR_WANT_WRITE: wait_for(fd_, POLLOUT, 10); return;
        case SSL_ERROR_ZERO_RETURN: handle_close(); return;
        // A queued OpenSSL error takes precedence. Otherwise errno 0 means the peer closed
        // mid-handshake, and any other errno is thrown.
        case SSL_ERROR_SYSCALL: {
            const int error = errno;
            if (ERR_peek_error() != 0) throw ssl_error(ssl_);
            if (error == 0) {
                handle_close();  // end of file during the handshake
                return;
            }
            throw os_error(error);
        }
        default: throw ssl_error(ssl_);
    }
}

void SSLAsyncDispatcher::handle_read_event() {
    if (ssl_connection_ && !ssl_handshake_completed_)
        ssl_handshake();
    else
        Dispatcher::handle_read_event();
}

void SSLAsyncDispatcher::handle_write_event() {
    if (ssl_connection_ && !ssl_handshake_completed_)
        ssl_handshake();
    else
        Dispatcher::handle_write_event();
}

std::string SSLAsyncDispatcher::recv(std::size_t size) {
    // Loops until size bytes are read or TLS would block, since a single SSL_read can return less
    // than requested. Data already gathered is returned first, and an end or error met in the same
    // call is left for the next event.
    if (!ssl_connection_) return Dispatcher::recv(size);
    if (fd_ < 0 || !ssl_handshake_completed_) return {};
    std::string data(size, '\0');
    std::size_t total = 0;
    while (total < size) {
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(ssl_, data.data() + total, static_cast<int>(size - total));
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            continue;
        }
        const int code = SSL_get_error(ssl_, n);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) break;
        if (total) break;  // report the end or the error on the next event
        if (code == SSL_ERROR_ZERO_RETURN) {
            handle_close();
            return {};
        }
        if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            const int error = errno;
            if (error == 0) {
                handle_close();
                return {};
            }
            if (error == EAGAIN || error == EINTR) break;
            if (is_disconnect(error)) {
                try {
                    throw os_error(error);
                } catch (...) {
                    handle_close(std::current_exception());
                }
                return {};
            }
            throw os_error(error);
        }
        throw ssl_error(ssl_);
    }
    data.resize(total);
    return data;
}

std::size_t SSLAsyncDispatcher::raw_send(const char* data, std::size_t size) {
    if (!ssl_connection_) return Dispatcher::raw_send(data, size);
    // Returns 0 until the handshake completes, leaving the data in out_buffer_. On would-block,
    // the same bytes are offered again later because out_offset_ did not move. An EOF with errno 0
    // closes as EPIPE.
    if (!ssl_handshake_completed_) return 0;
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(ssl_, data, static_cast<int>(size));
    if (n > 0) return static_cast<std::size_t>(n);
    const int code = SSL_get_error(ssl_, n);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return 0;
    if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        const int error = errno;
        if (error == EAGAIN || error == EINTR) return 0;
        try {
            throw os_error(error ? error : EPIPE);
        } catch (...) {
            handle_close(std::current_exception());
        }
        return 0;
    }
    throw ssl_error(ssl_);
}

void SSLAsyncDispatcher::handle_error(std::exception_ptr error) {
    // For TLS connections, known handshake and certificate failures are logged with configuration
    // hints and closed with close(), not handle_close; everything else goes to the generic
    // handler.
    if (ssl_connection_) {
        const auto info = describe(error);
        static const char* const reasons[] = {
            "SSLV3_ALERT_BAD_CERTIFICATE",  "PEER_DID_NOT_RETURN_A_CERTIFICATE", "WRONG_VERSION_NUMBER",
            "CERTIFICATE_VERIFY_FAILED",    "TLSV1_ALERT_PROTOCOL_VERSION",      "TLSV1_ALERT_UNKNOWN_CA",
            "UNSUPPORTED_PROTOCOL",         "record layer failure"};
        // Matches by category and errno, and for SSL errors by the reason mnemonic that ssl_error
        // puts into the message, e.g. "[SSL: CERTIFICATE_VERIFY_FAILED] ...".
        bool matches = (info.category == ProxyError::Category::os && info.number == 0) ||
                       info.category == ProxyError::Category::handshake_aborted ||
                       (info.category == ProxyError::Category::os && info.number == ENOENT);
        if (info.category == ProxyError::Category::ssl)
            for (const char* reason : reasons)
                if (info.message.find(reason) != std::string::npos) matches = true;
        if (matches) {
            Log::error("Caught connection error in", info_string(), ":", info.kind, "with message:", info.message);
            const CustomConfiguration* settings = tls_settings();
            if (is_smtp() && settings)
                Log::error("Are the server's `local_starttls` and `server_starttls` settings correct?",
                           "Current `local_starttls` value: " + std::string(settings->local_starttls ? "True" : "False") + ";",
                           "current `server_starttls` value:", settings->server_starttls ? "True" : "False");
            if (settings && !settings->local_certificate_path.empty() && !settings->local_key_path.empty())
                Log::error("You have set `local_certificate_path` and `local_key_path`: is your client using a",
                           "locally trusted certificate? A tool for making locally trusted certificates (for "
                           "example mkcert) is recommended over",
                           "self-signed certificates, but these may still need an exception in your client");
            Log::error("If you encounter this error repeatedly, please check that you have correctly configured",
                       "the trusted root certificates of your system (for OpenSSL: the system certificate store, "
                       "or the SSL_CERT_FILE / SSL_CERT_DIR environment variables)");
            close();
            return;
        }
    }
    Dispatcher::handle_error(error);
}

void SSLAsyncDispatcher::close() {
    // Frees the SSL object before the socket is closed and unregistered.
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    close_socket();
}

}  // namespace lantrove
