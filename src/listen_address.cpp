#include "listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

listen_address ipv4_address(in_addr host, std::uint16_t port) {
    listen_address address;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_addr = host;
    ipv4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return address;
}

listen_address ipv6_address(const in6_addr& host, std::uint16_t port) {
    listen_address address;
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_addr = host;
    ipv6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    return address;
}

}  // namespace

listen_address default_listen_address() {
    return ipv4_address(in_addr{htonl(INADDR_ANY)}, 0);
}

std::optional<listen_address> parse_listen_address(std::string_view host, std::uint16_t port) {
    if (host == localhost_name) return ipv4_address(in_addr{htonl(INADDR_LOOPBACK)}, port);
    // inet_pton reads up to a zero byte, so a host holding one would be read
    // as its first part alone; the longest IPv6 text form is 45 bytes.
    char text[INET6_ADDRSTRLEN] = {};
    if (host.size() >= sizeof text || host.find('\0') != std::string_view::npos) return {};
    std::memcpy(text, host.data(), host.size());

    in_addr ipv4;
    if (inet_pton(AF_INET, text, &ipv4) == 1) return ipv4_address(ipv4, port);
    in6_addr ipv6;
    if (inet_pton(AF_INET6, text, &ipv6) == 1) return ipv6_address(ipv6, port);
    return {};
}

std::string port_rule() {
    return "an integer from 0 to " + std::to_string(highest_port);
}

std::optional<std::uint16_t> port_from_number(double value) {
    // NaN fails both comparisons. Within the range the conversion is exact
    // for whole numbers only; it needs no maths library call.
    if (!(value >= 0 && value <= highest_port)) return {};
    auto port = static_cast<std::uint16_t>(value);
    if (static_cast<double>(port) != value) return {};
    return port;
}

std::optional<bound_address> describe_bound_address(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
        if (!inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text)) return {};
        return bound_address{text, ntohs(ipv4.sin_port)};
    }
    if (address.ss_family == AF_INET6) {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (!inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof text)) return {};
        return bound_address{text, ntohs(ipv6.sin6_port)};
    }
    return {};
}

std::string address_to_open(const bound_address& bound) {
    std::string host = bound.host;
    if (host == "0.0.0.0") host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(bound.port) + "/";
}
