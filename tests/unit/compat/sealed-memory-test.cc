// Sealed memory files: the creator writes through its view, a receiver of
// the descriptor reads the same bytes and can neither write, map for
// writing, grow nor shrink it.
#include "compat/win32/sealed-memory.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(SealedMemory, ReceiverReadsButCannotChangeIt)
{
    const size_t size = 3 * 4096 + 100;
    int fd = -1;
    auto *view = static_cast<unsigned char *>(zuvo_sealed_memory_new(size, &fd));
    ASSERT_NE(view, nullptr) << strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(size_t(st.st_size), size);
    for (size_t i = 0; i < size; i++) {
        view[i] = (unsigned char)(i * 13);
    }
    void *ro = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(ro, MAP_FAILED);
    EXPECT_EQ(memcmp(ro, view, size), 0);
    // Later writes of the creator show through.
    view[size - 1] = 0x5a;
    EXPECT_EQ(static_cast<unsigned char *>(ro)[size - 1], 0x5a);
    munmap(ro, size);

    errno = 0;
    EXPECT_EQ(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, EPERM);
    unsigned char b = 1;
    EXPECT_EQ(pwrite(fd, &b, 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(ftruncate(fd, off_t(size / 2)), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(ftruncate(fd, off_t(size * 2)), -1);
    EXPECT_EQ(errno, EPERM);
    // The seals themselves are sealed.
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -1);
    EXPECT_TRUE(fcntl(fd, F_GET_SEALS) & F_SEAL_SEAL);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    zuvo_sealed_memory_unmap(view, size);
}

TEST(SealedMemory, EmptySizeIsRefused)
{
    int fd = -1;
    errno = 0;
    EXPECT_EQ(zuvo_sealed_memory_new(0, &fd), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fd, -1);
}
