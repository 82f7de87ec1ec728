/*
 * Turns the arguments a page sent with a command into typed values, following the command's
 * ArgSpec list, and builds the failure text when they don't fit. `read` passes each spec to
 * `read_key`, which uses `find` and `find_typed` (or `read_count` for counts). The values are kept
 * only when every spec succeeds; the accessors then fetch them by key and type through `kept`.
 * Each copy of a CommandReply shares one State. Its atomic flag lets the first answer win on any
 * thread, and its destructor rejects when nobody answered.
 */
#include "framework/command_args.h"

#include "base/fatal.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

namespace tovan {

namespace {

constexpr std::string_view EXPECTED_STRING = "a string";
constexpr std::string_view EXPECTED_BOOLEAN = "a boolean";
constexpr std::string_view EXPECTED_COUNT = "an integer from 0 to 4294967295";

// For example, key "path", command "open" and detail "d" give "invalid args `path` for command
// `open`: d".
Error argument_failure(std::string_view command, std::string_view key, std::string_view detail)
{
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(detail);
    return fail(std::move(text));
}

// How a mismatch names the value that was sent. Scalars are shown encoded as JSON so that a
// page's text cannot make the sentence ambiguous.
std::string describe_value(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
        // Uses the replace error handler so that invalid UTF-8 in a page's string becomes
        // replacement characters instead of making dump throw; the quotes that dump adds delimit
        // the page's text.
        return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
        return "array";
    case nlohmann::json::value_t::object:
        return "object";
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
        break;
    }
    // Binary and discarded values break out of the switch and end here, as does any type the
    // switch doesn't list.
    return "binary data";
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected)
{
    std::string text = "invalid type: " + describe_value(value) + ", expected ";
    return text.append(expected);
}

std::string invalid_value(const nlohmann::json& value, std::string_view expected)
{
    std::string text = "invalid value: " + describe_value(value) + ", expected ";
    return text.append(expected);
}

} // namespace

CommandArgs CommandArgs::from_json(nlohmann::json value)
{
    CommandArgs args;
    args.m_json = std::move(value);
    return args;
}

CommandArgs CommandArgs::from_bytes(std::vector<std::uint8_t> bytes)
{
    CommandArgs args;
    args.m_bytes = std::move(bytes);
    args.m_is_bytes = true;
    return args;
}

Result<const nlohmann::json*> CommandArgs::find(std::string_view command, std::string_view key, bool required) const
{
    // A static null, so `find` can return a pointer that stays valid after it returns when an
    // optional key is missing.
    static const nlohmann::json absent;
    // A bytes payload has no keys, so every key fails, whether required or optional.
    if (m_is_bytes) {
        std::string detail = "command ";
        detail.append(command).append(" expected a value for key ").append(key);
        detail.append(" but the IPC call used a bytes payload");
        return argument_failure(command, key, detail);
    }
    // A JSON value that is not an object (an array, a number) falls through as if the key were
    // absent.
    if (m_json.is_object()) {
        auto it = m_json.find(key);
        if (it != m_json.end()) return &*it;
    }
    if (required) {
        std::string detail = "command ";
        detail.append(command).append(" missing required key ").append(key);
        return argument_failure(command, key, detail);
    }
    return &absent;
}

template <typename T>
Result<std::optional<T>> CommandArgs::find_typed(std::string_view command, std::string_view key, bool required,
                                                 nlohmann::json::value_t type, std::string_view expected) const
{
    auto found = find(command, key, required);
    if (!found) return Error{found.error()};
    const nlohmann::json& value = **found;
    // For optional keys, absent and explicit null both become none. For required keys, null fails
    // the type check below; {"path": null} read as Text gives "invalid type: null, expected a
    // string".
    if (!required && value.is_null()) return std::optional<T>{};
    if (value.type() != type) return argument_failure(command, key, invalid_type(value, expected));
    return std::optional<T>{value.get<T>()};
}

Result<CommandArgs::Value> CommandArgs::read_key(std::string_view command, const ArgSpec& spec) const
{
    using json_type = nlohmann::json::value_t;
    // Wraps the optional kinds' Result<optional<T>> into a Value and keeps the optional. The
    // required kinds below unwrap with ** instead, since find_typed with required true never
    // answers none.
    auto value = [](auto result) -> Result<Value> {
        if (!result) return Error{result.error()};
        return Value{std::move(result).value()};
    };
    switch (spec.type) {
    case ArgType::Text: {
        auto found = find_typed<std::string>(command, spec.key, true, json_type::string, EXPECTED_STRING);
        if (!found) return Error{found.error()};
        return Value{std::move(**found)};
    }
    case ArgType::OptionalText:
        return value(find_typed<std::string>(command, spec.key, false, json_type::string, EXPECTED_STRING));
    case ArgType::Boolean: {
        auto found = find_typed<bool>(command, spec.key, true, json_type::boolean, EXPECTED_BOOLEAN);
        if (!found) return Error{found.error()};
        return Value{**found};
    }
    case ArgType::OptionalBoolean:
        return value(find_typed<bool>(command, spec.key, false, json_type::boolean, EXPECTED_BOOLEAN));
    case ArgType::Count:
        return value(read_count(command, spec.key));
    }
    // Reached only with an ArgType value outside the listed enumerators.
    return argument_failure(command, spec.key, "unknown argument type");
}

Result<std::uint32_t> CommandArgs::read_count(std::string_view command, std::string_view key) const
{
    auto found = find(command, key, true);
    if (!found) return Error{found.error()};
    const nlohmann::json& value = **found;
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // nlohmann parses non-negative integers as number_unsigned and negative ones as
    // number_integer, so both are checked. 4294967296 and -1 fail as invalid values; 3.0 is
    // number_float and fails as an invalid type.
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > max) return argument_failure(command, key, invalid_value(value, EXPECTED_COUNT));
        return static_cast<std::uint32_t>(number);
    }
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        // The sign is tested first, so the cast to uint64 only sees non-negative numbers.
        if (number < 0 || static_cast<std::uint64_t>(number) > max)
            return argument_failure(command, key, invalid_value(value, EXPECTED_COUNT));
        return static_cast<std::uint32_t>(number);
    }
    return argument_failure(command, key, invalid_type(value, EXPECTED_COUNT));
}

Status CommandArgs::read(std::string_view command, std::span<const ArgSpec> specs)
{
    // Values are collected locally and moved into m_read only after every spec succeeded. A
    // failure returns before that, leaving m_read as it was (empty on a fresh CommandArgs).
    std::vector<std::pair<std::string_view, Value>> values;
    for (const ArgSpec& spec : specs) {
        Result<Value> value = read_key(command, spec);
        if (!value) return fail(value.error());
        // The kept key is the spec's string_view, so the text it views must outlive every later
        // accessor call.
        values.emplace_back(spec.key, std::move(value).value());
    }
    m_read = std::move(values);
    return {};
}

template <typename T>
const T& CommandArgs::kept(std::string_view key) const
{
    // Linear search; when specs list a key twice, the first kept value is returned.
    auto found = std::find_if(m_read.begin(), m_read.end(), [&](const auto& value) { return value.first == key; });
    // The stored alternative must match exactly: count() on a key read as Text ends the process.
    if (found == m_read.end() || !std::holds_alternative<T>(found->second))
        fatal_error("a command body asked for the argument " + std::string(key) +
                    ", which its entry does not list as such");
    return std::get<T>(found->second);
}

const std::string& CommandArgs::text(std::string_view key) const { return kept<std::string>(key); }

const std::optional<std::string>& CommandArgs::optional_text(std::string_view key) const
{
    return kept<std::optional<std::string>>(key);
}

bool CommandArgs::boolean(std::string_view key) const { return kept<bool>(key); }

std::optional<bool> CommandArgs::optional_boolean(std::string_view key) const { return kept<std::optional<bool>>(key); }

std::uint32_t CommandArgs::count(std::string_view key) const { return kept<std::uint32_t>(key); }

// The shared answer of all copies of one reply. Destroying it unanswered is the last copy
// going away, which rejects so the page is never left waiting.
struct CommandReply::State {
    std::string command;
    Delivery deliver;
    std::atomic<bool> answered{false};

    bool answer(Result<nlohmann::ordered_json> outcome)
    {
        // exchange lets exactly one caller across threads through; every later answer returns
        // false without delivering.
        if (answered.exchange(true, std::memory_order_acq_rel)) return false;
        // An empty delivery function just marks the reply answered.
        if (deliver) deliver(std::move(outcome));
        return true;
    }

    ~State()
    {
        // Runs when the last copy drops its shared_ptr, on that copy's thread, so the page's
        // promise is rejected instead of left pending.
        if (!answered.load(std::memory_order_acquire)) answer(fail("Command " + command + " ended without an answer."));
    }
};

CommandReply::CommandReply(std::string command, Delivery deliver) : m_state(std::make_shared<State>())
{
    m_state->command = std::move(command);
    m_state->deliver = std::move(deliver);
}

bool CommandReply::answer(Result<nlohmann::ordered_json> outcome)
{
    // A moved-from reply has a null state and answers false.
    return m_state && m_state->answer(std::move(outcome));
}

bool CommandReply::resolve(nlohmann::ordered_json value) { return answer(std::move(value)); }

bool CommandReply::reject(std::string message) { return answer(fail(std::move(message))); }

// A null state counts as answered, so a moved-from reply reports true.
bool CommandReply::answered() const { return !m_state || m_state->answered.load(std::memory_order_acquire); }

} // namespace tovan
