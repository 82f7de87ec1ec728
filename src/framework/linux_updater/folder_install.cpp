/*
 * Replaces a self-contained installation folder with the contents of an update package. The
 * package is unpacked into a hidden sibling folder. That folder is checked to be a complete
 * installation whose program suits this computer and reports the expected version. Then it is
 * swapped with the installation by an atomic rename exchange. The program is checked again after
 * the swap, and the exchange is undone if that check fails. Before anything is replaced, the old
 * folder must hold only the entries its list of installed files accounts for. The checks and the
 * exchange come through `FolderInstallSteps`, and the tree walks use descriptor-relative calls
 * that never follow links. Sibling folders left by interrupted updates are found by their name
 * pattern and removed later.
 */
#include "framework/linux_updater/folder_install.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "framework/linux_updater/package_unpack.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

// An installation's list names a few files; anything near these bounds is not one.
constexpr std::size_t installed_files_cap = 1024 * 1024;
// Bounds both the names read from one folder and the entries counted over a whole walk.
constexpr std::size_t folder_entries_cap = 100'000;
constexpr int folder_depth_cap = 64;
// Bytes of `--version` output captured from the new program.
constexpr std::size_t version_output_cap = 4096;
// What mkdtemp puts in place of the pattern's six X.
constexpr std::size_t unique_part_length = 6;

UpdaterError install_error(std::string description)
{
    return UpdaterError{UpdaterErrorKind::Install, std::move(description)};
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string system_text() { return std::strerror(errno); }

bool is_unique_part_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// For the folder /opt/app this gives ".app.update-". Staging folders and leftovers share this
// prefix.
std::string leftover_prefix(const fs::path& folder) { return "." + folder.filename().string() + ".update-"; }

// mkdtemp replaces the six X in place, so `pattern` becomes the new path. The folder is created
// with mode 0700. Being a sibling keeps it on the installation's filesystem, which the rename
// exchange needs.
Result<fs::path> make_sibling_folder(const fs::path& folder)
{
    std::string pattern = (folder.parent_path() / (leftover_prefix(folder) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail("A folder beside the installation could not be made: " + system_text() + ".");
    return fs::path(pattern);
}

// Reads the names in an open folder (without "." and "..").
Result<std::vector<std::string>> folder_names(int folder_fd)
{
    // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a
    // duplicate keeps the caller's descriptor open.
    int copy = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(system_text());
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return fail(system_text());
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error. Clearing errno first tells the two apart.
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        if (names.size() > folder_entries_cap) {
            ::closedir(listing);
            return fail("it holds too many entries");
        }
    }
    // Saved before closedir, which may change errno.
    int error = errno;
    ::closedir(listing);
    if (error != 0) return fail(std::strerror(error));
    return names;
}

// Removes the folder `name` in `parent_fd` and everything in it. A link inside is removed as a
// link; nothing is ever followed.
Status remove_tree_at(int parent_fd, const std::string& name, int depth = 0)
{
    if (depth > folder_depth_cap) return fail("it is nested too deep");
    Fd folder(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return fail(name + " cannot be opened: " + system_text());
    Result<std::vector<std::string>> names = folder_names(folder.get());
    if (!names) return fail(name + " cannot be read: " + names.error());
    for (const std::string& entry : *names) {
        struct stat status {};
        // Without following links, a link to a folder is seen as a link and unlinked in the else
        // branch, never entered.
        if (::fstatat(folder.get(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(entry + " cannot be examined: " + system_text());
        if (S_ISDIR(status.st_mode)) {
            if (Status removed = remove_tree_at(folder.get(), entry, depth + 1); !removed) return removed;
        } else if (::unlinkat(folder.get(), entry.c_str(), 0) != 0) {
            return fail(entry + " cannot be removed: " + system_text());
        }
    }
    // The folder is removed from its parent only after it has been emptied.
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0)
        return fail(name + " cannot be removed: " + system_text());
    return {};
}

// Best-effort cleanup on failure paths; any error is dropped.
void remove_folder(const fs::path& folder)
{
    Fd parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) (void)remove_tree_at(parent.get(), folder.filename().string());
}

// --- The list of installed files -------------------------------------------------------------

bool is_plain_relative_path(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    for (std::string_view rest = path; !rest.empty();) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return true;
}

struct InstalledFiles {
    std::set<std::string> files;
    // Every folder that leads to a listed file.
    std::set<std::string> folders;
};

// The list must pass `read_own_file` within the size cap. Its lines are split on newlines and
// empty lines are skipped. Every other line must be a plain relative UTF-8 path. For "lib/x/y.so",
// the folders "lib" and "lib/x" are recorded alongside the file.
Result<InstalledFiles> read_installed_files(const fs::path& folder)
{
    fs::path list = folder / INSTALLED_FILES;
    Result<std::string> text = read_own_file(list, installed_files_cap);
    if (!text)
        return fail("The folder " + folder.string() + " has no usable list of installed files (" + text.error() +
                    "), so Tovan does not update it by itself.");
    InstalledFiles installed;
    for (std::string_view rest = *text; !rest.empty();) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        if (!is_plain_relative_path(line) || !is_valid_utf8(line))
            return fail("The list of installed files in " + folder.string() + " is damaged.");
        installed.files.emplace(line);
        for (std::size_t slash = line.find('/'); slash != std::string_view::npos; slash = line.find('/', slash + 1))
            installed.folders.emplace(line.substr(0, slash));
    }
    return installed;
}

// Walks the folder without following links. Answers the first entry the list does not account
// for, as a path relative to the installation, or none; fails when a folder cannot be read.
Result<std::optional<std::string>> find_foreign_entry(int folder_fd, const std::string& relative,
                                                      const InstalledFiles& installed, std::size_t& seen, int depth)
{
    // A tree deeper than the cap is reported as a foreign entry, not as an error, so such a folder
    // is never treated as an installation.
    if (depth > folder_depth_cap) return std::optional<std::string>(relative);
    Result<std::vector<std::string>> names = folder_names(folder_fd);
    if (!names) return fail((relative.empty() ? std::string(".") : relative) + " cannot be read: " + names.error());
    for (const std::string& name : *names) {
        std::string path = relative.empty() ? name : relative + "/" + name;
        // `seen` is shared by reference across the recursion, so the cap bounds the whole walk,
        // not each folder.
        if (++seen > folder_entries_cap) return std::optional<std::string>(path);
        struct stat status {};
        if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(path + " cannot be examined: " + system_text());
        if (!S_ISDIR(status.st_mode)) {
            // The list file itself is accepted without being listed.
            if (!installed.files.contains(path) && path != INSTALLED_FILES) return std::optional<std::string>(path);
            continue;
        }
        // A folder passes if it leads to a listed file or is itself listed. Its contents are then
        // checked the same way.
        if (!installed.folders.contains(path) && !installed.files.contains(path))
            return std::optional<std::string>(path);
        Fd inner(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner.valid()) return fail(path + " cannot be opened: " + system_text());
        Result<std::optional<std::string>> found = find_foreign_entry(inner.get(), path, installed, seen, depth + 1);
        // Stops at the first error or the first foreign entry found below.
        if (!found || *found) return found;
    }
    return std::optional<std::string>();
}

// --- The program's format --------------------------------------------------------------------

struct ElfKind {
    unsigned char elf_class = 0;
    unsigned char data = 0;
    uint16_t machine = 0;
};

// The kind of computer an ELF header is for; none when the bytes are not an ELF program
// (an executable or a position-independent one) of the current ELF version.
std::optional<ElfKind> elf_kind(std::span<const unsigned char> header)
{
    // e_type sits at offset 16 and e_machine at 18, so 20 bytes cover every field read here.
    if (header.size() < 20 || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0 || header[EI_VERSION] != EV_CURRENT)
        return std::nullopt;
    ElfKind kind{header[EI_CLASS], header[EI_DATA], 0};
    // Reads a 16-bit field in the header's own byte order. In a little-endian header, the bytes
    // 0x34 then 0x12 give 0x1234.
    auto half = [&](std::size_t at) -> uint16_t {
        return kind.data == ELFDATA2MSB ? static_cast<uint16_t>(header[at] << 8 | header[at + 1])
                                        : static_cast<uint16_t>(header[at + 1] << 8 | header[at]);
    };
    uint16_t type = half(16);
    if (type != ET_EXEC && type != ET_DYN) return std::nullopt;
    kind.machine = half(18);
    return kind;
}

// Builds the human-readable text used in the mismatch message of `check_runnable_program`.
std::string describe(const ElfKind& kind)
{
    std::string machine;
    switch (kind.machine) {
    case EM_X86_64:
        machine = "x86-64";
        break;
    case EM_386:
        machine = "x86";
        break;
    case EM_AARCH64:
        machine = "ARM64";
        break;
    case EM_ARM:
        machine = "ARM";
        break;
    case EM_RISCV:
        machine = "RISC-V";
        break;
    case EM_PPC64:
        machine = "POWER";
        break;
    case EM_S390:
        machine = "s390";
        break;
    default:
        machine = "machine " + std::to_string(kind.machine);
    }
    std::string bits = kind.elf_class == ELFCLASS64   ? "64-bit"
                       : kind.elf_class == ELFCLASS32 ? "32-bit"
                                                      : "unknown width";
    std::string order = kind.data == ELFDATA2LSB   ? "little-endian"
                        : kind.data == ELFDATA2MSB ? "big-endian"
                                                   : "unknown byte order";
    return machine + ", " + bits + ", " + order;
}

// The first bytes of an open file, enough for the ELF header's fields read here.
std::vector<unsigned char> header_of(int fd)
{
    // 64 bytes fits a 64-bit ELF header. pread leaves the file offset alone. A short read shrinks
    // the vector, and `elf_kind` rejects anything under 20 bytes.
    std::vector<unsigned char> header(64);
    ssize_t got = ::pread(fd, header.data(), header.size(), 0);
    header.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return header;
}

// The kind of the program this process runs. /proc/self/exe opens the file the process started
// from even after an update has moved or removed it.
const std::optional<ElfKind>& own_kind()
{
    // Computed once, on the first call. Later updates to the file on disk do not change it.
    static const std::optional<ElfKind> kind = [] {
        Fd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        return self.valid() ? elf_kind(header_of(self.get())) : std::nullopt;
    }();
    return kind;
}

} // namespace

// For /opt/app/bin/app the answer is /opt/app. A program in /bin is refused because the folder
// above bin would be the root.
Result<fs::path> installation_folder_of(const fs::path& program)
{
    fs::path bin = program.parent_path();
    if (bin.filename() != "bin" || !bin.has_parent_path() || bin.parent_path() == bin.root_path())
        return fail("The program " + program.string() + " is not in the bin folder of an installation of its own.");
    return bin.parent_path();
}

// lstat makes a link in place of the marker fail. The marker check comes first, then the list is
// read, then the walk runs from the top with the count at zero.
Status check_installation_folder(const fs::path& folder)
{
    struct stat marker {};
    if (::lstat((folder / INSTALL_MARKER).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode))
        return fail("The folder " + folder.string() + " is not an installation of Tovan alone.");
    Result<InstalledFiles> installed = read_installed_files(folder);
    if (!installed) return fail(installed.error());
    Fd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid()) return fail("The folder " + folder.string() + " cannot be read: " + system_text() + ".");
    std::size_t seen = 0;
    Result<std::optional<std::string>> foreign = find_foreign_entry(top.get(), "", *installed, seen, 0);
    if (!foreign) return fail("The folder " + folder.string() + " cannot be checked: " + foreign.error() + ".");
    if (*foreign)
        return fail("Tovan does not update itself in " + folder.string() + " because the folder holds " + **foreign +
                    ", which its installation did not put there.");
    return {};
}

// O_NONBLOCK keeps the open from hanging on a FIFO. fstat and the header read use the same open
// file, so they describe the same object. The file must be a regular file, owned by the effective
// user, executable by its owner and not writable by others. Its ELF class, byte order and machine
// must also equal the running program's.
Status check_runnable_program(const fs::path& folder)
{
    fs::path program = folder / INSTALLED_PROGRAM;
    Fd file(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0)
        return fail("There is no program at " + program.string() + ".");
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & S_IXUSR) == 0 ||
        (status.st_mode & S_IWOTH) != 0)
        return fail("The file " + program.string() + " is not a program this user may run.");
    std::optional<ElfKind> kind = elf_kind(header_of(file.get()));
    if (!kind) return fail("The file " + program.string() + " is not a program for this system.");
    const std::optional<ElfKind>& own = own_kind();
    if (!own)
        return fail("The kind of this computer cannot be told from the running program, so " + program.string() +
                    " cannot be checked.");
    if (kind->elf_class != own->elf_class || kind->data != own->data || kind->machine != own->machine)
        return fail("The program " + program.string() + " is built for another kind of computer (" + describe(*kind) +
                    "), not for this one (" + describe(*own) + ").");
    return {};
}

// Runs the program with only PATH set, in the root folder, under the time limit and output cap.
// The trimmed output must equal the version exactly. Multi-line or non-UTF-8 output is not echoed
// back in the message.
Status check_program_version(const fs::path& folder, std::string_view version, std::chrono::milliseconds limit)
{
    fs::path program = folder / INSTALLED_PROGRAM;
    ProcessOptions options;
    options.program = program.string();
    options.arguments = {"--version"};
    options.environment_base = EnvironmentBase::Empty;
    options.environment = {EnvironmentChange::set("PATH", "/usr/bin:/bin")};
    options.working_folder = "/";
    Result<CapturedRun> run = run_captured(std::move(options), limit, version_output_cap);
    if (!run) return fail("The program " + program.string() + " did not tell its version: " + run.error() + ".");
    if (!run->status.success())
        return fail("The program " + program.string() + " did not start: asked for its version, it ended with " +
                    run->status.to_string() + ".");
    std::string_view said = trim_white_space(run->output);
    if (said != version) {
        std::string shown = is_valid_utf8(said) && said.find('\n') == std::string_view::npos
                                ? "\"" + std::string(said) + "\""
                                : std::string("something that is not a version");
        return fail("The program " + program.string() + " says it is version " + shown + ", not " +
                    std::string(version) + ".");
    }
    return {};
}

// RENAME_EXCHANGE swaps both names in one step, and both must exist. When it fails, both folders
// keep their names.
Status exchange_folders(const fs::path& a, const fs::path& b)
{
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return fail("The folders could not be exchanged: " + system_text() + ".");
    return {};
}

namespace {

// `read_whole` runs once the archive is unpacked, before anything is exchanged: it may still
// refuse the package.
UpdaterResult<std::monostate> install_unpacked(const fs::path& folder, const PackageSource& package,
                                               std::string_view version,
                                               const std::function<UpdaterResult<std::monostate>()>& read_whole,
                                               const FolderInstallSteps& steps)
{
    // The current folder is checked first, so a folder holding entries its installation did not
    // put there is never replaced.
    if (Status installed = check_installation_folder(folder); !installed) return install_error(installed.error());
    Result<fs::path> staging = make_sibling_folder(folder);
    if (!staging) return install_error(staging.error());

    if (Status unpacked = unpack_package(package, *staging); !unpacked) {
        remove_folder(*staging);
        return UpdaterError{UpdaterErrorKind::Archive, unpacked.error()};
    }
    // The signature check of signed packages runs here, after unpacking but before any exchange,
    // so a mismatch only costs the staging folder.
    if (UpdaterResult<std::monostate> whole = read_whole(); !whole) {
        remove_folder(*staging);
        return whole.error();
    }
    ::chmod(staging->c_str(), 0755);
    // The staging folder must itself pass as an installation: marker, list, nothing foreign, and a
    // runnable program.
    Status complete = check_installation_folder(*staging);
    if (complete) complete = steps.check_program(*staging);
    if (!complete) {
        remove_folder(*staging);
        return install_error("The package is not a complete installation: " + complete.error());
    }
    // The new program must start here before it takes the old one's place.
    if (Status starts = steps.check_version(*staging, version); !starts) {
        remove_folder(*staging);
        return install_error(starts.error());
    }

    // After this, `folder` holds the new installation and `staging` holds the old one.
    if (Status swapped = steps.exchange(folder, *staging); !swapped) {
        remove_folder(*staging);
        return install_error(swapped.error());
    }
    // The new installation is in place under the old name and the old one beside it.
    if (Status in_place = steps.check_program(folder); !in_place) {
        // The exchange is undone. If undoing fails, `staging` is kept, since it holds the old
        // installation.
        if (Status back = steps.exchange(folder, *staging); !back)
            return UpdaterError{UpdaterErrorKind::RollbackFailed,
                                "The new program is not in place (" + in_place.error() +
                                    ") and the old installation could not be put back: " + back.error()};
        remove_folder(*staging);
        return install_error("The new program is not in place, so the old installation was put back: " +
                             in_place.error());
    }
    // Removes the old installation. Failures are ignored; `remove_update_leftovers` finds what
    // remains.
    remove_folder(*staging);
    return std::monostate{};
}

} // namespace

// Each call to the source copies as much as fits and advances the captured span. A 10-byte package
// read through a 4-byte buffer gives 4, 4, 2, then 0. There is nothing to verify afterwards.
UpdaterResult<std::monostate> install_package_folder(const fs::path& folder, std::span<const uint8_t> package,
                                                     std::string_view version, const FolderInstallSteps& steps)
{
    PackageSource source = [&package](std::span<uint8_t> into) -> Result<std::size_t> {
        std::size_t length = std::min(into.size(), package.size());
        std::copy_n(package.begin(), length, into.begin());
        package = package.subspan(length);
        return length;
    };
    return install_unpacked(
        folder, source, version, [] { return UpdaterResult<std::monostate>(std::monostate{}); }, steps);
}

UpdaterResult<std::monostate> install_package_folder(const fs::path& folder, const UpdatePackage& package,
                                                     std::string_view version, const FolderInstallSteps& steps)
{
    // A reader that cannot be made counts as an invalid signature, before anything is unpacked.
    Result<UpdatePackage::Reader> reader = package.reader();
    if (!reader) return UpdaterError{UpdaterErrorKind::SignatureInvalid, reader.error()};
    PackageSource source = [&reader](std::span<uint8_t> into) { return reader->read(into); };
    // The bytes unpacked must be the ones whose signature was checked.
    auto read_whole = [&reader]() -> UpdaterResult<std::monostate> {
        if (Status same = reader->finish(); !same)
            return UpdaterError{UpdaterErrorKind::SignatureInvalid, same.error()};
        return std::monostate{};
    };
    return install_unpacked(folder, source, version, read_whole, steps);
}

// Removes only names that are exactly the prefix plus six letters or digits, and only if they are
// real folders, not links, owned by the effective user. Other names are skipped. The walk goes on
// past failures and returns the first one.
Status remove_update_leftovers(const fs::path& folder)
{
    fs::path beside = folder.parent_path();
    Fd parent(::open(beside.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return fail("The folder " + beside.string() + " cannot be opened: " + system_text() + ".");
    Result<std::vector<std::string>> names = folder_names(parent.get());
    if (!names) return fail("The folder " + beside.string() + " cannot be read: " + names.error() + ".");
    const std::string prefix = leftover_prefix(folder);
    Status outcome;
    for (const std::string& name : *names) {
        if (!name.starts_with(prefix) || name.size() != prefix.size() + unique_part_length ||
            !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         is_unique_part_character))
            continue;
        struct stat status {};
        if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != ::geteuid())
            continue;
        if (Status removed = remove_tree_at(parent.get(), name); !removed && outcome)
            outcome = fail("What an update left in " + (beside / name).string() +
                           " could not be removed: " + removed.error() + ".");
    }
    return outcome;
}

} // namespace tovan
