// Seeded random reads, writes and zero writes through the request path
// against a plain byte array, over alignments, transfer limits, driver
// interfaces and vectors of many odd-sized elements near the end of the
// image; every driver call must be aligned and within the limit.
#include "io-test.h"

#include <random>

namespace
{

// Applies each random operation both to a node and to a byte vector called model, and compares the
// two at every read. For each configuration the TestIo is reset and set up before make() builds
// the node, and drop() removes the node before the next reset. Writes and zero writes may pass the
// end and grow both sides; reads then check the data, the growth and the zeroes beyond the end.
// The single generator runs on through all configurations, so one more or one fewer draw changes
// every later request.
class IoDifferential : public IoTest
{
};

struct Config {
    uint32_t align;
    uint32_t max_transfer;
    TestIoIface iface;
    bool zero_hook;
    uint32_t zero_align;
};

// A vector of element lengths that add up to at most LIMIT bytes.
std::vector<size_t> random_elements(std::mt19937 &rng, size_t limit)
{
    // One vector in ten draws from 1 to 1024 elements, the others from 1 to 12. Beyond 64 elements
    // the lengths stay at or below 63, so even 1024 of them add up to at most 64512 bytes.
    size_t count = rng() % 10 == 0 ? 1 + rng() % 1024 : 1 + rng() % 12;
    size_t max_len = count > 64 ? 63 : 4095;
    std::vector<size_t> lens;
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        // Odd lengths, so elements rarely line up with any alignment.
        size_t len = (rng() % max_len) | 1;
        // An element that does not fit ends the vector instead of being shortened, so the lengths
        // stay odd.
        if (total + len > limit) {
            break;
        }
        lens.push_back(len);
        total += len;
    }
    if (lens.empty()) {
        lens.push_back(1);
    }
    return lens;
}

TEST_F(IoDifferential, RandomRequestsMatchAByteArray)
{
    const Config configs[] = {
        {1, 0, TestIoIface::part, true, 0},      {1, 65536, TestIoIface::vec, false, 0},
        {512, 0, TestIoIface::vec, true, 65536}, {512, 65536, TestIoIface::part, true, 0},
        {4096, 0, TestIoIface::part, false, 0},  {4096, 65536, TestIoIface::vec, true, 65536},
    };
    // This gives 3334 operations for each of the six configurations, 20004 in all.
    const int ops_per_config = 20000 / 6 + 1;
    // The length is 263680 bytes, a multiple of 512 but not of 4096, so with the largest alignment
    // the image ends inside an aligned block.
    const int64_t initial = 256 * KiB + 3 * 512;
    // A fixed seed makes a failing request come back in every run.
    std::mt19937 rng(20261228);
    int checked_reads = 0;

    for (const Config &cfg : configs) {
        io = TestIo();
        io.request_alignment = cfg.align;
        io.max_transfer = cfg.max_transfer;
        io.read_iface = io.write_iface = cfg.iface;
        io.zero_hook = cfg.zero_hook;
        io.pwrite_zeroes_alignment = cfg.zero_align;
        io.data = pattern(initial, 11);
        make();
        std::vector<uint8_t> model = io.data;
        SCOPED_TRACE("alignment " + std::to_string(cfg.align) + " max_transfer " +
                     std::to_string(cfg.max_transfer));

        for (int op = 0; op < ops_per_config; op++) {
            // Read again for each operation because earlier writes may have grown the node.
            int64_t size = bs->total_sectors * BDRV_SECTOR_SIZE;
            // Mostly near the end of the image, sometimes anywhere.
            int64_t offset = rng() % 2 ? size - (int64_t)(rng() % (96 * KiB)) : rng() % size;
            offset = MAX(offset, 0);
            int kind = rng() % 3;

            if (kind == 2) {
                // The length may be 0, which has to succeed as well.
                int64_t bytes = rng() % (200 * KiB);
                ASSERT_EQ(zero(offset, bytes), 0) << "zero " << offset << "+" << bytes;
                if ((size_t)(offset + bytes) > model.size()) {
                    model.resize(offset + bytes, 0);
                }
                std::fill(model.begin() + offset, model.begin() + offset + bytes, 0);
                continue;
            }

            std::vector<size_t> lens = random_elements(rng, 192 * KiB);
            std::vector<std::vector<uint8_t>> bufs;
            std::vector<struct iovec> iov;
            size_t total = 0;
            for (size_t len : lens) {
                // Read buffers start as 0xA5, so bytes that the request left out do not pass for
                // zeroes.
                bufs.push_back(kind == 1 ? pattern(len, (uint8_t)rng())
                                         : std::vector<uint8_t>(len, 0xA5));
                total += len;
            }
            // The vector entries are bare pointers into bufs, which must neither change nor go
            // away until the request has finished.
            for (auto &b : bufs) {
                iov.push_back({b.data(), b.size()});
            }
            ZUVOIOVector ziov;
            zuvo_iovec_init_external(&ziov, iov.data(), iov.size());

            int ret = 1;
            if (kind == 1) {
                run_co([&] { ret = bdrv_co_pwritev(child, offset, total, &ziov, 0); });
                ASSERT_EQ(ret, 0) << "write " << offset << "+" << total;
                if ((size_t)(offset + total) > model.size()) {
                    model.resize(offset + total, 0);
                }
                size_t at = offset;
                for (auto &b : bufs) {
                    std::copy(b.begin(), b.end(), model.begin() + at);
                    at += b.size();
                }
            } else {
                run_co([&] { ret = bdrv_co_preadv(child, offset, total, &ziov, 0); });
                ASSERT_EQ(ret, 0) << "read " << offset << "+" << total;
                size_t at = offset;
                for (auto &b : bufs) {
                    for (size_t i = 0; i < b.size(); i++, at++) {
                        // The model ends at the last byte written, while the node counts whole
                        // sectors. Past the model's end, in the rest of that sector or beyond the
                        // image, zeroes are expected.
                        uint8_t expect = at < model.size() ? model[at] : 0;
                        ASSERT_EQ(b[i], expect)
                            << "read " << offset << "+" << total << " byte " << at;
                    }
                }
                checked_reads++;
            }
        }
        EXPECT_EQ(io.violations, 0);
        io.calls.clear();
        drop();
    }
    // About a third of the operations are reads, some 6668, so this bound fails if the mix of
    // kinds breaks.
    EXPECT_GT(checked_reads, 5000);
}

} // namespace
