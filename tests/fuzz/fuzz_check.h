#pragma once

// What the fuzz targets share. A broken invariant ends the process with abort(), which libFuzzer
// reports as a crash and keeps the input that shows it; the message says which invariant broke
// and quotes the values involved.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::fuzz {

// The bytes as a JSON string with everything outside printable ASCII escaped, for messages.
inline std::string printable(std::string_view bytes)
{
    return nlohmann::json(std::string(bytes)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

[[noreturn]] inline void invariant_broken(const char* file, int line, const char* condition, const std::string& detail)
{
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
    if (!detail.empty()) std::fprintf(stderr, "  %s\n", detail.c_str());
    std::abort();
}

// Says which input or value a check is about; called only when a check fails, so that the
// message costs nothing on the way that passes.
using Context = std::function<std::string()>;

// `detail` is evaluated only when the condition fails.
#define FUZZ_CHECK(condition, detail)                                                                                  \
    do {                                                                                                               \
        if (!(condition)) ::tovan::fuzz::invariant_broken(__FILE__, __LINE__, #condition, (detail));                   \
    } while (0)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// The parts of an input separated by `separator`; an input without one is a single part.
inline std::vector<std::string_view> split(std::string_view input, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = input.find(separator);
        parts.push_back(input.substr(0, at));
        if (at == std::string_view::npos) return parts;
        input.remove_prefix(at + 1);
    }
}

inline bool is_one_of(std::string_view text, std::initializer_list<std::string_view> known)
{
    for (std::string_view candidate : known) {
        if (text == candidate) return true;
    }
    return false;
}

// Whether the text is exactly how the JSON writer puts down the value it holds: no white space,
// no escapes that the writer would not use, no duplicate keys. Only for such texts do the
// pattern readers of small compact files promise to agree with a JSON parser. Keys stay in
// their written order.
inline bool is_compact_json(std::string_view text, nlohmann::ordered_json& parsed)
{
    parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return false;
    return parsed.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict) == text;
}

} // namespace tovan::fuzz
