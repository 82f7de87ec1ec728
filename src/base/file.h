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

// Writes `bytes` to a new file with a unique temporary name in the same folder, flushes it to
// disk and renames it over `path`, so readers see the old or the new content, never a part.
// An existing file keeps its permission bits; a new one gets 0666 before the umask. A symbolic
// link at `path` is itself replaced, not followed. On failure the temporary file is removed
// and `path` is left as it was.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole regular file. Other kinds of file (folders, pipes, devices) are refused
// without blocking. With `max_bytes`, a longer file is refused rather than cut.
Result<std::string> read_file(const std::filesystem::path& path,
                              std::optional<std::size_t> max_bytes = std::nullopt);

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

// Reads a whole file that only this user can have written: as read_private_file, but others may
// read it (a missing file is an error too). For settings that decide what the program does.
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

// Opens a file for writing, close-on-exec: created when missing (permission bits 0666 before
// the umask) and truncated.
Result<Fd> open_for_writing(const std::filesystem::path& path);

// Symbolic links are followed; any error counts as false.
bool path_exists(const std::filesystem::path& path);
bool path_is_regular_file(const std::filesystem::path& path);
// The link itself is examined, not followed; any error counts as false.
bool path_is_symlink(const std::filesystem::path& path);

} // namespace tovan
