// Cutting the request target out of the first bytes of a request: the text
// between the first "/" and the next space, decoded and trimmed at the end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sizes.h"  // max_request_target, max_kept_method

// Incremental scanner over the request's bytes, fed in whatever chunks the
// socket delivers.
class target_scanner {
public:
    enum class state { seeking_slash, reading_target, complete, too_long };

    // Takes bytes from `chunk` until the target is complete or too long;
    // returns the state afterwards. Bytes after the target are ignored. A
    // request is too long only once a byte beyond max_request_target has come
    // that does not end its part, so a request that ends exactly at the
    // bound, or whose client ends its side there, is still answered.
    state feed(std::string_view chunk);
    state current() const { return state_; }
    // How many bytes of the last chunk fed were taken: once the target is
    // complete, the rest of that chunk is what follows it.
    std::size_t taken() const { return taken_; }

    // The raw target bytes taken so far (after the "/", with the ending space).
    std::string_view target_bytes() const { return {target_, target_size_}; }
    // The request line's first word, its method, as far as it came before
    // the "/" (at most max_kept_method bytes of it).
    std::string_view method() const;
    void reset();

private:
    // Takes the bytes of `chunk` up to `end`, which ends the part being
    // read, and `end` itself, off its front; true when `end` came. Within
    // max_request_target, else the request is too long.
    bool take_until(char end, std::string_view& chunk);
    void keep_before_slash(std::string_view bytes);

    state state_ = state::seeking_slash;
    std::size_t counted_ = 0;  // bytes counted against max_request_target
    std::size_t taken_ = 0;
    // Fixed buffers, which cost no growing and no checks of room: the
    // target's bytes and its ending space, counted against
    // max_request_target with what came before the "/", and the first bytes
    // of those.
    char target_[max_request_target + 1];
    std::size_t target_size_ = 0;
    char before_slash_[max_kept_method];
    std::size_t kept_before_slash_ = 0;
};

// The request_target made from raw target bytes: lossy UTF-8 decoding, then
// White_Space removed from the end. A well-formed target, the usual one, is
// a view of `target_bytes` themselves; any other is decoded into `scratch`
// (replacing what it held), which the view then points into.
std::string_view finish_request_target(std::string_view target_bytes, std::string& scratch);

// The path of a target: the text before its first "?" (all of it when it has
// none).
std::string_view target_path(std::string_view target);

// The query of a target with its "?", or empty when it has none.
std::string_view target_query(std::string_view target);

// Writes into `out` (replacing what it held) `path` with each "%" followed
// by two hex digits, in either case, made the byte they name, once: "%2541"
// is "%41"; any other "%" stays, and so does "+". False when the result is
// not UTF-8, which no stored file's name can equal.
bool percent_decode(std::string_view path, std::string& out);
