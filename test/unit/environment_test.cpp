/*
 * Checks how text from environment variables becomes server settings. The two parsing functions
 * get raw strings directly, with null for an unset variable, and unusable text yields the default
 * instead of an error. read_environment is then run on the real process environment, first with
 * both variables set and then with neither.
 */
#include "environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(environment, only_the_value_1_forces_memory_files_off) {
    struct setting_case {
        const char* value;
        bool forced_off;
    };
    const setting_case cases[] = {
        {nullptr, false}, {"1", true},   {"", false},   {"0", false},
        {"11", false},    {" 1", false}, {"1 ", false}, {"true", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(memory_files_forced_off(c.value), c.forced_off);
    }
}

TEST(environment, the_shortage_limit_is_a_whole_number_of_milliseconds_below_the_bound) {
    using std::chrono::milliseconds;
    // The bound is both the default and the cap. The rows hold only while it lies between 1500 and
    // 99999999 ms.
    const milliseconds bound = deadlines::accept_shortage_limit;
    struct limit_case {
        const char* value;
        milliseconds limit;
    };
    const limit_case cases[] = {
        {nullptr, bound},
        {"1500", milliseconds(1500)},
        {"0", milliseconds(0)},
        {"99999999", bound},  // above the bound: capped
        {"", bound},
        {"-5", bound},
        {"15x", bound},
        {" 15", bound},
        {"1.5", bound},
        {"99999999999", bound},  // beyond 32 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EQ(shortage_limit_from(c.value), c.limit);
    }
}

// The readings come from the process environment itself.
TEST(environment, read_environment_reads_both_variables) {
    // setenv changes the whole process, so both variables are removed again below, which also sets
    // up the check of the defaults.
    setenv(no_memory_files_variable, "1", 1);
    setenv(shortage_limit_variable, "250", 1);
    server_environment read = read_environment();
    // The sense is inverted: "1" in the variable turns memory_files to false.
    EXPECT_FALSE(read.memory_files);
    EXPECT_EQ(read.shortage_limit, std::chrono::milliseconds(250));
    unsetenv(no_memory_files_variable);
    unsetenv(shortage_limit_variable);
    read = read_environment();
    EXPECT_TRUE(read.memory_files);
    EXPECT_EQ(read.shortage_limit, deadlines::accept_shortage_limit);
}

}  // namespace
