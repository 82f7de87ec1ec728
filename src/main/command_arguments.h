#pragma once

// The named arguments of one page command, read in the order its command entry lists them, and
// the signature of a command body. Feature code that implements a command includes this header;
// the command table itself is the gateway's (main/gateway.h).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "framework/command.h"

namespace tovan {

enum class ArgType {
    Text,            // a string; absent or null is refused
    OptionalText,    // a string, or none when absent or null
    Boolean,         // true or false; absent or null is refused
    OptionalBoolean, // true or false, or none when absent or null
    Count,           // an integer from 0 to 4294967295
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// The arguments of one call, read by their specs. A body asks only for the keys its entry
// lists, with the type listed; anything else is a programming error and ends the process.
class CommandArguments {
public:
    // Reads the keys in order; the first that fails gives the reader's failure text.
    static Result<CommandArguments> read(std::string_view command, const CommandArgs& args,
                                         std::span<const ArgSpec> specs);

    const std::string& text(std::string_view key) const;
    const std::optional<std::string>& optional_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optional_boolean(std::string_view key) const;
    std::uint32_t count(std::string_view key) const;

private:
    using Value = std::variant<std::string, std::optional<std::string>, bool, std::optional<bool>,
                               std::uint32_t>;

    template <typename T>
    const T& get(std::string_view key) const;

    std::vector<std::pair<std::string_view, Value>> m_values;
};

// A command's body. It runs on the thread its entry names and owns the call while it runs.
using CommandBody = void (*)(CommandCall& call, const CommandArguments& args);

} // namespace tovan
