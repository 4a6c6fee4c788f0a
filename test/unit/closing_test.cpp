#include "closing.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "server.h"
#include "tcp_pairs.h"

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

TEST(next_closing_step, closes_what_is_done_and_makes_room_only_of_answers_taken_whole) {
    constexpr std::uint8_t fin_wait1 = net::tcp_state_fin_wait1, closing = 11;
    struct step_case {
        const char* name;
        closing_facts facts;
        closing_step expected;
    };
    constexpr drain_read open = drain_read::open, ended = drain_read::ended,
                         failed = drain_read::failed, over_bound = drain_read::over_bound;
    const step_case cases[] = {
        {"open, not due", {open, false, false, {}, {}}, closing_step::keep},
        {"open, due", {open, true, false, {}, {}}, closing_step::close},
        {"the client ended", {ended, false, false, {}, {}}, closing_step::close},
        {"the client reset", {failed, false, true, {}, {}}, closing_step::close},
        {"past the byte bound", {over_bound, false, false, {}, {}}, closing_step::reset},
        {"past the byte bound, room wanted",
         {over_bound, false, true, net::tcp_state_fin_wait2, {}},
         closing_step::reset},
        {"answer acknowledged, no room wanted",
         {open, false, false, net::tcp_state_fin_wait2, {}},
         closing_step::keep},
        {"answer acknowledged, room wanted",
         {open, false, true, net::tcp_state_fin_wait2, {}},
         closing_step::close},
        {"answer on its way, room wanted",
         {open, false, true, fin_wait1, 1001},
         closing_step::keep},
        {"answer acknowledged, its end outstanding, room wanted",
         {open, false, true, fin_wait1, 1},
         closing_step::close},
        {"answer acknowledged, its end outstanding, no room wanted",
         {open, false, false, fin_wait1, 1},
         closing_step::keep},
        {"nothing outstanding told, room wanted",
         {open, false, true, fin_wait1, {}},
         closing_step::keep},
        {"our end not yet acknowledged, room wanted",
         {open, false, true, closing, {}},
         closing_step::keep},
        {"state unknown, room wanted", {open, false, true, {}, {}}, closing_step::keep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_closing_step(c.facts), c.expected);
    }
    EXPECT_TRUE(needs_tcp_state({drain_read::open, false, true, {}, {}}));
    EXPECT_FALSE(needs_tcp_state({drain_read::open, true, true, {}, {}}));
    EXPECT_FALSE(needs_tcp_state({drain_read::ended, false, true, {}, {}}));
    EXPECT_FALSE(needs_tcp_state({drain_read::open, false, false, {}, {}}));
    EXPECT_TRUE(needs_unacknowledged({drain_read::open, false, true, fin_wait1, {}}));
    EXPECT_FALSE(
        needs_unacknowledged({drain_read::open, false, true, net::tcp_state_fin_wait2, {}}));
    EXPECT_FALSE(needs_unacknowledged({drain_read::open, false, false, fin_wait1, {}}));
}

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

// Waits, within two seconds, until `fd`'s TCP state is `state`.
bool reaches_state(const unique_fd& fd, std::uint8_t state) {
    for (int i = 0; i < 2000; ++i) {
        auto found = net::tcp_state_of(fd.get());
        if (found.ok() && found.value() == state) return true;
        poll(nullptr, 0, 1);
    }
    return false;
}

class staged_close : public ::testing::Test {
protected:
    void SetUp() override {
        result<unique_fd> bound = bind_listener();
        ASSERT_TRUE(bound.ok());
        listener_ = std::move(bound).value();
    }

    // A connection answered with `answer`, its sending side shut down, as
    // the server hands it to the set; the client's receive buffer is
    // `client_buffer` bytes where not 0. Only what fits is sent.
    tcp_pair answered(std::string_view answer, int client_buffer = 0) {
        unique_fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (client_buffer > 0) {
            setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &client_buffer, sizeof client_buffer);
        }
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        tcp_pair pair{accept_next(listener_), std::move(client)};
        EXPECT_GT(send(pair.accepted.get(), answer.data(), answer.size(), MSG_DONTWAIT), 0);
        EXPECT_EQ(shutdown(pair.accepted.get(), SHUT_WR), 0);
        return pair;
    }

    unique_fd listener_;
};

// A client that sends on after its answer (a body, a second request) and
// then ends its side gets the whole answer and an end of stream, however
// late its bytes come within the deadline.
TEST_F(staged_close, a_client_that_sends_on_gets_its_answer_and_an_end_of_stream) {
    closing_connections set;
    const std::string answer(100000, 'a');
    tcp_pair pair = answered(answer);
    set.close_when_drained(std::move(pair.accepted), steady::now(),
                           steady::now() + std::chrono::seconds(10));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(send(pair.client.get(), "more", 4, 0), 4);
        ASSERT_TRUE(set.wait(-1, steady::now() + milliseconds(20)).ok());
    }
    shutdown(pair.client.get(), SHUT_WR);
    for (int i = 0; i < 100 && !set.empty(); ++i)
        ASSERT_TRUE(set.wait(-1, steady::now() + milliseconds(20)).ok());
    EXPECT_TRUE(set.empty());
    received got = read_to_end(pair.client);
    EXPECT_EQ(got.error, 0);
    EXPECT_TRUE(got.bytes == answer);
}

// A full set of clients that hold on with their answer taken whole makes
// room at once: the oldest is closed (its client reads an end of stream
// after the answer), the others keep their place, and the newcomer waits
// for nothing.
TEST_F(staged_close, a_full_set_of_answers_taken_makes_room_from_the_oldest) {
    closing_connections set;
    std::vector<unique_fd> clients;
    const auto later = steady::now() + std::chrono::seconds(30);
    for (std::size_t i = 0; i < max_closing_connections; ++i) {
        tcp_pair pair = answered("answer");
        ASSERT_TRUE(reaches_state(pair.accepted, net::tcp_state_fin_wait2));
        set.close_when_drained(std::move(pair.accepted), steady::now(), later);
        clients.push_back(std::move(pair.client));
    }
    ASSERT_EQ(set.size(), max_closing_connections);
    ASSERT_EQ(send(clients[0].get(), "x", 1, 0), 1);  // read before the close

    tcp_pair next = answered("next");
    ASSERT_TRUE(reaches_state(next.accepted, net::tcp_state_fin_wait2));
    auto started = steady::now();
    set.close_when_drained(std::move(next.accepted), steady::now(), later);
    EXPECT_LT(seconds_since(started), 2.0);  // a drain here would take 30 s
    EXPECT_EQ(set.size(), max_closing_connections);

    received oldest = read_to_end(clients[0]);
    EXPECT_EQ(oldest.error, 0);
    EXPECT_EQ(oldest.bytes, "answer");
    // The others are still open: a byte sent to one draws no reset, and its
    // client stays in CLOSE_WAIT (the state of a reset one is CLOSE).
    constexpr std::uint8_t close_wait = 8;
    for (std::size_t i = 1; i < clients.size(); ++i)
        ASSERT_EQ(send(clients[i].get(), "x", 1, 0), 1);
    poll(nullptr, 0, 100);
    for (std::size_t i = 1; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        auto state = net::tcp_state_of(clients[i].get());
        ASSERT_TRUE(state.ok());
        EXPECT_EQ(state.value(), close_wait);
    }
}

// A full set of connections whose answers the clients have not taken (their
// windows are shut) gives up none: a reset would lose the rest of the
// answer. The newcomer is drained here, until its deadline.
TEST_F(staged_close, a_full_set_of_answers_on_their_way_drains_the_next_here) {
    closing_connections set;
    std::vector<unique_fd> clients;
    const std::string answer(1 << 20, 'a');
    const auto later = steady::now() + std::chrono::seconds(30);
    for (std::size_t i = 0; i < max_closing_connections; ++i) {
        tcp_pair pair = answered(answer, 4096);
        set.close_when_drained(std::move(pair.accepted), steady::now(), later);
        clients.push_back(std::move(pair.client));
    }
    ASSERT_EQ(set.size(), max_closing_connections);

    tcp_pair next = answered("next");
    ASSERT_TRUE(reaches_state(next.accepted, net::tcp_state_fin_wait2));
    auto started = steady::now();
    set.close_when_drained(std::move(next.accepted), steady::now(),
                           steady::now() + milliseconds(300));
    EXPECT_GE(seconds_since(started), 0.29);
    EXPECT_EQ(set.size(), max_closing_connections);
    received got = read_to_end(next.client);
    EXPECT_EQ(got.error, 0);
    EXPECT_EQ(got.bytes, "next");
    for (const unique_fd& client : clients) {
        char byte;
        EXPECT_EQ(recv(client.get(), &byte, 1, MSG_DONTWAIT), 1);  // its answer still comes
    }
}

// The set keeps its connections in the order they came through removals
// of the oldest (the ring's start going round more than once), of one in
// the middle whose client ended, and of the second oldest, when the oldest
// holds an answer still on its way: a full set always makes room of the
// oldest connection whose answer was taken, and of no other.
TEST_F(staged_close, a_full_set_keeps_the_order_of_arrival_as_it_turns) {
    constexpr std::uint8_t established = 1, close_wait = 8, closed = 7;
    closing_connections set;
    struct client {
        unique_fd fd;
        bool holds_answer_back = false;
    };
    std::vector<client> clients;
    std::deque<std::size_t> arrival;  // what the set should hold, oldest first
    // The connections whose answers are taken, made first, so that their
    // clients' acknowledgements of the end are waited for side by side.
    std::deque<tcp_pair> taken;
    for (std::size_t i = 0; i < 2 * max_closing_connections + 7; ++i)
        taken.push_back(answered("answer"));
    for (const tcp_pair& pair : taken)
        ASSERT_TRUE(reaches_state(pair.accepted, net::tcp_state_fin_wait2));
    const auto later = steady::now() + std::chrono::seconds(30);
    auto add = [&](bool holds_answer_back) {
        tcp_pair pair;
        if (holds_answer_back) {
            pair = answered(std::string(1 << 20, 'a'), 4096);
        } else {
            pair = std::move(taken.front());
            taken.pop_front();
        }
        set.close_when_drained(std::move(pair.accepted), steady::now(), later);
        clients.push_back({std::move(pair.client), holds_answer_back});
        arrival.push_back(clients.size() - 1);
    };
    // Adds one to the full set: the oldest that took its answer goes, and
    // its client, sending a byte, is reset.
    auto add_to_full_set = [&](bool holds_answer_back) {
        ASSERT_EQ(set.size(), max_closing_connections);
        auto oldest_taken = arrival.begin();
        while (clients[*oldest_taken].holds_answer_back) ++oldest_taken;
        std::size_t gone = *oldest_taken;
        arrival.erase(oldest_taken);
        add(holds_answer_back);
        ASSERT_EQ(set.size(), max_closing_connections);
        ASSERT_EQ(send(clients[gone].fd.get(), "x", 1, 0), 1);
        ASSERT_TRUE(reaches_state(clients[gone].fd, closed)) << "client " << gone;
        clients[gone].fd.reset();
    };

    // Those the set should hold are still open: a byte sent to one draws
    // no reset (the one still taking its answer has not reached its end).
    auto expect_all_open = [&] {
        for (std::size_t i : arrival) ASSERT_EQ(send(clients[i].fd.get(), "x", 1, 0), 1);
        poll(nullptr, 0, 100);
        for (std::size_t i : arrival) {
            SCOPED_TRACE(i);
            auto state = net::tcp_state_of(clients[i].fd.get());
            ASSERT_TRUE(state.ok());
            EXPECT_EQ(state.value(), clients[i].holds_answer_back ? established : close_wait);
        }
    };

    for (std::size_t i = 0; i < max_closing_connections; ++i) add(false);
    for (int i = 0; i < 3; ++i) add_to_full_set(false);
    // One in the middle ends: the wait closes it alone.
    std::size_t middle = arrival[max_closing_connections / 2];
    shutdown(clients[middle].fd.get(), SHUT_WR);
    for (int i = 0; i < 100 && set.size() == max_closing_connections; ++i)
        ASSERT_TRUE(set.wait(-1, steady::now() + milliseconds(20)).ok());
    ASSERT_EQ(set.size(), max_closing_connections - 1);
    arrival.erase(arrival.begin() + max_closing_connections / 2);
    add(false);
    expect_all_open();
    // One whose answer is still on its way comes, and grows to be the
    // oldest; the one after it goes instead.
    add_to_full_set(true);
    for (std::size_t i = 0; i < max_closing_connections + 3; ++i) add_to_full_set(false);
    EXPECT_TRUE(clients[arrival.front()].holds_answer_back);
    expect_all_open();
}

}  // namespace
