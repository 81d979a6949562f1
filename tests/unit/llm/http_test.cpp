// The libcurl wrapper against a local cpp-httplib server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "net/http.h"
#include "support.h"

namespace {

using namespace ostrel::net;
using namespace std::chrono_literals;

// Runs a cpp-httplib server on a free loopback port in its own thread, with one route for each
// behaviour the client tests need. The constructor returns only once the listen loop is running.
// The destructor first wakes any /slow handler and then stops and joins.
class LocalServer {
  public:
    httplib::Server server;

    LocalServer() {
        server.set_keep_alive_timeout(1);
        server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            std::string out;
            // Echoes the query parameters the server decoded as "k=v;" pairs, and returns the raw
            // request target in X-Seen-Target so a test can check both the decoding and the
            // encoding on the wire.
            for (const auto& [k, v] : req.params) out += k + "=" + v + ";";
            res.set_header("X-Seen-Target", req.target);
            res.set_content(out, "text/plain");
        });
        server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            // The reply reports the Content-Type, then any form fields, then any multipart parts
            // as part:name[filename|type]=content. The raw body is added only when nothing was
            // parsed into params or files, which is what happens for a JSON body.
            std::string out = "type=" + req.get_header_value("Content-Type") + ";";
            for (const auto& [k, v] : req.params) out += k + "=" + v + ";";
            for (const auto& [k, f] : req.files)
                out += "part:" + k + "[" + f.filename + "|" + f.content_type + "]=" + f.content + ";";
            if (req.files.empty() && req.params.empty()) out += "body=" + req.body;
            res.set_content(out, "text/plain");
        });
        server.Get("/status/404", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("nope", "text/plain");
        });
        server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(5000, 'b'), "application/octet-stream");
        });
        server.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
            // Writes five 1000-byte chunks, 5000 bytes in all, as a chunked reply, so the total
            // length is never announced up front in a Content-Length.
            res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
                std::string chunk(1000, 'c');
                for (int i = 0; i < 5; ++i) sink.write(chunk.data(), chunk.size());
                sink.done();
                return true;
            });
        });
        server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mu);
            // Holds the request until the destructor sets stopping, or for 10 s at most, so any
            // client with a shorter timeout sees a hang.
            cv.wait_for(lock, 10s, [this] { return stopping; });
            res.set_content("late", "text/plain");
        });
        server.Get("/redirect-http", [this](const httplib::Request&, httplib::Response& res) {
            // The redirect target is an absolute URL on this same server, with a query that /echo
            // reflects back.
            res.set_redirect(url("/echo?via=redirect"));
        });
        server.Get("/redirect-other-scheme", [](const httplib::Request&, httplib::Response& res) {
            // Sends a redirect that changes the scheme away from http.
            res.set_redirect("ftp://127.0.0.1/file");
        });
        // The port is picked at bind time and kept so url() can build addresses before the listen
        // thread starts.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // stop() before the listen loop runs would be lost; wait for it.
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    // Sets stopping under mu before notifying, so a /slow handler either sees the flag in its
    // predicate or is woken, and never sleeps through the notify. Without this, stop() and join()
    // could wait out the full 10 s.
    ~LocalServer() {
        {
            std::lock_guard lock(mu);
            stopping = true;
        }
        cv.notify_all();
        server.stop();
        thread.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    int port = 0;
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu and read only by the /slow handler's wait predicate.
    bool stopping = false;
};

// Each test gets a fresh server and port, so nothing carries over between tests.
class Http : public ::testing::Test {
  protected:
    LocalServer srv;
};

TEST_F(Http, QueryParametersAreEncoded) {
    auto r = http_get(srv.url("/echo"), {{"offset", "-5"}, {"q", "a b&c=d/é"}}, 5s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "offset=-5;q=a b&c=d/é;");
    // The header lookup is case-insensitive here. The target shows the percent-encoding byte by
    // byte: space becomes %20, & becomes %26, = becomes %3D, / becomes %2F and é becomes its two
    // UTF-8 bytes %C3%A9. The "-5" value is left unescaped.
    EXPECT_EQ(r->header("x-seen-target"), "/echo?offset=-5&q=a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(r->header("Content-Type"), "text/plain");

    // A URL that already has a query gets "&", and the new pair is placed before the "#frag"
    // fragment. An empty parameter list leaves the URL exactly as it was.
    EXPECT_EQ(with_query("http://h/p?x=1#frag", {{"y", "2"}}), "http://h/p?x=1&y=2#frag");
    EXPECT_EQ(with_query("http://h/p", {}), "http://h/p");
    // Unreserved characters pass through unchanged. A space becomes %20 rather than "+", and a
    // literal "+" is escaped to %2B.
    EXPECT_EQ(url_encode("AZaz09-._~ +"), "AZaz09-._~%20%2B");
}

TEST_F(Http, BodiesOfEachKind) {
    auto json = http_post_json(srv.url("/echo"), R"({"a":1})", 5s);
    ASSERT_TRUE(json) << json.error().text;
    EXPECT_EQ(json->body, "type=application/json;body={\"a\":1}");

    // The value "x&y=z" comes back intact as one field, which shows the client escaped & and = in
    // the form body.
    auto form = http_post_form(srv.url("/echo"), {{"chat_id", "42"}, {"text", "x&y=z"}}, 5s);
    ASSERT_TRUE(form) << form.error().text;
    EXPECT_EQ(form->body, "type=application/x-www-form-urlencoded;chat_id=42;text=x&y=z;");

    // The first part has an empty filename and type, so the server sees it as a plain field. The
    // document's content is built with an explicit length of 9 so its embedded NUL byte stays part
    // of the bytes that must arrive.
    auto multi =
        http_post_multipart(srv.url("/echo"),
                            {{"chat_id", "42", "", ""},
                             {"document", std::string("PDF\0bytes", 9), "report q3.pdf", "application/pdf"}},
                            5s);
    ASSERT_TRUE(multi) << multi.error().text;
    EXPECT_THAT(multi->body, testing::HasSubstr("part:chat_id[|]=42;"));
    EXPECT_THAT(multi->body, testing::HasSubstr("part:document[report q3.pdf|application/pdf]=" +
                                                std::string("PDF\0bytes", 9)));
}

// A non-2xx reply is still a successful result that carries its status and body. Only success()
// reports the 404 as a failure.
TEST_F(Http, AnyStatusIsAnAnswer) {
    auto r = http_get(srv.url("/status/404"), {}, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->body, "nope");
}

TEST_F(Http, TransportFailuresAreErrorsOfTheirKind) {
    struct Case {
        const char* name;
        HttpRequest request;
        ErrorKind kind;
    };
    // Every case starts with a 2 s timeout, which the loop's 3 s bound must beat.
    auto req = [](std::string url) {
        HttpRequest r;
        r.url = std::move(url);
        r.timeout = 2s;
        return r;
    };
    HttpRequest too_big = req(srv.url("/big"));
    // The limit sits below the 5000 bytes that /big returns. The chunked variant checks the same
    // limit when no Content-Length is sent.
    too_big.max_response_bytes = 4000;
    HttpRequest too_big_chunked = req(srv.url("/big-chunked"));
    too_big_chunked.max_response_bytes = 4000;
    HttpRequest slow = req(srv.url("/slow"));
    // The timeout is far below /slow's 10 s hold. The fixture's destructor later releases the
    // stuck handler.
    slow.timeout = 300ms;
    HttpRequest refused = req("http://127.0.0.1:1/x");
    HttpRequest file_scheme = req("file:///etc/passwd");
    HttpRequest ftp_scheme = req("ftp://127.0.0.1/x");
    HttpRequest injected = req(srv.url("/echo"));
    // The CR LF inside the value would start a second header line if it were sent as is.
    injected.headers = {{"X-A", "1\r\nX-B: 2"}};
    HttpRequest other_scheme_redirect = req(srv.url("/redirect-other-scheme"));
    other_scheme_redirect.follow_redirects = true;
    const std::vector<Case> cases = {
        {"answer over the limit", too_big, ErrorKind::Protocol},
        {"chunked answer over the limit", too_big_chunked, ErrorKind::Protocol},
        {"time-out", slow, ErrorKind::Network},
        {"connection refused", refused, ErrorKind::Network},
        {"file scheme", file_scheme, ErrorKind::Argument},
        {"ftp scheme", ftp_scheme, ErrorKind::Argument},
        {"header injection", injected, ErrorKind::Argument},
        {"redirect to another scheme", other_scheme_redirect, ErrorKind::Argument},
    };
    // Every case must fail with its own ErrorKind and within 3 s. This shows the limits, the
    // timeouts and the argument checks stop the request instead of waiting on the server.
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto r = http_request(c.request);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    }
}

// Without follow_redirects the 302 itself is the answer. With it, the reply comes from
// /echo?via=redirect.
TEST_F(Http, RedirectsOnlyWhenAsked) {
    HttpRequest plain;
    plain.url = srv.url("/redirect-http");
    auto r = http_request(plain);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);

    plain.follow_redirects = true;
    r = http_request(plain);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "via=redirect;");
}

TEST_F(Http, SecretsAreCensoredInErrors) {
    // Every occurrence of each listed string is replaced by "***", both in the path and in the
    // message text.
    EXPECT_EQ(censor("GET /bot123:ABC/getMe failed for 123:ABC", {"123:ABC", ""}),
              "GET /bot***/getMe failed for ***");
    HttpRequest r;
    // Nothing listens on port 1, so the request fails. Its error text would contain the URL and
    // the key inside it unless the key is censored.
    r.url = "http://127.0.0.1:1/bot123:ABC/sendMessage";
    r.secrets = {"123:ABC"};
    auto res = http_request(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text.find("123:ABC"), std::string::npos) << res.error().text;
}

TEST_F(Http, DownloadStreamsToAFileAndCleansUpOnFailure) {
    testsupport::TempDir tmp;
    auto dest = tmp / "update.zip";
    auto ok = http_download(srv.url("/big-chunked"), dest, 5s);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->status, 200);
    // The body is streamed into the file, so the returned body stays empty.
    EXPECT_TRUE(ok->body.empty());
    EXPECT_EQ(testsupport::read_file(dest), std::string(5000, 'c'));

    // A 404 is still a result, not an error, yet the file written by the first download is gone
    // afterwards.
    auto missing = http_download(srv.url("/status/404"), dest, 5s);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(std::filesystem::exists(dest));

    // The last argument caps the download at 1000 bytes against /big's 5000, so the call fails and
    // leaves no file behind.
    auto too_big = http_download(srv.url("/big"), dest, 5s, 1000);
    ASSERT_FALSE(too_big);
    EXPECT_FALSE(std::filesystem::exists(dest));
}

// TLS: a certificate is only accepted when SSL_CERT_FILE trusts it and it
// names the host that was asked for.
TEST(HttpTls, VerifiesCertificateAndHostName) {
    testsupport::TempDir tmp;
    auto cert = tmp / "cert.pem";
    auto key = tmp / "key.pem";
    // Makes a self-signed P-256 certificate whose subjectAltName lists only IP 127.0.0.1. A
    // non-zero exit status stops the test with openssl's stderr.
    auto made = testsupport::run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(),
                                          "-out", cert.string(), "-days", "2", "-subj",
                                          "/CN=Ostrel HTTP test", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(made.status, 0) << made.err;

    httplib::SSLServer server(cert.c_str(), key.c_str());
    server.Get("/hello",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);

    std::string by_ip = "https://127.0.0.1:" + std::to_string(port) + "/hello";
    std::string by_name = "https://localhost:" + std::to_string(port) + "/hello";
    {
        // Inside this block the CA file is the generated certificate. The IP URL is then trusted,
        // and the localhost URL fails on the host-name check.
        testsupport::EnvGuard ca("SSL_CERT_FILE", cert.string());
        auto ok = http_get(by_ip, {}, 5s);
        ASSERT_TRUE(ok) << ok.error().text;
        EXPECT_EQ(ok->body, "hi");
        auto wrong_name = http_get(by_name, {}, 5s);  // the certificate names 127.0.0.1 only
        ASSERT_FALSE(wrong_name);
        EXPECT_EQ(wrong_name.error().kind, ErrorKind::Tls) << wrong_name.error().text;
    }
    {
        // With the variable unset, the self-signed certificate is not trusted, so even the IP URL
        // fails as a Tls error.
        testsupport::EnvGuard ca("SSL_CERT_FILE", std::nullopt);  // system trust store only
        auto untrusted = http_get(by_ip, {}, 5s);
        ASSERT_FALSE(untrusted);
        EXPECT_EQ(untrusted.error().kind, ErrorKind::Tls) << untrusted.error().text;
    }
    // The listen thread captures server by reference, so it must stop and be joined before server
    // goes out of scope.
    server.stop();
    t.join();
}

}  // namespace
