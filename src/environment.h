// What the server takes from the process environment: every variable it
// reads is read here, once per serve call, and the readings are plain
// functions of the variables' values so that they can be tested alone.
#pragma once

#include <chrono>
#include <string_view>

#include "deadlines.h"

// Set to "1", keeps every page in ordinary memory (page_storage.h): for
// systems whose memory files misbehave, and for testing that path.
inline constexpr const char* no_memory_files_variable = "POCKET_SERVE_NO_MEMFD";
// A number of milliseconds below deadlines::accept_shortage_limit: the
// tests' way to see a lasting descriptor shortage end the server without
// waiting its full bound.
inline constexpr const char* shortage_limit_variable = "POCKET_SERVE_SHORTAGE_LIMIT_MS";

// Whether the variable's value (null when it is unset) forbids memory files:
// exactly "1" does.
bool memory_files_forced_off(const char* value);

// The shortage limit the variable's value (null when it is unset) gives: a
// whole number of milliseconds, capped at the bound; anything else keeps the
// bound.
std::chrono::milliseconds shortage_limit_from(const char* value);

struct server_environment {
    bool memory_files = true;
    std::chrono::milliseconds shortage_limit = deadlines::accept_shortage_limit;
};

// The variables' readings in this process's environment now.
server_environment read_environment();
