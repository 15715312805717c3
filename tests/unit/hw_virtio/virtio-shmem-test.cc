// VirtIO shared memory regions: the refusals of mapping creation (a zero
// length before any descriptor is duplicated, the host's lack of
// descriptor-backed RAM, the duplicate closed again), the bounds of adding,
// exact-match deletion, and reset and removal of the device emptying them.
#include "virtio-fixture.h"

#include "hw/virtio/virtio-shmem.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
constexpr uint64_t kRegion = 0x4000;

// A mapping of LEN bytes at OFFSET over a plain RAM region, as creation
// would make one where descriptor-backed RAM exists.
VirtioSharedMemoryMapping *ram_mapping(hwaddr offset, uint64_t len)
{
    auto *m = VIRTIO_SHARED_MEMORY_MAPPING(object_new(TYPE_VIRTIO_SHARED_MEMORY_MAPPING));
    m->offset = offset;
    m->len = len;
    m->mr = g_new0(MemoryRegion, 1);
    static unsigned made;
    g_autofree char *name = g_strdup_printf("shmem-test-ram-%u", made++);
    memory_region_init_ram_flags_nomigrate(m->mr, OBJECT(m), name, len, 0, &error_abort);
    return m;
}

template <typename F> std::string reported(F f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}
} // namespace

class VirtioShmemTest : public VirtioTest
{
  protected:
    void SetUp() override
    {
        VirtioTest::SetUp();
        create(TYPE_VIRTIO_TEST_PCI, {{"ioeventfd", "off"}});
    }
};

TEST_F(VirtioShmemTest, MappingCreationRefusals)
{
    // A zero length is refused before the descriptor is looked at: a bad
    // one would be reported otherwise.
    std::string err = reported(
        [] { EXPECT_EQ(virtio_shared_memory_mapping_new(1, -1, 0, 0, 0, true), nullptr); });
    EXPECT_NE(err.find("Shared memory mapping size cannot be zero"), std::string::npos) << err;
    EXPECT_EQ(err.find("duplicate"), std::string::npos) << err;

    err = reported(
        [] { EXPECT_EQ(virtio_shared_memory_mapping_new(1, -1, 0, 0, 4096, true), nullptr); });
    EXPECT_NE(err.find("Failed to duplicate fd: Bad file descriptor"), std::string::npos) << err;

    // A good descriptor: this host cannot back RAM with it, and the
    // duplicate is closed again.
    int fd = open("/dev/zero", O_RDONLY);
    ASSERT_GE(fd, 0);
    int next = dup(fd);
    close(next);
    err = reported(
        [fd] { EXPECT_EQ(virtio_shared_memory_mapping_new(1, fd, 0, 0, 4096, false), nullptr); });
    EXPECT_NE(err.find("memory_region_init_ram_from_fd is not supported on this platform"),
              std::string::npos)
        << err;
    int probe = dup(fd);
    EXPECT_EQ(probe, next) << "the duplicated descriptor was left open";
    close(probe);
    close(fd);
}

TEST_F(VirtioShmemTest, AddFindDelete)
{
    VirtioSharedMemory *shmem = virtio_new_shmem_region(vdev, 3, kRegion);
    VirtioSharedMemory *other = virtio_new_shmem_region(vdev, 5, kRegion);
    EXPECT_EQ(virtio_find_shmem_region(vdev, 3), shmem);
    EXPECT_EQ(virtio_find_shmem_region(vdev, 5), other);
    EXPECT_EQ(virtio_find_shmem_region(vdev, 4), nullptr);
    EXPECT_STREQ(memory_region_name(&shmem->mr), "virtio-shmem-3");

    // Refusals; the caller keeps its mapping.
    std::string err = reported([&] { EXPECT_EQ(virtio_add_shmem_map(shmem, nullptr), -1); });
    EXPECT_NE(err.find("VirtioSharedMemoryMapping cannot be NULL"), std::string::npos) << err;
    auto *bare = VIRTIO_SHARED_MEMORY_MAPPING(object_new(TYPE_VIRTIO_SHARED_MEMORY_MAPPING));
    bare->len = 0x1000;
    err = reported([&] { EXPECT_EQ(virtio_add_shmem_map(shmem, bare), -1); });
    EXPECT_NE(err.find("VirtioSharedMemoryMapping has no MemoryRegion"), std::string::npos) << err;
    object_unref(OBJECT(bare));
    for (hwaddr offset : std::vector<hwaddr>{kRegion - 0x1000 + 1, kRegion, ~0ull - 0xfff}) {
        SCOPED_TRACE(offset);
        VirtioSharedMemoryMapping *over = ram_mapping(offset, 0x1000);
        err = reported([&] { EXPECT_EQ(virtio_add_shmem_map(shmem, over), -1); });
        EXPECT_NE(err.find("Memory exceeds the shared memory boundaries"), std::string::npos)
            << err;
        EXPECT_EQ(over->mr->container, nullptr);
        object_unref(OBJECT(over));
    }

    // Ending exactly at the region's end fits.
    VirtioSharedMemoryMapping *m = ram_mapping(kRegion - 0x1000, 0x1000);
    ASSERT_EQ(virtio_add_shmem_map(shmem, m), 0);
    EXPECT_EQ(m->mr->container, &shmem->mr);
    EXPECT_EQ(virtio_find_shmem_map(shmem, kRegion - 0x1000, 0x1000), m);
    EXPECT_EQ(virtio_find_shmem_map(shmem, kRegion - 0x1000, 0x800), nullptr);
    EXPECT_EQ(virtio_find_shmem_map(other, kRegion - 0x1000, 0x1000), nullptr);

    // The right offset with another size removes nothing.
    virtio_del_shmem_map(shmem, kRegion - 0x1000, 0x800);
    EXPECT_EQ(virtio_find_shmem_map(shmem, kRegion - 0x1000, 0x1000), m);
    EXPECT_EQ(m->mr->container, &shmem->mr);
    object_ref(OBJECT(m));
    virtio_del_shmem_map(shmem, kRegion - 0x1000, 0x1000);
    EXPECT_EQ(virtio_find_shmem_map(shmem, kRegion - 0x1000, 0x1000), nullptr);
    EXPECT_EQ(m->mr->container, nullptr);
    object_unref(OBJECT(m));
}

TEST_F(VirtioShmemTest, ResetEmptiesTheRegions)
{
    VirtioSharedMemory *shmem = virtio_new_shmem_region(vdev, 1, kRegion);
    ASSERT_EQ(virtio_add_shmem_map(shmem, ram_mapping(0, 0x1000)), 0);
    ASSERT_EQ(virtio_add_shmem_map(shmem, ram_mapping(0x2000, 0x2000)), 0);
    virtio_reset(vdev);
    EXPECT_TRUE(ZTAILQ_EMPTY(&shmem->mmaps));
    EXPECT_EQ(virtio_find_shmem_region(vdev, 1), shmem);
    // Mappings left at removal go with their regions (the leak checker
    // of the sanitizer tree sees what stays).
    ASSERT_EQ(virtio_add_shmem_map(shmem, ram_mapping(0x1000, 0x1000)), 0);
}
