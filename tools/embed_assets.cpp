// Turns the files of a folder into a compiled-in EmbeddedAssetTable.
//
//   embed_assets --name <function> --folder <dir> --cpp <out.cpp> --header <out.h> <file>...
//
// Each file (a path relative to the folder) is stored Brotli-compressed under "/<file>". Every
// script file (.js, .mjs) adds "'sha256-<base64>'" of its plain bytes to the script hashes, and
// every page (.html, .htm) gets the hashes of its inline scripts, so the served content
// security policy allows exactly these scripts. The generated header declares
// `tovan::EmbeddedAssetTable <function>();`, the generated source defines it.

#include "base/result.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Options {
    std::string name;
    std::string folder;
    std::string cpp_path;
    std::string header_path;
    std::vector<std::string> files;
};

struct StoredFile {
    std::string path; // "/<file>"
    Bytes compressed;
    std::size_t plain_size = 0;
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_extension(std::string_view file)
{
    std::string_view name = file.substr(file.find_last_of('/') + 1);
    std::size_t dot = name.find_last_of('.');
    std::string extension(dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(), ascii_lower);
    return extension;
}

bool is_script(std::string_view file)
{
    auto extension = lower_extension(file);
    return extension == "js" || extension == "mjs";
}

bool is_page(std::string_view file)
{
    auto extension = lower_extension(file);
    return extension == "html" || extension == "htm";
}

bool is_text(std::string_view file)
{
    static const char* const text_extensions[] = {"html", "htm", "js", "mjs", "css", "json", "svg", "txt", "map"};
    auto extension = lower_extension(file);
    return std::ranges::any_of(text_extensions, [&](const char* known) { return extension == known; });
}

bool is_identifier(std::string_view name)
{
    auto word_char = [](char c) {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    return !name.empty() && !(name.front() >= '0' && name.front() <= '9') && std::ranges::all_of(name, word_char);
}

// A file name must stay inside the folder and be written the one way it is looked up.
bool is_plain_relative_path(std::string_view file)
{
    if (file.empty() || file.front() == '/' || file.back() == '/') return false;
    std::size_t start = 0;
    while (start <= file.size()) {
        std::size_t end = std::min(file.find('/', start), file.size());
        std::string_view segment = file.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

Result<Options> parse_options(int argc, char** argv)
{
    Options options;
    std::map<std::string_view, std::string*> flags{{"--name", &options.name},
                                                   {"--folder", &options.folder},
                                                   {"--cpp", &options.cpp_path},
                                                   {"--header", &options.header_path}};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto flag = flags.find(arg);
        if (flag == flags.end()) {
            options.files.emplace_back(arg);
            continue;
        }
        if (i + 1 == argc) return fail("The option " + std::string(arg) + " needs a value");
        *flag->second = argv[++i];
    }
    for (const auto& [flag, value] : flags) {
        if (value->empty()) return fail("The option " + std::string(flag) + " is missing");
    }
    if (!is_identifier(options.name)) return fail("The name " + options.name + " is not a C++ identifier");
    if (options.files.empty()) return fail("No files to embed were given");
    std::set<std::string_view> seen;
    for (const auto& file : options.files) {
        if (!is_plain_relative_path(file))
            return fail("The file name " + file + " is not a plain path inside the folder");
        if (!seen.insert(file).second) return fail("The file " + file + " is named twice");
    }
    return options;
}

Result<Bytes> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("Cannot open " + path);
    Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return fail("Cannot read " + path);
    return bytes;
}

Result<Bytes> compress(const Bytes& plain, bool text)
{
    constexpr int QUALITY = BROTLI_MAX_QUALITY;
    Bytes out(BrotliEncoderMaxCompressedSize(plain.size()));
    if (out.empty()) return fail("The file is too large to compress");
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                               plain.size(), plain.data(), &size, out.data()))
        return fail("Brotli compression failed");
    out.resize(size);
    return out;
}

Result<std::string> script_hash(std::string_view script)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (!EVP_Digest(script.data(), script.size(), digest, &digest_size, EVP_sha256(), nullptr))
        return fail("SHA-256 failed");
    std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
    int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(digest_size));
    base64.resize(static_cast<std::size_t>(written));
    return "'sha256-" + base64 + "'";
}

std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from)
{
    auto found = std::ranges::search(text.substr(std::min(from, text.size())), needle,
                                     [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
    return found.empty() ? std::string_view::npos : static_cast<std::size_t>(found.begin() - text.begin());
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads the attributes of a start tag from just after its name; answers the position after
// the closing ">" (or the end of the page) and whether a src attribute was among them.
std::size_t skip_start_tag(std::string_view page, std::size_t at, bool& has_src)
{
    has_src = false;
    while (at < page.size()) {
        char c = page[at];
        if (c == '>') return at + 1;
        if (is_html_space(c) || c == '/') {
            ++at;
            continue;
        }
        std::size_t name_start = at;
        while (at < page.size() && !is_html_space(page[at]) && page[at] != '/' && page[at] != '>' && page[at] != '=')
            ++at;
        std::string name(page.substr(name_start, at - name_start));
        std::ranges::transform(name, name.begin(), ascii_lower);
        has_src = has_src || name == "src";
        while (at < page.size() && is_html_space(page[at])) ++at;
        if (at == page.size() || page[at] != '=') continue;
        ++at;
        while (at < page.size() && is_html_space(page[at])) ++at;
        if (at < page.size() && (page[at] == '"' || page[at] == '\'')) {
            std::size_t close = page.find(page[at], at + 1);
            at = close == std::string_view::npos ? page.size() : close + 1;
        } else {
            while (at < page.size() && !is_html_space(page[at]) && page[at] != '>') ++at;
        }
    }
    return at;
}

// The text of every script element without a src attribute, as the browser hashes it: the
// raw bytes between the start tag and "</script". Comments are skipped, as the browser does.
std::vector<std::string_view> inline_scripts(std::string_view page)
{
    constexpr std::string_view OPEN = "<script";
    constexpr std::string_view CLOSE = "</script";
    constexpr std::string_view COMMENT_OPEN = "<!--";
    constexpr std::string_view COMMENT_CLOSE = "-->";
    std::vector<std::string_view> scripts;
    std::size_t at = 0;
    while (at < page.size()) {
        std::size_t tag = find_ignoring_case(page, OPEN, at);
        std::size_t comment = page.find(COMMENT_OPEN, at);
        if (comment < tag) {
            std::size_t end = page.find(COMMENT_CLOSE, comment + COMMENT_OPEN.size());
            at = end == std::string_view::npos ? page.size() : end + COMMENT_CLOSE.size();
            continue;
        }
        if (tag == std::string_view::npos) break;
        std::size_t after_name = tag + OPEN.size();
        if (after_name < page.size() && !is_html_space(page[after_name]) && page[after_name] != '>' &&
            page[after_name] != '/') {
            at = after_name; // "<scripts" or the like: another element
            continue;
        }
        bool has_src = false;
        std::size_t body = skip_start_tag(page, after_name, has_src);
        std::size_t end = find_ignoring_case(page, CLOSE, body);
        if (end == std::string_view::npos) end = page.size();
        if (!has_src) scripts.push_back(page.substr(body, end - body));
        at = end;
    }
    return scripts;
}

// The HTML parser turns CR LF and lone CR into LF before a script's text exists, so the
// browser hashes the text in that form.
std::string normalize_newlines(std::string_view text)
{
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            normalized += text[i];
            continue;
        }
        normalized += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
    return normalized;
}

// A C++ string literal for any bytes: printable ASCII as is, everything else as three-digit
// octal escapes, which cannot run into the characters that follow.
std::string cpp_literal(std::string_view text)
{
    std::string literal = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '?' || byte < 0x20 || byte > 0x7e) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            literal += escaped;
        } else {
            literal += c;
        }
    }
    return literal + "\"";
}

std::string_view file_name(std::string_view path) { return path.substr(path.find_last_of('/') + 1); }

std::string header_text(const Options& options)
{
    std::ostringstream out;
    out << "#pragma once\n\n"
        << "// Generated by embed_assets; do not edit.\n\n"
        << "#include \"framework/assets.h\"\n\n"
        << "namespace tovan {\n\n"
        << "EmbeddedAssetTable " << options.name << "();\n\n"
        << "} // namespace tovan\n";
    return out.str();
}

std::string source_text(const Options& options, const std::vector<StoredFile>& files,
                        const std::vector<std::string>& script_hashes,
                        const std::map<std::string, std::vector<std::string>>& inline_hashes)
{
    constexpr int BYTES_PER_LINE = 16;
    std::ostringstream out;
    out << "// Generated by embed_assets; do not edit.\n\n"
        << "#include \"" << file_name(options.header_path) << "\"\n\n"
        << "#include <cstdint>\n\n"
        << "namespace tovan {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "constexpr std::uint8_t file_" << i << "[] = {";
        for (std::size_t b = 0; b < files[i].compressed.size(); ++b)
            out << (b % BYTES_PER_LINE ? " " : "\n    ") << unsigned{files[i].compressed[b]} << ",";
        out << "\n};\n\n";
    }
    out << "} // namespace\n\n"
        << "EmbeddedAssetTable " << options.name << "()\n{\n"
        << "    EmbeddedAssetTable table;\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    table.assets.emplace(" << cpp_literal(files[i].path) << ", EmbeddedAsset{file_" << i << ", "
            << files[i].plain_size << "u});\n";
    }
    for (const auto& hash : script_hashes)
        out << "    table.script_hashes.emplace_back(" << cpp_literal(hash) << ");\n";
    for (const auto& [page, hashes] : inline_hashes) {
        out << "    table.inline_script_hashes[" << cpp_literal(page) << "] = {";
        for (std::size_t h = 0; h < hashes.size(); ++h) out << (h ? ", " : "") << cpp_literal(hashes[h]);
        out << "};\n";
    }
    out << "    return table;\n}\n\n} // namespace tovan\n";
    return out.str();
}

Status write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return fail("Cannot write " + path);
    return {};
}

Status run(const Options& options)
{
    std::vector<StoredFile> files;
    std::vector<std::string> script_hashes;
    std::map<std::string, std::vector<std::string>> inline_hashes;
    for (const auto& file : options.files) {
        auto plain = read_file(options.folder + "/" + file);
        if (!plain) return Error{plain.error()};
        std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
        auto compressed = compress(*plain, is_text(file));
        if (!compressed) return fail(file + ": " + compressed.error());
        std::string path = "/" + file;
        if (is_script(file)) {
            auto hash = script_hash(text);
            if (!hash) return Error{hash.error()};
            script_hashes.push_back(*hash);
        }
        if (is_page(file)) {
            auto& hashes = inline_hashes[path];
            for (std::string_view script : inline_scripts(text)) {
                auto hash = script_hash(normalize_newlines(script));
                if (!hash) return Error{hash.error()};
                hashes.push_back(*hash);
            }
        }
        files.push_back(StoredFile{path, std::move(*compressed), plain->size()});
    }
    if (auto written = write_file(options.header_path, header_text(options)); !written) return written;
    return write_file(options.cpp_path, source_text(options, files, script_hashes, inline_hashes));
}

} // namespace
} // namespace tovan

int main(int argc, char** argv)
{
    auto options = tovan::parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "embed_assets: %s\n", options.error().c_str());
        return 2;
    }
    if (auto status = tovan::run(*options); !status) {
        std::fprintf(stderr, "embed_assets: %s\n", status.error().c_str());
        return 1;
    }
    return 0;
}
