#include "closing.h"

#include <algorithm>

static_assert(1 + max_closing_connections <= net::max_watches,
              "the staged close watches its connections and the listener in one wait");

closing_connections::closing_connections() = default;

closing_connections::time_point closing_connections::earliest_deadline() const {
    time_point earliest = time_point::max();
    for (const entry& e : entries_) earliest = std::min(earliest, e.deadline);
    return earliest;
}

bool closing_connections::tend(entry& e, time_point now) {
    for (;;) {
        auto received = net::receive_waiting(e.connection.get(), buffer_);
        // A failure (the client reset) or the end of its stream: done.
        if (!received.ok() || received.value() == std::size_t{0}) {
            e.connection.reset();
            return true;
        }
        if (!received.value()) break;  // nothing more waits for now
        e.discarded += *received.value();
        if (e.discarded > max_drained_bytes) {
            net::abort_connection(std::move(e.connection));
            return true;
        }
    }
    if (now < e.deadline) return false;
    // Its client still holds it open: the response has long been sent, and
    // a close with nothing unread ends it cleanly.
    e.connection.reset();
    return true;
}

void closing_connections::tend_all(const net::ready_set& ready, std::size_t first_watch,
                                   time_point now) {
    std::size_t index = 0;
    std::erase_if(entries_, [&](entry& e) {
        bool watched_ready = ready.has(first_watch + index++);
        return (watched_ready || now >= e.deadline) && tend(e, now);
    });
}

result<bool> closing_connections::wait(int listener, time_point until) {
    net::watch watches[1 + max_closing_connections];
    watches[0] = {listener, net::wanted::input};
    for (std::size_t i = 0; i < entries_.size(); ++i)
        watches[1 + i] = {entries_[i].connection.get(), net::wanted::input};
    time_point deadline = std::min(until, earliest_deadline());
    net::ready_set ready =
        TRY(net::wait_until_ready(std::span(watches, 1 + entries_.size()), deadline));
    tend_all(ready, 1, net::clock::now());
    return listener >= 0 && ready.has(0);
}

void closing_connections::close_when_drained(unique_fd connection, time_point deadline) {
    // The set keeps the order in which connections came, so the oldest are
    // the likeliest to be done and the first to pass their deadline: those
    // due are closed, and when the set is full, the oldest are tried until
    // one makes room. A client that has let go costs the one read that
    // finds its end; no wait over the whole set is made per connection.
    time_point now = net::clock::now();
    for (std::size_t i = 0; i < entries_.size();) {
        bool due = now >= entries_[i].deadline;
        bool room_wanted = entries_.size() == max_closing_connections;
        if (!due && !room_wanted) break;
        if (tend(entries_[i], now)) {
            // Mostly the oldest, which the deque lets go without moving
            // the rest.
            if (i == 0) {
                entries_.pop_front();
            } else {
                entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        } else {
            ++i;
        }
    }
    if (entries_.size() < max_closing_connections) {
        entries_.push_back(entry{std::move(connection), deadline});
        return;
    }
    // Full of connections whose clients are still sending: none is evicted
    // with input unread, and this one is drained on the serial path.
    entry here{std::move(connection), deadline};
    const net::watch input[] = {{here.connection.get(), net::wanted::input}};
    for (;;) {
        auto ready = net::wait_until_ready(input, deadline);
        if (!ready.ok() || tend(here, net::clock::now())) return;
    }
}
