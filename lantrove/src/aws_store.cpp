// AWS Secrets Manager credential cache: the JSON protocol over HTTPS, signed
// with Signature V4 by libcurl. Credentials and region come from the standard
// AWS environment variables and the shared ~/.aws/credentials and ~/.aws/config
// files. LANTROVE_AWS_ENDPOINT_URL replaces the regional endpoint (tests,
// VPC endpoints).
#include <cstdlib>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "http.h"
#include "lantrove/config.h"
#include "lantrove/log.h"

namespace lantrove {
namespace {

// Resolves credentials, region and endpoint for a Secrets Manager client, then uses them to read,
// write and create the secret that holds the credential cache. Each public operation splits the
// store id into an optional profile and a secret id, builds a fresh client from the environment
// and the shared files, sends one JSON call through `call`, and turns the service error code into
// a log message. When the secret is missing, both `load` and `save` call `create_secret`. The
// separator splits a store id such as "work||cache" into profile "work" and secret "cache".
constexpr std::string_view PROFILE_SEPARATOR = "||";

// Built only by make_client and never cached, so every store operation reads the environment and
// the files again.
struct AwsClient {
    // Base URL with trailing slashes removed; call appends the single "/".
    std::string endpoint;
    std::string region;
    std::string access_key;
    std::string secret_key;
    // Empty when no token was found; call then sends no security-token header.
    std::string session_token;
};

// A service answer that is not success, or a transport failure ("code" empty then).
struct AwsError {
    // Holds one of three things: a service `__type` with any "namespace#" prefix removed,
    // "HTTP<status>" when the body named no type, or a local code such as "RequestError" or
    // "InvalidResponse".
    std::string code;
    std::string message;
};

// An unset variable and one set to the empty string are treated alike, so `AWS_REGION=` falls
// through to the next source.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// The variable wins; otherwise the path is $HOME/.aws/<default_name>. With neither the variable
// nor HOME, the result is an empty path, which read_aws_file treats as no file.
std::filesystem::path aws_file(const char* variable, const char* default_name) {
    if (auto p = env(variable)) return *p;
    const auto home = env("HOME");
    return home ? std::filesystem::path(*home) / ".aws" / default_name : std::filesystem::path{};
}

// Yields nothing for an empty path, for a file that read_file reports as not read, or for one
// whose parsing throws IniError. The last case is only logged at debug level, so a broken file is
// treated like an absent one.
std::optional<IniParser> read_aws_file(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    try {
        IniParser parser;
        if (!parser.read_file(path)) return std::nullopt;
        return parser;
    } catch (const IniError& e) {
        Log::debug("Unable to read AWS configuration file", path.string(), "-", e.what());
        return std::nullopt;
    }
}

// The config file names profiles "[profile <name>]", except "[default]".
std::optional<std::string> config_value(const std::optional<IniParser>& config, const std::string& profile,
                                        std::string_view key) {
    // For profile "work" this reads section "profile work". For "default" it tries "[default]"
    // first and then "[profile default]".
    if (!config) return std::nullopt;
    if (auto v = config->get(profile == "default" ? "default" : "profile " + profile, key)) return v;
    if (profile == "default") return config->get("profile default", key);
    return std::nullopt;
}

// Returns nothing when either key or the region cannot be found. Keys come first from the
// environment pair, and only when both halves are set and no profile was named; otherwise they
// come from the profile's entries, with the credentials file read before the config file.
std::optional<AwsClient> make_client(const std::optional<std::string>& named_profile) {
    const auto credentials = read_aws_file(aws_file("AWS_SHARED_CREDENTIALS_FILE", "credentials"));
    const auto config = read_aws_file(aws_file("AWS_CONFIG_FILE", "config"));
    // A profile taken from the store id overrides AWS_PROFILE; with neither, "default" is used.
    const std::string profile = named_profile ? *named_profile : env("AWS_PROFILE").value_or("default");

    AwsClient client;
    // A named profile ignores the environment keys, so the profile chosen in the store id really
    // decides the credentials.
    auto access = named_profile ? std::nullopt : env("AWS_ACCESS_KEY_ID");
    auto secret = named_profile ? std::nullopt : env("AWS_SECRET_ACCESS_KEY");
    if (access && secret) {
        client.access_key = *access;
        client.secret_key = *secret;
        client.session_token = env("AWS_SESSION_TOKEN").value_or("");
    } else {
        // Each key is looked up on its own, so the key id could come from the credentials file and
        // the secret from the config file.
        auto lookup = [&](std::string_view key) -> std::optional<std::string> {
            if (credentials)
                if (auto v = credentials->get(profile, key)) return v;
            return config_value(config, profile, key);
        };
        auto key_id = lookup("aws_access_key_id");
        auto key_secret = lookup("aws_secret_access_key");
        if (!key_id || !key_secret) return std::nullopt;
        client.access_key = *key_id;
        client.secret_key = *key_secret;
        // The token is optional; an empty one means plain long-term keys.
        client.session_token = lookup("aws_session_token").value_or("");
    }

    auto region = env("AWS_REGION");
    if (!region) region = env("AWS_DEFAULT_REGION");
    if (!region) region = config_value(config, profile, "region");
    // A region containing ':', '/' or a space is refused, because it is placed into the host name
    // and into the signing string.
    if (!region || region->find_first_of(":/ ") != std::string::npos) return std::nullopt;
    client.region = *region;
    client.endpoint = env("LANTROVE_AWS_ENDPOINT_URL")
                          .value_or(fmt::format("https://secretsmanager.{}.amazonaws.com", client.region));
    while (!client.endpoint.empty() && client.endpoint.back() == '/') client.endpoint.pop_back();
    return client;
}

// Splits "<profile>||<secret>"; the profile is absent in the plain form.
std::pair<std::optional<std::string>, std::string> parse_store_id(const std::string& store_id) {
    // Only the first "||" splits, so "a||b||c" gives profile "a" and secret "b||c". An empty
    // profile, as in "||name", stays an empty string rather than absent.
    const auto sep = store_id.find(PROFILE_SEPARATOR);
    if (sep == std::string::npos) return {std::nullopt, store_id};
    return {store_id.substr(0, sep), store_id.substr(sep + PROFILE_SEPARATOR.size())};
}

// One Secrets Manager call; the answer's JSON, or the error.
std::variant<nlohmann::json, AwsError> call(const AwsClient& client, std::string_view operation,
                                            const nlohmann::json& payload) {
    // The operation travels in the X-Amz-Target header and the payload as the body. Signing is
    // requested through aws_sigv4 with the "aws:amz:<region>:secretsmanager" provider string in
    // libcurl's CURLOPT_AWS_SIGV4 form.
    http::Request request;
    request.method = "POST";
    request.url = client.endpoint + "/";
    request.timeout_seconds = 60;
    request.headers = {"Content-Type: application/x-amz-json-1.1",
                       fmt::format("X-Amz-Target: secretsmanager.{}", operation)};
    // Temporary credentials need the token header as well as the signature.
    if (!client.session_token.empty())
        request.headers.push_back("X-Amz-Security-Token: " + client.session_token);
    request.body = payload.dump();
    request.aws_sigv4 = fmt::format("aws:amz:{}:secretsmanager", client.region);
    request.aws_access_key = client.access_key;
    request.aws_secret_key = client.secret_key;
    http::Response response;
    // Only http::NetworkError becomes an error value; any other exception propagates to the
    // caller.
    try {
        response = http::perform(request);
    } catch (const http::NetworkError& e) {
        return AwsError{"RequestError", e.what()};
    }
    // Parsed without throwing. A body that is not JSON becomes a discarded value: a success answer
    // then fails the check below, and an error answer simply keeps its HTTP code.
    const auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (response.status >= 200 && response.status < 300) {
        if (body.is_discarded() || !body.is_object())
            return AwsError{"InvalidResponse", "the service answer is not a JSON object"};
        return body;
    }
    // The HTTP status stays the code unless the body names a `__type`. For example, a 400 answer
    // without one gives "HTTP400".
    AwsError error{fmt::format("HTTP{}", response.status), ""};
    if (body.is_object()) {
        if (auto it = body.find("__type"); it != body.end() && it->is_string()) {
            std::string type = it->get<std::string>();
            // Some endpoints qualify the type: "com.amazonaws.secretsmanager#ResourceNotFoundException".
            if (auto hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
            error.code = type;
        }
        // Both spellings are checked; when both are present, "Message" wins because it is read
        // last.
        for (const char* key : {"message", "Message"})
            if (auto it = body.find(key); it != body.end() && it->is_string())
                error.message = it->get<std::string>();
    }
    return error;
}

std::string quoted(const std::string& store_id) {
    return "\"" + store_id + "\"";
}

// Service details go only to the debug log; callers add a shorter user-facing error.
void log_service_error(const AwsError& error) {
    Log::debug(fmt::format("AWS {}: {}", error.code, error.message));
}

}  // namespace

// Returns true only when CreateSecret succeeds. A new secret's name cannot be an ARN, so such ids
// are refused before any client is built.
bool AWSSecretsManagerCacheStore::create_secret(const std::string& store_id) {
    const auto [profile, secret_id] = parse_store_id(store_id);
    if (secret_id.starts_with("arn:")) {
        Log::info("Creating new AWS Secret", quoted(store_id),
                  "failed - it is not possible to choose specific ARNs for new secrets");
        return false;
    }
    const auto client = make_client(profile);
    if (!client) {
        Log::error("Unable to get AWS SDK client; cannot cache credentials to AWS Secrets Manager");
        return false;
    }
    // Only a name is sent, so the secret starts without a value until a PutSecretValue fills it.
    const auto result =
        call(*client, "CreateSecret", {{"Name", secret_id}, {"ForceOverwriteReplicaSecret", false}});
    if (const auto* error = std::get_if<AwsError>(&result)) {
        log_service_error(*error);
        // Only access denial gets a specific hint; every other code falls to the generic message.
        if (error->code == "AccessDeniedException")
            Log::error("Creating new AWS Secret", quoted(store_id),
                       "failed - access denied: does the IAM user have the `secretsmanager:CreateSecret` "
                       "permission?");
        else
            Log::error("Creating new AWS Secret", quoted(store_id),
                       "failed with an unexpected error; see the proxy's debug log");
        return false;
    }
    Log::info("Created new AWS Secret", quoted(store_id));
    return true;
}

// Always returns a JSON object. On any failure it is empty, so the caller sees no cached accounts
// rather than an error.
CacheMapping AWSSecretsManagerCacheStore::load(const std::string& store_id) {
    const auto [profile, secret_id] = parse_store_id(store_id);
    const auto client = make_client(profile);
    if (!client) {
        Log::error("Unable to get AWS SDK client; cannot fetch credentials from AWS Secrets Manager");
        return CacheMapping::object();
    }
    Log::debug("Requesting credential cache from AWS Secret", quoted(store_id));
    const auto result = call(*client, "GetSecretValue", {{"SecretId", secret_id}});
    if (const auto* error = std::get_if<AwsError>(&result)) {
        log_service_error(*error);
        // A missing secret is created so that a later save can write into it. This load still
        // returns empty, and the result of create_secret is not checked.
        if (error->code == "ResourceNotFoundException") {
            Log::info("AWS Secret", quoted(store_id), "does not exist - attempting to create it");
            create_secret(store_id);
        } else if (error->code == "AccessDeniedException") {
            Log::error("Fetching AWS Secret", quoted(store_id),
                       "failed - access denied: does the IAM user have the `secretsmanager:GetSecretValue` "
                       "permission?");
        } else {
            Log::error("Fetching AWS Secret", quoted(store_id),
                       "failed - unexpected error; see the proxy debug log");
        }
        return CacheMapping::object();
    }
    const auto& answer = std::get<nlohmann::json>(result);
    CacheMapping mapping = CacheMapping::object();
    // A missing or non-string SecretString leaves the empty object, which passes the check below
    // as zero entries. Only a string that fails to parse or is not an object is an error; for
    // example, "[1]" parses but is rejected.
    if (auto it = answer.find("SecretString"); it != answer.end() && it->is_string())
        mapping = CacheMapping::parse(it->get<std::string>(), nullptr, false);
    if (mapping.is_discarded() || !mapping.is_object()) {
        log_service_error({"InvalidSecretString", "the secret does not hold a JSON object"});
        Log::error("Fetching AWS Secret", quoted(store_id),
                   "failed - unexpected error; see the proxy debug log");
        return CacheMapping::object();
    }
    Log::info("Fetched", mapping.size(), "cached account entries from AWS Secret", quoted(store_id));
    return mapping;
}

// With `create` set, a missing secret leads to one creation attempt and then one retry with
// `create` false, so the retry cannot start another creation.
void AWSSecretsManagerCacheStore::save(const std::string& store_id, const CacheMapping& config_dict,
                                       bool create) {
    const auto [profile, secret_id] = parse_store_id(store_id);
    const auto client = make_client(profile);
    if (!client) {
        Log::error("Unable to get AWS SDK client; cannot cache credentials to AWS Secrets Manager");
        return;
    }
    Log::debug("Saving credential cache to AWS Secret", quoted(store_id));
    // The whole mapping replaces the secret's value; nothing is merged with what the secret held
    // before.
    const auto result =
        call(*client, "PutSecretValue", {{"SecretId", secret_id}, {"SecretString", config_dict.dump()}});
    if (const auto* error = std::get_if<AwsError>(&result)) {
        log_service_error(*error);
        // Without `create`, a missing secret falls through to the generic error.
        if (error->code == "ResourceNotFoundException" && create) {
            Log::info("AWS Secret", quoted(store_id), "does not exist - attempting to create it");
            if (create_secret(store_id)) save(store_id, config_dict, false);
        } else if (error->code == "AccessDeniedException") {
            Log::error("Caching to AWS Secret", quoted(store_id),
                       "failed - access denied: does the IAM user have the `secretsmanager:PutSecretValue` "
                       "permission?");
        } else {
            Log::error("Caching to AWS Secret", quoted(store_id),
                       "failed - unexpected error; see the proxy debug log");
        }
        return;
    }
    Log::info("Cached", config_dict.size(), "account entries to AWS Secret", quoted(store_id));
}

}  // namespace lantrove
