#include "request_target.h"

#include <algorithm>
#include <cstring>

#include "utf8.h"

target_scanner::state target_scanner::feed(std::string_view chunk) {
    const std::size_t fed = chunk.size();
    if (state_ == state::seeking_slash && take_until('/', chunk)) state_ = state::reading_target;
    if (state_ == state::reading_target && take_until(' ', chunk)) state_ = state::complete;
    taken_ = fed - chunk.size();
    return state_;
}

bool target_scanner::take_until(char end, std::string_view& chunk) {
    // An empty chunk may have no bytes to point to, which memchr may not be given.
    if (chunk.empty()) return false;
    std::size_t room = max_request_target - counted_;
    // One byte past the room may still be the one that ends this part.
    std::size_t span = chunk.size() < room + 1 ? chunk.size() : room + 1;
    const void* hit = std::memchr(chunk.data(), end, span);
    std::size_t before = hit ? static_cast<const char*>(hit) - chunk.data() : std::min(span, room);
    if (state_ == state::seeking_slash) {
        keep_before_slash(chunk.substr(0, before));
    } else {
        // With the space that ends the target.
        std::size_t taken = hit ? before + 1 : before;
        std::memcpy(target_ + target_size_, chunk.data(), taken);
        target_size_ += taken;
    }
    counted_ += before;
    chunk.remove_prefix(hit ? before + 1 : before);
    if (!hit && span > room) state_ = state::too_long;
    return hit != nullptr;
}

void target_scanner::keep_before_slash(std::string_view bytes) {
    // One copy rather than a loop over the bytes, which the compiler would
    // unroll into many lines of code for these few bytes.
    std::string_view kept = bytes.substr(0, max_kept_method - kept_before_slash_);
    std::copy(kept.begin(), kept.end(), before_slash_ + kept_before_slash_);
    kept_before_slash_ += kept.size();
}

std::string_view target_scanner::method() const {
    std::string_view start(before_slash_, kept_before_slash_);
    return start.substr(0, start.find(' '));
}

void target_scanner::reset() {
    state_ = state::seeking_slash;
    counted_ = 0;
    taken_ = 0;
    target_size_ = 0;
    kept_before_slash_ = 0;
}

std::string_view finish_request_target(std::string_view target_bytes, std::string& scratch) {
    // Decoding leaves well-formed text as it is: the usual target is only
    // checked, neither copied nor decoded.
    if (!find_utf8_fault(target_bytes)) return trim_white_space_end(target_bytes);
    scratch = decode_utf8_lossy(target_bytes);
    return trim_white_space_end(scratch);
}

std::string_view target_path(std::string_view target) {
    return target.substr(0, target.find('?'));
}

std::string_view target_query(std::string_view target) {
    std::size_t mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view{} : target.substr(mark);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool percent_decode(std::string_view path, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < path.size(); ++i) {
        int high = i + 2 < path.size() && path[i] == '%' ? hex_value(path[i + 1]) : -1;
        int low = high >= 0 ? hex_value(path[i + 2]) : -1;
        if (low < 0) {
            out += path[i];
            continue;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return !find_utf8_fault(out);
}
