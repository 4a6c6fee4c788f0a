/*
 * Judges a request by its Host field and by the signs that another site's page sent it, and words
 * the refusals. access_rules_for settles the rules from the listening address and the given
 * options; judge_request then applies them to the bytes after the request target, the host first
 * and the cross-site check second. Its verdict goes to refusal_text and refusal_kind for the
 * message and a short label. Nothing is kept between calls: each reads the fields it needs again
 * from the same bytes, so refusal_text must get the ones that were judged.
 */
#include "access.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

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

// True for a dotted-decimal IPv4 address or a bracketed IPv6 address.
bool is_ip_literal(std::string_view host) {
    int family = AF_INET;
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
        family = AF_INET6;
    }
    // inet_pton reads up to a zero byte.
    char text[INET6_ADDRSTRLEN] = {};
    // The text must leave room for its terminator. A zero byte inside is refused because inet_pton
    // would stop there and judge only what comes before it.
    if (host.size() >= sizeof text || host.find('\0') != std::string_view::npos) return false;
    std::memcpy(text, host.data(), host.size());
    // Sixteen bytes, enough for either family's result; only the return code is used.
    in6_addr parsed;
    return inet_pton(family, text, &parsed) == 1;
}

// With checking on, IP literals and localhost names pass without being listed; other names need an
// entry. `host` must come without its port.
bool is_host_allowed(const host_allowance& allowance, std::string_view host) {
    if (!allowance.checked || is_ip_literal(host)) return true;
    std::string name = lowered(host);
    std::string_view view = name;
    // ".localhost" is 10 characters long, so the size test asks for something before the dot:
    // "app.localhost" passes here, a bare ".localhost" does not.
    if (view == "localhost" || (view.ends_with(".localhost") && view.size() > 10)) return true;
    return std::any_of(allowance.names.begin(), allowance.names.end(), [&](const std::string& n) {
        // An entry ".example.test" covers "example.test" and "a.example.test" but not
        // "badexample.test", because the dot is part of the suffix compared. Entries must already
        // be lower case, as allowed_host_entry returns them.
        if (n.starts_with('.')) return view == std::string_view(n).substr(1) || view.ends_with(n);
        return view == n;
    });
}

bool field_is(std::string_view after_target, std::string_view name, std::string_view value) {
    std::optional<std::string_view> found = field_value(after_target, name);
    return found && equal_ignoring_case(*found, value);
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

// Sec-Fetch-Site decides alone when present; Origin is read only without it, and a request with
// neither passes. The opened routes are not consulted here: opens_route answers for those
// separately.
verdict judge_cross_site(const access_rules& rules, std::string_view method,
                         std::string_view after_target, std::optional<std::string_view> host) {
    if (std::optional<std::string_view> site = field_value(after_target, "sec-fetch-site")) {
        if (!equal_ignoring_case(*site, "cross-site")) return verdict::pass;
        // A followed link has mode "navigate" and destination "document". A page loaded into a
        // frame has another destination, and a form sent by POST fails the method test, so both
        // are refused outright. A navigation gets its own verdict, not a pass.
        bool navigation = field_is(after_target, "sec-fetch-mode", "navigate") &&
                          field_is(after_target, "sec-fetch-dest", "document") &&
                          is_get_or_head(method);
        return navigation ? verdict::cross_site_navigation : verdict::cross_site_refused;
    }
    std::optional<std::string_view> origin = field_value(after_target, "origin");
    if (origin && is_foreign_origin(rules.hosts, *origin, host)) return verdict::cross_site_refused;
    return verdict::pass;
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

// Compares the route's pattern text exactly, not a request's target. With checking off every route
// is open.
bool cross_site_allowance::opens_route(std::string_view pattern) const {
    return !checked || std::find(routes.begin(), routes.end(), pattern) != routes.end();
}

access_rules access_rules_for(const listen_address& address,
                              std::optional<host_allowance> allowed_hosts,
                              std::optional<cross_site_allowance> cross_site) {
    bool loopback = is_loopback(address);
    access_rules rules;
    // A given option replaces the default whole. Without one, the check is on just for a loopback
    // address, with an empty list.
    rules.hosts = allowed_hosts ? std::move(*allowed_hosts) : host_allowance{loopback, {}};
    rules.cross_site = cross_site ? std::move(*cross_site) : cross_site_allowance{loopback, {}};
    return rules;
}

// Checks and normalizes one allowed host name; nothing is returned for a name that cannot be an
// entry. One leading dot is accepted and marks an entry that covers subdomains too.
std::optional<std::string> allowed_host_entry(std::string_view name) {
    std::string_view labels = name.starts_with('.') ? name.substr(1) : name;
    // Rejects empty labels: "", ".", "..a", "a." and "a..b" all end here.
    if (labels.empty() || labels.starts_with('.') || labels.ends_with('.') ||
        labels.find("..") != std::string_view::npos)
        return std::nullopt;
    // A port, a "*" or a non-ASCII letter fails this test, so "a.test:80" is no entry.
    for (char c : labels) {
        bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
        if (!fits) return std::nullopt;
    }
    // Lowers `name` rather than `labels` to keep the leading dot: ".Example.test" becomes
    // ".example.test".
    return lowered(name);
}

verdict judge_request(const access_rules& rules, std::string_view method,
                      std::string_view after_target) {
    std::optional<std::string_view> host = field_value(after_target, "host");
    // A request without a Host field skips this check and goes on to the cross-site one.
    if (host && !is_host_allowed(rules.hosts, host_without_port(*host))) {
        return verdict::host_refused;
    }
    if (!rules.cross_site.checked) return verdict::pass;
    return judge_cross_site(rules, method, after_target, host);
}

// Verdicts other than host_refused get the cross-site wording, even pass, so call this for
// refusals only.
std::string refusal_text(verdict why, std::string_view after_target) {
    std::optional<std::string_view> host = field_value(after_target, "host");
    std::string shown = host ? shown_host(host_without_port(*host)) : std::string();
    if (why == verdict::host_refused) {
        return "This server does not answer to the host \"" + shown +
               "\": add it to the allowedHosts option (the command's --allowed-host) to "
               "serve it there.\n";
    }
    // Without a Host field the phrase is left out, rather than showing empty quotes.
    std::string to = host ? " to \"" + shown + "\"" : std::string();
    return "A page of another site may not send requests" + to +
           ": set the allowCrossSite option to true (the command's --allow-cross-site), or "
           "list the route in it (--allow-cross-site-route), to allow it.\n";
}

std::string_view refusal_kind(verdict why) {
    switch (why) {
        case verdict::pass: return {};
        case verdict::host_refused: return "host";
        // Every other refusal is of a request that another site's page sent.
        default: return "cross-site";
    }
}
