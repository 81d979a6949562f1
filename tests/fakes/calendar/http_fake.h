// The common part of the in-process fakes of outside web services: one
// cpp-httplib server on 127.0.0.1 (ephemeral port) and a record of every
// request it answered.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testfakes {

struct RecordedRequest {
    std::string method;
    std::string path;                                  // decoded
    std::multimap<std::string, std::string> query;     // query, or the form fields of a POST
    std::map<std::string, std::string> headers;        // names lower-cased
    std::string param(const std::string& name) const;  // "" when absent
    std::string header(const std::string& lower_name) const;
};

class HttpFake {
  public:
    HttpFake();
    virtual ~HttpFake();
    HttpFake(const HttpFake&) = delete;
    HttpFake& operator=(const HttpFake&) = delete;

    std::string base_url() const;  // "http://127.0.0.1:<port>"
    std::vector<RecordedRequest> requests(const std::string& path_prefix = "") const;
    void clear_requests();
    // Stops listening; later requests are refused at connect. Idempotent.
    void stop();
    // Answers `status` with a JSON body (for the subclasses' handlers).
    static void send_json(httplib::Response& res, int status, const std::string& json);

  protected:
    // Subclasses register their routes, then call start().
    httplib::Server& server() { return *server_; }
    void start();
    RecordedRequest record(const httplib::Request& req);
    mutable std::mutex mu_;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::vector<RecordedRequest> requests_;
};

}  // namespace testfakes
