// vCPU address spaces: names and the default space, the "tcg" listener's
// TLB flush after each change of the map, destruction, and the TLB fill
// through an IOMMU region with its permission bits and unmap notifier.
#include "access-fixture.h"
#include "hw/core/cpu.h"
#include "exec/cpu-common.h"
#include "accel-tlb/tlb-cpu.h"
#include "system/iommu.h"

namespace {

#define TYPE_CPU_TEST_IOMMU "cpu-test-iommu-memory-region"

// Page 0 is read-only, page 1 is not mapped, every other page read-write;
// all go to RAM at 0x70000000.
IOMMUTLBEntry readonly_page0_translate(IOMMUMemoryRegion *, hwaddr addr, IOMMUAccessFlags, int)
{
    IOMMUTLBEntry e;
    e.target_as = &address_space_memory;
    e.iova = addr & ~0xfffULL;
    e.translated_addr = 0x70000000 + (addr & ~0xfffULL);
    e.addr_mask = 0xfff;
    hwaddr page = addr >> 12;
    e.perm = page == 0 ? IOMMU_RO : page == 1 ? IOMMU_NONE : IOMMU_RW;
    return e;
}

void cpu_test_iommu_class_init(ObjectClass *klass, const void *)
{
    IOMMU_MEMORY_REGION_CLASS(klass)->translate = readonly_page0_translate;
}

const TypeInfo cpu_test_iommu_info = {
    .name = TYPE_CPU_TEST_IOMMU,
    .parent = TYPE_IOMMU_MEMORY_REGION,
    .instance_size = sizeof(IOMMUMemoryRegion),
    .class_init = cpu_test_iommu_class_init,
};

class CpuAddressSpaceTest : public MemoryAccessTest {
protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        finalize_target_page_bits();
        cpu.cpu_index = 5;
        cpu.cc = &cc;
        cpu_list_add(&cpu);
    }
    void TearDown() override
    {
        cpu_list_remove(&cpu);
        MemoryAccessTest::TearDown();
    }
    // Requests for a whole-TLB flush since the last call.
    size_t flushes()
    {
        size_t now = tlb_test_whole_flushes(&cpu);
        size_t n = now - seen;
        seen = now;
        return n;
    }
    CPUClass cc = { .max_as = 1 };
    TlbCpuHolder holder{5};
    CPUState &cpu = *holder.cpu;
    size_t seen = 0;
};

TEST_F(CpuAddressSpaceTest, SpacesAreNamedAndEveryCommitFlushesTheTlbOnce)
{
    MemoryRegion *smm = container("cpu-as-smm", 0x10000);
    cpu_address_space_init(&cpu, 0, "cpu-memory", get_system_memory());
    cpu_address_space_init(&cpu, 1, "cpu-smm", smm);
    EXPECT_STREQ(cpu_get_address_space(&cpu, 0)->name, "cpu-memory-5");
    EXPECT_STREQ(cpu_get_address_space(&cpu, 1)->name, "cpu-smm-5");
    EXPECT_EQ(cpu.as, cpu_get_address_space(&cpu, 0));

    // One change of the map: one flush for each of the vCPU's spaces, and
    // the entry of the old map is gone.
    add_ram(0x71000000, 0x1000, "cpu-as-ram");
    {
        RCU_READ_LOCK_GUARD();
        tlb_set_page(&cpu, 0x3000, 0x71000000, PAGE_READ, 0, TARGET_PAGE_SIZE);
    }
    ASSERT_TRUE(tlb_test_cached(&cpu, 0, 0x3000));
    flushes();
    add_ram(0x71002000, 0x1000, "cpu-as-ram3");
    EXPECT_EQ(flushes(), 2u);
    EXPECT_FALSE(tlb_test_cached(&cpu, 0, 0x3000));

    cpu_destroy_address_spaces(&cpu);
    EXPECT_EQ(cpu.as, nullptr);
    EXPECT_EQ(cpu.cpu_ases, nullptr);
    flushes();
    add_ram(0x71001000, 0x1000, "cpu-as-ram2");
    EXPECT_EQ(flushes(), 0u);
}

TEST_F(CpuAddressSpaceTest, IndexAboveTheClassMaximumIsFatal)
{
    EXPECT_DEATH(cpu_address_space_init(&cpu, 2, "cpu-x", get_system_memory()),
                 "asidx <= cpu->cc->max_as");
}

TEST_F(CpuAddressSpaceTest, TlbFillThroughAnIommuKeepsOnlyGrantedBits)
{
    type_register_static(&cpu_test_iommu_info);
    IOMMUMemoryRegion *iommu = g_new0(IOMMUMemoryRegion, 1);
    memory_region_init_iommu(iommu, sizeof(*iommu), TYPE_CPU_TEST_IOMMU, nullptr,
                             "cpu-test-iommu", 0x10000);
    memory_region_add_subregion(get_system_memory(), 0x72000000, MEMORY_REGION(iommu));
    MemoryRegion *ram = add_ram(0x70000000, 0x10000, "cpu-iommu-ram");
    cpu_address_space_init(&cpu, 0, "cpu-memory", get_system_memory());
    tcg_iommu_init_notifier_list(&cpu);

    RCU_READ_LOCK_GUARD();
    struct Case {
        hwaddr addr;
        int prot_out;
        MemoryRegion *mr;
        hwaddr xlat;
    } cases[] = {
        { 0x72000010, PAGE_READ | PAGE_EXEC, ram, 0x10 },
        { 0x72001000, 0, &io_mem_unassigned, 0x72001000 },
        { 0x72002020, PAGE_READ | PAGE_WRITE | PAGE_EXEC, ram, 0x2020 },
    };
    for (const Case &c : cases) {
        hwaddr xlat = 0, plen = 0x1000;
        int prot = PAGE_READ | PAGE_WRITE | PAGE_EXEC;
        MemoryRegionSection *s = address_space_translate_for_iotlb(
            &cpu, 0, c.addr, &xlat, &plen, MEMTXATTRS_UNSPECIFIED, &prot);
        EXPECT_EQ(prot, c.prot_out) << std::hex << c.addr;
        EXPECT_EQ(s->mr, c.mr) << std::hex << c.addr;
        EXPECT_EQ(xlat, c.xlat) << std::hex << c.addr;
    }
    // One notifier for the region however often it was crossed; its first
    // unmap flushes the TLB, a second one before the next fill does not.
    EXPECT_EQ(cpu.iommu_notifiers->len, 1u);
    flushes();
    IOMMUTLBEvent event;
    event.type = IOMMU_NOTIFIER_UNMAP;
    event.entry.iova = 0;
    event.entry.addr_mask = 0xfff;
    event.entry.perm = IOMMU_NONE;
    memory_region_notify_iommu(iommu, 0, event);
    memory_region_notify_iommu(iommu, 0, event);
    EXPECT_EQ(flushes(), 1u);

    tcg_iommu_free_notifier_list(&cpu);
    EXPECT_EQ(cpu.iommu_notifiers, nullptr);
    cpu_destroy_address_spaces(&cpu);
}

} // namespace
