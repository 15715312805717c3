// Shared fixture of the virtio tests: the test PCI host with guest RAM, a
// recording MSI doorbell and INTx lines, the recording virtio test function
// on it, and a guest driver simulated through the BARs, configuration
// cycles and split rings written into guest RAM.
#pragma once

#include "pci-fixture.h"
#include "test-virtio.h"
#include "hw/pci/msix.h"
#include "hw/pci/msi.h"
#include "util/log.h"
#include "util/main-loop.h"

#include <string>
#include <utility>
#include <vector>

namespace virtio_test
{
constexpr int kDevfn = PCI_DEVFN(4, 0);
constexpr uint16_t kIoBase = 0xc000;
constexpr uint64_t kMsixBase = 0xfeb00000;
constexpr uint64_t kModernBase = 0xfe000000;
constexpr uint64_t kCommon = kModernBase;
constexpr uint64_t kIsr = kModernBase + 0x1000;
constexpr uint64_t kDeviceCfg = kModernBase + 0x2000;
constexpr uint64_t kNotify = kModernBase + 0x3000;
constexpr hwaddr kRamSize = 16 << 20;
constexpr hwaddr kMsiAddr = 0xfee00000;
// RAM ends here and an MMIO region follows it directly.
constexpr hwaddr kRamEndMmio = kRamSize;

inline std::vector<uint32_t> msi_messages;
inline int intx_level[4];
// Calls that drove a line (to either level).
inline int intx_drives;
inline std::vector<std::pair<hwaddr, uint64_t>> mmio_after_ram_writes;

inline MemTxResult doorbell_write(void *, hwaddr, uint64_t data, unsigned, MemTxAttrs)
{
    msi_messages.push_back((uint32_t)data);
    return MEMTX_OK;
}
inline MemTxResult doorbell_read(void *, hwaddr, uint64_t *data, unsigned, MemTxAttrs)
{
    *data = 0;
    return MEMTX_OK;
}
inline const MemoryRegionOps doorbell_ops = {
    .read_with_attrs = doorbell_read,
    .write_with_attrs = doorbell_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};
// A device register window right after RAM, answering its offset's low byte.
inline uint64_t after_ram_read(void *, hwaddr addr, unsigned)
{
    return addr & 0xff;
}
inline void after_ram_write(void *, hwaddr addr, uint64_t v, unsigned)
{
    mmio_after_ram_writes.push_back({addr, v});
}
inline const MemoryRegionOps after_ram_ops = {
    .read = after_ram_read,
    .write = after_ram_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};
inline void record_irq(void *, int irq, int level)
{
    intx_level[irq] = level;
    intx_drives++;
}
inline int map_pin(PCIDevice *, int pin)
{
    return pin;
}

// Element sizes a device asks for: the bare element, and requests whose
// structure leaves a kept element block room for fewer pieces than a
// short chain has, for one, or for none.
inline constexpr size_t kElementSizes[] = {sizeof(VirtQueueElement), 400, 480, 500, 1000};
// Pops an element of SZ bytes from VQ.  The caller's structure beyond the
// element comes zeroed; it is then filled, so that a piece that shares its
// bytes reads back wrong.
inline VirtQueueElement *pop_sized(VirtQueue *vq, size_t sz)
{
    auto *e = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sz));
    if (e) {
        auto *rest = reinterpret_cast<uint8_t *>(e) + sizeof(VirtQueueElement);
        size_t n = sz - sizeof(VirtQueueElement);
        EXPECT_EQ(std::vector<uint8_t>(rest, rest + n), std::vector<uint8_t>(n, 0));
        memset(rest, 0xa5, n);
    }
    return e;
}

// Checks that E holds the pieces of a chain of LEN buffers, the first OUT
// readable, buffer I at BASE + 0x100 * I and 0x10 + I bytes long, and that
// each piece reaches the guest memory at its address.
inline void expect_stepped_chain(const VirtQueueElement *e, unsigned len, unsigned out,
                                 hwaddr base)
{
    ASSERT_EQ(e->out_num, out);
    ASSERT_EQ(e->in_num, len - out);
    for (unsigned i = 0; i < len; i++) {
        const hwaddr *a = i < out ? &e->out_addr[i] : &e->in_addr[i - out];
        const struct iovec *v = i < out ? &e->out_sg[i] : &e->in_sg[i - out];
        EXPECT_EQ(*a, base + 0x100 * i) << i;
        EXPECT_EQ(v->iov_len, 0x10u + i) << i;
        std::vector<uint8_t> want(v->iov_len, (uint8_t)(0x21 + i)), got(v->iov_len);
        memcpy(v->iov_base, want.data(), want.size());
        address_space_read(&address_space_memory, *a, MEMTXATTRS_UNSPECIFIED, got.data(),
                           got.size());
        EXPECT_EQ(got, want) << i;
    }
}

// A split ring laid out in guest RAM the way a driver lays it out.
struct GuestRing {
    hwaddr desc = 0, avail = 0, used = 0;
    unsigned num = 0;
    uint16_t avail_idx = 0;

    static void w(hwaddr a, const void *p, size_t n)
    {
        address_space_write(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, p, n);
    }
    static void w16(hwaddr a, uint16_t v) { w(a, &v, 2); }
    static void w32(hwaddr a, uint32_t v) { w(a, &v, 4); }
    static uint16_t r16(hwaddr a)
    {
        uint16_t v = 0;
        address_space_read(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, &v, 2);
        return v;
    }
    static uint32_t r32(hwaddr a)
    {
        uint32_t v = 0;
        address_space_read(&address_space_memory, a, MEMTXATTRS_UNSPECIFIED, &v, 4);
        return v;
    }
    // Modern layout: the three areas where the driver chose them.
    static GuestRing modern(hwaddr base, unsigned num)
    {
        GuestRing r;
        r.num = num;
        r.desc = base;
        r.avail = base + 16 * num;
        r.used = ROUND_UP(r.avail + 6 + 2 * num, 4096);
        return r;
    }
    // Legacy layout: one address, the used ring aligned to 4096.
    static GuestRing legacy(hwaddr base, unsigned num)
    {
        GuestRing r;
        r.num = num;
        r.desc = base;
        r.avail = base + 16 * num;
        r.used = ROUND_UP(r.avail + 4 + 2 * num, 4096);
        return r;
    }
    void set_desc(unsigned i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next = 0) const
    {
        VRingDesc d = {addr, len, flags, next};
        w(desc + 16 * (hwaddr)i, &d, 16);
    }
    static void set_table_desc(hwaddr table, unsigned i, uint64_t addr, uint32_t len,
                               uint16_t flags, uint16_t next = 0)
    {
        VRingDesc d = {addr, len, flags, next};
        w(table + 16 * (hwaddr)i, &d, 16);
    }
    void publish(uint16_t head)
    {
        w16(avail + 4 + 2 * (avail_idx % num), head);
        avail_idx++;
        w16(avail + 2, avail_idx);
    }
    void set_avail_idx(uint16_t idx)
    {
        avail_idx = idx;
        w16(avail + 2, idx);
    }
    void set_avail_flags(uint16_t f) const { w16(avail, f); }
    void set_used_event(uint16_t v) const { w16(avail + 4 + 2 * num, v); }
    uint16_t used_idx() const { return r16(used + 2); }
    uint16_t used_flags() const { return r16(used); }
    uint16_t avail_event() const { return r16(used + 4 + 8 * num); }
    std::pair<uint32_t, uint32_t> used_elem(unsigned i) const
    {
        hwaddr e = used + 4 + 8 * (hwaddr)(i % num);
        return {r32(e), r32(e + 4)};
    }
};
} // namespace virtio_test

class VirtioTest : public PciTest
{
  protected:
    void SetUp() override
    {
        using namespace virtio_test;
        PciTest::SetUp();
        // The devices' complaints about their rings are guest errors: the
        // cases read them on standard error.
        zuvo_set_log(LOG_GUEST_ERROR, &error_abort);
        virtio_test_register_types();
        static bool regions = false;
        if (!regions) {
            add_ram(0, kRamSize, "virtio-test-ram");
            add_io(get_system_memory(), kRamEndMmio, &after_ram_ops, nullptr, "after-ram", 0x10000);
            add_io(get_system_memory(), kMsiAddr, &doorbell_ops, nullptr, "msi-doorbell", 0x1000);
            regions = true;
        }
        msi_nonbroken = true;
        msi_messages.clear();
        mmio_after_ram_writes.clear();
        memset(intx_level, 0, sizeof(intx_level));
        intx_drives = 0;
        pci_bus_irqs(host->bus, record_irq, nullptr, 4);
        pci_bus_map_irqs(host->bus, map_pin);
        address_space_set(&address_space_memory, 0, 0, 1 << 20, MEMTXATTRS_UNSPECIFIED);
    }
    void TearDown() override
    {
        if (pdev) {
            remove(pdev);
            pdev = nullptr;
        }
        zuvo_set_log(0, &error_abort);
        PciTest::TearDown();
    }

    // Creates and realizes TYPE with "name=value" properties; null with ERR on failure.
    PCIDevice *create(const char *type,
                      std::initializer_list<std::pair<const char *, const char *>> props = {},
                      Error **errp = &error_abort)
    {
        return create(type, std::vector<std::pair<const char *, const char *>>(props), errp);
    }
    PCIDevice *create(const char *type,
                      const std::vector<std::pair<const char *, const char *>> &props, Error **errp)
    {
        DeviceState *dev = zdev_new(type);
        object_property_set_int(OBJECT(dev), "addr", virtio_test::kDevfn, &error_abort);
        for (const auto &p : props) {
            EXPECT_TRUE(object_property_parse(OBJECT(dev), p.first, p.second, &error_abort))
                << p.first;
        }
        if (!zdev_realize_and_unref(dev, BUS(host->bus), errp)) {
            return nullptr;
        }
        pdev = PCI_DEVICE(dev);
        proxy = VIRTIO_PCI(dev);
        vdev = virtio_bus_get_device(&proxy->bus);
        // Null for a device model other than the recording one.
        tdev = reinterpret_cast<VirtIOTestDevice *>(
            object_dynamic_cast(OBJECT(vdev), TYPE_VIRTIO_TEST_DEVICE));
        return pdev;
    }
    std::string create_error(const char *type,
                             std::initializer_list<std::pair<const char *, const char *>> props)
    {
        Error *err = nullptr;
        EXPECT_EQ(create(type, props, &err), nullptr);
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }
    // Places BAR 0 (I/O), BAR 1 (MSI-X) and BAR 4 (64-bit) and enables decoding and mastering.
    void map_bars()
    {
        using namespace virtio_test;
        cfg_write(kDevfn, PCI_BASE_ADDRESS_0, kIoBase | 1, 4);
        cfg_write(kDevfn, PCI_BASE_ADDRESS_0 + 4, (uint32_t)kMsixBase, 4);
        cfg_write(kDevfn, PCI_BASE_ADDRESS_0 + 16, (uint32_t)kModernBase | 0xc, 4);
        cfg_write(kDevfn, PCI_BASE_ADDRESS_0 + 20, 0, 4);
        cfg_write(kDevfn, PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    }
    // Enables MSI-X with every vector unmasked, vector i sending data 0x40 + i.
    void enable_msix()
    {
        using namespace virtio_test;
        for (unsigned i = 0; i < proxy->nvectors; i++) {
            uint64_t e = kMsixBase + 16 * i;
            mw(e, (uint32_t)kMsiAddr, 4);
            mw(e + 4, 0, 4);
            mw(e + 8, 0x40 + i, 4);
            mw(e + 12, 0, 4);
        }
        cfg_write(kDevfn, pdev->msix_cap + 2, 0x8000, 2);
        ASSERT_TRUE(msix_enabled(pdev));
    }

    static void mw(uint64_t addr, uint64_t v, unsigned len)
    {
        ASSERT_EQ(address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &v, len),
                  MEMTX_OK);
    }
    static uint64_t mr(uint64_t addr, unsigned len)
    {
        uint64_t v = 0;
        address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &v, len);
        return v;
    }
    static void iow(uint16_t off, uint32_t v, unsigned len)
    {
        out(virtio_test::kIoBase + off, v, len);
    }
    static uint32_t ior(uint16_t off, unsigned len) { return in(virtio_test::kIoBase + off, len); }

    // The legacy driver's start: reset, features, queue 0 at BASE, DRIVER_OK.
    virtio_test::GuestRing legacy_start(hwaddr base, uint32_t features, bool driver_ok = true)
    {
        iow(VIRTIO_PCI_STATUS, 0, 1);
        iow(VIRTIO_PCI_STATUS, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER, 1);
        iow(VIRTIO_PCI_GUEST_FEATURES, features, 4);
        iow(VIRTIO_PCI_QUEUE_SEL, 0, 2);
        unsigned num = ior(VIRTIO_PCI_QUEUE_NUM, 2);
        iow(VIRTIO_PCI_QUEUE_PFN, (uint32_t)(base >> 12), 4);
        if (driver_ok) {
            iow(VIRTIO_PCI_STATUS, 7, 1);
        }
        return virtio_test::GuestRing::legacy(base, num);
    }
    // The modern driver's start: features (bit 32 and FEATURES), queue Q at
    // BASE with NUM entries and VECTOR, DRIVER_OK.
    virtio_test::GuestRing modern_start(hwaddr base, uint64_t features, unsigned num = 0,
                                        uint16_t vector = VIRTIO_NO_VECTOR, uint16_t q = 0,
                                        bool reset = true, hwaddr used = 0)
    {
        using namespace virtio_test;
        if (reset) {
            mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0, 1);
            mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 3, 1);
            mw(kCommon + VIRTIO_PCI_COMMON_GFSELECT, 0, 4);
            mw(kCommon + VIRTIO_PCI_COMMON_GF, (uint32_t)features, 4);
            mw(kCommon + VIRTIO_PCI_COMMON_GFSELECT, 1, 4);
            mw(kCommon + VIRTIO_PCI_COMMON_GF, (uint32_t)(features >> 32), 4);
            mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0xb, 1);
        }
        mw(kCommon + VIRTIO_PCI_COMMON_Q_SELECT, q, 2);
        if (!num) {
            num = (unsigned)mr(kCommon + VIRTIO_PCI_COMMON_Q_SIZE, 2);
        }
        mw(kCommon + VIRTIO_PCI_COMMON_Q_SIZE, num, 2);
        GuestRing r = GuestRing::modern(base, num);
        if (used) {
            r.used = used;
        }
        mw(kCommon + VIRTIO_PCI_COMMON_Q_DESCLO, (uint32_t)r.desc, 4);
        mw(kCommon + VIRTIO_PCI_COMMON_Q_DESCHI, 0, 4);
        mw(kCommon + VIRTIO_PCI_COMMON_Q_AVAILLO, (uint32_t)r.avail, 4);
        mw(kCommon + VIRTIO_PCI_COMMON_Q_AVAILHI, 0, 4);
        mw(kCommon + VIRTIO_PCI_COMMON_Q_USEDLO, (uint32_t)r.used, 4);
        mw(kCommon + VIRTIO_PCI_COMMON_Q_USEDHI, 0, 4);
        mw(kCommon + VIRTIO_PCI_COMMON_Q_MSIX, vector, 2);
        mw(kCommon + VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2);
        mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0xf, 1);
        return r;
    }
    static void kick_modern(uint16_t q) { mw(virtio_test::kNotify + 4 * q, q, 2); }
    static void kick_legacy(uint16_t q) { iow(VIRTIO_PCI_QUEUE_NOTIFY, q, 2); }

    void run_main_loop()
    {
        for (int i = 0; i < 8; i++) {
            while (aio_poll(iohandler_get_aio_context(), false)) {
            }
            while (aio_poll(ctx, false)) {
            }
        }
    }

    PCIDevice *pdev = nullptr;
    VirtIOPCIProxy *proxy = nullptr;
    VirtIODevice *vdev = nullptr;
    VirtIOTestDevice *tdev = nullptr;
};

static constexpr uint64_t kVersion1 = 1ull << VIRTIO_F_VERSION_1;
