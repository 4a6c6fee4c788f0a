/*
 * Checks how failures are described and passed up: status numbers become names, failed calls
 * become errors with a status and a reason, and TRY hands the first error on to the caller. The
 * small functions below exist only to give TRY something to unwrap.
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
    EXPECT_EQ(make_call_error(21).status, 21u);
    // 21 is the last status kept as given and 22 the first that is folded. Folding replaces the
    // number only: the next line finds its reason intact.
    EXPECT_EQ(make_call_error(22).status, status_unknown);
    EXPECT_EQ(make_call_error(0xFFFFFFFF, "why").reason, "why");
}

TEST(os_call_error, is_generic_failure_with_description_and_number) {
    call_error error = os_call_error(ENOENT);
    EXPECT_EQ(error.status, status_generic_failure);
    // The "2" is ENOENT's number on Linux; ECONNRESET's differs between systems, so it is
    // formatted from the constant.
    EXPECT_EQ(error.reason, std::string(std::strerror(ENOENT)) + " (os error 2)");
    EXPECT_TRUE(os_call_error(ECONNRESET)
                    .reason.ends_with(" (os error " + std::to_string(ECONNRESET) + ")"));
}

result<int> half(int n) {
    if (n % 2) return call_error{status_invalid_arg, "odd"};
    return n / 2;
}

result<int> quarter(int n) {
    // TRY yields the value or returns the error from quarter: 8 gives 4, then 2, while 6 gives 3,
    // which the second call refuses as odd.
    int h = TRY(half(n));
    return TRY(half(h));
}

TEST(try_macro, passes_values_and_returns_the_first_failure) {
    EXPECT_EQ(quarter(8).value(), 2);
    result<int> odd = quarter(6);
    ASSERT_FALSE(odd.ok());
    EXPECT_EQ(odd.error().reason, "odd");
}

result<void> check_even(int n) {
    if (n % 2) return call_error{status_invalid_arg, "odd", "OddNumber", {{"number", "3"}}};
    return {};
}

result<int> halved_if_even(int n) {
    // There is no value to take here, and the error moves from a result<void> into a result<int>.
    TRY(check_even(n));
    return n / 2;
}

// A success of result<void> holds no error; a failure keeps all of its own.
TEST(try_macro, passes_void_successes_and_returns_void_failures_whole) {
    EXPECT_TRUE(check_even(4).ok());
    EXPECT_EQ(halved_if_even(4).value(), 2);
    result<int> odd = halved_if_even(3);
    ASSERT_FALSE(odd.ok());
    call_error error = std::move(odd).error();
    EXPECT_EQ(error.status, status_invalid_arg);
    EXPECT_EQ(error.reason, "odd");
    EXPECT_EQ(error.code, "OddNumber");
    ASSERT_EQ(error.properties.size(), 1u);
    EXPECT_EQ(error.properties[0].value, "3");
}

}  // namespace
