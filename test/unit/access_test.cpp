/*
 * Checks how requests are judged by their Host, Sec-Fetch and Origin fields, and how the rules for
 * that are chosen and reported. Most tests walk a table of cases, with SCOPED_TRACE naming the
 * failing row. The judging tests build a request head with head_with and a rule set with rules,
 * then compare the verdict of judge_request; the others cover route openings, defaults by listener
 * address, allowed-host entries and the refusal texts.
 */
#include "access.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The head after the target, with `fields` (each ending in CR LF).
std::string head_with(std::string_view fields) {
    // The text starts where the target has ended, so the method is passed to judge_request
    // separately; the last CR LF is the blank line that closes the head.
    return "HTTP/1.1\r\n" + std::string(fields) + "\r\n";
}

// Mind the inversion: `allow_cross_site` true leaves the cross-site check off, while
// `hosts_checked` true turns the host check on.
access_rules rules(bool hosts_checked, std::vector<std::string> names, bool allow_cross_site,
                   std::vector<std::string> open_routes = {}) {
    return {{hosts_checked, std::move(names)}, {!allow_cross_site, std::move(open_routes)}};
}

TEST(access, the_host_check_allows_loopback_names_ip_literals_and_the_names_given) {
    // The cross-site check is off here, so a refusal can come only from the host check. "app.test"
    // admits that one name, while ".corp.test" admits "corp.test" and the names below it.
    const access_rules checked = rules(true, {"app.test", ".corp.test"}, true);
    struct host_case {
        const char* host;  // the Host field's value
        bool allowed;
    };
    // Refused rows are mostly near misses of allowed ones: "xcorp.test" ends in the same letters
    // as ".corp.test" but lacks the dot, and "localhost.evil" has the allowed name at the wrong
    // end. Ports and letter case make no difference to the allowed rows.
    const host_case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"10.1.2.3:80", true},
        {"[::1]:8080", true},
        {"[::1]", true},
        {"[::ffff:127.0.0.1]", true},
        {"localhost", true},
        {"LocalHost:3000", true},
        {"app.localhost:3000", true},
        {"a.b.localhost", true},
        {"app.test", true},
        {"APP.Test:443", true},
        {"corp.test", true},
        {"x.corp.test", true},
        {"deep.x.corp.test:1", true},
        // A rebinding page calls the server by its own name.
        {"attacker.example", false},
        {"attacker.example:8080", false},
        {"evil.app.test", false},  // no leading dot: the name alone
        {"app.test.evil", false},
        {"xcorp.test", false},
        {"localhost.evil", false},
        {"evillocalhost", false},
        {".localhost", false},
        {"localhost.", false},
        {"", false},
        {"127.1", false},  // not dotted decimal: a name to a resolver
        {"2130706433", false},
        {"[::1", false},
        {"[nonsense]", false},
        {"::1", false},  // an IPv6 address without brackets is no Host
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::string head = head_with("Host: " + std::string(c.host) + "\r\n");
        EXPECT_EQ(judge_request(checked, "GET", head),
                  c.allowed ? verdict::pass : verdict::host_refused);
        // With the check off, every host passes.
        EXPECT_EQ(judge_request(rules(false, {}, true), "GET", head), verdict::pass);
    }
    // A missing Host field passes even with the check on, unlike a Host field with an empty value,
    // which the table above expects to be refused.
    EXPECT_EQ(judge_request(checked, "GET", head_with("Accept: */*\r\n")), verdict::pass)
        << "no Host field: a raw client, never a browser";
}

TEST(access, a_cross_site_request_is_refused_unless_it_opens_a_page) {
    constexpr auto refused = verdict::cross_site_refused;
    constexpr auto navigation = verdict::cross_site_navigation;
    constexpr auto pass = verdict::pass;
    // The three fields that together mark a page being opened. Rows above its first use leave out
    // or change one of them and must be refused; rows using it vary only the method, and just GET
    // and HEAD count as a navigation.
    const std::string navigate =
        "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
    struct cross_site_case {
        const char* name;
        const char* method;
        std::string fields;
        verdict judged;
    };
    const cross_site_case cases[] = {
        {"an <img> of another site", "GET",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n",
         refused},
        {"a no-cors fetch", "GET",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: empty\r\n",
         refused},
        {"a form posted into a frame", "POST",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n",
         refused},
        {"navigate without a document", "GET",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", refused},
        {"a document without navigate", "GET",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: document\r\n", refused},
        {"any case", "GET", "sec-fetch-site: Cross-Site\r\n", refused},
        {"a link followed from another site", "GET", navigate, navigation},
        {"a HEAD navigation", "HEAD", navigate, navigation},
        // A form that posts to the server is a top-level navigation too.
        {"a form posted from another site", "POST", navigate, refused},
        {"any other method", "PUT", navigate, refused},
        {"methods are case-sensitive", "get", navigate, refused},
        {"a method cut short", "GE", navigate, refused},
        {"the page's own request", "POST",
         "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", pass},
        {"another port of the same host", "POST", "Sec-Fetch-Site: same-site\r\n", pass},
        {"typed into the address bar", "GET", "Sec-Fetch-Site: none\r\n", pass},
        {"no such field: not a browser", "POST", "Accept: */*\r\n", pass},
        // Without Sec-Fetch-Site (an older browser, a WebSocket handshake),
        // an Origin of another host is another site, and never a navigation.
        {"an Origin of another site", "GET", "Origin: http://attacker.test:8080\r\n", refused},
        {"a WebSocket handshake from another site", "GET",
         "Upgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://attacker.test\r\n", refused},
        {"an opaque origin", "POST", "Origin: null\r\n", refused},
        {"an Origin that is no origin", "GET", "Origin: 127.0.0.1\r\n", refused},
        {"an Origin with a path", "GET", "Origin: http://127.0.0.1/x\r\n", refused},
        {"an Origin of the same host", "POST", "Origin: http://127.0.0.1:9000\r\n", pass},
        {"an Origin of the same host, any case", "GET", "Origin: HTTP://127.0.0.1\r\n", pass},
        {"an Origin of an allowed name", "GET", "Origin: https://app.test\r\n", pass},
        {"an Origin of a name under an allowed suffix", "GET", "Origin: https://x.corp.test\r\n",
         refused},
        // Sec-Fetch-Site, where it is, says more than the Origin.
        {"a same-origin fetch with its Origin", "POST",
         "Sec-Fetch-Site: same-origin\r\nOrigin: http://127.0.0.1:8080\r\n", pass},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets the same Host with port 8080, so the Origin row with port 9000 shows that
        // a different port on the same host still passes.
        std::string head = head_with("Host: 127.0.0.1:8080\r\n" + c.fields);
        // The host check is off, yet its names still matter: an Origin of "app.test" passes
        // because it is listed exactly. The suffix entry ".corp.test" does not extend to Origins,
        // so "x.corp.test" is refused here though the host check would admit it.
        EXPECT_EQ(judge_request(rules(false, {"app.test", ".corp.test"}, false), c.method, head),
                  c.judged);
        // With the cross-site check off the verdict is a plain pass for every row, even for those
        // that are otherwise judged a navigation.
        EXPECT_EQ(judge_request(rules(false, {}, true), c.method, head), pass);
    }
    // The Host check comes first.
    EXPECT_EQ(judge_request(rules(true, {}, false), "GET",
                            head_with("Host: evil.test\r\nSec-Fetch-Site: cross-site\r\n")),
              verdict::host_refused);
    // An Origin with no Host field to compare it with.
    EXPECT_EQ(
        judge_request(rules(false, {}, false), "GET", head_with("Origin: http://127.0.0.1\r\n")),
        refused);
    // The colons inside the brackets belong to the address, not to a port: both sides come down to
    // [::1], and ports 80 and 3000 are left out of the comparison.
    EXPECT_EQ(judge_request(rules(false, {}, false), "GET",
                            head_with("Host: [::1]:80\r\nOrigin: http://[::1]:3000\r\n")),
              pass);
}

TEST(access, only_the_routes_named_open_to_other_sites) {
    const cross_site_allowance some{true, {"api/open", "hello/*"}};
    EXPECT_TRUE(some.opens_route("api/open"));
    EXPECT_TRUE(some.opens_route("hello/*"));
    EXPECT_FALSE(some.opens_route("api/*"));
    EXPECT_FALSE(some.opens_route("api/open "));
    // With the check on and no routes listed nothing is open; with it off, as on the next line, a
    // route needs no listing.
    EXPECT_FALSE(cross_site_allowance{true}.opens_route("api/open"));
    EXPECT_TRUE(cross_site_allowance{false}.opens_route("api/anything"));
}

TEST(access, the_defaults_follow_the_listener_address_and_the_options_win) {
    struct default_case {
        const char* host;
        bool checked;  // both checks on by default
    };
    const default_case cases[] = {
        {"127.0.0.1", true},  {"127.8.9.10", true},       {"localhost", true},
        {"::1", true},        {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},
        {"::", false},        {"192.168.1.20", false},    {"::ffff:10.0.0.1", false},
        {"128.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The result is dereferenced without a test, so every host in the table must be one that
        // parse_listen_address accepts.
        listen_address address = *parse_listen_address(c.host, 0);
        // Two empty options stand for settings the user did not give, which leaves the choice to
        // the address.
        access_rules defaults = access_rules_for(address, std::nullopt, std::nullopt);
        EXPECT_EQ(defaults.hosts.checked, c.checked);
        EXPECT_EQ(defaults.cross_site.checked, c.checked);
        EXPECT_EQ(defaults.need_whole_head(), c.checked);

        access_rules opened =
            access_rules_for(address, host_allowance{false, {}}, cross_site_allowance{false});
        EXPECT_FALSE(opened.need_whole_head());
        access_rules named = access_rules_for(address, host_allowance{true, {"a.test"}},
                                              cross_site_allowance{true, {"api/open"}});
        EXPECT_TRUE(named.hosts.checked);
        EXPECT_EQ(named.hosts.names, std::vector<std::string>{"a.test"});
        EXPECT_TRUE(named.cross_site.checked);
        EXPECT_EQ(named.cross_site.routes, std::vector<std::string>{"api/open"});
    }
}

TEST(access, allowed_host_entries_are_host_names) {
    struct entry_case {
        const char* given;
        std::optional<std::string> entry;
    };
    // Accepted entries come back in lower case, with a leading dot kept. Empty labels, a trailing
    // dot, ports, brackets, wildcards, spaces, slashes and non-ASCII bytes yield nothing.
    const entry_case cases[] = {
        {"example.test", "example.test"},
        {"Example.TEST", "example.test"},
        {".corp.test", ".corp.test"},
        {"my_box-2", "my_box-2"},
        {"192.168.1.20", "192.168.1.20"},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..a", std::nullopt},
        {"a..b", std::nullopt},
        {"a.", std::nullopt},
        {"a b", std::nullopt},
        {"a:80", std::nullopt},
        {"[::1]", std::nullopt},
        {"*.test", std::nullopt},
        {"caf\xc3\xa9.test", std::nullopt},
        {"a/b", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(allowed_host_entry(c.given), c.entry);
    }
}

TEST(access, a_refusal_names_the_host_and_the_option) {
    // The port is dropped from the host named in the message, so the user can copy the name into
    // the option as it stands.
    EXPECT_EQ(refusal_text(verdict::host_refused, head_with("Host: evil.test:8080\r\n")),
              "This server does not answer to the host \"evil.test\": add it to the "
              "allowedHosts option (the command's --allowed-host) to serve it there.\n");
    EXPECT_EQ(refusal_text(verdict::cross_site_refused,
                           head_with("Host: 127.0.0.1:8080\r\nSec-Fetch-Site: cross-site\r\n")),
              "A page of another site may not send requests to \"127.0.0.1\": set the "
              "allowCrossSite option to true (the command's --allow-cross-site), or list the "
              "route in it (--allow-cross-site-route), to allow it.\n");
    // The control byte 0x01 is shown as "?", so a client cannot put it into the text; the
    // printable "<b>" stays unchanged.
    EXPECT_EQ(refusal_text(verdict::host_refused, head_with("Host: a\x01<b>\r\n")),
              "This server does not answer to the host \"a?<b>\": add it to the allowedHosts "
              "option (the command's --allowed-host) to serve it there.\n");
}

}  // namespace

namespace {

// A pass has an empty kind, so the kind alone tells a refused request from a passed one.
TEST(access, a_refusal_kind_names_the_check) {
    EXPECT_EQ(refusal_kind(verdict::pass), "");
    EXPECT_EQ(refusal_kind(verdict::host_refused), "host");
    EXPECT_EQ(refusal_kind(verdict::cross_site_refused), "cross-site");
}

}  // namespace
