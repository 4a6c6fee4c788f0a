// The two kinds of response the server sends, and how a target's extension
// chooses Content-Type and Cache-Control.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

struct content_headers {
    std::string_view content_type;
    std::string_view cache_control;
    // Whether ";charset=utf-8" follows the type in the Content-Type field.
    bool with_charset = true;
};

inline constexpr std::string_view not_found_response = "HTTP/1.1 404\r\n\r\n";
// The answer to a request whose route failed (route_error_mode::answer): like
// the 404, no field and no body, so that nothing of the failure reaches the
// client; the record tells it.
inline constexpr std::string_view route_failed_response = "HTTP/1.1 500\r\n\r\n";

// The header of a 404 whose body is the site's own not-found page.
inline constexpr std::string_view not_found_page_header =
    "HTTP/1.1 404\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\n"
    "X-Content-Type-Options:nosniff\r\n\r\n";

// How long clients may keep what they were sent: the table's rule (a year,
// immutable, for all but pages), or for every answer "no-cache", so that an
// edit shows at the next load.
enum class cache_rule { immutable, revalidate };

// Which table of types the extensions are looked up in: the few that
// browsers insist on, or those with the common web types besides.
enum class type_table { basic, web };

struct content_rules {
    cache_rule cache = cache_rule::immutable;
    type_table types = type_table::basic;
};

// The Cache-Control of every type but the page's: kept a year, unchanged.
inline constexpr std::string_view long_lived = "max-age=31536000,immutable";

// One row of a table of types: the extension (compared exactly, case
// included) and what it is sent as.
struct type_row {
    std::string_view extension;
    std::string_view type;
    bool with_charset = true;  // ";charset=utf-8" after the type
    std::string_view cache_control = long_lived;
};

// The rows a table adds: type_table::basic's are in force in every table,
// type_table::web's only in its own. The docs' tables of types
// (docs/serving.md) and the tests' copy are held to these by a test.
std::span<const type_row> type_rows(type_table table);

// The 301 that sends a folder's address asked without its slash ("blog") to
// "/blog/", the query kept after it. In `path`, the decoded path
// (percent_decode), control bytes, backslashes, "%", "?" and "#" are
// percent-encoded, so that no stored name can end the field or make the
// location another host's (a browser reads "/" and a backslash as "//") and
// a folder named "100%" or "a#b" is reached again; other bytes go as they
// are. In `query` ("" or "?..."), only control bytes are.
std::string format_folder_redirect(std::string_view path, std::string_view query = {});

// The 303 that hands the key over: it sets the cookie `cookie_name`=`key`
// for every path of the host, sent by the browser only with its own
// requests (SameSite=Strict) and never shown to the page's scripts
// (HttpOnly), and sends the browser on to `target` (a request target
// without its leading "/", the key's parameter taken out of its query).
// The leading slashes of the target's path are dropped and control bytes
// and backslashes percent-encoded, so that the location is always this
// host's; the rest goes as it came, already encoded. Never stored.
std::string format_key_handover(std::string_view target, std::string_view cookie_name,
                                std::string_view key);

// The text after the last "." of `target` (possibly empty), or nothing when
// the target has no ".".
std::optional<std::string_view> target_extension(std::string_view target);

// Content-Type and Cache-Control for an extension (nothing: no extension).
content_headers content_headers_for_extension(std::optional<std::string_view> extension,
                                              content_rules rules = {});

// The headers for what names a response: a site key, or the route pattern
// that matched. Shorthand for content_headers_for_extension(target_extension(name)).
content_headers content_headers_for_name(std::string_view name, content_rules rules = {});

// The headers of the file stored from `path` under `key` (site_key): a page
// stored from a ".html" file is HTML under any key ("struct.Vec.html",
// "v1.2/notes.html"); any other file takes them from its key, as a route
// does from its pattern.
content_headers content_headers_for_stored_file(std::string_view path, std::string_view key,
                                                content_rules rules = {});

// Appends the header part of a 200 response, up to and including the blank line.
void append_response_header(std::string& out, content_headers headers);

// The whole 200 response: header part, then `body` unchanged.
std::string format_response(content_headers headers, std::string_view body);

// A 403 response: like a 200 one of plain text, not to be cached, with the
// status 403 and `text` as its body.
std::string format_refusal(std::string_view text);
