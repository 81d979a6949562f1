#include "fake_secrets_manager.h"

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace lantrove::testing {
namespace {

void aws_error(httplib::Response& res, int status, const std::string& type, const std::string& message) {
    res.status = status;
    // The error type is sent both as a header and as __type in the body.
    res.set_header("x-amzn-ErrorType", type);
    res.set_content(nlohmann::json{{"__type", type}, {"message", message}}.dump(),
                    "application/x-amz-json-1.1");
}

bool all_hex(const std::string& s) {
    // Only lower-case hex passes. An empty string returns true, so length is checked separately.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "AWS4-HMAC-SHA256 Credential=<key>/<yyyymmdd>/<region>/secretsmanager/aws4_request,
//  SignedHeaders=<...;host;...;x-amz-date...>, Signature=<64 lower-case hex>"
bool sigv4_shape_ok(const httplib::Request& req, const std::string& key, const std::string& region) {
    const std::string auth = req.get_header_value("Authorization");
    const std::string date = req.get_header_value("X-Amz-Date");
    // X-Amz-Date must be 16 characters with a 'T' at index 8 and a trailing 'Z'. Its first eight
    // characters must also match the date in the credential scope built below.
    if (date.size() != 16 || date[8] != 'T' || date.back() != 'Z') return false;
    const std::string prefix = "AWS4-HMAC-SHA256 Credential=" + key + "/" + date.substr(0, 8) + "/" + region +
                               "/secretsmanager/aws4_request, SignedHeaders=";
    // rfind with position 0 is a prefix test.
    if (auth.rfind(prefix, 0) != 0) return false;
    const auto sig = auth.find(", Signature=");
    if (sig == std::string::npos) return false;
    // The signed headers lie between the prefix and ", Signature=". They are searched as
    // substrings, so "host" and "x-amz-date" may appear anywhere in the list.
    const std::string signed_headers = auth.substr(prefix.size(), sig - prefix.size());
    // 12 is the length of ", Signature=". The value after it is checked only for 64 lower-case hex
    // characters.
    const std::string signature = auth.substr(sig + 12);
    return signed_headers.find("host") != std::string::npos &&
           signed_headers.find("x-amz-date") != std::string::npos && signature.size() == 64 &&
           all_hex(signature);
}

}  // namespace

FakeSecretsManager::FakeSecretsManager(std::string access_key, std::string region)
    : server_(std::make_unique<httplib::Server>()),
      access_key_(std::move(access_key)),
      region_(std::move(region)) {
    server_->Post("/", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        const std::string target = req.get_header_value("X-Amz-Target");
        if (!sigv4_shape_ok(req, access_key_, region_) ||
            req.get_header_value("Content-Type") != "application/x-amz-json-1.1" ||
            target.rfind("secretsmanager.", 0) != 0) {
            // Malformed requests are counted but never appear in calls().
            ++malformed_;
            return aws_error(res, 403, "InvalidSignatureException", "The request signature is malformed.");
        }
        // 15 is the length of "secretsmanager.".
        const std::string operation = target.substr(15);
        // The operation is logged before the body and deny checks, so denied calls and calls with
        // bad bodies still appear in calls().
        calls_.push_back(operation);
        // Parsing without exceptions yields a non-object value for invalid JSON, which the next
        // line rejects.
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object()) return aws_error(res, 400, "SerializationException", "bad body");
        // deny() applies to any operation name, including ones this server does not implement.
        if (denied_.count(operation))
            return aws_error(res, 400, "AccessDeniedException",
                             "User is not authorized to perform: secretsmanager:" + operation);
        auto arn = [this](const std::string& name) {
            return "arn:aws:secretsmanager:" + region_ + ":123456789012:secret:" + name + "-AbCdEf";
        };
        if (operation == "GetSecretValue") {
            const std::string id = body.value("SecretId", "");
            const auto it = secrets_.find(id);
            if (it == secrets_.end())
                return aws_error(res, 400, "ResourceNotFoundException",
                                 "Secrets Manager can't find the specified secret.");
            // A secret that exists with no value gets a distinct "staging label" message, not the
            // unknown-secret one.
            if (!it->second)
                return aws_error(
                    res, 400, "ResourceNotFoundException",
                    "Secrets Manager can't find the specified secret value for staging label: AWSCURRENT");
            res.set_content(nlohmann::json{{"ARN", arn(id)},
                                           {"Name", id},
                                           {"SecretString", *it->second},
                                           {"VersionId", "v1"},
                                           {"VersionStages", {"AWSCURRENT"}}}
                                .dump(),
                            "application/x-amz-json-1.1");
        } else if (operation == "PutSecretValue") {
            const std::string id = body.value("SecretId", "");
            const auto it = secrets_.find(id);
            if (it == secrets_.end())
                return aws_error(res, 400, "ResourceNotFoundException",
                                 "Secrets Manager can't find the specified secret.");
            // A missing SecretString is stored as an empty string. The returned VersionId is
            // always "v2".
            it->second = body.value("SecretString", "");
            res.set_content(nlohmann::json{{"ARN", arn(id)}, {"Name", id}, {"VersionId", "v2"}}.dump(),
                            "application/x-amz-json-1.1");
        } else if (operation == "CreateSecret") {
            const std::string name = body.value("Name", "");
            // The ForceOverwriteReplicaSecret key only has to be present; its value is ignored.
            // Any SecretString in the body is ignored too, so the new secret starts without a
            // value.
            if (name.empty() || !body.contains("ForceOverwriteReplicaSecret"))
                return aws_error(res, 400, "InvalidParameterException", "bad CreateSecret");
            if (secrets_.count(name))
                return aws_error(res, 400, "ResourceExistsException", "The secret already exists.");
            secrets_[name] = std::nullopt;
            res.set_content(nlohmann::json{{"ARN", arn(name)}, {"Name", name}}.dump(),
                            "application/x-amz-json-1.1");
        } else {
            aws_error(res, 400, "UnknownOperationException", operation);
        }
    });
    // The port is bound before listening, so endpoint() is valid as soon as the constructor
    // returns. The constructor then waits until the server is running.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeSecretsManager::~FakeSecretsManager() {
    server_->stop();
    thread_.join();
}

std::string FakeSecretsManager::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeSecretsManager::put_secret(const std::string& name, std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    // Overwrites any existing entry; nullopt makes the secret exist without a value.
    secrets_[name] = std::move(value);
}

std::optional<std::string> FakeSecretsManager::secret(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = secrets_.find(name);
    // Returns nullopt both for an unknown secret and for one without a value; has_secret tells the
    // two apart.
    return it == secrets_.end() ? std::nullopt : it->second;
}

bool FakeSecretsManager::has_secret(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return secrets_.count(name) > 0;
}

void FakeSecretsManager::deny(const std::string& operation) {
    std::lock_guard lock(mutex_);
    denied_.insert(operation);
}

std::vector<std::string> FakeSecretsManager::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

int FakeSecretsManager::malformed_requests() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

}  // namespace lantrove::testing
