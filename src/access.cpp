#include "access.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "access_key.h"
#include "request_head.h"

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool is_loopback(const listen_address& address) {
    if (address.family() == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address.storage);
        return (ntohl(ipv4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.family() == AF_INET6) {
        const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
        const in6_addr& a = ipv6.sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    return false;
}

// The host of a Host field's value, without its port: "[::1]:8080" gives
// "[::1]", "example.test:80" gives "example.test".
std::string_view host_without_port(std::string_view value) {
    if (value.starts_with('[')) {
        std::size_t close = value.find(']');
        return close == std::string_view::npos ? value : value.substr(0, close + 1);
    }
    std::size_t colon = value.find(':');
    // Only a single colon marks a port. With two or more, as in an unbracketed "::1", the value is
    // returned whole, since cutting at the first would leave nothing.
    if (colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos)
        return value.substr(0, colon);
    return value;
}

// What a host names when it is an IP literal: dotted-decimal IPv4, or IPv6
// in brackets.
struct ip_literal {
    int family;
    in6_addr address;  // for AF_INET, an in_addr at its start
};

std::optional<ip_literal> parse_ipv6_literal(std::string_view text) {
    // inet_pton reads up to a zero byte.
    char terminated[INET6_ADDRSTRLEN] = {};
    if (text.size() >= sizeof terminated || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::memcpy(terminated, text.data(), text.size());
    ip_literal parsed{AF_INET6, {}};
    if (inet_pton(AF_INET6, terminated, &parsed.address) != 1) return std::nullopt;
    return parsed;
}

std::optional<ip_literal> parse_ip_literal(std::string_view host) {
    if (host.starts_with('[') && host.ends_with(']'))
        return parse_ipv6_literal(host.substr(1, host.size() - 2));
    std::optional<ipv4_address> ipv4 = parse_dotted_ipv4(host);
    if (!ipv4) return std::nullopt;
    ip_literal parsed{AF_INET, {}};
    std::memcpy(parsed.address.s6_addr, ipv4->data(), ipv4->size());
    return parsed;
}

// 127.0.0.0/8 or ::1. An IPv4-mapped or -compatible IPv6 address is none:
// browsers count no such literal as this machine's own.
bool is_loopback_literal(const ip_literal& literal) {
    if (literal.family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&literal.address);
    return literal.address.s6_addr[0] == 127;
}

bool is_host_allowed(const host_allowance& allowance, std::string_view host) {
    if (!allowance.checked) return true;
    if (std::optional<ip_literal> literal = parse_ip_literal(host))
        return !allowance.loopback_literals_only || is_loopback_literal(*literal);
    std::string name = lowered(host);
    std::string_view view = name;
    if (view == "localhost" || (view.ends_with(".localhost") && view.size() > 10)) return true;
    return std::any_of(allowance.names.begin(), allowance.names.end(), [&](const std::string& n) {
        if (n.starts_with('.')) return view == std::string_view(n).substr(1) || view.ends_with(n);
        return view == n;
    });
}

bool field_is(const head_field& field, std::string_view value) {
    return field.present() && equal_ignoring_case(field.value(), value);
}

// Methods are case-sensitive: "get" is no GET.
bool is_get_or_head(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

// The host of an Origin field's value ("http://app.test:8080" gives
// "app.test"), or nothing for an opaque origin ("null") or a value that is
// no origin.
std::optional<std::string_view> origin_host(std::string_view origin) {
    std::size_t scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    std::string_view host = host_without_port(origin.substr(scheme_end + 3));
    if (host.empty() || host.find('/') != std::string_view::npos) return std::nullopt;
    return host;
}

// Whether a request's Origin names another site than the one it calls the
// server by: its host is neither the Host field's (any port: the ports of
// one host are one site) nor an exact name of the allowed hosts.
bool is_foreign_origin(const host_allowance& hosts, std::string_view origin,
                       std::optional<std::string_view> host) {
    std::optional<std::string_view> from = origin_host(origin);
    // An opaque or malformed origin cannot be shown to be this site, so it counts as foreign.
    if (!from) return true;
    if (host && equal_ignoring_case(*from, host_without_port(*host))) return false;
    std::string name = lowered(*from);
    // The entries are compared whole, so ".example.test" does not admit "a.example.test" here. The
    // names count even when `hosts.checked` is false.
    return std::find(hosts.names.begin(), hosts.names.end(), name) == hosts.names.end();
}

// With `same_site_foreign`, Sec-Fetch-Site: same-site counts as cross-site.
verdict judge_cross_site(const access_rules& rules, std::string_view method,
                         const head_fields& fields, bool same_site_foreign) {
    if (fields.sec_fetch_site.present()) {
        const std::string_view site = fields.sec_fetch_site.value();
        bool foreign = equal_ignoring_case(site, "cross-site") ||
                       (same_site_foreign && equal_ignoring_case(site, "same-site"));
        if (!foreign) return verdict::pass;
        bool navigation = field_is(fields.sec_fetch_mode, "navigate") &&
                          field_is(fields.sec_fetch_dest, "document") && is_get_or_head(method);
        return navigation ? verdict::cross_site_navigation : verdict::cross_site_refused;
    }
    std::optional<std::string_view> host;
    if (fields.host.present()) host = fields.host.value();
    if (fields.origin.present() && is_foreign_origin(rules.hosts, fields.origin.value(), host))
        return verdict::cross_site_refused;
    return verdict::pass;
}

// Whether a member of a Sec-Purpose value (a list of tokens, each perhaps
// with ";" parameters, or of inner lists in parentheses) is the token
// prefetch or prerender: "prefetch", "prefetch;prerender", "a, prerender".
bool purposes_speculation(std::string_view value) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::string_view member = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        std::string_view token = without_blanks(member.substr(0, member.find(';')));
        if (equal_ignoring_case(token, "prefetch") || equal_ignoring_case(token, "prerender"))
            return true;
    }
    return false;
}

bool is_speculative(const head_fields& fields) {
    return (fields.sec_purpose.present() && purposes_speculation(fields.sec_purpose.value())) ||
           field_is(fields.purpose, "prefetch") || field_is(fields.purpose, "preview") ||
           field_is(fields.x_purpose, "prefetch") || field_is(fields.x_purpose, "preview") ||
           field_is(fields.x_moz, "prefetch");
}

// Two of a field the cross-site check reads: the first might say one
// thing and the second another, so neither is believed.
bool repeats_a_cross_site_field(const head_fields& f) {
    return f.origin.repeated() || f.sec_fetch_site.repeated() || f.sec_fetch_mode.repeated() ||
           f.sec_fetch_dest.repeated() || f.sec_purpose.repeated() || f.purpose.repeated() ||
           f.x_purpose.repeated() || f.x_moz.repeated();
}

// The host as a refusal shows it: bytes that are not printable ASCII as "?",
// and no longer than a host name can be.
std::string shown_host(std::string_view host) {
    constexpr std::size_t longest = 255;
    std::string shown;
    for (char c : host.substr(0, longest)) shown += c > 0x20 && c < 0x7f ? c : '?';
    if (host.size() > longest) shown += "...";
    return shown;
}

}  // namespace

std::optional<ipv4_address> parse_dotted_ipv4(std::string_view text) {
    ipv4_address address{};
    std::size_t part = 0;    // of the address, the one being read
    std::size_t digits = 0;  // of that part, read so far
    unsigned value = 0;      // of that part
    for (char c : text) {
        if (c == '.') {
            if (digits == 0 || part == address.size() - 1) return std::nullopt;
            address[part++] = static_cast<unsigned char>(value);
            digits = 0;
            value = 0;
        } else if (c >= '0' && c <= '9') {
            if (digits == 1 && value == 0) return std::nullopt;  // a leading zero
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255) return std::nullopt;
            ++digits;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0 || part != address.size() - 1) return std::nullopt;
    address[part] = static_cast<unsigned char>(value);
    return address;
}

// Compares the route's pattern text exactly, not a request's target. With checking off every route
// is open.
bool cross_site_allowance::opens_route(std::string_view pattern) const {
    return !checked || std::find(routes.begin(), routes.end(), pattern) != routes.end();
}

access_rules access_rules_for(const listen_address& address,
                              std::optional<host_allowance> allowed_hosts,
                              std::optional<cross_site_allowance> cross_site, std::string key) {
    bool loopback = is_loopback(address);
    bool checked = loopback || !key.empty();
    access_rules rules;
    rules.hosts = allowed_hosts ? std::move(*allowed_hosts) : host_allowance{loopback, {}};
    rules.hosts.loopback_literals_only = loopback;
    rules.cross_site = cross_site ? std::move(*cross_site) : cross_site_allowance{checked, {}};
    rules.key.key = std::move(key);
    return rules;
}

bool is_document_navigation(std::string_view method, const head_fields& fields) {
    if (method != "GET" && method != "HEAD") return false;
    if (fields.sec_fetch_dest.present())
        return equal_ignoring_case(fields.sec_fetch_dest.value(), "document");
    return fields.accept.present() &&
           fields.accept.value().find("text/html") != std::string_view::npos;
}

namespace {

// Whether the last label of a host name is a number, decimal or "0x"
// hexadecimal, as a browser reads it: then the whole name is an IPv4
// address to it ("127.1", "0x7f.0.0.1", "2130706433").
bool ends_in_a_number(std::string_view name) {
    std::size_t dot = name.rfind('.');
    std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
    std::string_view digits = hex ? last.substr(2) : last;
    return std::all_of(digits.begin(), digits.end(), [&](char c) {
        return (c >= '0' && c <= '9') ||
               (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    });
}

}  // namespace

std::optional<std::string> allowed_host_entry(std::string_view name) {
    std::string_view labels = name.starts_with('.') ? name.substr(1) : name;
    if (labels.empty() || labels.starts_with('.') || labels.ends_with('.') ||
        labels.find("..") != std::string_view::npos || ends_in_a_number(labels))
        return std::nullopt;
    for (char c : labels) {
        bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
        if (!fits) return std::nullopt;
    }
    return lowered(name);
}

namespace {

// Whether a Cookie field holds the key's pair, or the Authorization field
// gives it as a bearer token.
bool carries_key(const key_allowance& key, const head_fields& fields) {
    std::size_t cookies = std::min<std::size_t>(fields.cookie.count, max_cookie_fields);
    bool found = false;
    for (std::size_t i = 0; i < cookies; ++i)
        found |= cookie_carries_key(fields.cookies[i], key.cookie_name, key.key);
    if (fields.authorization.present())
        found |= bearer_carries_key(fields.authorization.value(), key.key);
    return found;
}

// Whether the query of `target` names the key's parameter at all: the
// common request, with none, is told so without a copy.
bool names_key_parameter(std::string_view target) {
    std::size_t question = target.find('?');
    return question != std::string_view::npos &&
           target.find(key_parameter, question) != std::string_view::npos;
}

// The key's verdict on a request that passed the Host check; pass when it
// carries the key.
verdict judge_key(const access_rules& rules, std::string_view method, std::string_view target,
                  const head_fields& fields) {
    if (names_key_parameter(target)) {
        handover_target handover = read_handover(target, rules.key.key);
        if (handover.values > 0)
            return handover.all_match ? verdict::key_handover : verdict::key_refused;
    }
    if (carries_key(rules.key, fields)) return verdict::pass;
    if (repeats_a_cross_site_field(fields) || is_speculative(fields)) return verdict::key_refused;
    verdict judged = judge_cross_site(rules, method, fields, true);
    bool let_through = judged == verdict::pass || judged == verdict::cross_site_navigation;
    return let_through && is_document_navigation(method, fields) ? verdict::keyless_navigation
                                                                 : verdict::key_refused;
}

}  // namespace

verdict judge_request(const access_rules& rules, std::string_view method, std::string_view target,
                      const head_fields& fields) {
    if (rules.hosts.checked) {
        if (fields.host.repeated()) return verdict::host_refused;
        if (fields.host.present() &&
            !is_host_allowed(rules.hosts, host_without_port(fields.host.value())))
            return verdict::host_refused;
    }
    if (rules.key.asked()) {
        verdict keyed = judge_key(rules, method, target, fields);
        if (keyed != verdict::pass) return keyed;
    }
    if (!rules.cross_site.checked) return verdict::pass;
    if (repeats_a_cross_site_field(fields)) return verdict::cross_site_refused;
    verdict judged = judge_cross_site(rules, method, fields, rules.key.asked());
    if (judged != verdict::cross_site_refused && is_speculative(fields))
        return verdict::speculative;
    return judged;
}

std::string refusal_text(verdict why, const head_fields& fields, bool keyed) {
    const head_field& host = fields.host;
    std::string shown =
        host.present() ? shown_host(host_without_port(host.value())) : std::string();
    if (why == verdict::host_refused && host.repeated()) {
        return "This server does not answer a request that names its host " +
               std::to_string(host.count) + " times.\n";
    }
    if (why == verdict::host_refused && parse_ip_literal(host_without_port(host.value()))) {
        return "This server does not answer to the address \"" + shown +
               "\": call it by 127.0.0.1 or localhost.\n";
    }
    if (why == verdict::host_refused) {
        return "This server does not answer to the host \"" + shown +
               "\": add it to the allowedHosts option (the command's --allowed-host) to "
               "serve it there.\n";
    }
    if (why == verdict::key_refused) {
        return "This server answers only with the key it was started with: the app should open "
               "the address it was given when the server started.\n";
    }
    if (why == verdict::speculative_refused) {
        return "A prefetch or prerender runs no route of this server: the route runs when the "
               "page is opened.\n";
    }
    std::string to = host.present() ? " to \"" + shown + "\"" : std::string();
    if (keyed) {
        return "A page of another site may not send requests" + to +
               ": list the route in the allowCrossSite option (the command's "
               "--allow-cross-site-route) to let such a page open it.\n";
    }
    return "A page of another site may not send requests" + to +
           ": set the allowCrossSite option to true (the command's --allow-cross-site), or "
           "list the route in it (--allow-cross-site-route), to allow it.\n";
}
