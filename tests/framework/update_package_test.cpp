// A downloaded update package kept in an unnamed file: what was written reads back, and bytes
// that change after the writing are refused when the package is read.

#include "framework/update_package.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "../base/scratch_folder.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> pattern(std::size_t size)
{
    std::vector<uint8_t> bytes(size);
    // i * 13 + 5 wraps modulo 256, so i = 20 gives 265, stored as 9. Because 13 is odd, the
    // pattern repeats only every 256 bytes, so a piece written in the wrong place changes the
    // content.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    return bytes;
}

// Reads the whole package through a reader, in pieces of `piece` bytes.
Result<std::vector<uint8_t>> read_back(const UpdatePackage& package, std::size_t piece)
{
    // A reader is only available once the package is finished, and a zero-byte read marks the end.
    // finish's status is part of the result, so a read that fails only at the end still fails
    // here.
    Result<UpdatePackage::Reader> reader = package.reader();
    if (!reader) return fail(reader.error());
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buffer(piece);
    for (;;) {
        Result<std::size_t> got = reader->read(buffer);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    if (Status whole = reader->finish(); !whole) return fail(whole.error());
    return bytes;
}

TEST(UpdatePackage, WrittenInPiecesReadsBackWithItsDigestAndLeavesNoName)
{
    ScratchFolder folder;
    const std::vector<uint8_t> bytes = pattern(300'001);
    Result<UpdatePackage> package = UpdatePackage::create(folder.path());
    ASSERT_TRUE(package) << package.error();
    // 300001 bytes go in as four full 65536-byte pieces and a last piece of 37857. The package
    // cannot be read before finish or written after it, and the scratch folder stays empty because
    // the file has no name there.
    for (std::size_t at = 0; at < bytes.size(); at += 65'536) {
        std::size_t length = std::min<std::size_t>(65'536, bytes.size() - at);
        ASSERT_TRUE(package->append(std::span(bytes).subspan(at, length)).ok());
    }
    EXPECT_FALSE(package->reader().ok()) << "read before it was finished";
    ASSERT_TRUE(package->finish().ok());
    EXPECT_FALSE(package->append(bytes).ok()) << "written after it was finished";
    EXPECT_TRUE(fs::is_empty(folder.path()));

    EXPECT_EQ(package->size(), bytes.size());
    Blake2b512 whole;
    whole.update(bytes);
    EXPECT_EQ(package->digest(), whole.finish());
    // Reads in pieces below, equal to and above the append size; the last size is larger than the
    // whole file. All must return the same bytes.
    for (std::size_t piece : {1000u, 65'536u, 400'000u})
        EXPECT_EQ(read_back(*package, piece).value_or({}), bytes) << piece;
    EXPECT_TRUE(*package == bytes);
    std::vector<uint8_t> other = bytes;
    // Flipping the last bit, and separately dropping the last byte, show that == compares both
    // content and length.
    other.back() ^= 1;
    EXPECT_FALSE(*package == other);
    EXPECT_FALSE(*package == std::span(bytes).first(bytes.size() - 1));
    Result<UpdatePackage::Mapping> mapped = package->map();
    ASSERT_TRUE(mapped) << mapped.error();
    EXPECT_TRUE(std::equal(mapped->bytes().begin(), mapped->bytes().end(), bytes.begin(), bytes.end()));

    // Moving the value out of the Result leaves the package usable under its new owner.
    UpdatePackage moved = std::move(package).value();
    EXPECT_TRUE(moved == bytes);
    Result<UpdatePackage> empty = UpdatePackage::from_bytes(folder.path(), {});
    ASSERT_TRUE(empty) << empty.error();
    // A package may be empty. Reading it yields no bytes, and value_or({1}) would show a failure
    // instead. Mapping zero bytes still succeeds.
    EXPECT_EQ(read_back(*empty, 10).value_or({1}), std::vector<uint8_t>{});
    EXPECT_TRUE(empty->map().ok());

    // Only the two packages' own descriptors lead into the folder, and they go with the packages.
    EXPECT_EQ(descriptors_into(folder.path()).size(), 2u);
    {
        // Leaving this scope destroys the moved package, and assigning a failure to empty destroys
        // the other one, so both descriptors must be closed by the next check.
        UpdatePackage gone = std::move(moved);
    }
    empty = fail("dropped");
    EXPECT_TRUE(descriptors_into(folder.path()).empty());
}

// Another program of this user can reach the file through /proc; whatever it changes after the
// writing is refused when the package is read.
TEST(UpdatePackage, BytesChangedAfterTheWritingAreRefused)
{
    const std::vector<uint8_t> bytes = pattern(100'000);
    // Each change is made through a second descriptor reopened from /proc/self/fd, apart from the
    // package's own handle. The cases show that content, growth, shrinking and permission bits are
    // each checked, with the sizes and mode printed in the message.
    struct Case {
        const char* name;
        std::function<void(int)> change;
        std::string error;
    } cases[] = {
        {"one byte changed", [](int fd) { ASSERT_EQ(::pwrite(fd, "x", 1, 50'000), 1); },
         "The update package changed after it was downloaded."},
        {"one byte more", [&](int fd) { ASSERT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(bytes.size())), 1); },
         "The update package's file holds 100001 bytes, not 100000."},
        {"cut short", [&](int fd) { ASSERT_EQ(::ftruncate(fd, 99'999), 0); },
         "The update package's file holds 99999 bytes, not 100000."},
        {"opened to others", [](int fd) { ASSERT_EQ(::fchmod(fd, 0644), 0); },
         "The update package's file has permission bits for group or others (mode 0644)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        Result<UpdatePackage> package = UpdatePackage::from_bytes(folder.path(), bytes);
        ASSERT_TRUE(package) << package.error();
        std::vector<int> descriptors = descriptors_into(folder.path());
        // Exactly one descriptor leads into the folder; it is the package's own, and its number
        // names the file to reopen.
        ASSERT_EQ(descriptors.size(), 1u);
        Fd other(::open(("/proc/self/fd/" + std::to_string(descriptors.front())).c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(other.valid());
        c.change(other.get());
        Result<std::vector<uint8_t>> read = read_back(*package, 65'536);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), c.error);
        // Once the file has changed, comparing the package with the original bytes fails as well.
        EXPECT_FALSE(*package == bytes);
    }
}

} // namespace
} // namespace tovan
