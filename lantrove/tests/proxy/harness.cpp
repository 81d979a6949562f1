/*
 * Socket and TLS plumbing for the proxy tests. Peer wraps one non-blocking loopback socket and
 * offers deadline-bounded sends and reads that keep unconsumed bytes in a buffer for the next
 * call; FakeMailServer listens on a kernel-chosen port and hands out Peers. test_certificates
 * writes a trusted certificate and the untrusted test_keys one to files once per process.
 * ProxyTest::SetUp resets process-wide proxy settings, writes a configuration whose USER has an
 * encrypted cached token, and starts a thread serving the listener map; start_proxy and connect
 * then pair a client with the proxy's outgoing server connection, and TearDown stops things in
 * reverse order.
 */
#include "harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fernet.h>

#include "connection.h"
#include "lantrove/config.h"
#include "lantrove/cryptographer.h"
#include "lantrove/log.h"
#include "lantrove/oauth2.h"

namespace lantrove::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, so a passed deadline makes poll return at once instead of receiving a negative
// timeout, which would mean waiting forever.
int remaining_ms(Clock::time_point deadline) {
    return static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

void set_non_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

// Drives a TLS handshake step function to completion.
bool handshake(SSL* ssl, int fd, int timeout_ms, int (*step)(SSL*)) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        // On the non-blocking socket, step (SSL_accept or SSL_connect) returns early with
        // WANT_READ or WANT_WRITE; each wait uses what is left of the one overall deadline, and
        // any other error ends the handshake.
        const int result = step(ssl);
        if (result == 1) return true;
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ) {
            if (!wait_fd(fd, POLLIN, remaining_ms(deadline))) return false;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            if (!wait_fd(fd, POLLOUT, remaining_ms(deadline))) return false;
        } else {
            return false;
        }
    }
}

std::string make_certificate(EVP_PKEY* key) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    X509_free(cert);
    return pem;
}

}  // namespace

bool eventually(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is checked before the deadline, so one that already holds passes even with a
    // zero timeout; after that it is polled every 5 ms.
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

Peer::Peer(int fd) : fd_(fd) { set_non_blocking(fd_); }

// The Peer owns the descriptor; the SSL object is freed before the socket it uses is closed.
Peer::~Peer() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
}

void Peer::send(const std::string& data) {
    std::size_t sent = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // Gives up silently after 5 seconds or on a hard error; callers notice only through what the
    // other side receives.
    while (sent < data.size() && Clock::now() < deadline) {
        if (ssl_) {
            const int n = SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent));
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            const int error = SSL_get_error(ssl_, n);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return;
            // SSL_write can need to read first (WANT_READ), so the direction of the wait follows
            // the error.
            wait_fd(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 50);
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
            wait_fd(fd_, POLLOUT, 50);
        }
    }
}

int Peer::read_some(char* buffer, std::size_t size) {
    if (ssl_) {
        const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
        if (n > 0) return n;
        const int error = SSL_get_error(ssl_, n);
        // -1 means no data yet; any other failure, reset included, is reported as 0, like an
        // orderly end.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return -1;
        return 0;
    }
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
    return 0;
}

bool Peer::fill(const std::function<bool()>& done, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char chunk[65536];
    // done is checked before each read, so data already buffered can satisfy it without touching
    // the socket; bytes read before a time-out stay in buffer_ for later calls.
    while (!done()) {
        if (eof_) return false;
        const int n = read_some(chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            // eof_ is sticky: every later fill fails at once.
            eof_ = true;
            return false;
        }
        const int left = remaining_ms(deadline);
        if (left <= 0) return false;
        wait_fd(fd_, POLLIN, left);
    }
    return true;
}

std::string Peer::read_line(int timeout_ms) {
    if (!fill([&] { return buffer_.find("\r\n") != std::string::npos; }, timeout_ms)) return {};
    // +2 keeps the CR LF in the line, and bytes after it stay buffered; for example, buffer
    // "a\r\nb" gives "a\r\n" and leaves "b".
    const std::size_t end = buffer_.find("\r\n") + 2;
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return line;
}

std::string Peer::read_bytes(std::size_t size, int timeout_ms) {
    fill([&] { return buffer_.size() >= size; }, timeout_ms);
    const std::size_t n = std::min(size, buffer_.size());
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

bool Peer::closed(int timeout_ms) {
    // done never holds, so this reads until end of stream or until the time runs out; data
    // arriving meanwhile is buffered, not lost.
    fill([] { return false; }, timeout_ms);
    return eof_;
}

bool Peer::silent(int timeout_ms) {
    const std::size_t before = buffer_.size();
    return !fill([&] { return buffer_.size() > before; }, timeout_ms) && !eof_;
}

// Shuts down the TCP socket directly, so the other side sees end of stream while this side can
// still read.
void Peer::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool Peer::start_tls_server(SSL_CTX* context, int timeout_ms) {
    // ssl_ is set before the handshake, so the destructor frees it even if the handshake fails;
    // from here on, send and reads go through TLS.
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_);
    return handshake(ssl_, fd_, timeout_ms, SSL_accept);
}

bool Peer::start_tls_client(SSL_CTX* context, int timeout_ms) {
    ssl_ = SSL_new(context);
    SSL_set_fd(ssl_, fd_);
    // Sends localhost as the SNI name, matching the trusted certificate's DNS entry.
    SSL_set_tlsext_host_name(ssl_, "localhost");
    return handshake(ssl_, fd_, timeout_ms, SSL_connect);
}

// ---------------------------------------------------------------------------------------------

FakeMailServer::FakeMailServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, SOMAXCONN);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

FakeMailServer::~FakeMailServer() { ::close(fd_); }

std::unique_ptr<Peer> FakeMailServer::accept(SSL_CTX* tls, int timeout_ms) {
    if (!wait_fd(fd_, POLLIN, timeout_ms)) return nullptr;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    auto peer = std::make_unique<Peer>(fd);
    // With tls, a failed handshake drops the Peer, which closes the accepted socket, and nullptr
    // is returned.
    if (tls && !peer->start_tls_server(tls, timeout_ms)) return nullptr;
    return peer;
}

std::unique_ptr<Peer> connect_client(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The connect is blocking (Peer switches to non-blocking afterwards); on loopback it completes
    // once the kernel has queued the connection, before the proxy calls accept.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<Peer>(fd);
}

const TestCertificates& test_certificates() {
    // A static folder keeps the files until the process exits; it is created on the first call,
    // before the certificates below.
    static TempDir folder;
    static const TestCertificates certificates = [] {
        const auto& keys = test_keys();
        BIO* bio = BIO_new_mem_buf(keys.private_key_pem.data(), static_cast<int>(keys.private_key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        TestCertificates out;
        out.trusted_certificate_path = (folder / "trusted.pem").string();
        out.trusted_key_path = (folder / "key.pem").string();
        out.untrusted_certificate_path = (folder / "untrusted.pem").string();
        // Both certificates belong to the same test key, so one key file serves both.
        out.untrusted_key_path = out.trusted_key_path;
        write_text(out.trusted_certificate_path, make_certificate(key));
        write_text(out.trusted_key_path, keys.private_key_pem);
        // The untrusted one is test_keys()'s self-signed CN lantrove-test certificate, which
        // SSL_CERT_FILE does not include.
        write_text(out.untrusted_certificate_path, keys.certificate_pem);
        EVP_PKEY_free(key);
        return out;
    }();
    return certificates;
}

std::shared_ptr<SSL_CTX> server_tls_context(bool trusted) {
    const auto& certificates = test_certificates();
    // SSL_new takes its own reference to the context, so a Peer's TLS session keeps working after
    // the returned pointer is released.
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate_chain_file(context.get(), trusted ? certificates.trusted_certificate_path.c_str()
                                                              : certificates.untrusted_certificate_path.c_str());
    SSL_CTX_use_PrivateKey_file(context.get(), certificates.trusted_key_path.c_str(), SSL_FILETYPE_PEM);
    return context;
}

std::shared_ptr<SSL_CTX> client_tls_context() {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    return context;
}

std::string b64(const std::string& text) { return fernet::b64_encode(text); }

std::string expected_xoauth2() {
    // Built with the proxy's own OAuth2Helper from USER and the ACCESS_TOKEN that SetUp stores as
    // the cached token.
    return OAuth2Helper::encode_oauth2_string(OAuth2Helper::construct_oauth2_string(USER, ACCESS_TOKEN));
}

// ---------------------------------------------------------------------------------------------

void ProxyTest::SetUp() {
    ::setenv("SSL_CERT_FILE", test_certificates().trusted_certificate_path.c_str(), 1);
    Cryptographer::set_default_strength({2000, 1000});
    request_queue().clear();
    replace_response_queue();
    EXITING = false;
    MAX_SSL_HANDSHAKE_ATTEMPTS = 1024;
    MAX_CONNECTIONS = DEFAULT_MAX_CONNECTIONS;
    UNAUTHENTICATED_IDLE_TIMEOUT = DEFAULT_UNAUTHENTICATED_IDLE_TIMEOUT;
    AppConfig::set_paths(config_path);
    // The account section points token_url and permission_url at the fake OAuth server;
    // redirect_uri uses a port found free now.
    write_text(config_path, "[lantrove]\ndelete_account_token_on_password_error = off\n\n[" + std::string(USER) +
                                "]\ntoken_url = " + oauth.url("/token") +
                                "\nclient_id = client-1\noauth2_scope = mail offline\npermission_url = " +
                                oauth.url("/authorize") + "\nredirect_uri = http://127.0.0.1:" +
                                std::to_string(free_port()) + "\nclient_secret = s3cret\n");
    // unload then get makes AppConfig read back the file just written.
    AppConfig::unload();
    auto config = AppConfig::get();
    // The cached tokens are encrypted with a Cryptographer for USER and PASSWORD, and its salt and
    // iterations are stored next to them.
    const Cryptographer crypto(*config, USER, PASSWORD);
    config->set(USER, "token_salt", crypto.salt());
    config->set(USER, "token_iterations", std::to_string(crypto.iterations()));
    config->set(USER, "access_token", crypto.encrypt(ACCESS_TOKEN));
    config->set(USER, "access_token_expiry", std::to_string(std::time(nullptr) + 3000));
    config->set(USER, "refresh_token", crypto.encrypt("refresh-1"));
    AppConfig::save();
    // The loop thread serves the listeners socket map until stop_loop is set.
    loop_thread = std::thread([this] { loop_until(listeners, stop_loop); });
}

void ProxyTest::TearDown() {
    // Order matters: the proxy is stopped and its connection threads are waited for while the loop
    // thread still serves listeners; only then is the loop stopped and woken.
    if (proxy) proxy->stop();
    EXPECT_TRUE(wait_for_connection_threads(5000));
    proxy.reset();
    stop_loop = true;
    listeners.wake();
    loop_thread.join();
    AppConfig::unload();
    Cryptographer::set_default_strength({});
    Log::set_level(LogLevel::info);
    MAX_SSL_HANDSHAKE_ATTEMPTS = 1024;
    MAX_CONNECTIONS = DEFAULT_MAX_CONNECTIONS;
    UNAUTHENTICATED_IDLE_TIMEOUT = DEFAULT_UNAUTHENTICATED_IDLE_TIMEOUT;
}

OAuth2Proxy& ProxyTest::start_proxy(ProxyType type, CustomConfiguration config, int server_port) {
    // Listening on port 0 lets the kernel choose, and bound_port() reports the result; a
    // server_port of 0 means the fake mail server.
    proxy = std::make_unique<OAuth2Proxy>(type, HostPort{"127.0.0.1", 0},
                                          HostPort{"127.0.0.1", server_port ? server_port : mail_server.port()},
                                          std::move(config), listeners);
    proxy->start();
    return *proxy;
}

ProxyTest::Session ProxyTest::connect(bool server_tls) {
    Session session;
    session.client = connect_client(proxy->bound_port());
    // Assumes the next connection the fake server accepts is the one the proxy opened for this
    // client; with server_tls the handshake finishes inside accept. EXPECT rather than ASSERT
    // means a failed side comes back as null.
    session.server = mail_server.accept(server_tls ? server_tls_context().get() : nullptr);
    EXPECT_TRUE(session.client && session.server);
    return session;
}

std::optional<std::string> ProxyTest::stored(const std::string& key) { return AppConfig::get()->get(USER, key); }

}  // namespace lantrove::testing
