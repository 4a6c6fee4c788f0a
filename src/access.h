// Who may reach the server: which names a request may call it by (its Host
// field), and whether a page of another site may make a browser send one.
// Pure: the options and the request's fields in, a verdict out.
#pragma once

#include <array>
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

// The key every request must carry (access_key.h), when one is asked.
struct key_allowance {
    std::string key;          // empty: no key is asked
    std::string cookie_name;  // key_cookie_name of the bound port, set once bound

    bool asked() const { return !key.empty(); }
};

struct access_rules {
    host_allowance hosts;
    cross_site_allowance cross_site;
    key_allowance key = {};

    // Whether a request's whole head must be read to apply the rules.
    bool need_whole_head() const { return hosts.checked || cross_site.checked || key.asked(); }
};

// The rules for a listener on `address`, from the allowedHosts and
// allowCrossSite options (nothing: left out). On a loopback address
// (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104) both checks are on by default,
// since a page in the machine's own browser is then the only stranger that
// can reach the server, and an IP-literal Host must be a loopback one;
// elsewhere both are off unless asked for.
// With a `key`, the cross-site check is on by default on every address.
access_rules access_rules_for(const listen_address& address,
                              std::optional<host_allowance> allowed_hosts,
                              std::optional<cross_site_allowance> cross_site, std::string key = {});

// `name` as an allowedHosts entry (lower case), or nothing when it is no
// host name: ASCII letters, digits, "-", "_" and ".", optionally led by a
// "." that allows every subdomain, not empty and with no empty label, and
// not an IP address (a last label that is a number, as "192.168.1.20",
// "127.1" or "0x7f.1": a browser reads all of these as addresses).
std::optional<std::string> allowed_host_entry(std::string_view name);

// An IPv4 address, its bytes in the order written.
using ipv4_address = std::array<unsigned char, 4>;

// `text` as the dotted decimal that an IPv4 literal in a Host field is:
// exactly what the C library's inet_pton takes for AF_INET (four decimal
// parts of 0 to 255, each without a leading zero unless it is "0", joined
// by single dots, nothing else), or nothing.
std::optional<ipv4_address> parse_dotted_ipv4(std::string_view text);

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
    // The key asked is handed over in the target's query: the answer sets
    // its cookie and sends the browser on to the target without it.
    key_handover,
    key_refused,  // the key is asked and the request carries it nowhere
    // Without the key, but a navigation that the cross-site check lets
    // through: it may run only the routes the rules open to other sites.
    keyless_navigation,
};

// Whether a request opens a page in a tab, window or frame, as a history-
// routed app's own address does on a reload: a GET or HEAD with
// Sec-Fetch-Dest: document, or, where that field is missing, with an Accept
// field that holds "text/html".
bool is_document_navigation(std::string_view method, const head_fields& fields);

// What the rules say of a request, given `method`, the request line's first
// word (as far as it came), `target`, and `fields`, its head's fields
// (read_head_fields). The checks run in this order: the Host, the key's
// handover, the key, then the speculative and cross-site rules.
// - A request without a Host field passes the Host check; one with two
//   Host fields fails it.
// - With a key asked: a target whose query holds key_parameter is the
//   handover when every such value is the key, else refused; any other
//   request must carry the key in a Cookie pair of the rules' cookie name or
//   as "Authorization: Bearer <key>", else it is refused, unless it is a
//   navigation (is_document_navigation) that the cross-site check lets
//   through (keyless_navigation). Sec-Fetch-Site: same-site then counts as
//   cross-site: on loopback another port of the same host is another
//   server.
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
verdict judge_request(const access_rules& rules, std::string_view method, std::string_view target,
                      const head_fields& fields);

// The text of the refusal: it names the host the request called the server
// by and what would let it through.
// With `keyed` (a key is asked), the cross-site refusal names only the
// routes' list, since allowCrossSite may not then be true.
std::string refusal_text(verdict why, const head_fields& fields, bool keyed = false);
