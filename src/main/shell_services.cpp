/*
 * Builds the running program's services from the given arguments, using spawn_thread_or_die as the
 * thread starter, and starts named threads through whatever starter a ShellServices holds.
 */
#include "main/shell_services.h"

#include <utility>

#include "base/thread.h"

namespace tovan {

ShellServices system_shell_services(std::vector<std::string> arguments)
{
    ShellServices services;
    services.arguments = std::move(arguments);
    services.spawn_thread = spawn_thread_or_die;
    return services;
}

void start_thread(const ShellServices& services, const std::string& name, std::function<void()> body)
{
    services.spawn_thread(name, std::move(body));
}

} // namespace tovan
