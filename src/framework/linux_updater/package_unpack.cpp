/*
 * Unpacks a gzip-compressed tar archive into a folder, pulling compressed bytes from a
 * PackageSource callback. GzipSource inflates on demand, and the main loop reads one 512-byte
 * header block at a time and checks its checksum. An extended header (pax, GNU long name or long
 * link) is stored for the next real entry; any other entry becomes a file, folder or symbolic
 * link, made relative to an open descriptor of the target folder. Entry names are reduced to
 * components, with absolute paths and ".." refused, before anything is created. Entry and byte
 * limits are checked along the way, and the loop ends at the first all-zero block.
 */
#include "framework/linux_updater/package_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"

namespace tovan {

namespace fs = std::filesystem;

namespace {

// Tar headers and data both use 512-byte blocks, and file data is padded up to a whole number of
// blocks.
constexpr std::size_t block_size = 512;
// Caps pax or long-name text held in memory at 1 MiB.
constexpr std::size_t max_header_text = 1024 * 1024;

// Sets the size of each compressed read from the source, and so of the input buffer.
constexpr std::size_t input_piece = 256 * 1024;

// Inflates a gzip stream on demand, taking its compressed bytes from the source a piece at a time.
class GzipSource {
public:
    explicit GzipSource(const PackageSource& input) : m_input(input), m_buffer(input_piece)
    {
        // 16 + MAX_WBITS makes zlib accept only a gzip wrapper. A failed init is reported only at
        // the first read_exact.
        m_ready = inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipSource() { inflateEnd(&m_stream); }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    // Fills `out` completely; fails on a damaged stream or one that ends first.
    Status read_exact(std::span<uint8_t> out)
    {
        if (!m_ready) return fail("The package is not a gzip stream.");
        m_stream.next_out = out.data();
        m_stream.avail_out = static_cast<uInt>(out.size());
        // Compressed bytes left over from the previous call stay queued in m_stream and are used
        // first; m_buffer is refilled only once avail_in reaches zero.
        while (m_stream.avail_out > 0) {
            if (m_ended) return fail("The package ends in the middle of an entry.");
            if (m_stream.avail_in == 0 && !m_input_ended) {
                Result<std::size_t> got = m_input(m_buffer);
                if (!got) return fail(got.error());
                // A zero-length read marks the end of input. If the gzip trailer has not been
                // reached by then, inflate gets no new input and the read fails as damaged.
                m_input_ended = *got == 0;
                m_stream.next_in = m_buffer.data();
                m_stream.avail_in = static_cast<uInt>(*got);
            }
            int code = inflate(&m_stream, Z_NO_FLUSH);
            // Z_STREAM_END can arrive just as `out` fills; only a later request for more bytes
            // fails.
            if (code == Z_STREAM_END) {
                m_ended = true;
            } else if (code != Z_OK) {
                return fail("The package's compressed data is damaged.");
            }
        }
        return {};
    }

private:
    const PackageSource& m_input;
    std::vector<uint8_t> m_buffer;
    z_stream m_stream{};
    bool m_ready = false;
    bool m_ended = false;
    bool m_input_ended = false;
};

struct Header {
    std::string name;
    std::string link;
    char type = '0';
    uint32_t mode = 0;
    uint64_t size = 0;
};

// strnlen lets a field use all its bytes with no terminating NUL, as tar allows for full-length
// names.
std::string field_text(const uint8_t* block, std::size_t offset, std::size_t length)
{
    const char* start = reinterpret_cast<const char*>(block + offset);
    return std::string(start, strnlen(start, length));
}

// Reads a tar number: leading spaces are skipped, then octal digits up to a NUL or space.
// "0000644\0" gives 420. A field with no digits, or with a non-octal character, gives none.
std::optional<uint64_t> octal_field(const uint8_t* block, std::size_t offset, std::size_t length)
{
    uint64_t value = 0;
    std::size_t at = 0;
    while (at < length && block[offset + at] == ' ') ++at;
    bool any = false;
    for (; at < length; ++at) {
        uint8_t c = block[offset + at];
        if (c == 0 || c == ' ') break;
        // Refuses the value before multiplying by 8 could pass 64 bits.
        if (c < '0' || c > '7' || value > (UINT64_MAX >> 3)) return std::nullopt;
        value = value * 8 + (c - '0');
        any = true;
    }
    return any ? std::optional<uint64_t>(value) : std::nullopt;
}

bool checksum_matches(const uint8_t* block)
{
    // The checksum field sits at offset 148 and is 8 bytes long. The sum counts those bytes as
    // spaces, 8 × 32 = 256, plus every other byte taken unsigned.
    std::optional<uint64_t> stored = octal_field(block, 148, 8);
    if (!stored) return false;
    uint64_t sum = 0;
    for (std::size_t i = 0; i < block_size; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
    return sum == *stored;
}

// The caller stops at the first all-zero block and does not look for a second.
bool is_zero_block(const uint8_t* block)
{
    for (std::size_t i = 0; i < block_size; ++i)
        if (block[i] != 0) return false;
    return true;
}

// Pax records: "<length> <key>=<value>\n".
void apply_pax(std::string_view records, std::optional<std::string>& path, std::optional<std::string>& link)
{
    // Example: in "16 path=ab/cdef\n" the length 16 covers the digits, the space and the newline,
    // so the record is the 12 bytes "path=ab/cdef". A malformed record stops parsing and keeps the
    // values already set; keys other than path and linkpath are ignored.
    while (!records.empty()) {
        std::size_t space = records.find(' ');
        if (space == std::string_view::npos) return;
        std::size_t length = 0;
        for (char c : records.substr(0, space)) {
            if (c < '0' || c > '9') return;
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        // The length must reach past the space and stay within the remaining text; otherwise
        // parsing stops.
        if (length <= space + 1 || length > records.size()) return;
        std::string_view record = records.substr(space + 1, length - space - 2);
        std::size_t equals = record.find('=');
        if (equals != std::string_view::npos) {
            std::string_view key = record.substr(0, equals);
            std::string value(record.substr(equals + 1));
            if (key == "path")
                path = value;
            else if (key == "linkpath")
                link = value;
        }
        records.remove_prefix(length);
    }
}

// The entry's components below the folder: "./" and empty components dropped. Absolute names and
// ".." are refused; the folder itself ("." alone) gives an empty list.
Result<std::vector<std::string>> entry_components(const std::string& name)
{
    // Examples: "./a//b/" gives "a", "b"; "a/../b" is refused; "." gives an empty list.
    if (name.empty() || name.front() == '/') return fail("The package holds an entry with an absolute or empty name.");
    std::vector<std::string> components;
    std::size_t at = 0;
    // Using `<=` lets the loop see the part after the last slash, even when that part is empty.
    while (at <= name.size()) {
        std::size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(at, end - at);
        if (part == "..") return fail("The package holds an entry that leads out of its folder: " + name);
        if (!part.empty() && part != ".") components.push_back(part);
        at = end + 1;
    }
    return components;
}

bool link_target_stays_inside(const std::string& target)
{
    // The target is checked as a path on its own, not relative to the link's folder: "sub/x"
    // passes, while "../x" and "/x" fail.
    if (target.empty() || target.front() == '/') return false;
    Result<std::vector<std::string>> components = entry_components(target);
    return components.ok();
}

Status write_file(GzipSource& source, int folder_fd, const std::string& relative, uint32_t mode, uint64_t size)
{
    ::unlinkat(folder_fd, relative.c_str(), 0);
    // Removing first lets a later entry replace an earlier file of the same name. If something
    // still remains, such as a folder, O_EXCL with O_NOFOLLOW makes the open fail instead of
    // writing through it. The umask cuts the mode given here, which is why fchmod sets it again
    // once the data is written.
    Fd file(::openat(folder_fd, relative.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(mode)));
    if (!file.valid())
        return fail("The package's file " + relative + " could not be written: " + std::strerror(errno) + ".");
    std::vector<uint8_t> buffer(64 * 1024);
    uint64_t left = size;
    while (left > 0) {
        std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(left, buffer.size()));
        if (Status read = source.read_exact(std::span(buffer.data(), piece)); !read) return read;
        std::size_t written = 0;
        while (written < piece) {
            ssize_t n = ::write(file.get(), buffer.data() + written, piece - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return fail("The package's file " + relative + " could not be written: " + std::strerror(errno) + ".");
            written += static_cast<std::size_t>(n);
        }
        left -= piece;
    }
    ::fchmod(file.get(), static_cast<mode_t>(mode));
    std::array<uint8_t, block_size> padding{};
    // Data is padded to a block boundary. A 1000-byte file leaves 1000 % 512 = 488 bytes in its
    // last block, so 24 padding bytes are read and dropped.
    std::size_t tail = static_cast<std::size_t>(size % block_size);
    if (tail != 0) return source.read_exact(std::span(padding.data(), block_size - tail));
    return {};
}

Result<std::string> read_long_text(GzipSource& source, uint64_t size)
{
    if (size > max_header_text) return fail("The package holds an oversized entry header.");
    // The read is rounded up to whole blocks: 100 bytes of text reads one 512-byte block, and only
    // the first 100 bytes are kept.
    std::vector<uint8_t> bytes((size + block_size - 1) / block_size * block_size);
    if (Status read = source.read_exact(bytes); !read) return fail(read.error());
    std::string text(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(size));
    return text;
}

// Makes the folders that lead to an entry when the archive did not list them first.
Status make_parents(int folder_fd, const std::vector<std::string>& components)
{
    std::string path;
    // Makes every component but the last, so "a/b/c" makes "a" and then "a/b". Folders that
    // already exist are accepted.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        path += (path.empty() ? "" : "/") + components[i];
        if (::mkdirat(folder_fd, path.c_str(), 0755) != 0 && errno != EEXIST)
            return fail("The package's folder " + path + " could not be made: " + std::strerror(errno) + ".");
    }
    return {};
}

std::string joined(const std::vector<std::string>& components)
{
    std::string path;
    for (const std::string& part : components) path += (path.empty() ? "" : "/") + part;
    return path;
}

} // namespace

Status unpack_package(std::span<const uint8_t> package, const fs::path& folder, const UnpackLimits& limits)
{
    // The lambda narrows the captured `package` after each copy, so successive calls hand out
    // consecutive bytes and 0 once everything has been given.
    PackageSource source = [&package](std::span<uint8_t> into) -> Result<std::size_t> {
        std::size_t length = std::min(into.size(), package.size());
        std::copy_n(package.begin(), length, into.begin());
        package = package.subspan(length);
        return length;
    };
    return unpack_package(source, folder, limits);
}

Status unpack_package(const PackageSource& package, const fs::path& folder, const UnpackLimits& limits)
{
    // Everything below is created with *at calls relative to this descriptor. O_NOFOLLOW refuses a
    // folder whose last path part is a symbolic link.
    Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd.valid())
        return fail("The folder for the package cannot be opened: " + std::string(std::strerror(errno)) + ".");
    GzipSource source(package);
    std::optional<std::string> long_name;
    std::optional<std::string> long_link;
    uint64_t total = 0;
    uint64_t entries = 0;
    std::array<uint8_t, block_size> block{};
    for (;;) {
        if (Status read = source.read_exact(block); !read) return read;
        // The first zero block ends unpacking, and nothing after it is read. An archive whose
        // first block is zero is refused as empty.
        if (is_zero_block(block.data())) return entries > 0 ? Status{} : Status(fail("The package is empty."));
        if (!checksum_matches(block.data())) return fail("The package is not a tar archive, or it is damaged.");
        // Extended headers count toward the entry limit too.
        if (++entries > limits.max_entries) return fail("The package holds too many entries.");

        Header header;
        header.type = static_cast<char>(block[156]);
        std::optional<uint64_t> size = octal_field(block.data(), 124, 12);
        std::optional<uint64_t> mode = octal_field(block.data(), 100, 8);
        if (!size || !mode) return fail("The package holds an entry with a malformed header.");
        header.size = *size;
        header.mode = static_cast<uint32_t>(*mode);
        header.name = field_text(block.data(), 0, 100);
        std::string prefix = field_text(block.data(), 345, 155);
        // The 155-byte prefix is joined only when the ustar magic is present, since older headers
        // may hold other data there.
        if (std::memcmp(block.data() + 257, "ustar", 5) == 0 && !prefix.empty())
            header.name = prefix + "/" + header.name;
        header.link = field_text(block.data(), 157, 100);

        // 'x' is a pax header, 'g' a global pax header, 'L' a GNU long name and 'K' a GNU long
        // link. Each one's text is read whole; 'g' text is read and dropped, and 'L' and 'K' text
        // ends at its first NUL.
        if (header.type == 'x' || header.type == 'g' || header.type == 'L' || header.type == 'K') {
            Result<std::string> text = read_long_text(source, header.size);
            if (!text) return fail(text.error());
            if (header.type == 'x')
                apply_pax(*text, long_name, long_link);
            else if (header.type == 'L')
                long_name = std::string(text->c_str());
            else if (header.type == 'K')
                long_link = std::string(text->c_str());
            continue;
        }
        // std::exchange takes the stored name and clears it in one step, so a long name applies
        // only to the next real entry.
        if (long_name) header.name = *std::exchange(long_name, std::nullopt);
        if (long_link) header.link = *std::exchange(long_link, std::nullopt);

        Result<std::vector<std::string>> components = entry_components(header.name);
        if (!components) return fail(components.error());
        std::string relative = joined(*components);
        if (Status parents = make_parents(folder_fd.get(), *components); !parents) return parents;
        // Keeps at most rwxr-xr-x, dropping group and other write bits as well as setuid, setgid
        // and sticky bits; 04777 becomes 0755.
        uint32_t mode_bits = header.mode & 0755;
        switch (header.type) {
        case '0':
        case '\0':
        case '7':
            if (relative.empty()) return fail("The package holds a file without a name.");
            // The total is counted before writing, so a file that would pass the limit is never
            // written.
            total += header.size;
            if (total > limits.max_total_bytes) return fail("The package unpacks to more than its limit.");
            // Files always get owner read and write on top of their kept bits.
            if (Status written = write_file(source, folder_fd.get(), relative, mode_bits | 0600, header.size); !written)
                return written;
            break;
        case '5':
            if (header.size != 0) return fail("The package holds a malformed folder entry.");
            // The archive's own "." entry has an empty relative path and does nothing. A new
            // folder is made 0700 and then set to its mode plus 0700, so the owner can always
            // enter it and write later entries into it.
            if (!relative.empty() && ::mkdirat(folder_fd.get(), relative.c_str(), 0700) != 0 && errno != EEXIST)
                return fail("The package's folder " + relative + " could not be made: " + std::strerror(errno) + ".");
            if (!relative.empty()) ::fchmodat(folder_fd.get(), relative.c_str(), mode_bits | 0700, 0);
            break;
        case '2':
            if (relative.empty() || header.size != 0 || !link_target_stays_inside(header.link))
                return fail("The package holds a link that leads out of its folder: " + header.name);
            ::unlinkat(folder_fd.get(), relative.c_str(), 0);
            // Any entry already at the link's name was removed just above, since symlinkat does
            // not replace an existing path.
            if (::symlinkat(header.link.c_str(), folder_fd.get(), relative.c_str()) != 0)
                return fail("The package's link " + relative + " could not be made: " + std::strerror(errno) + ".");
            break;
        case '1':
            return fail("The package holds a hard link, which is not allowed: " + header.name);
        default:
            return fail("The package holds an entry that is neither a file, a folder nor a link: " + header.name);
        }
    }
}

} // namespace tovan
