// libcurl behind one function; see http.h for the promises it keeps.
#include "net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "net/transport.h"

namespace ostrel::net {

namespace {

// These deleters let unique_ptr free each curl handle, list, MIME form and file on every return
// path out of perform.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// call_once keeps curl_global_init to a single run even when the first requests start on several
// threads at once. http_request calls this before any handle is made.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII only and independent of the locale, so header names and schemes compare the same
// everywhere.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Trailing CR and LF are also cut because the header lines curl passes end in "\r\n".
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// State shared with the curl callbacks of one transfer.
struct Transfer {
    HttpResponse* response = nullptr;
    std::FILE* file = nullptr;
    // Limit on body bytes accepted across all write callbacks of the transfer.
    std::size_t max_bytes = 0;
    std::size_t received = 0;
    bool too_large = false;
    bool truncate = false;  // keep the first max_bytes and stop reading
    bool write_failed = false;
};

// Each chunk is checked against the limit before it is accepted. With max_bytes 100, 90 bytes
// received and a chunk of 20, the total would be 110. A truncating in-memory transfer then keeps
// 10 more bytes and stops. Otherwise nothing of the chunk is kept and the transfer fails.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->received + n > t->max_bytes) {
        if (t->truncate && !t->file) t->response->body.append(data, t->max_bytes - t->received);
        t->too_large = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    t->received += n;
    if (t->file) {
        // A short write marks the failure so that perform can report a write error instead of a
        // network one.
        if (std::fwrite(data, 1, n, t->file) != n) {
            t->write_failed = true;
            return 0;
        }
    } else {
        t->response->body.append(data, n);
    }
    return n;
}

// curl calls this for every header line, including each status line and the blank line ending a
// header block; the blank line has no colon and is dropped. At most 500 headers are kept, and
// further ones are ignored.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    // A new status line (redirect, 100 Continue): keep only the final answer's headers.
    if (line.rfind("HTTP/", 0) == 0) {
        t->response->headers.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && t->response->headers.size() < 500)
        t->response->headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                          std::string(trim_blanks(line.substr(colon + 1))));
    return n;
}

// Sorts curl's result codes into the error kinds callers see. Anything not listed, such as
// resolve, connect or timeout failures, counts as Network.
ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return ErrorKind::Tls;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return ErrorKind::Argument;
        case CURLE_FILESIZE_EXCEEDED:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_BAD_CONTENT_ENCODING:
            return ErrorKind::Protocol;
        default:
            return ErrorKind::Network;
    }
}

std::string scheme_of(std::string_view url) {
    auto p = url.find("://");
    if (p == std::string_view::npos) return "";
    std::string s;
    for (char c : url.substr(0, p)) s.push_back(lower(c));
    return s;
}

// Loopback addresses never go through a proxy from the environment.
std::string no_proxy_list() {
    std::string list = "127.0.0.1,localhost,::1";
    for (const char* var : {"NO_PROXY", "no_proxy"}) {
        const char* v = std::getenv(var);
        if (v && *v) return std::string(v) + "," + list;
    }
    return list;
}

bool has_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

}  // namespace

// Returns the first header with a case-insensitive name match. An absent header and an empty value
// both give "".
std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return "";
}

// Parses with curl's own URL parser, so the host is judged exactly as curl would connect. A URL
// without a host gives nothing. Only the scheme is lowercased.
std::optional<UrlTarget> url_target(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlTarget target;
    for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &target.scheme}, std::pair{CURLUPART_HOST, &target.host}}) {
        char* text = nullptr;
        if (curl_url_get(u.get(), part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
        *out = text;
        curl_free(text);
    }
    std::transform(target.scheme.begin(), target.scheme.end(), target.scheme.begin(), lower);
    return target;
}

// Replaces each occurrence of each non-empty secret with "***": text "a=tok&b=tok" with secret
// "tok" gives "a=***&b=***". Empty secrets are skipped because an empty search matches at every
// position. The search resumes just past the inserted stars.
std::string censor(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (auto p = text.find(secret); p != std::string::npos; p = text.find(secret, p + 3))
            text.replace(p, secret.size(), "***");
    }
    return text;
}

// Keeps letters, digits, "-._~" and any byte in also_keep. Every other byte becomes %XX in
// uppercase hex, so "a b" gives "a%20b" (never "+") and the UTF-8 bytes of "é" give "%C3%A9".
std::string url_encode(std::string_view text, std::string_view also_keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || also_keep.find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Keeps the order of the list, duplicates included: {q:"a b", n:"1"} gives "q=a%20b&n=1".
std::string form_encode(const ParamList& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        if (!out.empty()) out.push_back('&');
        out += url_encode(k);
        out.push_back('=');
        out += url_encode(v);
    }
    return out;
}

std::string with_query(std::string url, const ParamList& params) {
    if (params.empty()) return url;
    auto hash = url.find('#');
    std::string fragment;
    if (hash != std::string::npos) {
        fragment = url.substr(hash);
        url.erase(hash);
    }
    url.push_back(url.find('?') == std::string::npos ? '?' : '&');
    return url + form_encode(params) + fragment;
}

namespace {

std::mutex g_exempt_mutex;
// Entries are exact "ip:port" texts compared against ip_text output. An IPv6 entry is written
// without brackets, as "::1:8443".
std::vector<std::string> g_exempt;

bool v4_public(const unsigned char* b) {
    const std::uint32_t a = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    struct Net {
        std::uint32_t base;
        int bits;
    };
    static constexpr Net blocked[] = {
        {0x00000000, 8},   // "this network", unspecified
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // shared address space (carrier-grade NAT)
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local
        {0xAC100000, 12},  // private
        {0xC0000000, 24},  // IETF protocol assignments
        {0xC0000200, 24},  // documentation
        {0xC0A80000, 16},  // private
        {0xC6120000, 15},  // benchmarking
        {0xC6336400, 24},  // documentation
        {0xCB007100, 24},  // documentation
        {0xE0000000, 3},   // multicast, reserved, broadcast
    };
    for (const auto& n : blocked)
        if ((a >> (32 - n.bits)) == (n.base >> (32 - n.bits))) return false;
    return true;
}

bool v6_public(const unsigned char* b) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4-mapped address (::ffff:a.b.c.d) is judged by its embedded IPv4 address, so a mapped
    // private address is refused too.
    if (std::equal(b, b + 12, mapped)) return v4_public(b + 12);
    bool zero_prefix = std::all_of(b, b + 15, [](unsigned char c) { return c == 0; });
    if (zero_prefix && (b[15] == 0 || b[15] == 1)) return false;  // unspecified, loopback
    if (std::all_of(b, b + 12, [](unsigned char c) { return c == 0; })) return false;  // IPv4-compatible (deprecated)
    if (b[0] == 0xff) return false;                                    // multicast
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;           // link-local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;           // site-local (deprecated)
    if ((b[0] & 0xfe) == 0xfc) return false;                           // unique local
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) return false;  // NAT64 can reach private v4
    return true;
}

// Gives the numeric text of an IPv4 or IPv6 socket address. Any other family gives "", and
// resolve_public skips such entries.
std::string ip_text(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

bool exempt(const std::string& ip, long port) {
    std::lock_guard lock(g_exempt_mutex);
    std::string key = ip + ":" + std::to_string(port);
    return std::find(g_exempt.begin(), g_exempt.end(), key) != g_exempt.end();
}

// Host and port come from the URL; address is the one checked IP that perform pins the connection
// to.
struct Hop {
    std::string host;  // as in the URL, without brackets
    long port = 0;
    std::string address;  // the one address connected to
};

// Resolves the URL's host once and picks its first public address.
Result<Hop> resolve_public(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return make_error(ErrorKind::Argument, "malformed URL");
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
        std::string out = text;
        curl_free(text);
        return out;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return make_error(ErrorKind::Argument, "malformed URL");
    std::string sch;
    for (char c : *scheme) sch.push_back(lower(c));
    if (sch != "http" && sch != "https") return make_error(ErrorKind::Argument, "unsupported URL scheme");
    Hop hop;
    hop.host = *host;
    if (hop.host.size() > 2 && hop.host.front() == '[' && hop.host.back() == ']')
        hop.host = hop.host.substr(1, hop.host.size() - 2);
    try {
        hop.port = std::stol(*port);
    } catch (const std::exception&) {
        return make_error(ErrorKind::Argument, "malformed URL");
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(hop.host.c_str(), nullptr, &hints, &found); rc != 0)
        return make_error(ErrorKind::Network, "could not resolve host: " + hop.host + " (" + gai_strerror(rc) + ")");
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    std::string refused;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        std::string ip = ip_text(ai->ai_addr);
        if (ip.empty()) continue;
        if (is_public_ip(ip) || exempt(ip, hop.port)) {
            hop.address = ip;
            return hop;
        }
        if (refused.empty()) refused = ip;
    }
    return make_error(ErrorKind::Argument,
                      "refused: " + hop.host + " is not a public address" + (refused == hop.host ? "" : " (" + refused + ")"));
}

Result<HttpResponse> perform(const HttpRequest& request, const Hop* pinned, std::string* redirect_to);

// Resolves and checks every hop again, because a redirect may lead to another host. Redirects are
// followed here, not by curl. All hops share one deadline, counted from the start.
Result<HttpResponse> perform_public(const HttpRequest& original) {
    constexpr int kMaxRedirects = 5;
    const auto deadline = std::chrono::steady_clock::now() + original.timeout;
    HttpRequest request = original;
    for (int hop_index = 0;; ++hop_index) {
        auto hop = resolve_public(request.url);
        if (!hop) return make_error(hop.error().kind, censor(hop.error().text, request.secrets));
        // Time left is measured after resolution, so lookups use up the shared deadline too.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return make_error(ErrorKind::Network, "timed out");
        request.timeout = left;
        std::string next;
        auto answer = perform(request, &*hop, original.follow_redirects ? &next : nullptr);
        if (!answer) return answer;
        long status = answer->status;
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // A redirect status without a Location is returned as the answer itself.
        if (!original.follow_redirects || !redirect || next.empty()) return answer;
        // Hop 0 is the original request, so at most 5 redirects are followed and 6 requests made
        // before this error.
        if (hop_index >= kMaxRedirects) return make_error(ErrorKind::Protocol, "too many redirects");
        // Every hop must keep the original scheme, so an https request can never continue over
        // http.
        if (scheme_of(next) != scheme_of(original.url))
            return make_error(ErrorKind::Protocol, "redirect to another scheme refused");
        request.url = next;
        // As browsers do: 303 (and 301/302 after a POST) continue as a GET without a body.
        if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
            request.method = "GET";
            request.body.clear();
            request.content_type.clear();
            request.parts.clear();
        }
    }
}

}  // namespace

// Takes only address literals; any host name gives false.
bool is_public_ip(std::string_view ip) {
    std::string text(ip);
    unsigned char buf[16];
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) return v4_public(buf);
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return v6_public(buf);
    return false;
}

// Replaces the whole exemption list at once.
void set_public_only_exemptions(std::vector<std::string> ip_ports) {
    std::lock_guard lock(g_exempt_mutex);
    g_exempt = std::move(ip_ports);
}

namespace {
std::mutex g_remote_mutex;
std::vector<std::string> g_remote_prefixes;
}  // namespace

void set_treated_as_remote(std::vector<std::string> url_prefixes) {
    std::lock_guard lock(g_remote_mutex);
    g_remote_prefixes = std::move(url_prefixes);
}

// A URL is local when its host is a loopback host and the URL text does not begin with any prefix
// set by set_treated_as_remote. The prefix test is case-sensitive and textual.
bool is_local_url(const std::string& url) {
    auto target = url_target(url);
    if (!target || !is_loopback_host(target->host)) return false;
    std::lock_guard lock(g_remote_mutex);
    for (const auto& prefix : g_remote_prefixes)
        if (url.rfind(prefix, 0) == 0) return false;
    return true;
}

Result<HttpResponse> http_request(const HttpRequest& request) {
    global_init();
    // Public-only requests go through the pinned, hop-by-hop path. All others let curl resolve the
    // host and follow redirects itself.
    if (request.public_only) return perform_public(request);
    return perform(request, nullptr, nullptr);
}

namespace {

Result<HttpResponse> perform(const HttpRequest& request, const Hop* pinned, std::string* redirect_to) {
    // Every error text passes through censor, so request.secrets never appear in returned
    // messages.
    auto fail = [&](ErrorKind kind, std::string text) {
        return make_error(kind, censor(std::move(text), request.secrets));
    };

    std::string scheme = scheme_of(request.url);
    if (scheme != "http" && scheme != "https") return fail(ErrorKind::Argument, "unsupported URL scheme");

    CurlPtr curl(curl_easy_init());
    if (!curl) return fail(ErrorKind::Network, "cannot start an HTTP transfer");
    CURL* c = curl.get();

    HttpResponse response;
    Transfer transfer;
    transfer.response = &response;
    transfer.max_bytes = request.max_response_bytes;
    transfer.truncate = request.truncate_body;

    FilePtr file;
    if (!request.download_to.empty()) {
        // "wb" empties an existing file at that path before anything is received.
        file.reset(std::fopen(request.download_to.c_str(), "wb"));
        if (!file) return fail(ErrorKind::Argument, "cannot write " + request.download_to.string());
        // Large downloads go to disk in 1 MiB writes.
        std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 20);
        transfer.file = file.get();
    }
    // Closes the file before removing it, and ignores removal errors.
    auto remove_download = [&] {
        if (!request.download_to.empty()) {
            file.reset();
            std::error_code ec;
            std::filesystem::remove(request.download_to, ec);
        }
    };

    // Set first, so the buffer holds curl's detailed message for any failure of this transfer.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Stops curl from using signals, which a multithreaded process needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl itself ignores SSL_CERT_FILE; honour it like OpenSSL does.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    std::string no_proxy = no_proxy_list();
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    SlistPtr connect_to;
    if (pinned) {
        // The checked address, and no other: no second lookup, no proxy.
        std::string addr = pinned->address.find(':') != std::string::npos ? "[" + pinned->address + "]" : pinned->address;
        std::string host = pinned->host.find(':') != std::string::npos ? "[" + pinned->host + "]" : pinned->host;
        std::string port = std::to_string(pinned->port);
        connect_to.reset(curl_slist_append(nullptr, (host + ":" + port + ":" + addr + ":" + port).c_str()));
        curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    } else if (request.follow_redirects) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        // Redirects may use only the request's own scheme, matching the public-only rule.
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }

    // At least 1 ms, because a zero timeout means no timeout at all in curl.
    long timeout_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    if (request.timeout_kind == TimeoutKind::Total) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    } else {
        // The idle limit aborts when fewer than 1 byte per second arrive for the whole period:
        // 30000 ms gives 30 seconds, and 1500 ms gives 1 second.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout_ms / 1000));
    }
    // Lets curl refuse early when the server announces a larger size. It is skipped when
    // truncating, because then a part of a larger body is wanted.
    if (!request.truncate_body)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);

    SlistPtr header_list;
    // Keeps the list head owned by header_list. release() avoids freeing the list being extended.
    // A failed append drops that one line and keeps the old list.
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (next) {
            (void)header_list.release();
            header_list.reset(next);
        }
    };
    for (const auto& [name, value] : request.headers) {
        // A header line must not smuggle another one in.
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            return fail(ErrorKind::Argument, "invalid header " + name);
        add_header(name + ": " + value);
    }
    // No "100-continue" round trip before larger bodies.
    if (!has_header(request.headers, "Expect")) add_header("Expect:");

    MimePtr mime;
    const std::string& method = request.method;
    bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
    // Parts take precedence over body. When parts are given, body and content_type are ignored.
    if (!request.parts.empty()) {
        mime.reset(curl_mime_init(c));
        for (const auto& part : request.parts) {
            curl_mimepart* p = curl_mime_addpart(mime.get());
            curl_mime_name(p, part.name.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
            if (!part.file_name.empty()) curl_mime_filename(p, part.file_name.c_str());
            if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (!request.body.empty() || body_method) {
        if (!request.content_type.empty() && !has_header(request.headers, "Content-Type"))
            add_header("Content-Type: " + request.content_type);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

    CURLcode rc = curl_easy_perform(c);
    // A response cut at the limit on purpose counts as success, carrying the first max_bytes
    // bytes.
    if (rc == CURLE_WRITE_ERROR && transfer.too_large && transfer.truncate && !file) rc = CURLE_OK;
    if (rc != CURLE_OK) {
        remove_download();
        if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return fail(ErrorKind::Protocol,
                        "response larger than " + std::to_string(request.max_response_bytes) + " bytes");
        if (transfer.write_failed)
            return fail(ErrorKind::Argument, "cannot write " + request.download_to.string());
        // Prefers curl's detailed message and falls back to the generic text for the code.
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return fail(kind_of(rc), text);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (redirect_to) {
        char* next = nullptr;
        // Available because curl's own following is off on this path. It holds the Location that
        // perform_public follows next.
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) *redirect_to = next;
    }
    if (file) {
        // A failed flush deletes the partial file and reports a write error.
        bool flushed = std::fflush(file.get()) == 0;
        if (!flushed) {
            remove_download();
            return fail(ErrorKind::Argument, "cannot write " + request.download_to.string());
        }
        file.reset();
        // When response.success() is false the downloaded file is removed, but the response itself
        // is still returned.
        if (!response.success()) remove_download();
    }
    return response;
}

}  // namespace

Result<HttpResponse> http_get(const std::string& url, const ParamList& query,
                              std::chrono::milliseconds timeout, const HeaderList& headers,
                              const std::vector<std::string>& secrets) {
    HttpRequest r;
    r.method = "GET";
    // Query parameters are encoded into the URL. Secrets serve only to censor error texts.
    r.url = with_query(url, query);
    r.headers = headers;
    r.timeout = timeout;
    r.secrets = secrets;
    return http_request(r);
}

Result<HttpResponse> http_post_json(const std::string& url, std::string json_body,
                                    std::chrono::milliseconds timeout, const HeaderList& headers,
                                    const std::vector<std::string>& secrets) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = headers;
    r.body = std::move(json_body);
    // Used as Content-Type only when headers carry no Content-Type of their own.
    r.content_type = "application/json";
    r.timeout = timeout;
    r.secrets = secrets;
    return http_request(r);
}

Result<HttpResponse> http_post_form(const std::string& url, const ParamList& fields,
                                    std::chrono::milliseconds timeout, const HeaderList& headers,
                                    const std::vector<std::string>& secrets) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = headers;
    r.body = form_encode(fields);
    r.content_type = "application/x-www-form-urlencoded";
    r.timeout = timeout;
    r.secrets = secrets;
    return http_request(r);
}

Result<HttpResponse> http_post_multipart(const std::string& url, std::vector<MultipartPart> parts,
                                         std::chrono::milliseconds timeout, const HeaderList& headers,
                                         const std::vector<std::string>& secrets) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = headers;
    r.parts = std::move(parts);
    r.timeout = timeout;
    r.secrets = secrets;
    return http_request(r);
}

// Downloads to a file with an idle timeout rather than a total one, and follows redirects.
// Truncation stays off, so a body over max_bytes fails and its file is deleted.
Result<HttpResponse> http_download(const std::string& url, const std::filesystem::path& destination,
                                   std::chrono::milliseconds idle_timeout, std::size_t max_bytes,
                                   const HeaderList& headers) {
    HttpRequest r;
    r.method = "GET";
    r.url = url;
    r.headers = headers;
    r.timeout = idle_timeout;
    r.timeout_kind = TimeoutKind::Idle;
    r.max_response_bytes = max_bytes;
    r.follow_redirects = true;
    r.download_to = destination;
    return http_request(r);
}

}  // namespace ostrel::net
