/*
 * Turns a status number into its code text by using the number as an index into a fixed table.
 */
#include "status_name.h"

#include <array>

#include "call_error.h"

std::string_view status_name(std::uint32_t status) {
    // The order is the mapping: entry 0 is "Ok", entry 9 "GenericFailure", entry 21
    // "WouldDeadlock", so a name inserted midway would shift those after it.
    static constexpr std::array<std::string_view, highest_known_status + 1> names = {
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
    return status < names.size() ? names[status] : "Unknown";
}
