// Expected failures as values: every network or protocol operation returns a
// Result that carries either its value or an Error (category + text).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ostrel::net {

enum class ErrorKind {
    Network,   // connect, read, write, time-out, connection closed
    Tls,       // handshake or certificate/host-name verification
    Auth,      // login refused
    Protocol,  // the peer spoke something we cannot parse, or broke a limit
    No,        // tagged NO: the server refused the command
    Bad,       // tagged BAD: the server did not understand the command
    Argument,  // the caller passed something that cannot be sent safely
};

const char* to_string(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::Protocol;
    std::string text;
};

inline Error make_error(ErrorKind kind, std::string text) {
    return Error{kind, std::move(text)};
}

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const Error& error() const { return std::get<1>(v_); }
    Error&& take_error() { return std::get<1>(std::move(v_)); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : err_(std::move(error)), failed_(true) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return err_; }
    Error&& take_error() { return std::move(err_); }

  private:
    Error err_;
    bool failed_ = false;
};

}  // namespace ostrel::net

// Propagates the error of an expression yielding a Result; evaluates to nothing.
#define OSTREL_TRY(expr)                                    \
    do {                                                    \
        auto _ostrel_r = (expr);                            \
        if (!_ostrel_r.ok()) return _ostrel_r.take_error(); \
    } while (0)
