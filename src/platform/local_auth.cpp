/*
 * Gives each LocalAuthMethod its lower-case name; None, and any value outside the enum, yields
 * "none".
 */
#include "platform/local_auth.h"

namespace tovan {

std::string_view local_auth_method_name(LocalAuthMethod method)
{
    switch (method) {
    case LocalAuthMethod::TouchId:
        return "touchid";
    case LocalAuthMethod::Password:
        return "password";
    case LocalAuthMethod::None:
        break;
    }
    return "none";
}

} // namespace tovan
