// The dashboard's HTTP server: the API of the route table, the index page and
// the static interface, behind the protections every local server needs (no
// foreign Host, no cross-site state change, JSON only where JSON is expected).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace ostrel::dashboard {

// Environment variable naming a folder to serve the interface from instead
// of the copy built into the executable (interface work without a rebuild).
inline constexpr const char* kStaticDirVariable = "OSTREL_STATIC_DIR";

// A file of the interface: its bytes and its modification time in whole seconds.
struct StaticFile {
    std::string data;
    long long mtime = 0;
};
std::optional<StaticFile> static_file(const std::string& relative_path);

// The index page with the script reference's version set to app.js's mtime.
std::string rewrite_index(const std::string& html, long long app_js_mtime);

class Server {
  public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds host:port (port 0: any free port); false when the address is taken.
    bool bind(const std::string& host, int port);
    int port() const;
    // Serves until stop() (blocking).
    void serve();
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The launcher's dashboard mode: serves on dashboard.host:dashboard.port and,
// when asked, opens the browser after 1.5 s. Returns the exit status.
int run_server(bool open_browser);

}  // namespace ostrel::dashboard
