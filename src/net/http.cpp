// libcurl behind one function; see http.h for the promises it keeps.
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

namespace ostrel::net {

namespace {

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

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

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
    std::size_t max_bytes = 0;
    std::size_t received = 0;
    bool too_large = false;
    bool write_failed = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->received + n > t->max_bytes) {
        t->too_large = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    t->received += n;
    if (t->file) {
        if (std::fwrite(data, 1, n, t->file) != n) {
            t->write_failed = true;
            return 0;
        }
    } else {
        t->response->body.append(data, n);
    }
    return n;
}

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

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return "";
}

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

std::string censor(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (auto p = text.find(secret); p != std::string::npos; p = text.find(secret, p + 3))
            text.replace(p, secret.size(), "***");
    }
    return text;
}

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

Result<HttpResponse> http_request(const HttpRequest& request) {
    global_init();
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

    FilePtr file;
    if (!request.download_to.empty()) {
        file.reset(std::fopen(request.download_to.c_str(), "wb"));
        if (!file) return fail(ErrorKind::Argument, "cannot write " + request.download_to.string());
        // Large downloads go to disk in 1 MiB writes.
        std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 20);
        transfer.file = file.get();
    }
    auto remove_download = [&] {
        if (!request.download_to.empty()) {
            file.reset();
            std::error_code ec;
            std::filesystem::remove(request.download_to, ec);
        }
    };

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl itself ignores SSL_CERT_FILE; honour it like OpenSSL does.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    std::string no_proxy = no_proxy_list();
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    if (request.follow_redirects) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }

    long timeout_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    if (request.timeout_kind == TimeoutKind::Total) {
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    } else {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout_ms / 1000));
    }
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));

    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);

    SlistPtr header_list;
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
    if (rc != CURLE_OK) {
        remove_download();
        if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return fail(ErrorKind::Protocol,
                        "response larger than " + std::to_string(request.max_response_bytes) + " bytes");
        if (transfer.write_failed)
            return fail(ErrorKind::Argument, "cannot write " + request.download_to.string());
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return fail(kind_of(rc), text);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (file) {
        bool flushed = std::fflush(file.get()) == 0;
        if (!flushed) {
            remove_download();
            return fail(ErrorKind::Argument, "cannot write " + request.download_to.string());
        }
        file.reset();
        if (!response.success()) remove_download();
    }
    return response;
}

Result<HttpResponse> http_get(const std::string& url, const ParamList& query,
                              std::chrono::milliseconds timeout, const HeaderList& headers,
                              const std::vector<std::string>& secrets) {
    HttpRequest r;
    r.method = "GET";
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
