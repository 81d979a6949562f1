// OAuth 2.0 token engine: cached tokens, refresh, every grant, XOAUTH2.
// Tokens and secrets appear in the log only as the words naming them.
#include "lantrove/oauth2.h"

#include <cmath>
#include <ctime>
#include <thread>
#include <variant>

#include <fernet.h>
#include <fmt/format.h>

#include "http.h"
#include "jwt.h"
#include "lantrove/config.h"
#include "lantrove/cryptographer.h"
#include "lantrove/log.h"

namespace lantrove {
namespace {

// Grant type sent in the device flow's token requests in place of the bare flow name "device".
constexpr std::string_view DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";
// client_assertion_type value that goes with a signed JWT used instead of a client secret.
constexpr std::string_view JWT_BEARER_ASSERTION = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
// Grant type of the service account flow, which exchanges a self-signed JWT directly for a token.
constexpr std::string_view SERVICE_ACCOUNT_GRANT = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Token endpoint used when a service account key has no token_uri of its own.
constexpr std::string_view DEFAULT_SERVICE_ACCOUNT_TOKEN_URI = "https://oauth2.googleapis.com/token";
// Each retry removes tokens, so a login settles within a few passes; this only guards the loop.
constexpr int MAX_LOGIN_PASSES = 8;
// Answers are logged for diagnosis, but never more than this much of them.
constexpr std::size_t MAX_LOGGED_RESPONSE = 2048;

using Form = std::vector<std::pair<std::string, std::string>>;

// Returned by login_pass when it has changed stored state and wants the whole login run again from
// a fresh read of the config.
struct Retry {};

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Also the final result once all login passes are used up without an answer.
std::string failed_login_internet(const std::string& username) {
    return fmt::format("{}: Login failed for account {} - please check your internet connection and retry",
                       APP_NAME, username);
}

std::string failed_login_password(const std::string& username) {
    return fmt::format("{}: Login failed - the password for account {} is incorrect", APP_NAME, username);
}

// Answers are logged for diagnosis, but a provider may put tokens in a non-JSON
// answer (form-encoded, for one), so the values of secret-bearing names are masked.
std::string censored(std::string text) {
    // Truncating first means masking never scans past the part that will be logged.
    if (text.size() > MAX_LOGGED_RESPONSE) text.resize(MAX_LOGGED_RESPONSE);
    // After each occurrence of a name, any quotes, spaces, colons or equals signs are skipped. The
    // value up to the next quote, separator, brace or whitespace then becomes "[censored]":
    // "access_token":"abc" and access_token=abc&x=1 both lose abc. The search resumes at the
    // value's start, and the replacement contains none of these names, so the loop always moves
    // forward.
    for (std::string_view name : {"access_token", "refresh_token", "id_token", "client_secret", "password",
                                  "device_code", "assertion"}) {
        std::size_t pos = 0;
        while ((pos = text.find(name, pos)) != std::string::npos) {
            std::size_t start = pos + name.size();
            while (start < text.size() && (text[start] == '"' || text[start] == '\'' || text[start] == ' ' ||
                                           text[start] == ':' || text[start] == '='))
                ++start;
            std::size_t end = start;
            while (end < text.size() &&
                   std::string_view("\"'&,;<}\r\n\t ").find(text[end]) == std::string_view::npos)
                ++end;
            if (end > start) text.replace(start, end - start, "[censored]");
            pos = start;
        }
    }
    return text;
}

// Parses without throwing the parser's own exception; invalid JSON becomes a JsonResponseError
// that carries the censored text for the debug log.
nlohmann::json parse_json_answer(const std::string& text) {
    auto answer = nlohmann::json::parse(text, nullptr, false);
    if (answer.is_discarded())
        throw JsonResponseError("the token endpoint's answer is not valid JSON", censored(text));
    return answer;
}

// expires_in as a whole number of seconds; providers send numbers or numeric text.
std::optional<std::int64_t> expires_in_of(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto it = answer.find("expires_in");
    if (it == answer.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float() && std::isfinite(it->get<double>()))
        return static_cast<std::int64_t>(it->get<double>());
    if (it->is_string()) return IniParser::parse_integer(it->get<std::string>());
    return std::nullopt;
}

// Accepts only a non-empty string. A missing key, a number or "" throws, and login_pass reports
// that as a connection failure.
std::string required_text(const nlohmann::json& answer, const char* key) {
    if (answer.is_object())
        if (const auto it = answer.find(key);
            it != answer.end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    throw std::runtime_error(fmt::format("the token endpoint's answer has no `{}` value", key));
}

// Same test as required_text, but a missing or empty value gives nullopt instead of an error.
std::optional<std::string> optional_text(const nlohmann::json& answer, const char* key) {
    if (answer.is_object())
        if (const auto it = answer.find(key);
            it != answer.end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    return std::nullopt;
}

// Every token request is a form-encoded POST bounded by the authentication timeout. The status is
// not checked here; each caller decides what counts as an error.
http::Response post_form(const std::string& url, const Form& form) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {"User-Agent: " + std::string(APP_NAME),
                       "Content-Type: application/x-www-form-urlencoded; charset=utf-8"};
    request.body = http::form_encode(form);
    request.timeout_seconds = OAuth2Helper::AUTHENTICATION_TIMEOUT;
    return http::perform(request);
}

// The error body of an HTTP error as JSON text when it parses, for the debug log.
std::string error_body_text(const http::Response& response) {
    // The body is parsed and re-dumped, so the debug log shows normalised, censored JSON. A
    // non-JSON error body throws JsonResponseError instead.
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_discarded())
        throw JsonResponseError("the token endpoint's error answer is not valid JSON",
                                censored(response.body));
    return censored(body.dump());
}

// Does nothing for an account with no section of its own, such as a catch-all account that has
// never stored tokens.
void remove_options(ConcurrentConfigParser& config, const std::string& section,
                    std::initializer_list<std::string_view> keys) {
    if (!config.has_section(section)) return;
    for (auto key : keys) config.remove_option(section, key);
}

// Sleeps in 100 ms steps, so a 5-second wait is 50 steps and shutdown is noticed within about a
// tenth of a second.
void sleep_unless_exiting(std::int64_t seconds) {
    for (std::int64_t i = 0; i < seconds * 10 && !EXITING.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// One attempt at building an XOAUTH2 string. It checks the config entry and re-encrypts stored
// secrets if needed. It then uses a valid access token, refreshes an old one, or runs the full
// authorisation flow, storing the results encrypted with the login password. Retry means stored
// state was changed and the caller should run another pass.
std::variant<LoginResult, Retry> login_pass(const std::string& username, const std::string& password,
                                            bool reload_remote_accounts) {
    if (password.empty()) {
        Log::error("No password provided for account", Log::escape_user_name(username), "- aborting login");
        return LoginResult{
            false, fmt::format("{}: Login failed - no password provided for account {}", APP_NAME, username)};
    }

    auto config = AppConfig::get();
    const bool catch_all = AppConfig::get_global("allow_catch_all_accounts", false);
    const auto at = username.rfind('@');
    const std::string domain_section = "@" + (at == std::string::npos ? username : username.substr(at + 1));
    const bool known = config->has_section(username) ||
                       (catch_all && (config->has_section(domain_section) || config->has_section("@")));
    if (!known) {
        Log::info("Proxy config file entry missing for account", Log::escape_user_name(username),
                  "- aborting login");
        return LoginResult{
            false, fmt::format("{}: No config file entry found for account {} - please add a new section "
                               "with values for permission_url, token_url, oauth2_scope, redirect_uri, "
                               "client_id and client_secret",
                               APP_NAME, username)};
    }

    // Reads from the account's own section or, through the catch-all fallback, from a domain
    // section.
    auto option = [&](std::string_view key) {
        auto value = AppConfig::get_option_with_catch_all_fallback(*config, username, key);
        // An empty value counts as an absent one, as nothing can use an empty endpoint or secret.
        if (value && value->empty()) value.reset();
        return value;
    };
    const auto permission_url = option("permission_url");
    const auto token_url = option("token_url");
    const auto oauth2_scope = option("oauth2_scope");
    const auto oauth2_resource = option("oauth2_resource");
    const auto oauth2_flow = option("oauth2_flow");
    const std::string redirect_uri = option("redirect_uri").value_or("");
    const std::string redirect_listen_address = option("redirect_listen_address").value_or("");
    const auto client_id = option("client_id");
    const auto client_secret = option("client_secret");
    const auto client_secret_encrypted = option("client_secret_encrypted");
    const auto use_pkce_text = option("use_pkce");
    // On only when present and parsing as true; text that does not parse counts as off.
    const bool use_pkce = use_pkce_text && IniParser::parse_boolean(*use_pkce_text).value_or(false);
    const auto jwt_certificate_path = option("jwt_certificate_path");
    const auto jwt_key_path = option("jwt_key_path");

    // A scope is required unless the flow is "password" with a resource, which is then sent in
    // place of a scope.
    const bool complete =
        token_url && client_id &&
        (oauth2_scope || (oauth2_flow == std::optional<std::string>("password") && oauth2_resource));
    if (!complete) {
        Log::info("Proxy config file entry incomplete for account", Log::escape_user_name(username),
                  "- aborting login");
        return LoginResult{false,
                           fmt::format("{}: Incomplete config file entry found for account {} - please make "
                                       "sure all required fields are added (at least token_url, oauth2_scope "
                                       "and client_id)",
                                       APP_NAME, username)};
    }

    {
        // Spots placeholder text left from an example config; this only warns and the login goes
        // on.
        constexpr std::string_view EXAMPLE = "*** your";
        const bool id_example = client_id->find(EXAMPLE) != std::string::npos;
        const bool secret_example = client_secret && client_secret->find(EXAMPLE) != std::string::npos;
        if (id_example || secret_example) {
            if (id_example)
                Log::info("Warning: client configuration for account", Log::escape_user_name(username),
                          "seems to contain example values -",
                          "if authentication fails, please double-check these values are correct");
            else
                Log::info("Warning: client secret for account", Log::escape_user_name(username),
                          "seems to contain the example value - if you",
                          "are using an Office 365 setup that does not need a secret, please delete this "
                          "line entirely;",
                          "otherwise, if authentication fails, please double-check this value is correct");
        }
    }

    const std::int64_t current_time = now_seconds();
    const std::string state = OAuth2Helper::generate_state();
    // Stored tokens are encrypted with the login password. A missing expiry defaults to now, so
    // such an access token always counts as expiring.
    const auto access_token = config->get(username, "access_token");
    const std::int64_t access_token_expiry =
        config->getint(username, "access_token_expiry", current_time).value();
    const auto refresh_token = config->get(username, "refresh_token");

    // With a separate cache store, a missing token may only mean the in-memory copy is stale, so
    // the config is unloaded and reread on the next pass. The caller clears reload_remote_accounts
    // after the first pass, so this happens at most once per login.
    if (!access_token && AppConfig::separate_cache_store() && reload_remote_accounts) {
        // Another proxy process may have stored tokens in the shared cache since we loaded it.
        AppConfig::unload();
        return Retry{};
    }

    const Cryptographer cryptographer(*config, username, password);
    {
        // If any stored value needs new parameters, all of them are re-encrypted together and the
        // new iteration count is saved, so one section never mixes parameters. The encrypted
        // client secret counts only when the account has its own section.
        std::vector<std::pair<std::string, std::string>> stored;
        if (access_token) stored.emplace_back("access_token", *access_token);
        if (refresh_token) stored.emplace_back("refresh_token", *refresh_token);
        if (client_secret_encrypted && config->has_section(username))
            stored.emplace_back("client_secret_encrypted", *client_secret_encrypted);
        bool rotate = false;
        for (const auto& [key, value] : stored) rotate = rotate || cryptographer.requires_rotation(value);
        if (rotate) {
            Log::info("Rotating stored secrets for account", Log::escape_user_name(username),
                      "to use new cryptographic parameters");
            for (const auto& [key, value] : stored) config->set(username, key, cryptographer.rotate(value));
            config->set(username, "token_iterations", std::to_string(cryptographer.iterations()));
            AppConfig::save();
        }
    }

    const std::string flow_name = oauth2_flow.value_or("");
    try {
        // A plain client_secret takes precedence. The encrypted one is decrypted only when it is
        // the only secret, and a wrong password there ends the login without a retry.
        std::optional<std::string> secret = client_secret;
        if (client_secret_encrypted && !client_secret) {
            try {
                secret = cryptographer.decrypt(*client_secret_encrypted);
            } catch (const InvalidToken& e) {
                Log::error("Invalid password to decrypt `client_secret_encrypted` for account",
                           Log::escape_user_name(username), "- aborting login:", Log::error_string(e));
                return LoginResult{false, failed_login_password(username)};
            }
        } else if (client_secret_encrypted && client_secret) {
            Log::info(
                "Warning: found both `client_secret_encrypted` and `client_secret` for account",
                Log::escape_user_name(username),
                "- the un-encrypted value will be used, and the encrypted value will be overwritten after",
                "OAuth token retrieval. Removing the un-encrypted value is recommended");
        }

        std::optional<std::string> assertion;
        // A certificate assertion is built only when no secret is available. A key error ends the
        // login with a message naming both path options.
        if (jwt_certificate_path && jwt_key_path) {
            if (secret) {
                const std::string key_name = client_secret ? "`client_secret`" : "`client_secret_encrypted`";
                Log::info("Warning: found both certificate credentials and", key_name, "for account",
                          Log::escape_user_name(username), "- the", key_name,
                          "value will be used. To use certificate",
                          "credentials, remove the client secret value");
            } else {
                try {
                    assertion = OAuth2Helper::create_client_assertion(*token_url, *client_id,
                                                                      *jwt_certificate_path, *jwt_key_path);
                } catch (const jwt::KeyError&) {
                    return LoginResult{
                        false, fmt::format("{}: Unable to create credentials assertion for account {} - "
                                           "please check that the config file entry's "
                                           "`jwt_certificate_path` and `jwt_key_path` values are correct",
                                           APP_NAME, username)};
                }
            }
        }

        // Called only after a token request has succeeded, so a secret is moved into encrypted
        // form only once it has worked, and only when the global option asks for it.
        auto encrypt_client_secret = [&] {
            if (client_secret && AppConfig::get_global("encrypt_client_secret_on_first_use", false)) {
                config->set(username, "client_secret_encrypted", cryptographer.encrypt(*client_secret));
                config->remove_option(username, "client_secret");
            }
        };

        std::optional<std::string> plain_access_token;
        if (access_token || refresh_token) {
            // The token is refreshed when missing or within TOKEN_EXPIRY_MARGIN seconds of expiry,
            // and otherwise just decrypted. A decryption failure throws InvalidToken, handled
            // below.
            if (!access_token || access_token_expiry - current_time < OAuth2Helper::TOKEN_EXPIRY_MARGIN) {
                if (refresh_token) {
                    const auto answer = OAuth2Helper::refresh_oauth2_access_token(
                        *token_url, *client_id, secret, assertion, username,
                        cryptographer.decrypt(*refresh_token));
                    plain_access_token = required_text(answer, "access_token");
                    // A refresh answer always carries a usable expires_in, because
                    // refresh_oauth2_access_token fills in TOKEN_LIFETIME when it lacks one.
                    const std::int64_t expires_in =
                        expires_in_of(answer).value_or(OAuth2Helper::TOKEN_LIFETIME);
                    encrypt_client_secret();
                    config->set(username, "access_token", cryptographer.encrypt(*plain_access_token));
                    config->set(username, "access_token_expiry", std::to_string(current_time + expires_in));
                    // The stored refresh token is replaced only when the provider sends a new one.
                    if (auto new_refresh = optional_text(answer, "refresh_token"))
                        config->set(username, "refresh_token", cryptographer.encrypt(*new_refresh));
                    AppConfig::save();
                } else {
                    // Nothing to refresh with: decrypting only proves the password.
                    cryptographer.decrypt(*access_token);
                }
            } else {
                plain_access_token = cryptographer.decrypt(*access_token);
            }
        }

        // Reached without a usable token. A permission_url means a user must approve the access;
        // without one, oauth2_flow names a grant that needs no user step.
        if (!plain_access_token) {
            AuthorisationResult authorisation;
            std::string flow = flow_name;
            std::string code_verifier;
            if (permission_url) {
                // With a permission_url, any flow name other than "device" is treated as
                // authorization_code.
                flow = flow_name == "device" ? "device" : "authorization_code";
                std::string code_challenge;
                // The verifier is kept for the token request; only its derived challenge goes into
                // the sign-in URL.
                if (flow == "authorization_code" && use_pkce) {
                    code_verifier = OAuth2Helper::generate_code_verifier();
                    code_challenge = OAuth2Helper::generate_code_challenge(code_verifier);
                }
                const auto sign_in = OAuth2Helper::construct_oauth2_permission_url(
                    *permission_url, redirect_uri, *client_id, oauth2_scope.value_or(""), username, state,
                    code_challenge);
                authorisation = OAuth2Helper::get_oauth2_authorisation_code(
                    sign_in, redirect_uri, redirect_listen_address, username, flow);
                if (!authorisation.success) {
                    Log::info("Authorisation result error for account", Log::escape_user_name(username),
                              "- aborting login.", authorisation.value);
                    return LoginResult{false, fmt::format("{}: Login failed for account {}: {}", APP_NAME,
                                                          username, authorisation.value)};
                }
            } else if (!oauth2_flow) {
                Log::error("No `oauth2_flow` value specified for account", Log::escape_user_name(username),
                           "- aborting login");
                return LoginResult{
                    false, fmt::format("{}: Incomplete config file entry found for account {} - please "
                                       "make sure an `oauth2_flow` value is specified when using a "
                                       "method that does not require a `permission_url`",
                                       APP_NAME, username)};
            }

            // For flows without a permission_url, authorisation stays default-constructed.
            const auto answer = OAuth2Helper::get_oauth2_authorisation_tokens(
                *token_url, redirect_uri, *client_id, secret, assertion, authorisation,
                oauth2_scope.value_or(""), oauth2_resource.value_or(""), flow, username, password,
                code_verifier);
            plain_access_token = required_text(answer, "access_token");

            // A catch-all login gets a section of its own before anything is written to it.
            if (!config->has_section(username)) {
                config->add_section(username);
                request_queue().put(QueueMarker::menu_update);
            }
            encrypt_client_secret();
            // Salt and iteration count are saved with the token so a later pass can rebuild the
            // same key from the password.
            config->set(username, "token_salt", cryptographer.salt());
            config->set(username, "token_iterations", std::to_string(cryptographer.iterations()));
            config->set(username, "access_token", cryptographer.encrypt(*plain_access_token));
            auto expires_in = expires_in_of(answer);
            if (!expires_in) {
                Log::info("Warning: no token expiry time returned for", Log::escape_user_name(username),
                          "- defaulting to", OAuth2Helper::TOKEN_LIFETIME, "seconds");
                expires_in = OAuth2Helper::TOKEN_LIFETIME;
            }
            config->set(username, "access_token_expiry", std::to_string(current_time + *expires_in));
            // Only permission_url flows warn about a missing refresh token; other flows run again
            // unattended once the token expires.
            if (auto new_refresh = optional_text(answer, "refresh_token")) {
                config->set(username, "refresh_token", cryptographer.encrypt(*new_refresh));
            } else if (permission_url) {
                Log::info("Warning: no refresh token returned for account", Log::escape_user_name(username),
                          "- you will need to",
                          "re-authenticate each time the access token expires (does your `oauth2_scope` "
                          "value allow",
                          "`offline` use?)");
            }
            AppConfig::save();
        }

        return LoginResult{true, OAuth2Helper::construct_oauth2_string(username, *plain_access_token)};

    } catch (const TokenRefreshError& e) {
        // Refresh was refused with HTTP 400. On the first failure only the access token and its
        // expiry are dropped, so the next pass refreshes again. If that pass also fails, there is
        // no access token left, so salt, iterations and refresh token go too and the full flow
        // runs.
        const bool had_access_token = access_token.has_value();
        remove_options(*config, username, {"access_token", "access_token_expiry"});
        if (!had_access_token)
            remove_options(*config, username, {"token_salt", "token_iterations", "refresh_token"});
        AppConfig::save();
        Log::info("Retrying login due to exception while refreshing access token for account",
                  Log::escape_user_name(username), fmt::format("(attempt {}):", had_access_token ? 1 : 2),
                  Log::error_string(e));
        return Retry{};
    } catch (const InvalidToken& e) {
        // With the global option on, stored tokens are deleted and the login restarts, for any
        // flow with a permission_url and for any flow other than client_credentials and
        // service_account. Otherwise the login fails as a password error.
        const bool deletable =
            permission_url || (flow_name != "client_credentials" && flow_name != "service_account");
        if (AppConfig::get_global("delete_account_token_on_password_error", true) && deletable) {
            remove_options(
                *config, username,
                {"access_token", "access_token_expiry", "token_salt", "token_iterations", "refresh_token"});
            AppConfig::save();
            Log::info("Retrying login due to exception while decrypting OAuth 2.0 credentials for account",
                      Log::escape_user_name(username), "(invalid password):", Log::error_string(e));
            return Retry{};
        }
        Log::error("Invalid password to decrypt credentials for account", Log::escape_user_name(username),
                   "- aborting login:", Log::error_string(e));
        return LoginResult{false, failed_login_password(username)};
    } catch (const JsonResponseError& e) {
        // Caught before std::exception so the censored answer text can go to the debug log.
        Log::info(fmt::format("Caught exception while requesting OAuth 2.0 credentials for account {}:",
                              Log::escape_user_name(username)),
                  Log::error_string(e));
        Log::debug("JSON string that triggered this exception:", e.text);
        return LoginResult{false, failed_login_internet(username)};
    } catch (const std::exception& e) {
        Log::info(fmt::format("Caught exception while requesting OAuth 2.0 credentials for account {}:",
                              Log::escape_user_name(username)),
                  Log::error_string(e));
        return LoginResult{false, failed_login_internet(username)};
    }
}

}  // namespace

// Runs login passes until one gives a result, at most MAX_LOGIN_PASSES. Only the first pass may
// unload the config to reload remote accounts.
LoginResult OAuth2Helper::get_oauth2_credentials(const std::string& username, const std::string& password,
                                                 bool reload_remote_accounts) {
    for (int pass = 0; pass < MAX_LOGIN_PASSES; ++pass) {
        auto outcome = login_pass(username, password, reload_remote_accounts);
        if (auto* result = std::get_if<LoginResult>(&outcome)) return std::move(*result);
        reload_remote_accounts = false;
    }
    return LoginResult{false, failed_login_internet(username)};
}

// service_account has its own path. Other grants authenticate the client with the configured
// secret if there is one. Without one, client_credentials with the global option set and no
// assertion uses the login password. The JWT assertion is sent whenever no secret is configured.
nlohmann::json OAuth2Helper::get_oauth2_authorisation_tokens(
    const std::string& token_url, const std::string& redirect_uri, const std::string& client_id,
    const std::optional<std::string>& client_secret, const std::optional<std::string>& jwt_client_assertion,
    const AuthorisationResult& authorisation_result, const std::string& oauth2_scope,
    const std::string& oauth2_resource, const std::string& oauth2_flow, const std::string& username,
    const std::string& password, const std::string& code_verifier) {
    if (oauth2_flow == "service_account")
        return get_service_account_authorisation_token(client_id, client_secret.value_or(""), oauth2_scope,
                                                       username);

    Form form{{"client_id", client_id}};
    if (client_secret) {
        form.emplace_back("client_secret", *client_secret);
    } else if (oauth2_flow == "client_credentials" && !jwt_client_assertion &&
               AppConfig::get_global("use_login_password_as_client_credentials_secret", false)) {
        form.emplace_back("client_secret", password);
    }
    if (!client_secret && jwt_client_assertion) {
        form.emplace_back("client_assertion_type", std::string(JWT_BEARER_ASSERTION));
        form.emplace_back("client_assertion", *jwt_client_assertion);
    }
    const bool device = oauth2_flow == "device";
    // The device flow sends its grant URN; any other flow name is sent unchanged as the
    // grant_type.
    form.emplace_back("grant_type", device ? std::string(DEVICE_GRANT) : oauth2_flow);
    if (oauth2_flow == "authorization_code") {
        form.emplace_back("code", authorisation_result.value);
        form.emplace_back("redirect_uri", redirect_uri);
    } else if (!redirect_uri.empty()) {
        form.emplace_back("redirect_uri", redirect_uri);
    }
    if (!code_verifier.empty()) form.emplace_back("code_verifier", code_verifier);
    // Scope is sent for every grant except authorization_code, and except a password grant with a
    // resource but no scope.
    if (oauth2_flow != "authorization_code" &&
        !(oauth2_flow == "password" && !oauth2_resource.empty() && oauth2_scope.empty()))
        form.emplace_back("scope", oauth2_scope);
    // Flows other than device make one request. The device flow polls until the provider's
    // expires_in runs out: 900 seconds at interval 5 allows about 180 polls.
    std::int64_t interval = 5;
    std::int64_t deadline = now_seconds() + AUTHENTICATION_TIMEOUT;
    if (device) {
        const auto& answer = authorisation_result.device_answer;
        form.emplace_back("device_code", required_text(answer, "device_code"));
        // A device answer without expires_in puts the deadline at now, so the first pending answer
        // ends the loop with TokenTimeoutError.
        deadline = now_seconds() + expires_in_of(answer).value_or(0);
        if (const auto it = answer.find("interval"); it != answer.end() && it->is_number_integer())
            interval = it->get<std::int64_t>();
        // A zero or absurd interval from the provider must not turn into a busy loop or an endless wait.
        interval = std::clamp<std::int64_t>(interval, 1, AUTHENTICATION_TIMEOUT);
    }
    if (oauth2_flow == "password") {
        form.emplace_back("username", username);
        form.emplace_back("password", password);
        if (!oauth2_resource.empty()) form.emplace_back("resource", oauth2_resource);
    }

    do {
        const auto response = post_form(token_url, form);
        // Any status below 400 counts as success, but a non-JSON body still throws.
        if (response.status < 400) return parse_json_answer(response.body);
        const std::string body = error_body_text(response);
        if (device) {
            // During shutdown, polling ends with the timeout error instead of the provider's
            // error.
            if (EXITING.load()) break;
            const auto error = optional_text(nlohmann::json::parse(body), "error").value_or("");
            // slow_down doubles the interval up to the authentication timeout, so 5 becomes 10,
            // then 20. continue goes to the loop condition, so the deadline and shutdown are
            // checked first.
            if (response.status == 400 && error == "slow_down") {
                interval = std::min<std::int64_t>(interval * 2, AUTHENTICATION_TIMEOUT);
                continue;
            }
            if (error == "authorization_pending") {
                Log::debug("Waiting for device flow confirmation for account",
                           Log::escape_user_name(username), "- retrying in",
                           fmt::format("{}s; timeout in {}s", interval, deadline - now_seconds()));
                sleep_unless_exiting(interval);
                continue;
            }
        }
        // Every other error, and every error outside the device flow, is raised with the censored
        // body.
        Log::debug("Error requesting access token for account", Log::escape_user_name(username),
                   "- received invalid response:", body);
        throw http::HttpError(response.status, body);
    } while (device && now_seconds() < deadline && !EXITING.load());
    throw TokenTimeoutError(fmt::format("The access token request for account {} timed out", username));
}

// Authenticates with the secret or else the assertion, never both. A 400 becomes
// TokenRefreshError, which login_pass answers by dropping tokens and retrying; other statuses stay
// HTTP errors. A missing expires_in is filled with TOKEN_LIFETIME.
nlohmann::json OAuth2Helper::refresh_oauth2_access_token(
    const std::string& token_url, const std::string& client_id,
    const std::optional<std::string>& client_secret, const std::optional<std::string>& jwt_client_assertion,
    const std::string& username, const std::string& refresh_token) {
    Form form{{"client_id", client_id}};
    if (client_secret) {
        form.emplace_back("client_secret", *client_secret);
    } else if (jwt_client_assertion) {
        form.emplace_back("client_assertion_type", std::string(JWT_BEARER_ASSERTION));
        form.emplace_back("client_assertion", *jwt_client_assertion);
    }
    form.emplace_back("refresh_token", refresh_token);
    form.emplace_back("grant_type", "refresh_token");
    const auto response = post_form(token_url, form);
    if (response.status >= 400) {
        const std::string body = error_body_text(response);
        Log::debug("Error refreshing access token for account", Log::escape_user_name(username),
                   "- received invalid response:", body);
        if (response.status == 400) throw TokenRefreshError(fmt::format("HTTP Error 400: {}", body));
        throw http::HttpError(response.status, body);
    }
    auto answer = parse_json_answer(response.body);
    if (!answer.is_object()) throw std::runtime_error("the token endpoint's answer is not a JSON object");
    if (!expires_in_of(answer)) answer["expires_in"] = TOKEN_LIFETIME;
    return answer;
}

// The config's client_id says how to read client_secret: "file" means a path to a key file and
// "key" means the key JSON itself. client_email and private_key are required; token_uri falls back
// to the default endpoint.
nlohmann::json OAuth2Helper::get_service_account_authorisation_token(const std::string& key_type,
                                                                     const std::string& key_path_or_contents,
                                                                     const std::string& oauth2_scope,
                                                                     const std::string& username) {
    std::string key_text;
    if (key_type == "file") {
        try {
            key_text = jwt::read_file(key_path_or_contents);
        } catch (const jwt::KeyError&) {
            throw std::runtime_error(fmt::format("Unable to open service account key file {} for account {}",
                                                 key_path_or_contents, username));
        }
    } else if (key_type == "key") {
        key_text = key_path_or_contents;
    } else {
        throw std::runtime_error(
            fmt::format("Service account key type not specified for account {} - `client_id` must be set to "
                        "`file` or `key`",
                        username));
    }
    const auto key = nlohmann::json::parse(key_text, nullptr, false);
    if (key.is_discarded() || !key.is_object())
        throw std::runtime_error(
            fmt::format("Service account key for account {} is not valid JSON", username));
    const std::string client_email = required_text(key, "client_email");
    const std::string private_key = required_text(key, "private_key");
    const std::string token_uri =
        optional_text(key, "token_uri").value_or(std::string(DEFAULT_SERVICE_ACCOUNT_TOKEN_URI));

    // Scopes split at spaces and joined again, so stray spaces do not reach the provider.
    std::string scopes;
    // Skips empty pieces, so " a  b " becomes "a b".
    for (std::size_t pos = 0; pos < oauth2_scope.size();) {
        auto end = oauth2_scope.find(' ', pos);
        if (end == std::string::npos) end = oauth2_scope.size();
        if (end > pos) scopes += (scopes.empty() ? "" : " ") + oauth2_scope.substr(pos, end - pos);
        pos = end + 1;
    }
    const std::int64_t issued = now_seconds();
    // The claims request the scopes for the login user as subject, valid for 3600 seconds from
    // issue.
    nlohmann::ordered_json header{{"alg", "RS256"}, {"typ", "JWT"}};
    if (auto kid = optional_text(key, "private_key_id")) header["kid"] = *kid;
    const nlohmann::ordered_json claims{{"iss", client_email}, {"scope", scopes}, {"aud", token_uri},
                                        {"sub", username},     {"iat", issued},   {"exp", issued + 3600}};
    const std::string assertion = jwt::sign_rs256(header, claims, private_key);

    const auto response =
        post_form(token_uri, {{"grant_type", std::string(SERVICE_ACCOUNT_GRANT)}, {"assertion", assertion}});
    if (response.status >= 400) throw http::HttpError(response.status, error_body_text(response));
    const auto answer = parse_json_answer(response.body);
    const std::string access_token = required_text(answer, "access_token");
    // The returned expires_in is counted from when the assertion was issued. A 3600-second token
    // that took 2 seconds to obtain reports 3598.
    const std::int64_t expiry = issued + expires_in_of(answer).value_or(TOKEN_LIFETIME);
    return {{"access_token", access_token}, {"expires_in", expiry - now_seconds()}};
}

// Authenticates the client by certificate. The header carries the certificate's SHA-256
// thumbprint. The claims name the client as issuer and subject and the token endpoint as audience,
// add a random jti, and hold for JWT_LIFETIME seconds from now.
std::string OAuth2Helper::create_client_assertion(const std::string& token_url, const std::string& client_id,
                                                  const std::string& certificate_path,
                                                  const std::string& key_path) {
    const std::string certificate = jwt::read_file(certificate_path);
    const std::string private_key = jwt::read_file(key_path);
    // x5t#S256 keeps its "=" padding (unlike the JWT segments).
    const nlohmann::ordered_json header{
        {"alg", "RS256"},
        {"typ", "JWT"},
        {"x5t#S256", fernet::b64url_encode(jwt::certificate_sha256(certificate))}};
    const std::int64_t now = now_seconds();
    const nlohmann::ordered_json claims{{"aud", token_url}, {"exp", now + JWT_LIFETIME},
                                        {"iss", client_id}, {"jti", jwt::uuid4()},
                                        {"nbf", now},       {"sub", client_id}};
    return jwt::sign_rs256(header, claims, private_key);
}

// The SASL XOAUTH2 layout: user and bearer token, each ended by 0x01, then a final 0x01.
std::string OAuth2Helper::construct_oauth2_string(std::string_view username, std::string_view access_token) {
    return fmt::format(
        "user={}\x01"
        "auth=Bearer {}\x01\x01",
        username, access_token);
}

std::string OAuth2Helper::encode_oauth2_string(std::string_view text) {
    return fernet::b64_encode(text);
}

// Expects SASL PLAIN fields separated by NUL bytes: authorisation identity, user name and
// password. "\0alice\0secret" gives {"alice", "secret"}. Any other number of fields, or invalid
// UTF-8 in any field, gives two empty strings; the first field is checked but dropped.
std::pair<std::string, std::string> OAuth2Helper::decode_credentials(std::string_view b64_text) {
    // Characters outside the Base64 alphabet are skipped; wrong padding fails.
    std::string filtered;
    for (char c : b64_text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
            c == '/' || c == '=')
            filtered += c;
    }
    // After filtering, a length that is not a multiple of 4 fails at once.
    if (filtered.size() % 4 != 0) return {};
    const auto decoded = fernet::b64_decode(filtered);
    if (!decoded) return {};
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // Empty fields are kept, so two NUL bytes always give three parts even when the first is
    // empty.
    while (true) {
        const auto zero = decoded->find('\0', pos);
        parts.push_back(decoded->substr(pos, zero == std::string::npos ? std::string::npos : zero - pos));
        if (zero == std::string::npos) break;
        pos = zero + 1;
    }
    if (parts.size() != 3) return {};
    auto valid_utf8 = [](const std::string& s) {
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            // Sequence length comes from the lead byte's high bits (0, 110, 1110, 11110). Anything
            // else, such as a stray continuation byte, fails, as does a truncated sequence.
            std::size_t n = c < 0x80           ? 1
                            : (c >> 5) == 0x6  ? 2
                            : (c >> 4) == 0xE  ? 3
                            : (c >> 3) == 0x1E ? 4
                                               : 0;
            if (n == 0 || i + n > s.size()) return false;
            for (std::size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
            i += n;
        }
        return true;
    };
    if (!valid_utf8(parts[0]) || !valid_utf8(parts[1]) || !valid_utf8(parts[2])) return {};
    return {parts[1], parts[2]};
}

// Only text that both starts and ends with a quote is unwrapped, and inside it only \" is
// unescaped; other backslashes stay. A lone '"' counts as both ends and gives "".
std::string OAuth2Helper::strip_quotes(std::string_view text) {
    if (!text.starts_with('"') || !text.ends_with('"')) return std::string(text);
    std::string_view inner = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view{};
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
            out += '"';
            ++i;
        } else {
            out += inner[i];
        }
    }
    return out;
}

}  // namespace lantrove
