#include "environment.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

bool memory_files_forced_off(const char* value) {
    return value != nullptr && std::string_view(value) == "1";
}

std::chrono::milliseconds shortage_limit_from(const char* value) {
    std::chrono::milliseconds limit = deadlines::accept_shortage_limit;
    if (!value) return limit;
    std::string_view given(value);
    std::uint32_t ms = 0;
    auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), ms);
    if (error != std::errc() || end != given.data() + given.size()) return limit;
    return std::min(limit, std::chrono::milliseconds(ms));
}

server_environment read_environment() {
    return {!memory_files_forced_off(std::getenv(no_memory_files_variable)),
            shortage_limit_from(std::getenv(shortage_limit_variable))};
}
