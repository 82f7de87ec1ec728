#pragma once

// The login item: a file, written and removed by the program itself, that makes the desktop
// start the program with "--started-at-login" when the user logs in. Two kinds are built: a
// launchd property list in the home folder's Library/LaunchAgents, and an XDG autostart desktop
// entry in the user's configuration folder, which is the one Linux desktops read.
//
// A file counts as the program's own only when it holds the marker "--started-at-login"; any
// other file at the path is neither replaced nor removed, and a symbolic link at the path is
// refused either way. The file is written under a temporary name and renamed into place.
//
// Main thread (the menu-bar item switches it); the file work is short and local.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/host_context.h"
#include "base/result.h"

namespace tovan {

inline constexpr std::string_view LOGIN_MARKER = "--started-at-login";

// Whose login item it is.
struct LoginItemOwner {
    // The application's reverse-domain identifier; the file is named after it.
    std::string identifier;
    // The program's name as the desktop shows it.
    std::string name;
};

class LoginItem {
public:
    virtual ~LoginItem() = default;

    // Whether a file exists at the login item's path (links followed); false without a path.
    virtual bool enabled(const LoginItemOwner& owner) = 0;
    // Switches the item on when it is off, off when it is on; fails with the reason.
    virtual Status toggle(const LoginItemOwner& owner) = 0;
};

enum class LoginItemKind { LaunchAgent, Autostart };

// What the login item reads from the running process.
struct LoginItemInputs {
    // HOME, XDG_CONFIG_HOME, APPIMAGE and TMPDIR.
    HostContext host = HostContext::current();
    // The executable's own path as the system reports it, or the system's error text.
    std::function<Result<std::string>()> program_path;
};

// The installed program's path from what the system reports for the running program (the target
// of /proc/self/exe). When the program's file was replaced or removed while it ran (a package
// upgrade, an update), the system adds " (deleted)" to it: the installed path is then the one
// without that suffix, as long as a program file stands there (`is_program_file`: a regular file
// this user may run). Otherwise fails with the reason, which names the path.
Result<std::string> installed_program_path(std::string_view reported,
                                           const std::function<bool(const std::string&)>& is_program_file);

// The item's file: "<HOME>/Library/LaunchAgents/<identifier>.login.plist", or
// "<XDG_CONFIG_HOME, else HOME/.config>/autostart/<identifier>.login.desktop". None without a
// home folder (a configuration folder that is not an absolute path counts as unset).
std::optional<std::filesystem::path> login_item_path(LoginItemKind kind, const HostContext& host,
                                                     std::string_view identifier);

// "&", "<", ">", the double quote and "'" as XML entities, in that order.
std::string xml_escape(std::string_view text);

// One argument of a desktop entry's Exec line, quoted by the desktop entry rules (double quotes
// around an argument with a reserved character, a backslash before ", `, $ and \ inside them;
// "%" doubled), and then escaped as a desktop entry string value.
std::string desktop_exec_argument(std::string_view argument);

// The files' content for the identifier and the program path.
std::string launch_agent_content(std::string_view identifier, std::string_view program);
std::string autostart_content(std::string_view name, std::string_view program);

std::shared_ptr<LoginItem> make_login_item(LoginItemKind kind, LoginItemInputs inputs);

} // namespace tovan
