// The connection layer and the listener: pairs on their own threads, stop and
// bye messages, TLS on both sides and its failures, closes and limits.
#include <gtest/gtest.h>

#include <ctime>

#include "auth_driver.h"
#include "connection.h"
#include "harness.h"
#include "lantrove/config.h"
#include "lantrove/log.h"
#include "lantrove/oauth2.h"

namespace lantrove::testing {
namespace {

// With server_starttls set, the proxy's connection to the server starts in plain text, which
// accept without a TLS context expects; without it, as in TlsToTheServerFromTheFirstByte, TLS
// starts at once.
CustomConfiguration plain_server() {
    CustomConfiguration config;
    config.server_starttls = true;
    return config;
}

class ConnectionTest : public ProxyTest {};

TEST_F(ConnectionTest, TwoPairsRunIndependently) {
    start_proxy(ProxyType::IMAP, plain_server());
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(eventually([&] { return proxy->client_count() == 2; }));
    // Each pair runs on its own thread, so two pairs mean two live threads.
    EXPECT_EQ(live_connection_threads(), 2u);
    first.client->send("a1 NOOP\r\n");
    second.client->send("b1 NOOP\r\n");
    EXPECT_EQ(first.server->read_line(), "a1 NOOP\r\n");
    EXPECT_EQ(second.server->read_line(), "b1 NOOP\r\n");

    // Dropping the first client closes its socket; the proxy then closes that pair's server side
    // and its thread ends, while the second pair keeps relaying both ways.
    first.client.reset();
    EXPECT_TRUE(first.server->closed());
    EXPECT_TRUE(eventually([&] { return proxy->client_count() == 1 && live_connection_threads() == 1; }));
    second.client->send("b2 NOOP\r\n");
    EXPECT_EQ(second.server->read_line(), "b2 NOOP\r\n");
    second.server->send("b2 OK done\r\n");
    EXPECT_EQ(second.client->read_line(), "b2 OK done\r\n");
}

TEST_F(ConnectionTest, LoginWaitingForTheUserBlocksOnlyItsOwnPair) {
    // A second account without tokens: its login waits until the user signs in.
    const std::string waiting = "b@example.com";
    auto config = AppConfig::get();
    // The keys mirror USER's section, minus any stored tokens.
    config->add_section(waiting);
    for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"token_url", oauth.url("/token")},
             {"client_id", "client-1"},
             {"client_secret", "s3cret"},
             {"oauth2_scope", "mail offline"},
             {"permission_url", oauth.url("/authorize")},
             {"redirect_uri", "http://127.0.0.1:" + std::to_string(free_port())}})
        config->set(waiting, key, value);

    start_proxy(ProxyType::IMAP, plain_server());
    auto blocked = connect();
    blocked.client->send("b1 LOGIN " + waiting + " secret\r\n");
    // A queued request shows that the blocked login is already waiting for the user before the
    // second pair starts.
    ASSERT_TRUE(eventually([] { return request_queue().size() > 0; }));

    auto other = connect();
    other.client->send("a1 LOGIN " + std::string(USER) + " \"" + PASSWORD + "\"\r\n");
    EXPECT_EQ(other.server->read_line(), "a1 AUTHENTICATE XOAUTH2 " + expected_xoauth2() + "\r\n");
    other.server->send("a1 OK done\r\n");
    EXPECT_EQ(other.client->read_line(), "a1 OK done\r\n");
    // The blocked pair's server has still received nothing after the other pair finished its
    // login.
    EXPECT_TRUE(blocked.server->silent(50));

    AuthDriver user(AuthDriver::paste_redirect());  // the user signs in
    // A longer wait, because the token must first be fetched from the fake OAuth server, whose
    // last issued token the expected line is built from.
    const auto line = blocked.server->read_line(10000);
    EXPECT_EQ(line, "b1 AUTHENTICATE XOAUTH2 " +
                        OAuth2Helper::encode_oauth2_string(
                            OAuth2Helper::construct_oauth2_string(waiting, oauth.last_access_token())) +
                        "\r\n");
}

TEST_F(ConnectionTest, StopSaysGoodbyeInEachProtocol) {
    struct Case {
        ProxyType type;
        const char* bye;
    };
    for (const auto& c : std::vector<Case>{{ProxyType::IMAP, "* BYE Server shutting down\r\n"},
                                           {ProxyType::POP, "+OK Server signing off\r\n"},
                                           {ProxyType::SMTP, "221 2.0.0 Service closing transmission channel\r\n"}}) {
        SCOPED_TRACE(c.bye);
        start_proxy(c.type, plain_server());
        auto s = connect();
        ASSERT_TRUE(eventually([&] { return proxy->client_count() == 1; }));
        // stop sends each client its protocol's goodbye before closing both sides of the pair.
        proxy->stop();
        EXPECT_EQ(s.client->read_line(), c.bye);
        EXPECT_TRUE(s.client->closed());
        EXPECT_TRUE(s.server->closed());
        EXPECT_EQ(proxy->client_count(), 0u);
        // The next iteration's start_proxy replaces this stopped proxy.
        proxy->stop();  // a second stop does nothing
        EXPECT_TRUE(wait_for_connection_threads(5000));
        EXPECT_TRUE(listeners.empty());  // the listening socket is closed
    }
}

TEST_F(ConnectionTest, RestartListensAgain) {
    start_proxy(ProxyType::IMAP, plain_server());
    proxy->restart();
    auto s = connect();
    s.client->send("a1 NOOP\r\n");
    EXPECT_EQ(s.server->read_line(), "a1 NOOP\r\n");
    // restart logs the stop of the first listener, named by its configured port 0 rather than the
    // bound one.
    EXPECT_TRUE(log.contains("Stopping IMAP server at 127.0.0.1:0 (unsecured) proxying"));
}

TEST_F(ConnectionTest, TlsToTheServerFromTheFirstByte) {
    // The default configuration uses TLS to the server from the first byte, so connect(true)
    // completes a handshake with the trusted certificate, which SSL_CERT_FILE makes the proxy
    // accept.
    start_proxy(ProxyType::IMAP);
    EXPECT_NE(proxy->info_string().find("(unsecured) proxying 127.0.0.1:"), std::string::npos);
    EXPECT_NE(proxy->info_string().find("(SSL/TLS)"), std::string::npos);
    auto s = connect(true);
    s.server->send("* OK ready\r\n");
    EXPECT_EQ(s.client->read_line(), "* OK ready\r\n");
    s.client->send("a1 LOGIN " + std::string(USER) + " \"" + PASSWORD + "\"\r\n");
    EXPECT_EQ(s.server->read_line(), "a1 AUTHENTICATE XOAUTH2 " + expected_xoauth2() + "\r\n");
    s.server->send("a1 OK done\r\n");
    EXPECT_EQ(s.client->read_line(), "a1 OK done\r\n");
    // Large transfers cross several TLS records and reads.
    const std::string big(300000, 'm');
    // 300000 bytes exceed both the 16384-byte TLS record limit and the 65536-byte chunk Peer reads
    // at once.
    s.server->send(big);
    EXPECT_EQ(s.client->read_bytes(big.size()), big);
}

TEST_F(ConnectionTest, ServerCertificateThatDoesNotVerifyClosesThePair) {
    start_proxy(ProxyType::IMAP);
    auto client = connect_client(proxy->bound_port());
    ASSERT_TRUE(client);
    auto server = mail_server.accept(server_tls_context(false).get(), 2000);
    EXPECT_EQ(server, nullptr);  // the proxy refused the handshake
    EXPECT_TRUE(client->closed());
    EXPECT_TRUE(eventually([&] { return log.contains("Caught connection error in"); }));
    EXPECT_TRUE(log.contains("CERTIFICATE_VERIFY_FAILED"));
    EXPECT_TRUE(log.contains("If you encounter this error repeatedly, please check that you have correctly configured"));
    EXPECT_TRUE(eventually([&] { return proxy->client_count() == 0; }));
}

TEST_F(ConnectionTest, StalledHandshakeIsAbandoned) {
    // A limit of 20 steps makes the abandoned handshake show up quickly.
    MAX_SSL_HANDSHAKE_ATTEMPTS = 20;
    start_proxy(ProxyType::IMAP);
    auto client = connect_client(proxy->bound_port());
    auto server = mail_server.accept();  // TCP only: this server never answers the TLS hello
    ASSERT_TRUE(client && server);
    client->send("a1 NOOP\r\n");  // output waiting for the handshake keeps it stepping
    EXPECT_TRUE(client->closed());
    EXPECT_TRUE(log.contains("SSL socket handshake failed (reached `MAX_SSL_HANDSHAKE_ATTEMPTS`)"));
    EXPECT_TRUE(log.contains("Caught connection error in"));
}

TEST_F(ConnectionTest, LocalTlsListener) {
    const auto& certificates = test_certificates();
    CustomConfiguration config = plain_server();
    // The trusted certificate and key serve as the proxy's own listener certificate; the client
    // context does not verify it.
    config.local_certificate_path = certificates.trusted_certificate_path;
    config.local_key_path = certificates.trusted_key_path;
    start_proxy(ProxyType::IMAP, config);
    EXPECT_NE(proxy->info_string().find("(SSL/TLS) proxying"), std::string::npos);
    auto s = connect();
    // The client must complete its TLS handshake before the greeting can arrive over it.
    ASSERT_TRUE(s.client->start_tls_client(client_tls_context().get()));
    s.server->send("* OK ready\r\n");
    EXPECT_EQ(s.client->read_line(), "* OK ready\r\n");
    s.client->send("a1 LOGIN " + std::string(USER) + " \"" + PASSWORD + "\"\r\n");
    EXPECT_EQ(s.server->read_line(), "a1 AUTHENTICATE XOAUTH2 " + expected_xoauth2() + "\r\n");

    // A plain-text client on the TLS listener fails the handshake without harming the listener.
    auto plain = connect_client(proxy->bound_port());
    plain->send("a1 NOOP\r\n");
    EXPECT_TRUE(plain->closed());
    EXPECT_TRUE(eventually([&] { return log.contains("You have set `local_certificate_path` and `local_key_path`"); }));
}

TEST_F(ConnectionTest, WildcardIpv6ListenerAcceptsIpv4Clients) {
    proxy = std::make_unique<OAuth2Proxy>(ProxyType::IMAP, HostPort{"::", 0},
                                          HostPort{"127.0.0.1", mail_server.port()}, plain_server(), listeners);
    try {
        proxy->start();
    } catch (const std::exception& e) {
        // Where IPv6 is unavailable, start throws and the test is skipped rather than failed.
        GTEST_SKIP() << "no IPv6 here: " << e.what();
    }
    EXPECT_NE(proxy->info_string().find("IMAP server at [::]:0 (unsecured)"), std::string::npos);
    auto s = connect();
    s.client->send("a1 NOOP\r\n");
    EXPECT_EQ(s.server->read_line(), "a1 NOOP\r\n");
}

TEST_F(ConnectionTest, MissingLocalCertificateFailsTheStart) {
    CustomConfiguration config;
    config.local_certificate_path = (dir / "missing.pem").string();
    config.local_key_path = (dir / "missing.key").string();
    proxy = std::make_unique<OAuth2Proxy>(ProxyType::IMAP, HostPort{"127.0.0.1", 0},
                                          HostPort{"127.0.0.1", mail_server.port()}, config, listeners);
    try {
        proxy->start();
        FAIL() << "start succeeded";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Unable to open `local_certificate_path` and/or `local_key_path`");
    }
}

TEST_F(ConnectionTest, HalfClosedSocketsEndThePair) {
    start_proxy(ProxyType::IMAP, plain_server());
    {
        auto s = connect();
        // LOGOUT followed by a half close from the client: the proxy must forward the line, then
        // close both ends.
        s.client->send("a1 LOGOUT\r\n");
        s.client->shutdown_write();
        EXPECT_EQ(s.server->read_line(), "a1 LOGOUT\r\n");
        EXPECT_TRUE(s.server->closed());
        EXPECT_TRUE(s.client->closed());
    }
    {
        auto s = connect();
        // The reverse direction: the server's final line reaches the client before the client side
        // closes.
        s.server->send("* BYE going away\r\n");
        s.server->shutdown_write();
        EXPECT_EQ(s.client->read_line(), "* BYE going away\r\n");
        EXPECT_TRUE(s.client->closed());
    }
    EXPECT_TRUE(eventually([&] { return proxy->client_count() == 0; }));
}

TEST_F(ConnectionTest, UnreachableServerEndsThePairAtOnce) {
    // free_port gives a port nobody listens on, so the proxy's connect to the server is refused
    // and the client is closed at once.
    start_proxy(ProxyType::IMAP, plain_server(), free_port());
    auto client = connect_client(proxy->bound_port());
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->closed());
    EXPECT_TRUE(log.contains("Caught network error (server) - is there a network connection? Error type "
                             "ConnectionRefusedError with message:"));
    EXPECT_TRUE(eventually([&] { return proxy->client_count() == 0; }));
}

TEST_F(ConnectionTest, ConnectionLimitTurnsNewClientsAway) {
    MAX_CONNECTIONS = 1;
    start_proxy(ProxyType::IMAP, plain_server());
    auto s = connect();
    ASSERT_TRUE(eventually([&] { return proxy->client_count() == 1; }));
    auto refused = connect_client(proxy->bound_port());
    // The refusal is a BYE built from info_string and the limit value 1, after which the refused
    // client is closed; the pair within the limit keeps working.
    EXPECT_EQ(refused->read_line(), "* BYE " + proxy->info_string() +
                                        " rejecting new connection above MAX_CONNECTIONS limit of 1\r\n");
    EXPECT_TRUE(refused->closed());
    s.client->send("a1 NOOP\r\n");
    EXPECT_EQ(s.server->read_line(), "a1 NOOP\r\n");
}

// A crowd arriving while the loop is busy waits in the listen queue and is served when the loop
// comes back. (A tiny backlog made the kernel answer with SYN cookies and drop the crowd's last
// handshake packets; a client that waits for the greeting then waited forever.)
TEST_F(ConnectionTest, BurstOfClientsWhileTheLoopIsBusyIsServedWhole) {
    constexpr std::size_t kBurst = 40;
    start_proxy(ProxyType::IMAP, plain_server());
    std::atomic<bool> busy{false}, release{false};
    // The posted task runs on the loop serving listeners (busy becomes true) and holds it until
    // release is set, so no connection is accepted meanwhile.
    listeners.post([&] {
        busy = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    ASSERT_TRUE(eventually([&] { return busy.load(); }));
    std::vector<std::unique_ptr<Peer>> clients;
    // Each connect returns once the kernel has queued the connection, even though the proxy has
    // not accepted it yet.
    for (std::size_t i = 0; i < kBurst; ++i) clients.push_back(connect_client(proxy->bound_port()));
    release = true;
    // 20 s leaves room to drain the whole queue after release; the count is printed on failure.
    EXPECT_TRUE(eventually([&] { return proxy->client_count() == kBurst; }, 20000)) << proxy->client_count();
}

TEST_F(ConnectionTest, IdleClientsThatDoNotLogInAreClosed) {
    // One second without a login and without traffic closes a pair.
    UNAUTHENTICATED_IDLE_TIMEOUT = 1;
    start_proxy(ProxyType::IMAP, plain_server());
    auto logged_in = connect();
    logged_in.client->send("a1 LOGIN " + std::string(USER) + " \"" + PASSWORD + "\"\r\n");
    ASSERT_FALSE(logged_in.server->read_line().empty());
    logged_in.server->send("a1 OK done\r\n");
    ASSERT_EQ(logged_in.client->read_line(), "a1 OK done\r\n");

    auto idle = connect();
    // read_line waits up to 10 s, well past the one-second timeout.
    EXPECT_EQ(idle.client->read_line(10000), "* BYE Timed out waiting for login\r\n");
    EXPECT_TRUE(idle.client->closed());
    EXPECT_TRUE(idle.server->closed());
    EXPECT_TRUE(log.contains("No login and no traffic for 1 seconds - closing connection"));
    // The released pair was idle as long and is not touched.
    logged_in.client->send("a2 NOOP\r\n");
    EXPECT_EQ(logged_in.server->read_line(), "a2 NOOP\r\n");
}

TEST_F(ConnectionTest, OverlongAnswersGatheredBeforeTheLoginCloseThePair) {
    struct Case {
        ProxyType type;
        const char* command;
        std::string answer;
        const char* logged;
    };
    std::string many_lines = "+OK\r\n", many_ehlo_lines;
    // i runs to MAX_GATHERED_ANSWER_LINES inclusive, so one line more than the limit follows the
    // first line; with a limit of 3, for example, X-0 to X-3 are sent.
    for (std::size_t i = 0; i <= MAX_GATHERED_ANSWER_LINES; ++i) {
        many_lines += "X-" + std::to_string(i) + "\r\n";
        many_ehlo_lines += "250-X" + std::to_string(i) + "\r\n";
    }
    // Three lines of half MAX_GATHERED_ANSWER_BYTES each together exceed the byte limit while
    // staying few in number.
    const std::string long_line(MAX_GATHERED_ANSWER_BYTES / 2, 'y');
    for (const auto& c : std::vector<Case>{
             {ProxyType::POP, "CAPA\r\n", many_lines, "CAPA"},
             {ProxyType::POP, "CAPA\r\n",
              "+OK\r\n" + long_line + "\r\n" + long_line + "\r\n" + long_line + "\r\n", "CAPA"},
             {ProxyType::SMTP, "EHLO me\r\n", many_ehlo_lines, "EHLO"},
             {ProxyType::SMTP, "EHLO me\r\n",
              "250-" + long_line + "\r\n250-" + long_line + "\r\n250-" + long_line + "\r\n", "EHLO"},
         }) {
        SCOPED_TRACE(c.answer.size());
        start_proxy(c.type, plain_server());
        auto s = connect();
        s.client->send(c.command);
        EXPECT_EQ(s.server->read_line(), c.command);
        // The answer arrives before any login, so the proxy gathers it; over either limit, the
        // proxy closes both sides and logs which command the answer belonged to.
        s.server->send(c.answer);
        EXPECT_TRUE(s.client->closed());
        EXPECT_TRUE(s.server->closed());
        EXPECT_TRUE(eventually([&] {
            return log.contains(std::string("Server's ") + c.logged +
                                " answer exceeds 512 lines or 65536 bytes - closing connection");
        }));
        // The proxy is stopped before the next case's start_proxy replaces it.
        proxy->stop();
    }
}

TEST_F(ConnectionTest, LastActivityIsRecordedAtMostOncePerTenSeconds) {
    start_proxy(ProxyType::IMAP, plain_server());
    auto s = connect();
    s.client->send("a1 LOGIN " + std::string(USER) + " \"" + PASSWORD + "\"\r\n");
    ASSERT_FALSE(s.server->read_line().empty());
    EXPECT_FALSE(stored("last_activity").has_value());
    s.server->send("a1 OK done\r\n");
    ASSERT_EQ(s.client->read_line(), "a1 OK done\r\n");
    EXPECT_FALSE(stored("last_activity").has_value());  // the release itself is not relayed traffic

    const auto before = std::time(nullptr);
    s.server->send("* 1 EXISTS\r\n");
    ASSERT_EQ(s.client->read_line(), "* 1 EXISTS\r\n");
    // Relayed server traffic after the login records the current time, so the stored stamp falls
    // between before and after.
    ASSERT_TRUE(eventually([&] { return stored("last_activity").has_value(); }));
    const auto after = std::time(nullptr);
    const auto recorded = std::stoll(*stored("last_activity"));
    EXPECT_GE(recorded, before);
    EXPECT_LE(recorded, after);

    // Overwriting with "0" makes any new write visible.
    AppConfig::get()->set(USER, "last_activity", "0");
    s.server->send("* 2 EXISTS\r\n");
    ASSERT_EQ(s.client->read_line(), "* 2 EXISTS\r\n");
    s.server->send("* 3 EXISTS\r\n");  // read in order: the second one has been handled
    ASSERT_EQ(s.client->read_line(), "* 3 EXISTS\r\n");
    // The check runs only while the clock is still in the same ten-second span as the stamp:
    // recorded 1005 and now 1009 both give 100, so the "0" must survive; at 1010 the span changes
    // and nothing is asserted.
    if (std::time(nullptr) / 10 == recorded / 10) {
        EXPECT_EQ(stored("last_activity"), "0");
    }
}

}  // namespace
}  // namespace lantrove::testing
