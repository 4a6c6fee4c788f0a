/*
 * Checks the two searches made in a request's head, in the bytes that follow the target: a field's
 * value by its name, and the length up to and including the blank line. Both must cope with a head
 * that has come only in part. For the length, a search may also resume from where an earlier one
 * stopped.
 */
#include "request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each case is the bytes read after the target's space.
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
        // Compared as optionals, so that a field present with an empty value stays apart from an
        // absent one.
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.value);
    }
}

TEST(request_head, its_length_counts_up_to_the_blank_line_whole_or_cut) {
    const std::string head = "HTTP/1.1\r\nHost: x\r\n\r\n";
    // Stops one short of the full head: even with only the last \n missing, there is no length
    // yet.
    for (std::size_t cut = 0; cut < head.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(head_length(std::string_view(head).substr(0, cut)), std::nullopt);
    }
    EXPECT_EQ(head_length(head), head.size());
    EXPECT_EQ(head_length(head + "body"), head.size());
    // Bare \n line ends count too: 9 bytes for the first line, 8 for the field and 1 for the blank
    // line make 18, without the body.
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
                // The blank line may straddle two pieces, so the search must take account of bytes
                // before `searched`. In the second head, read byte by byte, the first of the
                // closing \n ends one piece and the second comes alone in the next.
                found = head_length(read, searched);
                searched = read.size();
                // Without this a head whose end is missed would loop on, since substr clamps and
                // the text no longer grows.
                if (have >= head.size()) break;
            }
            // A piece may carry body bytes along: the first head ends at 34, but pieces of 5 find
            // it with 35 bytes read.
            EXPECT_EQ(found, whole);
        }
    }
}

}  // namespace
