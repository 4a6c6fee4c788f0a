// Every size the server fixes: its buffers, its queue and its bounds on a
// request, in one place so that they can be weighed against each other.
#pragma once

#include <cstddef>

// How many connections the system may queue for accept while the server
// answers one.
inline constexpr int listen_backlog = 128;

// The read buffer of a connection: one read takes at most this much.
inline constexpr std::size_t read_buffer_size = 8192;

// The most bytes one request may put before the first "/" and in its target
// (between that "/" and the space that ends it), together; neither the "/"
// nor the space counts. A request that needs more is dropped unanswered.
inline constexpr std::size_t max_request_head = 16384;

// The most a request's whole head (request line, fields and the blank line)
// may take when the server reads it to its end (to check who sent it); a
// head that needs more is dropped unanswered. Browsers send a few KiB at
// most, their cookies included.
inline constexpr std::size_t max_whole_head = 32768;

// The most a handler's body buffer keeps for the next request; one that grew
// beyond it for a large result gives the memory back once it is sent.
inline constexpr std::size_t kept_body_capacity = std::size_t{1} << 20;
