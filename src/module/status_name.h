#pragma once

#include <cstdint>
#include <string_view>

// The code text of a Node-API status: "InvalidArg", "GenericFailure", ...;
// "Unknown" for any number past the table.
std::string_view napi_status_name(std::uint32_t status);
