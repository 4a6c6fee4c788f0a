// What the rest of a request's head says, read from the bytes that follow
// the request target: where the head ends, and its fields.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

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

// The value of the first field named `name` (compared case-insensitively)
// among the field lines of `after_target` (as for head_length; a field line
// cut short by the end of the bytes counts as read so far), without the
// blanks around it; nothing when no field has that name.
std::optional<std::string_view> field_value(std::string_view after_target, std::string_view name);
