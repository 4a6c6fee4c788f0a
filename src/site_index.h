// The site's files, read once at start-up and kept as ready-made responses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "call_error.h"
#include "page_storage.h"
#include "response.h"
#include "unique_fd.h"

// Where a stored response lies in the site's memory file, which every page
// kept there shares and which closes with the last of them.
struct file_span {
    std::shared_ptr<const unique_fd> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One stored file: the whole 200 response for its key, header and body, in
// `response`, or, for a page large enough (page_storage.h), in the site's
// memory file at `in_file`.
struct stored_page {
    std::string response;
    std::size_t body_offset = 0;
    file_span in_file;

    bool in_memory_file() const { return in_file.file != nullptr; }
    // For a page in `response` only.
    std::string_view body() const { return std::string_view(response).substr(body_offset); }
};

struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

using site_index = std::unordered_map<std::string, stored_page, text_hash, std::equal_to<>>;

// The key of the file at `path` below the content root ("blog/post.html"):
// the path with a final ".html" removed, or only its folder's path when the
// file name ends in "index.html".
std::string site_key(std::string_view path);

// The stored page whose key equals `target` byte for byte, or null.
const stored_page* site_index_find(const site_index& index, std::string_view target);

// How the site is stored and found.
struct site_rules {
    // Each file is stored under its own path ("about.html", "blog/index.html")
    // and found as static servers find files (site_index_answer), not by its
    // key (site_key).
    bool file_addresses = false;
    content_rules content;  // the types and caching of the stored responses
    // Paths below the content root of the pages answered when nothing else
    // is ("index.html", "404.html"); empty: none.
    std::string fallback;
    std::string not_found;
    // false: names beginning with "." are left out at every depth, but for
    // ".well-known" and everything below it (scan_keeps).
    bool dot_files = true;
    // Pages from memory_file_threshold up go into one memory file; where
    // none can be made or filled, they stay in memory like the others.
    bool memory_files = true;
};

// The pages stored for those two roles, besides their files' own answers:
// the fallback's whole 200 response, the not-found page's whole 404 one.
struct site_pages {
    std::optional<stored_page> fallback;
    std::optional<stored_page> not_found;
};

// How a target is answered from the site.
struct site_answer {
    const stored_page* page = nullptr;  // null: no page
    bool to_folder = false;             // redirect to "/<path>/" instead
};

// The answer for `target`. Without file addresses: the page of the key it
// equals. With them, in a site stored by path, for the target's path
// percent-decoded once (percent_decode; a result that is not UTF-8 finds
// nothing), its query left aside: "" and "x/" are only "index.html" and
// "x/index.html"; "x.html" is only that file; "x" is the file "x", else
// "x.html", else a redirect to the folder when "x/index.html" is stored, so
// that the page's relative links resolve below it. `scratch` holds the
// decoded path and the paths tried.
site_answer site_index_answer(const site_index& index, std::string_view target, bool file_addresses,
                              std::string& scratch);

// Whether the scan keeps the entry `name` of a folder; `below_well_known`
// when that folder is a ".well-known" or lies below one.
bool scan_keeps(std::string_view name, const site_rules& rules, bool below_well_known);

// Makes "static" the process working directory and adds every regular file
// below it that `rules` keep to `index`, depth first. Named pipes, sockets and
// device files are skipped, as are entries whose names are not UTF-8 (no
// request target can name them). Fails on the first directory or file that
// cannot be entered, listed or read, and the failure's `path` property names
// it; when "static" cannot be entered the working directory is unchanged and
// the path is the one tried (absolute when the working directory can be
// told); below it, the path is absolute with links resolved up to the folder
// listed, so that it names the user's own folder when "static" is a link.
// Files are stored as `rules` say, and the pages of their roles returned;
// a role's path that names no stored file fails with InvalidArg, after the
// scan (the working directory changed already).
result<site_pages> load_site(site_index& index, const site_rules& rules = {});
