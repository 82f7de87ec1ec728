/*
 * Checks the Fd descriptor wrapper on real files and pipes. duplicate gives a second close-on-exec
 * descriptor that shares the file position, and an empty Fd refuses to duplicate with the OS error
 * text. Moving an Fd hands its number over and leaves the source invalid. Assigning an empty Fd
 * closes the old descriptor, while release hands the number out still open.
 */
#include "base/fd.h"
#include "base/file.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tovan {
namespace {

// Reads the descriptor flags and tests only the close-on-exec bit.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Fd, DuplicateSharesThePositionAndIsCloseOnExec)
{
    ScratchFolder folder;
    auto path = folder / "shared";
    auto file = open_for_writing(path);
    ASSERT_TRUE(file) << file.error();
    auto copy = file->duplicate();
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_NE(copy->get(), file->get());
    EXPECT_TRUE(close_on_exec(copy->get()));
    // Writes through both descriptors in turn; "abcd" rather than "cd" proves they share one file
    // offset.
    ASSERT_EQ(::write(file->get(), "ab", 2), 2);
    ASSERT_EQ(::write(copy->get(), "cd", 2), 2);
    EXPECT_EQ(read_file(path).value_or("<unreadable>"), "abcd");

    // A default Fd holds no descriptor, so the OS answers error 9.
    auto refused = Fd().duplicate();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "could not duplicate a file descriptor: Bad file descriptor (os error 9)");
}

TEST(Fd, OwnershipMovesAndTheLastOwnerCloses)
{
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe) << pipe.error();
    EXPECT_TRUE(close_on_exec(pipe->read_end.get()));
    EXPECT_TRUE(close_on_exec(pipe->write_end.get()));

    int number = pipe->write_end.get();
    Fd owner = std::move(pipe->write_end);
    EXPECT_FALSE(pipe->write_end.valid());
    EXPECT_EQ(owner.get(), number);
    ASSERT_EQ(::write(owner.get(), "x", 1), 1);

    owner = Fd(); // closes the only write end, so the reader sees the end after the byte
    char buffer[2];
    EXPECT_EQ(::read(pipe->read_end.get(), buffer, sizeof buffer), 1);
    EXPECT_EQ(::read(pipe->read_end.get(), buffer, sizeof buffer), 0);

    // After release the wrapper no longer owns the number, so closing it by hand must succeed
    // exactly once.
    int raw = pipe->read_end.release();
    EXPECT_FALSE(pipe->read_end.valid());
    EXPECT_EQ(::close(raw), 0) << "release must leave the descriptor open";
}

} // namespace
} // namespace tovan
