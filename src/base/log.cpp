#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tovan {

void log_line(LogLevel, std::string_view prefix, std::string_view text)
{
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix).append(text).push_back('\n');
    // One write keeps the line whole; a write the system cuts short (a full pipe, a signal) goes
    // on with the rest rather than losing it.
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace tovan
