/*
 * Tests OAuth2Helper in two parts: the pure helpers that build and escape the sign-in address,
 * make state and PKCE values and match redirect addresses, and the waiting calls that get an
 * authorisation code. In the waiting tests an AuthDriver acts as the other side: it is handed each
 * posted TokenRequest and answers by putting a request onto response_queue(), either with
 * response_url already filled in or flagged for a local receiver that the test then reaches
 * through the FakeOAuthServer. The fixture resets the shared queues, the EXITING flag and the
 * global timeout around every test, and LogCapture lets tests check the exact log lines.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "auth_driver.h"
#include "fake_oauth_server.h"
#include "lantrove/config.h"
#include "lantrove/log.h"
#include "lantrove/oauth2.h"
#include "test_support.h"

namespace lantrove {
namespace {

using namespace lantrove::testing;

TEST(SignInAddress, ParametersInOrder) {
    // Parameters come out in a fixed order, whatever the argument order: client_id, redirect_uri,
    // scope, response_type, access_type, login_hint, state, then the PKCE pair. Spaces become %20
    // and ':' and '/' are escaped, so "id 1" becomes "id%201".
    EXPECT_EQ(OAuth2Helper::construct_oauth2_permission_url("https://p/authorize", "http://localhost:18930",
                                                            "id 1", "s1 s2", "a@b", "STATE", "CHALLENGE"),
              "https://p/authorize?client_id=id%201&redirect_uri=http%3A%2F%2Flocalhost%3A18930&scope=s1%20s2"
              "&response_type=code&access_type=offline&login_hint=a%40b&state=STATE&code_challenge=CHALLENGE"
              "&code_challenge_method=S256");
    // An empty redirect_uri and an empty challenge leave out redirect_uri, code_challenge and
    // code_challenge_method entirely, rather than sending them with empty values.
    EXPECT_EQ(
        OAuth2Helper::construct_oauth2_permission_url("https://p/a", "", "c", "s", "a@b", "st", ""),
        "https://p/a?client_id=c&scope=s&response_type=code&access_type=offline&login_hint=a%40b&state=st");
}

TEST(SignInAddress, StatePkceAndEscaping) {
    // State has a fixed length of 22 and two calls must differ. The verifier is 86 characters with
    // none of '+', '/' or '=' in it.
    EXPECT_EQ(OAuth2Helper::generate_state().size(), 22u);
    EXPECT_NE(OAuth2Helper::generate_state(), OAuth2Helper::generate_state());
    const auto verifier = OAuth2Helper::generate_code_verifier();
    EXPECT_EQ(verifier.size(), 86u);
    EXPECT_EQ(verifier.find_first_of("+/="), std::string::npos);
    // RFC 7636 appendix B.
    EXPECT_EQ(OAuth2Helper::generate_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // Only the unreserved characters '-', '_', '.' and '~' are kept as they are. The two-byte
    // UTF-8 'é' is escaped one byte at a time as %C3%A9.
    EXPECT_EQ(OAuth2Helper::oauth2_url_escape("a-b_c.d~e f/+é"), "a-b_c.d~e%20f%2F%2B%C3%A9");
    // Unescaping is lenient: an invalid "%zz" and a trailing lone '%' pass through unchanged, and
    // '+' stays '+' and is not turned into a space.
    EXPECT_EQ(OAuth2Helper::oauth2_url_unescape("a%20b%2Fc%zz+%"), "a b/c%zz+%");
}

TEST(RedirectMatching, HostPortAndPathOnly) {
    struct Case {
        const char* configured;
        const char* received;
        bool match;
    };
    for (const auto& c :
         std::vector<Case>{{"http://localhost:18930", "http://localhost:18930/?code=1", true},
                           {"http://localhost:18930/", "http://localhost:18930?code=1", true},
                           {"http://localhost:18930/cb", "https://localhost:18930/cb/?x", true},
                           {"http://localhost:18930", "http://localhost:18931/?code=1", false},
                           {"http://localhost:18930/cb", "http://localhost:18930/other", false},
                           {"http://localhost:18930", "http://evil.example:18930/", false}})
        EXPECT_EQ(OAuth2Helper::match_redirect_uri(c.configured, c.received), c.match) << c.received;
}

// Timeouts set through set_authentication_timeout are global and several tests shorten them, so
// both SetUp and TearDown put the default back.
class AuthorisationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both queues are emptied or replaced, so a request or answer left by an earlier test
        // cannot reach this one.
        request_queue().clear();
        replace_response_queue();
        EXITING = false;
        OAuth2Helper::set_authentication_timeout(OAuth2Helper::AUTHENTICATION_TIMEOUT);
    }
    void TearDown() override {
        OAuth2Helper::set_authentication_timeout(OAuth2Helper::AUTHENTICATION_TIMEOUT);
    }

    // The default "the-state" is the state that the redirect answers in RedirectAnswersAreChecked
    // carry.
    std::string sign_in(const std::string& state = "the-state") {
        return OAuth2Helper::construct_oauth2_permission_url(oauth.url("/authorize"), redirect_uri,
                                                             "client-1", "scope", "a@b", state, "");
    }
    AuthorisationResult authorise(const std::string& url, const std::string& listen_address = "") {
        return OAuth2Helper::get_oauth2_authorisation_code(url, redirect_uri, listen_address, "a@b",
                                                           "authorization_code");
    }

    LogCapture log;
    FakeOAuthServer oauth;
    // port is declared before redirect_uri and so is initialised first, which redirect_uri's
    // initialiser depends on.
    int port = free_port();
    std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port);
};

// Each case runs a whole request against a canned response_url. The code is unescaped ("abc%2Bdef"
// gives "abc+def"), and the parameter order is free. An error and its description are joined with
// "; ", with '+' read as a space. A forged state and a different port both give the same
// redirect_uri error.
TEST_F(AuthorisationTest, RedirectAnswersAreChecked) {
    const std::string base = redirect_uri;
    struct Case {
        std::string response_url;
        bool success;
        std::string value;
    };
    const std::vector<Case> cases = {
        {base + "/?code=abc%2Bdef&state=the-state", true, "abc+def"},
        {base + "?state=the-state&code=xyz", true, "xyz"},
        {base + "/?error=access_denied&error_description=User+declined&state=the-state", false,
         "OAuth 2.0 authorisation error for account a@b: access_denied; User declined"},
        {base + "/?error=server_error&state=the-state", false,
         "OAuth 2.0 authorisation error for account a@b: server_error; "},
        {base + "/?state=the-state", false,
         "OAuth 2.0 authorisation response for account a@b has neither code nor error message"},
        {base + "/?code=abc&state=forged", false,
         "OAuth 2.0 authorisation response for account a@b is missing or does not match`redirect_uri`"},
        {"http://127.0.0.1:1/?code=abc&state=the-state", false,
         "OAuth 2.0 authorisation response for account a@b is missing or does not match`redirect_uri`"},
    };
    for (const auto& c : cases) {
        // The answer is a copy of the posted request with only response_url added, so everything
        // else about it matches what was posted.
        AuthDriver driver([&](const TokenRequestPtr& request) {
            auto answer = std::make_shared<TokenRequest>(*request);
            answer->response_url = c.response_url;
            response_queue()->put(answer);
        });
        // A new driver is made for each case and is destroyed at the end of the loop body, before
        // the next case posts its request.
        const auto result = authorise(sign_in());
        EXPECT_EQ(result.success, c.success) << c.response_url;
        EXPECT_EQ(result.value, c.value) << c.response_url;
    }
}

// This covers local-server mode: the driver flags the request and posts it back, which makes the
// helper start its own receiver on redirect_uri. The driver then follows the permission URL
// through the fake server and hands the redirect to that receiver.
TEST_F(AuthorisationTest, LocalServerReceivesTheBrowserRedirect) {
    // The receiver returns once it has answered, possibly before the browser side has
    // read the page: wait for the driver's thread to hand it over.
    std::promise<std::string> delivered;
    AuthDriver driver([&](const TokenRequestPtr& request) {
        request->local_server_auth = true;
        response_queue()->put(request);
        // deliver_redirect returns the page the receiver served. It is passed out through the
        // promise because it is produced on the driver's thread.
        delivered.set_value(deliver_redirect(browse_to_redirect(request->permission_url)));
    });
    const auto result = authorise(sign_in());
    ASSERT_TRUE(result.success) << result.value;
    EXPECT_EQ(result.value, "code-1");
    auto page_future = delivered.get_future();
    // The wait is bounded, so a page that never arrives fails the test instead of hanging it.
    ASSERT_EQ(page_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(page_future.get(),
              "<html><head><title>Lantrove authentication complete (a@b)</title><style type=\"text/css\">"
              "body{margin:20px "
              "auto;line-height:1.3;font-family:sans-serif;font-size:16px;color:#444;padding:0 24px}"
              "</style></head><body><p>Lantrove successfully authenticated account a@b.</p>"
              "<p>You can close this window.</p></body></html>");
    const auto hp = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(log.contains("Local server auth mode (" + hp +
                             "): starting server to listen for authentication response"));
    // sign_in() is deterministic for a given state, so it rebuilds exactly the URL that was
    // logged.
    EXPECT_TRUE(log.contains("Please visit the following URL to authenticate account a@b: " + sign_in()));
    EXPECT_TRUE(log.contains("Local server auth mode (" + hp + "): received authentication response"));
    EXPECT_TRUE(
        log.contains("Local server auth mode (" + hp + "): closing local server and returning response"));
    EXPECT_FALSE(log.contains("code-1"));  // the code is never logged
}

// With a 2-second timeout and nobody opening the address, the receiver gives up. The failure text
// and the hint about `https` are both checked.
TEST_F(AuthorisationTest, ReceiverTimesOutAndPortsMustBeUnique) {
    OAuth2Helper::set_authentication_timeout(2);
    // Nobody opens the address: the receiver gives up and the login fails.
    AuthDriver driver(AuthDriver::Handler([](const TokenRequestPtr& request) {
        request->local_server_auth = true;
        response_queue()->put(request);
    }));
    const auto result = authorise(sign_in());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.value, "No-GUI authorisation request failed or timed out for account a@b");
    EXPECT_TRUE(
        log.contains("request failed - if this error reoccurs, please check `redirect_uri` for a@b is not "
                     "specified as `https` mistakenly. See the sample configuration file for documentation"));

    // A second receiver for a port that is still listening cannot start.
    const std::string listen = "http://127.0.0.1:" + std::to_string(port);
    auto first = std::make_shared<TokenRequest>();
    first->permission_url = sign_in();
    first->redirect_uri = redirect_uri;
    first->username = "a@b";
    auto second = std::make_shared<TokenRequest>(*first);
    second->redirect_listen_address = listen;
    std::thread first_receiver([&] { OAuth2Helper::start_redirection_receiver_server(first); });
    // Listening once it has asked the user to visit the address (the second time in this test).
    auto visits = [&] {
        const std::string text = log.text(), needle = "Please visit the following URL";
        std::size_t count = 0;
        for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
            ++count;
        return count;
    };
    for (int i = 0; i < 100 && visits() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    OAuth2Helper::start_redirection_receiver_server(second);
    // first_receiver is never answered, so this join lasts until its own 2-second timeout runs
    // out.
    first_receiver.join();
    EXPECT_TRUE(second->expired);
    EXPECT_TRUE(
        log.contains("unable to start local server. Please check that `redirect_listen_address` for a@b is "
                     "unique across accounts, specifies a port number, and is not already in use."));
}

// A listening socket on address:port, or -1 with errno set.
int listen_on(const std::string& address, int port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &result) != 0) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    int fd = ::socket(result->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && (::bind(fd, result->ai_addr, result->ai_addrlen) != 0 || ::listen(fd, 4) != 0)) {
        const int error = errno;
        ::close(fd);
        fd = -1;
        errno = error;
    }
    ::freeaddrinfo(result);
    return fd;
}

// A redirect to "localhost" may reach either loopback address: the receiver holds both, or none.
TEST_F(AuthorisationTest, ReceiverForLocalhostHoldsEveryLoopbackAddress) {
    // Binding "::1" on port 0 only probes whether IPv6 loopback exists; the socket is closed again
    // at once.
    const int probe = listen_on("::1", 0);
    if (probe < 0) GTEST_SKIP() << "no IPv6 loopback here";
    ::close(probe);
    redirect_uri = "http://localhost:" + std::to_string(port);

    int taken_v4 = 0, taken_v6 = 0;
    {
        AuthDriver driver([&](const TokenRequestPtr& request) {
            request->local_server_auth = true;
            response_queue()->put(request);
            // The receiver is known to be listening once the "Please visit" line appears. The wait
            // lasts up to 500 × 20 ms = 10 s.
            for (int i = 0; i < 500 && !log.contains("Please visit the following URL"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // While the receiver listens, the test tries to take the same port on each loopback
            // address and records errno. It records 0 if the bind succeeded, which would mean the
            // receiver left that address free.
            for (auto [address, taken] : {std::pair{"127.0.0.1", &taken_v4}, std::pair{"::1", &taken_v6}}) {
                const int fd = listen_on(address, port);
                *taken = fd < 0 ? errno : 0;
                if (fd >= 0) ::close(fd);
            }
            // The redirect is delivered afterwards so that authorise returns and the driver's
            // scope can end.
            deliver_redirect(browse_to_redirect(request->permission_url));
        });
        const auto result = authorise(sign_in());
        EXPECT_TRUE(result.success) << result.value;
    }
    EXPECT_EQ(taken_v4, EADDRINUSE);
    EXPECT_EQ(taken_v6, EADDRINUSE);

    // Someone else already listening on one of them: no receiver, rather than a shared redirect.
    const int other = listen_on("::1", port);
    ASSERT_GE(other, 0);
    AuthDriver refused(AuthDriver::Handler([](const TokenRequestPtr& request) {
        request->local_server_auth = true;
        response_queue()->put(request);
    }));
    const auto failed = authorise(sign_in("second"));
    ::close(other);
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.value, "No-GUI authorisation request failed or timed out for account a@b");
    // With no listen address given, the message names `redirect_uri` and not
    // `redirect_listen_address` as in the earlier test.
    EXPECT_TRUE(
        log.contains("unable to start local server. Please check that `redirect_uri` for a@b is unique"));
}

// Two accounts wait at once, and the driver answers them in the opposite order to their arrival.
// Each waiter must still get a successful answer with its own code, so the two values differ.
TEST_F(AuthorisationTest, WaitersGetTheirOwnAnswers) {
    std::vector<TokenRequestPtr> pending;
    std::mutex mutex;
    AuthDriver driver([&](const TokenRequestPtr& request) {
        // The lock guards pending, which the handler appends to and then reads.
        std::lock_guard lock(mutex);
        pending.push_back(request);
        // The first request is only held. Both are answered once the second arrives, so both
        // waiters are blocked at the same time.
        if (pending.size() < 2) return;
        // Answer in reverse order of arrival.
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
            auto answer = std::make_shared<TokenRequest>(**it);
            answer->response_url = browse_to_redirect((*it)->permission_url);
            response_queue()->put(answer);
        }
    });
    AuthorisationResult first, second;
    std::thread one([&] { first = authorise(sign_in("state-one")); });
    std::thread two([&] {
        second = OAuth2Helper::get_oauth2_authorisation_code(
            OAuth2Helper::construct_oauth2_permission_url(oauth.url("/authorize"), redirect_uri, "client-1",
                                                          "scope", "c@d", "state-two", ""),
            redirect_uri, "", "c@d", "authorization_code");
    });
    one.join();
    two.join();
    EXPECT_TRUE(first.success) << first.value;
    EXPECT_TRUE(second.success) << second.value;
    EXPECT_NE(first.value, second.value);
}

TEST_F(AuthorisationTest, ShutdownAndTimeoutEndTheWait) {
    // The handler ignores every request, so both waiters block until shutdown or timeout.
    AuthDriver driver([](const TokenRequestPtr&) {});  // the main thread never answers
    AuthorisationResult a, b;
    std::thread one([&] { a = authorise(sign_in()); });
    std::thread two([&] { b = authorise(sign_in()); });
    // The 300 ms pause lets both threads reach their wait before the sentinel is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    // A single sentinel on the fresh response queue must wake both waiters within 3 s, and each
    // reports shutdown.
    replace_response_queue()->put(QueueMarker::queue_sentinel);
    one.join();
    two.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(a.value, "Lantrove is shutting down");
    EXPECT_EQ(b.value, "Lantrove is shutting down");

    OAuth2Helper::set_authentication_timeout(1);
    const auto result = authorise(sign_in());
    EXPECT_EQ(result.value, "Authorisation request timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The 200 ms pause gives the timed-out request time to reach the driver as an expired request;
    // exactly one is expected.
    EXPECT_EQ(driver.expired_seen().size(), 1u);  // reposted so the main thread can forget it
}

// The device grant goes to /devicecode. A good client gets a verification_uri, a user_code and the
// raw JSON answer, while client "wrong" gets the server's "invalid_client" in answer["error"].
TEST_F(AuthorisationTest, DeviceGrantStart) {
    const auto url = OAuth2Helper::construct_oauth2_permission_url(oauth.url("/devicecode"), "", "client-1",
                                                                   "scope", "a@b", "st", "");
    const auto grant = OAuth2Helper::start_device_authorisation_grant(url);
    ASSERT_TRUE(grant.success);
    EXPECT_EQ(grant.verification_uri, oauth.url("/device"));
    EXPECT_EQ(grant.user_code, "ABCD-EFGH");
    EXPECT_EQ(grant.answer["device_code"], "device-code-1");

    const auto refused =
        OAuth2Helper::start_device_authorisation_grant(OAuth2Helper::construct_oauth2_permission_url(
            oauth.url("/devicecode"), "", "wrong", "scope", "a@b", "st", ""));
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.answer["error"], "invalid_client");

    AuthDriver driver(AuthDriver::hand_back());
    // With grant type "device", the driver's hand_back() answer carries device_answer, which
    // includes the device code.
    const auto result = OAuth2Helper::get_oauth2_authorisation_code(url, "", "", "a@b", "device");
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.device_answer["device_code"], "device-code-1");
}

}  // namespace
}  // namespace lantrove
