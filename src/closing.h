// The staged close of answered connections, off the serial path. Closing a
// socket while the client's bytes are unread, or still on their way (the
// rest of a head, a body, a second request), makes the system reset it, and
// the client's system then discards the part of the response it has not yet
// read. So once a response is sent the sending side is shut down, letting
// the response end cleanly, and what the client still sends is read and
// discarded until it ends its side. A connection in that state is no longer
// being answered: a small set of them is watched beside the listener while
// the next connection is served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "call_error.h"
#include "net.h"
#include "sizes.h"
#include "unique_fd.h"

// A client that ended its side has sent all it will: nothing can turn the
// close into a reset, and its connection is closed at once.
constexpr bool needs_staged_close(bool client_ended) {
    return !client_ended;
}

class closing_connections {
public:
    using time_point = net::clock::time_point;

    closing_connections();

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

    // Takes `connection`, its sending side shut down, to be closed when its
    // client ends its side, passes max_drained_bytes, or at `deadline`.
    // The set is tended when the server waits (wait), and here only as far
    // as a deadline has passed or room is wanted, so that a busy server
    // spends on it no more than the read that finds each client's end. When the set is full even
    // after closing those that are done, drains this one here and now instead (blocking, within the
    // same bounds).
    void close_when_drained(unique_fd connection, time_point deadline);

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

    // Reads what waits on `e`; true when it is done with (its client ended
    // its side, its socket failed, or it passed the byte bound or its
    // deadline), and then closes it (with a reset past the byte bound).
    bool tend(entry& e, time_point now);
    // Tends the entries found ready, and those past their deadline.
    void tend_all(const net::ready_set& ready, std::size_t first_watch, time_point now);

    // Oldest first. A busy server takes the oldest out for each one it puts
    // in: a deque does that without moving the others along.
    std::deque<entry> entries_;
    char buffer_[read_buffer_size];
};
