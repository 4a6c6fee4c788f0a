/*
 * Checks when held records are handed over and how the batch keeps them. hand_over_records decides
 * from the number held, the time since the first one and whether others wait. record_batch copies
 * the texts on add, remembers the time of its first record, and starts afresh after clear.
 */
#include "record_batch.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const record_time t0{seconds(1000)};

TEST(record_batch, records_are_handed_over_when_no_one_waits_or_at_the_bounds) {
    struct batch_case {
        const char* name;
        std::size_t held;
        milliseconds age;
        bool others_waiting;
        bool hand_over;
    };
    // With others waiting, either the count or the age is enough; an empty batch is not handed
    // over even after 10 seconds. The rows need a count limit above 3 and an age limit above 99
    // ms.
    const batch_case cases[] = {
        {"nothing held", 0, milliseconds(0), false, false},
        {"nothing held for long", 0, seconds(10), true, false},
        {"one, no one waits", 1, milliseconds(0), false, true},
        {"one, others wait", 1, milliseconds(0), true, false},
        {"one short of the count, others wait", record_batch_limit - 1, milliseconds(99), true,
         false},
        {"the count, others wait", record_batch_limit, milliseconds(0), true, true},
        {"just younger than the age, others wait", 3, deadlines::record_batch_age - milliseconds(1),
         true, false},
        {"the age, others wait", 3, deadlines::record_batch_age, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hand_over_records(c.held, t0, t0 + c.age, c.others_waiting), c.hand_over);
    }
}

TEST(record_batch, keeps_its_own_copies_of_the_texts_across_growth_and_reuse) {
    record_batch batch;
    std::string target, error, route;
    // Forty records make the storage grow. A short string keeps its characters inside the object,
    // so views into it would be left behind when growth moves the object.
    for (int i = 0; i < 40; ++i) {
        // A text too long for a string's own buffer, and one that fits it.
        target = i % 2 ? "/" + std::to_string(i)
                       : "/a-target-longer-than-any-small-buffer/" + std::to_string(i);
        error = i == 4 ? "an error text longer than any small string buffer" : "";
        route = i == 4 ? "api/*" : "";
        batch.add({target, 200 + i, std::uint64_t(i), milliseconds(i), i == 3 ? "host" : "", error,
                   route},
                  t0 + milliseconds(i));
        // Changes the source strings after each add, so a batch that merely pointed at them would
        // show "overwritten".
        for (std::string* text : {&target, &error, &route}) text->assign("overwritten");
    }
    // The first add came at t0 + 0 ms, and the 39 later ones must not move this time.
    EXPECT_EQ(batch.first_held(), t0);
    auto records = batch.records();
    ASSERT_EQ(records.size(), 40u);
    EXPECT_EQ(records[0].target, "/a-target-longer-than-any-small-buffer/0");
    EXPECT_EQ(records[39].target, "/39");
    EXPECT_EQ(records[39].status, 239);
    EXPECT_EQ(records[3].refused, "host");
    EXPECT_EQ(records[4].error, "an error text longer than any small string buffer");
    EXPECT_EQ(records[4].route, "api/*");
    // Record 5 follows the only one with an error and a route, so texts carried over to a
    // neighbour would show here.
    EXPECT_EQ(records[5].error, "");
    EXPECT_EQ(records[5].route, "");

    batch.clear();
    EXPECT_EQ(batch.size(), 0u);
    // The first add after clear must set the time anew, to t0 + 5 s instead of the earlier t0.
    batch.add({"/next", 404, 0, milliseconds(1), ""}, t0 + seconds(5));
    EXPECT_EQ(batch.first_held(), t0 + seconds(5));
    ASSERT_EQ(batch.records().size(), 1u);
    EXPECT_EQ(batch.records()[0].target, "/next");
}

}  // namespace
