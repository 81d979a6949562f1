// libcurl adapter with RAII handles and a bounded response body.
#include "http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace lantrove::http {
namespace {

// Token and secret answers are a few kilobytes; refuse to buffer more than this.
constexpr std::size_t MAX_BODY = 8u * 1024u * 1024u;

// Frees the easy handle when the owning unique_ptr goes out of scope, including when perform
// throws.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// call_once makes curl_global_init run once per process, before the first easy handle is made,
// even when several threads call perform at once.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning fewer bytes than libcurl passed in makes it abort the transfer with a write error, so
// perform throws NetworkError. Example: with 100 bytes left under MAX_BODY, a 200-byte chunk
// returns 0.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() + n > MAX_BODY) return 0;  // aborts the transfer
    body->append(data, n);
    return n;
}

}  // namespace

HttpError::HttpError(long status_code, std::string response_body)
    : std::runtime_error(fmt::format("HTTP Error {}: {}", status_code, response_body)),
      status(status_code),
      body(std::move(response_body)) {}

Response perform(const Request& request) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw NetworkError("unable to create an HTTP client handle");
    // curl_slist_append returns the head of the list, which is the same pointer after the first
    // append. Calling release before reset keeps reset from freeing the list it is handed back. If
    // an append fails, the list built so far stays owned and is freed.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& h : request.headers) {
        curl_slist* next = curl_slist_append(headers.get(), h.c_str());
        if (!next) throw NetworkError("out of memory building HTTP headers");
        headers.release();
        headers.reset(next);
    }
    Response response;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Only http and https are allowed and redirects are not followed. NOSIGNAL keeps libcurl's
    // timeouts from using signals in a threaded process.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeout_seconds);
    // The connect timeout is capped at 60 seconds: a 300-second request connects within 60, a
    // 10-second one within 10.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min(request.timeout_seconds, 60L));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // The explicit size sends the whole body even if it holds NUL bytes. GET is libcurl's default,
    // and any other method is sent as a custom verb.
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.aws_sigv4) {
        curl_easy_setopt(c, CURLOPT_AWS_SIGV4, request.aws_sigv4->c_str());
        curl_easy_setopt(c, CURLOPT_USERNAME, request.aws_access_key.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, request.aws_secret_key.c_str());
    }
    // On failure the message is "strerror: detail", or just the strerror text when libcurl left
    // the buffer empty.
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        throw NetworkError(
            fmt::format("{}{}{}", curl_easy_strerror(rc), *error_buffer ? ": " : "", error_buffer));
    }
    // HTTP error statuses are returned here, not thrown.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

// Keeps unreserved bytes, turns spaces into '+' and percent-encodes every other byte in uppercase
// hex. Example: {"a b","x&y"} gives "a+b=x%26y".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    auto escape = [](const std::string& text) {
        std::string encoded;
        for (unsigned char ch : text) {
            if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                ch == '-' || ch == '_' || ch == '.' || ch == '~')
                encoded += static_cast<char>(ch);
            else if (ch == ' ')
                encoded += '+';
            else
                encoded += fmt::format("%{:02X}", ch);
        }
        return encoded;
    };
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += escape(name) + "=" + escape(value);
    }
    return out;
}

}  // namespace lantrove::http
