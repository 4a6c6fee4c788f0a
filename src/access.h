// Who may reach the server: which names a request may call it by (its Host
// field), and whether a page of another site may make a browser send one.
// Pure: the options and the request's fields in, a verdict out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "listen_address.h"
#include "request_head.h"

// The names a request's Host may carry. While checked, "localhost" and
// names ending in ".localhost" always pass, and so do IP literals, or on a
// loopback listener the loopback ones alone: a page can only be served
// under one of them from this machine's own addresses, never from a name
// that a stranger's resolver answers.
struct host_allowance {
    bool checked = false;  // false: every Host passes
    // Also allowed, in lower case; one with a leading "." allows the name
    // without it and every name that ends with it.
    std::vector<std::string> names;
    // Whether an IP literal must be a loopback one (127.0.0.0/8 in dotted
    // decimal, or [::1]). On a loopback listener every other literal that
    // reaches it (0.0.0.0, [::], [::ffff:127.0.0.1]) is one that browsers
    // do not count as this machine's own, and so mark nothing cross-site.
    bool loopback_literals_only = false;
};

// What pages of other sites may make a browser send.
struct cross_site_allowance {
    bool checked = false;  // false: anything, as from the server's own pages
    // The patterns of the routes that another site may open by a top-level
    // navigation (a redirect back from a sign-in page, a deep link); a page
    // may be opened so whatever this holds.
    std::vector<std::string> routes = {};

    bool opens_route(std::string_view pattern) const;
};

struct access_rules {
    host_allowance hosts;
    cross_site_allowance cross_site;

    // Whether a request's whole head must be read to apply the rules.
    bool need_whole_head() const { return hosts.checked || cross_site.checked; }
};

// The rules for a listener on `address`, from the allowedHosts and
// allowCrossSite options (nothing: left out). On a loopback address
// (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104) both checks are on by default,
// since a page in the machine's own browser is then the only stranger that
// can reach the server, and an IP-literal Host must be a loopback one;
// elsewhere both are off unless asked for.
access_rules access_rules_for(const listen_address& address,
                              std::optional<host_allowance> allowed_hosts,
                              std::optional<cross_site_allowance> cross_site);

// `name` as an allowedHosts entry (lower case), or nothing when it is no
// host name: ASCII letters, digits, "-", "_" and ".", optionally led by a
// "." that allows every subdomain, not empty and with no empty label, and
// not an IP address (a last label that is a number, as "192.168.1.20",
// "127.1" or "0x7f.1": a browser reads all of these as addresses).
std::optional<std::string> allowed_host_entry(std::string_view name);

enum class verdict {
    pass,
    host_refused,
    cross_site_refused,
    // A page of another site opened this one in a tab or window: it may see
    // a stored page, and run only the routes the rules open to other sites.
    cross_site_navigation,
    // A prefetch or prerender: it may fetch a stored page, and run no route,
    // since nobody may have asked for what a route does.
    speculative,
    speculative_refused,  // a speculative request for a route
};

// What the rules say of a request, given `method`, the request line's first
// word (as far as it came), and `fields`, its head's fields
// (read_head_fields).
// - A request without a Host field passes the Host check; one with two
//   Host fields fails it.
// - One with Sec-Fetch-Site: cross-site is refused unless it is a top-level
//   navigation (Sec-Fetch-Mode: navigate, Sec-Fetch-Dest: document) by GET
//   or HEAD, so that a link to the server still opens it; a form that posts
//   to the server is no such navigation.
// - One with no Sec-Fetch-Site (an older browser or web view, a WebSocket
//   handshake) but an Origin is refused unless that Origin's host is the
//   Host field's (any port) or an exact name of the allowed hosts; never a
//   navigation, it passes the cross-site check only when that is off.
// - One that the cross-site check passes but that is speculative (a member
//   of Sec-Purpose is prefetch or prerender, Purpose or X-Purpose is
//   prefetch or preview, or X-Moz is prefetch) is judged speculative.
// - One with two of a field that the cross-site check reads (Sec-Fetch-*,
//   Origin, and the speculation fields) fails that check.
verdict judge_request(const access_rules& rules, std::string_view method,
                      const head_fields& fields);

// The text of the refusal: it names the host the request called the server
// by and what would let it through.
std::string refusal_text(verdict why, const head_fields& fields);
