#pragma once

// Local authentication: the desktop's own "confirm it's you" prompt, in which the user proves
// to be the owner of the session (with a password, on Linux through polkit). The shell asks it
// before a decision is confirmed and before decision confirming is turned off.
//
// A prompt is opened with `evaluate`, which returns at once; its reply comes later, on a thread
// of the service's, exactly once. The waiting, and the deadlines of a prompt, belong to the
// caller, which may withdraw a prompt with `invalidate`.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovan {

// How the user can be checked.
enum class LocalAuthMethod : std::uint8_t {
    TouchId = 1,  // biometrics; no Linux desktop offers a policy the shell could ask for
    Password = 2, // the session owner's password
    None = 3,     // no way to check the user
};

// "touchid", "password" or "none".
std::string_view local_auth_method_name(LocalAuthMethod method);

enum class LocalAuthReply {
    Passed,
    // The user dismissed the prompt, or the prompt was withdrawn.
    Cancelled,
    // Any other outcome: a wrong password, or a system that refused to ask.
    Failed,
};

// One open prompt. Dropping it does not withdraw it.
class LocalAuthPrompt {
public:
    virtual ~LocalAuthPrompt() = default;
    // Withdraws the prompt; its reply then comes soon, normally as Cancelled. Any thread.
    virtual void invalidate() = 0;
};

class LocalAuthentication {
public:
    using ReplyHandler = std::function<void(LocalAuthReply)>;

    virtual ~LocalAuthentication() = default;

    // How the user can be checked now, found afresh. None means that nothing on this system
    // could ever check the user; a service that is there but does not answer in time, or answers
    // with an error, is a failure, never None. Blocks for a bounded, short time; never on the
    // main thread.
    virtual Result<LocalAuthMethod> method() = 0;

    // Opens a prompt that asks the user to `reason` (a phrase such as "confirm “Ship it”") and
    // returns at once. `reply` is called exactly once, on a thread of the service's (a prompt
    // that cannot be opened replies Failed). Any thread but the main thread.
    virtual std::unique_ptr<LocalAuthPrompt> evaluate(const std::string& reason, ReplyHandler reply) = 0;
};

} // namespace tovan
