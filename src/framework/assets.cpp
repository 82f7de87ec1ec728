/*
 * Serves the files compiled into the program and builds the content security policy that goes with
 * each one. serve_asset turns a URL path into a table key, looks the key up, Brotli-decompresses
 * the stored bytes and checks them against the recorded size. It then gathers the table-wide
 * script hashes and the page's own inline-script hashes. When a policy is given, it is split into
 * directives, the hashes are added to script-src, and the policy is joined back into text.
 * mime_type_for_path and is_app_asset_url are separate helpers for the asset origin.
 */
#include "framework/assets.h"

#include "base/url.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tovan {

namespace {

constexpr std::string_view INDEX_PAGE = "/index.html";

// Only these five characters separate tokens when a policy is parsed.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Lowers ASCII letters only, whatever the locale; every other byte, including those above 127,
// passes through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // Strings of different lengths never match, so "js" does not match "json".
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Percent-decodes a URL path; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view path)
{
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // The check needs two more characters after the "%": "%41" becomes "A", while a trailing
        // "%4" or a "%zz" is copied as it is. A decoded "%2F" becomes a real "/", so "a%2Fb" looks
        // up the key "/a/b".
        if (path[i] == '%' && i + 2 < path.size()) {
            int high = hex_value(path[i + 1]);
            int low = hex_value(path[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(path[i]);
    }
    return decoded;
}

std::string table_path(std::string_view url_path)
{
    std::string path = percent_decode(url_path);
    // A path without a leading slash gets one, so "app.js" and "/app.js" name the same entry.
    if (path.empty() || path == "/") return std::string(INDEX_PAGE);
    if (path.front() != '/') path.insert(path.begin(), '/');
    return path;
}

Result<std::vector<std::uint8_t>> decompress(const EmbeddedAsset& asset, std::string_view path)
{
    // decoded_size goes in as the buffer's capacity and comes back as the number of bytes written.
    std::vector<std::uint8_t> bytes(asset.plain_size);
    std::size_t decoded_size = bytes.size();
    auto status =
        BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded_size, bytes.data());
    // A result that fills the buffer exactly could still be cut short; the size recorded at
    // build time is the check that the whole file came out.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.plain_size)
        return fail("The built-in file " + std::string(path) + " is damaged");
    return bytes;
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy)
{
    std::vector<Directive> directives;
    while (!policy.empty()) {
        // find answers npos for the last directive, and min clamps that to the end; the second min
        // keeps remove_prefix within bounds when no ";" follows.
        std::size_t end = std::min(policy.find(';'), policy.size());
        std::string_view part = policy.substr(0, end);
        policy.remove_prefix(std::min(end + 1, policy.size()));
        std::vector<std::string> tokens;
        while (!part.empty()) {
            while (!part.empty() && is_ascii_space(part.front())) part.remove_prefix(1);
            std::size_t length = 0;
            while (length < part.size() && !is_ascii_space(part[length])) ++length;
            if (length) tokens.emplace_back(part.substr(0, length));
            part.remove_prefix(length);
        }
        // Empty parts, such as those from ";;" or a trailing ";", are dropped.
        if (tokens.empty()) continue;
        // The first token is the directive name, kept in its original case; the rest are its
        // sources, in order.
        Directive directive{std::move(tokens.front()), {}};
        directive.sources.assign(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
        directives.push_back(std::move(directive));
    }
    return directives;
}

Directive* find_directive(std::vector<Directive>& directives, std::string_view name)
{
    // Names match without regard to ASCII case, and the first match wins.
    auto it = std::ranges::find_if(
        directives, [&](const Directive& directive) { return equals_ignoring_ascii_case(directive.name, name); });
    return it == directives.end() ? nullptr : &*it;
}

std::string serialize_policy(const std::vector<Directive>& directives)
{
    std::string policy;
    for (const auto& directive : directives) {
        // For example, "default-src  'self';script-src x" comes out as "default-src 'self';
        // script-src x".
        if (!policy.empty()) policy += "; ";
        policy += directive.name;
        for (const auto& source : directive.sources) policy.append(" ").append(source);
    }
    return policy;
}

} // namespace

std::string_view mime_type_for_path(std::string_view path)
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
        {"html", "text/html"},        {"htm", "text/html"},
        {"js", "text/javascript"},    {"mjs", "text/javascript"},
        {"css", "text/css"},          {"json", "application/json"},
        {"txt", "text/plain"},        {"png", "image/png"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},         {"webp", "image/webp"},
        {"svg", "image/svg+xml"},     {"ico", "image/vnd.microsoft.icon"},
        {"woff", "font/woff"},        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},          {"otf", "font/otf"},
        {"wasm", "application/wasm"}, {"map", "application/json"},
    }};
    // When there is no "/", npos + 1 wraps to 0 and the whole path is the name. Only the last dot
    // counts, so "a.tar.gz" gives "gz", which is unknown.
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    std::size_t dot = name.find_last_of('.');
    if (dot != std::string_view::npos) {
        std::string_view extension = name.substr(dot + 1);
        for (const auto& [known, type] : types) {
            if (equals_ignoring_ascii_case(extension, known)) return type;
        }
    }
    return "application/octet-stream";
}

std::string add_script_hashes(std::string_view policy, const std::vector<std::string>& hashes)
{
    std::vector<Directive> directives = parse_policy(policy);
    Directive* scripts = find_directive(directives, "script-src");
    if (!scripts) {
        Directive* fallback = find_directive(directives, "default-src");
        // Even a policy that has neither directive is re-joined here, so its spacing is still
        // normalized.
        if (!fallback) return serialize_policy(directives);
        // The new directive copies default-src's sources so that it keeps what the fallback
        // allowed, and it goes at the end of the policy.
        Directive derived{"script-src", fallback->sources};
        directives.push_back(std::move(derived));
        scripts = &directives.back();
    }
    for (const auto& hash : hashes) {
        // Each hash is checked against the sources as they grow, so a repeated hash in `hashes` is
        // added only once.
        if (std::ranges::find(scripts->sources, hash) == scripts->sources.end()) scripts->sources.push_back(hash);
    }
    return serialize_policy(directives);
}

Result<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view path,
                                std::string_view content_security_policy)
{
    std::string key = table_path(path);
    auto found = table.assets.find(key);
    if (found == table.assets.end()) return fail("There is no built-in file at " + key);
    auto bytes = decompress(found->second, key);
    if (!bytes) return Error{bytes.error()};

    std::vector<std::string> hashes = table.script_hashes;
    // The inline hashes are looked up under the same normalized key, so "/" finds the hashes for
    // "/index.html".
    if (auto page = table.inline_script_hashes.find(key); page != table.inline_script_hashes.end())
        hashes.insert(hashes.end(), page->second.begin(), page->second.end());

    ServedAsset served;
    served.bytes = std::move(*bytes);
    served.mime_type = mime_type_for_path(key);
    // An empty policy leaves the served policy empty rather than building one from the hashes
    // alone.
    if (!content_security_policy.empty())
        served.content_security_policy = add_script_hashes(content_security_policy, hashes);
    return served;
}

bool is_app_asset_url(const Url& url)
{
    return url.scheme() == APP_ASSET_SCHEME && url.hostname() == APP_ASSET_HOST && !url.port_number() &&
           url.username().empty() && url.password().empty();
}

} // namespace tovan
