// What the hygiene jobs share around an IMAP session: a failed step ends the
// account's work with the server's text, and LOGOUT is sent on every path.
#pragma once

#include <stdexcept>
#include <utility>

#include "mail/imap/session.h"
#include "net/result.h"

namespace ostrel::hygiene {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename T>
T take(net::Result<T>&& r) {
    if (!r.ok()) throw Failure(r.error().text);
    return std::move(r).value();
}
inline void take(net::Result<void>&& r) {
    if (!r.ok()) throw Failure(r.error().text);
}

// LOGOUT in every case, its errors ignored.
struct LoggedIn {
    imap::Session session;
    explicit LoggedIn(imap::Session s) : session(std::move(s)) {}
    LoggedIn(const LoggedIn&) = delete;
    LoggedIn& operator=(const LoggedIn&) = delete;
    ~LoggedIn() { (void)session.logout(); }
};

}  // namespace ostrel::hygiene
