#include "response.h"

#include <gtest/gtest.h>

namespace {

TEST(content_headers_for_extension, follows_the_text_after_the_last_dot) {
    struct type_case {
        std::string target;
        std::string_view type;
        std::string_view cache;
    };
    constexpr std::string_view long_lived = "max-age=31536000,immutable";
    const type_case cases[] = {
        {"", "text/html", "no-cache"},
        {"about", "text/html", "no-cache"},
        {"page.html", "text/html", "no-cache"},
        {"app.js", "text/javascript", long_lived},
        {"site.min.css", "text/css", long_lived},
        {"a/b.js?v=2", "application/octet-stream", long_lived},
        {"APP.JS", "application/octet-stream", long_lived},
        {"x.Html", "application/octet-stream", long_lived},
        {"x.CSS", "application/octet-stream", long_lived},
        {"notes.", "application/octet-stream", long_lived},
        {"docs.old/page", "application/octet-stream", long_lived},
        {"logo.png", "application/octet-stream", long_lived},
        {"x.*", "application/octet-stream", long_lived},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        content_headers headers = content_headers_for_name(c.target);
        EXPECT_EQ(headers.content_type, c.type);
        EXPECT_EQ(headers.cache_control, c.cache);
    }
}

TEST(format_response, lays_out_the_exact_bytes) {
    EXPECT_EQ(format_response({"text/css", "max-age=31536000,immutable"}, std::string("a\0b", 3)),
              std::string("HTTP/1.1 200\r\nContent-Type:text/css;charset=utf-8\r\n"
                          "Cache-Control:max-age=31536000,immutable\r\n"
                          "X-Content-Type-Options:nosniff\r\n\r\n") +
                  std::string("a\0b", 3));
    std::string empty = format_response({"text/html", "no-cache"}, "");
    EXPECT_EQ(empty.size(), 93u + 9 + 8);
    EXPECT_TRUE(empty.ends_with("nosniff\r\n\r\n"));
    EXPECT_EQ(not_found_response, std::string_view("HTTP/1.1 404\r\n\r\n", 16));
}

}  // namespace
