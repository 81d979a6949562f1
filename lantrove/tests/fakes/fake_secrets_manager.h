// In-process AWS Secrets Manager on 127.0.0.1 speaking the JSON 1.1 protocol
// (POST /, X-Amz-Target: secretsmanager.<Operation>). Every request must carry
// a SigV4 Authorization header of the right shape for the expected key and
// region; GetSecretValue, PutSecretValue and CreateSecret are served, with
// ResourceNotFoundException and AccessDeniedException as AWS sends them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace lantrove::testing {

class FakeSecretsManager {
  public:
    FakeSecretsManager(std::string access_key, std::string region);
    ~FakeSecretsManager();
    std::string endpoint() const;

    // Secret name -> SecretString (nullopt: created but holding no value yet).
    void put_secret(const std::string& name, std::optional<std::string> value);
    std::optional<std::string> secret(const std::string& name) const;
    bool has_secret(const std::string& name) const;
    // Operations ("GetSecretValue", ...) to answer with AccessDeniedException.
    void deny(const std::string& operation);
    // Operations called, in order ("<Operation> <key id>").
    std::vector<std::string> calls() const;
    int malformed_requests() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string access_key_;
    std::string region_;
    mutable std::mutex mutex_;
    std::map<std::string, std::optional<std::string>> secrets_;
    std::set<std::string> denied_;
    std::vector<std::string> calls_;
    int malformed_ = 0;
};

}  // namespace lantrove::testing
