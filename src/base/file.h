#pragma once

// Small file helpers. Nothing here throws: failures are values with the system's error text.
// The predicates are named path_* so that unqualified calls never collide with the
// std::filesystem functions of the same name found through argument-dependent lookup.

#include "base/fd.h"
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovan {

// A new version of a file, written beside it and put in its place in one step, so that readers
// see the old or the new content, never a part, and a write that fails changes nothing. The new
// file is made with O_EXCL and without following a link, and has mode 0600 whatever the umask.
// Its folder must exist. Move-only; one thread at a time. Errors are the system's error text
// alone, so that callers can put it after their own words.
class FileReplacement {
public:
    // A new file with a fresh name beside `path`.
    static Result<FileReplacement> begin(const std::filesystem::path& path);
    // A new file under a fixed name in the same folder as `path`; whatever stands at that name (a
    // leftover of a write that was cut short) is removed first. For large files, whose leftovers
    // must not pile up; only one writer may use the name at a time.
    static Result<FileReplacement> begin_at(const std::filesystem::path& path, const std::filesystem::path& temporary);

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&& other) noexcept;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    // Removes the new file unless it was committed.
    ~FileReplacement();

    // Adds bytes at the end of the new file.
    Status write(std::string_view bytes);
    // Flushes the new file to the disk and renames it over `path`, then flushes the folder entry.
    // On failure the new file is removed and `path` is left as it was.
    Status commit();

private:
    enum class Mode { Private, KeepExisting };
    friend Status replace_file(const std::filesystem::path& path, std::string_view bytes);
    static Result<FileReplacement> create(const std::filesystem::path& path,
                                          const std::optional<std::filesystem::path>& temporary, Mode mode);
    FileReplacement(Fd fd, std::filesystem::path path, std::filesystem::path temporary)
        : m_fd(std::move(fd)), m_path(std::move(path)), m_temporary(std::move(temporary))
    {}
    void abandon();

    Fd m_fd;
    std::filesystem::path m_path;
    std::filesystem::path m_temporary;
};

// Replaces a file of the program's own with `bytes` through a FileReplacement: mode 0600, in one
// step, nothing changed and nothing left behind on failure. The error is the system's text alone.
Status replace_private_file(const std::filesystem::path& path, std::string_view bytes);

// The same for a file that is not private: an existing file keeps its permission bits, a new one
// gets 0666 before the umask. A symbolic link at `path` is itself replaced, not followed. The
// error names the path.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole regular file. Other kinds of file (folders, pipes, devices) are refused
// without blocking. With `max_bytes`, a longer file is refused rather than cut.
Result<std::string> read_file(const std::filesystem::path& path, std::optional<std::size_t> max_bytes = std::nullopt);

// Reads a whole file that only this user can have written or read: opened without following a
// symbolic link and examined through the open descriptor, it must be a regular file owned by
// the process's effective user, without permission bits for group or others, and at most
// `max_bytes` long. Answers none when nothing is at the path; fails with a sentence that names
// the path and what is wrong with it.
Result<std::optional<std::string>> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

// Whether only this user can add or replace entries in the folder: a folder (symbolic links
// followed) owned by the process's effective user that neither group nor others may write to.
// Any error counts as false.
bool path_is_private_folder(const std::filesystem::path& path);

// Creates the folder with mode 0700 when it is missing, then checks what stands at the path: a
// folder, not a symbolic link, owned by the process's effective user, with mode 0700. Fails
// with a sentence that names the path and what is wrong with it.
Status make_private_folder(const std::filesystem::path& path);

// Creates the folder, and any of its parents that are missing, with mode 0700 whatever the umask,
// and makes sure the folder is this user's own and private: a folder (a link to one counts: the
// user may have moved it) owned by the process's effective user. When it has permission bits for
// group or others (made by an earlier version under the umask), they are taken away. Parents
// that exist are left as they are. Errors are the system's error text alone ("Not a directory"
// for something else at the path), or, for a folder of another user's, a sentence that names it.
Status make_own_folder(const std::filesystem::path& path);

// Reads a whole file that only this user can have written: as read_private_file, but others may
// read it (a missing file is an error too). For settings that decide what the program does.
// A file that only the user's own group may also write to, as files made under the umask 002
// are, is accepted when that group is the user's alone (named like the user, with no other
// members listed); its mode then loses the bits for group and others.
Result<std::string> read_own_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates a file in `folder` that has no name: only this process reaches it, through the
// descriptor, and nothing is left behind however the process ends. O_TMPFILE where the file
// system has it, otherwise a fresh name that is removed at once. Open for reading and writing,
// close-on-exec, mode 0600.
Result<Fd> create_unnamed_file(const std::filesystem::path& folder);

// Examines an open file before its content is trusted: a regular file owned by the process's
// effective user, without permission bits for group or others, without a name in any folder
// (nobody linked it anywhere since it was made) and `size` bytes long. Fails with a sentence that
// starts with `what` and says what is wrong.
Status check_unnamed_file(const Fd& file, std::uint64_t size, std::string_view what);

// Opens a file of this user's for writing, close-on-exec, without following a link: created with
// mode 0600 when missing; otherwise it must be a regular file owned by the process's effective
// user, and loses any permission bits for group or others. It is emptied only once it passed
// those checks. Fails with a sentence that names the path and what is wrong.
Result<Fd> open_for_writing(const std::filesystem::path& path);

// Symbolic links are followed; any error counts as false.
bool path_exists(const std::filesystem::path& path);
bool path_is_regular_file(const std::filesystem::path& path);
// The link itself is examined, not followed; any error counts as false.
bool path_is_symlink(const std::filesystem::path& path);
// An absolute path that names an existing folder (links followed). A relative path names another
// folder from each working folder, so a setting that names one is passed over.
bool path_is_absolute_folder(const std::filesystem::path& path);

} // namespace tovan
