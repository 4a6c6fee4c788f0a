#include "access.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The head after the target, with `fields` (each ending in CR LF).
std::string head_with(std::string_view fields) {
    return "HTTP/1.1\r\n" + std::string(fields) + "\r\n";
}

access_rules rules(bool hosts_checked, std::vector<std::string> names, bool allow_cross_site) {
    return {{hosts_checked, std::move(names)}, allow_cross_site};
}

TEST(access, the_host_check_allows_loopback_names_ip_literals_and_the_names_given) {
    const access_rules checked = rules(true, {"app.test", ".corp.test"}, true);
    struct host_case {
        const char* host;  // the Host field's value
        bool allowed;
    };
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
        EXPECT_EQ(judge_request(checked, head), c.allowed ? verdict::pass : verdict::host_refused);
        // With the check off, every host passes.
        EXPECT_EQ(judge_request(rules(false, {}, true), head), verdict::pass);
    }
    EXPECT_EQ(judge_request(checked, head_with("Accept: */*\r\n")), verdict::pass)
        << "no Host field: a raw client, never a browser";
}

TEST(access, a_cross_site_request_is_refused_unless_it_opens_a_page) {
    struct cross_site_case {
        const char* name;
        std::string fields;
        bool refused;
    };
    const cross_site_case cases[] = {
        {"an <img> of another site",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n",
         true},
        {"a no-cors fetch",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: empty\r\n",
         true},
        {"a form posted from another site",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n",
         true},
        {"navigate without a document",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n", true},
        {"a document without navigate",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: document\r\n", true},
        {"any case", "sec-fetch-site: Cross-Site\r\n", true},
        {"a link followed from another site",
         "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n",
         false},
        {"the page's own request",
         "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", false},
        {"another port of the same host", "Sec-Fetch-Site: same-site\r\n", false},
        {"typed into the address bar", "Sec-Fetch-Site: none\r\n", false},
        {"no such field: not a browser", "Accept: */*\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string head = head_with("Host: 127.0.0.1:8080\r\n" + c.fields);
        EXPECT_EQ(judge_request(rules(false, {}, false), head),
                  c.refused ? verdict::cross_site_refused : verdict::pass);
        EXPECT_EQ(judge_request(rules(false, {}, true), head), verdict::pass);
    }
    // The Host check comes first.
    EXPECT_EQ(judge_request(rules(true, {}, false),
                            head_with("Host: evil.test\r\nSec-Fetch-Site: cross-site\r\n")),
              verdict::host_refused);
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
        listen_address address = *parse_listen_address(c.host, 0);
        access_rules defaults = access_rules_for(address, std::nullopt, std::nullopt);
        EXPECT_EQ(defaults.hosts.checked, c.checked);
        EXPECT_EQ(defaults.allow_cross_site, !c.checked);
        EXPECT_EQ(defaults.need_whole_head(), c.checked);

        access_rules opened = access_rules_for(address, host_allowance{false, {}}, true);
        EXPECT_FALSE(opened.need_whole_head());
        access_rules named = access_rules_for(address, host_allowance{true, {"a.test"}}, false);
        EXPECT_TRUE(named.hosts.checked);
        EXPECT_EQ(named.hosts.names, std::vector<std::string>{"a.test"});
        EXPECT_FALSE(named.allow_cross_site);
    }
}

TEST(access, allowed_host_entries_are_host_names) {
    struct entry_case {
        const char* given;
        std::optional<std::string> entry;
    };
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
    EXPECT_EQ(refusal_text(verdict::host_refused, head_with("Host: evil.test:8080\r\n")),
              "This server does not answer to the host \"evil.test\": add it to the "
              "allowedHosts option to serve it there.\n");
    EXPECT_EQ(refusal_text(verdict::cross_site_refused,
                           head_with("Host: 127.0.0.1:8080\r\nSec-Fetch-Site: cross-site\r\n")),
              "A page of another site may not send requests to \"127.0.0.1\": set the "
              "allowCrossSite option to true to allow it.\n");
    EXPECT_EQ(refusal_text(verdict::host_refused, head_with("Host: a\x01<b>\r\n")),
              "This server does not answer to the host \"a?<b>\": add it to the allowedHosts "
              "option to serve it there.\n");
}

}  // namespace

namespace {

TEST(access, a_refusal_kind_names_the_check) {
    EXPECT_EQ(refusal_kind(verdict::pass), "");
    EXPECT_EQ(refusal_kind(verdict::host_refused), "host");
    EXPECT_EQ(refusal_kind(verdict::cross_site_refused), "cross-site");
}

}  // namespace
