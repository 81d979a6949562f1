/*
 * Provides the test-side browser and the thread that answers token requests. http_get and its two
 * wrappers make single GETs that never follow redirects. AuthDriver runs a background thread that
 * pulls items from request_queue(), counts markers, sets expired requests aside and hands every
 * other request to a handler. The three stock handlers reply on response_queue() in different
 * ways: filling response_url, flagging local-server auth while a browser runs in the background,
 * or returning the request unchanged.
 */
#include "auth_driver.h"

#include <chrono>

#include <httplib.h>

namespace lantrove::testing {

GetResult http_get(const std::string& url) {
    // http://host:port/path?query
    const auto scheme_end = url.find("://");
    const auto path_start = url.find_first_of("/?", scheme_end + 3);
    const std::string origin = url.substr(0, path_start);
    std::string target = path_start == std::string::npos ? "/" : url.substr(path_start);
    // A bare query such as "?x=1" becomes "/?x=1", so the target always starts with a path.
    if (target.front() == '?') target = std::string("/").append(target);
    httplib::Client client(origin);
    client.set_follow_location(false);
    client.set_connection_timeout(std::chrono::seconds(2));
    auto res = client.Get(target);
    GetResult out;
    // When the connection fails, status stays 0; deliver_redirect treats 0 as "not listening yet".
    if (!res) return out;
    out.status = res->status;
    out.location = res->get_header_value("Location");
    out.body = res->body;
    return out;
}

std::string browse_to_redirect(const std::string& permission_url) {
    return http_get(permission_url).location;
}

std::string deliver_redirect(const std::string& redirect_url) {
    // Makes up to 100 attempts 50 ms apart, so it gives up after roughly five seconds plus request
    // time and returns an empty string.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto res = http_get(redirect_url);
        if (res.status != 0) return res.body;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

AuthDriver::AuthDriver(Handler handler) : handler_(std::move(handler)) {
    thread_ = std::thread([this] {
        while (!stop_) {
            // The 50 ms timeout lets the loop recheck stop_, so the destructor's join returns soon
            // after stop_ is set.
            auto item = request_queue().get(std::chrono::milliseconds(50));
            if (!item) continue;
            if (std::holds_alternative<QueueMarker>(*item)) {
                ++markers_;
                continue;
            }
            auto request = std::get<TokenRequestPtr>(*item);
            // Expired requests never reach the handler; they are only stored for expired_seen().
            if (request->expired) {
                std::lock_guard lock(mutex_);
                expired_.push_back(request);
                continue;
            }
            handler_(request);
        }
    });
}

AuthDriver::~AuthDriver() {
    stop_ = true;
    thread_.join();
}

std::vector<TokenRequestPtr> AuthDriver::expired_seen() const {
    std::lock_guard lock(mutex_);
    return expired_;
}

AuthDriver::Handler AuthDriver::paste_redirect() {
    return [](const TokenRequestPtr& request) {
        // Answers with a copy, so the original request object is left unchanged.
        auto answer = std::make_shared<TokenRequest>(*request);
        answer->response_url = browse_to_redirect(request->permission_url);
        response_queue()->put(answer);
    };
}

AuthDriver::Handler AuthDriver::local_server() {
    return [](const TokenRequestPtr& request) {
        // The same request object is flagged and sent back. The detached browser thread that
        // follows retries inside deliver_redirect, so it tolerates a receiver that is not yet
        // listening.
        request->local_server_auth = true;
        response_queue()->put(request);
        // The browser: sign in at the provider, then follow its redirect to the receiver.
        std::thread([url = request->permission_url] { deliver_redirect(browse_to_redirect(url)); }).detach();
    };
}

AuthDriver::Handler AuthDriver::hand_back() {
    return [](const TokenRequestPtr& request) { response_queue()->put(request); };
}

}  // namespace lantrove::testing
