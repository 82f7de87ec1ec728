#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace tovan {

namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// The error number of a failed write, 0 when every byte was written.
int write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// A name no other writer uses: this process's id and a counter, retried past leftovers that
// an earlier process with the same id may have left behind.
Result<std::pair<Fd, fs::path>> create_temporary_beside(const fs::path& path)
{
    constexpr int attempts = 100;
    static std::atomic<unsigned> counter{0};
    int last_error = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        fs::path temporary = path;
        temporary.replace_filename("." + path.filename().string() + ".tmp-" +
                                   std::to_string(::getpid()) + "-" + std::to_string(counter++));
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair{Fd(fd), temporary};
        last_error = errno;
        if (last_error != EEXIST) break;
    }
    return fail("could not create a temporary file beside " + quoted(path) + ": " +
                os_error_text(last_error));
}

// After a rename the folder entry itself must reach the disk too; a failure here only weakens
// crash safety, so it is not reported.
void sync_folder_of(const fs::path& path)
{
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

std::string octal_mode(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string owner_text(uid_t owner)
{
    return "owned by uid " + std::to_string(owner) + ", not " + std::to_string(::geteuid());
}

} // namespace

Status replace_file(const fs::path& path, std::string_view bytes)
{
    if (path.filename().empty()) return fail("cannot write a file at " + quoted(path) + ": no file name");
    auto created = create_temporary_beside(path);
    if (!created) return fail(created.error());
    // Named references rather than a structured binding: the lambda below captures them, which
    // clang 14 does not allow for bindings.
    Fd& fd = created->first;
    const fs::path& temporary = created->second;

    auto give_up = [&](const char* step, int error) -> Status {
        fd.reset();
        ::unlink(temporary.c_str());
        return fail(std::string("could not ") + step + " " + quoted(path) + ": " + os_error_text(error));
    };
    if (int error = write_all(fd.get(), bytes)) return give_up("write", error);
    // A replaced file keeps its permission bits; a private file must not become readable to
    // others just because it was rewritten.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        ::fchmod(fd.get(), existing.st_mode & 07777) != 0)
        return give_up("keep the permissions of", errno);
    if (::fsync(fd.get()) != 0) return give_up("flush", errno);
    if (::close(fd.release()) != 0) return give_up("write", errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up("replace", errno);
    sync_folder_of(path);
    return {};
}

Result<std::string> read_file(const fs::path& path, std::optional<std::size_t> max_bytes)
{
    // O_NONBLOCK keeps the open itself from waiting on a named pipe; regular files ignore it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail("could not open " + quoted(path) + ": " + os_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail("could not examine " + quoted(path) + ": " + os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail(quoted(path) + " is not a regular file");

    // The size is only a hint: files under /proc report 0, and a file may grow while read.
    std::string content;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("could not read " + quoted(path) + ": " + os_error_text(errno));
        }
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
        if (max_bytes && content.size() > *max_bytes)
            return fail(quoted(path) + " is larger than " + std::to_string(*max_bytes) + " bytes");
    }
}

namespace {

// Reads a file of this user's whose mode has none of the bits in `forbidden`.
Result<std::optional<std::string>> read_checked_file(const fs::path& path, std::size_t max_bytes, mode_t forbidden)
{
    // O_NOFOLLOW refuses a link as the last part of the path, so that what is examined below is
    // the very file that is read; O_NONBLOCK keeps a named pipe from holding the open.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return fail(quoted(path) + " is a symbolic link");
        return fail("could not open " + quoted(path) + ": " + os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail("could not examine " + quoted(path) + ": " + os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail(quoted(path) + " is not a regular file");
    if (info.st_uid != ::geteuid()) return fail(quoted(path) + " is " + owner_text(info.st_uid));
    if ((info.st_mode & forbidden) != 0) {
        bool only_writes = (forbidden & (S_IRGRP | S_IROTH)) == 0;
        return fail(quoted(path) + (only_writes ? " may be written by other users" : " has permission bits for group or others") +
                    " (mode " + octal_mode(info.st_mode) + ")");
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
        return fail(quoted(path) + " is larger than " + std::to_string(max_bytes) + " bytes");

    std::string content;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail("could not read " + quoted(path) + ": " + os_error_text(errno));
        }
        if (got == 0) return std::optional(std::move(content));
        content.append(buffer, static_cast<std::size_t>(got));
        // The file may grow between the examination and the read.
        if (content.size() > max_bytes)
            return fail(quoted(path) + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
}

} // namespace

Result<std::optional<std::string>> read_private_file(const fs::path& path, std::size_t max_bytes)
{
    return read_checked_file(path, max_bytes, 077);
}

Result<std::string> read_own_file(const fs::path& path, std::size_t max_bytes)
{
    Result<std::optional<std::string>> read = read_checked_file(path, max_bytes, S_IWGRP | S_IWOTH);
    if (!read) return fail(read.error());
    if (!*read) return fail("could not open " + quoted(path) + ": " + os_error_text(ENOENT));
    return std::move(**read);
}

bool path_is_private_folder(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Status make_private_folder(const fs::path& path)
{
    constexpr mode_t private_mode = 0700;
    if (::mkdir(path.c_str(), private_mode) != 0 && errno != EEXIST)
        return fail("could not create " + quoted(path) + ": " + os_error_text(errno));
    // Whatever stood there already may have been put there by someone else.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return fail("could not examine " + quoted(path) + ": " + os_error_text(errno));
    if (S_ISLNK(info.st_mode)) return fail(quoted(path) + " is a symbolic link");
    if (!S_ISDIR(info.st_mode)) return fail(quoted(path) + " is not a folder");
    if (info.st_uid != ::geteuid()) return fail(quoted(path) + " is " + owner_text(info.st_uid));
    if ((info.st_mode & 07777) != private_mode)
        return fail(quoted(path) + " has mode " + octal_mode(info.st_mode) + ", not 0700");
    return {};
}

Result<Fd> create_unnamed_file(const fs::path& folder)
{
    Fd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    // File systems without O_TMPFILE answer EOPNOTSUPP; kernels that predate it, EISDIR.
    if (errno != EOPNOTSUPP && errno != EISDIR)
        return fail("could not create a file in " + quoted(folder) + ": " + os_error_text(errno));
    // mkostemp makes the file with mode 0600 and O_EXCL, so no one else's file is taken over.
    std::string pattern = (folder / ".unnamed-XXXXXX").string();
    Fd made(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!made) return fail("could not create a file in " + quoted(folder) + ": " + os_error_text(errno));
    if (::unlink(pattern.c_str()) != 0) {
        int error = errno;
        return fail("could not remove the name of " + quoted(fs::path(pattern)) + ": " + os_error_text(error));
    }
    return made;
}

Status check_unnamed_file(const Fd& file, std::uint64_t size, std::string_view what)
{
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail(std::string(what) + " cannot be examined: " + os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail(std::string(what) + " is not a regular file");
    if (info.st_uid != ::geteuid()) return fail(std::string(what) + " is " + owner_text(info.st_uid));
    if ((info.st_mode & 077) != 0)
        return fail(std::string(what) + " has permission bits for group or others (mode " + octal_mode(info.st_mode) + ")");
    if (info.st_nlink != 0) return fail(std::string(what) + " was given a name in a folder");
    if (static_cast<std::uint64_t>(info.st_size) != size)
        return fail(std::string(what) + " holds " + std::to_string(info.st_size) + " bytes, not " + std::to_string(size));
    return {};
}

Result<Fd> open_for_writing(const fs::path& path)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) return fail("could not open " + quoted(path) + " for writing: " + os_error_text(errno));
    return fd;
}

bool path_exists(const fs::path& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

bool path_is_regular_file(const fs::path& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool path_is_symlink(const fs::path& path)
{
    std::error_code error;
    return fs::is_symlink(path, error);
}

} // namespace tovan
