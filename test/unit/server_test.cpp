#include "server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "response.h"

namespace {

// A connected pair of TCP sockets on 127.0.0.1: the server's accepted end
// and the client's end, both from a listener made by bind_listener.
struct tcp_pair {
    unique_fd accepted, client;
};

tcp_pair connect_pair(const unique_fd& listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    unique_fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    unique_fd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return {std::move(accepted), std::move(client)};
}

std::string read_to_end(const unique_fd& fd) {
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) all.append(buffer, n);
    return all;
}

class server_test : public ::testing::Test {
protected:
    void SetUp() override {
        result<unique_fd> bound = bind_listener();
        ASSERT_TRUE(bound.ok());
        listener_ = std::move(bound).value();
        stored_page page;
        page.response = format_response(content_headers_for_name("about"), "about page");
        index_.emplace("about", std::move(page));
    }

    // Sends `request`, half-closes, serves the connection and returns the
    // answer together with how serving ended.
    std::pair<std::string, result<void>> exchange(std::string_view request,
                                                  const std::vector<compiled_route>& routes) {
        tcp_pair pair = connect_pair(listener_);
        EXPECT_EQ(send(pair.client.get(), request.data(), request.size(), 0),
                  ssize_t(request.size()));
        shutdown(pair.client.get(), SHUT_WR);
        result<void> served =
            handle_connection(std::move(pair.accepted), routes, index_, *scratch_);
        return {read_to_end(pair.client), std::move(served)};
    }

    unique_fd listener_;
    site_index index_;
    std::unique_ptr<connection_scratch> scratch_ = std::make_unique<connection_scratch>();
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
        route{"api/*.css", [&](std::span<const std::string_view> captures) -> result<std::string> {
                  seen.assign(captures.begin(), captures.end());
                  return std::string("from the handler");
              }});

    auto [routed, routed_end] = exchange("GET /api/theme.css?v=1 HTTP/1.1\r\n\r\n", routes);
    EXPECT_TRUE(routed_end.ok());
    EXPECT_EQ(routed, format_response(content_headers_for_name("api/*.css"), "from the handler"));
    EXPECT_EQ(seen, std::vector<std::string>{"theme"});

    auto [stored, stored_end] = exchange("GET /about HTTP/1.1\r\n\r\n", routes);
    EXPECT_TRUE(stored_end.ok());
    EXPECT_EQ(stored, format_response(content_headers_for_name("about"), "about page"));

    auto [missing, missing_end] = exchange("GET /about/ HTTP/1.1\r\n\r\n", routes);
    EXPECT_TRUE(missing_end.ok());
    EXPECT_EQ(missing, not_found_response);
}

TEST_F(server_test, a_failing_handler_ends_serving_and_sends_nothing) {
    std::vector<compiled_route> routes;
    routes.emplace_back(route{"boom", [](std::span<const std::string_view>) -> result<std::string> {
                                  return call_error{status_pending_exception, ""};
                              }});
    auto [answer, served] = exchange("GET /boom HTTP/1.1\r\n\r\n", routes);
    ASSERT_FALSE(served.ok());
    EXPECT_EQ(served.error().status, status_pending_exception);
    EXPECT_EQ(answer, "");
}

TEST_F(server_test, an_over_long_request_is_dropped_and_the_server_goes_on) {
    std::string request = "GET /" + std::string(max_request_head, 'a');
    tcp_pair pair = connect_pair(listener_);
    // The server stops reading at the bound, so the client may not get all of
    // it out; what matters is the answer: none, and no failure.
    send(pair.client.get(), request.data(), request.size(), MSG_DONTWAIT);
    result<void> served = handle_connection(std::move(pair.accepted), {}, index_, *scratch_);
    EXPECT_TRUE(served.ok());
    EXPECT_EQ(read_to_end(pair.client), "");
}

}  // namespace
