// What the rest of a request's head says, read from the bytes that follow
// the request target: where the head ends, and its fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sizes.h"

// How long the head is in `after_target`, the bytes read after the space
// that ends the target (the rest of the request line, the fields, the blank
// line, perhaps some of a body): the count up to and including the blank
// line, or nothing when the blank line has not been read yet. A bare line
// feed ends a line as CR LF does. `searched`, for a caller that reads on
// after a miss, is how many bytes an earlier call saw without finding the
// end, so that a head trickling in is not searched again from its start.
std::optional<std::size_t> head_length(std::string_view after_target, std::size_t searched = 0);

// ASCII case folding, as field names and host names are compared: only
// 'A' to 'Z' change.
inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool equal_ignoring_case(std::string_view a, std::string_view b);

// `text` without the spaces and tabs at its ends.
std::string_view without_blanks(std::string_view text);

// One field of a request's head as the access rules read it. Kept small,
// since every request's fields start as zeros: the value's length and the
// count fit in 32 bits, a head being far shorter (max_whole_head).
struct head_field {
    const char* data = nullptr;  // of the first such field's value,
    std::uint32_t size = 0;      // without the blanks around it
    std::uint32_t count = 0;     // how many fields of the head had the name

    std::string_view value() const { return {data, size}; }
    bool present() const { return count > 0; }
    bool repeated() const { return count > 1; }
    void set_value(std::string_view text) {
        data = text.data();
        size = static_cast<std::uint32_t>(text.size());
    }
};
static_assert(max_whole_head <= UINT32_MAX);

// The fields of a request's head that decide who may reach the server,
// and whether it opens a page (the fallback's rule), taken in one pass over
// the head. The values point into the bytes read.
struct head_fields {
    head_field host;
    head_field origin;
    head_field sec_fetch_site;
    head_field sec_fetch_mode;
    head_field sec_fetch_dest;
    head_field accept;  // read where Sec-Fetch-Dest is missing
    // A prefetch or prerender, as browsers mark one: Sec-Purpose, and the
    // older Purpose, X-Purpose and X-Moz.
    head_field sec_purpose;
    head_field purpose;
    head_field x_purpose;
    head_field x_moz;
    head_field authorization;
    // A head may carry several Cookie fields: the values of the first
    // max_cookie_fields (sizes.h) of them, in order (cookie.count counts
    // them all).
    head_field cookie;
    std::array<std::string_view, max_cookie_fields> cookies{};
};

// The fields of `after_target` (as for head_length; a field line cut short
// by the end of the bytes counts as read so far), names compared
// case-insensitively; fields of other names are passed over.
head_fields read_head_fields(std::string_view after_target);
