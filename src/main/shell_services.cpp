#include "main/shell_services.h"

#include <utility>

#include "base/runtime.h"
#include "base/fatal.h"

namespace tovan {

ShellServices system_shell_services(std::vector<std::string> arguments)
{
    ShellServices services;
    services.arguments = std::move(arguments);
    services.spawn_thread = [](const std::string& name, std::function<void()> body) {
        if (Status started = spawn_detached_thread(name, std::move(body)); !started) fatal_error(started.error());
    };
    return services;
}

void start_thread(const ShellServices& services, const std::string& name, std::function<void()> body)
{
    services.spawn_thread(name, std::move(body));
}

} // namespace tovan
