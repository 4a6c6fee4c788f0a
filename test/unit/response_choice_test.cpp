#include "response_choice.h"

#include <gtest/gtest.h>

namespace {

// A site of two pages, "" and "blog" (from blog/index.html), and two routes,
// "api/*" and "open/*", of which another site may open only "open/*".
class choose_response_test : public testing::Test {
protected:
    choose_response_test() {
        for (const char* key : {"", "blog"}) {
            stored_page page;
            page.response = key;
            page.folder_index = *key != '\0';
            index_.insert_or_assign(key, std::move(page));
        }
        for (const char* pattern : {"api/*", "open/*"})
            routes_.emplace_back(route{pattern, [](auto, std::string&) { return result<void>{}; }});
        allowance_.checked = true;
        allowance_.routes = {"open/*"};
    }

    site_index index_;
    std::vector<compiled_route> routes_;
    cross_site_allowance allowance_;
    std::vector<std::string_view> captures_;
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
        {pass, "blog", true, response_kind::folder_redirect, pass, nullptr},
        {pass, "blog/", true, response_kind::page, pass, "blog"},
        {pass, "blog/", false, response_kind::not_found, pass, nullptr},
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
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(c.target);
        response_choice choice = choose_response(c.judged, allowance_, routes_, index_, c.target,
                                                 c.file_addresses, captures_);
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

}  // namespace
