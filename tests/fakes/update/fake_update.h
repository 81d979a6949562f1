// The update site on 127.0.0.1 (point QUENBY_UPDATE_URL at base_url()):
// GET /version.txt, /Ostrel.zip and /Ostrel.zip.sig, 404 for what is not set.
// With helpers to build release archives and sign them with a key pair made
// at run time.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/calendar/http_fake.h"

namespace testfakes {

class FakeUpdateSite : public HttpFake {
  public:
    FakeUpdateSite();
    void set_version(std::optional<std::string> text);
    void set_archive(std::optional<std::string> bytes);
    void set_signature(std::optional<std::string> bytes);

  private:
    std::optional<std::string> version_, archive_, signature_;
};

// A zip archive (stored entries) of (name, content) pairs.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// An Ed25519 key pair made for one test.
class SigningKey {
  public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    std::string sign(const std::string& data) const;  // raw 64 bytes
    std::string public_hex() const;
    void write_private_pem(const std::string& path) const;

  private:
    void* key_;  // EVP_PKEY
};

}  // namespace testfakes
