// Self-update of a packaged install: ask the update site for the latest
// version, download the release archive and its detached Ed25519 signature,
// verify it against the release key built into the executable, stage the new
// `ostrel_new` beside `ostrel`, hand over to it (`--finish-update`) and exit;
// the staged copy swaps itself in atomically and starts the dashboard again.
//
// Update site: QUENBY_UPDATE_URL, else kDefaultUpdateUrl; it serves
// /version.txt, /Ostrel.zip and /Ostrel.zip.sig (raw 64-byte signature of the
// whole archive, as `openssl pkeyutl -sign -rawin` writes it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::updater {

inline constexpr const char* kUpdateUrlEnv = "QUENBY_UPDATE_URL";
inline constexpr const char* kDefaultUpdateUrl = "https://updates.ostrel.app";
// Only a test build honours this (hex of the raw 32-byte public key).
inline constexpr const char* kTestKeyEnv = "OSTREL_TEST_UPDATE_PUBKEY";
// The stripped release binary is about 3 MB; anything under 1 MB is a cut-off download.
inline constexpr std::uintmax_t kMinExecutableBytes = 1'000'000;

inline constexpr const char* kSourceTreeError = "running from source — update with git pull";
inline constexpr const char* kNoExecutableError = "downloaded zip has no ostrel";
inline constexpr const char* kTruncatedError = "downloaded executable looks truncated — aborting";
inline constexpr const char* kDiskError = "cannot write the update to disk";
inline constexpr const char* kSignatureError =
    "update signature check failed — the download was not installed";

struct InstallResult {
    bool ok = false;
    bool restarting = false;
    std::string error;
};

bool is_frozen();
std::string base_url();
std::optional<std::string> latest_version();
// Whole numbers split on "."; empty when any part is not one.
std::vector<long long> version_tuple(const std::string& text);
struct Availability {
    bool available = false;
    std::optional<std::string> latest;
};
Availability update_available();

InstallResult install_update();
// Steps up to and including staging, for the executable at `exe`: returns the
// staged file's path, or the error (logged as "update FAILED: ...").
struct Staged {
    std::optional<std::filesystem::path> path;
    std::string error;
};
Staged stage_update(const std::filesystem::path& exe);

// The hand-over, run by the staged executable; exit status of that mode.
int finish_update(pid_t old_pid, const std::filesystem::path& target);
void cleanup_staging();
void auto_install_if_due();

// Verifies a detached Ed25519 signature of the file at `data` (for tests and
// the release script's own check).
bool verify_signature(const std::filesystem::path& data, const std::string& signature,
                      const std::string& public_key_raw);
// The release key: built in, or in a test build the override.
std::optional<std::string> release_public_key();

}  // namespace ostrel::updater
