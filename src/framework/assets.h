#pragma once

// The built-in pages: files compiled into the program, stored Brotli-compressed, and served on
// the framework's own origin (tovan://localhost/...) with a content security policy that
// allows exactly the compiled-in scripts.
//
// A table is made at build time by the CMake function tovan_embed_assets (cmake/), which runs
// tools/embed_assets over a folder and generates a function returning the table. The table's
// byte spans point into constant data of that generated file, so a table may be copied and
// kept for the life of the process; it is never written after it is made.

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

class Url;

struct EmbeddedAsset {
    std::span<const std::uint8_t> compressed; // Brotli (RFC 7932) data of static storage
    std::size_t plain_size = 0;               // size of the bytes served
};

struct EmbeddedAssetTable {
    // Path within the origin, with its leading "/" ("/index.html"), to the stored file.
    std::map<std::string, EmbeddedAsset, std::less<>> assets;
    // "'sha256-<base64>'" for every script file, computed from the bytes as served.
    std::vector<std::string> script_hashes;
    // Page path to the hashes of the inline scripts that page holds (often none).
    std::map<std::string, std::vector<std::string>, std::less<>> inline_script_hashes;
};

struct ServedAsset {
    std::vector<std::uint8_t> bytes; // decompressed
    std::string mime_type;
    // The policy given to serve_asset with the table's script hashes (and, for a page, its own
    // inline-script hashes) added to script-src; empty when the given policy was empty.
    std::string content_security_policy;
};

// The file at a URL path of the asset origin. The path is percent-decoded; "" and "/" mean
// "/index.html". A path the table does not hold, or stored data that does not decompress to
// its recorded size, is an error.
Result<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view path,
                                std::string_view content_security_policy);

// The MIME type for a path's extension (ASCII case-insensitive); "application/octet-stream"
// for an extension it does not know.
std::string_view mime_type_for_path(std::string_view path);

// The policy with each hash added to script-src once. A policy without script-src gets one
// made from default-src's sources, since the new directive replaces that fallback for scripts;
// a policy with neither restricts no script and is left alone. Directives come out separated
// by "; " with single spaces inside.
std::string add_script_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// The framework's own origin for the built-in pages; the web-view backend registers the scheme.
inline constexpr std::string_view APP_ASSET_SCHEME = "tovan";
inline constexpr std::string_view APP_ASSET_HOST = "localhost";

// True for a URL on the asset origin: scheme "tovan", host exactly "localhost", no port and no
// user name or password. Built-in pages are served nowhere else, so nothing else is one.
bool is_app_asset_url(const Url& url);

} // namespace tovan
