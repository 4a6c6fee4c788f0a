#include "request_target.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "utf8.h"

namespace {

// Feeds `bytes` in chunks of `chunk` bytes; an incomplete request is finished
// as when the client ends its side.
std::string target_of(std::string_view bytes, std::size_t chunk) {
    target_scanner scanner;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        auto state = scanner.feed(bytes.substr(at, chunk));
        if (state != target_scanner::state::seeking_slash &&
            state != target_scanner::state::reading_target)
            break;
    }
    std::string scratch;
    return std::string(finish_request_target(scanner.target_bytes(), scratch));
}

struct target_case {
    const char* name;
    std::string request;
    std::string target;
};

TEST(request_target, is_cut_decoded_and_trimmed_whole_or_byte_by_byte) {
    const target_case cases[] = {
        {"root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
        {"page", "GET /about HTTP/1.1\r\n", "about"},
        {"nested", "GET /css/site.css HTTP/1.1\r\n", "css/site.css"},
        {"query kept", "GET /a/b.js?v=2 HTTP/1.1\r\n", "a/b.js?v=2"},
        {"no percent decoding", "GET /my%20page HTTP/1.1\r\n", "my%20page"},
        {"double slash", "GET //x HTTP/1.1\r\n", "/x"},
        {"any method", "POST /api/item HTTP/1.1\r\n", "api/item"},
        {"no space after path", "GET /x\r\nHost: a b\r\n", "x\r\nHost:"},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "1.1\r\nHost:"},
        {"absolute form", "GET http://host/p HTTP/1.1\r\n", "/host/p"},
        {"nothing sent", "", ""},
        {"closed before slash", "GET ", ""},
        {"closed inside target", "GET /abc", "abc"},
        {"ill-formed bytes",
         "GET /\xE2\x82"
         "b\xFF\xFE HTTP/1.1",
         "\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"trailing tab trimmed", "GET /a\t HTTP/1.1", "a"},
        {"leading and inner tab kept", "GET /\ta\tb HTTP/1.1", "\ta\tb"},
        {"trailing no-break space trimmed", "GET /a\xC2\xA0 HTTP/1.1", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // More than the request's length, so it goes in whole; the smaller chunks below split
        // multi-byte characters across calls.
        EXPECT_EQ(target_of(c.request, c.request.size() + 1), c.target);
        EXPECT_EQ(target_of(c.request, 1), c.target);
        EXPECT_EQ(target_of(c.request, 3), c.target);
    }
}

// The target is what decoding then trimming make of its bytes, whether it
// is taken as a view of them (well-formed) or decoded into the scratch
// string: hand-picked rows, then random texts of the bytes that matter.
TEST(request_target, a_view_of_its_bytes_or_their_decoding_is_decoding_then_trimming) {
    auto by_definition = [](std::string_view bytes) {
        return std::string(trim_white_space_end(decode_utf8_lossy(bytes)));
    };
    auto check = [&](std::string_view bytes) {
        std::string scratch = "left from the last request";
        std::string_view target = finish_request_target(bytes, scratch);
        EXPECT_EQ(target, by_definition(bytes));
        bool well_formed = !find_utf8_fault(bytes);
        const char* within = well_formed ? bytes.data() : scratch.data();
        std::size_t size = well_formed ? bytes.size() : scratch.size();
        EXPECT_TRUE(target.empty() ||
                    (target.data() >= within && target.data() + target.size() <= within + size));
    };
    const std::string rows[] = {
        "",
        " ",
        "page ",
        "a/b.js?v=2 ",
        "\xC3\xA9t\xC3\xA9 ",                 // well-formed, two-byte letters
        "a\xC2\xA0\xE3\x80\x80 ",             // trailing multi-byte spaces
        "a\xC2 ",                             // a cut sequence before the space
        "\xA0 ",                              // a continuation that is no space
        "\xE2\x80 ",                          // what a space would start
        "a\xFF\xC2\xA0",                      // a fault, then a trailing space
        "0123456789abcdef\xF0\x9F\x98\x80 ",  // a long well-formed run
    };
    for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        check(row);
    }
    // Spaces of one, two and three bytes, their pieces, and bytes that
    // never start a sequence, in random order.
    const std::string_view pieces[] = {"a",    " ",        "\t",          "\xC2", "\xA0",
                                       "\x85", "\xE2",     "\x80",        "\xA8", "\xE3",
                                       "\xFF", "\xC2\xA0", "\xE2\x80\xA8"};
    std::mt19937 random(36);
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1), length(0, 6);
    for (int i = 0; i < 20000; ++i) {
        std::string bytes;
        for (std::size_t n = length(random); n > 0; --n) bytes += pieces[piece(random)];
        SCOPED_TRACE(bytes);
        check(bytes);
    }
}

TEST(request_target, stops_after_the_space_that_ends_it) {
    target_scanner scanner;
    EXPECT_EQ(scanner.feed("GET /a HTTP/1.1 /b c"), target_scanner::state::complete);
    EXPECT_EQ(scanner.target_bytes(), "a ");
    EXPECT_EQ(scanner.taken(), 7u);  // "HTTP/1.1 /b c" follows the target
    EXPECT_EQ(scanner.feed("more bytes"), target_scanner::state::complete);
    EXPECT_EQ(scanner.target_bytes(), "a ");
    EXPECT_EQ(scanner.taken(), 0u);
    scanner.reset();
    EXPECT_EQ(scanner.feed({}), target_scanner::state::seeking_slash);  // an empty read
    EXPECT_EQ(scanner.taken(), 0u);
    EXPECT_EQ(scanner.feed("GET /lo"), target_scanner::state::reading_target);
    EXPECT_EQ(scanner.taken(), 7u);
    EXPECT_EQ(scanner.feed("ng HTTP/1.1\r\n"), target_scanner::state::complete);
    EXPECT_EQ(scanner.taken(), 3u);
}

// What counts against max_request_target: the bytes before the first "/" and
// the target's bytes, not the "/" and not the space that ends the target.
// The method is what comes before the first space, fed whole or a byte at a
// time; only enough of it to tell GET and HEAD is kept.
TEST(request_target, keeps_the_method_before_the_slash) {
    struct method_case {
        const char* request;
        const char* method;
    };
    const method_case cases[] = {
        {"GET / HTTP/1.1\r\n", "GET"},
        {"HEAD /a HTTP/1.1\r\n", "HEAD"},
        {"POST /api/x HTTP/1.1\r\n", "POST"},
        {"GET http://host/p HTTP/1.1\r\n", "GET"},
        {"get / HTTP/1.1\r\n", "get"},
        {"/ HTTP/1.1\r\n", ""},
        {"HEADLONGER / HTTP/1.1\r\n", "HEADLONG"},  // cut at max_kept_method
        {"GE", "GE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        for (std::size_t chunk : {std::size_t{64}, std::size_t{1}}) {
            target_scanner scanner;
            std::string_view bytes = c.request;
            // Feeds on past the end of the target, so later bytes must leave the method as it was.
            for (std::size_t at = 0; at < bytes.size(); at += chunk)
                scanner.feed(bytes.substr(at, chunk));
            EXPECT_EQ(scanner.method(), c.method);
        }
    }
}

TEST(request_target, bound_counts_the_bytes_before_the_slash_and_the_target) {
    using state = target_scanner::state;
    const std::size_t max = max_request_target;
    struct bound_case {
        std::string name;
        std::string bytes;
        state expected;  // after all of bytes; seeking or reading: answered at the end of stream
    };
    std::vector<bound_case> cases;
    // One below the bound, at it and one above. Each row is built so that exactly n bytes count:
    // "GET " gives 4 and the target n - 4, while the slash and the closing space add nothing. At n
    // = max the request still fits.
    for (std::size_t n : {max - 1, max, max + 1}) {
        bool fits = n <= max;
        std::string at = " at " + std::to_string(n);
        const std::string four = "GET ";
        cases.push_back({"target alone, space" + at, "/" + std::string(n, 'a') + " ",
                         fits ? state::complete : state::too_long});
        cases.push_back({"method and target, space" + at,
                         four + "/" + std::string(n - four.size(), 'a') + " HTTP/1.1\r\n",
                         fits ? state::complete : state::too_long});
        cases.push_back({"bytes before the slash alone, space" + at, std::string(n, 'x') + "/ ",
                         fits ? state::complete : state::too_long});
        cases.push_back({"target alone, end of stream" + at, "/" + std::string(n, 'a'),
                         fits ? state::reading_target : state::too_long});
        cases.push_back({"method and target, end of stream" + at,
                         four + "/" + std::string(n - four.size(), 'a'),
                         fits ? state::reading_target : state::too_long});
        cases.push_back({"no slash, end of stream" + at, std::string(n, 'x'),
                         fits ? state::seeking_slash : state::too_long});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t chunk :
             {c.bytes.size(), std::size_t{1}, std::size_t{3}, std::size_t{8192}}) {
            SCOPED_TRACE(chunk);
            target_scanner scanner;
            // No early stop here, so too_long has to hold while the rest of the bytes come in.
            for (std::size_t at = 0; at < c.bytes.size(); at += chunk)
                scanner.feed(std::string_view(c.bytes).substr(at, chunk));
            EXPECT_EQ(scanner.current(), c.expected);
            if (c.expected == state::complete) {
                std::size_t slash = c.bytes.find('/');
                // From after the slash up to and including the closing space: in "/a " the slash
                // is at 0 and the space at 2, so two bytes, "a ", are taken. Searching from the
                // slash skips the space after the method.
                EXPECT_EQ(scanner.target_bytes(),
                          c.bytes.substr(slash + 1, c.bytes.find(' ', slash) - slash));
            }
        }
    }
}

}  // namespace
