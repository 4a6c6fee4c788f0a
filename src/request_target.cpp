#include "request_target.h"

#include <cstring>

#include "utf8.h"

target_scanner::state target_scanner::feed(std::string_view chunk) {
    while (!chunk.empty() && (state_ == state::seeking_slash || state_ == state::reading_target)) {
        char wanted = state_ == state::seeking_slash ? '/' : ' ';
        std::size_t room = max_request_head - taken_;
        std::size_t span = chunk.size() < room ? chunk.size() : room;
        const void* hit = std::memchr(chunk.data(), wanted, span);
        std::size_t used = hit ? static_cast<const char*>(hit) - chunk.data() + 1 : span;

        if (state_ == state::reading_target) target_.append(chunk.data(), used);
        taken_ += used;
        chunk.remove_prefix(used);

        if (hit) {
            state_ = state_ == state::seeking_slash ? state::reading_target : state::complete;
        } else if (taken_ == max_request_head) {
            state_ = state::too_long;
        }
    }
    return state_;
}

void target_scanner::reset() {
    state_ = state::seeking_slash;
    taken_ = 0;
    target_.clear();
}

std::string finish_request_target(std::string_view target_bytes) {
    std::string decoded = decode_utf8_lossy(target_bytes);
    decoded.resize(trim_white_space_end(decoded).size());
    return decoded;
}
