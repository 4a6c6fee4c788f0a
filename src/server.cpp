#include "server.h"

#include <netinet/in.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <optional>

#include "access.h"
#include "access_key.h"
#include "closing.h"
#include "deadlines.h"
#include "net.h"
#include "record_batch.h"
#include "record_values.h"
#include "request_head.h"
#include "response.h"

namespace {

using clock_type = net::clock;

// How reading a request ended (answered: there is a request to answer), and
// for one to answer, whether the client has ended its side already (nothing
// more can come).
struct request_read {
    connection_end end;
    bool client_ended = false;
};

// What ended a wait on the client in hand.
enum class woken { client, others_waiting, deadline, failed };

// Waits for the client to have what is wanted, for another connection to
// queue up on `listener` (watched only while `watch_listener`), or for the
// deadline. Once a connection waits, the listener stays ready until the next
// accept, so it need not be watched again.
woken wait_on_client(int fd, net::wanted what, int listener, bool watch_listener,
                     clock_type::time_point deadline) {
    const net::watch watches[] = {{fd, what}, {listener, net::wanted::input}};
    auto ready = net::wait_until_ready(std::span(watches, watch_listener ? 2 : 1), deadline);
    if (!ready.ok()) return woken::failed;
    if (watch_listener && ready.value().has(1)) return woken::others_waiting;
    return ready.value().has(0) ? woken::client : woken::deadline;
}

// Tells the deadlines what the system knows of the client in hand
// (deadlines::learn_from_facts); where it tells nothing, nothing changes.
void learn_history(int fd, bool listener_holds_idle, deadlines::request_progress& progress) {
    auto history = net::history_of(fd);
    if (!history.ok() || !history.value().known) return;
    const net::connection_history& h = history.value();
    deadlines::learn_from_facts(progress,
                                {h.since_last_input, h.since_last_ack, h.handshake_repeated},
                                clock_type::now(), listener_holds_idle);
}

// What the bytes read so far make of a request.
enum class head_state { reading, complete, too_long };

// Takes one chunk of the request: the target first (request_target.h), and
// then, when `whole_head`, the rest of the head up to its blank line, within
// max_whole_head. What follows the target is kept in scratch.after_target
// only then: nothing else reads it.
class head_reader {
public:
    head_reader(request_scratch& scratch, bool whole_head)
        : scratch_(scratch), whole_head_(whole_head) {
        scratch_.scanner.reset();
        scratch_.after_target.clear();
    }

    head_state take(std::string_view chunk) {
        read_ += chunk.size();
        target_scanner& scanner = scratch_.scanner;
        if (scanner.current() != target_scanner::state::complete) {
            auto state = scanner.feed(chunk);
            if (state == target_scanner::state::too_long) return head_state::too_long;
            if (state != target_scanner::state::complete) return head_state::reading;
            if (!whole_head_) return head_state::complete;
            scratch_.after_target.assign(chunk.substr(scanner.taken()));
        } else {
            scratch_.after_target.append(chunk);
        }
        std::string_view after_target = scratch_.after_target;
        std::optional<std::size_t> length = head_length(after_target, searched_);
        searched_ = after_target.size();
        // What was read before after_target is the request line up to the
        // target's end.
        std::size_t before = read_ - after_target.size();
        if (length)
            return before + *length <= max_whole_head ? head_state::complete : head_state::too_long;
        return read_ > max_whole_head ? head_state::too_long : head_state::reading;
    }

private:
    request_scratch& scratch_;
    bool whole_head_;
    std::size_t read_ = 0;      // bytes of the request read so far
    std::size_t searched_ = 0;  // of after_target, searched for the blank line
};

// The waits for the rest of a request, which the common one, whole at the
// accept, never needs: they live apart from the reads, out of the lines
// that every request runs through.
class request_waits {
public:
    // Stamps the arrival of bytes that did not complete the head: the time
    // of the last byte matters only to a wait for more.
    [[gnu::noinline]] void note_bytes() { progress_.last_byte = clock_type::now(); }

    // Waits for more of the request on `fd`; false when it is given up on,
    // with `end` saying how. Notes in `others_waiting` a connection seen
    // waiting meanwhile.
    [[gnu::cold, gnu::noinline]] bool wait_for_more(int fd, const listener_state& listener,
                                                    bool& others_waiting, connection_end& end) {
        // The clock is read only once the request must be waited for. Its
        // deadlines then count from the first wait, a read after the accept.
        if (!clock_started_) {
            progress_.accepted = clock_type::now();
            clock_started_ = true;
        }
        // Whether a connection that has sent nothing was held back decides
        // how long it may take even while no one waits.
        if (!progress_.last_byte && listener.holds_idle && !history_learnt_) {
            learn_history(fd, listener.holds_idle, progress_);
            history_learnt_ = true;
        }
        switch (wait_on_client(fd, net::wanted::input, listener.fd, !progress_.others_waiting_since,
                               deadlines::request_deadline_for(progress_))) {
            case woken::client: return true;
            case woken::others_waiting:
                progress_.others_waiting_since = clock_type::now();
                others_waiting = true;
                learn_history(fd, listener.holds_idle, progress_);
                return true;
            case woken::deadline:
            case woken::failed: break;
        }
        end = progress_.last_byte ? connection_end::dropped : connection_end::dropped_silent;
        return false;
    }

private:
    deadlines::request_progress progress_{};
    bool clock_started_ = false;
    bool history_learnt_ = false;
};

// Reads until the request's target is complete (with `whole_head`, its
// whole head), the client ends its side, or the request fails or passes its
// deadline (deadlines.h). Also tells what the client may still send, and
// whether another connection was seen waiting.
request_read read_request(int fd, const listener_state& listener, bool whole_head,
                          request_scratch& scratch, bool& others_waiting) {
    head_reader reader(scratch, whole_head);
    request_waits waits;
    for (;;) {
        // Reading first and waiting only when nothing is there keeps the
        // common request, already waiting at the accept, to one call.
        auto received = net::receive_waiting(fd, scratch.buffer);
        if (!received.ok()) [[unlikely]]
            return {connection_end::dropped};  // a reset
        if (std::optional<std::size_t> count = received.value()) [[likely]] {
            // The client ended its side: use what came (a head cut short is
            // judged by what it holds); nothing more can come.
            if (*count == 0) [[unlikely]]
                return {connection_end::answered, true};
            switch (reader.take(std::string_view(scratch.buffer, *count))) {
                case head_state::complete: [[likely]] return {connection_end::answered};
                case head_state::too_long: return {connection_end::dropped};
                case head_state::reading: waits.note_bytes(); continue;
            }
        }
        connection_end end;
        if (!waits.wait_for_more(fd, listener, others_waiting, end)) return {end};
    }
}

// Takes `count` sent bytes off the front of `parts`.
void consume(std::span<std::string_view>& parts, std::size_t count) {
    while (!parts.empty() && count >= parts.front().size()) {
        count -= parts.front().size();
        parts = parts.subspan(1);
    }
    if (!parts.empty()) parts.front().remove_prefix(count);
}

// Sends a response whole, or gives up: when the client has gone, has taken
// nothing for send_stall_limit, or has not taken all of it within
// contended_send_limit of another connection being seen waiting.
// `send_some` sends what fits of the rest, as net::send_waiting does, and
// `take_sent` counts what it sent off the rest, telling whether any is left.
// Counts what was sent in `sent_bytes`.
template <class send_some_fn, class take_sent_fn>
[[gnu::cold, gnu::noinline]] bool send_after_waits(int fd, int listener, bool others_waiting,
                                                   std::uint64_t& sent_bytes,
                                                   send_some_fn& send_some,
                                                   take_sent_fn& take_sent);

// The common response fits in what the socket takes at once: sent here,
// with no wait and no clock; the rest, with its waits, by send_after_waits.
template <class send_some_fn, class take_sent_fn>
bool send_within_deadlines(int fd, int listener, bool others_waiting, std::uint64_t& sent_bytes,
                           send_some_fn send_some, take_sent_fn take_sent) {
    for (;;) {
        result<std::optional<std::size_t>> sent = send_some();
        if (!sent.ok()) [[unlikely]]
            return false;
        std::optional<std::size_t> count = sent.value();
        if (!count) [[unlikely]]
            break;
        sent_bytes += *count;
        if (!take_sent(*count)) [[likely]]
            return true;
    }
    return send_after_waits(fd, listener, others_waiting, sent_bytes, send_some, take_sent);
}

// send_within_deadlines once the socket took no more: waits for room, and
// sends on.
template <class send_some_fn, class take_sent_fn>
bool send_after_waits(int fd, int listener, bool others_waiting, std::uint64_t& sent_bytes,
                      send_some_fn& send_some, take_sent_fn& take_sent) {
    deadlines::response_progress progress{};
    // The clock is read only before a wait: the start, or the last bytes
    // the client took, is then stamped with the time of the wait, a send
    // after it.
    bool progress_unstamped = true;
    bool started = false;
    for (;;) {
        if (progress_unstamped) {
            progress.last_progress = clock_type::now();
            if (!started && others_waiting) progress.others_waiting_since = progress.last_progress;
            started = true;
            progress_unstamped = false;
        }
        switch (wait_on_client(fd, net::wanted::room, listener, !progress.others_waiting_since,
                               deadlines::response_deadline_for(progress))) {
            case woken::client: break;
            case woken::others_waiting: progress.others_waiting_since = clock_type::now(); break;
            case woken::deadline:
            case woken::failed: return false;
        }
        // Sends until the socket takes no more.
        for (;;) {
            result<std::optional<std::size_t>> sent = send_some();
            if (!sent.ok()) return false;
            std::optional<std::size_t> count = sent.value();
            if (!count) break;
            sent_bytes += *count;
            if (!take_sent(*count)) return true;
            progress_unstamped = true;
        }
    }
}

// Sends `parts`, held in memory, as send_within_deadlines does.
bool send_response(int fd, int listener, std::span<std::string_view> parts, bool others_waiting,
                   std::uint64_t& sent_bytes) {
    return send_within_deadlines(
        fd, listener, others_waiting, sent_bytes, [&] { return net::send_waiting(fd, parts); },
        [&](std::size_t count) {
            consume(parts, count);
            return !parts.empty();
        });
}

// Sends the stored response at `span` of the site's memory file, as
// send_within_deadlines does: the kernel hands the file's pages to the
// socket, and nothing is copied in user space.
bool send_from_memory_file(int fd, int listener, const file_span& span, bool others_waiting,
                           std::uint64_t& sent_bytes) {
    net::broken_pipe_guard quiet;
    std::uint64_t offset = span.offset;
    std::uint64_t left = span.length;
    return send_within_deadlines(
        fd, listener, others_waiting, sent_bytes,
        [&] { return net::send_file_waiting(fd, span.file->get(), offset, left); },
        [&](std::size_t count) {
            left -= count;
            return left > 0;
        });
}

// Tells the caller the address the listener is bound to: with port 0 this is
// the only way anyone learns which port the system picked.
// The key's cookie is named after the port, known only now.
result<void> announce_listening(int listener, const listening_callback& on_listening,
                                key_allowance& key) {
    sockaddr_storage bound = TRY(net::local_address(listener));
    std::optional<bound_address> described = describe_bound_address(bound);
    if (!described) return call_error{status_generic_failure, "invalid argument"};
    key.cookie_name = key_cookie_name(described->port);
    if (!on_listening) return {};
    return on_listening(*described);
}

// Without this a single large result would stay resident for the rest of
// the server's life: a string keeps the capacity it once grew to.
void give_back_large_body(std::string& body) {
    if (body.capacity() > kept_body_capacity) std::string().swap(body);
}

// The record of the connection just closed, for the response callback:
// `target` is filled with the request's target as it came.
response_record record_of(const connection_outcome& outcome, const target_scanner& scanner,
                          clock_type::duration took, std::string& target) {
    target.clear();
    std::string_view raw = scanner.target_bytes();
    // The space that ended the target is no part of it.
    if (scanner.current() == target_scanner::state::complete) raw.remove_suffix(1);
    if (scanner.current() != target_scanner::state::seeking_slash) {
        target += '/';
        target += raw;
        // A key handed over (or guessed) is never told.
        if (target.find(key_parameter) != std::string::npos) target = target_without_key(target);
    }
    return response_record{target,
                           outcome.status,
                           outcome.bytes_sent,
                           std::chrono::duration_cast<std::chrono::nanoseconds>(took),
                           refusal_word_of(outcome.refused),
                           outcome.route_error,
                           outcome.failed_route};
}

// Tells the response callbacks of `settings` of the connection that was
// accepted at `accepted` and finished at `finished`. Out of line: the
// records' work would otherwise spread the loop of a server that keeps
// none over more lines.
[[gnu::noinline]] result<void> record_connection(const listen_settings& settings,
                                                 const connection_outcome& outcome,
                                                 const target_scanner& scanner,
                                                 clock_type::time_point accepted,
                                                 clock_type::time_point finished,
                                                 record_batch& batch, std::string& told_target) {
    response_record record = record_of(outcome, scanner, finished - accepted, told_target);
    if (settings.on_response) TRY(settings.on_response(record));
    if (settings.on_responses) batch.add(record, finished);
    return {};
}

// Hands the held records over when hand_over_records says so. Whether
// another connection waits is asked only while records are held: the wait
// for the next one must not begin with records held back.
result<void> hand_over_batch(record_batch& batch, int listener, const records_callback& told,
                             clock_type::time_point now) {
    if (batch.size() == 0) return {};
    const net::watch waiting[] = {{listener, net::wanted::input}};
    auto ready = net::wait_until_ready(waiting, now);
    bool others_waiting = ready.ok() && !ready.value().empty();
    if (!hand_over_records(batch.size(), batch.first_held(), now, others_waiting)) return {};
    result<void> told_them = told(batch.records());
    batch.clear();
    return told_them;
}

// Hands over whatever records are held, now that no connection is served.
result<void> hand_over_held_batch(record_batch& batch, const records_callback& told) {
    if (batch.size() == 0) return {};
    result<void> told_them = told(batch.records());
    batch.clear();
    return told_them;
}

// Applies the idle hold switch's change to the listener.
result<void> switch_idle_hold(int listener, deadlines::idle_hold_switch::change change) {
    using change_type = deadlines::idle_hold_switch::change;
    if (change == change_type::turn_on)
        return net::hold_idle_connections(listener, deadlines::idle_hold);
    if (change == change_type::turn_off)
        return net::hold_idle_connections(listener, std::chrono::seconds(0));
    return {};
}

// Accepts and serves for ever. When the process or the system runs short of
// descriptors or memory (a handler's own files, or Node's thread pool,
// holding them), the connection stays queued and is taken after a pause that
// grows from first_accept_backoff to longest_accept_backoff; a shortage that
// lasts settings.shortage_limit ends the server with the system's error, as
// it would never answer again (an app can start it anew). Answered
// connections are closed in stages (closing.h) while the next are served.
result<void> serve_forever(const std::vector<compiled_route>& routes,
                           const listen_settings& settings, site_index& index) {
    site_pages special = TRY(load_site(index, settings.site));
    unique_fd listener = TRY(bind_listener(settings.address));
    access_rules access = settings.access;
    TRY(announce_listening(listener.get(), settings.on_listening, access.key));
    const server_inputs inputs{access, routes, index, special, settings.site.file_addresses};
    auto request = std::make_unique<request_scratch>();
    response_scratch response;
    std::string told_target;  // the target as the response callback is told it
    auto closing = std::make_unique<closing_connections>();
    bool recording = settings.on_response || settings.on_responses;
    record_batch batch;
    deadlines::idle_hold_switch hold;
    std::optional<std::chrono::milliseconds> backoff;
    // Since when no connection could be accepted for want of resources;
    // the end of time while none is wanting.
    constexpr auto never = clock_type::time_point::max();
    clock_type::time_point short_since = never;
    bool accept_wait_limited = false;
    for (;;) {
        // While connections are closing or records are held, the accept
        // waits only a moment, so that a quiet server tends them; a busy one
        // tends the closing ones when their set is full (closing.h), and
        // neither wakes up for each one's end. The connections accepted
        // meanwhile inherit the limit (net::limit_accept_wait), which none of
        // their reads, all non-blocking, waits on.
        bool tending = !closing->empty() || batch.size() > 0;
        if (accept_wait_limited != tending) {
            accept_wait_limited = tending;
            TRY(net::limit_accept_wait(listener.get(), accept_wait_limited
                                                           ? deadlines::closing_tend_pause
                                                           : std::chrono::milliseconds(0)));
        }
        net::accepted next = TRY(net::accept_connection(listener.get()));
        if (!next.connection) [[unlikely]] {
            // No connection is being served: the records wait no longer.
            TRY(hand_over_held_batch(batch, settings.on_responses));
            if (next.none_waiting) {
                TRY(closing->wait(listener.get(), clock_type::time_point::max()));
                continue;
            }
            auto now = clock_type::now();
            if (short_since == never) short_since = now;
            if (now - short_since >= settings.shortage_limit) return os_call_error(next.shortage);
            backoff = deadlines::next_accept_backoff(backoff);
            TRY(closing->wait(-1, now + *backoff));
            continue;
        }
        backoff.reset();
        short_since = never;
        // The clock is read only for a response callback.
        auto accepted = recording ? clock_type::now() : clock_type::time_point{};
        connection_outcome outcome = TRY(handle_connection(
            std::move(next.connection), {listener.get(), hold.on()}, inputs, *request, response));
        // The record's time runs to the shutdown of sending.
        auto finished = clock_type::now();
        if (outcome.closing) {
            closing->close_when_drained(std::move(outcome.closing), finished,
                                        finished + deadlines::drain_limit);
        }
        // The idle hold and the batch mostly have nothing to do after a
        // connection: each is called only when it has.
        auto hold_change =
            hold.after_connection(outcome.end == connection_end::dropped_silent, finished);
        if (hold_change != deadlines::idle_hold_switch::change::none)
            TRY(switch_idle_hold(listener.get(), hold_change));
        if (recording && leaves_record(outcome.end)) {
            TRY(record_connection(settings, outcome, request->scanner, accepted, finished, batch,
                                  told_target));
        }
        if (batch.size() > 0)
            TRY(hand_over_batch(batch, listener.get(), settings.on_responses, finished));
    }
}

}  // namespace

namespace {

// Makes in scratch.body the response of a key handover, a refusal or a
// folder redirect, the responses made for one request alone, and notes its
// status in `outcome`. They are rare next to pages and routes, so they are
// made apart from the lines those run through.
[[gnu::cold, gnu::noinline]] std::string_view make_request_own_response(
    const response_choice& choice, const key_allowance& key, std::string_view target,
    const head_fields& fields, response_scratch& scratch, connection_outcome& outcome) {
    switch (choice.kind) {
        case response_kind::key_handover:
            scratch.body =
                format_key_handover(read_handover(target, key.key).rest, key.cookie_name, key.key);
            outcome.status = 303;
            break;
        case response_kind::refused:
            scratch.body = format_refusal(refusal_text(choice.refused, fields, key.asked()));
            outcome.status = 403;
            outcome.refused = choice.refused;
            break;
        case response_kind::folder_redirect:
            // Only a path that decodes is redirected (site_index_answer).
            (void)percent_decode(target_path(target), scratch.lookup);
            scratch.body = format_folder_redirect(scratch.lookup, target_query(target));
            outcome.status = 301;
            break;
        default: assert(false && "not a response made for one request"); break;
    }
    return scratch.body;
}

// Notes in `outcome` the failure of `route`'s handler, told by `reason`,
// and gives the response that answers it.
[[gnu::cold, gnu::noinline]] std::string_view note_route_failure(std::string reason,
                                                                 const compiled_route& route,
                                                                 response_scratch& scratch,
                                                                 connection_outcome& outcome) {
    scratch.route_error = std::move(reason);
    outcome.route_error = scratch.route_error;
    outcome.failed_route = route.pattern;
    outcome.status = 500;
    return route_failed_response;
}

// Sends `choice`, the response chosen for `target`, on `fd`: a route's
// handler runs here. False when the response was given up on; the result
// fails only when the handler fails, not as the route's own failure.
result<bool> send_chosen(int fd, const listener_state& listener, const response_choice& choice,
                         const key_allowance& key, std::string_view target,
                         const head_fields& fields, response_scratch& scratch, bool others_waiting,
                         connection_outcome& outcome) {
    std::string_view parts[2];
    std::size_t count = 1;
    switch (choice.kind) {
        case response_kind::key_handover:
        case response_kind::refused:
        case response_kind::folder_redirect:
            parts[0] = make_request_own_response(choice, key, target, fields, scratch, outcome);
            break;
        case response_kind::route:
            if (result<void> made = choice.route->handler(scratch.captures, scratch.body);
                !made.ok()) [[unlikely]] {
                if (!made.error().route_fault) return std::move(made).error();
                parts[0] = note_route_failure(std::move(std::move(made).error().reason),
                                              *choice.route, scratch, outcome);
                break;
            }
            parts[0] = choice.route->header;
            parts[1] = scratch.body;
            count = 2;
            break;
        case response_kind::not_found:
            outcome.status = 404;
            if (!choice.page) {
                parts[0] = not_found_response;
                break;
            }
            [[fallthrough]];  // the site's own not-found page
        case response_kind::page:
        case response_kind::fallback:
            if (choice.page->in_memory_file()) {
                return send_from_memory_file(fd, listener.fd, choice.page->in_file, others_waiting,
                                             outcome.bytes_sent);
            }
            parts[0] = choice.page->response;
            break;
    }
    bool sent =
        send_response(fd, listener.fd, std::span(parts, count), others_waiting, outcome.bytes_sent);
    give_back_large_body(scratch.body);
    return sent;
}

// The request read on a connection, as far as its answer needs it.
struct request_in_hand {
    std::string_view method;  // as far as the scanner kept it; only where fields are read
    std::string_view target;  // decoded and trimmed (finish_request_target)
    bool client_ended;        // nothing more can come
    bool others_waiting;      // another connection was seen waiting meanwhile
};

// Judges the request in hand by the access rules and its head's `fields`,
// chooses its response and sends it, as handle_connection does.
result<connection_outcome> answer_request(unique_fd connection, const listener_state& listener,
                                          const server_inputs& inputs, const request_in_hand& in,
                                          const head_fields& fields, response_scratch& response) {
    const access_rules& access = inputs.access;
    int fd = connection.get();
    bool fallback = inputs.special.fallback.has_value();
    verdict judged = access.need_whole_head() ? judge_request(access, in.method, in.target, fields)
                                              : verdict::pass;
    bool navigation = fallback && is_document_navigation(in.method, fields);
    response_choice choice =
        choose_response(inputs, judged, in.target, navigation, response.captures, response.lookup);
    connection_outcome outcome{connection_end::answered, 200};
    bool sent = TRY(send_chosen(fd, listener, choice, access.key, in.target, fields, response,
                                in.others_waiting, outcome));
    if (!sent) [[unlikely]] {
        // Part of the response may be on its way: without the reset the
        // client would take what arrived, then the close, for all of it.
        net::abort_connection(std::move(connection));
        outcome.end = connection_end::dropped;
        return outcome;
    }
    if (needs_staged_close(in.client_ended) && net::shut_down_sending(fd).ok()) {
        outcome.closing = std::move(connection);
    }
    return outcome;
}

}  // namespace

result<connection_outcome> handle_connection(unique_fd connection, const listener_state& listener,
                                             const server_inputs& inputs, request_scratch& request,
                                             response_scratch& response) {
    bool others_waiting = false;
    // The head's fields are read only for the access rules, and for the
    // fallback, which answers only navigations.
    bool fields_wanted = inputs.access.need_whole_head() || inputs.special.fallback.has_value();
    request_read read =
        read_request(connection.get(), listener, fields_wanted, request, others_waiting);
    if (read.end != connection_end::answered) return connection_outcome{read.end};

    // Only the access rules and the fallback read the method.
    const request_in_hand in{
        fields_wanted ? request.scanner.method() : std::string_view{},
        finish_request_target(request.scanner.target_bytes(), request.decoded_target),
        read.client_ended, others_waiting};
    // The head is read once, into the fields that the rules, the refusal's
    // text and the fallback read; when none reads them, none is filled in.
    if (fields_wanted) {
        return answer_request(std::move(connection), listener, inputs, in,
                              read_head_fields(request.after_target), response);
    }
    static constexpr head_fields no_fields{};
    return answer_request(std::move(connection), listener, inputs, in, no_fields, response);
}

result<unique_fd> bind_listener(const listen_address& address) {
    // IPv4 clients are taken on an IPv6 address too, so that "::" means every
    // address, as it does for Node's own servers; a specific IPv6 address
    // cannot be reached over IPv4 anyway, and an IPv4-mapped one
    // (::ffff:127.0.0.1) can only be bound this way.
    return net::listen_on(address.get(), address.length, listen_backlog,
                          net::ipv4_clients::accepted);
}

call_error run_server(std::vector<route> routes, listen_settings settings) {
    std::vector<compiled_route> compiled;
    compiled.reserve(routes.size());
    for (route& r : routes) compiled.emplace_back(std::move(r), settings.site.content);
    routes.clear();
    site_index index;
    result<void> ended = serve_forever(compiled, settings, index);
    return std::move(ended).error();
}
