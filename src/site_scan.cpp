#include "site_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "files.h"
#include "memory_file.h"
#include "response.h"
#include "utf8.h"

namespace {

constexpr std::string_view content_root = "static";

// The site's memory file as the scan fills it: made at the first page that
// goes there, so a site of small pages costs no descriptor.
struct page_file {
    bool usable = true;  // until forced off, or a memory file cannot be made or filled
    std::shared_ptr<const unique_fd> file;
    std::uint64_t size = 0;
};

// Writes `page`'s header (its response so far) and the whole of `source`
// into the memory file, and points the page there. False when that cannot
// be done: the file is cut back to where the page began and takes no more
// pages (what failed, a lack of memory say, would fail again), and the page
// is left as it came, to be stored in memory.
bool place_in_memory_file(page_file& pages, const unique_fd& source, std::size_t expected,
                          stored_page& page) {
    if (!pages.file) {
        result<unique_fd> made = memory_file::create("pocket-serve-pages");
        if (!made.ok()) {
            pages.usable = false;
            return false;
        }
        pages.file = std::make_shared<const unique_fd>(std::move(made).value());
    }
    const unique_fd& file = *pages.file;
    result<void> header = memory_file::append_bytes(file, page.response);
    result<std::uint64_t> body =
        header.ok() ? memory_file::append_file(file, source, expected) : header.error();
    if (!body.ok()) {
        pages.usable = false;
        (void)memory_file::truncate(file, pages.size);
        return false;
    }
    page.in_file = {pages.file, pages.size, page.response.size() + body.value()};
    pages.size += page.in_file.length;
    std::string().swap(page.response);
    return true;
}

// Reads the regular file behind `path` (links followed) into a response led
// by `header`; nothing for what is neither a regular file nor a directory.
result<std::optional<stored_page>> read_page(const std::string& path, std::string_view header,
                                             page_file& pages) {
    unique_fd file = TRY(files::open_for_reading(path));
    struct stat status = TRY(files::file_status(file));
    if (S_ISDIR(status.st_mode)) return os_call_error(EISDIR);  // what reading it reports
    if (!S_ISREG(status.st_mode)) return std::optional<stored_page>();

    stored_page page;
    page.response.assign(header);
    page.body_offset = page.response.size();
    // With 32-bit sizes a file can be too large for any string: report that
    // as the size not fitting, as a 32-bit open does, rather than failing to
    // allocate. No object can be larger than the largest pointer difference,
    // whatever max_size() says: LLVM's C++ library allows a 32-bit string
    // nearly all of the address space, and a 3 GiB file would then pass here
    // and end the process when its allocation fails.
    std::size_t largest = std::min<std::size_t>(page.response.max_size(), PTRDIFF_MAX);
    std::size_t room = largest - page.response.size() - 1;
    if (static_cast<std::uintmax_t>(status.st_size) > room) return os_call_error(EOVERFLOW);
    auto size = static_cast<std::size_t>(status.st_size);
    if (home_for(page.response.size() + std::uint64_t{size}, pages.usable) ==
            page_home::memory_file &&
        place_in_memory_file(pages, file, size, page)) {
        return std::optional<stored_page>(std::move(page));
    }
    // The read reports what went wrong with the file itself, had the copy
    // into the memory file failed for that.
    TRY(files::append_whole_file(file, size, page.response));
    // Only a file that shrank while being read leaves much unused room.
    if (page.response.capacity() - page.response.size() > 4096) page.response.shrink_to_fit();
    return std::optional<stored_page>(std::move(page));
}

// The headers of the 200 response of the file at `path`, stored under `key`.
std::string header_for(const std::string& path, std::string_view key, content_rules rules) {
    std::string header;
    append_response_header(header, content_headers_for_stored_file(path, key, rules));
    return header;
}

// Stores the file at `path` under `key`, and again for each role `rules`
// give it.
result<void> store_file(const std::string& path, std::string key, const site_rules& rules,
                        site_index& index, site_pages& special, page_file& pages) {
    std::string header = header_for(path, key, rules.content);
    std::optional<stored_page> page = TRY(read_page(path, header, pages));
    if (!page) return {};
    index.insert_or_assign(std::move(key), std::move(*page));
    if (path == rules.fallback) special.fallback = TRY(read_page(path, header, pages));
    if (path == rules.not_found)
        special.not_found = TRY(read_page(path, not_found_page_header, pages));
    return {};
}

bool is_special_file(mode_t type) {
    return type == S_IFIFO || type == S_IFSOCK || type == S_IFCHR || type == S_IFBLK;
}

// What every folder of one scan shares.
struct scan {
    site_index& index;
    site_pages& special;
    page_file& pages;
    const site_rules& rules;
    std::string root;  // the content root's absolute path, for failures
};

constexpr std::string_view well_known = ".well-known";

// `done` as it is, or its failure with the absolute path of `below`, the
// file or folder it concerns below the content root ("" for the root).
template <class T>
result<T> naming_path(result<T> done, const scan& site, std::string_view below) {
    if (done.ok()) return done;
    call_error failed = std::move(done).error();
    std::string path = site.root;
    if (!below.empty()) {
        path += '/';
        path.append(below);
    }
    failed.properties.push_back({"path", std::move(path)});
    return failed;
}

// Adds every file below `below`, a folder's path below the content root
// ("" for the root itself), to the scan's index.
result<void> scan_directory(const std::string& below, bool below_well_known, scan& site) {
    files::directory listing =
        TRY(naming_path(files::open_directory(below.empty() ? "." : below), site, below));
    for (;;) {
        std::optional<files::directory_entry> entry =
            TRY(naming_path(files::read_directory(listing), site, below));
        if (!entry) return {};
        std::string_view name = entry->name;
        if (name == "." || name == "..") continue;
        if (find_utf8_fault(name)) continue;
        if (!scan_keeps(name, site.rules, below_well_known)) continue;

        std::string path = below.empty() ? std::string(name) : below + "/" + std::string(name);
        mode_t type = TRY(naming_path(files::entry_type(listing, *entry), site, path));
        if (type == S_IFDIR) {
            TRY(scan_directory(path, below_well_known || name == well_known, site));
        } else if (!is_special_file(type)) {
            std::string key = site.rules.file_addresses ? path : site_key(path);
            TRY(naming_path(
                store_file(path, std::move(key), site.rules, site.index, site.special, site.pages),
                site, path));
        }
    }
}

}  // namespace

bool scan_keeps(std::string_view name, const site_rules& rules, bool below_well_known) {
    return rules.dot_files || below_well_known || !name.starts_with('.') || name == well_known;
}

namespace {

// The refusal of a role's path that names no stored file.
call_error no_such_page(std::string_view option, std::string_view path) {
    return make_call_error(
        status_invalid_arg,
        std::string(option) + " must be the path of a file below static/, not " + quoted(path));
}

}  // namespace

result<site_pages> load_site(site_index& index, const site_rules& rules) {
    result<std::string> here = files::current_directory();
    std::string tried =
        here.ok() ? here.value() + "/" + std::string(content_root) : std::string(content_root);
    if (result<void> entered = files::change_directory(std::string(content_root)); !entered.ok()) {
        call_error failed = std::move(entered).error();
        // The folder it was looked for in is what a user must fix.
        failed.properties.push_back({"path", std::move(tried)});
        return failed;
    }
    page_file pages;
    pages.usable = rules.memory_files;
    site_pages special;
    // The working directory as the system tells it has its links resolved:
    // where "static" is a link (the command's folder mode), a failure names
    // the user's own file, not the link's.
    result<std::string> root = files::current_directory();
    scan site{index, special, pages, rules, root.ok() ? std::move(root).value() : std::move(tried)};
    TRY(scan_directory("", false, site));
    // Sealed, the pages cannot be rewritten through another descriptor of
    // the file (another process of the user can open /proc/PID/fd/N): every
    // answer from it would carry what was written there. A server that
    // cannot seal them does not start.
    if (pages.file) TRY(memory_file::seal(*pages.file));
    if (!rules.fallback.empty() && !special.fallback)
        return no_such_page("fallback", rules.fallback);
    if (!rules.not_found.empty() && !special.not_found)
        return no_such_page("notFound", rules.not_found);
    return special;
}
