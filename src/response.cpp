#include "response.h"

namespace {

constexpr std::string_view status_and_type = "HTTP/1.1 200\r\nContent-Type:";
constexpr std::string_view refusal_status_and_type = "HTTP/1.1 403\r\nContent-Type:";
constexpr std::string_view charset = ";charset=utf-8";
constexpr std::string_view cache_field = "\r\nCache-Control:";
constexpr std::string_view nosniff_and_blank_line = "\r\nX-Content-Type-Options:nosniff\r\n\r\n";

constexpr std::string_view redirect_status_and_location = "HTTP/1.1 301\r\nLocation:/";
constexpr std::string_view redirect_end = "/\r\nCache-Control:no-cache\r\n\r\n";

constexpr std::string_view long_lived = "max-age=31536000,immutable";

void append_header_fields(std::string& out, std::string_view status_line, content_headers headers) {
    out.append(status_line);
    out.append(headers.content_type);
    if (headers.with_charset) out.append(charset);
    out.append(cache_field);
    out.append(headers.cache_control);
    out.append(nosniff_and_blank_line);
}

}  // namespace

std::optional<std::string_view> target_extension(std::string_view target) {
    std::size_t dot = target.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return target.substr(dot + 1);
}

content_headers content_headers_for_extension(std::optional<std::string_view> extension) {
    if (!extension || *extension == "html") return {"text/html", "no-cache"};
    if (*extension == "js") return {"text/javascript", long_lived};
    if (*extension == "css") return {"text/css", long_lived};
    // Browsers check these types under nosniff: without them an SVG <img>
    // stays broken and module scripts, JSON modules and streamed WebAssembly
    // are refused.
    if (*extension == "svg") return {"image/svg+xml", long_lived};
    if (*extension == "mjs") return {"text/javascript", long_lived};
    if (*extension == "json") return {"application/json", long_lived};
    // Streamed WebAssembly compilation wants the field to be exactly
    // "application/wasm": Chromium refuses it with a charset parameter.
    if (*extension == "wasm") return {"application/wasm", long_lived, false};
    return {"application/octet-stream", long_lived};
}

content_headers content_headers_for_name(std::string_view name) {
    return content_headers_for_extension(target_extension(name));
}

content_headers content_headers_for_stored_file(std::string_view path, std::string_view key) {
    if (path.ends_with(".html")) return content_headers_for_extension("html");
    return content_headers_for_name(key);
}

void append_response_header(std::string& out, content_headers headers) {
    append_header_fields(out, status_and_type, headers);
}

std::string format_response(content_headers headers, std::string_view body) {
    std::string response;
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

std::string format_folder_redirect(std::string_view path) {
    constexpr char hex[] = "0123456789ABCDEF";
    std::string response(redirect_status_and_location);
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '\\') {
            response += '%';
            response += hex[byte >> 4];
            response += hex[byte & 0xf];
        } else {
            response += c;
        }
    }
    response.append(redirect_end);
    return response;
}
