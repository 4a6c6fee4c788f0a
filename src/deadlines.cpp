/*
 * Works out when to stop waiting, purely from the time points it is handed: nothing here reads a
 * clock or waits. Facts about a connection are first folded into its request_progress, from which
 * the request deadline is then derived; responses have a separate rule. Only idle_hold_switch
 * remembers anything between calls.
 */
#include "deadlines.h"

#include <algorithm>

namespace deadlines {

void learn_from_facts(request_progress& progress, const connection_facts& facts, time_point now,
                      bool listener_holds_idle) {
    if (progress.last_byte) {
        // The minimum can only move last_byte back, never forward.
        progress.last_byte = std::min(*progress.last_byte, now - facts.since_last_input);
    } else {
        progress.connected = now - facts.since_last_ack;
        progress.held_back = listener_holds_idle && facts.handshake_repeated;
    }
}

time_point request_deadline_for(const request_progress& progress) {
    time_point full = progress.accepted + request_deadline;
    const std::optional<time_point>& contended = progress.others_waiting_since;
    if (!progress.last_byte) {
        if (progress.held_back) {
            // Having sent nothing through idle_hold and the accept, it is no
            // client anyone is waiting for.
            return contended ? progress.accepted : progress.accepted + first_byte_grace;
        }
        if (!contended) return full;
        // This may already be past: a handshake 0.6 s before the accept gives a deadline 0.1 s
        // before it.
        return progress.connected.value_or(progress.accepted) + contended_first_byte;
    }
    if (!contended) return full;
    // Accepted at 0 s, last byte at 3 s, contended since 2.5 s: min(10, 4, 3.5) gives 3.5 s.
    return std::min(
        {full, *progress.last_byte + contended_silence, *contended + contended_head_limit});
}

time_point response_deadline_for(const response_progress& progress) {
    time_point stalled = progress.last_progress + send_stall_limit;
    if (!progress.others_waiting_since) return stalled;
    return std::min(stalled, *progress.others_waiting_since + contended_send_limit);
}

idle_hold_switch::change idle_hold_switch::after_connection(bool dropped_silent, time_point now) {
    if (dropped_silent) {
        // Renewed by each silent drop, even while on.
        until_ = now + idle_hold_kept;
        if (on_) return change::none;
        on_ = true;
        return change::turn_on;
    }
    if (on_ && now >= until_) {
        on_ = false;
        return change::turn_off;
    }
    return change::none;
}

std::chrono::milliseconds next_accept_backoff(std::optional<std::chrono::milliseconds> previous) {
    if (!previous) return first_accept_backoff;
    // Gives 100, 200, 400, 800, then 1000 ms from there on.
    return std::clamp(*previous * 2, first_accept_backoff, longest_accept_backoff);
}

}  // namespace deadlines
