// Every size the server fixes: its buffers, its queue, its bounds on a
// request, where a page is kept and how many records a batch holds, in one
// place so that they can be weighed against each other. Its times are in
// deadlines.h. docs/bounds.md states them, held to this file by a test.
// The rules of a given key's length stand beside the key they come from
// (access_key.h), the port range in listen_address.h, and the watches of one
// wait, one more than max_closing_connections, in net.h (closing.cpp
// checks that they suffice).
#pragma once

#include <cstddef>
#include <cstdint>

// How many connections the system may queue for accept while the server
// answers one.
inline constexpr int listen_backlog = 128;

// The read buffer of a connection: one read takes at most this much.
inline constexpr std::size_t read_buffer_size = 8192;

// The most bytes one request may put before the first "/" and in its target
// (between that "/" and the space that ends it), together; neither the "/"
// nor the space counts. A request that needs more is dropped unanswered.
inline constexpr std::size_t max_request_target = 16384;

// How much of the bytes before a request's first "/" (its method) the server
// keeps: enough to tell GET and HEAD from the others.
inline constexpr std::size_t max_kept_method = 8;

// How many of a head's Cookie fields are looked into for the access key: a
// browser sends one, and a program a few at most; past these the key is
// not looked for.
inline constexpr std::size_t max_cookie_fields = 8;

// The most a request's whole head (request line, fields and the blank line)
// may take when the server reads it to its end (to check who sent it); a
// head that needs more is dropped unanswered. Browsers send a few KiB at
// most, their cookies included.
inline constexpr std::size_t max_whole_head = 32768;

// The most a handler's body buffer keeps for the next request; one that grew
// beyond it for a large result gives the memory back once it is sent.
inline constexpr std::size_t kept_body_capacity = std::size_t{1} << 20;

// How many answered connections may be in their staged close at once
// (closing.h), read to their end beside the listener, one descriptor each.
// Their clients end their side as soon as the response is in, so a few at a
// time are the most a busy server sees; room for more lets a crowd of
// clients that send on after their answer all end cleanly. A full set makes
// room by closing those whose clients hold the whole answer (closing.h);
// only when none does is the next drained on the serial path, as a full set
// never drops one whose answer is still on its way.
inline constexpr std::size_t max_closing_connections = 64;

// The most a client may send after its answered head (a body no one reads, a
// second request) before its connection is reset rather than read to its
// end: a form's upload of some megabytes still ends cleanly, and each 8 KiB
// read of it costs the server one system call.
inline constexpr std::uint64_t max_drained_bytes = std::uint64_t{8} << 20;

// The smallest whole response (header and body) of a stored page kept in
// the site's memory file (page_storage.h). Below it one send from memory is
// as fast as sendfile or faster: the copy is small, and sendfile costs a
// page reference per 4 KiB. Measured with bench/threshold.js, the minimal C
// server against its sendfile form: over 15 paired rounds sendfile won at 1
// and at 64 clients from 32 KiB on (1.07 and 1.12; at 16 KiB 1.01 and 0.96,
// at 8 KiB 0.97 and 1.09), and by more the larger the response (1.21 and
// 1.50 at 128 KiB).
inline constexpr std::uint64_t memory_file_threshold = 32 * 1024;

// The most response records one batched response callback is handed
// (record_batch.h): enough that the call's own cost is spread thin; few
// enough that one batch's objects take no noticeable time or memory in
// JavaScript.
inline constexpr std::size_t record_batch_limit = 64;
