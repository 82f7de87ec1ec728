#include "base/file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <vector>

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

Result<FileReplacement> FileReplacement::begin(const fs::path& path)
{
    return create(path, std::nullopt, Mode::Private);
}

Result<FileReplacement> FileReplacement::begin_at(const fs::path& path, const fs::path& temporary)
{
    return create(path, temporary, Mode::Private);
}

Result<FileReplacement> FileReplacement::create(const fs::path& path, const std::optional<fs::path>& temporary,
                                                Mode mode)
{
    if (path.filename().empty()) return fail(os_error_text(EISDIR));
    // O_EXCL makes the file anew, so nobody else's file (or a link planted under the name) is
    // taken over; the mode is set explicitly below, since the umask may have taken bits away.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    const mode_t created_mode = mode == Mode::Private ? 0600 : 0666;
    if (temporary) {
        if (::unlink(temporary->c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
        Fd fd(::open(temporary->c_str(), flags, created_mode));
        if (!fd) return fail(os_error_text(errno));
        if (::fchmod(fd.get(), created_mode) != 0) {
            int error = errno;
            ::unlink(temporary->c_str());
            return fail(os_error_text(error));
        }
        return FileReplacement(std::move(fd), path, *temporary);
    }
    // A name no other writer uses: this process's id and a counter, retried past leftovers that
    // an earlier process with the same id may have left behind.
    constexpr int attempts = 100;
    static std::atomic<unsigned> counter{0};
    int last_error = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        fs::path name = path;
        name.replace_filename("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                              std::to_string(counter++));
        Fd fd(::open(name.c_str(), flags, created_mode));
        if (!fd) {
            last_error = errno;
            if (last_error != EEXIST) break;
            continue;
        }
        FileReplacement made(std::move(fd), path, std::move(name));
        if (mode == Mode::Private) {
            if (::fchmod(made.m_fd.get(), created_mode) != 0) return fail(os_error_text(errno));
        } else {
            // A replaced file keeps its permission bits; a private file must not become readable
            // to others just because it was rewritten.
            struct stat existing {};
            if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
                ::fchmod(made.m_fd.get(), existing.st_mode & 07777) != 0)
                return fail(os_error_text(errno));
        }
        return made;
    }
    return fail(os_error_text(last_error));
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_path(std::move(other.m_path)), m_temporary(std::move(other.m_temporary))
{
    other.m_temporary.clear();
}

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept
{
    if (this != &other) {
        abandon();
        m_fd = std::move(other.m_fd);
        m_path = std::move(other.m_path);
        m_temporary = std::move(other.m_temporary);
        other.m_temporary.clear();
    }
    return *this;
}

FileReplacement::~FileReplacement() { abandon(); }

void FileReplacement::abandon()
{
    m_fd.reset();
    if (!m_temporary.empty()) ::unlink(m_temporary.c_str());
    m_temporary.clear();
}

Status FileReplacement::write(std::string_view bytes)
{
    if (!m_fd) return fail(os_error_text(EBADF));
    if (int error = write_all(m_fd.get(), bytes)) return fail(os_error_text(error));
    return {};
}

Status FileReplacement::commit()
{
    if (!m_fd) return fail(os_error_text(EBADF));
    auto give_up = [this](int error) -> Status {
        abandon();
        return fail(os_error_text(error));
    };
    if (::fsync(m_fd.get()) != 0) return give_up(errno);
    // A failed close can report a write that did not reach the disk.
    if (::close(m_fd.release()) != 0) return give_up(errno);
    if (::rename(m_temporary.c_str(), m_path.c_str()) != 0) return give_up(errno);
    m_temporary.clear();
    sync_folder_of(m_path);
    return {};
}

Status replace_private_file(const fs::path& path, std::string_view bytes)
{
    Result<FileReplacement> replacement = FileReplacement::begin(path);
    if (!replacement) return fail(replacement.error());
    if (Status written = replacement->write(bytes); !written) return written;
    return replacement->commit();
}

Status replace_file(const fs::path& path, std::string_view bytes)
{
    auto written = [&]() -> Status {
        Result<FileReplacement> replacement =
            FileReplacement::create(path, std::nullopt, FileReplacement::Mode::KeepExisting);
        if (!replacement) return fail(replacement.error());
        if (Status added = replacement->write(bytes); !added) return added;
        return replacement->commit();
    }();
    if (!written) return fail("could not write " + quoted(path) + ": " + written.error());
    return {};
}

Result<std::string> read_file(const fs::path& path, std::optional<std::size_t> max_bytes)
{
    // O_NONBLOCK keeps the open itself from waiting on a named pipe; regular files ignore it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail("could not open " + quoted(path) + ": " + os_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail("could not examine " + quoted(path) + ": " + os_error_text(errno));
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

// Whether the group is the user's alone: named like the user, with no other members listed. Such
// a group is what systems that give their users the umask 002 make for each user.
bool group_is_users_own(gid_t group_id)
{
    if (group_id != ::getegid()) return false;
    long buffer_size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(buffer_size > 0 ? buffer_size : 16384));
    passwd user{};
    passwd* found_user = nullptr;
    if (::getpwuid_r(::geteuid(), &user, buffer.data(), buffer.size(), &found_user) != 0 || found_user == nullptr)
        return false;
    const std::string user_name = user.pw_name;
    long group_buffer_size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> group_buffer(static_cast<std::size_t>(group_buffer_size > 0 ? group_buffer_size : 16384));
    group entry{};
    group* found_group = nullptr;
    // A group with many members may need a larger buffer than the system suggests.
    int error = 0;
    while ((error = ::getgrgid_r(group_id, &entry, group_buffer.data(), group_buffer.size(), &found_group)) == ERANGE &&
           group_buffer.size() < (1u << 20))
        group_buffer.resize(group_buffer.size() * 2);
    if (error != 0 || found_group == nullptr || user_name != entry.gr_name) return false;
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (user_name != *member) return false;
    }
    return true;
}

// Reads a file of this user's whose mode has none of the bits in `forbidden`. With
// `own_group_may_write`, a file that only the user's own group may also write to is accepted and
// made private.
Result<std::optional<std::string>> read_checked_file(const fs::path& path, std::size_t max_bytes, mode_t forbidden,
                                                     bool own_group_may_write = false)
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
    if (::fstat(fd.get(), &info) != 0) return fail("could not examine " + quoted(path) + ": " + os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail(quoted(path) + " is not a regular file");
    if (info.st_uid != ::geteuid()) return fail(quoted(path) + " is " + owner_text(info.st_uid));
    if (own_group_may_write && (info.st_mode & forbidden) == S_IWGRP && group_is_users_own(info.st_gid)) {
        // Nobody else could have written it; from here on nobody else can read it either.
        if (::fchmod(fd.get(), info.st_mode & 07700) == 0) info.st_mode &= ~mode_t{077};
    }
    if ((info.st_mode & forbidden) != 0) {
        bool only_writes = (forbidden & (S_IRGRP | S_IROTH)) == 0;
        return fail(quoted(path) +
                    (only_writes ? " may be written by other users" : " has permission bits for group or others") +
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
    Result<std::optional<std::string>> read = read_checked_file(path, max_bytes, S_IWGRP | S_IWOTH, true);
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

Status make_own_folder(const fs::path& path)
{
    constexpr mode_t own_mode = 0700;
    if (path.empty()) return fail(os_error_text(ENOENT));
    // Each missing folder from the top down; mkdir answers EEXIST for one that exists before it
    // looks at the permission to make it, so folders above the user's own are passed.
    fs::path prefix;
    for (const fs::path& part : path) {
        prefix /= part;
        if (part == prefix.root_path() || part.empty()) continue;
        if (::mkdir(prefix.c_str(), own_mode) == 0) {
            // The umask may have taken bits away that the user needs to use the folder.
            if (::chmod(prefix.c_str(), own_mode) != 0) return fail(os_error_text(errno));
        } else if (errno != EEXIST) {
            return fail(os_error_text(errno));
        }
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
    if (info.st_uid != ::geteuid()) return fail(quoted(path) + " is " + owner_text(info.st_uid));
    if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), info.st_mode & 07700) != 0)
        return fail(os_error_text(errno));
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
    if (::fstat(file.get(), &info) != 0)
        return fail(std::string(what) + " cannot be examined: " + os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail(std::string(what) + " is not a regular file");
    if (info.st_uid != ::geteuid()) return fail(std::string(what) + " is " + owner_text(info.st_uid));
    if ((info.st_mode & 077) != 0)
        return fail(std::string(what) + " has permission bits for group or others (mode " + octal_mode(info.st_mode) +
                    ")");
    if (info.st_nlink != 0) return fail(std::string(what) + " was given a name in a folder");
    if (static_cast<std::uint64_t>(info.st_size) != size)
        return fail(std::string(what) + " holds " + std::to_string(info.st_size) + " bytes, not " +
                    std::to_string(size));
    return {};
}

Result<Fd> open_for_writing(const fs::path& path)
{
    // O_NONBLOCK keeps a named pipe at the path from holding the open; it is cleared below.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd) {
        if (errno == ELOOP) return fail(quoted(path) + " is a symbolic link");
        return fail("could not open " + quoted(path) + " for writing: " + os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail("could not examine " + quoted(path) + ": " + os_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail(quoted(path) + " is not a regular file");
    if (info.st_uid != ::geteuid()) return fail(quoted(path) + " is " + owner_text(info.st_uid));
    // The umask may have taken bits away from a new file; an old one may have more than it should.
    if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
        return fail("could not make " + quoted(path) + " private: " + os_error_text(errno));
    if (::ftruncate(fd.get(), 0) != 0) return fail("could not empty " + quoted(path) + ": " + os_error_text(errno));
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail("could not open " + quoted(path) + " for writing: " + os_error_text(errno));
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

bool path_is_absolute_folder(const fs::path& path)
{
    std::error_code error;
    return path.is_absolute() && fs::is_directory(path, error);
}

} // namespace tovan
