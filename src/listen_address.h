// Where the server listens: the host and port a caller gives, checked and
// turned into a socket address, and a bound socket address turned back into
// text. No name is ever looked up.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A numeric IPv4 or IPv6 socket address with its port.
struct listen_address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
};

// The host that means 127.0.0.1.
inline constexpr std::string_view localhost_name = "localhost";

// The host when none is given: every IPv4 interface.
inline constexpr std::string_view default_listen_host = "0.0.0.0";

// default_listen_host with a port that the system picks.
listen_address default_listen_address();

// The address for `host` and `port`: `host` is "localhost" (127.0.0.1), an
// IPv4 address in dotted decimal ("127.0.0.1") or an IPv6 address in its text
// form ("::1", "::", "::ffff:127.0.0.1"). Nothing for any other text: names,
// surrounding white space, brackets, zone indexes, a zero byte.
std::optional<listen_address> parse_listen_address(std::string_view host, std::uint16_t port);

// The highest port; 0 asks the system for one.
inline constexpr std::uint16_t highest_port = 65535;

// What a port must be, as the refusal of another value says it: "an integer
// from 0 to 65535".
std::string port_rule();

// `value` as a port when it is an integer from 0 to highest_port (-0 counts
// as 0).
std::optional<std::uint16_t> port_from_number(double value);

// A bound address as the caller is told it.
struct bound_address {
    std::string host;  // numeric text: "127.0.0.1", "::1"
    std::uint16_t port = 0;
};

// The address a browser on this machine opens to reach `bound`:
// "http://127.0.0.1:8080/"; 0.0.0.0 is opened as 127.0.0.1 and :: as
// [::1], and any other IPv6 address in brackets.
std::string address_to_open(const bound_address& bound);

// The host text and port of an IPv4 or IPv6 socket address; nothing for any
// other family.
std::optional<bound_address> describe_bound_address(const sockaddr_storage& address);
