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
