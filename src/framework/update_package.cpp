/*
 * Keeps a downloaded update package in an unnamed file under a folder, hashing the bytes as they
 * are appended and recording the digest at finish. Later reads go through a Reader, which hashes
 * what it reads so that Reader::finish can confirm the file still holds exactly the downloaded
 * bytes, or through a read-only Mapping. reader() and map() both need finish() first and run
 * examine() again, which checks the file against the recorded size. operator== compares the
 * package with a byte span through a Reader.
 */
#include "framework/update_package.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/file.h"

namespace tovan {

namespace {

constexpr std::string_view what = "The update package's file";

std::string system_text(int error) { return os_error_text(error); }

} // namespace

Result<UpdatePackage> UpdatePackage::create(const std::filesystem::path& folder)
{
    Result<Fd> file = create_unnamed_file(folder);
    if (!file) return fail("The update package cannot be kept: " + file.error() + ".");
    return UpdatePackage(std::move(file).value());
}

Result<UpdatePackage> UpdatePackage::from_bytes(const std::filesystem::path& folder, std::span<const uint8_t> bytes)
{
    Result<UpdatePackage> package = create(folder);
    if (!package) return package;
    if (Status added = package->append(bytes); !added) return fail(added.error());
    if (Status finished = package->finish(); !finished) return fail(finished.error());
    return package;
}

Status UpdatePackage::append(std::span<const uint8_t> bytes)
{
    if (m_finished) return fail("The update package is finished already.");
    m_hash.update(bytes);
    while (!bytes.empty()) {
        // pwrite at m_size appends without relying on the file offset. A short write advances
        // m_size and the span and the loop writes the rest, e.g. 100 bytes written as 60 then 40.
        ssize_t written = ::pwrite(m_file.get(), bytes.data(), bytes.size(), static_cast<off_t>(m_size));
        if (written < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as an error, so the loop cannot spin forever.
        if (written <= 0) return fail("The update package cannot be written: " + system_text(errno) + ".");
        m_size += static_cast<uint64_t>(written);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Status UpdatePackage::finish()
{
    if (m_finished) return fail("The update package is finished already.");
    if (Status examined = examine(); !examined) return examined;
    // The digest is taken only after examine passes, and m_finished then refuses any further
    // append or finish.
    m_digest = m_hash.finish();
    m_finished = true;
    return {};
}

Status UpdatePackage::examine() const
{
    if (Status checked = check_unnamed_file(m_file, m_size, what); !checked) return fail(checked.error() + ".");
    return {};
}

Result<UpdatePackage::Reader> UpdatePackage::reader() const
{
    if (!m_finished) return fail("The update package is not finished.");
    if (Status examined = examine(); !examined) return fail(examined.error());
    return Reader(*this);
}

Result<std::size_t> UpdatePackage::Reader::read(std::span<uint8_t> into)
{
    for (;;) {
        ssize_t got = ::pread(m_package->m_file.get(), into.data(), into.size(), static_cast<off_t>(m_offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("The update package cannot be read: " + system_text(errno) + ".");
        auto length = static_cast<std::size_t>(got);
        // Only the bytes actually read enter the hash, and a read of 0 marks the end.
        m_hash.update(into.first(length));
        m_offset += length;
        return length;
    }
}

Status UpdatePackage::Reader::finish()
{
    // Reads whatever the caller has not read yet, so the comparison below covers the whole file.
    std::vector<uint8_t> rest(64 * 1024);
    for (;;) {
        Result<std::size_t> got = read(rest);
        if (!got) return fail(got.error());
        if (*got == 0) break;
    }
    // Both the length read and the digest must match, so a file that grew, shrank or was rewritten
    // since finish fails here even when every read succeeded.
    if (m_offset != m_package->m_size || m_hash.finish() != m_package->m_digest)
        return fail("The update package changed after it was downloaded.");
    return {};
}

UpdatePackage::Mapping::Mapping(Mapping&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
{}

UpdatePackage::Mapping& UpdatePackage::Mapping::operator=(Mapping&& other) noexcept
{
    if (this != &other) {
        // The old mapping is released before taking over the other's, and the moved-from Mapping
        // is left null so its destructor unmaps nothing.
        if (m_data) ::munmap(const_cast<uint8_t*>(m_data), m_size);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

UpdatePackage::Mapping::~Mapping()
{
    if (m_data) ::munmap(const_cast<uint8_t*>(m_data), m_size);
}

Result<UpdatePackage::Mapping> UpdatePackage::map() const
{
    if (!m_finished) return fail("The update package is not finished.");
    if (Status examined = examine(); !examined) return fail(examined.error());
    // mmap refuses a length of zero, so an empty package gets an empty mapping that owns no pages.
    if (m_size == 0) return Mapping(nullptr, 0);
    // The pages are put in place in one go rather than one fault at a time.
    void* data =
        ::mmap(nullptr, static_cast<std::size_t>(m_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, m_file.get(), 0);
    if (data == MAP_FAILED) return fail("The update package cannot be mapped: " + system_text(errno) + ".");
    return Mapping(static_cast<const uint8_t*>(data), static_cast<std::size_t>(m_size));
}

bool operator==(const UpdatePackage& package, std::span<const uint8_t> bytes)
{
    // Sizes are compared first, so a span that is too short or too long is refused without reading
    // the file.
    if (package.size() != bytes.size()) return false;
    Result<UpdatePackage::Reader> reader = package.reader();
    if (!reader) return false;
    std::vector<uint8_t> piece(64 * 1024);
    std::size_t at = 0;
    for (;;) {
        Result<std::size_t> got = reader->read(piece);
        if (!got) return false;
        if (*got == 0) break;
        // at + got going past the span means the file now holds more than the span; otherwise this
        // piece is compared with the span's bytes at the same offset.
        if (at + *got > bytes.size() || !std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got),
                                                    bytes.begin() + static_cast<std::ptrdiff_t>(at)))
            return false;
        at += *got;
    }
    // Equal only when every byte matched, the span was used up, and the file still matches its
    // recorded size and digest.
    return at == bytes.size() && reader->finish().ok();
}

} // namespace tovan
