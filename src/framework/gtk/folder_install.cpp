/*
 * Replaces an installation folder with an unpacked release package by way of a sibling staging
 * folder. install_unpacked checks that the target is a marked Tovan-only installation, unpacks
 * into a hidden sibling, and runs the caller's whole-package check. It then checks the staged
 * folder as a finished installation before exchanging the two folders in one renameat2 call. After
 * the exchange the program is checked again under the old name, and the exchange is reversed if
 * that program is not runnable. The two install_package_folder overloads differ only in where the
 * bytes come from: a span in memory, or a package reader whose finish must agree with what was
 * verified.
 */
#include "framework/gtk/folder_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <system_error>

#include "base/fd.h"
#include "framework/gtk/package_unpack.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

UpdaterError install_error(std::string description) {
    return UpdaterError{UpdaterErrorKind::Install, std::move(description)};
}

// Reads errno, so it must be called right after the failing system call, before anything else can
// change errno.
std::string system_text() { return std::strerror(errno); }

Result<fs::path> make_sibling_folder(const fs::path& folder) {
    // Uses the same parent as the folder, so the later exchange stays on one filesystem. For
    // example, /opt/tovan gives /opt/.tovan.update-XXXXXX, and mkdtemp replaces the Xs.
    std::string pattern = (folder.parent_path() / ("." + folder.filename().string() + ".update-XXXXXX")).string();
    // mkdtemp writes the name it chose into the pattern's own buffer, which is why data() is
    // passed and pattern is returned.
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail("A folder beside the installation could not be made: " + system_text() + ".");
    return fs::path(pattern);
}

// Errors are ignored, so cleanup after a failure never replaces the first error.
void remove_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

} // namespace

Result<fs::path> installation_folder_of(const fs::path& program) {
    fs::path bin = program.parent_path();
    // For example, /opt/tovan/bin/tovan gives /opt/tovan. /bin/tovan is refused because the folder
    // would be the root itself, and /usr/local/tovan is refused because its folder is not bin.
    if (bin.filename() != "bin" || !bin.has_parent_path() || bin.parent_path() == bin.root_path())
        return fail("The program " + program.string() + " is not in the bin folder of an installation of its own.");
    return bin.parent_path();
}

Status check_installation_folder(const fs::path& folder) {
    struct stat marker{};
    // lstat is used, so a symlink with the marker's name does not count; the marker must be a
    // regular file.
    if (::lstat((folder / INSTALL_MARKER).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode))
        return fail("The folder " + folder.string() + " is not an installation of Tovan alone.");
    // Any other top-level entry, hidden ones included, refuses the folder, because an exchange
    // would carry that entry away with the old installation.
    static const std::set<std::string> allowed = {"bin", "share", "lib", "libexec", std::string(INSTALL_MARKER)};
    std::error_code error;
    // If the constructor fails, the failure goes into error and gives an empty range; it is
    // checked after the loop.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (!allowed.contains(entry.path().filename().string()))
            return fail("The folder " + folder.string() + " holds " + entry.path().filename().string() +
                        ", so it is not an installation of Tovan alone.");
    }
    if (error)
        return fail("The folder " + folder.string() + " cannot be read: " + error.message() + ".");
    return {};
}

Status check_runnable_program(const fs::path& folder) {
    fs::path program = folder / INSTALLED_PROGRAM;
    // O_NOFOLLOW refuses a symlink as the program, and O_NONBLOCK keeps a FIFO at that path from
    // blocking the open.
    Fd file(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status{};
    if (!file.valid() || ::fstat(file.get(), &status) != 0)
        return fail("There is no program at " + program.string() + ".");
    // The program must be a regular file owned by the effective user, executable by its owner and
    // not writable by others.
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & S_IXUSR) == 0 ||
        (status.st_mode & S_IWOTH) != 0)
        return fail("The file " + program.string() + " is not a program this user may run.");
    std::array<char, 4> magic{};
    // A file shorter than four bytes, or one whose first four bytes are not the ELF magic, is
    // refused.
    if (::read(file.get(), magic.data(), magic.size()) != 4 || std::memcmp(magic.data(), "\x7f" "ELF", 4) != 0)
        return fail("The file " + program.string() + " is not a program for this system.");
    return {};
}

Status exchange_folders(const fs::path& a, const fs::path& b) {
    // Both names stay in use throughout, so neither path is ever without a folder.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return fail("The folders could not be exchanged: " + system_text() + ".");
    return {};
}

namespace {

// `read_whole` runs once the archive is unpacked, before anything is exchanged: it may still
// refuse the package.
UpdaterResult<std::monostate> install_unpacked(const fs::path& folder, const PackageSource& package,
                                               const std::function<UpdaterResult<std::monostate>()>& read_whole,
                                               const FolderInstallSteps& steps) {
    // Checked first, so that nothing is made beside a folder that is not an installation.
    if (Status installed = check_installation_folder(folder); !installed)
        return install_error(installed.error());
    Result<fs::path> staging = make_sibling_folder(folder);
    if (!staging)
        return install_error(staging.error());

    if (Status unpacked = unpack_package(package, *staging); !unpacked) {
        remove_folder(*staging);
        return UpdaterError{UpdaterErrorKind::Archive, unpacked.error()};
    }
    // Runs after the archive is drained, so a reader can compare what was unpacked with what was
    // verified.
    if (UpdaterResult<std::monostate> whole = read_whole(); !whole) {
        remove_folder(*staging);
        return whole.error();
    }
    ::chmod(staging->c_str(), 0755);
    // The staged folder must pass the same check as the target, so that a later update can replace
    // it in turn.
    Status complete = check_installation_folder(*staging);
    if (complete)
        complete = steps.check_program(*staging);
    if (!complete) {
        remove_folder(*staging);
        return install_error("The package is not a complete installation: " + complete.error());
    }

    // After this step, folder holds the new tree and staging holds the old one.
    if (Status swapped = steps.exchange(folder, *staging); !swapped) {
        remove_folder(*staging);
        return install_error(swapped.error());
    }
    // The new installation is in place under the old name and the old one beside it.
    if (Status in_place = steps.check_program(folder); !in_place) {
        // Exchanging again puts the old tree back under folder and the new one in staging, which
        // is then removed.
        if (Status back = steps.exchange(folder, *staging); !back)
            return UpdaterError{UpdaterErrorKind::RollbackFailed,
                                "The new program is not in place (" + in_place.error() +
                                    ") and the old installation could not be put back: " + back.error()};
        remove_folder(*staging);
        return install_error("The new program is not in place, so the old installation was put back: " +
                             in_place.error());
    }
    // staging now holds the old installation. It is removed only now that the new one is confirmed
    // in place.
    remove_folder(*staging);
    return std::monostate{};
}

} // namespace

UpdaterResult<std::monostate> install_package_folder(const fs::path& folder, std::span<const uint8_t> package,
                                                     const FolderInstallSteps& steps) {
    // Each call copies as much as fits into into and moves the captured span forward, answering 0
    // once the span is empty. For example, a 10-byte package read with 4-byte buffers gives 4, 4,
    // 2, then 0.
    PackageSource source = [&package](std::span<uint8_t> into) -> Result<std::size_t> {
        std::size_t length = std::min(into.size(), package.size());
        std::copy_n(package.begin(), length, into.begin());
        package = package.subspan(length);
        return length;
    };
    // Bytes held in memory have nothing more to confirm, so the whole-package check always passes.
    return install_unpacked(folder, source, [] { return UpdaterResult<std::monostate>(std::monostate{}); }, steps);
}

UpdaterResult<std::monostate> install_package_folder(const fs::path& folder, const UpdatePackage& package,
                                                     const FolderInstallSteps& steps) {
    // A reader that cannot be opened counts as a bad signature, and nothing on disk has been
    // touched yet.
    Result<UpdatePackage::Reader> reader = package.reader();
    if (!reader)
        return UpdaterError{UpdaterErrorKind::SignatureInvalid, reader.error()};
    // Captures reader by reference. The source is used only inside install_unpacked, while reader
    // is still alive.
    PackageSource source = [&reader](std::span<uint8_t> into) { return reader->read(into); };
    // The bytes unpacked must be the ones whose signature was checked.
    auto read_whole = [&reader]() -> UpdaterResult<std::monostate> {
        if (Status same = reader->finish(); !same)
            return UpdaterError{UpdaterErrorKind::SignatureInvalid, same.error()};
        return std::monostate{};
    };
    return install_unpacked(folder, source, read_whole, steps);
}

} // namespace tovan
