/*
 * Maps a Node-API status number to its name by direct indexing into a constant table.
 */
#include "status_name.h"

#include <array>

std::string_view napi_status_name(std::uint32_t status) {
    // Position is the status value, as in napi_status: 0 is Ok, 9 GenericFailure, 21
    // WouldDeadlock; reordering would misname errors.
    static constexpr std::array<std::string_view, 22> names = {
        "Ok",
        "InvalidArg",
        "ObjectExpected",
        "StringExpected",
        "NameExpected",
        "FunctionExpected",
        "NumberExpected",
        "BooleanExpected",
        "ArrayExpected",
        "GenericFailure",
        "PendingException",
        "Cancelled",
        "EscapeCalledTwice",
        "HandleScopeMismatch",
        "CallbackScopeMismatch",
        "QueueFull",
        "Closing",
        "BigintExpected",
        "DateExpected",
        "ArrayBufferExpected",
        "DetachableArraybufferExpected",
        "WouldDeadlock",
    };
    // Unsigned, so one comparison bounds the index: 22 already gives Unknown.
    return status < names.size() ? names[status] : "Unknown";
}
