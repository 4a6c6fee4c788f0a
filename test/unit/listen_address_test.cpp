/*
 * Checks how a listen host and port become a socket address and how such an address is turned back
 * into text. Accepted hosts make the round trip: they are parsed into storage, and that storage is
 * described again, so the expected text is the normalised form and not always the input. Refusals
 * show as an empty optional. Ports that arrive as floating-point numbers are checked separately.
 */
#include "listen_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace std::string_view_literals;

TEST(parse_listen_address, takes_ip_literals_and_localhost_and_nothing_else) {
    struct host_case {
        std::string_view host;
        int family;              // 0: refused
        std::string_view bound;  // the numeric text it binds to
    };
    const host_case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"0.0.0.0", AF_INET, "0.0.0.0"},
        {"192.168.1.20", AF_INET, "192.168.1.20"},
        {"255.255.255.255", AF_INET, "255.255.255.255"},
        {"localhost", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "::1"},
        {"::", AF_INET6, "::"},
        {"0:0:0:0:0:0:0:1", AF_INET6, "::1"},
        {"FE80::1", AF_INET6, "fe80::1"},
        // An IPv4-mapped address is an IPv6 literal: it listens for IPv4
        // clients of that IPv4 address.
        {"::ffff:1.2.3.4", AF_INET6, "::ffff:1.2.3.4"},
        // The longest text form: 45 bytes.
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", AF_INET6,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // Hostile and near-miss texts.
        {"", 0, ""},
        {"1.2.3", 0, ""},
        {"1.2.3.4.5", 0, ""},
        {"256.1.1.1", 0, ""},
        {"01.2.3.4", 0, ""},
        {"0x7f.0.0.1", 0, ""},
        {"2130706433", 0, ""},
        {" 127.0.0.1", 0, ""},
        {"127.0.0.1 ", 0, ""},
        {"127.0.0.1\n", 0, ""},
        {"127.0.0.1\0.example.com"sv, 0, ""},
        {"127.0.0.1:80", 0, ""},
        {"[::1]", 0, ""},
        {"::1%lo", 0, ""},
        {":::", 0, ""},
        {"1::2::3", 0, ""},
        {"example.com", 0, ""},
        {"Localhost", 0, ""},
        {"localhost.", 0, ""},
        {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255x", 0, ""},
        {std::string_view("1111111111111111111111111111111111111111111111111111"), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host));
        std::optional<listen_address> parsed = parse_listen_address(c.host, 8080);
        if (c.family == 0) {
            EXPECT_FALSE(parsed);
            continue;
        }
        // Stops the test here on an empty result, since the lines below dereference it.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->family(), c.family);
        // The length has to fit the family, not the larger storage that holds either kind of
        // address.
        EXPECT_EQ(parsed->length, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        std::optional<bound_address> described = describe_bound_address(parsed->storage);
        ASSERT_TRUE(described);
        EXPECT_EQ(described->host, c.bound);
        // Host byte order: 8080 left in network order would read as 36895 on a little-endian
        // machine.
        EXPECT_EQ(described->port, 8080);
    }
}

TEST(default_listen_address, is_every_ipv4_interface_with_a_picked_port) {
    std::optional<bound_address> described =
        describe_bound_address(default_listen_address().storage);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->host, default_listen_host);
    // Port 0 asks the system to pick one at bind; nothing is bound here, so it is still 0.
    EXPECT_EQ(described->port, 0);
}

TEST(port_from_number, takes_integers_from_0_to_65535) {
    struct port_case {
        double value;
        std::optional<std::uint16_t> port;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    // The refused values are ones a bare conversion could let through or leave undefined: 65535.5
    // would truncate to 65535, -0.5 to 0, and 2^32 + 80 would wrap to port 80. NaN fails every
    // ordered comparison, so a check that only looks for values too small or too large would miss
    // it.
    const port_case cases[] = {
        {0, 0},
        {-0.0, 0},
        {1, 1},
        {8080, 8080},
        {65535, 65535},
        {65536, {}},
        {-1, {}},
        {1.5, {}},
        {65535.5, {}},
        {-0.5, {}},
        {std::nan(""), {}},
        {infinity, {}},
        {-infinity, {}},
        {4294967296.0 + 80, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(port_from_number(c.value), c.port);
    }
}

TEST(describe_bound_address, refuses_other_families) {
    sockaddr_storage address{};
    address.ss_family = AF_UNIX;
    EXPECT_FALSE(describe_bound_address(address));
}

}  // namespace
