// The code texts of Node-API statuses, as thrown errors carry them.
#pragma once

#include <cstdint>
#include <string_view>

// The code text of a Node-API status: "InvalidArg", "GenericFailure", ...;
// "Unknown" for any number past the table.
std::string_view status_name(std::uint32_t status);
