// The Studio identity file reader on any file content, for two ports.
//
// A key is read only from valid UTF-8 naming the product "tovan-studio" and the port, and is
// 64 lower-case hex digits that stand in the text as its "key" value. When the file is compact
// JSON without escapes, the reader agrees with a JSON parser: it gives the key exactly when
// the object's "product", "port" and "key" members say so, and an identity written by the
// JSON writer is always read back.

#include "sidecar/studio_identity.h"
#include "base/json.h"
#include "base/text.h"
#include "tests/fuzz/fuzz_check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using tovan::fuzz::printable;

constexpr std::uint16_t ports[] = {4317, 17};

const std::filesystem::path& data_folder()
{
    static const std::filesystem::path folder = [] {
        std::string made = (std::filesystem::temp_directory_path() / "tovan-fuzz-identity-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(made.data()) != nullptr, "cannot make a data folder");
        std::filesystem::create_directory(std::filesystem::path(made) / "studio-identity");
        return std::filesystem::path(made);
    }();
    return folder;
}

void write_private(const std::filesystem::path& path, std::string_view content)
{
    // A fresh file each time: rewriting one in place makes some file systems flush it on close.
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0, "cannot write " + path.string());
    FUZZ_CHECK(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), path.string());
    ::close(fd);
}

bool is_lower_hex_key(std::string_view key)
{
    if (key.size() != 64) return false;
    for (char c : key) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The first "port": in the text is followed by digits with the port's value (leading zeros
// allowed: they cannot make another port).
bool names_port(std::string_view text, std::uint16_t port)
{
    constexpr std::string_view pattern = "\"port\":";
    auto at = text.find(pattern);
    if (at == std::string_view::npos) return false;
    std::string_view digits = text.substr(at + pattern.size());
    digits = digits.substr(0, digits.find_first_not_of("0123456789"));
    digits = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    return !text.substr(at + pattern.size()).empty() && digits == std::to_string(port);
}

// What a JSON parser reads from a compact identity object.
std::optional<std::string> parsed_key(const nlohmann::ordered_json& document, std::uint16_t port)
{
    if (!document.is_object()) return std::nullopt;
    auto product = document.find("product");
    auto named_port = document.find("port");
    auto key = document.find("key");
    if (product == document.end() || key == document.end() || named_port == document.end()) return std::nullopt;
    if (*product != "tovan-studio" || !named_port->is_number_unsigned() || *named_port != port) return std::nullopt;
    if (!key->is_string() || !is_lower_hex_key(key->get<std::string>())) return std::nullopt;
    return key->get<std::string>();
}

// Whether members of nested values could stand in for the object's own: the reader searches
// the whole text, a JSON parser only the top level.
bool is_flat(const nlohmann::ordered_json& document)
{
    for (const auto& member : document) {
        if (member.is_structured()) return false;
    }
    return true;
}

void check_identity(std::string_view content, std::uint16_t port)
{
    auto path = tovan::studio_identity_path(data_folder(), port);
    write_private(path, content);
    auto key = tovan::read_studio_key(data_folder(), port);
    auto context = [&] {
        return "identity " + printable(content) + " for port " + std::to_string(port) +
               (key ? " gave " + printable(*key) : " gave nothing");
    };
    if (key) {
        FUZZ_CHECK(tovan::is_valid_utf8(content), context());
        FUZZ_CHECK(is_lower_hex_key(*key), context());
        FUZZ_CHECK(content.find("\"key\":\"" + *key + "\"") != std::string_view::npos, context());
        FUZZ_CHECK(content.find("\"product\":\"tovan-studio\"") != std::string_view::npos, context());
        FUZZ_CHECK(names_port(content, port), context());
    }

    nlohmann::ordered_json document;
    bool plain = content.find('\\') == std::string_view::npos;
    if (!plain || !tovan::fuzz::is_compact_json(content, document) || !document.is_object() || !is_flat(document))
        return;
    auto expected = parsed_key(document, port);
    FUZZ_CHECK(key == expected,
               context() + " but a JSON parser reads " + (expected ? printable(*expected) : "nothing"));
}

// The identity as the Studio writes it, with the key from the input, is always read back.
void check_written_identity(std::string_view input)
{
    static const std::string digits = "0123456789abcdef";
    std::string key;
    for (std::size_t i = 0; i < 64; ++i) {
        auto byte = i < input.size() ? static_cast<unsigned char>(input[i]) : 0u;
        key += digits[byte % digits.size()];
    }
    nlohmann::ordered_json identity = {{"product", "tovan-studio"}, {"port", ports[0]}, {"key", key}};
    std::string written = tovan::to_json_text(identity);
    write_private(tovan::studio_identity_path(data_folder(), ports[0]), written);
    auto read = tovan::read_studio_key(data_folder(), ports[0]);
    FUZZ_CHECK(read == key, "identity " + printable(written) + " not read back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view content = tovan::fuzz::as_text(data, size);
    for (std::uint16_t port : ports) check_identity(content, port);
    check_written_identity(content);
    return 0;
}
