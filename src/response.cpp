/*
 * Builds complete HTTP responses as strings and picks the type and cache fields a name is served
 * with. A name's extension is looked up in constant tables, which gives a content_headers;
 * append_header_fields writes that between a status line and the blank line, and the body follows
 * directly. The two redirects write their own heads around an escaped Location. No state is kept
 * between calls.
 */
#include "response.h"

namespace {

// The pieces join without separators: each value follows its colon directly, and the piece after
// it opens with the line break that ends it.
constexpr std::string_view status_and_type = "HTTP/1.1 200\r\nContent-Type:";
constexpr std::string_view refusal_status_and_type = "HTTP/1.1 403\r\nContent-Type:";
constexpr std::string_view charset = ";charset=utf-8";
constexpr std::string_view cache_field = "\r\nCache-Control:";
// This closes the head, so it must be appended last. No length is sent, and in HTTP/1.1 such a
// body runs until the connection closes.
constexpr std::string_view nosniff_and_blank_line = "\r\nX-Content-Type-Options:nosniff\r\n\r\n";

constexpr std::string_view redirect_status_and_location = "HTTP/1.1 301\r\nLocation:/";
// Browsers may cache a 301 by default; no-cache makes them ask again before reusing it.
constexpr std::string_view redirect_end = "\r\nCache-Control:no-cache\r\n\r\n";

constexpr std::string_view handover_status_and_location = "HTTP/1.1 303\r\nLocation:/";
constexpr std::string_view handover_cookie = "\r\nSet-Cookie:";
// The cookie has no expiry, so it lasts for the browser's session. Since this response carries the
// key, no-store keeps it out of caches.
constexpr std::string_view handover_end =
    "; Path=/; HttpOnly; SameSite=Strict\r\nCache-Control:no-store\r\n\r\n";

void append_header_fields(std::string& out, std::string_view status_line, content_headers headers) {
    out.append(status_line);
    out.append(headers.content_type);
    if (headers.with_charset) out.append(charset);
    out.append(cache_field);
    out.append(headers.cache_control);
    out.append(nosniff_and_blank_line);
}

}  // namespace

// Takes all that follows the last dot, slashes included: "a.b/c" gives "b/c", which matches no
// row. "notes." gives an empty extension, which is not the same as none: only a target without a
// dot is taken for a page.
std::optional<std::string_view> target_extension(std::string_view target) {
    std::size_t dot = target.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return target.substr(dot + 1);
}

namespace {

// The types browsers insist on, for every site. Browsers check these types
// under nosniff: without them an SVG <img> stays broken and module scripts,
// JSON modules and streamed WebAssembly are refused. Pages are revalidated
// at every load; the rest is kept a year.
constexpr type_row basic_rows[] = {
    {"html", "text/html", true, "no-cache"},
    {"js", "text/javascript"},
    {"css", "text/css"},
    {"svg", "image/svg+xml"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    // Streamed WebAssembly compilation wants the field to be exactly
    // "application/wasm": Chromium refuses it with a charset parameter.
    {"wasm", "application/wasm", false},
};

// The common types of web sites besides (type_table::web), so that text,
// feeds, documents and manifests are shown or used rather than downloaded.
// Text has its charset; binary formats have none.
constexpr type_row web_rows[] = {
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"md", "text/markdown"},
    {"xml", "application/xml"},
    {"rss", "application/rss+xml"},
    {"atom", "application/atom+xml"},
    {"webmanifest", "application/manifest+json"},
    {"map", "application/json"},
    {"pdf", "application/pdf", false},
    {"png", "image/png", false},
    {"jpg", "image/jpeg", false},
    {"jpeg", "image/jpeg", false},
    {"gif", "image/gif", false},
    {"webp", "image/webp", false},
    {"avif", "image/avif", false},
    {"ico", "image/x-icon", false},
    {"bmp", "image/bmp", false},
    {"woff", "font/woff", false},
    {"woff2", "font/woff2", false},
    {"ttf", "font/ttf", false},
    {"otf", "font/otf", false},
    {"mp3", "audio/mpeg", false},
    {"wav", "audio/wav", false},
    {"ogg", "audio/ogg", false},
    {"oga", "audio/ogg", false},
    {"m4a", "audio/mp4", false},
    {"mp4", "video/mp4", false},
    {"webm", "video/webm", false},
    {"ogv", "video/ogg", false},
    {"zip", "application/zip", false},
};

// What every extension that no row of the table in use names is sent as.
constexpr type_row other_row = {"", "application/octet-stream"};

// The match is exact, so "PNG" does not find "png". The result points into the table, or is null.
const type_row* find_row(std::span<const type_row> rows, std::string_view extension) {
    for (const type_row& row : rows) {
        if (row.extension == extension) return &row;
    }
    return nullptr;
}

}  // namespace

// For the web table these are only the added rows; the lookup below tries the basic ones as well.
std::span<const type_row> type_rows(type_table table) {
    if (table == type_table::web) return web_rows;
    return basic_rows;
}

content_headers content_headers_for_extension(std::optional<std::string_view> extension,
                                              content_rules rules) {
    // A target without a "." is a page.
    std::string_view wanted = extension ? *extension : std::string_view("html");
    const type_row* row = find_row(basic_rows, wanted);
    // Basic rows are tried first, so a web row repeating one of their extensions would never be
    // reached.
    if (!row && rules.types == type_table::web) row = find_row(web_rows, wanted);
    if (!row) row = &other_row;
    content_headers headers{row->type, row->cache_control, row->with_charset};
    // This replaces the row's own value, the fallback row's included.
    if (rules.cache == cache_rule::revalidate) headers.cache_control = "no-cache";
    return headers;
}

content_headers content_headers_for_name(std::string_view name, content_rules rules) {
    return content_headers_for_extension(target_extension(name), rules);
}

content_headers content_headers_for_stored_file(std::string_view path, std::string_view key,
                                                content_rules rules) {
    // The file's path decides before the key does: "v1.2/index.html" stored under the key "v1.2"
    // would otherwise have the extension "2" and go out as application/octet-stream.
    if (path.ends_with(".html")) return content_headers_for_extension("html", rules);
    return content_headers_for_name(key, rules);
}

void append_response_header(std::string& out, content_headers headers) {
    append_header_fields(out, status_and_type, headers);
}

std::string format_response(content_headers headers, std::string_view body) {
    std::string response;
    // The sum counts the charset even when it is left out, so the appends below never need to grow
    // the string.
    response.reserve(status_and_type.size() + charset.size() + cache_field.size() +
                     nosniff_and_blank_line.size() + headers.content_type.size() +
                     headers.cache_control.size() + body.size());
    append_response_header(response, headers);
    response.append(body);
    return response;
}

std::string format_refusal(std::string_view text) {
    std::string response;
    append_header_fields(response, refusal_status_and_type, {"text/plain", "no-cache"});
    response.append(text);
    return response;
}

namespace {

// The byte is unsigned so that both halves index the digits from 0 to 15: 0x5C becomes "%5C".
void append_percent_encoded(std::string& out, unsigned char byte) {
    constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0xf];
}

// Space counts as well, as it may not stand in a URL. A raw CR or LF would end the Location field
// early. Bytes from 0x80 up do not count, so UTF-8 text passes unchanged.
bool is_control(unsigned char byte) {
    return byte <= 0x20 || byte == 0x7f;
}

}  // namespace

// The path is taken as decoded text, so a "%", "?" or "#" in it is escaped to remain part of the
// path: "50% a" with the query "?x=1" gives "/50%25%20a/?x=1". A backslash is escaped because
// browsers read it as a slash.
std::string format_folder_redirect(std::string_view path, std::string_view query) {
    std::string response(redirect_status_and_location);
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (is_control(byte) || c == '\\' || c == '%' || c == '?' || c == '#')
            append_percent_encoded(response, byte);
        else
            response += c;
    }
    response += '/';
    // The query comes with its own "?" and is still encoded, so its "%" stays; escaping it again
    // would turn "%20" into "%2520".
    for (char c : query) {
        auto byte = static_cast<unsigned char>(c);
        if (is_control(byte))
            append_percent_encoded(response, byte);
        else
            response += c;
    }
    response.append(redirect_end);
    return response;
}

// The target keeps its "%" and "?" because it is still in its encoded form, query included.
// Leading slashes are dropped since the Location already begins with one: "/x/a" would give
// "//x/a", which a browser reads as path "/a" on host "x".
std::string format_key_handover(std::string_view target, std::string_view cookie_name,
                                std::string_view key) {
    std::string response(handover_status_and_location);
    while (target.starts_with('/')) target.remove_prefix(1);
    for (char c : target) {
        auto byte = static_cast<unsigned char>(c);
        if (is_control(byte) || c == '\\')
            append_percent_encoded(response, byte);
        else
            response += c;
    }
    // The name and key are written unescaped, so both must already be valid cookie text, without a
    // ";" or line break.
    response.append(handover_cookie);
    response.append(cookie_name);
    response += '=';
    response.append(key);
    response.append(handover_end);
    return response;
}
