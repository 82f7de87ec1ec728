// The decision check's reading of a Studio challenge (`check_decision_challenge`) on any bytes,
// with a fixed identity key for one port, a fixed wall clock and no local authentication service
// (so a challenge that passes every rule passes without a prompt, naming "none").
//
// The input is "<payload>\0<mac>" (without a NUL the mac is empty). It is checked three ways:
// as given, and as a payload that the Studio's key signed, once as it stands and once with the
// bytes hex-encoded (so that the challenge's JSON is what varies).
//
// Nothing passes unless its mac is the HMAC of the payload under the confirm key: a mac from
// the input (which is never that HMAC in practice) is refused as "not from this Studio", and so
// is the good mac of a payload that passes with one digit changed, cut short or in upper case. A signed payload passes
// exactly when its challenge meets every rule, and then the proof is the HMAC of the payload
// and the method; otherwise it is refused with the sentence of the first rule it breaks. A port
// without an identity file refuses everything alike.

#include "confirm/decision_check.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "framework/app.h"
#include "framework/fake/fake_backend.h"
#include "sidecar/studio_identity.h"
#include "tests/fuzz/fuzz_check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

using tovan::DecisionProof;
using tovan::Result;
using tovan::fuzz::printable;

constexpr std::uint16_t port = 4317;
constexpr std::uint16_t port_without_identity = 17;
constexpr std::string_view identity_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

const std::string not_from_studio = "That request isn't from this Studio.";
const std::string not_complete = "That request isn't complete.";
const std::string other_version = "That request is from another version of Tovan.";
const std::string not_a_yes = "Only a yes needs confirming.";
const std::string ran_out = "That request ran out of time. Try again.";
const std::string no_identity = "This Studio has no identity file.";

struct Fixture {
    tovan::ManualClock clock;
    std::filesystem::path studio_folder;
    std::optional<tovan::App> app;
    tovan::ConfirmKey key{};
    std::uint64_t now_ms = 0;
};

Fixture& fixture()
{
    static Fixture* made = [] {
        auto* f = new Fixture;
        std::string folder = (std::filesystem::temp_directory_path() / "tovan-fuzz-decision-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(folder.data()) != nullptr, "cannot make a data folder");
        f->studio_folder = folder;
        std::filesystem::create_directory(f->studio_folder / "studio-identity");
        std::string identity = R"({"product":"tovan-studio","port":)" + std::to_string(port) + R"(,"key":")" +
                               std::string(identity_key) + "\"}";
        auto path = tovan::studio_identity_path(f->studio_folder, port);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        FUZZ_CHECK(fd >= 0, "cannot write " + path.string());
        FUZZ_CHECK(::write(fd, identity.data(), identity.size()) == static_cast<ssize_t>(identity.size()),
                   path.string());
        ::close(fd);

        tovan::AppContext context;
        context.config.product_name = "Tovan";
        context.config.version = "0.1.12";
        context.config.identifier = "app.tovan.fuzz";
        context.package_info.name = "Tovan";
        context.package_info.version = "0.1.12";
        Result<tovan::App> built =
            tovan::AppBuilder().build(std::move(context), std::make_unique<tovan::FakeBackend>());
        FUZZ_CHECK(built.ok(), built ? "" : built.error());
        f->app.emplace(std::move(built).value());

        tovan::ConfirmSettings settings;
        settings.clock = &f->clock;
        settings.host = tovan::HostContext::fixed({{"QMP_DATA_DIR", f->studio_folder.string()}}, std::nullopt);
        settings.spawn_thread = [](const std::string& name, std::function<void()>) {
            FUZZ_CHECK(false, "the check started a thread " + name);
        };
        FUZZ_CHECK(f->app->handle().manage<tovan::DecisionCheck>(std::move(settings)),
                   "the check was registered before");
        f->key = tovan::hmac_sha256(identity_key, tovan::CONFIRM_KEY_LABEL);
        f->now_ms = tovan::unix_time_ms(f->clock);
        return f;
    }();
    return *made;
}

std::string challenge_mac(std::string_view payload)
{
    return tovan::sign_message(fixture().key, {tovan::CHALLENGE_LABEL, payload});
}

bool is_lower_hex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hex_of(std::string_view bytes)
{
    return tovan::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string unhex(std::string_view hex)
{
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        bytes.push_back(static_cast<char>(digit(hex[at]) * 16 + digit(hex[at + 1])));
    }
    return bytes;
}

// What the check must answer for a payload under its good mac: none when it passes, else the
// sentence of the first rule it breaks.
std::optional<std::string> expected_refusal(std::string_view payload)
{
    if (payload.empty() || payload.size() > 8192) return not_from_studio;
    if (payload.size() % 2 != 0 || !is_lower_hex(payload)) return not_from_studio;
    nlohmann::json value = nlohmann::json::parse(unhex(payload), nullptr, false);
    if (value.is_discarded()) return not_complete;
    if (!value.is_object() || !value.contains("v") || !value["v"].is_number_integer() || value["v"] != 1)
        return other_version;
    for (const char* key : {"nonce", "taskId", "requestId", "decision"}) {
        if (!value.contains(key) || !value[key].is_string()) return not_complete;
    }
    if (!value.contains("exp") || !value["exp"].is_number_unsigned()) return not_complete;
    std::string decision = value["decision"];
    if (decision != "allow-once" && decision != "always" && decision != "read-only-always") return not_a_yes;
    auto exp = value["exp"].get<std::uint64_t>();
    if (exp <= fixture().now_ms) return ran_out;
    if (exp - fixture().now_ms > 600000) return not_from_studio;
    return std::nullopt;
}

std::string describe(const Result<DecisionProof>& outcome)
{
    return outcome ? "a proof " + printable(outcome->proof) + " by " + printable(outcome->method)
                   : "the refusal " + printable(outcome.error());
}

Result<DecisionProof> check(std::uint16_t on_port, std::string_view payload, std::string_view mac)
{
    return tovan::check_decision_challenge(fixture().app->handle(), on_port, payload, mac);
}

void expect_refused(std::string_view payload, std::string_view mac, const std::string& sentence, const char* why)
{
    Result<DecisionProof> outcome = check(port, payload, mac);
    FUZZ_CHECK(!outcome.ok() && outcome.error() == sentence, std::string(why) + ": payload " + printable(payload) +
                                                                 " with mac " + printable(mac) + " gave " +
                                                                 describe(outcome));
}

// A payload under a mac taken from the input.
void check_forged(std::string_view payload, std::string_view mac)
{
    if (mac == challenge_mac(payload)) return; // the Studio's own signature: checked as signed
    expect_refused(payload, mac, not_from_studio, "a forged mac");
}

// A payload under its good mac; answers whether it passed.
bool check_signed(std::string_view payload)
{
    Result<DecisionProof> outcome = check(port, payload, challenge_mac(payload));
    std::optional<std::string> refusal = expected_refusal(payload);
    auto context = [&] { return "signed payload " + printable(payload) + " gave " + describe(outcome); };
    if (refusal) {
        FUZZ_CHECK(!outcome.ok() && outcome.error() == *refusal, context() + ", not " + printable(*refusal));
        return false;
    }
    FUZZ_CHECK(outcome.ok(), context() + " though it meets every rule");
    FUZZ_CHECK(outcome->method == "none", context());
    FUZZ_CHECK(outcome->proof == tovan::sign_message(fixture().key, {tovan::PROOF_LABEL, payload, "none"}), context());
    return true;
}

// Every forgery of the good mac of a payload that passes is refused, and so is the good mac on a
// port without identity; `selector` picks the digit that a forgery changes.
void check_forgeries_of(std::string_view payload, std::size_t selector)
{
    std::string mac = challenge_mac(payload);
    std::string changed = mac;
    char& digit = changed[selector % changed.size()];
    digit = digit == '0' ? 'f' : static_cast<char>(digit == 'a' ? '9' : digit - 1);
    expect_refused(payload, changed, not_from_studio, "a mac with one digit changed");
    expect_refused(payload, std::string_view(mac).substr(0, 63), not_from_studio, "a mac cut short");
    std::string upper = mac;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
    if (upper != mac) expect_refused(payload, upper, not_from_studio, "a mac in upper case");
    Result<DecisionProof> elsewhere = check(port_without_identity, payload, mac);
    FUZZ_CHECK(!elsewhere.ok() && elsewhere.error() == no_identity,
               "payload " + printable(payload) + " on a port without identity gave " + describe(elsewhere));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = tovan::fuzz::as_text(data, size);
    std::size_t nul = input.find('\0');
    std::string_view payload = input.substr(0, nul);
    std::string_view mac = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    std::size_t selector = size == 0 ? 0 : data[size - 1];

    std::string hex_payload = hex_of(payload);
    check_forged(payload, mac);
    bool passed = check_signed(payload);
    // A payload that would pass is the one a forger wants; every other one is refused anyway.
    if (check_signed(hex_payload) || passed) check_forgeries_of(passed ? payload : hex_payload, selector);
    return 0;
}
