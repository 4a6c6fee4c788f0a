// What the rest of a request's head says, read from the bytes that follow
// the request target: where the head ends, its fields, and so whether a body
// follows and what the server must do with it after answering.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The value of the first field named `name` (compared case-insensitively)
// among the field lines of `after_target` (as for head_length; a field line
// cut short by the end of the bytes counts as read so far), without the
// blanks around it; nothing when no field has that name.
std::optional<std::string_view> field_value(std::string_view after_target, std::string_view name);

// What the server does with the connection once the response is sent.
enum class after_response {
    close,           // nothing more is coming: close at once
    discard_length,  // a body of known length is still on its way
    discard_to_end,  // something may still come: read until the client ends
};

struct drain_plan {
    after_response what = after_response::close;
    std::uint64_t bytes = 0;  // for discard_length: how many are still to come
};

// The drain rule. A close while the client's bytes are unread, or still on
// their way, makes the system send a reset, and the client's system then
// throws away the part of the response it has not read yet. So the server
// closes at once only when the whole head was read and declares no body (no
// Content-Length above 0, no Transfer-Encoding); a Content-Length says how
// much more to take (less what was read already); anything else (a head not
// read to its end, a chunked body, a length that is not one plain number)
// is read until the client ends its side.
drain_plan drain_plan_for(std::string_view after_target);
