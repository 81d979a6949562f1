// The one libcurl adapter of the library: token endpoints, the device
// authorisation endpoint and AWS Secrets Manager.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lantrove::http {

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    long timeout_seconds = 600;
    // AWS Signature V4 ("aws:amz:<region>:<service>") with its key pair.
    std::optional<std::string> aws_sigv4;
    std::string aws_access_key;
    std::string aws_secret_key;
};

struct Response {
    long status = 0;
    std::string body;
};

// Transport failure (no answer at all): name resolution, refused, time-out.
class NetworkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An HTTP answer with status 400 or above, body kept for the caller.
class HttpError : public std::runtime_error {
  public:
    HttpError(long status, std::string body);
    long status;
    std::string body;
};

// Any status comes back; only transport failures throw.
Response perform(const Request& request);

// application/x-www-form-urlencoded body from pairs, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace lantrove::http
