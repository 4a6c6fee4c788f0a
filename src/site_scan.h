// The site's files, read once at start-up from the folder "static" and kept
// as ready-made responses (site_index.h) under their keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "call_error.h"
#include "page_storage.h"
#include "response.h"
#include "site_index.h"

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
