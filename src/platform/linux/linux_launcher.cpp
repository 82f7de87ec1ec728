#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "base/fd.h"
#include "base/log.h"
#include "platform/linux/linux_platform.h"

namespace tovan {
namespace {

// Launchers on Linux read their entries from the application's desktop entry, which the
// installation puts in place; nothing can be added to them while the program runs.
class DesktopEntryDock final : public Dock {
public:
    DockDelegate find_delegate() override { return DockDelegate::EntriesInDesktopEntry; }
    bool add_menu_method(MenuMethod) override { return false; }
    bool add_item_method(ItemMethod) override { return false; }
};

bool is_program_file(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The installed program, also after its file was replaced while this process runs.
Result<std::string> running_program_path()
{
    std::string path(PATH_MAX, '\0');
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return fail(os_error_text(errno));
    if (static_cast<std::size_t>(length) >= path.size()) return fail(os_error_text(ENAMETOOLONG));
    path.resize(static_cast<std::size_t>(length));
    Result<std::string> installed = installed_program_path(path, is_program_file);
    if (!installed) log_line(LogLevel::Warning, log_prefix::shell, "start at login: " + installed.error());
    return installed;
}

} // namespace

std::shared_ptr<Dock> make_desktop_entry_dock() { return std::make_shared<DesktopEntryDock>(); }

std::shared_ptr<LoginItem> make_autostart_login_item()
{
    LoginItemInputs inputs;
    inputs.program_path = running_program_path;
    return make_login_item(LoginItemKind::Autostart, std::move(inputs));
}

} // namespace tovan
