#include "fake_oauth_server.h"

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

#include <chrono>
#include <ctime>

#include <fernet.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace lantrove::testing {
namespace {

std::string b64url_nopad(const std::string& bytes) {
    // Removes any trailing '=' padding. For a 32-byte digest the 44-character padded form becomes
    // 43 characters, which is the form PKCE challenges are compared in.
    std::string out = fernet::b64url_encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string sha256(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The result is the raw 32-byte digest, not hex.
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Independent of the library's own thumbprint code on purpose.
std::string der_sha256_of_certificate(const std::string& pem) {
    // Both OpenSSL objects are freed on every return path through their deleters.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    // An unparsable PEM gives an empty string.
    if (!cert) return {};
    // The first call with a null output only reports the DER length. The second call writes the
    // bytes and advances its pointer argument, which is why a separate copy, out, is passed.
    int length = i2d_X509(cert.get(), nullptr);
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert.get(), &out);
    return sha256(der);
}

Form form_of(const httplib::Request& request) {
    Form form;
    // Query and form parameters are merged; for a repeated key the last value iterated wins.
    for (const auto& [k, v] : request.params) form[k] = v;
    return form;
}

void json_error(httplib::Response& response, int status, const std::string& error,
                const std::string& description = "") {
    response.status = status;
    nlohmann::json body{{"error", error}};
    // The error_description field is added only when a description is given.
    if (!description.empty()) body["error_description"] = description;
    response.set_content(body.dump(), "application/json");
}

}  // namespace

FakeOAuthServer::FakeOAuthServer() : server_(std::make_unique<httplib::Server>()) {
    auto& s = *server_;
    // Also under the identity platform's paths, so a provider base address can point here.
    const auto authorize = [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        Form form;
        for (const auto& [k, v] : req.params) form[k] = v;
        // Every authorize request is recorded, including those answered with an error.
        authorize_requests_.push_back(form);
        const std::string redirect = form["redirect_uri"];
        std::string location = redirect + "?";
        if (!authorize_error.empty()) {
            location += "error=" + authorize_error + "&error_description=The+user+said+no";
        } else {
            // counter_ is shared with token_answer, so codes and tokens never repeat; after
            // "code-1" the next access token is "at-2".
            const std::string code = "code-" + std::to_string(++counter_);
            // The stored user is the login_hint, or empty when there is none. The challenge is
            // empty when no PKCE was sent.
            codes_[code] = {redirect, form.count("code_challenge") ? form["code_challenge"] : "",
                            form["login_hint"]};
            location += "code=" + code;
        }
        // State is echoed URL-encoded on both the error path and the code path.
        location += "&state=" + httplib::detail::encode_query_param(form["state"]);
        res.status = 302;
        res.set_header("Location", location);
    };
    s.Get("/authorize", authorize);
    s.Get("/common/oauth2/v2.0/authorize", authorize);
    s.Get("/devicecode", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ++device_code_requests_;
        // Only the client_id is checked here. The device code is always "device-code-1", which the
        // device_code grant below requires.
        if (req.get_param_value("client_id") != client_id) return json_error(res, 400, "invalid_client");
        nlohmann::json body{{"device_code", "device-code-1"},
                            {"user_code", "ABCD-EFGH"},
                            {"verification_uri", url("/device")},
                            {"expires_in", device_expires_in},
                            {"interval", device_interval}};
        res.set_content(body.dump(), "application/json");
    });
    const auto token = [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        Form form = form_of(req);
        token_requests_.push_back(form);
        // Scripted answers bypass every check, including User-Agent, but the request is still
        // recorded first.
        if (!scripted_.empty()) {
            auto answer = scripted_.front();
            scripted_.pop_front();
            res.status = answer.status;
            res.set_content(answer.body, answer.content_type.c_str());
            return;
        }
        if (req.get_header_value("User-Agent") != "Lantrove")
            return json_error(res, 400, "invalid_request", "agent");
        const std::string grant = form["grant_type"];
        // The service-account grant is handled before client authentication, so it needs no
        // client_id or secret. The user comes from the assertion's sub, and the token prefix is
        // "sa-".
        if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
            std::string claims_json;
            if (!verify_rs256(form["assertion"], test_keys().public_key_pem, nullptr, &claims_json))
                return json_error(res, 400, "invalid_grant", "bad signature");
            const auto claims = nlohmann::json::parse(claims_json);
            // The assertion must come from service_account_email, be addressed to this server's
            // /token URL, carry a sub and not yet be expired.
            if (claims.value("iss", "") != service_account_email ||
                claims.value("aud", "") != url("/token") || !claims.contains("sub") ||
                claims.value("exp", 0) <= std::time(nullptr))
                return json_error(res, 400, "invalid_grant", "claims");
            res.set_content(token_answer("sa-", claims.value("sub", "")), "application/json");
            return;
        }
        // Client authentication: secret, RS256 assertion, or none for a public client.
        if (form.count("client_assertion")) {
            std::string header_json, claims_json;
            if (form["client_assertion_type"] != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer" ||
                !verify_rs256(form["client_assertion"], assertion_public_key_pem, &header_json, &claims_json))
                return json_error(res, 401, "invalid_client", "assertion signature");
            const auto header = nlohmann::json::parse(header_json);
            const auto claims = nlohmann::json::parse(claims_json);
            const auto now = std::time(nullptr);
            // x5t#S256 is compared against the padded base64url of the certificate's DER SHA-256,
            // unlike the unpadded PKCE comparison. The jti must be exactly 36 characters long, and
            // nbf may not be in the future.
            if (header.value("alg", "") != "RS256" ||
                header.value("x5t#S256", "") !=
                    fernet::b64url_encode(der_sha256_of_certificate(assertion_certificate_pem)) ||
                claims.value("aud", "") != url("/token") || claims.value("iss", "") != client_id ||
                claims.value("sub", "") != client_id || claims.value("exp", 0) <= now ||
                claims.value("nbf", 0) > now || claims.value("jti", "").size() != 36)
                return json_error(res, 401, "invalid_client", "assertion claims");
        } else if (form.count("client_secret")) {
            if (form["client_secret"] != client_secret)
                return json_error(res, 401, "invalid_client", "secret");
        } else if (!public_client) {
            // Only when public_client is set may a request carry neither an assertion nor a
            // secret.
            return json_error(res, 401, "invalid_client", "no client authentication");
        }
        // The client_id is checked after whichever authentication path was taken.
        if (form["client_id"] != client_id) return json_error(res, 401, "invalid_client", "id");

        std::string user;
        if (grant == "authorization_code") {
            auto it = codes_.find(form["code"]);
            // An unknown code, or a redirect_uri that differs from the one used at /authorize, is
            // rejected.
            if (it == codes_.end() || it->second.redirect_uri != form["redirect_uri"])
                return json_error(res, 400, "invalid_grant", "code");
            // The challenge is always checked as S256, whatever code_challenge_method said.
            if (!it->second.challenge.empty() &&
                b64url_nopad(sha256(form["code_verifier"])) != it->second.challenge)
                return json_error(res, 400, "invalid_grant", "pkce");
            if (it->second.challenge.empty() && form.count("code_verifier"))
                return json_error(res, 400, "invalid_request", "unexpected verifier");
            user = it->second.user;
            // A code is erased only after a successful exchange, so replaying it fails with
            // "code", while failed attempts leave it usable.
            codes_.erase(it);
        } else if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
            if (form["device_code"] != "device-code-1") return json_error(res, 400, "invalid_grant");
            // slow_down answers come before pending ones. With device_slow_down 1 and
            // device_pending 2, polls see slow_down, pending, pending and then a token with an
            // empty user.
            if (device_slow_down > 0) {
                --device_slow_down;
                return json_error(res, 400, "slow_down");
            }
            if (device_pending > 0) {
                --device_pending;
                return json_error(res, 400, "authorization_pending");
            }
        } else if (grant == "password") {
            // Any non-empty username and password are accepted.
            if (form["username"].empty() || form["password"].empty())
                return json_error(res, 400, "invalid_grant", "credentials");
            user = form["username"];
        } else if (grant == "client_credentials") {
        } else if (grant == "refresh_token") {
            // Refresh tokens are not consumed, so each can be redeemed repeatedly.
            auto it = refresh_tokens_.find(form["refresh_token"]);
            if (it == refresh_tokens_.end()) return json_error(res, 400, "invalid_grant", "refresh");
            user = it->second;
        } else {
            return json_error(res, 400, "unsupported_grant_type");
        }
        res.set_content(token_answer(grant == "refresh_token" ? "refreshed-" : "at-", user), "application/json");
    };
    s.Post("/token", token);
    s.Post("/common/oauth2/v2.0/token", token);
    s.Post("/introspect", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        ++introspection_requests_;
        nlohmann::json body{{"active", false}};
        auto it = access_tokens_.find(form_of(req)["token"]);
        // A token is active only if it is known and not revoked, and, when token_active_seconds is
        // set, younger than that in whole seconds. With 5 seconds set, a token issued at t is
        // inactive from t+5.
        if (it != access_tokens_.end() && !it->second.revoked &&
            (!token_active_seconds || std::time(nullptr) - it->second.issued_at < *token_active_seconds))
            body = {{"active", true}, {"username", it->second.user}};
        res.set_content(body.dump(), "application/json");
    });
    // Binding before listening makes port_ known before any test reads url().
    port_ = s.bind_to_any_port("127.0.0.1");
    // The constructor spins until the server is running, so requests sent right after construction
    // cannot race startup.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeOAuthServer::~FakeOAuthServer() {
    // listen_after_bind blocks until stop() is called, so stopping must come before the join.
    server_->stop();
    thread_.join();
}

std::string FakeOAuthServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Called only from handlers that already hold mutex_; it does not lock. With a refresh token
// included, counter_ advances twice, for example "at-1" and "rt-2". expires_in is omitted when it
// is unset.
std::string FakeOAuthServer::token_answer(const std::string& prefix, const std::string& user) {
    nlohmann::json body;
    last_access_token_ = prefix + std::to_string(++counter_);
    access_tokens_[last_access_token_] = {user, static_cast<std::int64_t>(std::time(nullptr))};
    body["access_token"] = last_access_token_;
    body["token_type"] = "Bearer";
    if (expires_in) body["expires_in"] = *expires_in;
    if (include_refresh_token) {
        const std::string refresh = "rt-" + std::to_string(++counter_);
        refresh_tokens_[refresh] = user;
        body["refresh_token"] = refresh;
    }
    return body.dump();
}

void FakeOAuthServer::script_token_answer(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    // Scripted answers are used first in, first out, one per /token request.
    scripted_.push_back(std::move(answer));
}

std::vector<Form> FakeOAuthServer::token_requests() const {
    std::lock_guard lock(mutex_);
    return token_requests_;
}

std::vector<Form> FakeOAuthServer::authorize_requests() const {
    std::lock_guard lock(mutex_);
    return authorize_requests_;
}

int FakeOAuthServer::device_code_requests() const {
    std::lock_guard lock(mutex_);
    return device_code_requests_;
}

void FakeOAuthServer::set_lifetimes(std::optional<int> expires, std::optional<int> active_seconds) {
    std::lock_guard lock(mutex_);
    expires_in = expires;
    // Both values change under one lock, so no request sees one updated without the other.
    token_active_seconds = active_seconds;
}

std::string FakeOAuthServer::last_access_token() const {
    std::lock_guard lock(mutex_);
    return last_access_token_;
}

void FakeOAuthServer::revoke_tokens() {
    std::lock_guard lock(mutex_);
    // Only access tokens issued so far are marked. Refresh tokens keep working, and tokens issued
    // later start active.
    for (auto& [token, issued] : access_tokens_) issued.revoked = true;
}

int FakeOAuthServer::introspection_requests() const {
    std::lock_guard lock(mutex_);
    return introspection_requests_;
}

}  // namespace lantrove::testing
