#pragma once

// The conversation with the Studio about decision confirmations, on plain threads of its own:
// a hello every 15 s (and after every change of the setting) says whether confirming is on and
// how the user can be checked; a wait is a long poll whose reply may carry a check; an answer
// thread per check runs the decision check and reports its proof or its outcome.
//
// The threads run as long as the application does. Without an identity file for the port there
// is no confirm key, and nothing is sent. Failures are silent: nothing is logged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "confirm/confirm_messages.h"
#include "framework/app_handle.h"

namespace tovan {

// A check as the Studio hands it out in a wait reply.
struct ConfirmCheck {
    std::string nonce;
    std::string payload;
    std::string mac;
};

// The `check` member of a wait reply, when it is an object with string members nonce, payload
// and mac; none for anything else (a reply that is not JSON included).
std::optional<ConfirmCheck> read_confirm_check(std::string_view reply);

// What the wait thread hands to each answer thread; the key is that of the wait cycle that
// delivered the check.
struct ConfirmCheckTask {
    AppHandle app;
    ConfirmCheck check;
    ConfirmKey key;
    std::uint16_t port = 0;
};

// Builds, signs and posts one hello for the application data folder's setting. Blocks for up to
// one exchange; never on the main thread.
void send_confirm_hello(const AppHandle& app, std::uint16_t port, const std::filesystem::path& app_data_folder);

// Thread bodies. The loops end only when the application has ended.
void confirm_hello_loop(AppHandle app, std::uint16_t port);
void confirm_wait_loop(AppHandle app, std::uint16_t port);
void answer_confirm_check(ConfirmCheckTask task);

// Starts the hello thread, then the wait thread, with the decision check's thread starter.
void start_decision_confirmation(const AppHandle& app, std::uint16_t port);

// The decision confirmation as the setup step reaches it; the program's is confirm_control().
class ConfirmControl {
public:
    virtual ~ConfirmControl() = default;
    // Starts the hello and wait threads for the Studio on `port`.
    virtual void start(const AppHandle& app, std::uint16_t port) = 0;
};

std::shared_ptr<ConfirmControl> confirm_control();

} // namespace tovan
