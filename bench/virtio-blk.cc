// virtio-blk reads: 32 adjacent 4 KiB reads queued on the ring at once and
// kicked together, through the device (parse, merge into one backend read,
// completion, used entries) on a raw image file, beside the host's preadv
// of the same 128 KiB as 32 4 KiB elements from the same file in the same
// run.  Goal: at least half the host's MB/s.
#include "util/osdep.h"
#include "device-setup.h"
#include "file-bench.h"
#include "test-pci.h"
#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "hw/pci/msi.h"
#include "hw/virtio/virtio-blk.h"
#include "hw/virtio/virtio-pci.h"
#include "system/runstate.h"
#include "util/main-loop.h"

#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <cstring>

namespace
{
constexpr int kDevfn = PCI_DEVFN(4, 0);
constexpr uint64_t kModern = 0xfe000000;
constexpr uint64_t kCommon = kModern;
constexpr uint64_t kNotify = kModern + 0x3000;
constexpr hwaddr kRing = 0x10000;
constexpr hwaddr kHdr = 0x20000;
constexpr hwaddr kStatus = 0x30000;
constexpr hwaddr kData = 0x100000;
constexpr unsigned kNum = 256;
constexpr unsigned kBatch = 32;
constexpr uint32_t kLen = 4096;
constexpr int64_t kImage = 64 << 20;

void cfg_write(int reg, uint32_t v, unsigned len)
{
    uint32_t addr = 0x80000000u | (kDevfn << 8) | (reg & 0xfc);
    address_space_write(&address_space_io, 0xcf8, MEMTXATTRS_UNSPECIFIED, &addr, 4);
    address_space_write(&address_space_io, 0xcfc + (reg & 3), MEMTXATTRS_UNSPECIFIED, &v, len);
}

void mw(uint64_t addr, uint64_t v, unsigned len)
{
    address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &v, len);
}

uint64_t mr(uint64_t addr, unsigned len)
{
    uint64_t v = 0;
    address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &v, len);
    return v;
}

struct Setup {
    std::string path;
    BlockBackend *blk = nullptr;
    hwaddr avail = 0, used = 0;
    uint16_t avail_idx = 0;
    uint64_t sector = 0;
};

Setup &setup()
{
    static Setup s;
    if (s.blk) {
        return s;
    }
    bench_machine_memory_init();
    zuvo_init_main_loop(&error_abort);
    runstate_init();
    runstate_set(RUN_STATE_RUNNING);
    msi_nonbroken = true;
    bench_add_ram(0, 16 << 20);
    bdrv_init();
    s.path = bench_image("virtio-blk.img", kImage);
    ZDict *opts = zdict_new();
    zdict_put_str(opts, "driver", "raw");
    s.blk = blk_new_open(s.path.c_str(), nullptr, opts, BDRV_OPEN_READ_WRITE, &error_abort);
    monitor_add_blk(s.blk, "d0", &error_abort);
    PCIHostState *host = test_pci_host_new(0);
    DeviceState *dev = zdev_new(TYPE_VIRTIO_BLK_PCI);
    object_property_set_int(OBJECT(dev), "addr", kDevfn, &error_abort);
    object_property_set_str(OBJECT(dev), "drive", "d0", &error_abort);
    zdev_realize_and_unref(dev, BUS(host->bus), &error_abort);
    cfg_write(PCI_BASE_ADDRESS_0 + 16, (uint32_t)kModern | 0xc, 4);
    cfg_write(PCI_BASE_ADDRESS_0 + 20, 0, 4);
    cfg_write(PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);

    // A modern driver with no optional feature, one queue of 256 entries.
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 3, 1);
    mw(kCommon + VIRTIO_PCI_COMMON_GFSELECT, 1, 4);
    mw(kCommon + VIRTIO_PCI_COMMON_GF, 1, 4);
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0xb, 1);
    mw(kCommon + VIRTIO_PCI_COMMON_Q_SELECT, 0, 2);
    mw(kCommon + VIRTIO_PCI_COMMON_Q_SIZE, kNum, 2);
    s.avail = kRing + 16 * kNum;
    s.used = ROUND_UP(s.avail + 6 + 2 * kNum, 4096);
    mw(kCommon + VIRTIO_PCI_COMMON_Q_DESCLO, kRing, 4);
    mw(kCommon + VIRTIO_PCI_COMMON_Q_AVAILLO, s.avail, 4);
    mw(kCommon + VIRTIO_PCI_COMMON_Q_USEDLO, s.used, 4);
    mw(kCommon + VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2);
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0xf, 1);

    // Request i: header, 4 KiB of data and a status byte, from descriptor 3i.
    for (unsigned i = 0; i < kBatch; i++) {
        VRingDesc d[3] = {
            {kHdr + 16 * i, 16, VRING_DESC_F_NEXT, (uint16_t)(3 * i + 1)},
            {kData + (hwaddr)kLen * i, kLen, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT,
             (uint16_t)(3 * i + 2)},
            {kStatus + i, 1, VRING_DESC_F_WRITE, 0},
        };
        address_space_write(&address_space_memory, kRing + 16 * 3 * i, MEMTXATTRS_UNSPECIFIED, d,
                            sizeof(d));
    }
    return s;
}

// Queues the 32 reads at the next 128 KiB of the image, kicks once and
// runs the loops until all are used; false when one failed.
bool batch(Setup &s)
{
    for (unsigned i = 0; i < kBatch; i++) {
        uint8_t h[16] = {};
        uint32_t type = VIRTIO_BLK_T_IN;
        uint64_t sector = s.sector + i * (kLen / 512);
        memcpy(h, &type, 4);
        memcpy(h + 8, &sector, 8);
        address_space_write(&address_space_memory, kHdr + 16 * i, MEMTXATTRS_UNSPECIFIED, h, 16);
        mw(s.avail + 4 + 2 * (s.avail_idx % kNum), 3 * i, 2);
        s.avail_idx++;
    }
    mw(s.avail + 2, s.avail_idx, 2);
    mw(kNotify, 0, 2);
    while ((uint16_t)mr(s.used + 2, 2) != s.avail_idx) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    s.sector = (s.sector + kBatch * kLen / 512) % (kImage / 512);
    for (unsigned i = 0; i < kBatch; i++) {
        if (mr(kStatus + i, 1) != VIRTIO_BLK_S_OK) {
            return false;
        }
    }
    return true;
}

void BM_ThirtyTwoAdjacentReadsThroughTheDevice(benchmark::State &state)
{
    Setup &s = setup();
    BlockAcctStats *stats = blk_get_stats(s.blk);
    uint64_t merged = stats->merged[BLOCK_ACCT_READ];
    batch(s); // the page cache holds the image from its making; one warm-up pass
    for (auto _ : state) {
        if (!batch(s)) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    // 31 when the batch became one backend read.
    state.counters["merged per batch"] =
        (double)(stats->merged[BLOCK_ACCT_READ] - merged) / (double)(state.iterations() + 1);
    state.SetBytesProcessed((int64_t)state.iterations() * kBatch * kLen);
}
BENCHMARK(BM_ThirtyTwoAdjacentReadsThroughTheDevice)->UseRealTime();

void BM_HostPreadvOfTheSameBytes(benchmark::State &state)
{
    Setup &s = setup();
    int fd = open(s.path.c_str(), O_RDONLY);
    static uint8_t buf[kBatch][kLen];
    struct iovec iov[kBatch];
    for (unsigned i = 0; i < kBatch; i++) {
        iov[i] = {buf[i], kLen};
    }
    off_t off = 0;
    for (auto _ : state) {
        if (preadv(fd, iov, kBatch, off) != (ssize_t)(kBatch * kLen)) {
            state.SkipWithError("preadv was short");
            break;
        }
        off = (off + kBatch * kLen) % kImage;
    }
    close(fd);
    state.SetBytesProcessed((int64_t)state.iterations() * kBatch * kLen);
}
BENCHMARK(BM_HostPreadvOfTheSameBytes)->UseRealTime();
} // namespace
