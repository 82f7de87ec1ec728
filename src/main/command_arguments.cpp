/*
 * Reads a page command's named arguments once, before the body runs, into a list of key and
 * typed-value pairs. Each spec's type picks which argument reader is called, and that reader's
 * result type picks the variant's alternative. read stops at the first key that fails and returns
 * that reader's error. After that, the typed accessors look values up by key and abort the process
 * when the body and the spec disagree.
 */
#include "main/command_arguments.h"

#include <cstdio>
#include <cstdlib>

namespace tovan {
namespace {

// The key is printed with a length because a string_view need not end in a null. The function
// aborts rather than returning an error, since such a mismatch is a programming error.
[[noreturn]] void misused_argument(std::string_view key)
{
    std::fprintf(stderr, "a command body asked for the argument %.*s, which its entry does not list as such\n",
                 static_cast<int>(key.size()), key.data());
    std::abort();
}

} // namespace

Result<CommandArguments> CommandArguments::read(std::string_view command, const CommandArgs& args,
                                                std::span<const ArgSpec> specs)
{
    CommandArguments read;
    for (const ArgSpec& spec : specs) {
        // Turns each reader's Result into a Status, and stores the value under the spec's key only
        // when the read succeeded.
        auto keep = [&](auto result) -> Status {
            if (!result)
                return fail(result.error());
            read.m_values.emplace_back(spec.key, std::move(result).value());
            return {};
        };
        Status kept;
        switch (spec.type) {
        case ArgType::Text:
            kept = keep(args.text(command, spec.key));
            break;
        case ArgType::OptionalText:
            kept = keep(args.optional_text(command, spec.key));
            break;
        case ArgType::Boolean:
            kept = keep(args.boolean(command, spec.key));
            break;
        case ArgType::OptionalBoolean:
            kept = keep(args.optional_boolean(command, spec.key));
            break;
        case ArgType::Count:
            kept = keep(args.count(command, spec.key));
            break;
        }
        // Values read before the failing key are thrown away together with the partly filled
        // object.
        if (!kept)
            return fail(kept.error());
    }
    return read;
}

template <typename T>
const T& CommandArguments::get(std::string_view key) const
{
    // A linear search in which the first entry with the key wins, so a key listed twice in the
    // specs always yields its first value.
    auto found = std::find_if(m_values.begin(), m_values.end(),
                              [&](const auto& value) { return value.first == key; });
    // The stored type must match exactly. For example, a key listed as OptionalText holds
    // std::optional<std::string>, so calling text() on it aborts even when a string is present.
    if (found == m_values.end() || !std::holds_alternative<T>(found->second))
        misused_argument(key);
    return std::get<T>(found->second);
}

const std::string& CommandArguments::text(std::string_view key) const
{
    return get<std::string>(key);
}

const std::optional<std::string>& CommandArguments::optional_text(std::string_view key) const
{
    return get<std::optional<std::string>>(key);
}

bool CommandArguments::boolean(std::string_view key) const
{
    return get<bool>(key);
}

std::optional<bool> CommandArguments::optional_boolean(std::string_view key) const
{
    return get<std::optional<bool>>(key);
}

std::uint32_t CommandArguments::count(std::string_view key) const
{
    return get<std::uint32_t>(key);
}

} // namespace tovan
