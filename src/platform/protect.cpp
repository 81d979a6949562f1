/*
 * Encrypts and decrypts byte strings with AES-256-GCM under a per-user 32-byte key kept in a file.
 * protect and unprotect both call load_key, which finds the file through user_key_path and either
 * reads it, checking owner, mode and exact length, or, for protect only, generates it and
 * publishes it through a linked temporary file. A blob holds a version byte, a random nonce, the
 * ciphertext and the tag. A fixed associated-data string is authenticated with the data, and the
 * local key copy is wiped once the cipher calls finish.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/tempfile.h"

namespace ostrel::platform {
namespace fs = std::filesystem;
namespace {

// First byte of every blob; unprotect rejects any other value before it loads a key.
constexpr unsigned char kBlobVersion = 0x01;
// Set explicitly with EVP_CTRL_GCM_SET_IVLEN on both sides; protect draws a fresh random nonce for
// each blob.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kKeyLen = 32;
// Authenticated but never stored, so a blob opens only when the same string is fed on decrypt;
// changing it makes every existing blob unreadable.
constexpr std::string_view kAad = "ostrel-user-protect-v1";

using Key = std::array<unsigned char, kKeyLen>;

// Lets unique_ptr free the cipher context on every exit path, throws included.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Reads errno as it stands, so it must run before any other call that could change it.
std::string errno_text() { return std::strerror(errno); }

// Fills buf with exactly len bytes, resuming after short reads and EINTR, and returns false on a
// read error or an end of file before len bytes.
bool read_exact(int fd, unsigned char* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        // n == 0 here means the file ended early, so it is shorter than a key.
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    // A longer file is not a key we wrote.
    unsigned char extra;
    // Reaching end of file here returns true. One more byte (a longer file) or a read error
    // returns false.
    return ::read(fd, &extra, 1) == 0;
}

// Opens with O_NOFOLLOW so a symlink at the key path is refused. It checks owner and mode on the
// open descriptor, so the file it checks is the file it reads.
Key read_key_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw ProtectError("cannot open " + path.string() + ": " + errno_text());
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        throw ProtectError("cannot stat " + path.string());
    }
    // A key that others can read, or that belongs to someone else, protects nothing.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw ProtectError("refusing key file " + path.string() + ": not private to this user");
    }
    Key key{};
    bool ok = read_exact(fd, key.data(), key.size());
    ::close(fd);
    // Covers a file that is too short and one that is too long, both from read_exact.
    if (!ok) throw ProtectError("key file " + path.string() + " is damaged");
    return key;
}

// Generates a key and publishes it at path, so no reader ever sees a partly written key file. The
// bytes go to a 0600 temporary file beside path and are fsynced, then hard-linked into place. link
// refuses an existing name, so concurrent creators end up with a single key. Errors from creating
// the folder are ignored here and show up when the temporary file cannot be created.
Key create_key_file(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    ::chmod(path.parent_path().c_str(), 0700);
    Key key{};
    // RAND_bytes returns 1 only when it filled the buffer.
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw ProtectError("random generator failed");
    TempFile tmp;
    try {
        // The helper's std::system_error is rewrapped so callers only ever see ProtectError.
        tmp = create_temp_beside(path, 0600);
    } catch (const std::system_error& e) {
        throw ProtectError(e.what());
    }
    // A short write or a failed fsync counts as failure; the descriptor is closed either way.
    bool ok = ::write(tmp.fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(tmp.fd) == 0;
    ::close(tmp.fd);
    // link() fails when another thread or process created the key first; then that one wins.
    int linked = ok ? ::link(tmp.path.c_str(), path.c_str()) : -1;
    // Saved at once because the unlink below may overwrite errno.
    int link_errno = errno;
    ::unlink(tmp.path.c_str());
    // The temporary name is removed on every path; after a successful link the key stays reachable
    // through path alone.
    if (!ok) throw ProtectError("cannot write " + tmp.path.string());
    if (linked != 0) {
        // Another creator won the race. Its key is read back with the usual privacy checks, and
        // the key generated here is dropped.
        if (link_errno == EEXIST) return read_key_file(path);
        throw ProtectError("cannot create " + path.string() + ": " + std::strerror(link_errno));
    }
    return key;
}

// Only protect passes create = true. unprotect passes false, so a missing key is an error rather
// than a fresh key that could never open older blobs.
Key load_key(bool create) {
    fs::path path = user_key_path();
    std::error_code ec;
    // An error from exists sets ec and returns false, so the code falls through to create or
    // throw.
    if (fs::exists(path, ec)) return read_key_file(path);
    if (!create) throw ProtectError("no user key at " + path.string());
    return create_key_file(path);
}

}  // namespace

// XDG_DATA_HOME is used only when it is set, non-empty and absolute. Otherwise HOME is used: with
// HOME=/home/a the result is /home/a/.local/share/ostrel/user.key.
fs::path user_key_path() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) throw ProtectError("neither XDG_DATA_HOME nor HOME is set");
        base = fs::path(home) / ".local" / "share";
    }
    return base / "ostrel" / "user.key";
}

std::string protect(std::string_view plain) {
    Key key = load_key(true);
    // GCM ciphertext is as long as the plaintext, so the size is exact. A 5-byte plaintext gives 1
    // + 12 + 5 + 16 = 34 bytes.
    std::string blob(1 + kNonceLen + plain.size() + kTagLen, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = kBlobVersion;
    // The nonce is written straight into the blob, and the same bytes serve as the IV below.
    if (RAND_bytes(out + 1, kNonceLen) != 1) throw ProtectError("random generator failed");
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    // The && chain stops at the first call that fails. The order matters: choose the cipher, set
    // the IV length, then key and IV, then the AAD (no output pointer), the data, the final step,
    // and last the tag, which lands at offset 1 + 12 + plain.size().
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out + 1) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                                static_cast<int>(kAad.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), out + 1 + kNonceLen, &len,
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), out + 1 + kNonceLen + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out + 1 + kNonceLen + plain.size()) == 1;
    // Wiped before the ok check, so the key is also cleared when encryption failed.
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) throw ProtectError("AES-256-GCM encryption failed");
    return blob;
}

// The smallest accepted blob is 29 bytes, the version, nonce and tag with no ciphertext, and it
// decrypts to an empty string.
std::string unprotect(std::string_view blob) {
    if (blob.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(blob[0]) != kBlobVersion)
        throw ProtectError("not a protected blob");
    Key key = load_key(false);
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    // For example, a 34-byte blob gives ct_len 34 - 1 - 12 - 16 = 5.
    std::size_t ct_len = blob.size() - 1 - kNonceLen - kTagLen;
    std::string plain(ct_len, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    std::array<unsigned char, kTagLen> tag{};
    // The tag is copied into a local array because the ctrl call takes a non-const pointer.
    std::memcpy(tag.data(), in + 1 + kNonceLen + ct_len, kTagLen);
    // The tag must be set before EVP_DecryptFinal_ex, which returns a value other than 1 when key,
    // nonce, AAD, ciphertext or tag do not match. Plaintext produced before then is dropped by the
    // throw below.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in + 1) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                                static_cast<int>(kAad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                in + 1 + kNonceLen, static_cast<int>(ct_len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    // A wrong key and a tampered blob produce the same detail text.
    if (!ok) throw ProtectError("blob does not open with this user's key");
    return plain;
}

}  // namespace ostrel::platform
