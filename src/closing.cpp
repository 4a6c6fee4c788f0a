#include "closing.h"

#include <algorithm>
#include <cassert>

static_assert(1 + max_closing_connections <= net::max_watches,
              "the staged close watches its connections and the listener in one wait");

closing_connections::closing_connections() = default;

closing_connections::time_point closing_connections::earliest_deadline() const {
    time_point earliest = time_point::max();
    for (std::size_t i = 0; i < count_; ++i) earliest = std::min(earliest, nth(i).deadline);
    return earliest;
}

void closing_connections::add_newest(entry e) {
    assert(count_ < ring_.size());
    nth(count_) = std::move(e);
    ++count_;
}

void closing_connections::remove_nth(std::size_t i) {
    if (i == 0) {
        // Mostly the oldest, which leaves the others where they are.
        oldest_ = (oldest_ + 1) % ring_.size();
    } else {
        for (; i + 1 < count_; ++i) nth(i) = std::move(nth(i + 1));
    }
    --count_;
}

closing_step next_closing_step(const closing_facts& facts) {
    switch (facts.read) {
        case drain_read::ended:
        case drain_read::failed: return closing_step::close;
        case drain_read::over_bound: return closing_step::reset;
        case drain_read::open: break;
    }
    if (facts.past_deadline) return closing_step::close;
    if (!facts.room_wanted) return closing_step::keep;
    bool answer_acknowledged =
        facts.tcp_state == net::tcp_state_fin_wait2 ||
        (facts.tcp_state == net::tcp_state_fin_wait1 && facts.unacknowledged == 1U);
    return answer_acknowledged ? closing_step::close : closing_step::keep;
}

drain_read closing_connections::read_waiting(entry& e) {
    for (;;) {
        auto received = net::receive_waiting(e.connection.get(), buffer_);
        if (!received.ok()) return drain_read::failed;
        if (!received.value()) return drain_read::open;  // nothing more waits for now
        if (*received.value() == 0) return drain_read::ended;
        e.discarded += *received.value();
        if (e.discarded > max_drained_bytes) return drain_read::over_bound;
    }
}

namespace {

// Asks the system for the TCP facts that judging a connection still open
// needs (needs_tcp_state): the client that has let go, the common one, is
// judged without them. Where a fact cannot be had, it stays unknown.
[[gnu::cold, gnu::noinline]] void learn_tcp_facts(int connection, closing_facts& facts) {
    auto state = net::tcp_state_of(connection);
    if (state.ok()) facts.tcp_state = state.value();
    if (needs_unacknowledged(facts)) {
        auto outstanding = net::unacknowledged_of(connection);
        if (outstanding.ok()) facts.unacknowledged = outstanding.value();
    }
}

}  // namespace

bool closing_connections::tend(entry& e, time_point now, bool room_wanted) {
    closing_facts facts{read_waiting(e), now >= e.deadline, room_wanted, {}, {}};
    // Where a fact cannot be had, the connection keeps its place.
    if (needs_tcp_state(facts)) learn_tcp_facts(e.connection.get(), facts);
    switch (next_closing_step(facts)) {
        case closing_step::keep: return false;
        case closing_step::close: e.connection.reset(); return true;
        case closing_step::reset: net::abort_connection(std::move(e.connection)); return true;
    }
    return false;
}

void closing_connections::tend_all(const net::ready_set& ready, std::size_t first_watch,
                                   time_point now) {
    // The entries kept move up over those done with, in their order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        entry& e = nth(i);
        bool watched_ready = ready.has(first_watch + i);
        if ((watched_ready || now >= e.deadline) && tend(e, now, false)) continue;
        if (kept != i) nth(kept) = std::move(e);
        ++kept;
    }
    count_ = kept;
}

result<bool> closing_connections::wait(int listener, time_point until) {
    net::watch watches[1 + max_closing_connections];
    watches[0] = {listener, net::wanted::input};
    for (std::size_t i = 0; i < count_; ++i)
        watches[1 + i] = {nth(i).connection.get(), net::wanted::input};
    time_point deadline = std::min(until, earliest_deadline());
    net::ready_set ready = TRY(net::wait_until_ready(std::span(watches, 1 + count_), deadline));
    tend_all(ready, 1, net::clock::now());
    return listener >= 0 && ready.has(0);
}

bool closing_connections::make_room(time_point now) {
    bool room_wanted = count_ == max_closing_connections;
    for (std::size_t i = 0; i < count_;) {
        bool due = now >= nth(i).deadline;
        if (!due && !room_wanted) break;
        if (tend(nth(i), now, room_wanted)) {
            remove_nth(i);
            room_wanted = false;
        } else {
            ++i;
        }
    }
    return count_ < max_closing_connections;
}

void closing_connections::close_when_drained(unique_fd connection, time_point now,
                                             time_point deadline) {
    if (make_room(now)) [[likely]] {
        add_newest(entry{std::move(connection), deadline});
        return;
    }
    drain_on_serial_path(std::move(connection), now, deadline);
}

void closing_connections::drain_on_serial_path(unique_fd connection, time_point now,
                                               time_point deadline) {
    // Full of connections whose answers are still on their way: none is
    // closed while a reset could lose part of one, and this one is drained
    // on the serial path, until its client ends or one of the set can make
    // room after all.
    entry here{std::move(connection), deadline};
    const net::watch input[] = {{here.connection.get(), net::wanted::input}};
    // A client sending on wakes the wait at every piece; the set is looked
    // at only as often as the pause allows.
    time_point look_again = now + deadlines::closing_room_pause;
    for (;;) {
        auto ready = net::wait_until_ready(input, std::min(deadline, look_again));
        now = net::clock::now();
        if (!ready.ok() || tend(here, now, false)) return;
        if (now < look_again) continue;
        if (make_room(now)) {
            add_newest(std::move(here));
            return;
        }
        look_again = now + deadlines::closing_room_pause;
    }
}
