// What the server tells of each connection once it is closed: the record
// that the response callbacks are given, one at a time or in batches
// (record_batch.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

// One connection that sent a request, or closed at once sending nothing
// (answered as the target ""), told once it is closed.
struct response_record {
    std::string_view target;  // "/" and the target's bytes as they came; empty before any "/"
    int status;               // of the response sent or begun, 0 when none was
    std::uint64_t bytes_sent;
    std::chrono::nanoseconds took;  // from its accept to its close
    std::string_view refused;       // refusal_word_of the 403's verdict; empty when not refused
    // For a 500, the failure's text and the pattern of the route that
    // failed (either may be empty: `throw new Error()`, the pattern "");
    // both empty otherwise.
    std::string_view error = {};
    std::string_view route = {};
};

// Whether `record` is of a route that failed, whose `error` and `route` tell
// how: only such a request gets a 500.
constexpr bool tells_route_failure(const response_record& record) {
    return record.status == 500;
}
