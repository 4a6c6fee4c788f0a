// The failure record of the whole add-on and the value-or-failure type that
// every fallible operation returns.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Node-API statuses are carried unchanged up to this one, the last that the
// add-on knows by name; any larger one becomes status_unknown.
inline constexpr std::uint32_t highest_known_status = 21;

// Node-API status numbers that the add-on itself produces.
inline constexpr std::uint32_t status_invalid_arg = 1;
inline constexpr std::uint32_t status_generic_failure = 9;
inline constexpr std::uint32_t status_pending_exception = 10;
inline constexpr std::uint32_t status_unknown = 1024;

// A text property that the thrown Error carries besides `message` and
// `code`, such as the route whose handler failed.
struct error_property {
    std::string name;
    std::string value;
};

struct call_error {
    std::uint32_t status;  // 1..highest_known_status, or status_unknown
    std::string reason;    // UTF-8, possibly empty, never holds a zero byte
    // The Error's code where the failure is the add-on's own rather than a
    // Node-API status's (such as "HandlerNotSynchronous"); empty: the
    // status's name.
    std::string code = {};
    std::vector<error_property> properties = {};
    // The failure is a route's own (its handler threw, returned a promise,
    // gave a result with no text, or is no function), to be answered with a
    // 500 rather than end the server; `reason` is then the text told in the
    // record.
    bool route_fault = false;
};

// Carries a raw Node-API status into a call_error: 1..highest_known_status
// unchanged, anything larger as status_unknown.
call_error make_call_error(std::uint32_t raw_status, std::string reason = {});

// `text` in double quotes, with quotes, backslashes and control characters
// escaped as JSON does, so that a message shows exactly what was given (a
// trailing space, a zero byte).
std::string quoted(std::string_view text);

// GenericFailure with "<description> (os error <N>)".
call_error os_call_error(int error_number);

// The C library's description of an error number.
std::string error_description(int error_number);

// A failure's call_error, kept apart from a result's value: made and dropped
// out of line, as failures are rare, so that a result's every success costs
// only the check of a null pointer. An owner of its own rather than
// std::unique_ptr: <memory> needs the C library's GNU extensions, and the
// error texts are built without them too (the POSIX strerror_r's check).
class boxed_call_error {
public:
    boxed_call_error() = default;
    explicit boxed_call_error(call_error&& error) : error_(make(std::move(error))) {}
    boxed_call_error(boxed_call_error&& other) noexcept
        : error_(std::exchange(other.error_, nullptr)) {}
    boxed_call_error& operator=(boxed_call_error&& other) noexcept {
        std::swap(error_, other.error_);
        return *this;
    }
    ~boxed_call_error() {
        if (error_) drop(error_);
    }

    bool empty() const { return error_ == nullptr; }
    call_error& operator*() const { return *error_; }

private:
    [[gnu::cold, gnu::noinline]] static call_error* make(call_error&& error);
    [[gnu::cold, gnu::noinline]] static void drop(call_error* error);

    call_error* error_ = nullptr;
};

template <class T>
class [[nodiscard]] result {
public:
    result(T value) : value_(std::move(value)) {}
    result(call_error error) : error_(std::move(error)) {}

    bool ok() const { return error_.empty(); }
    T& value() & {
        assert(ok());
        return *value_;
    }
    T&& value() && {
        assert(ok());
        return std::move(*value_);
    }
    call_error& error() & {
        assert(!ok());
        return *error_;
    }
    call_error&& error() && {
        assert(!ok());
        return std::move(*error_);
    }

private:
    std::optional<T> value_;  // empty only for a failure
    boxed_call_error error_;
};

// A success holds no call_error at all, so that it costs nothing to make
// and to drop: most of these are the successes of a request's every step.
// error() is only for a failure.
template <>
class [[nodiscard]] result<void> {
public:
    result() = default;
    result(call_error error) : error_(std::move(error)) {}

    bool ok() const { return error_.empty(); }
    void value() && {}
    call_error& error() & {
        assert(!error_.empty());
        return *error_;
    }
    call_error&& error() && {
        assert(!error_.empty());
        return std::move(*error_);
    }

private:
    boxed_call_error error_;
};

// TRY(expr): evaluates a result-returning expression; on failure returns its
// call_error from the enclosing function, otherwise yields the value. The
// failure is marked unlikely so that the compiler moves its return, which
// builds a whole call_error, out of the lines the successes run through.
#define TRY(expr)                                  \
    ({                                             \
        auto try_result_ = (expr);                 \
        if (!try_result_.ok()) [[unlikely]]        \
            return std::move(try_result_).error(); \
        std::move(try_result_).value();            \
    })
