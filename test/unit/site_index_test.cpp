#include "site_index.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(site_key, drops_html_and_names_folders_by_their_index) {
    struct key_case {
        const char* path;
        const char* key;
    };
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

// A temporary folder holding the content tree "static"; the test runs inside
// it and leaves afterwards.
class scan_test : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = fs::current_path();
        char pattern[] = "/tmp/site-index-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::current_path(root_);
    }
    void TearDown() override {
        fs::current_path(previous_);
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
        for (auto& entry :
             fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied))
            if (entry.is_directory() && !entry.is_symlink())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root_);
    }
    // Writes a file below the content tree.
    static void write(const fs::path& path, std::string_view contents) {
        fs::path full = "static" / path;
        fs::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << contents;
    }
    std::string body_of(const site_index& index, std::string_view key) {
        const stored_page* page = site_index_find(index, key);
        return page ? std::string(page->body()) : "<missing>";
    }

    fs::path previous_, root_;
};

TEST_F(scan_test, stores_every_file_under_its_key_as_a_ready_response) {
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
    for (const char* absent : {"blog/", "blog/index.html", "index", "index.html", "Blog"})
        EXPECT_EQ(site_index_find(index, absent), nullptr) << absent;

    const stored_page* css_like = site_index_find(index, "img/logo.png");
    EXPECT_TRUE(css_like->response.starts_with(
        "HTTP/1.1 200\r\nContent-Type:application/octet-stream;charset=utf-8\r\n"
        "Cache-Control:max-age=31536000,immutable\r\n"));
}

TEST_F(scan_test, follows_links_to_files_and_skips_special_files_and_foreign_names) {
    write("real.txt", "target text");
    write("bad\xFFname", "never reachable");
    fs::current_path("static");
    fs::create_symlink("real.txt", "link.txt");
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "sock");
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink("pipe", "pipe-link");
    fs::current_path(root_);

    site_index index;
    result<void> scanned = load_site(index);
    close(sock);
    ASSERT_TRUE(scanned.ok()) << scanned.error().reason;
    EXPECT_EQ(body_of(index, "link.txt"), "target text");
    EXPECT_EQ(body_of(index, "real.txt"), "target text");
    EXPECT_EQ(index.size(), 2u);
}

TEST_F(scan_test, fails_with_the_os_error_of_what_cannot_be_read) {
    struct failure_case {
        const char* name;
        void (*make)();
        int error;
    };
    const failure_case cases[] = {
        {"link to a directory",
         [] {
             fs::create_directory("d");
             fs::create_directory_symlink("d", "dl");
         },
         EISDIR},
        {"dangling link", [] { fs::create_symlink("nowhere", "dangling"); }, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::current_path(root_);
        fs::remove_all("static");
        fs::create_directory("static");
        fs::current_path("static");
        c.make();
        fs::current_path(root_);
        site_index index;
        result<void> scanned = load_site(index);
        ASSERT_FALSE(scanned.ok());
        EXPECT_EQ(scanned.error().status, status_generic_failure);
        EXPECT_EQ(scanned.error().reason, os_call_error(c.error).reason);
    }
}

TEST_F(scan_test, load_site_fails_without_static_and_leaves_cwd) {
    site_index index;
    result<void> entered = load_site(index);
    ASSERT_FALSE(entered.ok());
    EXPECT_EQ(entered.error().reason, os_call_error(ENOENT).reason);
    EXPECT_EQ(fs::current_path(), root_);

    std::ofstream("static") << "a file, not a folder";
    entered = load_site(index);
    ASSERT_FALSE(entered.ok());
    EXPECT_EQ(entered.error().reason, os_call_error(ENOTDIR).reason);
}

}  // namespace
