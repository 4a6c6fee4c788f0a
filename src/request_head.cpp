#include "request_head.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// The first line feed in [from, end), or `end`. `from` may be null only
// with nothing to search, which memchr is never given.
const char* find_line_feed(const char* from, const char* end) {
    if (from == nullptr) return end;
    const void* found = std::memchr(from, '\n', static_cast<std::size_t>(end - from));
    return found ? static_cast<const char*>(found) : end;
}

// A field line whose name is one the rules read: the member of the fields
// for it, and where its value starts, after the colon; or none.
struct field_start {
    head_field* field = nullptr;
    const char* value = nullptr;
};

// Whether the `sizeof(word)` bytes at `bytes` are those at `lower` (lower
// case letters and '-'), a letter matching itself or its capital, any other
// byte only itself: the case bit of each letter is set on both sides, and
// the words compared.
template <typename word>
bool is_folded_word(const char* bytes, const char* lower) {
    unsigned char case_bits[sizeof(word)];
    for (std::size_t i = 0; i < sizeof(word); ++i)
        case_bits[i] = lower[i] >= 'a' && lower[i] <= 'z' ? 0x20 : 0;
    word have, want, fold;
    std::memcpy(&have, bytes, sizeof have);
    std::memcpy(&want, lower, sizeof want);
    std::memcpy(&fold, case_bits, sizeof fold);
    return (have | fold) == want;
}

// Whether the bytes at `line` are the field name `lower` in any case, read
// a word at a time (the last word overlapping the one before).
bool is_name_at(const char* line, std::string_view lower) {
    const std::size_t size = lower.size();
    if (size >= 8) {
        for (std::size_t at = 0; at + 8 < size; at += 8)
            if (!is_folded_word<std::uint64_t>(line + at, lower.data() + at)) return false;
        return is_folded_word<std::uint64_t>(line + size - 8, lower.data() + size - 8);
    }
    if (size >= 4) {
        return is_folded_word<std::uint32_t>(line, lower.data()) &&
               is_folded_word<std::uint32_t>(line + size - 4, lower.data() + size - 4);
    }
    for (std::size_t i = 0; i < size; ++i)
        if (ascii_lower(line[i]) != lower[i]) return false;
    return true;
}

// The field line that starts at `line` (and goes on at most to `end`), when
// it is of a name the rules read. The name's first letters pick the one
// name it may be, so that a line of any other name (most of a browser's
// head) costs a comparison or two, and the colon after that name is checked
// before the name is compared.
field_start field_at(head_fields& f, const char* line, const char* end) {
    const auto room = static_cast<std::size_t>(end - line);
    auto folded = [&](std::size_t at) { return at < room ? ascii_lower(line[at]) : '\0'; };
    auto named = [&](std::string_view lower, head_field& field) -> field_start {
        std::size_t colon = lower.size();
        if (room <= colon || line[colon] != ':' || !is_name_at(line, lower)) return {};
        return {&field, line + colon + 1};
    };
    switch (folded(0)) {
        case 'h': return named("host", f.host);
        case 'o': return named("origin", f.origin);
        case 'c': return named("cookie", f.cookie);
        case 'p': return named("purpose", f.purpose);
        case 'a':
            return folded(1) == 'c' ? named("accept", f.accept)
                                    : named("authorization", f.authorization);
        case 'x':
            return folded(2) == 'm' ? named("x-moz", f.x_moz) : named("x-purpose", f.x_purpose);
        case 's':
            if (folded(4) == 'p') return named("sec-purpose", f.sec_purpose);
            switch (folded(10)) {
                case 's': return named("sec-fetch-site", f.sec_fetch_site);
                case 'm': return named("sec-fetch-mode", f.sec_fetch_mode);
                case 'd': return named("sec-fetch-dest", f.sec_fetch_dest);
                default: return {};
            }
        default: return {};
    }
}

void take_field(head_fields& fields, head_field& field, std::string_view value) {
    if (&field == &fields.cookie && field.count < max_cookie_fields)
        fields.cookies[field.count] = value;
    if (field.count++ == 0) field.set_value(value);
}

}  // namespace

std::optional<std::size_t> head_length(std::string_view after_target, std::size_t searched) {
    // The blank line is the first empty line after the rest of the request
    // line: a line feed followed by another, or by CR LF. One that ends a
    // miss's bytes may be followed by what came since, so the search goes
    // back two bytes.
    const char* begin = after_target.data();
    const char* end = begin + after_target.size();
    const char* at = find_line_feed(begin, end);  // the request line's end
    if (at == end) return std::nullopt;
    std::size_t resumed = std::min(searched < 2 ? 0 : searched - 2, after_target.size());
    at = std::max(at, begin + resumed);
    for (; (at = find_line_feed(at, end)) != end; ++at) {
        std::size_t after = static_cast<std::size_t>(end - at) - 1;
        if (after >= 1 && at[1] == '\n') return static_cast<std::size_t>(at - begin) + 2;
        if (after >= 2 && at[1] == '\r' && at[2] == '\n')
            return static_cast<std::size_t>(at - begin) + 3;
    }
    return std::nullopt;
}

head_fields read_head_fields(std::string_view after_target) {
    head_fields fields;
    const char* end = after_target.data() + after_target.size();
    // The first line is the rest of the request line.
    const char* line_end = find_line_feed(after_target.data(), end);
    while (line_end != end) {
        const char* line = line_end + 1;
        if (line == end) break;
        if (*line == '\n' || (*line == '\r' && end - line > 1 && line[1] == '\n'))
            break;  // the blank line
        field_start start = field_at(fields, line, end);
        line_end = find_line_feed(start.field ? start.value : line, end);
        if (start.field) {
            std::string_view value(start.value, static_cast<std::size_t>(line_end - start.value));
            if (line_end != end && value.ends_with('\r')) value.remove_suffix(1);
            take_field(fields, *start.field, without_blanks(value));
        }
    }
    return fields;
}

std::string_view without_blanks(std::string_view text) {
    auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}
