// The one HTTP(S) client of Ostrel: a small libcurl wrapper for the model
// endpoint, the Telegram Bot API, calendar and OAuth endpoints, one-click
// unsubscribe and the update download.
//
// Every request verifies TLS certificates and host names (default CA paths,
// or SSL_CERT_FILE), speaks only http and https, follows no redirect unless
// asked to (and then never to another scheme), never raises signals and
// bounds the size of the answer. Transport failures come back as net::Error
// values; any HTTP status is a successful Result (the caller judges it).
//
// Secrets that sit in a URL (a bot token in the path) are listed in
// HttpRequest::secrets and are censored in every error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/result.h"

namespace ostrel::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using ParamList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kDefaultMaxResponseBytes = 64u * 1024u * 1024u;

// One part of a multipart/form-data body. A part with a file name is a file
// part ("filename" in its Content-Disposition); otherwise a plain field.
struct MultipartPart {
    std::string name;
    std::string data;
    std::string file_name;     // empty: a plain field
    std::string content_type;  // empty: curl's default for the kind of part
};

enum class TimeoutKind {
    Total,  // the whole exchange must finish within the time-out
    Idle,   // connect within the time-out, then fail only when no byte arrives for that long (downloads)
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    // Request body; sent when not empty or when the method is POST/PUT/PATCH.
    std::string body;
    // Content-Type of body; ignored for multipart (curl writes the boundary).
    std::string content_type;
    // When not empty: a multipart/form-data body (body and content_type unused).
    std::vector<MultipartPart> parts;
    std::chrono::milliseconds timeout{30000};
    TimeoutKind timeout_kind = TimeoutKind::Total;
    // Answers larger than this fail with ErrorKind::Protocol.
    std::size_t max_response_bytes = kDefaultMaxResponseBytes;
    // Follows at most 5 redirects, only to the scheme of url (https stays https).
    bool follow_redirects = false;
    // When set, the body is streamed into this file (truncated first) instead
    // of HttpResponse::body; the file is removed again on any failure and on a
    // status outside 200..299.
    std::filesystem::path download_to;
    // Texts censored ("***") in every error text (tokens inside the URL).
    std::vector<std::string> secrets;
    // For addresses taken from outside (a link in a stranger's mail): the
    // host is resolved once and the connection goes to that address, which
    // must be a public one (see is_public_ip); redirects (when followed) are
    // followed here, at most 5, each checked the same way; no proxy is used.
    bool public_only = false;
    // An answer longer than max_response_bytes is cut there instead of failing.
    bool truncate_body = false;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    HeaderList headers;  // of the final answer, names as sent

    bool success() const { return status >= 200 && status < 300; }
    // First header of that name (ASCII case-insensitive), or "".
    std::string header(std::string_view name) const;
};

// Performs one request. Errors: Network (connect, DNS, time-out, reset),
// Tls (handshake, certificate), Protocol (answer too large, broken HTTP),
// Argument (bad URL, a scheme other than http/https, a file that cannot be written).
Result<HttpResponse> http_request(const HttpRequest& request);

// Percent-encoding of one query or form component (RFC 3986 unreserved kept).
// `also_keep`: further characters left as they are ("/" for paths).
std::string url_encode(std::string_view text, std::string_view also_keep = {});
// "a=1&b=x%20y"
std::string form_encode(const ParamList& params);
// url + "?" (or "&" when url already has a query) + form_encode(params); url unchanged when params is empty.
std::string with_query(std::string url, const ParamList& params);

// Shorthands over http_request. `secrets` as in HttpRequest.
Result<HttpResponse> http_get(const std::string& url, const ParamList& query,
                              std::chrono::milliseconds timeout, const HeaderList& headers = {},
                              const std::vector<std::string>& secrets = {});
Result<HttpResponse> http_post_json(const std::string& url, std::string json_body,
                                    std::chrono::milliseconds timeout, const HeaderList& headers = {},
                                    const std::vector<std::string>& secrets = {});
Result<HttpResponse> http_post_form(const std::string& url, const ParamList& fields,
                                    std::chrono::milliseconds timeout, const HeaderList& headers = {},
                                    const std::vector<std::string>& secrets = {});
Result<HttpResponse> http_post_multipart(const std::string& url, std::vector<MultipartPart> parts,
                                         std::chrono::milliseconds timeout, const HeaderList& headers = {},
                                         const std::vector<std::string>& secrets = {});
// Streams a GET into `destination` (idle time-out); see HttpRequest::download_to.
Result<HttpResponse> http_download(const std::string& url, const std::filesystem::path& destination,
                                   std::chrono::milliseconds idle_timeout,
                                   std::size_t max_bytes = kDefaultMaxResponseBytes,
                                   const HeaderList& headers = {});

// Scheme (lower case) and host of a URL as a transfer reads them, an IPv6
// host in brackets; nullopt when the URL does not parse.
struct UrlTarget {
    std::string scheme;
    std::string host;
};
std::optional<UrlTarget> url_target(const std::string& url);

// True when the URL goes to this machine (a loopback host). Services found
// here are recorded as local and may see message text under
// privacy.local_only.
bool is_local_url(const std::string& url);

// Tests only: URLs starting with one of these count as not local although
// their host is a loopback address (a local stand-in for a remote service).
void set_treated_as_remote(std::vector<std::string> url_prefixes);

// False for loopback, private, link-local, shared (CGNAT), multicast,
// reserved and unspecified addresses, IPv4 ones mapped into IPv6 included;
// also for text that is not an IP address.
bool is_public_ip(std::string_view ip);

// Tests only: "ip:port" pairs that public_only requests may reach although
// the address is not public (a local stand-in for a sender's web server).
void set_public_only_exemptions(std::vector<std::string> ip_ports);

// Replaces every occurrence of each secret by "***".
std::string censor(std::string text, const std::vector<std::string>& secrets);

}  // namespace ostrel::net
