#include "server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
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
    EXPECT_EQ(read_to_end(early_client), "");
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
