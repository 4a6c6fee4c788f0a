// How long the server waits on the client in hand, and how much less once
// another connection waits its turn: times in, deadlines out. Connections are
// served one at a time, so every moment one client takes is a moment all the
// others wait. Every time the server fixes is here, its sizes in sizes.h;
// docs/bounds.md states them, held to this file by a test.
#pragma once

#include <chrono>
#include <optional>

namespace deadlines {

// The server's one clock: steady, so that no change of the wall clock moves a
// deadline.
using clock = std::chrono::steady_clock;
using time_point = clock::time_point;

// How long a connection that the listener held back for sending nothing
// (see idle_hold) may take, from the accept, to send its first byte while no
// one else waits; once someone does, it is dropped at once. It has been idle
// for idle_hold already, and this only covers a request on its way as the
// hold ran out: 100 ms is several round trips of any local network, Wi-Fi
// included.
inline constexpr std::chrono::milliseconds first_byte_grace{100};
// Once another connection waits: how long, from its handshake, a connection
// that was not held back may take to send its first byte. A live client
// sends its request right after its handshake (a loaded one, or one on a
// slow link, some hundreds of milliseconds later); half a second is what
// the first idle connection the server meets, before the hold is on, costs
// the others. While no one waits such a connection is waited for like any
// other, up to the request deadline.
inline constexpr std::chrono::milliseconds contended_first_byte{500};
// Once the server has dropped a connection that sent nothing (a browser's
// spare connection, opened in advance and never used, or an attacker's), the
// listener holds back such connections: they stay out of accept for
// idle_hold and cost the server nothing meanwhile. The system counts the
// hold in repeats of the handshake's last step, the first after 1 s; held
// connections fill the queue of half-open ones (as long as the listen
// backlog), past which the system holds nothing back, so a longer hold would
// let fewer in before that happens.
inline constexpr std::chrono::seconds idle_hold{1};
// How long the hold stays on after the last such drop. It is not on for
// good because it costs every connection a little: the server learns of one
// only when its first bytes arrive, rather than at its handshake while they
// are on their way (a client that makes one request after another gets
// about a tenth fewer answers).
inline constexpr std::chrono::seconds idle_hold_kept{60};
// How long a client may take to send its request target, from the accept,
// while no one else waits.
inline constexpr std::chrono::seconds request_deadline{10};
// Once another connection waits: how long a client that has sent part of
// its target may go without sending more, counted from its last byte. A live
// client may send its request in pieces a few hundred milliseconds apart;
// twice the half second that allows still keeps a client that fell silent
// from holding up the others for longer than a second.
inline constexpr std::chrono::seconds contended_silence{1};
// Once another connection waits: how long, from when it was first seen, the
// connection in hand may take to complete what is being read (its target,
// or its whole head when a check needs it), however steadily it trickles. A
// live client sends its head in one piece, or in a few within some hundred
// milliseconds; without this a client sending a byte every 0.8 s would
// keep everyone waiting until the request deadline, since each byte
// restarts contended_silence.
inline constexpr std::chrono::seconds contended_head_limit{1};
// How long a response may wait for its client to take more of it.
inline constexpr std::chrono::seconds send_stall_limit{10};
// Once another connection waits: how much longer a response may take,
// however steadily its client reads. What fits the socket buffers (several
// megabytes) leaves at once, and 2 s carry several more on any local link,
// so a page and its files to a live client are never cut; without it a slow
// reader would keep everyone else waiting for its whole download.
inline constexpr std::chrono::seconds contended_send_limit{2};
// How long, once its response is sent and the sending side shut down, a
// client may take to end its side (reading the response, or sending what it
// still had to send) before its connection is closed anyway (closing.h).
inline constexpr std::chrono::seconds drain_limit{1};
// How long an accept waits for a connection while answered ones are in
// their staged close, before it turns to them. Their clients have let go
// long before, mostly: the pause only bounds how long a quiet server keeps
// their descriptors, or leaves a client's late bytes unread.
inline constexpr std::chrono::milliseconds closing_tend_pause{50};
// While a connection is drained on the serial path because the set of
// closing ones is full, how often the set is looked at again for one that
// can make room. A client's system acknowledges the end of a response only
// after its delayed-acknowledgement time (40 ms on Linux, up to 200 ms),
// so a set filled in a burst has none to give for that long; without the
// second look the connection in hand would hold everyone for drain_limit.
inline constexpr std::chrono::milliseconds closing_room_pause{5};
// The pauses before accepting again after the system ran short of
// descriptors or memory: the first, doubling up to the longest.
inline constexpr std::chrono::milliseconds first_accept_backoff{100};
inline constexpr std::chrono::milliseconds longest_accept_backoff{1000};
// How long no connection may be accepted for want of descriptors or memory
// before the server ends with that error. A passing shortage (Node's thread
// pool, a burst of the app's own files) is over in seconds; one that lasts
// this long is a leak (a handler that opens a file asynchronously: its
// callback, which would close it, never runs while the server holds the
// thread), and the server would never answer again: ending it lets the app
// see the error and start it anew.
inline constexpr std::chrono::seconds accept_shortage_limit{30};
// The longest a response record is held for a batched response callback
// (record_batch.h) while connections keep coming: a request log read as it
// grows (a terminal, tail -f) still looks live.
inline constexpr std::chrono::milliseconds record_batch_age{100};

// What the server knows of a request it is reading.
struct request_progress {
    time_point accepted;
    std::optional<time_point> last_byte;  // none: nothing has arrived yet
    // When another connection was first seen queued; none: not yet.
    std::optional<time_point> others_waiting_since;
    // Learnt of a connection that has sent nothing: when its handshake was,
    // and whether the listener held it back (it has then been idle for
    // idle_hold).
    std::optional<time_point> connected;
    bool held_back = false;
};

// What the system told of a connection's past, as durations up to now.
struct connection_facts {
    clock::duration since_last_input;  // the queue's wait included
    clock::duration since_last_ack;    // for one silent so far: its handshake
    bool handshake_repeated = false;
};

// What the facts tell of a request being read at `now`: when its bytes
// really arrived (the first read may take bytes that waited in the listen
// queue, and that wait counts as the client's silence too), and, when
// nothing has come, when its handshake was and whether the listener held it
// back for sending nothing. The system repeats a handshake for another
// reason too (a full listen queue), so a repeat is taken for a hold only
// while the listener holds idle connections back.
void learn_from_facts(request_progress& progress, const connection_facts& facts, time_point now,
                      bool listener_holds_idle);

// When the server stops waiting for the rest of the request (its target, or
// its head): the accept itself (at once) for a connection that has sent
// nothing, was held back and keeps others waiting.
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

// Whether the listener holds back connections that have sent nothing (see
// idle_hold): on from the drop of such a connection, off once idle_hold_kept
// has passed since the last one, as seen when a connection ends.
class idle_hold_switch {
public:
    enum class change { none, turn_on, turn_off };

    bool on() const { return on_; }

    // What to do to the listener now that a connection has ended,
    // `dropped_silent` when it was closed for sending nothing.
    change after_connection(bool dropped_silent, time_point now);

private:
    bool on_ = false;
    time_point until_{};
};

// The pause before the next accept after one found the system short of
// resources: `previous` doubled, within the first and longest back-off.
std::chrono::milliseconds next_accept_backoff(std::optional<std::chrono::milliseconds> previous);

}  // namespace deadlines
