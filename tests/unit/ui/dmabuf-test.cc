// Display-buffer handles: plane counts, copies of the plane tables, and
// the descriptors they own.
#include <gtest/gtest.h>

#include "ui/surface.h"

#include <fcntl.h>
#include <unistd.h>

namespace
{
// F_GETFD only reads the descriptor's flags, and fails with -1 when the number is not open.
bool fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

TEST(DmaBuf, PlaneTablesAndOwnedDescriptors)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // Only two planes are passed on, so the 7s here and the 99s below are markers that must not
    // turn up in the handle's tables.
    uint32_t offsets[4] = {0, 100, 7, 7}, strides[4] = {4096, 2048, 7, 7};
    int fds[4] = {pipefd[0], pipefd[1], 99, 99};
    // The handle takes over both pipe ends: the test does not close them itself,
    // zuvo_dmabuf_free() does.
    ZuvoDmaBuf *d = zuvo_dmabuf_new(640, 480, offsets, strides, 1, 2, 800, 600,
                                    ZUVO_DRM_FORMAT_XRGB8888, 0x1234, fds, 2, true, false);
    int n;
    const int *got = zuvo_dmabuf_get_fds(d, &n);
    // The count reported is the size of the table, 4, not the 2 planes in use.
    EXPECT_EQ(n, 4);
    EXPECT_EQ(got[0], pipefd[0]);
    EXPECT_EQ(got[2], 0); // beyond the planes: zero
    const uint32_t *off = zuvo_dmabuf_get_offsets(d, &n);
    EXPECT_EQ(off[1], 100u);
    EXPECT_EQ(off[2], 0u);
    EXPECT_EQ(zuvo_dmabuf_get_strides(d, &n)[0], 4096u);
    EXPECT_EQ(zuvo_dmabuf_get_width(d), 640u);
    EXPECT_EQ(zuvo_dmabuf_get_height(d), 480u);
    EXPECT_EQ(zuvo_dmabuf_get_x(d), 1u);
    EXPECT_EQ(zuvo_dmabuf_get_y(d), 2u);
    EXPECT_EQ(zuvo_dmabuf_get_backing_width(d), 800u);
    EXPECT_EQ(zuvo_dmabuf_get_backing_height(d), 600u);
    EXPECT_EQ(zuvo_dmabuf_get_fourcc(d), ZUVO_DRM_FORMAT_XRGB8888);
    EXPECT_EQ(zuvo_dmabuf_get_modifier(d), 0x1234u);
    EXPECT_EQ(zuvo_dmabuf_get_num_planes(d), 2u);
    EXPECT_TRUE(zuvo_dmabuf_get_allow_fences(d));
    EXPECT_FALSE(zuvo_dmabuf_get_y0_top(d));
    EXPECT_EQ(zuvo_dmabuf_get_texture(d), 0u);
    zuvo_dmabuf_set_texture(d, 17);
    EXPECT_EQ(zuvo_dmabuf_get_texture(d), 17u);

    int dups[2];
    // The duplicates belong to the caller, so they outlive the handle and are closed by hand
    // below.
    zuvo_dmabuf_dup_fds(d, dups, 2);
    EXPECT_NE(dups[0], pipefd[0]);
    EXPECT_TRUE(fd_open(dups[0]));
    // The array must have room for every plane: 1 is less than 2. The abort happens in a child, so
    // the handle is still usable here.
    EXPECT_DEATH(zuvo_dmabuf_dup_fds(d, dups, 1), "num_planes");
    zuvo_dmabuf_free(d);
    // Checked straight after the free, before a new descriptor could take the same number.
    EXPECT_FALSE(fd_open(pipefd[0]));
    EXPECT_FALSE(fd_open(pipefd[1]));
    EXPECT_TRUE(fd_open(dups[1]));
    close(dups[0]);
    close(dups[1]);
    zuvo_dmabuf_free(nullptr);

    // A negative descriptor is neither closed nor duplicated.
    int none[1] = {-1};
    ZuvoDmaBuf *e =
        zuvo_dmabuf_new(1, 1, offsets, strides, 0, 0, 1, 1, 0, 0, none, 1, false, false);
    // Starts at 5 so that reading -1 proves the entry was written.
    int dup1 = 5;
    zuvo_dmabuf_dup_fds(e, &dup1, 1);
    EXPECT_EQ(dup1, -1);
    zuvo_dmabuf_free(e);
}

TEST(DmaBuf, OneToFourPlanes)
{
    uint32_t z[5] = {};
    int fds[5] = {-1, -1, -1, -1, -1};
    // The values just outside the accepted range of 1 to 4.
    for (uint32_t planes : {0u, 5u}) {
        EXPECT_DEATH(zuvo_dmabuf_new(1, 1, z, z, 0, 0, 1, 1, 0, 0, fds, planes, false, false),
                     "num_planes")
            << planes;
    }
    // With four descriptors of -1, freeing has nothing to close.
    ZuvoDmaBuf *d = zuvo_dmabuf_new(1, 1, z, z, 0, 0, 1, 1, 0, 0, fds, 4, false, false);
    EXPECT_EQ(zuvo_dmabuf_get_num_planes(d), 4u);
    zuvo_dmabuf_free(d);
    EXPECT_DEATH(zuvo_dmabuf_get_width(nullptr), "dmabuf");
}
} // namespace
