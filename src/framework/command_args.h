#pragma once

// The arguments of one page command and the one-shot reply that answers it.
//
// Pages send either a JSON value (normally an object keyed by argument name) or raw bytes.
// A command's entry lists the arguments it takes (ArgSpec); `read` turns each into a typed value
// or gives the failure text that the page's promise is rejected with:
//
//   invalid args `<key>` for command `<command>`: <detail>
//
// where <detail> says that the key is missing, that the call carried bytes instead of JSON, or
// how the value's type or range differs from what the command reads. Keys that a command does
// not read are ignored. A JSON value that is not an object has no keys.

#include "base/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovan {

enum class ArgType {
    Text,            // a string; absent or null is refused
    OptionalText,    // a string, or none when absent or null
    Boolean,         // true or false; absent or null is refused
    OptionalBoolean, // true or false, or none when absent or null
    Count,           // an integer from 0 to 4294967295
};

// One named argument of a command, as its command entry lists it.
struct ArgSpec {
    std::string_view key;
    ArgType type;
};

class CommandArgs {
public:
    static CommandArgs from_json(nlohmann::json value);
    static CommandArgs from_bytes(std::vector<std::uint8_t> bytes);

    bool is_bytes() const { return m_is_bytes; }
    // The JSON value; null when the call carried bytes.
    const nlohmann::json& json() const { return m_json; }
    // The byte payload; empty when the call carried JSON.
    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }

    // Reads the keys that `specs` lists, in order, and keeps their values for the accessors
    // below; the first key that fails gives its failure text and nothing is kept.
    Status read(std::string_view command, std::span<const ArgSpec> specs);

    // The values that `read` kept. A body asks only for keys its specs list, with the type
    // listed; anything else is a programming error and ends the process.
    const std::string& text(std::string_view key) const;
    const std::optional<std::string>& optional_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optional_boolean(std::string_view key) const;
    std::uint32_t count(std::string_view key) const;

private:
    using Value = std::variant<std::string, std::optional<std::string>, bool, std::optional<bool>, std::uint32_t>;

    CommandArgs() = default;

    Result<Value> read_key(std::string_view command, const ArgSpec& spec) const;
    Result<std::uint32_t> read_count(std::string_view command, std::string_view key) const;
    // The value under key, null when absent; or the failure text when the key must be present.
    Result<const nlohmann::json*> find(std::string_view command, std::string_view key, bool required) const;
    // The value under key when it has the JSON type `type`; none when the key is optional and
    // absent or null. Otherwise the failure text, naming `expected`.
    template <typename T>
    Result<std::optional<T>> find_typed(std::string_view command, std::string_view key, bool required,
                                        nlohmann::json::value_t type, std::string_view expected) const;
    template <typename T>
    const T& kept(std::string_view key) const;

    nlohmann::json m_json;
    std::vector<std::uint8_t> m_bytes;
    bool m_is_bytes = false;
    std::vector<std::pair<std::string_view, Value>> m_read;
};

// The answer to one command call, given exactly once.
//
// Whoever creates the reply (the bridge) passes the delivery function that carries the answer
// to the page: a JSON value resolves the page's promise, an error text rejects it. The delivery
// runs once, on the thread that answers, or on the thread that drops the last copy of an
// unanswered reply; it must not throw.
//
// Copies share one answer, so a reply may be captured by copyable callbacks: the first resolve
// or reject wins on any thread, and every later attempt is ignored and answers false. When the
// last copy goes away unanswered, the reply rejects with "Command <name> ended without an
// answer." so that the page's promise never hangs.
class CommandReply {
public:
    using Delivery = std::function<void(Result<nlohmann::ordered_json>)>;

    CommandReply(std::string command, Delivery deliver);

    // Each answers true when it gave the answer, false when the reply was already answered.
    bool resolve(nlohmann::ordered_json value);
    bool reject(std::string message);

    bool answered() const;

private:
    struct State;
    bool answer(Result<nlohmann::ordered_json> outcome);

    std::shared_ptr<State> m_state;
};

} // namespace tovan
