/*
 * Checks, byte for byte, the responses built from a name's extension, a redirect path or a
 * handover target. Two tables pair names with the type and caching they must produce. The tests
 * put each name through the header lookup and the formatter, then compare the whole text, so
 * header order and line ends count too. The same tables are walked against the library's own type
 * rows, which ties the cases to the rows. The remaining tests fix the layout of redirects,
 * refusals and the key handover, mostly where odd bytes could break out of a header.
 */
#include "response.h"

#include <gtest/gtest.h>

namespace {

// 31536000 seconds is 365 days of 86400 seconds. With immutable, a browser that honours it does
// not revalidate within that time, so changed content needs a new address.
constexpr std::string_view kept_a_year = "max-age=31536000,immutable";

struct type_case {
    std::string target;
    std::string_view type;  // the Content-Type field value as sent
    std::string_view cache;
};
// Matching is exact and case-sensitive, and a query is not cut off first: "a/b.js?v=2" has the
// extension "js?v=2", so it gets octet-stream rather than JavaScript. Likewise the last dot of
// "docs.old/page" lies in a folder name, which makes it octet-stream, while "about", with no dot
// at all, is HTML.
const type_case basic_cases[] = {
    {"", "text/html;charset=utf-8", "no-cache"},
    {"about", "text/html;charset=utf-8", "no-cache"},
    {"page.html", "text/html;charset=utf-8", "no-cache"},
    {"app.js", "text/javascript;charset=utf-8", kept_a_year},
    {"site.min.css", "text/css;charset=utf-8", kept_a_year},
    {"img/logo.svg", "image/svg+xml;charset=utf-8", kept_a_year},
    {"lib/app.mjs", "text/javascript;charset=utf-8", kept_a_year},
    {"data.json", "application/json;charset=utf-8", kept_a_year},
    {"answer.wasm", "application/wasm", kept_a_year},
    {"a/b.js?v=2", "application/octet-stream;charset=utf-8", kept_a_year},
    {"APP.JS", "application/octet-stream;charset=utf-8", kept_a_year},
    {"x.Html", "application/octet-stream;charset=utf-8", kept_a_year},
    {"x.CSS", "application/octet-stream;charset=utf-8", kept_a_year},
    {"logo.SVG", "application/octet-stream;charset=utf-8", kept_a_year},
    {"app.Mjs", "application/octet-stream;charset=utf-8", kept_a_year},
    {"data.JSON", "application/octet-stream;charset=utf-8", kept_a_year},
    {"answer.Wasm", "application/octet-stream;charset=utf-8", kept_a_year},
    {"data.json5", "application/octet-stream;charset=utf-8", kept_a_year},
    {"logo.svgz", "application/octet-stream;charset=utf-8", kept_a_year},
    {"notes.", "application/octet-stream;charset=utf-8", kept_a_year},
    {"docs.old/page", "application/octet-stream;charset=utf-8", kept_a_year},
    {"logo.png", "application/octet-stream;charset=utf-8", kept_a_year},
    {"x.*", "application/octet-stream;charset=utf-8", kept_a_year},
};

// Like type_case, but the rules vary by row, so one name can appear under several rules with
// different answers.
struct rules_case {
    const char* name;
    content_rules rules;
    std::string_view type;
    std::string_view cache;
};
// The empty braces take the struct's defaults; the first feed.xml row below shows these give
// octet-stream kept for a year.
constexpr content_rules basic{}, web{cache_rule::immutable, type_table::web};
constexpr content_rules fresh{cache_rule::revalidate, type_table::basic};
constexpr content_rules both{cache_rule::revalidate, type_table::web};
// Each kind of rule also meets a page and a known type. "about" stays "no-cache" even under the
// immutable rule, since HTML is revalidated whichever rule is set.
const rules_case rules_cases[] = {
    {"feed.xml", basic, "application/octet-stream;charset=utf-8", kept_a_year},
    {"feed.xml", web, "application/xml;charset=utf-8", kept_a_year},
    {"robots.txt", web, "text/plain;charset=utf-8", kept_a_year},
    {"app.webmanifest", web, "application/manifest+json;charset=utf-8", kept_a_year},
    {"a.pdf", web, "application/pdf", kept_a_year},
    {"logo.png", web, "image/png", kept_a_year},
    {"p.jpg", web, "image/jpeg", kept_a_year},
    {"p.jpeg", web, "image/jpeg", kept_a_year},
    {"a.gif", web, "image/gif", kept_a_year},
    {"a.webp", web, "image/webp", kept_a_year},
    {"a.avif", web, "image/avif", kept_a_year},
    {"favicon.ico", web, "image/x-icon", kept_a_year},
    {"f.woff", web, "font/woff", kept_a_year},
    {"f.woff2", web, "font/woff2", kept_a_year},
    {"s.mp3", web, "audio/mpeg", kept_a_year},
    {"v.mp4", web, "video/mp4", kept_a_year},
    {"v.webm", web, "video/webm", kept_a_year},
    {"data.csv", web, "text/csv;charset=utf-8", kept_a_year},
    {"notes.md", web, "text/markdown;charset=utf-8", kept_a_year},
    {"feed.rss", web, "application/rss+xml;charset=utf-8", kept_a_year},
    {"feed.atom", web, "application/atom+xml;charset=utf-8", kept_a_year},
    {"app.js.map", web, "application/json;charset=utf-8", kept_a_year},
    {"a.bmp", web, "image/bmp", kept_a_year},
    {"f.ttf", web, "font/ttf", kept_a_year},
    {"f.otf", web, "font/otf", kept_a_year},
    {"s.wav", web, "audio/wav", kept_a_year},
    {"s.ogg", web, "audio/ogg", kept_a_year},
    {"s.oga", web, "audio/ogg", kept_a_year},
    {"s.m4a", web, "audio/mp4", kept_a_year},
    {"v.ogv", web, "video/ogg", kept_a_year},
    {"a.zip", web, "application/zip", kept_a_year},
    {"LOGO.PNG", web, "application/octet-stream;charset=utf-8", kept_a_year},
    {"a.exe", web, "application/octet-stream;charset=utf-8", kept_a_year},
    {"about", web, "text/html;charset=utf-8", "no-cache"},
    {"app.js", web, "text/javascript;charset=utf-8", kept_a_year},
    {"answer.wasm", web, "application/wasm", kept_a_year},
    {"app.js", fresh, "text/javascript;charset=utf-8", "no-cache"},
    {"a.bin", fresh, "application/octet-stream;charset=utf-8", "no-cache"},
    {"about", fresh, "text/html;charset=utf-8", "no-cache"},
    {"logo.png", both, "image/png", "no-cache"},
};

TEST(content_headers_for_extension, follows_the_text_after_the_last_dot) {
    for (const auto& c : basic_cases) {
        SCOPED_TRACE(c.target);
        // The call passes no rules, so this also holds the default argument to the basic table and
        // the immutable rule.
        EXPECT_EQ(format_response(content_headers_for_name(c.target), "body"),
                  "HTTP/1.1 200\r\nContent-Type:" + std::string(c.type) + "\r\nCache-Control:" +
                      std::string(c.cache) + "\r\nX-Content-Type-Options:nosniff\r\n\r\nbody");
    }
}

// The web table adds types where the basic one has octet-stream and keeps
// every other row; revalidation makes every answer "no-cache".
TEST(content_headers_for_extension, the_web_table_and_revalidation_change_only_their_part) {
    for (const auto& c : rules_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_response(content_headers_for_name(c.name, c.rules), ""),
                  "HTTP/1.1 200\r\nContent-Type:" + std::string(c.type) + "\r\nCache-Control:" +
                      std::string(c.cache) + "\r\nX-Content-Type-Options:nosniff\r\n\r\n");
    }
}

// Each row of each table of types is held by a case above: a row added,
// changed or taken away fails here until the cases say the same.
TEST(content_headers_for_extension, every_row_of_the_tables_has_a_case) {
    // Tells only whether some case has the extension; the type itself is compared in the two tests
    // above. Both sides go through target_extension, so a case counts by the same cut the library
    // makes.
    auto covered = [](std::string_view extension, type_table table) {
        if (table == type_table::basic) {
            for (const auto& c : basic_cases)
                if (target_extension(c.target) == extension) return true;
            return false;
        }
        // Only immutable cases count for the web table. The png row is held by "logo.png" under
        // web, not by its second case under both, which revalidates.
        for (const auto& c : rules_cases)
            if (c.rules.types == table && c.rules.cache == cache_rule::immutable &&
                target_extension(c.name) == extension)
                return true;
        return false;
    };
    for (type_table table : {type_table::basic, type_table::web}) {
        for (const type_row& row : type_rows(table)) {
            SCOPED_TRACE(row.extension);
            EXPECT_TRUE(covered(row.extension, table));
        }
    }
}

TEST(format_folder_redirect, adds_the_slash_keeps_the_query_and_escapes_what_could_end_the_field) {
    struct redirect_case {
        std::string path;  // decoded
        std::string query;
        std::string_view location;
    };
    // The path arrives decoded, so a literal percent must become %25, and "#" or "?" must be
    // escaped or it would start a fragment or query. The query is passed on as it came, except
    // that CR and LF are escaped. A leading backslash becomes %5C because browsers read "/\" like
    // "//", which names another host.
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

// The body holds a NUL, so it is built with an explicit length of 3; a plain literal would stop
// after "a".
TEST(format_response, lays_out_the_exact_bytes) {
    EXPECT_EQ(format_response({"text/css", "max-age=31536000,immutable"}, std::string("a\0b", 3)),
              std::string("HTTP/1.1 200\r\nContent-Type:text/css;charset=utf-8\r\n"
                          "Cache-Control:max-age=31536000,immutable\r\n"
                          "X-Content-Type-Options:nosniff\r\n\r\n") +
                  std::string("a\0b", 3));
    std::string empty = format_response({"text/html", "no-cache"}, "");
    // 93 is the fixed text, including the charset suffix and the blank line; 9 is "text/html" and
    // 8 is "no-cache", 110 bytes in all with an empty body.
    EXPECT_EQ(empty.size(), 93u + 9 + 8);
    EXPECT_TRUE(empty.ends_with("nosniff\r\n\r\n"));
    // The length of 16 is 12 for the status line and 4 for the two line ends, so this 404 has no
    // headers and no body.
    EXPECT_EQ(not_found_response, std::string_view("HTTP/1.1 404\r\n\r\n", 16));
    EXPECT_EQ(format_refusal("no\n"),
              "HTTP/1.1 403\r\nContent-Type:text/plain;charset=utf-8\r\nCache-Control:no-cache\r\n"
              "X-Content-Type-Options:nosniff\r\n\r\nno\n");
}

}  // namespace

TEST(format_key_handover, sends_on_to_this_host_with_the_cookie) {
    // The answer carries the key in its cookie, hence no-store rather than the no-cache used
    // elsewhere: no cache may keep a copy.
    const std::string end =
        "\r\nSet-Cookie:pocket-serve-8080=K; Path=/; HttpOnly; SameSite=Strict\r\n"
        "Cache-Control:no-store\r\n\r\n";
    struct handover_case {
        std::string_view target, location;
    };
    // Unlike a folder's path, the target is still encoded, so "%20" and "%41" pass unchanged. It
    // comes without its first slash, which is put back, and leading slashes shrink to one:
    // "//evil.test/x" gives "/evil.test/x", where "//" at the start would send the browser to
    // another host.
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
