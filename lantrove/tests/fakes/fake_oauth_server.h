// In-process OAuth 2.0 authorisation server on 127.0.0.1 (ephemeral port):
// /authorize (redirect with code and state), /devicecode (RFC 8628 start),
// /token (authorization_code with PKCE, device_code, password,
// client_credentials with secret or RS256 client assertion, refresh_token, and
// the JWT-bearer service-account grant). Scripted answers override the next
// /token replies for error cases (400/500, non-JSON, ...).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace lantrove::testing {

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

using Form = std::map<std::string, std::string>;

class FakeOAuthServer {
  public:
    FakeOAuthServer();
    ~FakeOAuthServer();

    std::string url(const std::string& path) const;
    int port() const { return port_; }

    // Next /token answers, in order, before the normal grant handling.
    void script_token_answer(ScriptedAnswer answer);
    std::vector<Form> token_requests() const;
    std::vector<Form> authorize_requests() const;
    int device_code_requests() const;

    // Knobs, set before use.
    std::string client_id = "client-1";
    std::string client_secret = "s3cret";
    bool public_client = false;  // token endpoint accepts no client authentication
    bool include_refresh_token = true;
    std::optional<int> expires_in = 3600;
    std::string authorize_error;  // redirect with error=<this> instead of a code
    int device_pending = 0;       // authorization_pending answers before success
    int device_slow_down = 0;     // slow_down answers first
    int device_interval = 1;
    int device_expires_in = 30;
    std::string assertion_certificate_pem;  // verifies client assertions (x5t#S256 and signature)
    std::string assertion_public_key_pem;
    std::string service_account_email = "svc@example.test";

    // Tokens the server has issued (to check what the proxy hands on).
    std::string last_access_token() const;

    // RFC 7662 token introspection at /introspect (a mail server checking
    // bearer tokens): a token is active when it was issued here, not revoked
    // and, with token_active_seconds set, younger than that. Its user is the
    // login_hint of the authorisation (or the password grant's username).
    std::optional<int> token_active_seconds;
    // Both lifetimes at once, for a server that is already answering requests (the knobs above
    // are read under the server's lock).
    void set_lifetimes(std::optional<int> expires, std::optional<int> active_seconds);
    void revoke_tokens();
    int introspection_requests() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::deque<ScriptedAnswer> scripted_;
    std::vector<Form> token_requests_;
    std::vector<Form> authorize_requests_;
    int device_code_requests_ = 0;
    struct CodeGrant {
        std::string redirect_uri;
        std::string challenge;
        std::string user;
    };
    struct IssuedToken {
        std::string user;
        std::int64_t issued_at = 0;
        bool revoked = false;
    };
    std::string token_answer(const std::string& prefix, const std::string& user);
    std::map<std::string, CodeGrant> codes_;
    std::map<std::string, std::string> refresh_tokens_;  // refresh token -> user
    std::map<std::string, IssuedToken> access_tokens_;
    int introspection_requests_ = 0;
    std::string last_access_token_;
    int counter_ = 0;
};

}  // namespace lantrove::testing
