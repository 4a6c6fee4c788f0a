/*
 * Checks the rules that set a connection's deadlines, using fixed times in place of a clock. Most
 * cases are table rows: a progress struct goes in, and the exact moment or change expected stands
 * beside it. One test covers how ages reported by the system correct a request's times. The idle
 * hold and the accept backoff depend on earlier calls, so their steps must run in the listed
 * order.
 */
#include "deadlines.h"

#include <gtest/gtest.h>

namespace {

using namespace deadlines;
using std::chrono::milliseconds;
using std::chrono::seconds;

const time_point t0{seconds(1000)};

TEST(deadlines, request_deadline_follows_what_came_and_who_waits) {
    struct request_case {
        const char* name;
        request_progress progress;
        time_point deadline;
    };
    // Once bytes have come and others wait, the earliest limit wins. The row with the old last
    // byte puts contended_silence at one second: t0 - 5 s + 1 s = t0 - 4 s. A last byte at 9.5 s
    // would then allow 10.5 s, so the full deadline caps it. The trickle's last byte at 5 s would
    // allow 6 s, but the head limit counted from 4.5 s ends sooner.
    const request_case cases[] = {
        {"nothing yet, held back, alone: the grace from the accept",
         {t0, {}, {}, t0, true},
         t0 + first_byte_grace},
        {"nothing yet, held back, others wait: at once", {t0, {}, t0, t0, true}, t0},
        {"nothing yet, not held back, alone: like any request",
         {t0, {}, {}, t0, false},
         t0 + request_deadline},
        {"nothing yet, not held back, others wait: a while from the handshake",
         {t0, {}, t0, t0 - milliseconds(30), false},
         t0 - milliseconds(30) + contended_first_byte},
        {"nothing yet, queued for long, others wait: past already",
         {t0, {}, t0, t0 - seconds(2), false},
         t0 - seconds(2) + contended_first_byte},
        {"part sent, alone: the full deadline",
         {t0, t0 + seconds(9), {}, {}, false},
         t0 + request_deadline},
        {"part sent, others wait: silence from its last byte",
         {t0, t0 + milliseconds(2500), t0 + milliseconds(2800), {}, false},
         t0 + milliseconds(2500) + contended_silence},
        {"last byte before the accept (it waited in the queue)",
         {t0, t0 - seconds(5), t0, {}, false},
         t0 - seconds(4)},
        {"others wait, yet never past the full deadline",
         {t0, t0 + milliseconds(9500), t0 + milliseconds(9400), {}, false},
         t0 + request_deadline},
        {"a trickle, others wait: however fresh its last byte, the head limit from when they "
         "were seen",
         {t0, t0 + seconds(5), t0 + milliseconds(4500), {}, false},
         t0 + milliseconds(4500) + contended_head_limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request_deadline_for(c.progress), c.deadline);
    }
}

TEST(deadlines, what_the_system_tells_moves_the_times_back_never_forward) {
    // The ages in the facts count back from here. Two seconds ago is t0 + 1 s, earlier than the
    // read, so it replaces it; ten milliseconds ago is t0 + 2.99 s, later than the t0 + 1 s
    // already noted, so that stays.
    const time_point now = t0 + seconds(3);
    struct facts_case {
        const char* name;
        request_progress before;
        connection_facts facts;
        bool holds_idle;
        request_progress after;
    };
    const facts_case cases[] = {
        {"bytes that waited in the queue: their arrival, not their read",
         {t0, now, t0, {}, false},
         {seconds(2), seconds(2), false},
         false,
         {t0, now - seconds(2), t0, {}, false}},
        {"bytes read after the system's last arrival: never later than seen",
         {t0, t0 + seconds(1), t0, {}, false},
         {milliseconds(10), milliseconds(10), false},
         false,
         {t0, t0 + seconds(1), t0, {}, false}},
        {"nothing yet: the handshake, and a hold while the listener holds",
         {t0, {}, t0, {}, false},
         {seconds(5), milliseconds(1500), true},
         true,
         {t0, {}, t0, now - milliseconds(1500), true}},
        {"nothing yet, a repeated handshake with no hold on: a full queue, no hold",
         {t0, {}, t0, {}, false},
         {seconds(5), milliseconds(1500), true},
         false,
         {t0, {}, t0, now - milliseconds(1500), false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because learn_from_facts changes the progress in place and the table is const.
        request_progress progress = c.before;
        learn_from_facts(progress, c.facts, now, c.holds_idle);
        EXPECT_EQ(progress.last_byte, c.after.last_byte);
        EXPECT_EQ(progress.connected, c.after.connected);
        // The last two rows have the same facts and differ only in whether the listener holds, so
        // the facts alone must not set this.
        EXPECT_EQ(progress.held_back, c.after.held_back);
    }
}

TEST(deadlines, the_idle_hold_goes_on_at_a_silent_drop_and_off_once_they_stop) {
    using change = idle_hold_switch::change;
    struct step {
        const char* name;
        milliseconds at;  // after t0
        bool dropped_silent;
        change expected;
        bool on_after;
    };
    const milliseconds kept = idle_hold_kept;
    // One switch runs through these steps. The drop at kept / 2 restarts the time, so the hold
    // ends exactly at kept / 2 + kept; repeating the same division keeps the gap equal to kept
    // even if halving rounds down.
    const step steps[] = {
        {"answered while off: nothing", milliseconds(0), false, change::none, false},
        {"a silent drop: on", milliseconds(10), true, change::turn_on, true},
        {"another while on: stays, and is kept longer", kept / 2, true, change::none, true},
        {"answered before the last drop's time is up", kept, false, change::none, true},
        {"answered once it is up: off", kept / 2 + kept, false, change::turn_off, false},
        {"answered while off again", kept * 3, false, change::none, false},
        {"a silent drop: on again", kept * 4, true, change::turn_on, true},
    };
    idle_hold_switch hold;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // The result reports only a transition: a drop while the hold is on gives none, though
        // on() stays true.
        EXPECT_EQ(hold.after_connection(s.dropped_silent, t0 + s.at), s.expected);
        EXPECT_EQ(hold.on(), s.on_after);
    }
}

TEST(deadlines, response_deadline_is_the_stall_or_the_contended_budget) {
    struct response_case {
        const char* name;
        response_progress progress;
        time_point deadline;
    };
    // The earlier of two limits counts: the stall from the first time, the budget from the second.
    const response_case cases[] = {
        {"alone: a stall of send_stall_limit", {t0, {}}, t0 + send_stall_limit},
        {"others wait: the budget from when they were seen",
         {t0 + seconds(1), t0 - seconds(3)},
         t0 - seconds(3) + contended_send_limit},
        {"others wait, but the client stalls first",
         {t0 - seconds(9), t0},
         t0 - seconds(9) + send_stall_limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(response_deadline_for(c.progress), c.deadline);
    }
}

TEST(deadlines, accept_backoff_doubles_from_the_first_to_the_longest) {
    std::vector<milliseconds> pauses;
    std::optional<milliseconds> previous;
    // The assignment yields the optional, so the star reads the pause just stored, which the next
    // call takes. The first call gets an empty one; after 800 ms, doubling would give 1600, so
    // 1000 holds from there.
    for (int i = 0; i < 7; ++i) pauses.push_back(*(previous = next_accept_backoff(previous)));
    const std::vector<milliseconds> expected = {
        milliseconds(100),  milliseconds(200),  milliseconds(400), milliseconds(800),
        milliseconds(1000), milliseconds(1000), milliseconds(1000)};
    EXPECT_EQ(pauses, expected);
}

}  // namespace
