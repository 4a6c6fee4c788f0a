/*
 * Builds small content trees on disk, loads them with load_site and checks the index, the stored
 * bytes and the reported failures. The fixture gives each of its tests a fresh temporary folder as
 * working directory, because both its write helper and load_site look for "static" there. Tests
 * fill the tree first, load it, then read pages back through body_of or response_of, which hide
 * whether a response sits in a string or in a shared memory file. The last tests cover that choice
 * of storage, including a child process in which the system refuses memory files.
 */
#include "site_scan.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "response.h"

namespace {

namespace fs = std::filesystem;

// A temporary folder holding the content tree "static"; the test runs inside
// it and leaves afterwards.
class scan_test : public ::testing::Test {
protected:
    // The old working directory is saved before anything changes, for TearDown to return to.
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    void SetUp() override {
        previous_ = fs::current_path();
        char pattern[] = "/tmp/site-scan-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::current_path(root_);
    }
    // Leaves the folder before deleting it, then gives the owner full rights again, since a folder
    // without them could be neither listed nor emptied.
    void TearDown() override {
        fs::current_path(previous_);
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
        // The iterator enters a folder only when it advances, after the loop body has restored
        // that folder's rights. Links are ruled out first because is_directory and permissions
        // would both follow them, and some tests leave links that lead nowhere.
        for (auto& entry :
             fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied))
            if (!entry.is_symlink() && entry.is_directory())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root_);
    }
    // Writes a file below the content tree.
    static void write(const fs::path& path, std::string_view contents) {
        // Relative to the working directory, which must therefore be the test's root. The missing
        // folders, "static" among them, are created on the way.
        fs::path full = "static" / path;
        fs::create_directories(full.parent_path());
        // The unnamed stream closes at the end of this statement, so the file is complete on disk
        // before a scan starts.
        std::ofstream(full, std::ios::binary) << contents;
    }
    std::string body_of(const site_index& index, std::string_view key) {
        const stored_page* page = site_index_find(index, key);
        // The marker keeps an absent page apart from a stored page with an empty body, which gives
        // "".
        return page ? std::string(page->body()) : "<missing>";
    }
    // The whole response stored for `key`, wherever it is kept.
    static std::string response_of(const site_index& index, std::string_view key) {
        const stored_page* page = site_index_find(index, key);
        if (!page) return "<missing>";
        if (!page->in_memory_file()) return page->response;
        std::string bytes(page->in_file.length, '\0');
        // pread takes its own offset and leaves the file position alone, so pages that share one
        // file can be read in any order.
        ssize_t count = pread(page->in_file.file->get(), bytes.data(), bytes.size(),
                              static_cast<off_t>(page->in_file.offset));
        // A short read shrinks the result and a failed one empties it, so either shows up as a
        // mismatch instead of as padding zeros.
        bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        return bytes;
    }

    fs::path previous_, root_;
};

TEST_F(scan_test, stores_every_file_under_its_key_as_a_ready_response) {
    // The length is given because the ninth byte is zero; without it the string would end after
    // eight bytes and the bytes that are not text would go untested.
    const std::string binary("\x89PNG\r\n\x1A\n\0\xFF\xFE\xC0", 12);
    write("index.html", "home");
    write("blog/index.html", "blog");
    write("blog/2020/post.html", "post");
    write(".well-known/security.txt", "contact");
    write("img/logo.png", binary);
    write("empty", "");
    site_index index;
    ASSERT_TRUE(load_site(index).ok());

    EXPECT_EQ(index.size(), 6u);
    EXPECT_EQ(body_of(index, ""), "home");
    EXPECT_EQ(body_of(index, "blog"), "blog");
    EXPECT_EQ(body_of(index, "blog/2020/post"), "post");
    EXPECT_EQ(body_of(index, ".well-known/security.txt"), "contact");
    EXPECT_EQ(body_of(index, "img/logo.png"), binary);
    EXPECT_EQ(body_of(index, "empty"), "");
    // Only the key finds a page: the file's own path, the folder with a slash and another letter
    // case all miss.
    for (const char* absent : {"blog/", "blog/index.html", "index", "index.html", "Blog"})
        EXPECT_EQ(site_index_find(index, absent), nullptr) << absent;

    const stored_page* css_like = site_index_find(index, "img/logo.png");
    // An image name gets the general byte type and the long cache time. Only the start is
    // compared, so the headers after these are left to the next test.
    EXPECT_TRUE(css_like->response.starts_with(
        "HTTP/1.1 200\r\nContent-Type:application/octet-stream;charset=utf-8\r\n"
        "Cache-Control:max-age=31536000,immutable\r\n"));
}

// A page keeps its type under a key that holds another ".": the type comes
// from the stored file's own name, not from the key.
TEST_F(scan_test, pages_are_html_under_dotted_keys_other_files_follow_their_key) {
    struct type_case {
        const char* path;
        const char* key;
        std::string_view type;
        std::string_view cache;
    };
    constexpr std::string_view html = "text/html;charset=utf-8";
    constexpr std::string_view bytes = "application/octet-stream;charset=utf-8";
    constexpr std::string_view long_lived = "max-age=31536000,immutable";
    // A dot anywhere in the key matters for files other than pages: "README" has none and counts
    // as HTML, while "v1.2/README" has one in its folder and is served as bytes. "v1.2/index.html"
    // has the key "v1.2" yet stays HTML.
    const type_case cases[] = {
        {"struct.Vec.html", "struct.Vec", html, "no-cache"},
        {"v1.2/notes.html", "v1.2/notes", html, "no-cache"},
        {"v1.2/index.html", "v1.2", html, "no-cache"},
        {"index.serve.html", "index.serve", html, "no-cache"},
        {"v1.2/README", "v1.2/README", bytes, long_lived},
        {"README", "README", html, "no-cache"},
        {"v1.2/site.css", "v1.2/site.css", "text/css;charset=utf-8", long_lived},
        {"Page.HTML", "Page.HTML", bytes, long_lived},
    };
    // All cases share one tree, which works because their keys differ.
    for (const auto& c : cases) write(c.path, "x");
    site_index index;
    ASSERT_TRUE(load_site(index).ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Compares the whole response, so header order, the blank line and the one-byte body are
        // all fixed here.
        EXPECT_EQ(response_of(index, c.key), "HTTP/1.1 200\r\nContent-Type:" + std::string(c.type) +
                                                 "\r\nCache-Control:" + std::string(c.cache) +
                                                 "\r\nX-Content-Type-Options:nosniff\r\n\r\nx");
    }
}

TEST_F(scan_test, follows_links_to_files_and_skips_special_files_and_foreign_names) {
    write("real.txt", "target text");
    // The byte FF occurs in no valid UTF-8 text, so this name cannot be a key and the file is left
    // out without failing the scan.
    write("bad\xFFname", "never reachable");
    // Inside "static" the socket can be bound by a bare name, which fits the short sun_path field
    // whatever the length of the temporary path.
    fs::current_path("static");
    fs::create_symlink("real.txt", "link.txt");
    // Opening a pipe for reading normally waits for a writer. None exists here, so a scan that
    // opened it that way would hang instead of failing.
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "sock");
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A link is judged by what it leads to: this one reaches a pipe and is skipped, while
    // "link.txt" reaches a file and is stored.
    fs::create_symlink("pipe", "pipe-link");
    fs::current_path(root_);

    site_index index;
    auto scanned = load_site(index);
    close(sock);
    ASSERT_TRUE(scanned.ok()) << scanned.error().reason;
    EXPECT_EQ(body_of(index, "link.txt"), "target text");
    EXPECT_EQ(body_of(index, "real.txt"), "target text");
    // Two entries are left, "real.txt" and "link.txt"; the odd name, the pipe, its link and the
    // socket add none.
    EXPECT_EQ(index.size(), 2u);
}

TEST_F(scan_test, fails_with_the_os_error_of_what_cannot_be_read) {
    struct failure_case {
        const char* name;
        // Runs with "static" as the working directory. A plain function pointer suffices because
        // the lambdas capture nothing.
        void (*make)();
        int error;
        const char* path;  // below the content root, as the failure names it
    };
    // Links to folders fail the scan with EISDIR instead of being followed or skipped, at the top
    // as well as further down. The other two rows are links that can never be resolved.
    const failure_case cases[] = {
        {"link to a directory",
         [] {
             fs::create_directory("d");
             fs::create_directory_symlink("d", "dl");
         },
         EISDIR, "dl"},
        {"link to a directory two folders down",
         [] {
             fs::create_directories("a/b/d");
             fs::create_directory_symlink("d", "a/b/dl");
         },
         EISDIR, "a/b/dl"},
        {"dangling link", [] { fs::create_symlink("nowhere", "dangling"); }, ENOENT, "dangling"},
        {"link to itself", [] { fs::create_symlink("loop", "loop"); }, ELOOP, "loop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::current_path(root_);
        // Starts each case from an empty tree, so the one bad entry is the only thing the scan can
        // fail on.
        fs::remove_all("static");
        fs::create_directory("static");
        fs::current_path("static");
        c.make();
        fs::current_path(root_);
        site_index index;
        auto scanned = load_site(index);
        ASSERT_FALSE(scanned.ok());
        EXPECT_EQ(scanned.error().status, status_generic_failure);
        // Compared with what os_call_error makes of the same code, so the test fixes the error and
        // not its wording.
        EXPECT_EQ(scanned.error().reason, os_call_error(c.error).reason);
        ASSERT_EQ(scanned.error().properties.size(), 1u);
        EXPECT_EQ(scanned.error().properties[0].name, "path");
        // Only the root is made canonical. Resolving the whole path would throw for the dangling
        // link and would turn "dl" into "d", while the failure must name the link itself.
        EXPECT_EQ(scanned.error().properties[0].value,
                  (fs::canonical(root_ / "static") / c.path).string());
    }
}

// The reported path starts at "site", where the files really are, and not at the link "static"
// through which the scan came in.
TEST_F(scan_test, a_failure_below_a_linked_static_names_the_linked_folder) {
    fs::create_directories("site/sub");
    fs::create_symlink("nowhere", "site/sub/dangling");
    fs::create_directory_symlink("site", "static");
    site_index index;
    result<site_pages> scanned = load_site(index);
    ASSERT_FALSE(scanned.ok());
    ASSERT_EQ(scanned.error().properties.size(), 1u);
    EXPECT_EQ(scanned.error().properties[0].value,
              (fs::canonical(root_ / "site") / "sub/dangling").string());
}

// Sets this one rule and leaves the others at their defaults.
site_rules dot_rules(bool dot_files) {
    site_rules rules;
    rules.dot_files = dot_files;
    return rules;
}

TEST(scan_keeps, dot_names_only_with_dot_files_or_at_and_below_well_known) {
    struct keep_case {
        const char* name;
        bool dot_files;
        bool below_well_known;
        bool kept;
    };
    // The exception is for the exact name: ".well-known.bak" and ".Well-Known" are dropped. Below
    // such a folder any dot name passes, as ".hidden" does, and a dot inside or at the end of a
    // name plays no part.
    const keep_case cases[] = {
        {"index.html", false, false, true},   {".env", true, false, true},
        {".env", false, false, false},        {".git", false, false, false},
        {".", false, false, false},           {"..", false, false, false},
        {".well-known", false, false, true},  {".well-known.bak", false, false, false},
        {".Well-Known", false, false, false}, {".hidden", false, true, true},
        {"a.b", false, false, true},          {"x.", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan_keeps(c.name, dot_rules(c.dot_files), c.below_well_known), c.kept);
    }
}

TEST_F(scan_test, without_dot_files_no_dot_name_is_entered_or_read_at_any_depth) {
    write(".env", "top");
    write("index.html", "home");
    write("app/.env.local", "deep");
    write("app/.git/config", "history");
    write("app/page.html", "page");
    write(".well-known/security.txt", "contact");
    write(".well-known/.hidden/x", "kept below .well-known");
    write("sub/.well-known/assetlinks.json", "nested");
    // What cannot be read is never tried when it is left out.
    fs::create_symlink("nowhere", "static/.dangling");
    site_index index;
    result<site_pages> scanned = load_site(index, dot_rules(false));
    ASSERT_TRUE(scanned.ok()) << scanned.error().reason;
    // Collected into an ordered set, so the comparison does not depend on the order in which the
    // index yields its entries.
    std::set<std::string> keys;
    for (const auto& [key, page] : index) keys.insert(key);
    // "sub/.well-known" shows that the exception holds at any depth, and ".well-known/.hidden/x"
    // that it reaches down into dot folders. The rest of "app" is still read although its ".git"
    // is not entered.
    EXPECT_EQ(keys,
              (std::set<std::string>{"", "app/page", ".well-known/security.txt",
                                     ".well-known/.hidden/x", "sub/.well-known/assetlinks.json"}));
}

TEST_F(scan_test, static_itself_may_be_a_link_to_the_site) {
    fs::create_directories("site/blog");
    // Written directly and not through the write helper, which would create "static" as a real
    // folder and so take the name the link needs.
    std::ofstream("site/blog/index.html") << "blog";
    std::ofstream("site/about.html") << "about";
    fs::create_directory_symlink("site", "static");
    site_index index;
    auto scanned = load_site(index);
    ASSERT_TRUE(scanned.ok()) << scanned.error().reason;
    EXPECT_EQ(body_of(index, "blog"), "blog");
    EXPECT_EQ(body_of(index, "about"), "about");
}

// With file addresses every file is stored once, under its own path, and a
// page and a folder's index of the same key stay apart.
TEST_F(scan_test, with_file_addresses_each_file_is_stored_under_its_path) {
    write("index.html", "home");
    write("genindex.html", "general index");
    write("blog.html", "blog page");
    write("blog/index.html", "blog folder");
    write("struct.Vec.html", "vec");
    write("css/site.css", "css");
    site_index index;
    site_rules rules;
    rules.file_addresses = true;
    ASSERT_TRUE(load_site(index, rules).ok());
    // Under plain keys these six files would share four: "index.html" and "genindex.html" both
    // give "", and "blog.html" and "blog/index.html" both give "blog".
    EXPECT_EQ(index.size(), 6u);
    for (const char* path : {"index.html", "genindex.html", "blog.html", "blog/index.html",
                             "struct.Vec.html", "css/site.css"})
        EXPECT_NE(site_index_find(index, path), nullptr) << path;
    EXPECT_EQ(body_of(index, "blog.html"), "blog page");
    EXPECT_EQ(body_of(index, "blog/index.html"), "blog folder");
    EXPECT_TRUE(response_of(index, "struct.Vec.html")
                    .starts_with("HTTP/1.1 200\r\nContent-Type:text/html;charset=utf-8\r\n"
                                 "Cache-Control:no-cache\r\n"));
}

// The pages of the fallback and not-found roles are stored besides their
// files, each with its status; a role whose path names no stored file fails
// once the scan is done.
TEST_F(scan_test, the_fallback_and_not_found_pages_are_stored_for_their_roles) {
    write("index.html", "app");
    write("404.html", "lost");
    write("sub/page.html", "deep");
    fs::create_directories("static/folder");
    ASSERT_EQ(mkfifo("static/pipe", 0600), 0);
    struct role_case {
        const char* fallback;
        const char* not_found;
        const char* error;  // nullptr: stored
    };
    // The path must be spelled as the scan spells it, so "./index.html" fails although the file
    // exists. "folder" and "pipe" exist too but are not stored as files. The message names the
    // role at fault and repeats the path as given.
    const role_case cases[] = {
        {"index.html", "404.html", nullptr},
        {"sub/page.html", "", nullptr},
        {"", "sub/page.html", nullptr},
        {"index.htm", "", "fallback must be the path of a file below static/, not \"index.htm\""},
        {"", "/404.html", "notFound must be the path of a file below static/, not \"/404.html\""},
        {"folder", "", "fallback must be the path of a file below static/, not \"folder\""},
        {"pipe", "", "fallback must be the path of a file below static/, not \"pipe\""},
        {"./index.html", "",
         "fallback must be the path of a file below static/, not \"./index.html\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fallback) + " " + c.not_found);
        fs::current_path(root_);
        site_index index;
        site_rules rules;
        rules.fallback = c.fallback;
        rules.not_found = c.not_found;
        auto loaded = load_site(index, rules);
        if (c.error) {
            ASSERT_FALSE(loaded.ok());
            // A wrong role path is reported as an invalid argument, unlike the generic failure
            // used for what the system cannot read.
            EXPECT_EQ(loaded.error().status, status_invalid_arg);
            EXPECT_EQ(loaded.error().reason, c.error);
            continue;
        }
        ASSERT_TRUE(loaded.ok()) << loaded.error().reason;
        const site_pages& special = loaded.value();
        // The two headers differ in the status alone, so "sub/page.html" is expected with 200 as
        // the fallback and with 404 as the not-found page.
        const std::string html_200 =
            "HTTP/1.1 200\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\n"
            "X-Content-Type-Options:nosniff\r\n\r\n";
        const std::string page_404 =
            "HTTP/1.1 404\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\n"
            "X-Content-Type-Options:nosniff\r\n\r\n";
        // Maps a path back to the text written above; "deep" can stand for the rest because only
        // "sub/page.html" is left among the successful cases.
        auto body = [](std::string_view path) {
            return path == "index.html" ? "app" : path == "404.html" ? "lost" : "deep";
        };
        // A role's page is present exactly when the case gives a path for that role.
        EXPECT_EQ(special.fallback.has_value(), *c.fallback != '\0');
        if (special.fallback) {
            EXPECT_EQ(special.fallback->response, html_200 + body(c.fallback));
        }
        EXPECT_EQ(special.not_found.has_value(), *c.not_found != '\0');
        if (special.not_found) {
            EXPECT_EQ(special.not_found->response, page_404 + body(c.not_found));
        }
        // The files keep their own answers.
        EXPECT_EQ(body_of(index, ""), "app");
        // Being the not-found page does not take "404.html" out of the index: it still answers
        // under its key "404".
        EXPECT_EQ(body_of(index, "404"), "lost");
    }
}

TEST_F(scan_test, load_site_fails_without_static_and_leaves_cwd) {
    site_index index;
    auto entered = load_site(index);
    ASSERT_FALSE(entered.ok());
    EXPECT_EQ(entered.error().reason, os_call_error(ENOENT).reason);
    ASSERT_EQ(entered.error().properties.size(), 1u);
    EXPECT_EQ(entered.error().properties[0].name, "path");
    // Built from the working directory without canonical, which would throw because "static" does
    // not exist yet.
    EXPECT_EQ(entered.error().properties[0].value, (fs::current_path() / "static").string());
    // A failed load must leave the process in the folder where it began.
    EXPECT_EQ(fs::current_path(), root_);

    // The second load finds the name taken by a plain file, so the error changes from ENOENT to
    // ENOTDIR.
    std::ofstream("static") << "a file, not a folder";
    entered = load_site(index);
    ASSERT_FALSE(entered.ok());
    EXPECT_EQ(entered.error().reason, os_call_error(ENOTDIR).reason);
}

// Pages around the threshold and far above it, with the body sizes that
// put their whole responses there.
struct sized_page {
    const char* name;
    // Counts header and body together; body_for subtracts the header to find the body's length.
    std::size_t response_size;
};
// The first two sit one byte apart on either side of the limit, so an off-by-one in the comparison
// moves one of them to the wrong place.
const sized_page sized_pages[] = {
    {"below.bin", memory_file_threshold - 1},
    {"at.bin", memory_file_threshold},
    {"big.bin", 3 * 1024 * 1024 + 7},
    {"small.html", 300},
};

// Sizes the body so that the full response has exactly response_size bytes. For "small.html" the
// header takes 110 bytes, which leaves 190. The wanted size must exceed the header, since the
// subtraction is unsigned and would wrap.
std::string body_for(const sized_page& p) {
    std::size_t header = format_response(content_headers_for_name(site_key(p.name)), "").size();
    std::string body(p.response_size - header, '\0');
    // Each letter comes three times and the pattern repeats every 78 bytes, so most shifts within
    // a page show. The distinct first and last bytes reveal a page cut or moved at its edges.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i / 3) % 26);
    body.front() = '<';
    body.back() = '>';
    return body;
}

TEST_F(scan_test, pages_from_the_threshold_share_one_memory_file_the_rest_stay_in_memory) {
    for (const auto& p : sized_pages) write(p.name, body_for(p));
    for (bool memory_files : {true, false}) {
        SCOPED_TRACE(memory_files ? "memory files" : "memory files off");
        fs::current_path(root_);
        site_index index;
        site_rules rules;
        rules.memory_files = memory_files;
        ASSERT_TRUE(load_site(index, rules).ok());
        // Collects the addresses of the descriptor objects: pages that share a file point to the
        // same one, so "at.bin" and "big.bin" add a single element.
        std::set<const unique_fd*> files;
        for (const auto& p : sized_pages) {
            SCOPED_TRACE(p.name);
            std::string key = site_key(p.name);
            std::string expected = format_response(content_headers_for_name(key), body_for(p));
            // Confirms that body_for hit the planned size; otherwise the pages would not lie where
            // the threshold cases need them.
            ASSERT_EQ(expected.size(), p.response_size);
            // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of page text.
            EXPECT_TRUE(response_of(index, key) == expected);
            const stored_page& page = *site_index_find(index, key);
            bool in_file = memory_files && p.response_size >= memory_file_threshold;
            EXPECT_EQ(page.in_memory_file(), in_file);
            // Nothing kept twice.
            if (in_file) {
                // Capacity is checked and not size, because a cleared string can still hold on to
                // its old buffer.
                EXPECT_EQ(page.response.capacity(), std::string().capacity());
                files.insert(page.in_file.file.get());
            }
        }
        EXPECT_EQ(files.size(), memory_files ? 1u : 0u);
    }
}

// A filter that makes memfd_create fail with `error`, as a kernel without
// the call (ENOSYS) or a sandbox's filter (EPERM) does. False where filters
// cannot be set (an emulator passes none on).
bool refuse_memory_files(int error) {
    // Loads the system call's number and compares it with memfd_create. On a match it goes on to
    // the next line, which returns the error without running the call; otherwise it jumps over one
    // line and allows the call. The mask keeps the error within the 16 bits that the return value
    // has for it.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_memfd_create, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & 0xffff)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // The first call must come before the second: without extra privileges the kernel accepts a
    // filter only from a process that has given up gaining new ones. Neither setting can be
    // undone, so this must run in a process that is about to end.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// In a child process, whose filter goes with it: every page is stored in
// memory, byte for byte, and the scan succeeds.
TEST_F(scan_test, where_the_system_refuses_memory_files_every_page_stays_in_memory) {
    for (const auto& p : sized_pages) write(p.name, body_for(p));
    // Lies apart from the codes 0 to 3 used below, so a system without filters is not mistaken for
    // a failed check.
    constexpr int no_filters = 77;
    for (int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(error);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit on every path. Returning would run the fixture's TearDown
        // and delete the folder the parent still uses. Its code tells the parent what went wrong:
        // 1 for a failed load, 2 for a page in a memory file, 3 for wrong bytes.
        if (child == 0) {
            if (!refuse_memory_files(error)) _exit(no_filters);
            site_index index;
            if (!load_site(index).ok()) _exit(1);
            for (const auto& p : sized_pages) {
                std::string key = site_key(p.name);
                if (site_index_find(index, key)->in_memory_file()) _exit(2);
                if (response_of(index, key) !=
                    format_response(content_headers_for_name(key), body_for(p)))
                    _exit(3);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit code, so this has to hold before the code is
        // read.
        ASSERT_TRUE(WIFEXITED(status));
        // The skip returns from the test at once, so the second error is not tried either.
        if (WEXITSTATUS(status) == no_filters) GTEST_SKIP() << "no system call filters here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
        fs::current_path(root_);
    }
}

}  // namespace
