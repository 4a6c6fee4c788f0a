/*
 * Cuts a request's target out of its bytes as they arrive, then turns the raw bytes into text.
 * Each feed resumes from the state the last one left, first seeking the slash and then the space,
 * so chunk borders may fall anywhere. The bytes before the slash and those of the target draw on
 * one shared count, and a reset is needed before the next request.
 */
#include "request_target.h"

#include <cstring>

#include "utf8.h"

target_scanner::state target_scanner::feed(std::string_view chunk) {
    const std::size_t fed = chunk.size();
    while (!chunk.empty() && (state_ == state::seeking_slash || state_ == state::reading_target)) {
        char wanted = state_ == state::seeking_slash ? '/' : ' ';
        std::size_t room = max_request_target - counted_;
        // One byte past the room may still be the one that ends this part.
        std::size_t span = chunk.size() < room + 1 ? chunk.size() : room + 1;
        const void* hit = std::memchr(chunk.data(), wanted, span);
        if (hit) {
            std::size_t before = static_cast<const char*>(hit) - chunk.data();
            if (state_ == state::reading_target) target_.append(chunk.data(), before + 1);
            if (state_ == state::seeking_slash) keep_before_slash(chunk.substr(0, before));
            counted_ += before;
            chunk.remove_prefix(before + 1);
            state_ = state_ == state::seeking_slash ? state::reading_target : state::complete;
            continue;
        }
        // The byte past the room is looked at but not taken: with 3 bytes of room, "abc "
        // completes, while "abcd" gives up three and becomes too_long.
        std::size_t taken = span < room ? span : room;
        if (state_ == state::reading_target) target_.append(chunk.data(), taken);
        if (state_ == state::seeking_slash) keep_before_slash(chunk.substr(0, taken));
        counted_ += taken;
        chunk.remove_prefix(taken);
        if (span > room) state_ = state::too_long;
    }
    taken_ = fed - chunk.size();
    return state_;
}

void target_scanner::keep_before_slash(std::string_view bytes) {
    // This cannot underflow, since each append is cut to the room left; once full, nothing more is
    // added.
    std::size_t room = max_kept_method - before_slash_.size();
    before_slash_.append(bytes.substr(0, room));
}

std::string_view target_scanner::method() const {
    std::string_view start = before_slash_;
    return start.substr(0, start.find(' '));
}

void target_scanner::reset() {
    state_ = state::seeking_slash;
    counted_ = 0;
    taken_ = 0;
    target_.clear();
    before_slash_.clear();
}

std::string finish_request_target(std::string_view target_bytes) {
    std::string decoded = decode_utf8_lossy(target_bytes);
    decoded.resize(trim_white_space_end(decoded).size());
    return decoded;
}
