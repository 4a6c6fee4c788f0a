#include "request_head.h"

#include <algorithm>

namespace {

// The line of `bytes` starting at `from`, without its line ending, and where
// the next line starts (nothing when the line has no ending yet).
struct line {
    std::string_view text;
    std::optional<std::size_t> next;
};

line line_at(std::string_view bytes, std::size_t from) {
    std::size_t end = bytes.find('\n', from);
    if (end == std::string_view::npos) return {bytes.substr(from), std::nullopt};
    std::string_view text = bytes.substr(from, end - from);
    if (text.ends_with('\r')) text.remove_suffix(1);
    return {text, end + 1};
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view without_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Calls `visit(name, value)` for each field line after the request line, up
// to the blank line or the end of the bytes; stops early when it returns
// true.
template <typename visitor>
void for_each_field(std::string_view after_target, visitor visit) {
    // The first line is the rest of the request line.
    std::optional<std::size_t> at = line_at(after_target, 0).next;
    while (at) {
        line l = line_at(after_target, *at);
        if (l.text.empty() && l.next) return;  // the blank line
        std::size_t colon = l.text.find(':');
        if (colon != std::string_view::npos &&
            visit(l.text.substr(0, colon), without_blanks(l.text.substr(colon + 1))))
            return;
        at = l.next;
    }
}

}  // namespace

std::optional<std::size_t> head_length(std::string_view after_target, std::size_t searched) {
    // The blank line is the first empty line after the rest of the request
    // line: a line feed followed by another, or by CR LF. One that ends a
    // miss's bytes may be followed by what came since, so the search goes
    // back two bytes.
    std::size_t request_line_end = after_target.find('\n');
    if (request_line_end == std::string_view::npos) return std::nullopt;
    std::size_t at = std::max(request_line_end, searched < 2 ? 0 : searched - 2);
    for (;;) {
        at = after_target.find('\n', at);
        if (at == std::string_view::npos) return std::nullopt;
        std::string_view next = after_target.substr(at + 1);
        if (next.starts_with('\n')) return at + 2;
        if (next.starts_with("\r\n")) return at + 3;
        ++at;
    }
}

std::optional<std::string_view> field_value(std::string_view after_target, std::string_view name) {
    std::optional<std::string_view> found;
    for_each_field(after_target, [&](std::string_view field, std::string_view value) {
        if (!equal_ignoring_case(field, name)) return false;
        found = value;
        return true;
    });
    return found;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}
