#include "deadlines.h"

#include <algorithm>

namespace deadlines {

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
        return progress.connected.value_or(progress.accepted) + contended_first_byte;
    }
    if (!contended) return full;
    return std::min(
        {full, *progress.last_byte + contended_silence, *contended + contended_head_limit});
}

time_point response_deadline_for(const response_progress& progress) {
    time_point stalled = progress.last_progress + send_stall_limit;
    if (!progress.others_waiting_since) return stalled;
    return std::min(stalled, *progress.others_waiting_since + contended_send_limit);
}

std::chrono::milliseconds next_accept_backoff(std::optional<std::chrono::milliseconds> previous) {
    if (!previous) return first_accept_backoff;
    return std::clamp(*previous * 2, first_accept_backoff, longest_accept_backoff);
}

}  // namespace deadlines
