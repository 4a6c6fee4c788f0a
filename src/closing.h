// The staged close of answered connections, off the serial path. Closing a
// socket while the client's bytes are unread, or still on their way (the
// rest of a head, a body, a second request), makes the system reset it, and
// the client's system then discards the part of the response it has not yet
// read. So once a response is sent the sending side is shut down, letting
// the response end cleanly, and what the client still sends is read and
// discarded until it ends its side. A connection in that state is no longer
// being answered: a set of them is watched beside the listener while the
// next connection is served.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "call_error.h"
#include "net.h"
#include "sizes.h"
#include "unique_fd.h"

// A client that ended its side has sent all it will: nothing can turn the
// close into a reset, and its connection is closed at once.
constexpr bool needs_staged_close(bool client_ended) {
    return !client_ended;
}

// What a read without waiting found on a closing connection.
enum class drain_read {
    open,        // the client has sent nothing more, or only what was read now
    ended,       // the client ended its side
    failed,      // the connection failed (the client reset it)
    over_bound,  // the client sent more than max_drained_bytes in all
};

// What is known of one connection of the set when it is tended.
struct closing_facts {
    drain_read read = drain_read::open;
    bool past_deadline = false;
    // The set is full and another answered connection waits to enter it.
    bool room_wanted = false;
    // The connection's TCP state (net::tcp_state_of) and, in FIN_WAIT1,
    // what the client has not acknowledged (net::unacknowledged_of), asked
    // only when room is wanted of an open connection; nothing where the
    // system does not tell.
    std::optional<std::uint8_t> tcp_state;
    std::optional<std::uint32_t> unacknowledged;
};

enum class closing_step { keep, close, reset };

// What to do with a connection of the set. One whose client ended or failed
// is closed, one past the byte bound reset, one past its deadline closed
// (its response has long been sent, and a close with nothing unread ends it
// cleanly). When room is wanted, one whose client has acknowledged every
// byte of the answer is closed too, what it sent having just been read: in
// FIN_WAIT2 (the end acknowledged as well), or in FIN_WAIT1 with only the
// end itself outstanding, which the system goes on sending after the
// close. A later byte from its client draws a reset, but the answer is in
// the client's system already, and Linux and Android keep what they hold on
// a reset. Any other keeps its place until its deadline: bytes of its
// answer are still on their way, and a reset would lose them.
closing_step next_closing_step(const closing_facts& facts);

// Whether the TCP state of a connection is asked before it is judged, and
// then what its client has not acknowledged.
constexpr bool needs_tcp_state(const closing_facts& facts) {
    return facts.room_wanted && facts.read == drain_read::open && !facts.past_deadline;
}
constexpr bool needs_unacknowledged(const closing_facts& facts) {
    return needs_tcp_state(facts) && facts.tcp_state == net::tcp_state_fin_wait1;
}

class closing_connections {
public:
    using time_point = net::clock::time_point;

    closing_connections();

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }

    // Takes `connection`, its sending side shut down, to be closed when its
    // client ends its side, passes max_drained_bytes, or at `deadline`.
    // The set is tended when the server waits (wait), and here only as far
    // as a deadline has passed or room is wanted, so that a busy server
    // spends on it no more than the read that finds each client's end. When
    // the set is full, its connections are tried oldest first until one
    // makes room (next_closing_step); when none does, this one is drained
    // here and now instead (blocking, within the same bounds), the set
    // looked at again every closing_room_pause for one that can make room.
    // `now` is the time the caller last read.
    void close_when_drained(unique_fd connection, time_point now, time_point deadline);

    // Waits until a connection waits on `listener` (true) or `until` passes
    // (false), closing meanwhile the connections of the set that are done; a
    // negative `listener` only lets the time pass. With the set empty, the
    // wait is for the listener alone.
    result<bool> wait(int listener, time_point until);

    // The earliest deadline in the set; with the set empty, none is near.
    time_point earliest_deadline() const;

private:
    struct entry {
        unique_fd connection;
        time_point deadline;
        std::uint64_t discarded = 0;
    };

    // Reads what waits on `e` without waiting, counting it.
    drain_read read_waiting(entry& e);
    // Reads what waits on `e` and judges it; true when it is done with, and
    // then closed (with a reset past the byte bound).
    bool tend(entry& e, time_point now, bool room_wanted);
    // Tends, oldest first, the entries past their deadline and, while the
    // set is full, the others until one makes room; true when there is room.
    // The set keeps the order in which connections came, so the oldest are
    // the likeliest to be done and the first to pass their deadline. A
    // client that has let go costs the one read that finds its end, one
    // that holds on after taking its answer that read and a look at its
    // state; no wait over the whole set is made per connection.
    bool make_room(time_point now);
    // close_when_drained when the set has no room: drains `connection` here
    // and now, until it is done with or the set makes room for it. Rare,
    // and kept apart from the lines that every answered connection runs
    // through.
    [[gnu::cold, gnu::noinline]] void drain_on_serial_path(unique_fd connection, time_point now,
                                                           time_point deadline);
    // Tends the entries found ready, and those past their deadline.
    void tend_all(const net::ready_set& ready, std::size_t first_watch, time_point now);

    // The entry `i` places after the oldest.
    entry& nth(std::size_t i) { return ring_[(oldest_ + i) % ring_.size()]; }
    const entry& nth(std::size_t i) const { return ring_[(oldest_ + i) % ring_.size()]; }
    void add_newest(entry e);
    // Takes entry `i`, closed already, out of the set; the others keep
    // their order.
    void remove_nth(std::size_t i);

    // The set, oldest first, in a ring of fixed room: a busy server takes
    // the oldest out for each one it puts in, and the ring does that
    // without moving the others along or allocating. Only the `count_`
    // entries from `oldest_` on hold a connection.
    std::array<entry, max_closing_connections> ring_{};
    std::size_t oldest_ = 0;
    std::size_t count_ = 0;
    char buffer_[read_buffer_size];
};
