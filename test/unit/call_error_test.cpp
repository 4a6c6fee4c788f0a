/*
 * Checks the path from a status or system error number to a call_error, and how TRY hands such an
 * error up through calls that return a result. The small functions half and quarter exist only to
 * give TRY something that can fail.
 */
#include "call_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "status_name.h"

namespace {

// The table itself is checked against node_api.h where the add-on is built
// (node_api_call.h); here, that the numbers the core uses find their names.
TEST(status_name, names_the_statuses_the_core_uses_and_unknown_beyond) {
    EXPECT_EQ(status_name(0), "Ok");
    EXPECT_EQ(status_name(status_invalid_arg), "InvalidArg");
    EXPECT_EQ(status_name(status_generic_failure), "GenericFailure");
    EXPECT_EQ(status_name(status_pending_exception), "PendingException");
    EXPECT_EQ(status_name(highest_known_status), "WouldDeadlock");
    EXPECT_EQ(status_name(highest_known_status + 1), "Unknown");
    EXPECT_EQ(status_name(status_unknown), "Unknown");
}

TEST(make_call_error, carries_known_statuses_and_folds_the_rest) {
    EXPECT_EQ(make_call_error(1).status, 1u);
    // 21 is the last number with a name, so 22 is the first to become status_unknown.
    EXPECT_EQ(make_call_error(21).status, 21u);
    EXPECT_EQ(make_call_error(22).status, status_unknown);
    EXPECT_EQ(make_call_error(0xFFFFFFFF, "why").reason, "why");
}

TEST(os_call_error, is_generic_failure_with_description_and_number) {
    call_error error = os_call_error(ENOENT);
    EXPECT_EQ(error.status, status_generic_failure);
    // The expected wording is taken from strerror, since it depends on the C library; only the
    // number 2 for ENOENT is written out.
    EXPECT_EQ(error.reason, std::string(std::strerror(ENOENT)) + " (os error 2)");
    EXPECT_TRUE(os_call_error(ECONNRESET)
                    .reason.ends_with(" (os error " + std::to_string(ECONNRESET) + ")"));
}

result<int> half(int n) {
    if (n % 2) return call_error{status_invalid_arg, "odd"};
    return n / 2;
}

result<int> quarter(int n) {
    int h = TRY(half(n));
    // For 6 the first call yields 3 and this second one fails, so its error leaves quarter
    // unchanged; 8 goes through 4 to 2.
    return TRY(half(h));
}

TEST(try_macro, passes_values_and_returns_the_first_failure) {
    EXPECT_EQ(quarter(8).value(), 2);
    result<int> odd = quarter(6);
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error().reason, "odd");
}

}  // namespace
