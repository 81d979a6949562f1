/*
 * Small test utilities: a temporary folder removed with its contents on destruction, whole-file
 * text reads and writes, a log redirected into its own temp folder, a loopback port picker, and an
 * RSA key with a self-signed certificate plus an RS256 verifier. LogCapture builds on TempDir and
 * read_text. test_keys generates the key on the first call and returns the same PEM texts on every
 * later call, and verify_rs256 can check tokens against them.
 */
#include "test_support.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fernet.h>

#include "lantrove/log.h"

namespace lantrove::testing {

TempDir::TempDir() {
    // mkdtemp fills in the XXXXXX in place and creates the folder, so it needs the string's
    // writable buffer.
    std::string templ = (std::filesystem::temp_directory_path() / "lantrove-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// file_ is built from dir_, which works only because dir_ is declared first and so is constructed
// first.
LogCapture::LogCapture() : file_(dir_ / "lantrove.log") {
    // Log is process-wide, so later log lines, debug included, go to this file.
    Log::initialise(file_);
    Log::set_level(LogLevel::debug);
}

std::string LogCapture::text() const {
    return read_text(file_);
}

// Rereads the whole file on each call, so lines written since the last check are seen.
bool LogCapture::contains(const std::string& needle) const {
    return text().find(needle) != std::string::npos;
}

int free_port() {
    // Below the kernel's ephemeral range: a port found free there could be taken,
    // before the test's server binds it, as the source port of any connection.
    static std::mutex lock;
    static std::mt19937 rng(std::random_device{}());
    int low = 32768;
    // Reads the start of the ephemeral range; if the file cannot be read, low stays 32768.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    std::lock_guard<std::mutex> hold(lock);
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With low = 32768 the candidate is 10000 + rng() % 22768, i.e. 10000..32767; when the
        // range starts at 12000 or lower, port 0 lets the kernel choose.
        addr.sin_port = htons(low > 12000 ? static_cast<std::uint16_t>(10000 + rng() % (low - 10000)) : 0);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        socklen_t len = sizeof addr;
        if (bound) ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        // The socket is closed first, so the port is free, not reserved; a failed bind moves on to
        // another candidate.
        if (bound) return ntohs(addr.sin_port);
    }
    throw std::runtime_error("no free port on 127.0.0.1");
}

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // Copies the buffer that BIO_get_mem_data exposes without copying, so the text outlives the
    // BIO.
    return std::string(data, static_cast<std::size_t>(n));
}

TestKeys make_keys() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("test key generation failed");
    // Version 2 means X.509 v3; the certificate is valid for one hour from now and is signed with
    // its own key.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("lantrove-test"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key.get(), EVP_sha256());

    TestKeys keys;
    std::unique_ptr<BIO, BioFree> a(BIO_new(BIO_s_mem())), b(BIO_new(BIO_s_mem())), c(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(a.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_X509(b.get(), cert.get());
    PEM_write_bio_PUBKEY(c.get(), key.get());
    keys.private_key_pem = bio_text(a.get());
    keys.certificate_pem = bio_text(b.get());
    keys.public_key_pem = bio_text(c.get());
    return keys;
}

}  // namespace

const TestKeys& test_keys() {
    // Initialised once per process, even under concurrent first calls, so key generation runs
    // once.
    static const TestKeys keys = make_keys();
    return keys;
}

bool verify_rs256(const std::string& jwt, const std::string& public_key_pem, std::string* header_json,
                  std::string* claims_json) {
    const auto first = jwt.find('.');
    // For "aa.bb.cc", first = 2 and second = 5: the signing input is "aa.bb" and the signature
    // part is "cc".
    const auto second = jwt.find('.', first == std::string::npos ? 0 : first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    const std::string signing_input = jwt.substr(0, second);
    const auto header = fernet::b64url_decode(jwt.substr(0, first));
    const auto claims = fernet::b64url_decode(jwt.substr(first + 1, second - first - 1));
    const auto signature = fernet::b64url_decode(jwt.substr(second + 1));
    if (!header || !claims || !signature) return false;
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return false;
    const bool ok =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                         signature->size(), reinterpret_cast<const unsigned char*>(signing_input.data()),
                         signing_input.size()) == 1;
    // On failure the caller's strings are left as they were.
    if (ok) {
        if (header_json) *header_json = *header;
        if (claims_json) *claims_json = *claims;
    }
    return ok;
}

}  // namespace lantrove::testing
