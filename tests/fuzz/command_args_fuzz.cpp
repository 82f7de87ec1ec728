// The command argument reader on any arguments a page can send, for every argument type.
//
// The first byte says how many arguments the command reads (0 to 4) and the next bytes give
// each one's type; their keys are "a", "b", "c" and "d". The rest is the call's payload: JSON
// text when it parses, else raw bytes.
//
// A read that succeeds keeps for each key exactly the value the call sent under it, in the
// type the command reads, and none for an optional key that was absent or null. A read that
// fails names the first key that did not fit, says how, and keeps nothing; every key before it
// would have fitted.

#include "framework/command_args.h"
#include "tests/fuzz/fuzz_check.h"

#include <array>
#include <limits>
#include <string>
#include <vector>

namespace {

using tovan::ArgSpec;
using tovan::ArgType;
using tovan::CommandArgs;
using tovan::fuzz::printable;

constexpr std::string_view command = "fuzzed_command";
constexpr std::array<std::string_view, 4> keys = {"a", "b", "c", "d"};
constexpr std::array<ArgType, 5> types = {ArgType::Text, ArgType::OptionalText, ArgType::Boolean,
                                          ArgType::OptionalBoolean, ArgType::Count};

enum class Fit { Fits, Missing, Bytes, WrongType, OutOfRange };

// Whether the value the call holds under a key fits the type the command reads.
Fit fit(const CommandArgs& args, const ArgSpec& spec)
{
    if (args.is_bytes()) return Fit::Bytes;
    const nlohmann::json& payload = args.json();
    bool present = payload.is_object() && payload.contains(spec.key);
    bool optional = spec.type == ArgType::OptionalText || spec.type == ArgType::OptionalBoolean;
    if (!present) return optional ? Fit::Fits : Fit::Missing;
    const nlohmann::json& value = payload.at(std::string(spec.key));
    if (optional && value.is_null()) return Fit::Fits;
    switch (spec.type) {
    case ArgType::Text:
    case ArgType::OptionalText:
        return value.is_string() ? Fit::Fits : Fit::WrongType;
    case ArgType::Boolean:
    case ArgType::OptionalBoolean:
        return value.is_boolean() ? Fit::Fits : Fit::WrongType;
    case ArgType::Count:
        if (value.is_number_unsigned())
            return value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max() ? Fit::Fits
                                                                                           : Fit::OutOfRange;
        // A signed integer: negative, or zero written as "-0".
        if (value.is_number_integer()) return value.get<std::int64_t>() < 0 ? Fit::OutOfRange : Fit::Fits;
        return Fit::WrongType;
    }
    return Fit::WrongType;
}

std::string expected_detail_start(const ArgSpec& spec, Fit how)
{
    std::string key(spec.key);
    switch (how) {
    case Fit::Missing:
        return "command " + std::string(command) + " missing required key " + key;
    case Fit::Bytes:
        return "command " + std::string(command) + " expected a value for key " + key +
               " but the IPC call used a bytes payload";
    case Fit::WrongType:
        return "invalid type: ";
    case Fit::OutOfRange:
        return "invalid value: ";
    case Fit::Fits:
        break;
    }
    return {};
}

std::string_view expected_type_name(ArgType type)
{
    switch (type) {
    case ArgType::Text:
    case ArgType::OptionalText:
        return ", expected a string";
    case ArgType::Boolean:
    case ArgType::OptionalBoolean:
        return ", expected a boolean";
    case ArgType::Count:
        break;
    }
    return ", expected an integer from 0 to 4294967295";
}

void check_kept(const CommandArgs& args, const ArgSpec& spec, const tovan::fuzz::Context& context)
{
    const nlohmann::json* sent = nullptr;
    if (args.json().is_object() && args.json().contains(spec.key)) sent = &args.json().at(std::string(spec.key));
    bool none = sent == nullptr || sent->is_null();
    switch (spec.type) {
    case ArgType::Text:
        FUZZ_CHECK(args.text(spec.key) == sent->get<std::string>(), context());
        break;
    case ArgType::OptionalText:
        FUZZ_CHECK(none ? !args.optional_text(spec.key) : args.optional_text(spec.key) == sent->get<std::string>(),
                   context());
        break;
    case ArgType::Boolean:
        FUZZ_CHECK(args.boolean(spec.key) == sent->get<bool>(), context());
        break;
    case ArgType::OptionalBoolean:
        FUZZ_CHECK(none ? !args.optional_boolean(spec.key) : args.optional_boolean(spec.key) == sent->get<bool>(),
                   context());
        break;
    case ArgType::Count:
        FUZZ_CHECK(args.count(spec.key) == sent->get<std::int64_t>(), context());
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = tovan::fuzz::as_text(data, size);
    std::vector<ArgSpec> specs;
    std::size_t wanted = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (keys.size() + 1);
    std::size_t used = input.empty() ? 0 : 1;
    for (std::size_t i = 0; i < wanted && used < input.size(); ++i, ++used)
        specs.push_back(ArgSpec{keys[i], types[static_cast<unsigned char>(input[used]) % types.size()]});
    std::string_view payload = input.substr(used);

    nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    CommandArgs args = value.is_discarded()
                           ? CommandArgs::from_bytes(std::vector<std::uint8_t>(payload.begin(), payload.end()))
                           : CommandArgs::from_json(std::move(value));
    auto context = [&] {
        return "payload " + printable(payload) + " read for " + std::to_string(specs.size()) + " keys";
    };
    if (args.is_bytes())
        FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(args.bytes().data()), args.bytes().size()) == payload,
                   context());

    auto read = args.read(command, specs);
    const ArgSpec* first_misfit = nullptr;
    Fit how = Fit::Fits;
    for (const ArgSpec& spec : specs) {
        how = fit(args, spec);
        if (how != Fit::Fits) {
            first_misfit = &spec;
            break;
        }
    }
    if (!first_misfit) {
        FUZZ_CHECK(read.ok(), context() + " refused: " + read.error());
        for (const ArgSpec& spec : specs) check_kept(args, spec, context);
        return 0;
    }
    FUZZ_CHECK(!read.ok(), context() + " read although key " + std::string(first_misfit->key) + " does not fit");
    std::string start = "invalid args `" + std::string(first_misfit->key) + "` for command `" + std::string(command) +
                        "`: " + expected_detail_start(*first_misfit, how);
    FUZZ_CHECK(read.error().starts_with(start),
               context() + " refused with " + printable(read.error()) + ", not " + printable(start));
    if (how == Fit::WrongType || how == Fit::OutOfRange)
        FUZZ_CHECK(read.error().ends_with(expected_type_name(first_misfit->type)),
                   context() + " refused with " + printable(read.error()));
    else
        FUZZ_CHECK(read.error() == start, context() + " refused with " + printable(read.error()));
    return 0;
}
