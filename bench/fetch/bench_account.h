// What the fetch benchmarks share to sync a Dovecot user in process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/config.h"

namespace benchcorpus {

// An account at 127.0.0.1:port, plain IMAP, named and logged in as `name`.
inline ostrel::core::Account loopback_account(const std::string& name, std::uint16_t port) {
    ostrel::core::Account a;
    a.name = name;
    a.email = name + "@example.test";
    a.host = "127.0.0.1";
    a.port = port;
    a.username = name;
    return a;
}

// Standard output to /dev/null for the scope: the log copies every line there.
class QuietStdout {
  public:
    QuietStdout() : saved_(dup(1)) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        close(devnull);
    }
    ~QuietStdout() {
        dup2(saved_, 1);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_;
};

}  // namespace benchcorpus
