/*
 * Checks the choice between ordinary memory and a memory file for a page, made from its size and
 * whether a memory file is usable.
 */
#include "page_storage.h"

#include <gtest/gtest.h>

namespace {

TEST(page_storage, a_page_goes_to_the_memory_file_from_the_threshold_while_one_is_usable) {
    struct home_case {
        const char* name;
        std::uint64_t size;
        bool usable;
        page_home home;
    };
    // The threshold itself already counts as large. 5 is widened before the shift because 5 << 30
    // is 5,368,709,120, more than 32 bits hold.
    const home_case cases[] = {
        {"just below", memory_file_threshold - 1, true, page_home::memory},
        {"at the threshold", memory_file_threshold, true, page_home::memory_file},
        {"past 4 GiB", std::uint64_t{5} << 30, true, page_home::memory_file},
        {"large, no memory file", std::uint64_t{5} << 30, false, page_home::memory},
        {"at the threshold, no memory file", memory_file_threshold, false, page_home::memory},
        {"empty", 0, true, page_home::memory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(home_for(c.size, c.usable), c.home);
    }
}

}  // namespace
