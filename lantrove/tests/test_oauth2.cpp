// Logins through OAuth2Helper::get_oauth2_credentials against the fake provider.
#include <gtest/gtest.h>

#include <ctime>

#include "auth_driver.h"
#include "fake_oauth_server.h"
#include "lantrove/config.h"
#include "lantrove/cryptographer.h"
#include "lantrove/log.h"
#include "lantrove/oauth2.h"
#include "test_support.h"

namespace lantrove {
namespace {

using namespace lantrove::testing;

constexpr const char* USER = "a@example.com";
// The password is the key-derivation input for stored tokens, and several tests check that it
// never reaches the log.
constexpr const char* PASSWORD = "client-chosen password";
// Weak key derivation keeps these tests fast; the production counts are tested in test_cryptographer.
constexpr Cryptographer::Strength TEST_STRENGTH{2000, 1000};

// Fixture for full logins. Each test writes a config file into its own TempDir and calls
// get_oauth2_credentials against a FakeOAuthServer. It then inspects the requests the fake
// received, the stored config values and the captured log.
class LoginTest : public ::testing::Test {
  protected:
    // The weak strength must be set before any Cryptographer is built. The queues and EXITING are
    // reset so state from a previous test cannot leak. AppConfig is pointed at this test's file
    // and unloaded so the next get reads it afresh.
    void SetUp() override {
        Cryptographer::set_default_strength(TEST_STRENGTH);
        request_queue().clear();
        replace_response_queue();
        EXITING = false;
        AppConfig::set_paths(config_path);
        AppConfig::unload();
    }
    // Unloads the config and passes an empty Strength, so later tests start from the default
    // strength, not the weak one.
    void TearDown() override {
        AppConfig::unload();
        Cryptographer::set_default_strength({});
    }

    // Writes the file with a global section and one account section.
    void write_config(const std::string& account_keys, const std::string& globals = "",
                      const std::string& extra_sections = "") {
        // The account section always carries token_url, client_id and oauth2_scope pointing at the
        // fake, and account_keys add the keys of a flow. Unloading afterwards makes the next login
        // read the new file.
        write_text(config_path, "[lantrove]\n" + globals + "\n[" + std::string(USER) +
                                    "]\ntoken_url = " + oauth.url("/token") +
                                    "\nclient_id = client-1\noauth2_scope = mail offline\n" + account_keys +
                                    "\n" + extra_sections);
        AppConfig::unload();
    }
    std::string code_flow_keys(const std::string& more = "") {
        // The redirect URI uses a port that is free when the keys are built.
        return "permission_url = " + oauth.url("/authorize") +
               "\nredirect_uri = http://127.0.0.1:" + std::to_string(free_port()) +
               "\nclient_secret = s3cret\n" + more;
    }

    LoginResult login(const std::string& user = USER, const std::string& password = PASSWORD) {
        return OAuth2Helper::get_oauth2_credentials(user, password);
    }
    // Returns the raw config value, still encrypted for token keys, or nullopt when the key is
    // absent.
    std::optional<std::string> stored(const std::string& key, const std::string& user = USER) {
        return AppConfig::get()->get(user, key);
    }
    std::string decrypt_stored(const std::string& key, const std::string& user = USER) {
        // Uses the salt and counts currently in the config with PASSWORD; value() throws if the
        // key is missing.
        return Cryptographer(*AppConfig::get(), user, PASSWORD).decrypt(stored(key, user).value());
    }
    // Stores tokens as a previous login would have.
    void store_tokens(const std::string& access, std::int64_t seconds_left, const std::string& refresh) {
        // The salt and primary count are saved first so later logins derive the same key. An empty
        // access or refresh string leaves that key out, and the expiry is now plus seconds_left in
        // epoch seconds.
        auto config = AppConfig::get();
        const Cryptographer crypto(*config, USER, PASSWORD);
        config->set(USER, "token_salt", crypto.salt());
        config->set(USER, "token_iterations", std::to_string(crypto.iterations()));
        if (!access.empty()) {
            config->set(USER, "access_token", crypto.encrypt(access));
            config->set(USER, "access_token_expiry", std::to_string(std::time(nullptr) + seconds_left));
        }
        if (!refresh.empty()) config->set(USER, "refresh_token", crypto.encrypt(refresh));
        AppConfig::save();
    }
    static std::string xoauth2(const std::string& token, const std::string& user = USER) {
        return OAuth2Helper::construct_oauth2_string(user, token);
    }
    std::vector<std::string> grants() {
        std::vector<std::string> out;
        // The grant_type of each token request in order, used to check which flows ran and how
        // often.
        for (auto& form : oauth.token_requests()) out.push_back(form["grant_type"]);
        return out;
    }

    // Members are built in declaration order, so dir exists before config_path is computed from
    // it.
    LogCapture log;
    TempDir dir;
    std::filesystem::path config_path = dir / "lantrove.config";
    FakeOAuthServer oauth;
};

TEST_F(LoginTest, AuthorizationCodeFlowWithAndWithoutPkce) {
    // A code_verifier reaches the token request only with use_pkce set to true, and no scope is
    // sent with an authorization code.
    for (const char* use_pkce : {"false", "true"}) {
        SCOPED_TRACE(use_pkce);
        write_config(code_flow_keys(std::string("use_pkce = ") + use_pkce + "\n"));
        AuthDriver driver(AuthDriver::paste_redirect());
        const auto result = login();
        ASSERT_TRUE(result.success) << result.text;
        EXPECT_EQ(result.text, xoauth2(oauth.last_access_token()));

        const auto request = oauth.token_requests().back();
        EXPECT_EQ(request.at("grant_type"), "authorization_code");
        EXPECT_EQ(request.count("code_verifier"), std::string(use_pkce) == "true" ? 1u : 0u);
        EXPECT_EQ(request.count("scope"), 0u);
        const auto authorize = oauth.authorize_requests().back();
        EXPECT_EQ(authorize.at("login_hint"), USER);
        // The authorization request carries the account as login_hint and a 22-character state
        // value.
        EXPECT_EQ(authorize.at("state").size(), 22u);

        // Stored only encrypted, with the key parameters that protect them.
        EXPECT_NE(stored("access_token"), oauth.last_access_token());
        EXPECT_EQ(decrypt_stored("access_token"), oauth.last_access_token());
        EXPECT_EQ(stored("token_iterations"), "2000");
        const auto expiry = std::stoll(stored("access_token_expiry").value());
        // The expiry is stored as epoch seconds, now plus 3600; three seconds of slack cover the
        // test's own run time.
        EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(std::time(nullptr) + 3600), 3);
        // Neither token nor the password may appear anywhere in the captured log.
        EXPECT_FALSE(log.contains(oauth.last_access_token()));
        EXPECT_FALSE(log.contains(decrypt_stored("refresh_token")));
        EXPECT_FALSE(log.contains(PASSWORD));
    }
}

TEST_F(LoginTest, LocalServerAuthorisationAsOstrelRunsIt) {
    write_config(code_flow_keys("use_pkce = true\n"));
    AuthDriver driver(AuthDriver::local_server());
    const auto result = login();
    ASSERT_TRUE(result.success) << result.text;
    EXPECT_EQ(result.text, xoauth2(oauth.last_access_token()));
    // The authorization URL is logged for the user and begins with the client_id and redirect_uri
    // parameters.
    EXPECT_TRUE(log.contains("Please visit the following URL to authenticate account a@example.com: " +
                             oauth.url("/authorize?client_id=client-1&redirect_uri=")));
    EXPECT_EQ(decrypt_stored("access_token"), oauth.last_access_token());
}

TEST_F(LoginTest, DeviceFlowPollsThroughSlowDownAndPending) {
    // The fake answers slow_down once and authorization_pending once before issuing tokens, so
    // three device-code token requests are made.
    oauth.device_slow_down = 1;
    oauth.device_pending = 1;
    write_config("permission_url = " + oauth.url("/devicecode") +
                 "\noauth2_flow = device\nclient_secret = s3cret\n");
    AuthDriver driver(AuthDriver::hand_back());
    const auto result = login();
    ASSERT_TRUE(result.success) << result.text;
    EXPECT_EQ(grants(), std::vector<std::string>(3, "urn:ietf:params:oauth:grant-type:device_code"));
    EXPECT_EQ(oauth.token_requests().back().at("device_code"), "device-code-1");
    // slow_down doubled the interval of 1 before the pending wait.
    EXPECT_TRUE(
        log.contains("Waiting for device flow confirmation for account a@example.com - retrying in 2s; "
                     "timeout in"));
}

// With the device code expiring after 2 seconds and the fake always pending, polling stops at the
// deadline and login returns the connection-failure text.
TEST_F(LoginTest, DeviceFlowGivesUpWhenTheCodeExpires) {
    oauth.device_pending = 1000;
    oauth.device_expires_in = 2;
    write_config("permission_url = " + oauth.url("/devicecode") +
                 "\noauth2_flow = device\nclient_secret = s3cret\n");
    AuthDriver driver(AuthDriver::hand_back());
    const auto result = login();
    EXPECT_EQ(
        result.text,
        "Lantrove: Login failed for account a@example.com - please check your internet connection and retry");
    EXPECT_TRUE(log.contains("The access token request for account a@example.com timed out"));

    // Shutting down stops the polling early.
    oauth.device_expires_in = 60;
    // Unloaded so this login reads the config from the file again.
    AppConfig::unload();
    // EXITING set from another thread after 500 ms must end polling long before the 60-second
    // expiry; the elapsed time must stay under 5 seconds.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXITING = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(login().success);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(LoginTest, PasswordFlowSendsTheLoginCredentials) {
    // The password flow sends the account name and login password as username and password, along
    // with the configured scope.
    write_config("oauth2_flow = password\nclient_secret = s3cret\n");
    ASSERT_TRUE(login().success);
    auto form = oauth.token_requests().back();
    EXPECT_EQ(form.at("username"), USER);
    EXPECT_EQ(form.at("password"), PASSWORD);
    EXPECT_EQ(form.at("scope"), "mail offline");
    EXPECT_EQ(form.count("resource"), 0u);

    // With a resource and no scope, the scope is left out.
    write_text(config_path, "[" + std::string(USER) + "]\ntoken_url = " + oauth.url("/token") +
                                "\nclient_id = client-1\nclient_secret = s3cret\noauth2_flow = password\n"
                                "oauth2_resource = https://outlook.office365.com\n");
    AppConfig::unload();
    ASSERT_TRUE(login().success);
    form = oauth.token_requests().back();
    EXPECT_EQ(form.count("scope"), 0u);
    EXPECT_EQ(form.at("resource"), "https://outlook.office365.com");
}

TEST_F(LoginTest, ClientCredentialsWithSecretLoginPasswordOrCertificate) {
    // Client credentials are tried three ways: a configured secret, the login password used as the
    // secret, and a certificate with a signed assertion that sends no client_secret.
    write_config("oauth2_flow = client_credentials\nclient_secret = s3cret\n");
    ASSERT_TRUE(login().success);
    EXPECT_EQ(oauth.token_requests().back().at("client_secret"), "s3cret");

    // The fake now accepts only PASSWORD as the secret, so success shows the login password was
    // sent.
    oauth.client_secret = PASSWORD;
    write_config("oauth2_flow = client_credentials\n",
                 "use_login_password_as_client_credentials_secret = true\n");
    ASSERT_TRUE(login().success);
    EXPECT_EQ(oauth.token_requests().back().at("client_secret"), PASSWORD);

    const auto& keys = test_keys();
    write_text(dir / "cert.pem", keys.certificate_pem);
    write_text(dir / "key.pem", keys.private_key_pem);
    oauth.assertion_certificate_pem = keys.certificate_pem;
    oauth.assertion_public_key_pem = keys.public_key_pem;
    const std::string cert_keys =
        "oauth2_flow = client_credentials\njwt_certificate_path = " + (dir / "cert.pem").string() +
        "\njwt_key_path = " + (dir / "key.pem").string() + "\n";
    write_config(cert_keys);
    const auto result = login();
    ASSERT_TRUE(result.success) << result.text;  // the fake verified signature, x5t#S256 and claims
    EXPECT_EQ(oauth.token_requests().back().count("client_secret"), 0u);

    // A missing certificate file yields the assertion error text naming both path keys.
    write_config("oauth2_flow = client_credentials\njwt_certificate_path = " +
                 (dir / "missing.pem").string() + "\njwt_key_path = " + (dir / "key.pem").string() + "\n");
    EXPECT_EQ(
        login().text,
        "Lantrove: Unable to create credentials assertion for account a@example.com - please check that the "
        "config file entry's `jwt_certificate_path` and `jwt_key_path` values are correct");

    // With both a certificate and client_secret configured, the secret is used and a warning is
    // logged.
    oauth.client_secret = "s3cret";
    write_config(cert_keys + "client_secret = s3cret\n");
    ASSERT_TRUE(login().success);
    EXPECT_TRUE(
        log.contains("Warning: found both certificate credentials and `client_secret` for account "
                     "a@example.com - the `client_secret` value will be used."));
}

// For a service account, client_id "file" means client_secret is a path to the JSON key, and "key"
// means it is the JSON text itself. The value "other" fails with a logged message.
TEST_F(LoginTest, ServiceAccountFromKeyFileOrKeyText) {
    const nlohmann::json key{{"type", "service_account"},
                             {"client_email", "svc@example.test"},
                             {"private_key", test_keys().private_key_pem},
                             {"private_key_id", "kid-1"},
                             {"token_uri", oauth.url("/token")}};
    write_text(dir / "sa.json", key.dump());
    write_text(config_path, "[" + std::string(USER) + "]\ntoken_url = " + oauth.url("/token") +
                                "\noauth2_scope = https://mail.google.com/\noauth2_flow = service_account\n"
                                "client_id = file\nclient_secret = " +
                                (dir / "sa.json").string() + "\n");
    AppConfig::unload();
    auto result = login();
    ASSERT_TRUE(result.success) << result.text;
    // A service account obtains its token with the jwt-bearer grant.
    EXPECT_EQ(oauth.token_requests().back().at("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
    EXPECT_EQ(decrypt_stored("access_token"), oauth.last_access_token());

    // The key text itself as the value.
    const std::string dumped = key.dump();
    write_text(config_path, "[" + std::string(USER) + "]\ntoken_url = " + oauth.url("/token") +
                                "\noauth2_scope = https://mail.google.com/\noauth2_flow = service_account\n"
                                "client_id = key\nclient_secret = " +
                                dumped + "\n");
    AppConfig::unload();
    result = login();
    ASSERT_TRUE(result.success) << result.text;

    write_text(config_path, "[" + std::string(USER) + "]\ntoken_url = " + oauth.url("/token") +
                                "\noauth2_scope = s\noauth2_flow = service_account\nclient_id = other\n");
    AppConfig::unload();
    EXPECT_FALSE(login().success);
    EXPECT_TRUE(
        log.contains("Service account key type not specified for account a@example.com - `client_id` must be "
                     "set to `file` or `key`"));
}

TEST_F(LoginTest, RefreshMarginAndMissingExpiry) {
    write_config("oauth2_flow = client_credentials\nclient_secret = s3cret\n");
    // 601 seconds left: the cached token is returned and no request is sent.
    store_tokens("cached-601", 601, "refresh-1");
    oauth.expires_in.reset();
    oauth.include_refresh_token = false;
    EXPECT_EQ(login().text, xoauth2("cached-601"));
    EXPECT_TRUE(oauth.token_requests().empty());

    // The fake knows only refresh tokens it issued; script the refresh answer instead.
    store_tokens("cached-599", 599, "refresh-1");
    oauth.script_token_answer({200, R"({"access_token":"fresh"})"});
    const auto started = std::time(nullptr);
    EXPECT_EQ(login().text, xoauth2("fresh"));
    EXPECT_EQ(grants(), std::vector<std::string>{"refresh_token"});
    EXPECT_EQ(oauth.token_requests().back().at("refresh_token"), "refresh-1");
    const auto expiry = std::stoll(stored("access_token_expiry").value());
    EXPECT_GE(expiry, started + 3600);
    EXPECT_LE(expiry, std::time(nullptr) + 3600);
    EXPECT_EQ(decrypt_stored("refresh_token"), "refresh-1");  // kept when the answer has none
}

// Two scripted invalid_grant answers fail both refresh attempts, each logged with its attempt
// number. A new client_credentials grant then succeeds and its token is stored.
TEST_F(LoginTest, RejectedRefreshIsRetriedOnceThenAuthorisedAfresh) {
    write_config("oauth2_flow = client_credentials\nclient_secret = s3cret\n");
    store_tokens("old", 10, "refresh-1");
    oauth.script_token_answer({400, R"({"error":"invalid_grant"})"});
    oauth.script_token_answer({400, R"({"error":"invalid_grant"})"});
    const auto result = login();
    ASSERT_TRUE(result.success) << result.text;
    EXPECT_EQ(grants(), (std::vector<std::string>{"refresh_token", "refresh_token", "client_credentials"}));
    EXPECT_TRUE(log.contains(
        "Retrying login due to exception while refreshing access token for account a@example.com "
        "(attempt 1):"));
    EXPECT_TRUE(log.contains("(attempt 2):"));
    EXPECT_EQ(decrypt_stored("access_token"), oauth.last_access_token());
}

// A 500 answer fails the login but leaves the stored refresh and access tokens in place.
TEST_F(LoginTest, ServerErrorsKeepTheTokens) {
    write_config("oauth2_flow = client_credentials\nclient_secret = s3cret\n");
    store_tokens("old", 10, "refresh-1");
    const auto before = stored("refresh_token");
    oauth.script_token_answer({500, R"({"error":"temporarily_unavailable"})"});
    EXPECT_EQ(
        login().text,
        "Lantrove: Login failed for account a@example.com - please check your internet connection and retry");
    EXPECT_EQ(stored("refresh_token"), before);
    EXPECT_TRUE(stored("access_token").has_value());

    // Non-JSON bodies are logged as received, except that an access_token value in form-encoded
    // text is replaced by [censored].
    oauth.script_token_answer({502, "<html>Bad gateway</html>", "text/html"});
    EXPECT_FALSE(login().success);
    EXPECT_TRUE(log.contains("JSON string that triggered this exception: <html>Bad gateway</html>"));
    // A form-encoded answer is not understood, and its token is not logged either.
    oauth.script_token_answer({200, "access_token=leaked-token&token_type=bearer", "text/plain"});
    EXPECT_FALSE(login().success);
    EXPECT_TRUE(
        log.contains("JSON string that triggered this exception: access_token=[censored]&token_type=bearer"));
    EXPECT_FALSE(log.contains("leaked-token"));
}

// With the default setting, a password that cannot decrypt the tokens causes them to be dropped
// and a new password grant to be made. The new tokens are then encrypted under the new password.
TEST_F(LoginTest, WrongPasswordRemovesTokensOrFails) {
    write_config("oauth2_flow = password\nclient_secret = s3cret\n");
    store_tokens("old", 3000, "refresh-1");
    const auto result = login(USER, "another password");
    ASSERT_TRUE(result.success) << result.text;
    EXPECT_TRUE(
        log.contains("Retrying login due to exception while decrypting OAuth 2.0 credentials for account "
                     "a@example.com (invalid password):"));
    EXPECT_EQ(grants(), std::vector<std::string>{"password"});
    // The new password now protects the new tokens.
    EXPECT_EQ(
        Cryptographer(*AppConfig::get(), USER, "another password").decrypt(stored("access_token").value()),
        oauth.last_access_token());

    // With delete_account_token_on_password_error off, the wrong password fails the login and the
    // tokens stay stored.
    write_config("oauth2_flow = password\nclient_secret = s3cret\n",
                 "delete_account_token_on_password_error = off\n");
    store_tokens("old", 3000, "refresh-1");
    EXPECT_EQ(login(USER, "wrong").text,
              "Lantrove: Login failed - the password for account a@example.com is incorrect");
    EXPECT_TRUE(stored("access_token").has_value());
}

// Each error here stops before any request: no password, no matching section, missing required
// keys, or no oauth2_flow without a permission_url. The first two must leave the file unchanged.
TEST_F(LoginTest, ConfigurationProblems) {
    write_config("oauth2_flow = password\n");
    const std::string before = read_text(config_path);
    struct Case {
        std::string user, password, expected;
    };
    for (const auto& c : std::vector<Case>{
             {USER, "", "Lantrove: Login failed - no password provided for account a@example.com"},
             {"x@nowhere.org", "pw",
              "Lantrove: No config file entry found for account x@nowhere.org - please add a new section "
              "with values for "
              "permission_url, token_url, oauth2_scope, redirect_uri, client_id and client_secret"}})
        EXPECT_EQ(login(c.user, c.password).text, c.expected);
    EXPECT_EQ(read_text(config_path), before);  // nothing written

    write_text(config_path, "[a@example.com]\ntoken_url = t\n");
    AppConfig::unload();
    EXPECT_EQ(login().text,
              "Lantrove: Incomplete config file entry found for account a@example.com - please make sure "
              "all required fields are added (at least token_url, oauth2_scope and client_id)");
    write_config("client_secret = s3cret\n");
    EXPECT_EQ(login().text,
              "Lantrove: Incomplete config file entry found for account a@example.com - please make sure "
              "an `oauth2_flow` value is specified when using a method that does not require a "
              "`permission_url`");
    // The placeholder secret only produces a warning; the login result itself is not checked.
    write_config("oauth2_flow = password\nclient_secret = *** your client secret ***\n");
    login();
    EXPECT_TRUE(
        log.contains("Warning: client secret for account a@example.com seems to contain the example value"));
}

TEST_F(LoginTest, CatchAllAccountsGetTheirOwnSection) {
    // With allow_catch_all_accounts, a user matching the @example.com section gets a section of
    // its own under the name as typed, and that section then holds its tokens. A user of another
    // domain still fails.
    write_text(config_path, "[lantrove]\nallow_catch_all_accounts = true\n[@example.com]\ntoken_url = " +
                                oauth.url("/token") +
                                "\nclient_id = client-1\nclient_secret = s3cret\noauth2_scope = s\n"
                                "oauth2_flow = client_credentials\n");
    AppConfig::unload();
    AuthDriver driver(AuthDriver::hand_back());
    const auto result = login("New.User@example.com");
    ASSERT_TRUE(result.success) << result.text;
    EXPECT_EQ(result.text, xoauth2(oauth.last_access_token(), "New.User@example.com"));  // case kept
    EXPECT_TRUE(AppConfig::get()->has_section("New.User@example.com"));
    EXPECT_TRUE(stored("access_token", "New.User@example.com").has_value());
    // The short wait lets the marker reach the driver before it is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(driver.markers_seen(), 1);  // MENU_UPDATE
    EXPECT_FALSE(login("someone@other.org").success);
}

TEST_F(LoginTest, ClientSecretEncryptedOnFirstUse) {
    // encrypt_client_secret_on_first_use replaces the plain secret with client_secret_encrypted,
    // so the plain text no longer appears in the file.
    write_config("oauth2_flow = client_credentials\nclient_secret = s3cret\n",
                 "encrypt_client_secret_on_first_use = true\n");
    ASSERT_TRUE(login().success);
    EXPECT_FALSE(stored("client_secret").has_value());
    EXPECT_EQ(decrypt_stored("client_secret_encrypted"), "s3cret");
    EXPECT_EQ(read_text(config_path).find("s3cret"), std::string::npos);

    // The next refresh decrypts it and sends it.
    AppConfig::get()->set(USER, "access_token_expiry", "0");
    ASSERT_TRUE(login().success);
    EXPECT_EQ(oauth.token_requests().back().at("grant_type"), "refresh_token");
    EXPECT_EQ(oauth.token_requests().back().at("client_secret"), "s3cret");
    EXPECT_EQ(login(USER, "wrong").text,
              "Lantrove: Login failed - the password for account a@example.com is incorrect");
}

TEST_F(LoginTest, LegacyTokensAreRotatedAtLogin) {
    // Tokens stored under 1000 iterations still decrypt because the stored count joins the list.
    // Login re-encrypts them and writes the primary count 2000, after which the primary key alone
    // can read them.
    write_config("oauth2_flow = client_credentials\nclient_secret = s3cret\n");
    auto config = AppConfig::get();
    const std::string salt = "AAECAwQFBgcICQoLDA0ODw==";
    config->set(USER, "token_salt", salt);
    config->set(USER, "token_iterations", "1000");
    const fernet::Fernet legacy(Cryptographer::derive_key(PASSWORD, *fernet::b64_decode(salt), 1000));
    config->set(USER, "access_token", legacy.encrypt("legacy-access"));
    config->set(USER, "access_token_expiry", std::to_string(std::time(nullptr) + 3000));
    config->set(USER, "refresh_token", legacy.encrypt("legacy-refresh"));
    AppConfig::save();

    EXPECT_EQ(login().text, xoauth2("legacy-access"));
    EXPECT_TRUE(log.contains(
        "Rotating stored secrets for account a@example.com to use new cryptographic parameters"));
    EXPECT_EQ(stored("token_iterations"), "2000");
    const Cryptographer primary_only(*AppConfig::get(), USER, PASSWORD, {2000, 2000});
    EXPECT_EQ(primary_only.decrypt(stored("refresh_token").value()), "legacy-refresh");
}

TEST_F(LoginTest, SeparateCacheIsReloadedWhenNoTokenIsKnown) {
    // With a separate cache file, a config loaded before the cache was filled still finds the
    // token. No request is sent, so the cache must be read again when no token is known.
    const auto cache = dir / "cache.ini";
    write_config("oauth2_flow = client_credentials\nclient_secret = s3cret\n");
    AppConfig::set_paths(config_path, cache.string());
    AppConfig::unload();
    (void)AppConfig::get();  // loaded before another process fills the cache

    ConcurrentConfigParser other;
    other.read(config_path);
    // The file holds no salt, so this Cryptographer makes a fresh one. That salt is written into
    // the cache with the token so the login can derive the same key.
    const Cryptographer crypto(other, USER, PASSWORD);
    write_text(cache, "[" + std::string(USER) + "]\naccess_token = " + crypto.encrypt("from-other-process") +
                          "\naccess_token_expiry = " + std::to_string(std::time(nullptr) + 3000) +
                          "\ntoken_salt = " + crypto.salt() + "\ntoken_iterations = 2000\n");
    EXPECT_EQ(login().text, xoauth2("from-other-process"));
    EXPECT_TRUE(oauth.token_requests().empty());
}

}  // namespace
}  // namespace lantrove
