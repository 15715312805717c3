// virtio-blk reads: 32 adjacent 4 KiB reads queued on the ring at once and
// kicked together, through the device (parse, merge into one backend read,
// completion, used entries) on a raw image file, by the file driver's
// thread-pool path and by its native path, beside the host's preadv of the
// same 128 KiB as 32 4 KiB elements from the same file in the same run.
// Goal: at least half the host's MB/s.
#include "util/osdep.h"
#include "device-setup.h"
#include "virtio-bench.h"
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
constexpr unsigned kNum = 256;
constexpr unsigned kBatch = 32;
constexpr uint32_t kLen = 4096;
constexpr int64_t kImage = 64 << 20;

// One device with its ring, headers, status bytes and data in guest RAM.
struct Dev {
    BlockBackend *blk = nullptr;
    uint64_t bar = 0;
    hwaddr ring = 0, hdr = 0, status = 0, data = 0;
    hwaddr avail = 0, used = 0;
    uint16_t avail_idx = 0;
    uint64_t sector = 0;
};

struct Setup {
    std::string path;
    Dev dev[2]; // the thread-pool path, the native path
    // Guest RAM as the guest's driver stores into it.
    uint8_t *ram = nullptr;
};

void add_device(PCIHostState *host, Dev &d, int index, const std::string &path)
{
    std::string name = "d" + std::to_string(index);
    d.blk = blk_new_open(nullptr, nullptr, bench_raw_over_file(path, index == 1),
                         BDRV_OPEN_READ_WRITE, &error_abort);
    monitor_add_blk(d.blk, name.c_str(), &error_abort);
    int devfn = PCI_DEVFN(4 + index, 0);
    d.bar = 0xfe000000 - ((uint64_t)index << 24);
    d.ring = 0x10000 + (hwaddr)index * 0x40000;
    d.hdr = d.ring + 0x10000;
    d.status = d.ring + 0x20000;
    d.data = 0x100000 + (hwaddr)index * 0x100000;
    DeviceState *dev = zdev_new(TYPE_VIRTIO_BLK_PCI);
    object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort);
    object_property_set_str(OBJECT(dev), "drive", name.c_str(), &error_abort);
    zdev_realize_and_unref(dev, BUS(host->bus), &error_abort);
    bench_virtio_map_modern_bar(devfn, d.bar);

    // A modern driver with no optional feature, one queue of 256 entries.
    uint64_t common = d.bar;
    bench_mw(common + VIRTIO_PCI_COMMON_STATUS, 3, 1);
    bench_mw(common + VIRTIO_PCI_COMMON_GFSELECT, 1, 4);
    bench_mw(common + VIRTIO_PCI_COMMON_GF, 1, 4);
    bench_mw(common + VIRTIO_PCI_COMMON_STATUS, 0xb, 1);
    bench_mw(common + VIRTIO_PCI_COMMON_Q_SELECT, 0, 2);
    bench_mw(common + VIRTIO_PCI_COMMON_Q_SIZE, kNum, 2);
    d.avail = d.ring + 16 * kNum;
    d.used = ROUND_UP(d.avail + 6 + 2 * kNum, 4096);
    bench_mw(common + VIRTIO_PCI_COMMON_Q_DESCLO, d.ring, 4);
    bench_mw(common + VIRTIO_PCI_COMMON_Q_AVAILLO, d.avail, 4);
    bench_mw(common + VIRTIO_PCI_COMMON_Q_USEDLO, d.used, 4);
    bench_mw(common + VIRTIO_PCI_COMMON_Q_ENABLE, 1, 2);
    bench_mw(common + VIRTIO_PCI_COMMON_STATUS, 0xf, 1);

    // Request i: header, 4 KiB of data and a status byte, from descriptor 3i.
    for (unsigned i = 0; i < kBatch; i++) {
        VRingDesc desc[3] = {
            {d.hdr + 16 * i, 16, VRING_DESC_F_NEXT, (uint16_t)(3 * i + 1)},
            {d.data + (hwaddr)kLen * i, kLen, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT,
             (uint16_t)(3 * i + 2)},
            {d.status + i, 1, VRING_DESC_F_WRITE, 0},
        };
        address_space_write(&address_space_memory, d.ring + 16 * 3 * i, MEMTXATTRS_UNSPECIFIED,
                            desc, sizeof(desc));
    }
}

Setup &setup()
{
    static Setup s;
    if (s.dev[0].blk) {
        return s;
    }
    s.ram = static_cast<uint8_t *>(memory_region_get_ram_ptr(bench_virtio_machine_init()));
    bench_register_raw_over_file();
    // One image each: a second node on a file would find it locked.
    s.path = bench_image("virtio-blk.img", kImage);
    PCIHostState *host = test_pci_host_new(0);
    add_device(host, s.dev[0], 0, s.path);
    add_device(host, s.dev[1], 1, bench_image("virtio-blk-native.img", kImage));
    return s;
}

// Queues the 32 reads at the next 128 KiB of the image, kicks once and
// runs the loops until all are used; false when one failed.  The driver's
// part is stores into guest RAM (little-endian, as on the host), as a
// guest driver's is.
bool batch(uint8_t *ram, Dev &d)
{
    for (unsigned i = 0; i < kBatch; i++) {
        uint32_t type = VIRTIO_BLK_T_IN;
        uint64_t sector = d.sector + i * (kLen / 512);
        uint8_t *h = ram + d.hdr + 16 * i;
        memcpy(h, &type, 4);
        memset(h + 4, 0, 4);
        memcpy(h + 8, &sector, 8);
        uint16_t head = (uint16_t)(3 * i);
        memcpy(ram + d.avail + 4 + 2 * (d.avail_idx % kNum), &head, 2);
        d.avail_idx++;
    }
    memcpy(ram + d.avail + 2, &d.avail_idx, 2);
    bench_mw(d.bar + 0x3000, 0, 2); // queue 0's notification
    for (;;) {
        uint16_t used;
        memcpy(&used, ram + d.used + 2, 2);
        if (used == d.avail_idx) {
            break;
        }
        aio_poll(zuvo_get_aio_context(), true);
    }
    d.sector = (d.sector + kBatch * kLen / 512) % (kImage / 512);
    for (unsigned i = 0; i < kBatch; i++) {
        if (ram[d.status + i] != VIRTIO_BLK_S_OK) {
            return false;
        }
    }
    return true;
}

void BM_ThirtyTwoAdjacentReadsThroughTheDevice(benchmark::State &state)
{
    Setup &s = setup();
    Dev &d = s.dev[state.range(0)];
    BlockAcctStats *stats = blk_get_stats(d.blk);
    uint64_t merged = stats->merged[BLOCK_ACCT_READ];
    batch(s.ram, d); // the page cache holds the image from its making; one warm-up pass
    for (auto _ : state) {
        if (!batch(s.ram, d)) {
            state.SkipWithError("a read failed");
            break;
        }
    }
    // 31 when the batch became one backend read.
    state.counters["merged per batch"] =
        (double)(stats->merged[BLOCK_ACCT_READ] - merged) / (double)(state.iterations() + 1);
    state.SetBytesProcessed((int64_t)state.iterations() * kBatch * kLen);
    state.SetLabel(state.range(0) ? "native" : "threads");
}
BENCHMARK(BM_ThirtyTwoAdjacentReadsThroughTheDevice)->Arg(0)->Arg(1)->UseRealTime();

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
