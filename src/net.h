// The socket layer: every system call the server makes on a socket, one thin
// wrapper each, returning its value or the failure. The server's policy
// (what to read, when to give up) lives in server.cpp; errno never leaves
// this file.
#pragma once

#include <signal.h>
#include <sys/socket.h>

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "call_error.h"
#include "deadlines.h"
#include "unique_fd.h"

namespace net {

using clock = deadlines::clock;

// Whether a listener on an IPv6 address takes IPv4 clients too (as
// IPv4-mapped addresses), set explicitly on every IPv6 listener: the system's
// default (IPV6_V6ONLY) differs between systems and is the administrator's to
// change.
enum class ipv4_clients { accepted, refused };

// A listening TCP socket bound to `address`, with address reuse, so that a
// restarted server can take its port back at once. `ipv4` applies to an IPv6
// address only.
result<unique_fd> listen_on(const sockaddr* address, socklen_t length, int backlog,
                            ipv4_clients ipv4);

// From now on, where the system offers it, a connection to `listener` that
// has sent nothing stays out of accept for about `hold` (and is accepted all
// the same after that); zero holds nothing back.
result<void> hold_idle_connections(int listener, std::chrono::seconds hold);

// From now on an accept on `listener` that finds no connection waits at
// most `limit` for one (zero: for ever). The limit is the listener's receive
// time limit, and every socket accepted from it from then on inherits it as
// its own: nothing here waits on that, since every read of a connection is
// a non-blocking one (receive_waiting) and every wait a poll with its own
// deadline (wait_until_ready).
result<void> limit_accept_wait(int listener, std::chrono::milliseconds limit);

// The address a socket is bound to: after a bind to port 0, the port the
// system picked.
result<sockaddr_storage> local_address(int fd);

// What an accept gave: a connection, or none, either because none came
// within the wait's limit (limit_accept_wait) or with the error number of
// the shortage of descriptors or memory that kept it queued.
struct accepted {
    unique_fd connection;  // empty: none
    int shortage = 0;
    bool none_waiting = false;
};

// The next connection of `listener`, blocking until one comes or the wait's
// limit passes (the connection itself never blocks: every call on it
// returns at once); none then, or when the process or the system is short of
// descriptors or memory for now (the connection stays queued: try again
// later). Connections that died in the
// queue and interrupting signals are passed over; any other failure is the
// listener's own and is returned.
result<accepted> accept_connection(int listener);

// What a wait is for: bytes to read (on a listener: a connection to
// accept), or room to send more.
enum class wanted { input, room };

struct watch {
    int fd;
    wanted what;
};

// As many as the staged close watches beside the listener (closing.h).
inline constexpr std::size_t max_watches = 65;

// Which of a wait's watches were found ready, by their index; none when the
// deadline passed first.
class ready_set {
public:
    bool has(std::size_t index) const { return bits_[index]; }
    bool empty() const { return bits_.none(); }
    void add(std::size_t index) { bits_[index] = true; }

private:
    std::bitset<max_watches> bits_;
};

// Waits until one of `watches` (at most max_watches) has what it wants or
// `deadline` passes; a deadline already past still finds what is there now,
// and with no watches this only lets the time pass. A signal does not end
// the wait early.
result<ready_set> wait_until_ready(std::span<const watch> watches, clock::time_point deadline);

// Reads what is waiting on `fd` without blocking: the number of bytes read,
// 0 when the peer has ended its side, nothing when no byte is waiting yet.
result<std::optional<std::size_t>> receive_waiting(int fd, std::span<char> buffer);

// Sends what fits of `parts`, in order, as one stream and without blocking:
// the number of bytes taken, nothing when the peer's window is full. Fails
// when the peer has gone. The last bytes, short of a full segment, wait for
// the end of sending (shut_down_sending, or the close) to leave with it:
// call one of them once the whole of what is sent this way has been taken.
result<std::optional<std::size_t>> send_waiting(int fd, std::span<const std::string_view> parts);

// Sends what fits of `length` bytes of `file` from `offset`, without
// blocking on a connection that never blocks (as accept_connection gives
// them: sendfile, unlike the sends above, takes no MSG_DONTWAIT), moving
// `offset` on: the number of bytes taken, nothing when the peer's window is full. Fails
// when the peer has gone, or when the file holds fewer bytes than asked
// (EIO), which would otherwise look like a peer taking nothing.
result<std::optional<std::size_t>> send_file_waiting(int fd, int file, std::uint64_t& offset,
                                                     std::uint64_t length);

// sendfile has no MSG_NOSIGNAL: a send to a peer that has gone raises
// SIGPIPE, whose default action ends the process. Node ignores the signal,
// but a process that embeds Node, or one of its route handlers, may not.
// While a guard lives, SIGPIPE is blocked in this thread unless the process
// ignores it or the thread blocks it already; one that a send raised
// meanwhile is taken when the guard goes, so nothing is left pending.
class broken_pipe_guard {
public:
    broken_pipe_guard();
    ~broken_pipe_guard();
    broken_pipe_guard(const broken_pipe_guard&) = delete;
    broken_pipe_guard& operator=(const broken_pipe_guard&) = delete;

private:
    bool blocked_ = false;
    sigset_t previous_{};
};

// What the system knows of a connection's past; where it does not tell
// (known false: Linux does, an emulator may not), nothing.
struct connection_history {
    bool known = false;
    // Since the last bytes from the peer arrived, the time they waited in
    // the listen queue included.
    clock::duration since_last_input{};
    // Since the peer last acknowledged anything: for a connection that has
    // sent and been sent nothing, the time since its handshake.
    clock::duration since_last_ack{};
    // The system repeated the last step of its handshake: what a listener
    // holding idle connections back (hold_idle_connections) does when the
    // hold runs out without bytes, and also what a full listen queue makes
    // it do.
    bool handshake_repeated = false;
};

result<connection_history> history_of(int fd);

// The state of a TCP connection as the system keeps it (tcp_state_*), or
// nothing where it does not tell.
result<std::optional<std::uint8_t>> tcp_state_of(int fd);

// The kernel's numbers for the states after our side has ended: the end
// sent (or queued) and not yet acknowledged, and acknowledged with all
// before it.
inline constexpr std::uint8_t tcp_state_fin_wait1 = 4;  // TCP_FIN_WAIT1
inline constexpr std::uint8_t tcp_state_fin_wait2 = 5;  // TCP_FIN_WAIT2

// How much of what was queued on `fd` the peer has not yet acknowledged, in
// sequence numbers: the bytes, and one for our end of stream once it is
// queued (SIOCOUTQ).
result<std::uint32_t> unacknowledged_of(int fd);

// True when bytes that were never read wait on `fd`.
result<bool> input_waiting(int fd);

// Ends the sending side: the peer reads the end of the stream after what was
// sent.
result<void> shut_down_sending(int fd);

// Closes `connection` with a reset rather than an end of stream, so that the
// peer sees an error instead of a response cut short that looks whole, and
// what it has not yet read is discarded.
void abort_connection(unique_fd connection);

}  // namespace net
