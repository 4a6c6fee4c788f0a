#include "server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "deadlines.h"
#include "memory_file.h"
#include "net.h"
#include "response.h"
#include "tcp_pairs.h"

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

class server_test : public ::testing::Test {
protected:
    void SetUp() override {
        result<unique_fd> bound = bind_listener();
        ASSERT_TRUE(bound.ok());
        listener_ = std::move(bound).value();
        add_page("about", "about page");
    }

    void add_page(const std::string& key, std::string_view body) {
        stored_page page;
        page.response = format_response(content_headers_for_name(key), body);
        index_.insert_or_assign(key, std::move(page));
    }

    // A page kept in a memory file, as load_site keeps large ones: after
    // another page's bytes, so that its offset counts.
    void add_file_page(const std::string& key, std::string_view body) {
        std::string response = format_response(content_headers_for_name(key), body);
        result<unique_fd> made = memory_file::create("test-pages");
        ASSERT_TRUE(made.ok()) << made.error().reason;
        ASSERT_TRUE(memory_file::append_bytes(made.value(), "another page").ok());
        ASSERT_TRUE(memory_file::append_bytes(made.value(), response).ok());
        stored_page page;
        page.in_file = {std::make_shared<const unique_fd>(std::move(made).value()), 12,
                        response.size()};
        index_.insert_or_assign(key, std::move(page));
    }

    result<connection_outcome> serve(unique_fd accepted,
                                     const std::vector<compiled_route>& routes = {},
                                     bool holds_idle = false) {
        const site_pages none;
        const server_inputs inputs{access_, routes, index_, none};
        return handle_connection(std::move(accepted), {listener_.get(), holds_idle}, inputs,
                                 *request_, response_);
    }

    // Sends `request`, half-closes, serves the connection and returns the
    // answer together with how serving ended.
    std::pair<std::string, result<connection_outcome>> exchange(
        std::string_view request, const std::vector<compiled_route>& routes) {
        tcp_pair pair = connect_pair(listener_, request);
        shutdown(pair.client.get(), SHUT_WR);
        result<connection_outcome> served = serve(std::move(pair.accepted), routes);
        return {read_to_end(pair.client).bytes, std::move(served)};
    }

    unique_fd listener_;
    access_rules access_;  // no check
    site_index index_;
    std::unique_ptr<request_scratch> request_ = std::make_unique<request_scratch>();
    response_scratch response_;
};

TEST_F(server_test, listener_is_on_any_address_with_a_chosen_port) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_NE(address.sin_port, 0);
}

TEST_F(server_test, answers_from_routes_then_stored_pages_then_404) {
    std::vector<std::string> seen;
    std::vector<compiled_route> routes;
    routes.emplace_back(
        route{"api/*.css", [&](std::span<const std::string_view> captures, std::string& body) {
                  seen.assign(captures.begin(), captures.end());
                  body = "from the handler";
                  return result<void>();
              }});

    // Each outcome tells the status and the bytes sent, for the response log.
    auto expect_sent = [](result<connection_outcome>& outcome, int status,
                          const std::string& bytes) {
        ASSERT_TRUE(outcome.ok());
        EXPECT_EQ(outcome.value().end, connection_end::answered);
        EXPECT_EQ(outcome.value().status, status);
        EXPECT_EQ(outcome.value().bytes_sent, bytes.size());
    };
    auto [routed, routed_end] = exchange("GET /api/theme.css?v=1 HTTP/1.1\r\n\r\n", routes);
    EXPECT_EQ(routed, format_response(content_headers_for_name("api/*.css"), "from the handler"));
    EXPECT_EQ(seen, std::vector<std::string>{"theme"});
    expect_sent(routed_end, 200, routed);

    auto [stored, stored_end] = exchange("GET /about HTTP/1.1\r\n\r\n", routes);
    EXPECT_EQ(stored, format_response(content_headers_for_name("about"), "about page"));
    expect_sent(stored_end, 200, stored);

    auto [missing, missing_end] = exchange("GET /about/ HTTP/1.1\r\n\r\n", routes);
    EXPECT_EQ(missing, not_found_response);
    expect_sent(missing_end, 404, missing);
}

TEST_F(server_test, a_large_result_is_sent_whole_and_its_buffer_given_back) {
    std::string large(3 * kept_body_capacity + 17, 'L');
    large.front() = '<';
    large.back() = '>';
    std::vector<compiled_route> routes;
    routes.emplace_back(route{"large", [&](std::span<const std::string_view>, std::string& body) {
                                  body = large;
                                  return result<void>();
                              }});
    routes.emplace_back(route{"small", [](std::span<const std::string_view>, std::string& body) {
                                  body = std::string(1000, 's');
                                  return result<void>();
                              }});
    // The client reads while the server sends, as the response exceeds what
    // the socket buffers hold.
    tcp_pair pair = connect_pair(listener_, "GET /large HTTP/1.1\r\n\r\n");
    received answer;
    std::thread reader([&] { answer = read_to_end(pair.client); });
    EXPECT_TRUE(serve(std::move(pair.accepted), routes).ok());
    reader.join();
    EXPECT_TRUE(answer.bytes == format_response(content_headers_for_name("large"), large));
    EXPECT_EQ(answer.error, 0);
    EXPECT_LE(response_.body.capacity(), kept_body_capacity);

    auto [small, small_end] = exchange("GET /small HTTP/1.1\r\n\r\n", routes);
    EXPECT_EQ(small, format_response(content_headers_for_name("small"), std::string(1000, 's')));
    EXPECT_GE(response_.body.capacity(), std::size_t{1000});  // kept for the next request
}

TEST_F(server_test, a_failing_handler_ends_serving_and_sends_nothing) {
    std::vector<compiled_route> routes;
    routes.emplace_back(route{"boom", [](std::span<const std::string_view>, std::string&) {
                                  return result<void>(call_error{status_pending_exception, ""});
                              }});
    auto [answer, served] = exchange("GET /boom HTTP/1.1\r\n\r\n", routes);
    ASSERT_FALSE(served.ok());
    EXPECT_EQ(served.error().status, status_pending_exception);
    EXPECT_EQ(answer, "");
}

TEST_F(server_test, a_routes_own_failure_is_answered_with_a_500_and_told_in_the_outcome) {
    std::vector<compiled_route> routes;
    routes.emplace_back(route{"boom/*", [](std::span<const std::string_view>, std::string& body) {
                                  body = "half a body";
                                  call_error failed{status_generic_failure, "no such record"};
                                  failed.route_fault = true;
                                  return result<void>(std::move(failed));
                              }});
    routes.emplace_back(route{"fine", [](std::span<const std::string_view>, std::string& body) {
                                  body = "fine";
                                  return result<void>();
                              }});
    auto [answer, served] = exchange("GET /boom/1 HTTP/1.1\r\n\r\n", routes);
    ASSERT_TRUE(served.ok()) << served.error().reason;
    EXPECT_EQ(answer, "HTTP/1.1 500\r\n\r\n");
    EXPECT_EQ(served.value().status, 500);
    EXPECT_EQ(served.value().bytes_sent, answer.size());
    EXPECT_EQ(served.value().route_error, "no such record");
    EXPECT_EQ(served.value().failed_route, "boom/*");
    // The next request is answered, and tells no failure.
    auto [next, next_served] = exchange("GET /fine HTTP/1.1\r\n\r\n", routes);
    ASSERT_TRUE(next_served.ok());
    EXPECT_EQ(next, format_response(content_headers_for_name("fine"), "fine"));
    EXPECT_EQ(next_served.value().route_error, "");
    EXPECT_EQ(next_served.value().failed_route, "");
}

TEST_F(server_test, an_over_long_request_is_dropped_and_the_server_goes_on) {
    std::string request = "GET /" + std::string(max_request_target, 'a');
    unique_fd client = connect_client(listener_);
    // The server stops reading at the bound, so the client may not get all of
    // it out; what matters is the answer: none, and no failure.
    send(client.get(), request.data(), request.size(), MSG_DONTWAIT);
    EXPECT_TRUE(serve(accept_next(listener_)).ok());
    EXPECT_EQ(read_to_end(client).bytes, "");
}

// A connection that has sent nothing at its accept, which the listener did
// not hold back, is a client that has just connected: alone, it is waited
// for like any other; once another waits, for half a second from its
// handshake, so that a live client whose request trails its handshake (a
// loaded one, say) is answered.
TEST_F(server_test, a_connection_not_held_back_that_sends_late_is_answered) {
    for (bool others_wait : {false, true}) {
        SCOPED_TRACE(others_wait ? "others wait" : "alone");
        unique_fd late = connect_client(listener_);
        unique_fd waiting;
        if (others_wait) waiting = connect_client(listener_, "GET /about HTTP/1.1\r\n\r\n");
        unique_fd accepted = accept_next(listener_);
        std::thread request([&] {
            std::this_thread::sleep_for(milliseconds(300));
            send(late.get(), "GET /about HTTP/1.1\r\n\r\n", 23, 0);
        });
        result<connection_outcome> end = serve(std::move(accepted));
        request.join();
        ASSERT_TRUE(end.ok());
        EXPECT_EQ(end.value().end, connection_end::answered);
        EXPECT_EQ(read_to_end(late).bytes,
                  format_response(content_headers_for_name("about"), "about page"));
        if (others_wait) {
            EXPECT_TRUE(serve(accept_next(listener_)).ok());
        }
    }
}

// Alone, a client may send its request in pieces with long pauses; once
// another connection waits, a second of silence ends it.
TEST_F(server_test, a_partial_request_is_cut_short_only_once_someone_waits) {
    {
        SCOPED_TRACE("alone: pieces 1.5 s apart are answered");
        tcp_pair pair = connect_pair(listener_, "GET /ab");
        std::thread rest([&] {
            std::this_thread::sleep_for(milliseconds(1500));
            send(pair.client.get(), "out HTTP/1.1\r\n\r\n", 17, 0);
        });
        EXPECT_TRUE(serve(std::move(pair.accepted)).ok());
        rest.join();
        EXPECT_EQ(read_to_end(pair.client).bytes,
                  format_response(content_headers_for_name("about"), "about page"));
    }
    {
        SCOPED_TRACE("someone waits: dropped a second after the last byte");
        tcp_pair pair = connect_pair(listener_, "GET /ab");
        unique_fd waiting = connect_client(listener_, "GET /about HTTP/1.1\r\n\r\n");
        auto started = steady::now();
        EXPECT_TRUE(serve(std::move(pair.accepted)).ok());
        double took = seconds_since(started);
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 5.0);
        EXPECT_EQ(read_to_end(pair.client).bytes, "");
        EXPECT_TRUE(serve(accept_next(listener_)).ok());
        EXPECT_EQ(read_to_end(waiting).bytes,
                  format_response(content_headers_for_name("about"), "about page"));
    }
}

// Bytes that keep coming, each within contended_silence of the last, still
// get contended_head_limit once another connection waits: the target, or
// the whole head while a check needs it.
TEST_F(server_test, a_trickle_is_cut_short_once_someone_waits) {
    struct trickle_case {
        const char* name;
        access_rules access;
        std::string start;  // then "a" every 300 ms
    };
    const trickle_case cases[] = {
        {"its target", {}, "GET /"},
        {"its head, while a check needs it",
         {{true, {}}, {true}},
         "GET /about HTTP/1.1\r\nHost: localhost\r\nX-Slow: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        access_ = c.access;
        tcp_pair pair = connect_pair(listener_, c.start);
        std::atomic<bool> stop = false;
        std::thread trickle([&] {
            for (int i = 0; i < 30 && !stop; ++i) {
                std::this_thread::sleep_for(milliseconds(300));
                send(pair.client.get(), "a", 1, MSG_NOSIGNAL);
            }
        });
        unique_fd waiting = connect_client(listener_, "GET /about HTTP/1.1\r\n\r\n");
        auto started = steady::now();
        EXPECT_TRUE(serve(std::move(pair.accepted)).ok());
        double took = seconds_since(started);
        stop = true;
        trickle.join();
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 3.0);
        EXPECT_EQ(read_to_end(pair.client).bytes, "");
        EXPECT_TRUE(serve(accept_next(listener_)).ok());
        EXPECT_EQ(read_to_end(waiting).bytes,
                  format_response(content_headers_for_name("about"), "about page"));
    }
}

// What the system tells of a connection's past shortens its time: a
// connection that sent nothing and waited in the queue for longer than half
// a second, or that the listener held back (it has been idle for idle_hold),
// is dropped at once once others wait, and after the 100 ms grace while none
// do; the time a partial request waited in the queue counts as its silence. Where the system does
// not tell (an emulator), the server gives the time in full instead, and there is nothing to see
// here.
TEST_F(server_test, what_the_system_tells_of_a_connection_cuts_its_time_once_others_wait) {
    {
        tcp_pair pair = connect_pair(listener_, "G");
        result<net::connection_history> history = net::history_of(pair.accepted.get());
        ASSERT_TRUE(history.ok());
        if (!history.value().known)
            GTEST_SKIP() << "the system tells nothing of a connection's past";
    }
    {
        SCOPED_TRACE("not held back, queued past half a second, others wait: dropped at once");
        unique_fd idle = connect_client(listener_);
        std::this_thread::sleep_for(milliseconds(700));
        unique_fd waiting = connect_client(listener_, "GET /about HTTP/1.1\r\n\r\n");
        auto started = steady::now();
        result<connection_outcome> end = serve(accept_next(listener_));
        EXPECT_LT(seconds_since(started), 0.08);
        ASSERT_TRUE(end.ok());
        EXPECT_EQ(end.value().end, connection_end::dropped_silent);
        EXPECT_EQ(read_to_end(idle).bytes, "");
        EXPECT_TRUE(serve(accept_next(listener_)).ok());
    }
    ASSERT_TRUE(net::hold_idle_connections(listener_.get(), deadlines::idle_hold).ok());
    for (bool others_wait : {false, true}) {
        SCOPED_TRACE(others_wait ? "held back, others wait: dropped at once"
                                 : "held back, alone: dropped after the grace");
        unique_fd idle = connect_client(listener_);
        EXPECT_FALSE(connection_waits(listener_, milliseconds(500)));
        ASSERT_TRUE(connection_waits(listener_, milliseconds(10000)));
        unique_fd waiting;
        if (others_wait) {
            waiting = connect_client(listener_, "GET /about HTTP/1.1\r\n\r\n");
            std::this_thread::sleep_for(milliseconds(50));  // both queued
        }
        auto started = steady::now();
        result<connection_outcome> end = serve(accept_next(listener_), {}, true);
        double took = seconds_since(started);
        ASSERT_TRUE(end.ok());
        EXPECT_EQ(end.value().end, connection_end::dropped_silent);
        if (others_wait) {
            EXPECT_LT(took, 0.08);
        } else {
            EXPECT_GE(took, 0.09);
            EXPECT_LT(took, 2.0);
        }
        received answer = read_to_end(idle);
        EXPECT_EQ(answer.bytes, "");
        EXPECT_EQ(answer.error, 0);
        if (others_wait) {
            EXPECT_TRUE(serve(accept_next(listener_), {}, true).ok());
            EXPECT_EQ(read_to_end(waiting).bytes,
                      format_response(content_headers_for_name("about"), "about page"));
        }
    }
    {
        SCOPED_TRACE("silent in the queue for 1.5 s, then someone waits: dropped at once");
        unique_fd partial = connect_client(listener_, "GET /ab");
        std::this_thread::sleep_for(milliseconds(1500));
        unique_fd waiting = connect_client(listener_, "GET /about HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(connection_waits(listener_, milliseconds(1000)));
        auto started = steady::now();
        EXPECT_TRUE(serve(accept_next(listener_)).ok());
        EXPECT_LT(seconds_since(started), 0.5);
        EXPECT_EQ(read_to_end(partial).bytes, "");
        EXPECT_TRUE(serve(accept_next(listener_)).ok());
    }
}

// A page from a memory file goes out whole, byte for byte, however many
// times the client's window fills, and counts as sent.
TEST_F(server_test, a_page_in_a_memory_file_is_sent_whole_from_its_offset) {
    std::string big(5 * 1024 * 1024 + 3, 'f');
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('A' + i % 26);
    add_file_page("big", big);
    const std::string expected = format_response(content_headers_for_name("big"), big);
    tcp_pair pair = connect_pair(listener_, "GET /big HTTP/1.1\r\n\r\n");
    received answer;
    std::thread reader([&] { answer = read_to_end(pair.client); });
    result<connection_outcome> served = serve(std::move(pair.accepted));
    reader.join();
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served.value().end, connection_end::answered);
    EXPECT_EQ(served.value().bytes_sent, expected.size());
    EXPECT_TRUE(answer.bytes == expected);
    EXPECT_EQ(answer.error, 0);
}

// A client that stops reading while another waits is given up on after the
// contended budget, and with a reset: when it reads again it gets an error
// after the part that arrived, never an orderly end. So it is for a page in
// memory and for one in a memory file.
TEST_F(server_test, a_response_given_up_on_ends_with_a_reset) {
    std::string big(64 << 20, 'b');
    add_page("big", big);
    add_file_page("big-file", big);
    for (const char* key : {"big", "big-file"}) {
        SCOPED_TRACE(key);
        std::string request = std::string("GET /") + key + " HTTP/1.1\r\n\r\n";
        tcp_pair pair = connect_pair(listener_, request);
        unique_fd waiting = connect_client(listener_, "GET /about HTTP/1.1\r\n\r\n");
        auto started = steady::now();
        result<connection_outcome> served = serve(std::move(pair.accepted));
        double took = seconds_since(started);
        ASSERT_TRUE(served.ok());
        EXPECT_EQ(served.value().end, connection_end::dropped);
        double budget = std::chrono::duration<double>(deadlines::contended_send_limit).count();
        EXPECT_GE(took, budget - 0.1);
        EXPECT_LT(took, budget + 3.0);
        received answer = read_to_end(pair.client);
        EXPECT_LT(answer.bytes.size(), big.size());
        EXPECT_EQ(answer.error, ECONNRESET);
        EXPECT_TRUE(serve(accept_next(listener_)).ok());
        EXPECT_EQ(read_to_end(waiting).bytes,
                  format_response(content_headers_for_name("about"), "about page"));
    }
}

// Clients that vanish partway through a page from a memory file, some with a
// reset, each cost only their own connection: no SIGPIPE ends the process
// (this test's process keeps the signal's default action, as one that
// embeds Node may), and the next client is answered.
TEST_F(server_test, clients_that_vanish_mid_page_cost_only_their_connection) {
    std::string big(8 << 20, 'v');
    add_file_page("big", big);
    for (int i = 0; i < 20; ++i) {
        tcp_pair pair = connect_pair(listener_, "GET /big HTTP/1.1\r\n\r\n");
        std::thread vanish([&, i] {
            char buffer[65536];
            (void)recv(pair.client.get(), buffer, sizeof buffer, 0);
            if (i % 2) {
                linger reset{1, 0};
                setsockopt(pair.client.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            pair.client.reset();
        });
        result<connection_outcome> served = serve(std::move(pair.accepted));
        vanish.join();
        ASSERT_TRUE(served.ok());
        EXPECT_EQ(served.value().end, connection_end::dropped);
    }
    auto [about, about_end] = exchange("GET /about HTTP/1.1\r\n\r\n", {});
    EXPECT_EQ(about, format_response(content_headers_for_name("about"), "about page"));
}

// With a check on, the whole head is read before anything is answered, and
// a refused request runs no handler; with both off the answer goes out at
// the target's end, the rest of the head still on its way.
TEST_F(server_test, a_check_reads_the_head_to_its_end_and_refuses_before_any_handler) {
    int calls = 0;
    std::vector<compiled_route> routes;
    routes.emplace_back(route{"count", [&](std::span<const std::string_view>, std::string& body) {
                                  ++calls;
                                  body = "counted";
                                  return result<void>();
                              }});
    const std::string counted = format_response(content_headers_for_name("count"), "counted");
    const access_rules checked{{true, {"app.test"}}, {true}};
    struct check_case {
        const char* name;
        access_rules access;
        std::string head_start;  // sent first; the rest 500 ms later
        std::string head_rest;
        bool answered_early;  // before the rest of the head came
        std::string answer;
    };
    const check_case cases[] = {
        {"checks off: answered at the target's end",
         {},
         "GET /count HTTP/1.1\r\nHost: evil.test",
         "\r\n\r\n",
         true,
         counted},
        {"an allowed host, once the head is whole", checked, "GET /count HTTP/1.1\r\nHost: app.te",
         "st\r\n\r\n", false, counted},
        {"a host not allowed", checked, "GET /count HTTP/1.1\r\nHost: evil.test\r\n", "\r\n", false,
         format_refusal(refusal_text(verdict::host_refused,
                                     read_head_fields("HTTP/1.1\r\nHost: evil.test\r\n")))},
        {"cross-site", checked, "GET /count HTTP/1.1\r\nHost: app.test\r\nSec-Fetch-Site: cro",
         "ss-site\r\n\r\n", false,
         format_refusal(refusal_text(verdict::cross_site_refused,
                                     read_head_fields("HTTP/1.1\r\nHost: app.test\r\n")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        access_ = c.access;
        calls = 0;
        tcp_pair pair = connect_pair(listener_, c.head_start);
        std::atomic<bool> rest_sent = false;
        std::thread rest([&] {
            // Long enough for an emulated server to answer first.
            std::this_thread::sleep_for(milliseconds(500));
            rest_sent = true;
            send(pair.client.get(), c.head_rest.data(), c.head_rest.size(), MSG_NOSIGNAL);
        });
        pollfd answer{pair.client.get(), POLLIN, 0};
        std::thread server([&] { EXPECT_TRUE(serve(std::move(pair.accepted), routes).ok()); });
        ASSERT_EQ(poll(&answer, 1, 5000), 1);
        EXPECT_EQ(!rest_sent, c.answered_early);
        server.join();
        rest.join();
        EXPECT_EQ(read_to_end(pair.client).bytes, c.answer);
        EXPECT_EQ(calls, c.answer == counted ? 1 : 0);
    }
}

// The whole head may take 32 KiB, request line to blank line; one byte more
// and it is closed unanswered, as is a head still unfinished at its
// deadline.
TEST_F(server_test, a_checked_head_is_bounded_in_size_and_time) {
    access_ = {{true, {}}, {true}};
    const std::string line = "GET /about HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
    for (std::size_t size : {max_whole_head, max_whole_head + 1}) {
        SCOPED_TRACE(size);
        std::string head = line + std::string(size - line.size() - 4, 'p') + "\r\n\r\n";
        ASSERT_EQ(head.size(), size);
        unique_fd client = connect_client(listener_);
        std::thread sender([&] { send(client.get(), head.data(), head.size(), MSG_NOSIGNAL); });
        EXPECT_TRUE(serve(accept_next(listener_)).ok());
        sender.join();
        EXPECT_EQ(read_to_end(client).bytes,
                  size <= max_whole_head
                      ? format_response(content_headers_for_name("about"), "about page")
                      : "");
    }
    {
        SCOPED_TRACE("unfinished when its time is up: never answered unchecked");
        tcp_pair pair = connect_pair(listener_, "GET /about HTTP/1.1\r\nHost: localhost\r\n");
        unique_fd waiting = connect_client(listener_, "GET /about HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(serve(std::move(pair.accepted)).ok());
        EXPECT_EQ(read_to_end(pair.client).bytes, "");
        EXPECT_TRUE(serve(accept_next(listener_)).ok());
    }
}

// run_server in a temporary folder holding static/index.html; the working
// directory is put back afterwards, since run_server enters static/.
class run_server_test : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        char pattern[] = "/tmp/run-server-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::create_directory(root_ / "static");
        std::ofstream(root_ / "static" / "index.html") << "home";
        std::filesystem::current_path(root_);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path previous_, root_;
};

int connect_to(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

TEST_F(run_server_test, tells_the_bound_address_once_before_accepting_and_ends_on_its_failure) {
    listen_settings settings;
    settings.address = *parse_listen_address("127.0.0.1", 0);
    std::vector<bound_address> told;
    unique_fd early_client;
    settings.on_listening = [&](const bound_address& address) -> result<void> {
        told.push_back(address);
        // Already listening: a client is queued, but never accepted.
        int fd = connect_to(address.port);
        EXPECT_GE(fd, 0) << std::strerror(-fd);
        if (fd >= 0) early_client.reset(fd);
        return call_error{status_pending_exception, ""};
    };
    call_error ended = run_server({}, std::move(settings));

    EXPECT_EQ(ended.status, status_pending_exception);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].host, "127.0.0.1");
    EXPECT_NE(told[0].port, 0);
    // The listener is closed: the queued client gets nothing, a new one is
    // refused.
    ASSERT_TRUE(early_client);
    EXPECT_EQ(read_to_end(early_client).bytes, "");
    EXPECT_EQ(connect_to(told[0].port), -ECONNREFUSED);
}

TEST_F(run_server_test, a_port_in_use_ends_with_the_systems_text) {
    result<unique_fd> taken = bind_listener(*parse_listen_address("127.0.0.1", 0));
    ASSERT_TRUE(taken.ok());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(taken.value().get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

    listen_settings settings;
    settings.address = *parse_listen_address("127.0.0.1", ntohs(address.sin_port));
    bool told = false;
    settings.on_listening = [&](const bound_address&) -> result<void> {
        told = true;
        return {};
    };
    call_error ended = run_server({}, std::move(settings));
    EXPECT_EQ(ended.status, status_generic_failure);
    EXPECT_EQ(ended.reason, os_call_error(EADDRINUSE).reason);
    EXPECT_FALSE(told);
}

}  // namespace
