// Fernet framing on OpenSSL primitives. See fernet.h for the token layout.
#include "fernet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>

namespace fernet {
namespace {

// First byte of every token; verified_payload rejects any other.
constexpr std::uint8_t kVersion = 0x80;
// 1 + 8 + 16 = 25 bytes come before the ciphertext.
constexpr std::size_t kHeaderLen = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t kMacLen = 32;
// Seconds a token's timestamp may lie ahead of the current time when decrypt checks a ttl.
constexpr std::int64_t kMaxClockSkew = 60;

constexpr char kStdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Emits 4 characters per 3 bytes and pads the last group with '=': for 5 bytes the size is
// (5+2)/3*4 = 8, one full group from the loop and a two-byte tail ending in one '='. Empty input
// gives an empty string.
std::string encode(const std::uint8_t* data, std::size_t len, const char* alphabet) {
    // Written into place: tokens of whole message texts go through here.
    std::string out((len + 2) / 3 * 4, '\0');
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 2 < len; i += 3) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
        o += 4;
    }
    if (i + 1 == len) {
        std::uint32_t v = data[i] << 16;
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = o[3] = '=';
    } else if (i + 2 == len) {
        std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = '=';
    }
    return out;
}

// Builds the reverse table on each call, unlisted bytes mapping to -1, strips trailing '=' so
// padded and unpadded text both decode, and packs 6 bits per character, emitting a byte whenever 8
// are held. A length of 4n+1 characters cannot end on whole bytes and is refused.
std::optional<std::string> decode(std::string_view text, const char* alphabet) {
    std::array<int, 256> map;
    map.fill(-1);
    for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(alphabet[i])] = i;
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = map[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, as a canonical encoder leaves them.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Signs with the 16-byte signing half; a failure or a result other than 32 bytes throws, so
// callers always get a full MAC.
std::array<std::uint8_t, 32> hmac_sha256(const std::uint8_t key[16], const std::uint8_t* data,
                                         std::size_t len) {
    std::array<std::uint8_t, 32> mac{};
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha256(), key, 16, data, len, mac.data(), &mac_len) || mac_len != 32)
        throw std::runtime_error("HMAC-SHA256 failed");
    return mac;
}

// Frees the cipher context through unique_ptr, also on the throw and early return paths of
// encrypt_at and decrypt.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string b64url_encode(std::span<const std::uint8_t> data) {
    return encode(data.data(), data.size(), kUrlAlphabet);
}
std::string b64url_encode(std::string_view data) { return encode(bytes(data), data.size(), kUrlAlphabet); }
std::optional<std::string> b64url_decode(std::string_view text) { return decode(text, kUrlAlphabet); }
std::string b64_encode(std::string_view data) { return encode(bytes(data), data.size(), kStdAlphabet); }
std::optional<std::string> b64_decode(std::string_view text) { return decode(text, kStdAlphabet); }

// 32 bytes encode to (32+2)/3*4 = 44 characters, ending in one '='.
std::string generate_key() {
    std::uint8_t raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("random generator failed");
    return b64url_encode(std::span<const std::uint8_t>(raw, sizeof raw));
}

// The decoded 32 bytes split in two: the first 16 sign, the last 16 encrypt. The decoded copy is
// wiped with OPENSSL_cleanse once both halves are copied out.
Fernet::Fernet(std::string_view key_b64) {
    auto raw = b64url_decode(key_b64);
    if (!raw || raw->size() != 32) throw InvalidKey("Fernet key must be 32 url-safe base64-encoded bytes.");
    std::memcpy(signing_key_, raw->data(), 16);
    std::memcpy(encryption_key_, raw->data() + 16, 16);
    OPENSSL_cleanse(raw->data(), raw->size());
}

std::string Fernet::encrypt(std::string_view plain) const {
    std::array<std::uint8_t, 16> iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
        throw std::runtime_error("random generator failed");
    return encrypt_at(plain, static_cast<std::uint64_t>(now_seconds()), iv);
}

// The buffer is sized for the worst case, since PKCS7 adds 1 to 16 bytes: for 5 plain bytes it is
// 25+5+16+32 = 78, the cipher writes 16, and the token is trimmed to 25+16+32 = 73 bytes. The
// timestamp is stored big-endian, and the HMAC covers version, timestamp, IV and ciphertext before
// the frame is Base64 encoded.
std::string Fernet::encrypt_at(std::string_view plain, std::uint64_t timestamp,
                               std::span<const std::uint8_t, 16> iv) const {
    std::string token;
    token.resize(kHeaderLen + plain.size() + 16 + kMacLen);
    auto* out = reinterpret_cast<std::uint8_t*>(token.data());
    out[0] = kVersion;
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(timestamp >> (56 - 8 * i));
    std::memcpy(out + 9, iv.data(), 16);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len1 = 0, len2 = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_, iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out + kHeaderLen, &len1, bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + kHeaderLen + len1, &len2) != 1)
        throw std::runtime_error("AES-128-CBC encryption failed");
    std::size_t signed_len = kHeaderLen + static_cast<std::size_t>(len1 + len2);
    auto mac = hmac_sha256(signing_key_, out, signed_len);
    std::memcpy(out + signed_len, mac.data(), kMacLen);
    token.resize(signed_len + kMacLen);
    return b64url_encode(token);
}

// Checks the frame without decrypting: at least a header, one block and a MAC (73 bytes), the
// version byte, a ciphertext length that is a multiple of 16, and the HMAC, compared with
// CRYPTO_memcmp. Returns the signed part with the MAC cut off, so callers find the timestamp at
// bytes 1 to 8 and the IV at 9 to 24.
std::optional<std::string> Fernet::verified_payload(std::string_view token) const {
    auto raw = b64url_decode(token);
    if (!raw || raw->size() < kHeaderLen + 16 + kMacLen) return std::nullopt;
    const auto* p = bytes(*raw);
    if (p[0] != kVersion) return std::nullopt;
    std::size_t signed_len = raw->size() - kMacLen;
    if ((signed_len - kHeaderLen) % 16 != 0) return std::nullopt;
    auto mac = hmac_sha256(signing_key_, p, signed_len);
    if (CRYPTO_memcmp(mac.data(), p + signed_len, kMacLen) != 0) return std::nullopt;
    raw->resize(signed_len);
    return raw;
}

// The timestamp is read only after the MAC verifies, so a token signed with another key gives
// nullopt, not a value.
std::optional<std::uint64_t> Fernet::extract_timestamp(std::string_view token) const {
    auto payload = verified_payload(token);
    if (!payload) return std::nullopt;
    std::uint64_t ts = 0;
    for (int i = 0; i < 8; ++i) ts = (ts << 8) | static_cast<std::uint8_t>((*payload)[1 + i]);
    return ts;
}

// With a ttl, a token is refused when its time plus ttl is before now, or when it lies more than
// 60 s ahead: with ts 1000 and ttl 300 it passes at now 1300 and fails at 1301, and at now 900 it
// fails since 960 < 1000. Without a ttl neither limit applies and now is unused.
std::optional<std::string> Fernet::decrypt(std::string_view token, std::optional<std::int64_t> ttl_seconds,
                                           std::optional<std::int64_t> now) const {
    auto payload = verified_payload(token);
    if (!payload) return std::nullopt;
    const auto* p = bytes(*payload);
    std::uint64_t ts = 0;
    for (int i = 0; i < 8; ++i) ts = (ts << 8) | p[1 + i];
    if (ttl_seconds) {
        std::int64_t current = now ? *now : now_seconds();
        auto t = static_cast<std::int64_t>(ts);
        if (t + *ttl_seconds < current) return std::nullopt;
        if (current + kMaxClockSkew < t) return std::nullopt;
    }
    const std::uint8_t* iv = p + 9;
    std::size_t ct_len = payload->size() - kHeaderLen;
    // The plain text cannot be longer than the ciphertext, so this buffer suffices; it is trimmed
    // to what the cipher reports once padding is removed.
    std::string plain(ct_len, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len1 = 0, len2 = 0;
    auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_, iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &len1, p + kHeaderLen, static_cast<int>(ct_len)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + len1, &len2) != 1)
        return std::nullopt;  // bad padding
    plain.resize(static_cast<std::size_t>(len1 + len2));
    return plain;
}

// Refusing an empty list lets encrypt always use the front key.
MultiFernet::MultiFernet(std::vector<Fernet> keys) : keys_(std::move(keys)) {
    if (keys_.empty()) throw InvalidKey("MultiFernet requires at least one Fernet key");
}

std::string MultiFernet::encrypt(std::string_view plain) const { return keys_.front().encrypt(plain); }

// Tries the keys in order and returns the first success; a token refused by the ttl under one key
// is tried under the next as well.
std::optional<std::string> MultiFernet::decrypt(std::string_view token,
                                                std::optional<std::int64_t> ttl_seconds) const {
    for (const auto& k : keys_)
        if (auto plain = k.decrypt(token, ttl_seconds)) return plain;
    return std::nullopt;
}

// Finds the first key whose MAC verifies, decrypts with it without a ttl, and re-encrypts under
// the first key with the old timestamp and a fresh IV. If that key verifies but decryption fails,
// the search stops with nullopt rather than trying later keys.
std::optional<std::string> MultiFernet::rotate(std::string_view token) const {
    for (const auto& k : keys_) {
        auto ts = k.extract_timestamp(token);
        if (!ts) continue;
        auto plain = k.decrypt(token);
        if (!plain) return std::nullopt;
        std::array<std::uint8_t, 16> iv{};
        if (RAND_bytes(iv.data(), 16) != 1) throw std::runtime_error("random generator failed");
        return keys_.front().encrypt_at(*plain, *ts, iv);
    }
    return std::nullopt;
}

}  // namespace fernet
