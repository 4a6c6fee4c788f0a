// The socket layer: every system call the server makes on a socket, one thin
// wrapper each, returning its value or the failure. The server's policy
// (what to read, when to give up) lives in server.cpp; errno never leaves
// this file.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "call_error.h"
#include "unique_fd.h"

namespace net {

using clock = std::chrono::steady_clock;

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

// The address a socket is bound to: after a bind to port 0, the port the
// system picked.
result<sockaddr_storage> local_address(int fd);

// The next connection of `listener`, blocking until one comes. Connections
// that died in the queue and interrupting signals are passed over; any other
// failure is the listener's own and is returned.
result<unique_fd> accept_connection(int listener);

// What a wait is for: bytes to read, or room to send more.
enum class wanted { input, room };
enum class readiness { ready, timed_out };

// Waits until `fd` has what is wanted or `deadline` passes; a deadline
// already past still finds what is there now. A signal does not end the
// wait early.
result<readiness> wait_until_ready(int fd, wanted what, clock::time_point deadline);

// Reads what is waiting on `fd` without blocking: the number of bytes read,
// 0 when the peer has ended its side, nothing when no byte is waiting yet.
result<std::optional<std::size_t>> receive_waiting(int fd, std::span<char> buffer);

// Sends all of `bytes`, waiting whenever the peer's window is full. Fails
// when the peer has gone, or took nothing for `stall_limit`.
result<void> send_all(int fd, std::string_view bytes, clock::duration stall_limit);

// True when bytes that were never read wait on `fd`.
result<bool> input_waiting(int fd);

// Ends the sending side: the peer reads the end of the stream after what was
// sent.
result<void> shut_down_sending(int fd);

}  // namespace net
