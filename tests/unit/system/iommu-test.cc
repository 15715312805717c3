// IOMMU regions: notifier ranges and kinds, flag changes told to the
// subclass, replay by translation, and IOTLB entries translated to RAM.
#include "access-fixture.h"
#include "system/iommu.h"
#include "zom/zom-test-util.h"

namespace {

// Puts a four-page IOMMU region of a test subclass through notification, flag tracking and replay,
// and checks IOTLB entries against RAM and a device. The region code calls back into
// test_translate() and test_flag_changed(), which keep counts in TestIOMMU; entries that reach a
// notifier are collected by record_notify() in its Recorder. The tests compare those counts and
// lists step by step. Both structures put the library's part first, since the callbacks cast a
// pointer to that part back to the whole.
#define TYPE_TEST_IOMMU "test-iommu-memory-region"

struct TestIOMMU {
    IOMMUMemoryRegion parent_obj;
    int translations;
    // Counts accepted changes; a refused one leaves this and last_new_flags alone.
    int flag_changes;
    IOMMUNotifierFlag last_new_flags;
    bool refuse;
};

TestIOMMU *test_iommu(IOMMUMemoryRegion *iommu)
{
    return reinterpret_cast<TestIOMMU *>(iommu);
}

// Maps a page to the same offset above 0x40000000: 0x2abc gives iova 0x2000, translated address
// 0x40002000 and read-write access, while 0x1abc lies in odd page 1 and gets no access.
IOMMUTLBEntry test_translate(IOMMUMemoryRegion *iommu, hwaddr addr, IOMMUAccessFlags,
                             int)
{
    test_iommu(iommu)->translations++;
    IOMMUTLBEntry e;
    e.target_as = &address_space_memory;
    e.iova = addr & ~0xfffULL;
    e.translated_addr = 0x40000000 + (addr & ~0xfffULL);
    e.addr_mask = 0xfff;
    // Every other page is mapped.
    e.perm = (addr >> 12) & 1 ? IOMMU_NONE : IOMMU_RW;
    return e;
}

int test_flag_changed(IOMMUMemoryRegion *iommu, IOMMUNotifierFlag, IOMMUNotifierFlag new_flags,
                      Error **errp)
{
    TestIOMMU *t = test_iommu(iommu);
    if (t->refuse) {
        error_setg(errp, "flags refused");
        return -EINVAL;
    }
    t->flag_changes++;
    t->last_new_flags = new_flags;
    return 0;
}

void test_iommu_class_init(ObjectClass *klass, const void *)
{
    IOMMUMemoryRegionClass *imrc = IOMMU_MEMORY_REGION_CLASS(klass);
    imrc->translate = test_translate;
    imrc->notify_flag_changed = test_flag_changed;
}

// The instance size must cover the whole TestIOMMU, not just its parent, or the callbacks' fields
// would lie outside the object.
const TypeInfo test_iommu_info = {
    .name = TYPE_TEST_IOMMU,
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .instance_size = sizeof(TestIOMMU),
    .class_init = test_iommu_class_init,
};

struct Recorder {
    IOMMUNotifier n;
    std::vector<IOMMUTLBEntry> seen;
};

void record_notify(IOMMUNotifier *n, IOMMUTLBEntry *entry)
{
    reinterpret_cast<Recorder *>(n)->seen.push_back(*entry);
}

// Gives each test a fresh 0x4000-byte region. The type has to be registered before
// memory_region_init_iommu() refers to it by name.
class IommuTest : public MemoryAccessTest {
protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        zom_test_register_static_once(&test_iommu_info);
        t = static_cast<TestIOMMU *>(g_malloc0(sizeof(TestIOMMU)));
        memory_region_init_iommu(t, sizeof(TestIOMMU), TYPE_TEST_IOMMU, nullptr, nullptr,
                                 0x4000);
        mr = MEMORY_REGION(t);
    }
    TestIOMMU *t = nullptr;
    MemoryRegion *mr = nullptr;
};

TEST_F(IommuTest, EventsAreClippedToTheNotifierRangeAndFilteredByKind)
{
    Recorder unmaps, maps;
    iommu_notifier_init(&unmaps.n, record_notify, IOMMU_NOTIFIER_UNMAP, 0x1800, 0xffff, 0);
    iommu_notifier_init(&maps.n, record_notify, IOMMU_NOTIFIER_MAP, 0, UINT64_MAX, 0);
    ASSERT_EQ(memory_region_register_iommu_notifier(mr, &unmaps.n, &error_abort), 0);
    ASSERT_EQ(memory_region_register_iommu_notifier(mr, &maps.n, &error_abort), 0);

    IOMMUTLBEvent event;
    event.type = IOMMU_NOTIFIER_UNMAP;
    event.entry.target_as = &address_space_memory;
    event.entry.iova = 0x1000;
    event.entry.addr_mask = 0xfff;
    event.entry.perm = IOMMU_NONE;
    memory_region_notify_iommu(&t->parent_obj, 0, event);
    ASSERT_EQ(unmaps.seen.size(), 1u);
    // The event covers 0x1000 to 0x1fff and the notifier starts at 0x1800, so the overlap is
    // 0x1800 to 0x1fff: 0x800 bytes, mask 0x7ff.
    EXPECT_EQ(unmaps.seen[0].iova, 0x1800u);
    EXPECT_EQ(unmaps.seen[0].addr_mask, 0x7ffu);
    EXPECT_TRUE(maps.seen.empty());

    // Outside the range: nothing.
    event.entry.iova = 0x10000;
    memory_region_notify_iommu(&t->parent_obj, 0, event);
    EXPECT_EQ(unmaps.seen.size(), 1u);

    // Another index: nobody.
    event.type = IOMMU_NOTIFIER_MAP;
    event.entry.perm = IOMMU_RW;
    memory_region_notify_iommu(&t->parent_obj, 1, event);
    EXPECT_TRUE(maps.seen.empty());
    memory_region_notify_iommu(&t->parent_obj, 0, event);
    EXPECT_EQ(maps.seen.size(), 1u);

    // The whole range of one notifier at once.
    memory_region_unmap_iommu_notifier_range(&unmaps.n);
    ASSERT_EQ(unmaps.seen.size(), 2u);
    EXPECT_EQ(unmaps.seen[1].iova, 0x1800u);
    // The mask is the length less one, 0xffff - 0x1800 = 0xe7ff, which is not a plain run of low
    // one bits.
    EXPECT_EQ(unmaps.seen[1].addr_mask, 0xffffu - 0x1800u);

    // The region was given the addresses of notifiers on this stack, so they must come off before
    // the test returns.
    memory_region_unregister_iommu_notifier(mr, &unmaps.n);
    memory_region_unregister_iommu_notifier(mr, &maps.n);
}

TEST_F(IommuTest, SubclassSeesOnlyChangesOfTheCombinedFlags)
{
    Recorder a, b;
    iommu_notifier_init(&a.n, record_notify, IOMMU_NOTIFIER_MAP, 0, 0xffff, 0);
    iommu_notifier_init(&b.n, record_notify, IOMMU_NOTIFIER_MAP, 0, 0xffff, 0);
    ASSERT_EQ(memory_region_register_iommu_notifier(mr, &a.n, &error_abort), 0);
    EXPECT_EQ(t->flag_changes, 1);
    ASSERT_EQ(memory_region_register_iommu_notifier(mr, &b.n, &error_abort), 0);
    // The second MAP notifier leaves the union at MAP, so the subclass isn't told again.
    EXPECT_EQ(t->flag_changes, 1);

    // A refused combination leaves the registry as it was.
    Recorder c;
    iommu_notifier_init(&c.n, record_notify, IOMMU_NOTIFIER_UNMAP, 0, 0xffff, 0);
    t->refuse = true;
    Error *err = nullptr;
    EXPECT_NE(memory_region_register_iommu_notifier(mr, &c.n, &err), 0);
    EXPECT_STREQ(error_get_pretty(err), "flags refused");
    error_free(err);
    EXPECT_EQ(t->parent_obj.iommu_notify_flags, IOMMU_NOTIFIER_MAP);
    t->refuse = false;

    memory_region_unregister_iommu_notifier(mr, &a.n);
    // b still needs MAP; the union falls to NONE when b goes too.
    EXPECT_EQ(t->flag_changes, 1);
    memory_region_unregister_iommu_notifier(mr, &b.n);
    EXPECT_EQ(t->flag_changes, 2);
    EXPECT_EQ(t->last_new_flags, IOMMU_NOTIFIER_NONE);
}

TEST_F(IommuTest, ReplayTranslatesEveryPageAndReportsMappedOnes)
{
    Recorder r;
    iommu_notifier_init(&r.n, record_notify, IOMMU_NOTIFIER_MAP, 0, UINT64_MAX, 0);
    t->translations = 0;
    memory_region_iommu_replay(&t->parent_obj, &r.n);
    // 0x4000 bytes in 4 KiB steps make four translations, though the notifier's range is far
    // larger; pages 1 and 3 have no access and are not reported.
    EXPECT_EQ(t->translations, 4);
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[0].iova, 0u);
    EXPECT_EQ(r.seen[1].iova, 0x2000u);

    // The test class installs callbacks for translation and flag changes alone, so these answers
    // are the defaults.
    EXPECT_EQ(memory_region_iommu_get_min_page_size(&t->parent_obj), 4096u);
    EXPECT_EQ(memory_region_iommu_num_indexes(&t->parent_obj), 1);
    EXPECT_EQ(memory_region_iommu_attrs_to_index(&t->parent_obj, MEMTXATTRS_UNSPECIFIED), 0);
    EXPECT_EQ(memory_region_iommu_get_attr(&t->parent_obj, IOMMU_ATTR_SPAPR_TCE_FD, nullptr),
              -EINVAL);
}

TEST_F(IommuTest, IotlbEntriesTranslateOnlyToRam)
{
    MemoryRegion *ram = add_ram(0x40000000, 0x4000, "iotlb-ram");
    RecordingDevice dev;
    add_io(get_system_memory(), 0x41000000, &dev.ops, &dev, "iotlb-dev", 0x1000);

    IOMMUTLBEntry e;
    e.translated_addr = 0x40001000;
    e.addr_mask = 0xfff;
    e.perm = IOMMU_RW;
    hwaddr xlat = 0;
    RCU_READ_LOCK_GUARD();
    EXPECT_EQ(memory_translate_iotlb(&e, &xlat, &error_abort), ram);
    EXPECT_EQ(xlat, 0x1000u);

    e.translated_addr = 0x41000000;
    Error *err = nullptr;
    EXPECT_EQ(memory_translate_iotlb(&e, &xlat, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "iommu map to non memory area 0");
    error_free(err);
    // The next call needs a null err to report into, and the old value points at a freed error.
    err = nullptr;

    // A page that runs past the end of RAM is cut inside the IOMMU page.
    e.translated_addr = 0x40003800;
    // 0x40003800 plus a 0x1000 page ends at 0x40004800, but RAM ends at 0x40004000: 0x800 bytes
    // remain, less than the page.
    EXPECT_EQ(memory_translate_iotlb(&e, &xlat, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "iommu has granularity incompatible with target AS");
    error_free(err);
}

} // namespace
