#include "request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each case is the bytes read after the target's space.
TEST(request_head, fields_are_found_by_name_in_the_head_only) {
    struct field_case {
        const char* name;
        std::string after_target;
        std::optional<std::string> host;  // the first Host field's value
        unsigned count;                   // of Host fields
    };
    const field_case cases[] = {
        {"plain", "HTTP/1.1\r\nHost: example.test\r\n\r\n", "example.test", 1},
        {"any case, no blank", "HTTP/1.1\r\nhOsT:a\r\n\r\n", "a", 1},
        {"the first of two, both counted", "HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "a", 2},
        {"empty value", "HTTP/1.1\r\nHost:\r\n\r\n", "", 1},
        {"blanks around the value", "HTTP/1.1\r\nHost: \t a b \t\r\n\r\n", "a b", 1},
        {"cut short: what came", "HTTP/1.1\r\nHost: exa", "exa", 1},
        {"absent", "HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt, 0},
        {"a blank before the colon is another name", "HTTP/1.1\r\nHost : a\r\n\r\n", std::nullopt,
         0},
        {"a prefix of the name is not the name", "HTTP/1.1\r\nHostname: a\r\n\r\n", std::nullopt,
         0},
        {"after the blank line", "HTTP/1.1\r\n\r\nHost: a\r\n", std::nullopt, 0},
        {"on the request line", "Host: a\r\n\r\n", std::nullopt, 0},
        {"bare line feeds", "HTTP/1.1\nHost: a\nHost: b\n\nHost: c\n", "a", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        head_fields fields = read_head_fields(c.after_target);
        EXPECT_EQ(
            fields.host.present() ? std::optional<std::string>(fields.host.value) : std::nullopt,
            c.host);
        EXPECT_EQ(fields.host.count, c.count);
    }
}

// One pass fills every field the rules read, each by its own name.
TEST(request_head, each_field_the_rules_read_has_its_place) {
    head_fields fields = read_head_fields(
        "HTTP/1.1\r\nHOST: h\r\nOrigin: o\r\nSec-Fetch-Site: s\r\nSec-Fetch-Mode: m\r\n"
        "Sec-Fetch-Dest: d\r\nSec-Purpose: sp\r\nPurpose: p\r\nX-Purpose: xp\r\nX-Moz: xm\r\n"
        "Authorization: a\r\nAccept: */*\r\nCookie: c1\r\ncookie: c2\r\n\r\n");
    const std::pair<const head_field*, const char*> expected[] = {
        {&fields.host, "h"},           {&fields.origin, "o"},         {&fields.sec_fetch_site, "s"},
        {&fields.sec_fetch_mode, "m"}, {&fields.sec_fetch_dest, "d"}, {&fields.sec_purpose, "sp"},
        {&fields.purpose, "p"},        {&fields.x_purpose, "xp"},     {&fields.x_moz, "xm"},
        {&fields.authorization, "a"},  {&fields.cookie, "c1"},
    };
    for (const auto& [field, value] : expected) {
        SCOPED_TRACE(value);
        EXPECT_EQ(field->value, value);
        EXPECT_EQ(field->count, field == &fields.cookie ? 2u : 1u);
    }
    EXPECT_EQ(fields.cookies[0], "c1");
    EXPECT_EQ(fields.cookies[1], "c2");
}

// Every Cookie field is counted; the first max_cookie_fields are kept.
TEST(request_head, cookie_fields_are_kept_in_order_up_to_their_bound) {
    std::string head = "HTTP/1.1\r\n";
    const std::size_t sent = max_cookie_fields + 2;
    for (std::size_t i = 0; i < sent; ++i) head += "Cookie: n" + std::to_string(i) + "\r\n";
    head += "\r\n";
    head_fields fields = read_head_fields(head);
    EXPECT_EQ(fields.cookie.count, sent);
    for (std::size_t i = 0; i < max_cookie_fields; ++i)
        EXPECT_EQ(fields.cookies[i], "n" + std::to_string(i));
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
