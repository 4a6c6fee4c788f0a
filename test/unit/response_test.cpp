#include "response.h"

#include <gtest/gtest.h>

namespace {

TEST(content_headers_for_extension, follows_the_text_after_the_last_dot) {
    struct type_case {
        std::string target;
        std::string_view type;  // the Content-Type field value as sent
        std::string_view cache;
    };
    constexpr std::string_view long_lived = "max-age=31536000,immutable";
    const type_case cases[] = {
        {"", "text/html;charset=utf-8", "no-cache"},
        {"about", "text/html;charset=utf-8", "no-cache"},
        {"page.html", "text/html;charset=utf-8", "no-cache"},
        {"app.js", "text/javascript;charset=utf-8", long_lived},
        {"site.min.css", "text/css;charset=utf-8", long_lived},
        {"img/logo.svg", "image/svg+xml;charset=utf-8", long_lived},
        {"lib/app.mjs", "text/javascript;charset=utf-8", long_lived},
        {"data.json", "application/json;charset=utf-8", long_lived},
        {"answer.wasm", "application/wasm", long_lived},
        {"a/b.js?v=2", "application/octet-stream;charset=utf-8", long_lived},
        {"APP.JS", "application/octet-stream;charset=utf-8", long_lived},
        {"x.Html", "application/octet-stream;charset=utf-8", long_lived},
        {"x.CSS", "application/octet-stream;charset=utf-8", long_lived},
        {"logo.SVG", "application/octet-stream;charset=utf-8", long_lived},
        {"app.Mjs", "application/octet-stream;charset=utf-8", long_lived},
        {"data.JSON", "application/octet-stream;charset=utf-8", long_lived},
        {"answer.Wasm", "application/octet-stream;charset=utf-8", long_lived},
        {"data.json5", "application/octet-stream;charset=utf-8", long_lived},
        {"logo.svgz", "application/octet-stream;charset=utf-8", long_lived},
        {"notes.", "application/octet-stream;charset=utf-8", long_lived},
        {"docs.old/page", "application/octet-stream;charset=utf-8", long_lived},
        {"logo.png", "application/octet-stream;charset=utf-8", long_lived},
        {"x.*", "application/octet-stream;charset=utf-8", long_lived},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(format_response(content_headers_for_name(c.target), "body"),
                  "HTTP/1.1 200\r\nContent-Type:" + std::string(c.type) + "\r\nCache-Control:" +
                      std::string(c.cache) + "\r\nX-Content-Type-Options:nosniff\r\n\r\nbody");
    }
}

// The web table adds types where the basic one has octet-stream and keeps
// every other row; revalidation makes every answer "no-cache".
TEST(content_headers_for_extension, the_web_table_and_revalidation_change_only_their_part) {
    struct rules_case {
        const char* name;
        content_rules rules;
        std::string_view type;
        std::string_view cache;
    };
    constexpr std::string_view long_lived = "max-age=31536000,immutable";
    constexpr content_rules basic{}, web{cache_rule::immutable, type_table::web};
    constexpr content_rules fresh{cache_rule::revalidate, type_table::basic};
    constexpr content_rules both{cache_rule::revalidate, type_table::web};
    const rules_case cases[] = {
        {"feed.xml", basic, "application/octet-stream;charset=utf-8", long_lived},
        {"feed.xml", web, "application/xml;charset=utf-8", long_lived},
        {"robots.txt", web, "text/plain;charset=utf-8", long_lived},
        {"app.webmanifest", web, "application/manifest+json;charset=utf-8", long_lived},
        {"a.pdf", web, "application/pdf", long_lived},
        {"logo.png", web, "image/png", long_lived},
        {"p.jpg", web, "image/jpeg", long_lived},
        {"p.jpeg", web, "image/jpeg", long_lived},
        {"a.gif", web, "image/gif", long_lived},
        {"a.webp", web, "image/webp", long_lived},
        {"a.avif", web, "image/avif", long_lived},
        {"favicon.ico", web, "image/x-icon", long_lived},
        {"f.woff", web, "font/woff", long_lived},
        {"f.woff2", web, "font/woff2", long_lived},
        {"s.mp3", web, "audio/mpeg", long_lived},
        {"v.mp4", web, "video/mp4", long_lived},
        {"v.webm", web, "video/webm", long_lived},
        {"LOGO.PNG", web, "application/octet-stream;charset=utf-8", long_lived},
        {"a.exe", web, "application/octet-stream;charset=utf-8", long_lived},
        {"about", web, "text/html;charset=utf-8", "no-cache"},
        {"app.js", web, "text/javascript;charset=utf-8", long_lived},
        {"answer.wasm", web, "application/wasm", long_lived},
        {"app.js", fresh, "text/javascript;charset=utf-8", "no-cache"},
        {"a.bin", fresh, "application/octet-stream;charset=utf-8", "no-cache"},
        {"about", fresh, "text/html;charset=utf-8", "no-cache"},
        {"logo.png", both, "image/png", "no-cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_response(content_headers_for_name(c.name, c.rules), ""),
                  "HTTP/1.1 200\r\nContent-Type:" + std::string(c.type) + "\r\nCache-Control:" +
                      std::string(c.cache) + "\r\nX-Content-Type-Options:nosniff\r\n\r\n");
    }
}

TEST(format_folder_redirect, adds_the_slash_keeps_the_query_and_escapes_what_could_end_the_field) {
    struct redirect_case {
        std::string path;  // decoded
        std::string query;
        std::string_view location;
    };
    const redirect_case cases[] = {
        {"blog", "", "/blog/"},
        {"docs/sub", "", "/docs/sub/"},
        {"blog", "?x=1", "/blog/?x=1"},
        {"blog", "?a=%20b#c", "/blog/?a=%20b#c"},
        {"caf\xC3\xA9 x", "", "/caf\xC3\xA9%20x/"},
        {"100%", "", "/100%25/"},
        {"a#b", "?q", "/a%23b/?q"},
        {"what?", "", "/what%3F/"},
        {"a\r\nSet-Cookie:x", "", "/a%0D%0ASet-Cookie:x/"},
        {"\\evil.test", "", "/%5Cevil.test/"},
        {std::string("a\0b\x7f", 4), std::string("?\r\n", 3), "/a%00b%7F/?%0D%0A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(format_folder_redirect(c.path, c.query),
                  "HTTP/1.1 301\r\nLocation:" + std::string(c.location) +
                      "\r\nCache-Control:no-cache\r\n\r\n");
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
    EXPECT_EQ(format_refusal("no\n"),
              "HTTP/1.1 403\r\nContent-Type:text/plain;charset=utf-8\r\nCache-Control:no-cache\r\n"
              "X-Content-Type-Options:nosniff\r\n\r\nno\n");
}

}  // namespace

TEST(format_key_handover, sends_on_to_this_host_with_the_cookie) {
    const std::string end =
        "\r\nSet-Cookie:pocket-serve-8080=K; Path=/; HttpOnly; SameSite=Strict\r\n"
        "Cache-Control:no-store\r\n\r\n";
    struct handover_case {
        std::string_view target, location;
    };
    const handover_case cases[] = {
        {"", "/"},
        {"app/?a=1", "/app/?a=1"},
        {"a%20b?q=%41", "/a%20b?q=%41"},
        // No location may lead to another host.
        {"/evil.test", "/evil.test"},
        {"//evil.test/x", "/evil.test/x"},
        {"\\evil.test", "/%5Cevil.test"},
        {"a\r\nSet-Cookie:x=1", "/a%0D%0ASet-Cookie:x=1"},
        {"a b", "/a%20b"},
    };
    for (const handover_case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(format_key_handover(c.target, "pocket-serve-8080", "K"),
                  "HTTP/1.1 303\r\nLocation:" + std::string(c.location) + end);
    }
}
