// Plays the proxy's main thread (and the user's browser) for tests of the
// user authorisation channel: takes token requests off REQUEST_QUEUE and
// answers them the way the handler says.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lantrove/oauth2.h"

namespace lantrove::testing {

// GET without following redirects; status and Location / body.
struct GetResult {
    int status = 0;
    std::string location;
    std::string body;
};
GetResult http_get(const std::string& url);
// Follows the provider's /authorize redirect like a browser would and returns where it points.
std::string browse_to_redirect(const std::string& permission_url);
// Delivers the redirect to a local receiver, retrying while it starts; the page served.
std::string deliver_redirect(const std::string& redirect_url);

class AuthDriver {
  public:
    using Handler = std::function<void(const TokenRequestPtr&)>;
    explicit AuthDriver(Handler handler);
    ~AuthDriver();
    int markers_seen() const { return markers_; }
    std::vector<TokenRequestPtr> expired_seen() const;

    // Handlers for the common modes.
    static Handler paste_redirect();  // like --external-auth: fill response_url
    static Handler local_server();    // like --local-server-auth, plus a browser
    static Handler hand_back();       // device flow: answer at once

  private:
    Handler handler_;
    std::atomic<bool> stop_{false};
    std::atomic<int> markers_{0};
    mutable std::mutex mutex_;
    std::vector<TokenRequestPtr> expired_;
    std::thread thread_;
};

}  // namespace lantrove::testing
