// Shared helpers for the Lantrove tests: temp folders, a log captured to a
// file, free ports and a throw-away RSA key with a self-signed certificate.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lantrove::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// Points the process-wide Log at a file in its own temp folder.
class LogCapture {
  public:
    LogCapture();
    std::string text() const;
    bool contains(const std::string& needle) const;
    const std::filesystem::path& file() const { return file_; }

  private:
    TempDir dir_;
    std::filesystem::path file_;
};

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// RSA-2048 key (PKCS#8 PEM) and a self-signed certificate for it, made once per process.
struct TestKeys {
    std::string private_key_pem;
    std::string certificate_pem;
    std::string public_key_pem;
};
const TestKeys& test_keys();

// Verifies an RS256 JWT against a PEM public key; returns the decoded header
// and claims JSON texts, or empty texts when the signature does not verify.
bool verify_rs256(const std::string& jwt, const std::string& public_key_pem, std::string* header_json,
                  std::string* claims_json);

}  // namespace lantrove::testing
