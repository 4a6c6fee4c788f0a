#include "response_choice.h"

#include <gtest/gtest.h>

namespace {

// A site of three pages, two stored by key ("", "blog") and one by path
// ("docs/index.html", as with file addresses), and two routes,
// "api/*" and "open/*", of which another site may open only "open/*".
class choose_response_test : public testing::Test {
protected:
    choose_response_test() {
        for (const char* key : {"", "blog", "docs/index.html"}) {
            stored_page page;
            page.response = key;
            index_.insert_or_assign(key, std::move(page));
        }
        for (const char* pattern : {"api/*", "open/*"})
            routes_.emplace_back(route{pattern, [](auto, std::string&) { return result<void>{}; }});
        access_.cross_site.checked = true;
        access_.cross_site.routes = {"open/*"};
    }

    // The server's inputs, with or without file addresses and the pages
    // for what finds nothing.
    server_inputs inputs(bool file_addresses, const site_pages& special) const {
        return {access_, routes_, index_, special, file_addresses};
    }

    site_index index_;
    std::vector<compiled_route> routes_;
    access_rules access_;
    std::vector<std::string_view> captures_;
    std::string lookup_;
    site_pages none_;
};

TEST_F(choose_response_test, refusals_come_first_then_routes_then_the_site) {
    struct choice_case {
        verdict judged;
        const char* target;
        bool file_addresses;
        response_kind kind;
        verdict refused;
        const char* route_or_page;  // the route's pattern or the page's key
    };
    const verdict pass = verdict::pass, navigation = verdict::cross_site_navigation,
                  speculative = verdict::speculative;
    const choice_case cases[] = {
        {pass, "api/x", false, response_kind::route, pass, "api/*"},
        {pass, "blog", false, response_kind::page, pass, "blog"},
        {pass, "", false, response_kind::page, pass, ""},
        {pass, "missing", false, response_kind::not_found, pass, nullptr},
        {pass, "docs", true, response_kind::folder_redirect, pass, nullptr},
        {pass, "docs/", true, response_kind::page, pass, "docs/index.html"},
        {pass, "docs/", false, response_kind::not_found, pass, nullptr},
        // A route matches before the site: "api/x" is no page even if stored.
        {pass, "blog/api/x", false, response_kind::route, pass, "api/*"},
        {verdict::host_refused, "api/x", false, response_kind::refused, verdict::host_refused,
         nullptr},
        {verdict::host_refused, "blog", false, response_kind::refused, verdict::host_refused,
         nullptr},
        {verdict::cross_site_refused, "", false, response_kind::refused,
         verdict::cross_site_refused, nullptr},
        // Another site's navigation opens pages and the allowed routes only,
        // and a refused route is not looked up as a page.
        {navigation, "blog", false, response_kind::page, pass, "blog"},
        {navigation, "missing", false, response_kind::not_found, pass, nullptr},
        {navigation, "open/a", false, response_kind::route, pass, "open/*"},
        {navigation, "api/x", false, response_kind::refused, verdict::cross_site_refused, nullptr},
        // A prefetch or prerender fetches pages, and no route at all.
        {speculative, "blog", false, response_kind::page, pass, "blog"},
        {speculative, "missing", false, response_kind::not_found, pass, nullptr},
        {speculative, "open/a", false, response_kind::refused, verdict::speculative_refused,
         nullptr},
        {speculative, "api/x", false, response_kind::refused, verdict::speculative_refused,
         nullptr},
        // Without the key nothing opens but the routes open to other sites,
        // and the handover goes nowhere else.
        {verdict::key_refused, "blog", false, response_kind::refused, verdict::key_refused,
         nullptr},
        {verdict::keyless_navigation, "open/a", false, response_kind::route, pass, "open/*"},
        {verdict::keyless_navigation, "api/x", false, response_kind::refused, verdict::key_refused,
         nullptr},
        {verdict::keyless_navigation, "blog", false, response_kind::refused, verdict::key_refused,
         nullptr},
        {verdict::keyless_navigation, "missing", false, response_kind::refused,
         verdict::key_refused, nullptr},
        {verdict::key_handover, "api/x", false, response_kind::key_handover, pass, nullptr},
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.target);
        response_choice choice = choose_response(inputs(c.file_addresses, none_), c.judged,
                                                 c.target, false, captures_, lookup_);
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.refused, c.refused);
        if (c.kind == response_kind::route) {
            ASSERT_NE(choice.route, nullptr);
            EXPECT_EQ(choice.route->pattern, c.route_or_page);
        }
        if (c.kind == response_kind::page) {
            ASSERT_NE(choice.page, nullptr);
            EXPECT_EQ(choice.page->response, c.route_or_page);
        }
    }
}

// The fallback answers a navigation that finds nothing and whose target has
// no extension; the not-found page is the body of every other 404.
TEST_F(choose_response_test, the_fallback_and_the_not_found_page_answer_what_finds_nothing) {
    site_pages special;
    special.fallback.emplace().response = "fallback";
    special.not_found.emplace().response = "not found";
    struct special_case {
        const char* target;
        bool navigation;
        response_kind kind;
        const char* page;  // nullptr: none
    };
    const special_case cases[] = {
        {"settings/profile", true, response_kind::fallback, "fallback"},
        {"settings/profile?tab=2", true, response_kind::fallback, "fallback"},
        {"v1.2/route", true, response_kind::fallback, "fallback"},
        {"settings/profile", false, response_kind::not_found, "not found"},
        {"missing.png", true, response_kind::not_found, "not found"},
        {"a/missing.html", true, response_kind::not_found, "not found"},
        {"blog", true, response_kind::page, "blog"},
        {"api/x", true, response_kind::route, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        response_choice choice = choose_response(inputs(false, special), verdict::pass, c.target,
                                                 c.navigation, captures_, lookup_);
        EXPECT_EQ(choice.kind, c.kind);
        if (c.page) {
            ASSERT_NE(choice.page, nullptr);
            EXPECT_EQ(choice.page->response, c.page);
        }
    }
    // Without the pages, the plain 404.
    response_choice plain =
        choose_response(inputs(false, none_), verdict::pass, "settings", true, captures_, lookup_);
    EXPECT_EQ(plain.kind, response_kind::not_found);
    EXPECT_EQ(plain.page, nullptr);
}

TEST(is_document_navigation, reads_the_method_the_destination_and_else_accept) {
    struct navigation_case {
        const char* method;
        const char* fields;
        bool navigation;
    };
    const navigation_case cases[] = {
        {"GET", "HTTP/1.1\r\nSec-Fetch-Dest: document\r\n\r\n", true},
        {"HEAD", "HTTP/1.1\r\nsec-fetch-dest:Document\r\n\r\n", true},
        {"GET", "HTTP/1.1\r\nSec-Fetch-Dest: image\r\nAccept: text/html\r\n\r\n", false},
        {"GET", "HTTP/1.1\r\nSec-Fetch-Dest: iframe\r\n\r\n", false},
        {"GET", "HTTP/1.1\r\nAccept: text/html,application/xhtml+xml\r\n\r\n", true},
        {"GET", "HTTP/1.1\r\nAccept: */*\r\n\r\n", false},
        {"GET", "HTTP/1.1\r\n\r\n", false},
        {"POST", "HTTP/1.1\r\nSec-Fetch-Dest: document\r\n\r\n", false},
        {"get", "HTTP/1.1\r\nSec-Fetch-Dest: document\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.fields);
        EXPECT_EQ(is_document_navigation(c.method, read_head_fields(c.fields)), c.navigation);
    }
}

}  // namespace
