/*
 * Updates the installed executable from the update site. update_available compares the trimmed
 * version.txt with the running version. stage_update downloads the archive and its detached
 * signature, checks the Ed25519 signature against the key built into the executable, extracts the
 * executable under a fixed name and moves it beside the running one as kStagedName. install_update
 * starts that staged copy with --finish-update, the old pid and the target path, then exits the
 * old process shortly after. The new process waits for the old one, copies itself over the target
 * with a rename, and restarts it with --serve. cleanup_staging later removes the staged copy;
 * site_get records every request to the site in the privacy ledger.
 */
#include "update/updater.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/config.h"
#include "core/ledger.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/text.h"
#include "net/http.h"
#include "platform/process.h"
#include "platform/tempfile.h"

namespace ostrel::updater {
namespace {

namespace fs = std::filesystem;

// This name is shared by stage_update, which writes the file, and cleanup_staging, which removes
// it. Both place it beside the running executable.
constexpr const char* kStagedName = "ostrel_new";
// Caps the archive download at 512 MiB. The same cap bounds the whole-file read in
// verify_signature.
constexpr std::size_t kMaxArchiveBytes = 512u * 1024u * 1024u;
constexpr std::size_t kChunk = 1024 * 1024;

// The release key, as 64 hex digits, set at configure time by the release
// build (-DOSTREL_UPDATE_PUBKEY=...); empty means this build cannot verify.
#ifndef OSTREL_UPDATE_PUBKEY
#define OSTREL_UPDATE_PUBKEY ""
#endif

// Accepts exactly 64 hex digits in either case and returns 32 raw bytes, each pair packed as
// hi*16+lo ("3A" gives 58). Any other length or a non-hex digit gives nullopt.
std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

// Texts thrown as Failure are shown to the user. In stage_update, any other exception is replaced
// by kDiskError.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// zip_discard frees the archive handle without writing anything back to the file.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Extracts the first entry whose lower-cased name ends with "ostrel" into
// `out` (a fixed name: the archive's own paths never reach the disk).
void extract_executable(const fs::path& archive, const fs::path& out) {
    // Only the first matching entry is written, then the function returns. Matching is on the
    // lower-cased full entry name, so "bin/Ostrel" matches and "ostrel.txt" does not. A read error
    // shows up as zip_fread returning a negative count.
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
    if (!z) throw Failure("downloaded zip cannot be opened");
    zip_int64_t n = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
        if (!name || !core::to_lower(name).ends_with("ostrel")) continue;
        std::unique_ptr<zip_file_t, ZipFileCloser> f(
            zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0));
        if (!f) throw Failure("downloaded zip cannot be read");
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(out.c_str(), "wb"), std::fclose);
        if (!file) throw Failure(kDiskError);
        std::string buf(kChunk, '\0');
        zip_int64_t got;
        while ((got = zip_fread(f.get(), buf.data(), buf.size())) > 0)
            if (std::fwrite(buf.data(), 1, static_cast<std::size_t>(got), file.get()) !=
                static_cast<std::size_t>(got))
                throw Failure(kDiskError);
        if (got < 0) throw Failure("downloaded zip cannot be read");
        if (std::fflush(file.get()) != 0) throw Failure(kDiskError);
        return;
    }
    throw Failure(kNoExecutableError);
}

// Keeps all permission bits, including setuid, setgid and sticky (07777). When stat fails, for
// example because the path is missing, it returns 0755.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
}

// Copies `from` over `to` in one step: a temporary file beside `to` with
// to's mode bits, renamed over it.
bool replace_file(const fs::path& from, const fs::path& to) {
    // The temporary file sits in the same directory as the target, so the final rename stays on
    // one file system and replaces the target in one step.
    try {
        const mode_t mode = mode_of(to);
        auto tmp = platform::create_temp_beside(to, mode);
        // Sets the mode explicitly so the result does not depend on how the temporary file was
        // created.
        bool ok = ::fchmod(tmp.fd, mode) == 0;
        std::ifstream in(from, std::ios::binary);
        std::string buf(kChunk, '\0');
        // The last read is usually short. That sets the stream's fail state and ends the loop, and
        // gcount still gives the bytes that did arrive.
        while (ok && in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            const char* p = buf.data();
            std::size_t left = static_cast<std::size_t>(in.gcount());
            while (ok && left > 0) {
                // Loops over partial writes. A write returning 0 or -1 fails the copy.
                ssize_t w = ::write(tmp.fd, p, left);
                ok = w > 0;
                if (ok) p += w, left -= static_cast<std::size_t>(w);
            }
        }
        // eof separates a clean end of input from a read error. fsync makes sure the data is on
        // disk before the rename makes it visible.
        ok = ok && in.eof() && ::fsync(tmp.fd) == 0;
        // close runs whether or not the copy succeeded, so the descriptor is released on every
        // path.
        ok = ::close(tmp.fd) == 0 && ok;
        if (ok) ok = ::rename(tmp.path.c_str(), to.c_str()) == 0;
        if (!ok) remove_quietly(tmp.path);
        return ok;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool is_frozen() {
    return core::is_frozen();
}

// The environment variable overrides the default only when it is not blank after trimming. Only
// one trailing slash is removed.
std::string base_url() {
    std::string base = kDefaultUpdateUrl;
    if (const char* v = std::getenv(kUpdateUrlEnv)) {
        std::string_view t = core::trim(v);
        if (!t.empty()) base = std::string(t);
    }
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Every request to the update site goes out here, the one place it is
// recorded in the privacy ledger. With `download_to`: streamed into that file.
net::Result<net::HttpResponse> site_get(const std::string& url, std::chrono::seconds timeout,
                                        const fs::path& download_to = {}) {
    // Records received bytes and 0 sent bytes, for any HTTP status. For a download, the count
    // comes from the file's size, or 0 if the size cannot be read.
    auto r = download_to.empty() ? net::http_get(url, {}, timeout)
                                 : net::http_download(url, download_to, timeout, kMaxArchiveBytes);
    if (r) {
        std::error_code ec;
        auto received = download_to.empty() ? r->body.size() : fs::file_size(download_to, ec);
        if (ec) received = 0;
        auto target = net::url_target(url);
        core::ledger::record({core::ledger::kUpdate, target ? target->host : "", net::is_local_url(url), 0,
                              static_cast<long long>(received)});
    }
    return r;
}

// Waits at most 10 seconds. A body of "1.4.2\n" gives "1.4.2", and a non-success status gives
// nullopt.
std::optional<std::string> latest_version() {
    auto r = site_get(base_url() + "/version.txt", std::chrono::seconds(10));
    if (!r || !r->success()) return std::nullopt;
    return std::string(core::trim(r->body));
}

// "1.10.2" gives {1,10,2}. An empty part, a non-digit or a part over 15 digits gives {}. So
// "1.2a", "1..2" and "" all parse as {}, and the 15-digit limit keeps stoll within range.
std::vector<long long> version_tuple(const std::string& text) {
    std::vector<long long> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty() || part.size() > 15 || part.find_first_not_of("0123456789") != std::string::npos)
            return {};
        parts.push_back(std::stoll(part));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

Availability update_available() {
    Availability a;
    a.latest = latest_version();
    // Vectors compare element by element: {1,10} > {1,9}, and {1,2,0} > {1,2}. An unparsable
    // remote version gives {}, which is never greater, so it is never reported as available.
    a.available = a.latest && version_tuple(*a.latest) > version_tuple(std::string(core::VERSION));
    return a;
}

// The environment override exists only in builds with OSTREL_UPDATE_TEST_KEY. Otherwise a
// build-time key that is not 64 hex digits gives nullopt, and stage_update then reports a
// signature failure.
std::optional<std::string> release_public_key() {
#ifdef OSTREL_UPDATE_TEST_KEY
    // Test builds only: the suites sign with a key pair made at run time.
    if (const char* v = std::getenv(kTestKeyEnv); v && *v) return from_hex(core::trim(v));
#endif
    return from_hex(OSTREL_UPDATE_PUBKEY);
}

// Takes a raw 64-byte signature and a raw 32-byte Ed25519 public key. Ed25519 is used through the
// one-shot interface with no digest, which is why the file is read whole.
bool verify_signature(const fs::path& data, const std::string& signature, const std::string& public_key_raw) {
    if (signature.size() != 64 || public_key_raw.size() != 32) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(public_key_raw.data()), 32),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Ed25519 signs the message whole (no streaming); the archive is bounded by the download limit.
    std::string bytes = read_all(data);
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size()) == 1;
}

// Steps run in a fixed order: download, verify, extract, check size, move into place, set mode.
// Each failing step throws before anything later happens.
Staged stage_update(const fs::path& exe) {
    if (!is_frozen()) return Staged{std::nullopt, kSourceTreeError};
    const fs::path work = core::paths().data_dir / "update";
    const fs::path archive = work / "Ostrel_new.zip";
    const fs::path extracted = work / "ostrel.extracted";
    const fs::path staged = exe.parent_path() / kStagedName;
    try {
        fs::create_directories(work);
        const std::string base = base_url();
        core::log("update: downloading " + base + "/Ostrel.zip ...");
        auto got = site_get(base + "/Ostrel.zip", std::chrono::seconds(600), archive);
        if (!got) {
            // A download error of kind Argument is reported as the disk error; every other
            // transport error carries its own text.
            if (got.error().kind == net::ErrorKind::Argument) throw Failure(kDiskError);
            throw Failure("download failed: " + got.error().text);
        }
        if (!got->success()) throw Failure("download failed: HTTP " + std::to_string(got->status));
        // The response body is taken as the raw signature bytes. Any length other than 64 fails
        // verification.
        auto sig = site_get(base + "/Ostrel.zip.sig", std::chrono::seconds(30));
        if (!sig) throw Failure("download failed: " + sig.error().text);
        auto key = release_public_key();
        // Nothing that fails this check is opened, extracted or staged.
        if (!sig->success() || !key || !verify_signature(archive, sig->body, *key))
            throw Failure(kSignatureError);

        extract_executable(archive, extracted);
        // Rejects an extracted file smaller than kMinExecutableBytes.
        if (fs::file_size(extracted) < kMinExecutableBytes) throw Failure(kTruncatedError);

        // Clears any earlier staged file first so the rename or copy can take its place.
        remove_quietly(staged);
        std::error_code ec;
        fs::rename(extracted, staged, ec);
        if (ec) {  // the data folder sits on another file system
            fs::copy_file(extracted, staged, fs::copy_options::overwrite_existing);
            remove_quietly(extracted);
        }
        // Gives the staged file the installed executable's mode plus owner read, write and
        // execute.
        fs::permissions(staged, static_cast<fs::perms>(mode_of(exe) | 0700));
        remove_quietly(archive);
        core::log("update: staged — restarting into the new version");
        return Staged{staged, ""};
    } catch (const std::exception& e) {
        remove_quietly(archive);
        remove_quietly(extracted);
        std::string text = e.what();
        // Low-level texts name paths; the user gets a plain one.
        if (!dynamic_cast<const Failure*>(&e)) text = kDiskError;
        core::log("update FAILED: " + std::string(e.what()));
        return Staged{std::nullopt, core::utf8_cut(text, 300)};
    }
}

InstallResult install_update() {
    const fs::path exe = platform::self_exe();
    Staged staged = stage_update(exe);
    if (!staged.path) return InstallResult{false, false, staged.error};
    std::string err;
    // The staged copy is started with the old pid and the target path, in the executable's own
    // directory, with its output sent to /dev/null.
    auto pid = platform::spawn_detached(
        {staged.path->string(), "--finish-update", std::to_string(::getpid()), exe.string()}, "/dev/null",
        exe.parent_path(), &err);
    if (!pid) {
        // The staged file is deleted when it cannot be started.
        remove_quietly(*staged.path);
        core::log("update FAILED: cannot start the new version: " + err);
        return InstallResult{false, false, core::utf8_cut("cannot start the new version: " + err, 300)};
    }
    // The answer to the request still goes out; then the process ends at once.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        platform::exit_now(0);
    }).detach();
    return InstallResult{true, true, ""};
}

int finish_update(pid_t old_pid, const fs::path& target) {
    std::error_code ec;
    const fs::path self = platform::self_exe();
    // Refuses a relative path, a non-regular file, or the running staged copy itself
    // (fs::equivalent), so it never copies a file over itself.
    if (!target.is_absolute() || !fs::is_regular_file(target, ec) || fs::equivalent(self, target, ec)) {
        std::cerr << "finish-update: " << target.string() << " is not an installed executable" << std::endl;
        return 1;
    }
    // Waits up to 60 seconds for the old process to exit, so its executable is no longer in use.
    if (old_pid > 0) platform::wait_for_exit(old_pid, std::chrono::seconds(60));
    bool replaced = false;
    // Up to 20 tries, 500 ms apart, so about 9.5 seconds of retrying after the first failure.
    for (int attempt = 0; attempt < 20 && !replaced; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        replaced = replace_file(self, target);
    }
    // Returns 0 even when nothing was replaced; the old executable is left as it was.
    if (!replaced) return 0;  // the old executable stays; nothing is restarted
    platform::spawn_detached({target.string(), "--serve"}, "/dev/null", target.parent_path());
    return 0;
}

void cleanup_staging() {
    if (!is_frozen()) return;
    const fs::path staged = platform::self_exe().parent_path() / kStagedName;
    // Up to three tries, 2 seconds apart. It stops as soon as the file is absent or has been
    // removed.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::error_code ec;
        if (!fs::exists(staged, ec) || fs::remove(staged, ec)) return;
        if (attempt < 2) std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

void auto_install_if_due() {
    // Runs only when updates.auto_install is on and the executable is frozen. The install result
    // is not checked here; failures show only in the log.
    if (!core::setting_bool(core::settings(), "updates.auto_install") || !is_frozen()) return;
    auto a = update_available();
    if (!a.available) return;
    core::log("auto-update: v" + *a.latest + " available — installing (user opted in)");
    install_update();
}

}  // namespace ostrel::updater
