#include "request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each case is the bytes read after the target's space.
TEST(request_head, drain_rule_follows_what_the_head_declares) {
    constexpr auto close = after_response::close;
    constexpr auto discard_length = after_response::discard_length;
    constexpr auto discard_to_end = after_response::discard_to_end;
    struct drain_case {
        const char* name;
        std::string after_target;
        after_response what;
        std::uint64_t bytes;
    };
    const drain_case cases[] = {
        {"whole head, no body", "HTTP/1.1\r\nHost: x\r\n\r\n", close, 0},
        {"request line only", "HTTP/1.1\r\n\r\n", close, 0},
        {"empty rest of the request line", "\r\n\r\n", close, 0},
        {"bare line feeds", "HTTP/1.1\nHost: x\n\n", close, 0},
        {"Content-Length 0", "HTTP/1.1\r\nContent-Length: 0\r\n\r\n", close, 0},
        {"length, nothing of the body read", "HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
         discard_length, 5},
        {"length, part of the body read", "HTTP/1.1\r\ncontent-length:5\r\n\r\nhel", discard_length,
         2},
        {"length, all of the body read", "HTTP/1.1\r\nCONTENT-LENGTH: 5\r\n\r\nhello", close, 0},
        {"length, more than the body read", "HTTP/1.1\r\nContent-Length: 2\r\n\r\nhello", close, 0},
        {"length with blanks around it", "HTTP/1.1\r\nContent-Length: \t7 \r\n\r\n", discard_length,
         7},
        {"the same length twice", "HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
         discard_length, 3},
        {"huge length", "HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", discard_length,
         18446744073709551615u},
        // Hostile or unclear: read until the client ends.
        {"two lengths that disagree", "HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
         discard_to_end, 0},
        {"length not a number", "HTTP/1.1\r\nContent-Length: five\r\n\r\n", discard_to_end, 0},
        {"negative length", "HTTP/1.1\r\nContent-Length: -1\r\n\r\n", discard_to_end, 0},
        {"signed length", "HTTP/1.1\r\nContent-Length: +1\r\n\r\n", discard_to_end, 0},
        {"length past 64 bits", "HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
         discard_to_end, 0},
        {"empty length", "HTTP/1.1\r\nContent-Length:\r\n\r\n", discard_to_end, 0},
        {"chunked", "HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", discard_to_end, 0},
        {"chunked, with a length too",
         "HTTP/1.1\r\nContent-Length: 0\r\ntransfer-encoding: chunked\r\n\r\n", discard_to_end, 0},
        {"head cut short", "HTTP/1.1\r\nHost: x\r\n", discard_to_end, 0},
        {"head cut inside a field", "HTTP/1.1\r\nHo", discard_to_end, 0},
        {"nothing after the target", "", discard_to_end, 0},
        {"request line cut short", "HTTP/1.", discard_to_end, 0},
        // A field after the blank line belongs to the body, not to the head.
        {"length in the body", "HTTP/1.1\r\n\r\nContent-Length: 9\r\n", close, 0},
        {"chunked in the body", "HTTP/1.1\r\n\r\nTransfer-Encoding: chunked\r\n\r\n", close, 0},
        // The rest of the request line is no field line.
        {"rest of the request line looks like a field", "Content-Length: 9\r\n\r\n", close, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        drain_plan plan = drain_plan_for(c.after_target);
        EXPECT_EQ(plan.what, c.what);
        EXPECT_EQ(plan.bytes, c.bytes);
    }
}

TEST(request_head, fields_are_found_by_name_in_the_head_only) {
    struct field_case {
        const char* name;
        std::string after_target;
        const char* field;
        std::optional<std::string> value;
    };
    const field_case cases[] = {
        {"plain", "HTTP/1.1\r\nHost: example.test\r\n\r\n", "host", "example.test"},
        {"any case, no blank", "HTTP/1.1\r\nhOsT:a\r\n\r\n", "Host", "a"},
        {"the first of two", "HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "host", "a"},
        {"empty value", "HTTP/1.1\r\nHost:\r\n\r\n", "host", ""},
        {"cut short: what came", "HTTP/1.1\r\nHost: exa", "host", "exa"},
        {"absent", "HTTP/1.1\r\nAccept: */*\r\n\r\n", "host", std::nullopt},
        {"a blank before the colon is another name", "HTTP/1.1\r\nHost : a\r\n\r\n", "host",
         std::nullopt},
        {"a prefix of the name is not the name", "HTTP/1.1\r\nHostname: a\r\n\r\n", "host",
         std::nullopt},
        {"after the blank line", "HTTP/1.1\r\n\r\nHost: a\r\n", "host", std::nullopt},
        {"on the request line", "Host: a\r\n\r\n", "host", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> found = field_value(c.after_target, c.field);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.value);
    }
}

TEST(request_head, its_length_counts_up_to_the_blank_line_whole_or_cut) {
    const std::string head = "HTTP/1.1\r\nHost: x\r\n\r\n";
    for (std::size_t cut = 0; cut < head.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(head_length(std::string_view(head).substr(0, cut)), std::nullopt);
    }
    EXPECT_EQ(head_length(head), head.size());
    EXPECT_EQ(head_length(head + "body"), head.size());
    EXPECT_EQ(head_length("HTTP/1.1\nHost: x\n\nbody"), 18u);
    EXPECT_EQ(head_length("\r\n\r\n"), 4u);  // an empty rest of the request line
}

// Searched again after each piece, from where the last search ended, as the
// server does while a head trickles in: the end is found where a whole
// search finds it, however the head is cut.
TEST(request_head, its_end_is_found_when_searched_piece_by_piece) {
    const std::string heads[] = {
        "HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\nbody",
        "HTTP/1.1\nA: 1\n\n",
        "\r\n\r\n",
        "HTTP/1.1\r\nA: \r\r\n\n",
    };
    for (const std::string& head : heads) {
        std::optional<std::size_t> whole = head_length(head);
        for (std::size_t piece : {1, 2, 3, 5}) {
            SCOPED_TRACE(head + " in pieces of " + std::to_string(piece));
            std::optional<std::size_t> found;
            std::size_t searched = 0;
            for (std::size_t have = piece; !found; have += piece) {
                std::string_view read = std::string_view(head).substr(0, have);
                found = head_length(read, searched);
                searched = read.size();
                if (have >= head.size()) break;
            }
            EXPECT_EQ(found, whole);
        }
    }
}

}  // namespace
