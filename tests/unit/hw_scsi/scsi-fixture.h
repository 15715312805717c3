// The SCSI tests' set-up: guest RAM for scatter-gather transfers, the test
// adapter with its bus, backends over raw image files or over the block
// tests' recording driver, and the sg3-utils decoders as peers.
#pragma once

#include "access-fixture.h"
#include "test-scsi-hba.h"
#include "test-util.h"
#include "test-io-driver.h"

#include "block/block-backend.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-drivers.h"
#include "block/block_int.h"
#include "block/block.h"
#include "system/address-spaces.h"
#include "util/error.h"
#include "util/rcu.h"
#include "zobject/zdict.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Guest RAM covers 0x1000000 to 0x1ffffff, so scatter-gather addresses that should hit RAM must
// lie in that range.
constexpr hwaddr kScsiRam = 0x1000000;
constexpr uint64_t kScsiRamSize = 16 << 20;

class ScsiTest : public MemoryAccessTest
{
  protected:
    TestScsiHba *hba = nullptr;
    std::vector<BlockBackend *> backends;
    std::vector<std::unique_ptr<TestIo>> ios;
    // Shared by every test in the process and by adapters, named backends and recording drivers
    // alike, so no generated name comes up twice. Tests should not expect a particular number.
    static inline int serial = 0;

    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        // SetUp() runs for each test, but the initialisers of these two statics run once per
        // process. The RAM region is therefore added by the first test and found in place by later
        // ones.
        static bool drivers = (bdrv_init(), true);
        (void)drivers;
        static bool ram = (add_ram(kScsiRam, kScsiRamSize, "scsi-test-ram"), true);
        (void)ram;
    }
    // Teardown goes from users to what they use: held requests, then the adapter, then the
    // backends. Polling and draining RCU in between lets deferred work finish while the backends
    // still exist. The TestIo objects go last, with the fixture itself, because they are members.
    void TearDown() override
    {
        release_all();
        if (hba) {
            test_scsi_hba_free(hba);
            hba = nullptr;
        }
        test_scsi_poll();
        drain_call_rcu();
        for (BlockBackend *b : backends) {
            // Undoes name_backend(): first the monitor name, then the reference the fixture holds.
            monitor_remove_blk(b);
            blk_unref(b);
        }
        backends.clear();
        test_scsi_poll();
        MemoryAccessTest::TearDown();
    }

    // Call this before plug() or run(), which use hba as it is. TearDown() frees just the adapter
    // stored here, so a test makes one.
    void new_hba(const TestScsiHbaOptions &o = {})
    {
        hba = test_scsi_hba_new(("scsi-test." + std::to_string(serial++)).c_str(), o,
                                &address_space_memory);
    }
    // Drops the adapter's reference on every request still held.
    void release_all()
    {
        if (!hba) {
            return;
        }
        for (TestScsiReq &r : hba->reqs) {
            // A record can outlive its request, so the freed flag, not the pointer alone, tells
            // whether a reference is left to drop.
            if (r.req && !r.freed) {
                SCSIRequest *req = r.req;
                scsi_req_unref(req);
            }
        }
    }

    // ---- Backends ----
    std::string image(const std::string &name, uint64_t size, bool pattern = true)
    {
        std::string path = zuvo_test_tmpdir() + "/" + name;
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
        EXPECT_GE(fd, 0);
        // Sets the full length at once. With pattern false nothing more is written, and the image
        // reads as zeroes.
        EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
        if (pattern) {
            std::vector<uint8_t> b(1 << 20);
            for (uint64_t off = 0; off < size; off += b.size()) {
                // The last chunk may be short: 1.5 MiB is written as 1 MiB and then 512 KiB.
                size_t n = (size_t)MIN((uint64_t)b.size(), size - off);
                for (size_t i = 0; i < n; i++) {
                    b[i] = pat(off + i);
                }
                EXPECT_EQ(pwrite(fd, b.data(), n, (off_t)off), (ssize_t)n);
            }
        }
        close(fd);
        return path;
    }
    // The i / 512 term makes neighbouring sectors differ, since i * 13 alone repeats every 256
    // bytes. Sector 0 starts with 1, sector 1 with 2. The pattern repeats after 256 sectors (128
    // KiB), so an offset wrong by a multiple of that goes unnoticed.
    static uint8_t pat(uint64_t i) { return (uint8_t)((i * 13 + i / 512 + 1) & 0xff); }

    // Takes over the caller's reference: TearDown() drops it, so tests must not unref the backend
    // themselves.
    BlockBackend *name_backend(BlockBackend *blk)
    {
        std::string name = "scsi-" + std::to_string(serial++);
        EXPECT_TRUE(monitor_add_blk(blk, name.c_str(), &error_abort));
        backends.push_back(blk);
        return blk;
    }
    BlockBackend *open_backend(const std::string &path, bool writable = true,
                               ZDict *extra = nullptr, bool unmap = false)
    {
        // A caller's extra is used in place, not copied, and gains the keys set below.
        ZDict *opts = extra ? extra : zdict_new();
        zdict_put_str(opts, "driver", "raw");
        if (!writable) {
            zdict_put_str(opts, "read-only", "on");
        }
        int flags = (writable ? BDRV_OPEN_READ_WRITE : 0) | (unmap ? BDRV_OPEN_UNMAP : 0);
        BlockBackend *blk = blk_new_open(path.c_str(), nullptr, opts, flags, &error_abort);
        return name_backend(blk);
    }
    // A backend over the recording driver with SIZE bytes of pattern.
    TestIo *io_backend(uint64_t size, BlockBackend **out, bool yield = false)
    {
        auto io = std::make_unique<TestIo>();
        io->name = "scsi-io-" + std::to_string(serial++);
        io->data.resize(size);
        for (uint64_t i = 0; i < size; i++) {
            // Same pattern as image(), so pat() gives the expected bytes for either kind of
            // backend.
            io->data[i] = pat(i);
        }
        io->yield_calls = yield;
        io->discard_hook = true;
        io->truncate_hook = true;
        BlockDriverState *bs = test_io_node_new(io.get(), BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP);
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                            BLK_PERM_ALL, &error_abort);
        // The backend holds its own reference to the node, so the local one can go.
        bdrv_unref(bs);
        *out = name_backend(blk);
        // Fetched before the move, which leaves io null. The object stays at the same heap
        // address, so the node's pointer to it and the one returned remain valid while ios grows.
        TestIo *p = io.get();
        ios.push_back(std::move(io));
        return p;
    }

    SCSIDevice *plug(const char *type, int id, int lun, BlockBackend *blk = nullptr,
                     std::string *msg = nullptr, const char *dev_id = nullptr,
                     const std::function<void(DeviceState *)> &setup = {})
    {
        return test_scsi_plug(hba, type, id, lun, blk, msg, dev_id, setup);
    }
    TestScsiReq *run(SCSIDevice *d, const Bytes &cdb, uint32_t lun = UINT32_MAX,
                     const Bytes &out = {}, hwaddr sg = 0)
    {
        // UINT32_MAX stands for the device's own LUN. Any other value is sent as given, so a test
        // can address a LUN that differs from d's.
        return test_scsi_run(hba, d, lun == UINT32_MAX ? d->lun : lun, cdb, out, sg);
    }
};

// Sense as "KK/AA/QQ" for readable failures.
inline std::string sense_str(SCSISense s)
{
    char b[16];
    // Key 5, ASC 0x24, ASCQ 0 gives "05/24/00", nine bytes with the NUL.
    snprintf(b, sizeof(b), "%02X/%02X/%02X", s.key, s.asc, s.ascq);
    return b;
}
inline std::string sense_str(const TestScsiReq *r)
{
    return sense_str(test_scsi_sense(r));
}

// Runs ARGV (argv[0] from PATH) without a shell; true when it exits 0.
bool scsi_test_run_peer(const std::vector<std::string> &argv, std::string *out);
bool scsi_test_have(const char *tool);
// BYTES as "xx xx ..." in a file of the test's directory, for --inhex.
std::string scsi_test_hex_file(const Bytes &bytes, const std::string &name);
// sg_decode_sense's text for BYTES.
std::string scsi_test_decode_sense(const Bytes &bytes);
