/*
 * Checks the rules that decide, from the head of a request alone, whether a server answers it: its
 * Host field, the signs that a browser sent it from another site, and the signs that it is a
 * prefetch. Nothing here opens a socket. A table row becomes a head, is parsed into fields and
 * judged under rules built for the case, and the verdict is compared with the row's. The later
 * tests cover what feeds those rules (listener address, options, allowed names, dotted IPv4) and
 * what follows a refusal (the text sent and the word recorded).
 */
#include "access.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "record_values.h"

namespace {

// The head after the target, with `fields` (each ending in CR LF).
std::string head_with(std::string_view fields) {
    // Each field brings its own CR LF, so the last CR LF added here is the blank line that ends
    // the head. A field passed without its ending would run into that line and leave the head
    // unfinished.
    return "HTTP/1.1\r\n" + std::string(fields) + "\r\n";
}

// Builds rules from the option's point of view: `allow_cross_site` is what a user sets, while the
// rules hold whether the check runs, which is the opposite. So rules(false, {}, true) has both
// checks off.
access_rules rules(bool hosts_checked, std::vector<std::string> names, bool allow_cross_site,
                   std::vector<std::string> open_routes = {}) {
    // The braces fill the members in order, the host rules first and the cross-site rules second.
    // loopback_literals_only is not given here; a test that wants a loopback listener sets it on
    // the result.
    return {{hosts_checked, std::move(names)}, {!allow_cross_site, std::move(open_routes)}};
}

// The verdict on a request whose bytes after the target are `head`.
verdict judge(const access_rules& rules, std::string_view method, std::string_view head) {
    // `head` is a view, so its bytes must outlive the call. A head_with(...) temporary written as
    // the argument does: it lives to the end of the full expression, and the verdict is returned
    // by value.
    return judge_request(rules, method, "", read_head_fields(head));
}

std::string refusal_for(verdict why, std::string_view head) {
    // The verdict is the caller's, not the result of judging `head`, so a test can ask for the
    // text of a refusal without building rules that lead to it.
    return refusal_text(why, read_head_fields(head));
}

TEST(access, the_host_check_allows_loopback_names_ip_literals_and_the_names_given) {
    // Other sites are allowed here, so a refusal can come from the Host check alone. The two names
    // differ in kind: "app.test" stands for itself only, while ".corp.test" covers corp.test and
    // the names below it. The dot counts: x.corp.test passes and xcorp.test does not.
    access_rules elsewhere = rules(true, {"app.test", ".corp.test"}, true);
    access_rules loopback = elsewhere;
    loopback.hosts.loopback_literals_only = true;
    struct host_case {
        const char* host;  // the Host field's value
        bool allowed;      // on a listener elsewhere
        bool on_loopback;  // on a loopback listener
    };
    // Ports are dropped and case is ignored before a name is compared: "APP.Test:443" passes as
    // app.test. IPv6 literals are compared as addresses, not as text, so "[0:0:0:0:0:0:0:1]" is
    // the same loopback address as "[::1]".
    const host_case cases[] = {
        {"127.0.0.1", true, true},
        {"127.0.0.1:8080", true, true},
        {"127.255.255.254", true, true},
        {"[::1]:8080", true, true},
        {"[::1]", true, true},
        {"[0:0:0:0:0:0:0:1]", true, true},
        // Literals that reach a loopback listener but that browsers count as
        // no loopback address, and so mark nothing cross-site.
        {"0.0.0.0", true, false},
        {"0.0.0.0:8080", true, false},
        {"[::]", true, false},
        {"[::ffff:127.0.0.1]", true, false},
        {"[::ffff:7f00:1]:8080", true, false},
        {"[::FFFF:7F00:1]", true, false},
        {"[0:0:0:0:0:ffff:127.0.0.1]", true, false},
        {"[::127.0.0.1]", true, false},  // IPv4-compatible
        {"[::7f00:1]", true, false},
        {"10.1.2.3:80", true, false},
        {"192.168.1.20", true, false},
        {"[fe80::1]", true, false},
        {"localhost", true, true},
        {"LocalHost:3000", true, true},
        {"app.localhost:3000", true, true},
        {"a.b.localhost", true, true},
        {"app.test", true, true},
        {"APP.Test:443", true, true},
        {"corp.test", true, true},
        {"x.corp.test", true, true},
        {"deep.x.corp.test:1", true, true},
        // A rebinding page calls the server by its own name.
        {"attacker.example", false, false},
        {"attacker.example:8080", false, false},
        {"evil.app.test", false, false},  // no leading dot: the name alone
        {"app.test.evil", false, false},
        {"xcorp.test", false, false},
        {"localhost.evil", false, false},
        {"evillocalhost", false, false},
        {".localhost", false, false},
        {"localhost.", false, false},
        {"", false, false},
        {"127.1", false, false},  // not dotted decimal: a name to a resolver
        {"127.0.0.1.", false, false},
        {"2130706433", false, false},
        {"[::1", false, false},
        {"[nonsense]", false, false},
        {"::1", false, false},  // an IPv6 address without brackets is no Host
    };
    // Each head is judged three times: as on a listener elsewhere, as on a loopback listener, and
    // with the check off, where even the refused hosts must pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        std::string head = head_with("Host: " + std::string(c.host) + "\r\n");
        EXPECT_EQ(judge(elsewhere, "GET", head), c.allowed ? verdict::pass : verdict::host_refused);
        EXPECT_EQ(judge(loopback, "GET", head),
                  c.on_loopback ? verdict::pass : verdict::host_refused);
        // With the check off, every host passes.
        EXPECT_EQ(judge(rules(false, {}, true), "GET", head), verdict::pass);
    }
    EXPECT_EQ(judge(loopback, "GET", head_with("Accept: */*\r\n")), verdict::pass)
        << "no Host field: a raw client, never a browser";
    // Two Host fields: which one names the server is anyone's guess.
    for (const char* second : {"Host: 127.0.0.1", "Host: evil.test", "host:"}) {
        SCOPED_TRACE(second);
        // The first Host field would pass by itself, and in the first round the second one equals
        // it. The refusal thus comes from there being two, not from what they say. The "host:"
        // round shows that field names are counted without regard to case.
        std::string head =
            head_with("Host: 127.0.0.1\r\nAccept: */*\r\n" + std::string(second) + "\r\n");
        EXPECT_EQ(judge(loopback, "GET", head), verdict::host_refused);
        // Repeated Host fields are a matter for the Host check only; with it off they refuse
        // nothing.
        EXPECT_EQ(judge(rules(false, {}, true), "GET", head), verdict::pass);
    }
}

TEST(access, a_cross_site_request_is_refused_unless_it_opens_a_page) {
    constexpr auto refused = verdict::cross_site_refused;
    constexpr auto navigation = verdict::cross_site_navigation;
    constexpr auto pass = verdict::pass;
    constexpr auto speculative = verdict::speculative;
    // The set of fields that marks a top-level navigation from another site. Both the mode and the
    // destination are needed, as the rows with only one of them are refused. Rows that append to
    // this string either add a purpose or, with a second Sec-Fetch-Mode, make a repeated field.
    const std::string navigate =
        "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
    struct cross_site_case {
        const char* name;
        const char* method;
        std::string fields;
        // Expected with the cross-site check on; with it off, the loop below expects a pass for
        // each row.
        verdict judged;
    };
    // Where several signs meet, a refusal wins over speculative, and speculative over navigation.
    // A prefetch of another site's image is refused, a prefetched navigation is speculative, and
    // only the same navigation without a purpose field is judged a navigation.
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
        // Speculation rules of any page: marked as typed into the address
        // bar, and speculative.
        {"a prefetch by speculation rules", "GET",
         "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: "
         "document\r\nSec-Purpose: prefetch\r\n",
         speculative},
        {"a prerender", "GET", "Sec-Fetch-Site: none\r\nSec-Purpose: prefetch;prerender\r\n",
         speculative},
        {"a prefetch with a parameter", "GET", "Sec-Purpose: prefetch;anonymous-client-ip\r\n",
         speculative},
        {"prerender as a later member, any case", "GET", "Sec-Purpose: a, PreRender ;x=1\r\n",
         speculative},
        {"another site's prefetch navigation", "GET", navigate + "Sec-Purpose: prefetch\r\n",
         speculative},
        {"the page's own prefetch", "GET",
         "Sec-Fetch-Site: same-origin\r\nSec-Purpose: prefetch\r\n", speculative},
        {"another site's prefetch of an image is refused as ever", "GET",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Purpose: prefetch\r\n",
         refused},
        {"Purpose: prefetch", "GET", "Purpose: prefetch\r\n", speculative},
        {"Purpose: preview", "GET", "Purpose: Preview\r\n", speculative},
        {"X-Purpose: preview", "GET", "X-Purpose: preview\r\n", speculative},
        {"X-Purpose: prefetch", "GET", "X-Purpose: prefetch\r\n", speculative},
        {"X-Moz: prefetch", "GET", "X-moz: prefetch\r\n", speculative},
        {"no such purpose", "GET",
         "Sec-Purpose: prefetcher, (prefetch)\r\nPurpose: fetch\r\nX-Moz: preview\r\n", pass},
        // Two of a field the check reads: neither is believed.
        {"two Sec-Fetch-Site", "GET",
         "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", refused},
        {"two equal Sec-Fetch-Site", "GET", "Sec-Fetch-Site: none\r\nSec-Fetch-Site: none\r\n",
         refused},
        {"two Origin", "POST", "Origin: http://127.0.0.1\r\nOrigin: http://127.0.0.1\r\n", refused},
        {"two Sec-Purpose", "GET", "Sec-Purpose: x\r\nSec-Purpose: prefetch\r\n", refused},
        {"two Sec-Fetch-Mode", "GET", navigate + "Sec-Fetch-Mode: cors\r\n", refused},
        {"two X-Moz", "GET", "X-Moz: a\r\nX-Moz: prefetch\r\n", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string head = head_with("Host: 127.0.0.1:8080\r\n" + c.fields);
        EXPECT_EQ(judge(rules(false, {"app.test", ".corp.test"}, false), c.method, head), c.judged);
        EXPECT_EQ(judge(rules(false, {}, true), c.method, head), pass);
    }
    // The Host check comes first.
    EXPECT_EQ(judge(rules(true, {}, false), "GET",
                    head_with("Host: evil.test\r\nSec-Fetch-Site: cross-site\r\n")),
              verdict::host_refused);
    // An Origin with no Host field to compare it with.
    EXPECT_EQ(judge(rules(false, {}, false), "GET", head_with("Origin: http://127.0.0.1\r\n")),
              refused);
    // An IPv6 host keeps its brackets in both fields, so the port has to be split off after the
    // closing bracket: "[::1]:80" and "[::1]:3000" name the same host.
    EXPECT_EQ(judge(rules(false, {}, false), "GET",
                    head_with("Host: [::1]:80\r\nOrigin: http://[::1]:3000\r\n")),
              pass);
}

TEST(access, only_the_routes_named_open_to_other_sites) {
    const cross_site_allowance some{true, {"api/open", "hello/*"}};
    EXPECT_TRUE(some.opens_route("api/open"));
    EXPECT_TRUE(some.opens_route("hello/*"));
    EXPECT_FALSE(some.opens_route("api/*"));
    EXPECT_FALSE(some.opens_route("api/open "));
    // With the check on and no routes listed, nothing is open; with it off, the list is not needed
    // and a route that was never named is open.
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
        // The result is dereferenced at once, so a host added to the table must be one that
        // parses. IPv6 addresses stand without brackets here, unlike in a Host field.
        listen_address address = *parse_listen_address(c.host, 0);
        // Neither option is given, so what the checks do follows from the address alone.
        access_rules defaults = access_rules_for(address, std::nullopt, std::nullopt);
        EXPECT_EQ(defaults.hosts.checked, c.checked);
        EXPECT_EQ(defaults.cross_site.checked, c.checked);
        EXPECT_EQ(defaults.need_whole_head(), c.checked);
        EXPECT_EQ(defaults.hosts.loopback_literals_only, c.checked);

        access_rules opened =
            access_rules_for(address, host_allowance{false, {}}, cross_site_allowance{false});
        EXPECT_FALSE(opened.need_whole_head());
        access_rules named = access_rules_for(address, host_allowance{true, {"a.test"}},
                                              cross_site_allowance{true, {"api/open"}});
        EXPECT_TRUE(named.hosts.checked);
        EXPECT_EQ(named.hosts.names, std::vector<std::string>{"a.test"});
        // The names given change nothing of which literals a listener takes.
        EXPECT_EQ(named.hosts.loopback_literals_only, c.checked);
        EXPECT_TRUE(named.cross_site.checked);
        EXPECT_EQ(named.cross_site.routes, std::vector<std::string>{"api/open"});
    }
}

TEST(access, allowed_host_entries_are_host_names) {
    struct entry_case {
        const char* given;
        // The entry as it is kept, in lower case and with a leading dot preserved, or nullopt
        // where the text is not accepted.
        std::optional<std::string> entry;
    };
    // A name whose last label is a number, decimal or hexadecimal, is an IPv4 address to a
    // browser, which is why "app.0x1F" and ".10" are turned down. "0xbox" is kept because "o" is
    // no hexadecimal digit, and "lan2" because it is not a number as a whole.
    const entry_case cases[] = {
        {"example.test", "example.test"},
        {"Example.TEST", "example.test"},
        {".corp.test", ".corp.test"},
        {"my_box-2", "my_box-2"},
        {"my-box.lan2", "my-box.lan2"},
        {"0xbox", "0xbox"},
        // Addresses, to a browser: the Host check judges them as such.
        {"192.168.1.20", std::nullopt},
        {"127.1", std::nullopt},
        {"2130706433", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"app.0x1F", std::nullopt},
        {".10", std::nullopt},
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

// The C library's inet_pton on `text` for AF_INET, as a reference.
std::optional<ipv4_address> inet_pton_ipv4(const std::string& text) {
    ipv4_address address{};
    // inet_pton returns 1 only for a valid address: 0 means the text is none and -1 an unknown
    // family. It writes four bytes in network order, so `address` must list the octets in the
    // order they are written. It also stops at the first NUL.
    if (inet_pton(AF_INET, text.c_str(), address.data()) != 1) return std::nullopt;
    return address;
}

// The Host check reads dotted decimal itself: it takes what inet_pton takes
// and nothing else, on hand-picked edges and on random strings of digits,
// dots and near misses.
TEST(access, dotted_ipv4_is_read_as_inet_pton_reads_it) {
    // No expected results are listed: both parsers must agree on each text. The edges are the
    // limit of 255, leading zeros, too few or too many parts, empty parts, and signs, spaces or
    // ports around an address.
    const char* edges[] = {
        "127.0.0.1", "0.0.0.0",    "255.255.255.255", "1.2.3.4",        "10.20.30.40",
        "256.0.0.1", "1.2.3.256",  "1.2.3.999",       "1.2.3.1000",     "01.2.3.4",
        "1.2.3.04",  "1.2.3.00",   "00.0.0.0",        "1.2.3",          "1.2.3.4.5",
        "1.2.3.4.",  ".1.2.3.4",   "1..2.3",          "1.2..3.4",       "",
        ".",         "...",        "1.2.3.-4",        "+1.2.3.4",       " 1.2.3.4",
        "1.2.3.4 ",  "1.2.3.4:80", "0x7f.0.0.1",      "127.1",          "2130706433",
        "1.2.3.4a",  "a.b.c.d",    "1.2.3.0004",      "99.199.249.255", "127.0.0.1/8",
    };
    for (const char* text : edges) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_dotted_ipv4(text), inet_pton_ipv4(text));
    }
    // Pieces join into larger numbers: "25" and "5" make 255, "25" and "6" would make 256 but for
    // the ready-made piece, and "0" before "1" gives a leading zero. The dot is listed twice, so
    // that it is drawn twice as often and more strings come near an address.
    const std::string pieces[] = {"0", "1", "9", "25", "255", "256", "00", ".", ".", "x", ":"};
    // A fixed seed, so that a failing string comes up again on the next run with the same standard
    // library.
    std::mt19937 random(20270102);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // The shortest address takes seven pieces, four numbers and three dots. Up to nine leaves
        // room for numbers of two pieces or for one part too many.
        std::size_t count = std::uniform_int_distribution<std::size_t>(0, 9)(random);
        for (std::size_t i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
        // Compared by hand so that the test stops at the first difference; an expectation in the
        // loop could report thousands.
        if (parse_dotted_ipv4(text) != inet_pton_ipv4(text)) {
            ADD_FAILURE() << "\"" << text << "\"";
            return;
        }
    }
    // Eight characters: the seven of the address and a NUL. This one cannot be compared with
    // inet_pton, which would stop at the NUL and accept the text, so the refusal is spelled out.
    EXPECT_EQ(parse_dotted_ipv4(std::string_view("1.2.3.4\0", 8)), std::nullopt);
}

TEST(access, a_refusal_names_the_host_and_the_option) {
    // The port is left out of the quoted host because an entry of allowedHosts has none:
    // "evil.test" can be copied into the option as shown.
    EXPECT_EQ(refusal_for(verdict::host_refused, head_with("Host: evil.test:8080\r\n")),
              "This server does not answer to the host \"evil.test\": add it to the "
              "allowedHosts option (the command's --allowed-host) to serve it there.\n");
    EXPECT_EQ(refusal_for(verdict::cross_site_refused,
                          head_with("Host: 127.0.0.1:8080\r\nSec-Fetch-Site: cross-site\r\n")),
              "A page of another site may not send requests to \"127.0.0.1\": set the "
              "allowCrossSite option to true (the command's --allow-cross-site), or list the "
              "route in it (--allow-cross-site-route), to allow it.\n");
    // A control character is shown as "?", while printable ones stay as they came. The escape \x01
    // ends before "<", which is no hexadecimal digit.
    EXPECT_EQ(refusal_for(verdict::host_refused, head_with("Host: a\x01<b>\r\n")),
              "This server does not answer to the host \"a?<b>\": add it to the allowedHosts "
              "option (the command's --allowed-host) to serve it there.\n");
    // An address that no name can make right.
    EXPECT_EQ(refusal_for(verdict::host_refused, head_with("Host: [::ffff:7f00:1]:8080\r\n")),
              "This server does not answer to the address \"[::ffff:7f00:1]\": call it by "
              "127.0.0.1 or localhost.\n");
    // The count takes in both spellings of the field name, and no host is quoted, since the two
    // fields disagree.
    EXPECT_EQ(refusal_for(verdict::host_refused, head_with("Host: a\r\nhost: 127.0.0.1\r\n")),
              "This server does not answer a request that names its host 2 times.\n");
    // Not the same verdict as speculative, which only marks a request: this one says that it was
    // turned away for it.
    EXPECT_EQ(refusal_for(verdict::speculative_refused,
                          head_with("Host: 127.0.0.1\r\nSec-Purpose: prefetch\r\n")),
              "A prefetch or prerender runs no route of this server: the route runs when the "
              "page is opened.\n");
}

}  // namespace

namespace {

// The three verdicts that are not refusals share one result, and each refusal has a word of its
// own. A new verdict needs a line here on one side or the other.
TEST(access, each_refusal_has_its_record_word) {
    EXPECT_EQ(refusal_word_of(verdict::pass), "");
    EXPECT_EQ(refusal_word_of(verdict::cross_site_navigation), "");
    EXPECT_EQ(refusal_word_of(verdict::speculative), "");
    EXPECT_EQ(refusal_word_of(verdict::host_refused), "host");
    EXPECT_EQ(refusal_word_of(verdict::cross_site_refused), "cross-site");
    EXPECT_EQ(refusal_word_of(verdict::speculative_refused), "speculative");
}

}  // namespace
