// The site as stored: its files as ready-made responses under their keys,
// and the rules that name a file's key and find the page for a request
// target. The folder scan that fills it is site_scan.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The keys' hash: eight bytes at a time, mixed by multiplication. A key is
// mostly a short path, and this costs a few instructions per eight bytes
// where the standard library's costs some fifty for any key. Only the site's
// own files are stored, so no client chooses what collides.
struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const;
};

using site_index = std::unordered_map<std::string, stored_page, text_hash, std::equal_to<>>;

// The key of the file at `path` below the content root ("blog/post.html"):
// the path with a final ".html" removed, or only its folder's path when the
// file name ends in "index.html".
std::string site_key(std::string_view path);

// The stored page whose key equals `target` byte for byte, or null.
const stored_page* site_index_find(const site_index& index, std::string_view target);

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
