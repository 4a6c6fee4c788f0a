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

// The member of `fields` for a field called `name`, or null for a field the
// rules do not read. The length is compared first: most fields of a head
// are of none of these names.
head_field* field_named(head_fields& fields, std::string_view name) {
    struct named {
        std::string_view name;
        head_field head_fields::*member;
    };
    static constexpr named table[] = {
        {"host", &head_fields::host},
        {"origin", &head_fields::origin},
        {"sec-fetch-site", &head_fields::sec_fetch_site},
        {"sec-fetch-mode", &head_fields::sec_fetch_mode},
        {"sec-fetch-dest", &head_fields::sec_fetch_dest},
        {"accept", &head_fields::accept},
        {"sec-purpose", &head_fields::sec_purpose},
        {"purpose", &head_fields::purpose},
        {"x-purpose", &head_fields::x_purpose},
        {"x-moz", &head_fields::x_moz},
        {"authorization", &head_fields::authorization},
        {"cookie", &head_fields::cookie},
    };
    for (const named& n : table)
        if (n.name.size() == name.size() && equal_ignoring_case(n.name, name))
            return &(fields.*n.member);
    return nullptr;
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

head_fields read_head_fields(std::string_view after_target) {
    head_fields fields;
    for_each_field(after_target, [&](std::string_view name, std::string_view value) {
        head_field* field = field_named(fields, name);
        if (field) {
            if (field == &fields.cookie && field->count < max_cookie_fields)
                fields.cookies[field->count] = value;
            if (field->count++ == 0) field->value = value;
        }
        return false;
    });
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
