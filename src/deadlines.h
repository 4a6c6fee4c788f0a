// How long the server waits on the client in hand, and how much less once
// another connection waits its turn: times in, deadlines out. Connections are
// served one at a time, so every moment one client takes is a moment all the
// others wait.
#pragma once

#include <chrono>
#include <optional>

namespace deadlines {

using time_point = std::chrono::steady_clock::time_point;

// How long the listener keeps a connection that has sent nothing out of
// accept. A browser opens spare connections that it may never use; held
// back, they cost the server nothing until then.
inline constexpr std::chrono::seconds idle_hold{1};
// How long a connection that reached accept without a byte may take to send
// its first one. One the listener held back has been idle for idle_hold
// already, and this only covers a request on its way at that moment; it gets
// none once another connection waits. One the system let through at once (it
// skips the hold under a flood of connections) is a client that has just
// connected, whose request follows within milliseconds.
inline constexpr std::chrono::milliseconds first_byte_grace{100};
// How long a client may take to send its request target, from the accept,
// while no one else waits.
inline constexpr std::chrono::seconds request_deadline{10};
// Once another connection waits: how long a client that has sent part of
// its target may go without sending more, counted from its last byte. A live
// client may send its request in pieces a few hundred milliseconds apart.
inline constexpr std::chrono::seconds contended_silence{1};
// How long a response may wait for its client to take more of it.
inline constexpr std::chrono::seconds send_stall_limit{10};
// Once another connection waits: how much longer a response may take,
// however steadily its client reads.
inline constexpr std::chrono::seconds contended_send_limit{2};
// How long, once its response is sent, a client that was still sending may
// take to finish before its connection is closed anyway.
inline constexpr std::chrono::seconds drain_limit{1};
// The pauses before accepting again after the system ran short of
// descriptors or memory: the first, doubling up to the longest.
inline constexpr std::chrono::milliseconds first_accept_backoff{100};
inline constexpr std::chrono::milliseconds longest_accept_backoff{1000};

// What the server knows of a request it is reading.
struct request_progress {
    time_point accepted;
    std::optional<time_point> last_byte;  // none: nothing has arrived yet
    bool others_waiting = false;          // another connection is queued
    bool held_back = false;               // reached accept after the idle hold
};

// When the server stops waiting for the rest of the request target. Nothing
// yet from a connection held back, and others waiting: at once (the accept
// itself).
time_point request_deadline_for(const request_progress& progress);

// What the server knows of a response it is sending.
struct response_progress {
    time_point last_progress;  // the start, or when the client last took bytes
    // When another connection was first seen waiting, or the start of the
    // response when one already waited then.
    std::optional<time_point> others_waiting_since;
};

// When the server gives up on the rest of the response.
time_point response_deadline_for(const response_progress& progress);

// The pause before the next accept after one found the system short of
// resources: `previous` doubled, within the first and longest back-off.
std::chrono::milliseconds next_accept_backoff(std::optional<std::chrono::milliseconds> previous);

}  // namespace deadlines
