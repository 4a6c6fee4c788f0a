/*
 * Checks how a file path becomes a lookup key and how a request target finds its page. The table
 * tests run each case through one function and name it in a trace, so a failure points at its row.
 * Answers are checked against two hand-filled indexes, one stored by key and one by path, because
 * the two addressing modes search differently. The escape rules seen there through whole targets
 * are then tested alone on percent_decode.
 */
#include "site_index.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "request_target.h"

namespace {

TEST(site_key, drops_html_and_names_folders_by_their_index) {
    struct key_case {
        const char* path;
        const char* key;
    };
    // The ending decides, not the whole name: "xindex.html" becomes "" just as "index.html" does,
    // and "blog/myindex.html" also loses its slash and becomes "blog". Case matters, so
    // "Page.HTML" keeps its ending. Paths without these endings come back whole.
    const key_case cases[] = {
        {"index.html", ""},
        {"xindex.html", ""},
        {"blog/index.html", "blog"},
        {"blog/2020/index.html", "blog/2020"},
        {"blog/myindex.html", "blog"},
        {"about.html", "about"},
        {"docs/guide.html", "docs/guide"},
        {".html", ""},
        {"Page.HTML", "Page.HTML"},
        {"index.htm", "index.htm"},
        {"css/site.css", "css/site.css"},
        {"README", "README"},
        {"docs.old/notes", "docs.old/notes"},
        {"notes.", "notes."},
        {".well-known/security.txt", ".well-known/security.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(site_key(c.path), c.key);
    }
}

// Every byte of a key and its length count in its hash: keys that differ
// in one byte anywhere, in their short tail or a whole word, or only by
// trailing zero bytes, hash apart (a hash that dropped any would pile them
// into one bucket).
TEST(text_hash, counts_every_byte_and_the_length) {
    text_hash hash;
    std::set<std::size_t> seen;
    std::size_t keys = 0;
    // Each length adds 1 + length keys, 231 in sum for 0 to 20, and the zero-padded keys below
    // bring the count to 240. All of them differ, so a single collision leaves the set smaller
    // than the count.
    for (std::size_t length = 0; length <= 20; ++length) {
        std::string key(length, 'a');
        seen.insert(hash(key));
        ++keys;
        for (std::size_t at = 0; at < length; ++at) {
            std::string changed = key;
            changed[at] = 'b';
            seen.insert(hash(changed));
            ++keys;
        }
    }
    for (std::size_t zeros = 1; zeros <= 9; ++zeros) {
        seen.insert(hash(std::string("a") + std::string(zeros, '\0')));
        ++keys;
    }
    EXPECT_EQ(seen.size(), keys);
    // A string and a view of the same text must hash alike, or a lookup by view would miss an
    // entry stored under a string.
    std::string page = "blog/post";
    EXPECT_EQ(hash(page), hash(std::string_view(page)));
}

TEST(site_index_answer, file_addresses_resolve_as_static_servers_do) {
    site_index by_key, by_path;
    auto page = [](site_index& index, const char* name) {
        stored_page stored;
        // The entry's own name serves as its response, so an answer reveals which entry was
        // picked.
        stored.response = name;
        index.emplace(name, std::move(stored));
    };
    // Stored by key, as without file addresses.
    for (const char* key : {"", "about", "blog", "app.css"}) page(by_key, key);
    // Stored by path.
    for (const char* path :
         {"index.html", "about.html", "blog.html", "blog/index.html", "blog/post-1.html",
          "docs/index.html", "genindex.html", "struct.Vec.html", "x", "x.html", "app.css",
          "my notes.html", "caf\xC3\xA9.html", "100%/index.html", "a#b/index.html",
          "what?/index.html", "a+b.html"})
        page(by_path, path);

    struct answer_case {
        const char* target;
        const char* answer;  // the page's name; "-": none; "301": the redirect to the folder
    };
    // Here the target must equal the key as it stands: "about?x=1" and "ab%6Fut" find nothing
    // although "about" is stored.
    const answer_case without[] = {
        {"", ""},       {"about", "about"}, {"about.html", "-"},    {"blog", "blog"},
        {"blog/", "-"}, {"about?x=1", "-"}, {"app.css", "app.css"}, {"ab%6Fut", "-"},
    };
    // An exact file wins over the page with ".html" added, and that page over the folder: "x"
    // gives "x", "blog" gives "blog.html", and "docs", with neither, gives the redirect. The query
    // ends at a literal "?" only, so "what%3F" still names the folder "what?".
    const answer_case with[] = {
        {"", "index.html"},
        {"index.html", "index.html"},
        {"index", "index.html"},
        {"about", "about.html"},
        {"about.html", "about.html"},
        {"about/", "-"},
        {"about?ref=home", "about.html"},
        {"about.html?ref=home", "about.html"},
        {"blog", "blog.html"},  // the page before the folder
        {"blog.html", "blog.html"},
        {"blog/", "blog/index.html"},
        {"blog/index.html", "blog/index.html"},
        {"blog/post-1", "blog/post-1.html"},
        {"docs", "301"},
        {"docs?x=1", "301"},
        {"docs/", "docs/index.html"},
        {"docs.html", "-"},
        {"genindex", "genindex.html"},
        {"genindex.html", "genindex.html"},
        {"struct.Vec.html", "struct.Vec.html"},
        {"struct.Vec", "struct.Vec.html"},
        {"x", "x"},  // a file of that name before the page
        {"x.html", "x.html"},
        {"app.css", "app.css"},
        {"app.css?v=1.2", "app.css"},
        {"my%20notes.html", "my notes.html"},
        {"my notes.html", "my notes.html"},
        {"caf%C3%A9.html", "caf\xC3\xA9.html"},
        {"caf%c3%a9", "caf\xC3\xA9.html"},
        {"caf%C3.html", "-"},  // not UTF-8 once decoded
        {"ab%6Fut", "about.html"},
        {"%2561bout", "-"},  // decoded once: "%61bout"
        {"100%25/", "100%/index.html"},
        {"100%", "301"},  // a "%" of no escape stays
        {"100%25", "301"},
        {"a%23b", "301"},
        {"what%3F", "301"},
        {"a+b", "a+b.html"},
        {"a%2Bb", "a+b.html"},
        {"a b", "-"},
        {"blog%2Findex.html", "blog/index.html"},
        {"../index.html", "-"},
        {"blog//", "-"},
        {"%zz", "-"},
    };
    // Looks at the redirect before the page, so a redirect shows as "301" whether or not a page
    // comes with it.
    auto shown = [](site_answer answer) -> std::string {
        if (answer.to_folder) return "301";
        return answer.page ? answer.page->response : "-";
    };
    // Shared by all calls, so what one target leaves in it must not change the next answer.
    std::string scratch;
    for (const auto& c : without) {
        SCOPED_TRACE(std::string("without: ") + c.target);
        EXPECT_EQ(shown(site_index_answer(by_key, c.target, false, scratch)), c.answer);
    }
    for (const auto& c : with) {
        SCOPED_TRACE(std::string("with: ") + c.target);
        EXPECT_EQ(shown(site_index_answer(by_path, c.target, true, scratch)), c.answer);
    }
}

TEST(percent_decode, decodes_each_escape_once_and_refuses_what_is_not_utf8) {
    struct decode_case {
        std::string_view path;
        const char* decoded;  // nullptr: not UTF-8
    };
    const decode_case cases[] = {
        {"", ""},
        {"a%20b", "a b"},
        {"%41%6a%6A", "Ajj"},
        {"a+b", "a+b"},
        {"%2541", "%41"},
        {"%", "%"},
        {"%4", "%4"},
        {"%4g", "%4g"},
        {"100%", "100%"},
        {"%e2%82%ac", "\xE2\x82\xAC"},
        {"%e2%82", nullptr},
        {"%FF", nullptr},
    };
    // Reused on purpose: each success must replace the old text. After "a b", appending would give
    // "a bAjj" instead of "Ajj".
    std::string out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        bool ok = percent_decode(c.path, out);
        EXPECT_EQ(ok, c.decoded != nullptr);
        // The contents of out are compared on success only; after a refusal they are left open.
        if (c.decoded) {
            EXPECT_EQ(out, c.decoded);
        }
    }
}

}  // namespace
