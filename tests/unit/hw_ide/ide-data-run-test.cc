// Runs of data-port accesses (a guest's REP INS/OUTS handed to the channel
// at once) against the same transfer one access at a time: READ and WRITE
// MULTIPLE over several DRQ blocks, in runs that end inside a block and
// runs longer than a block, must move the same bytes and leave the same
// status, DRQ and interrupt line after the same number of elements.
#include "ide-fixture.h"
#include "system/ioport.h"

namespace
{

constexpr int kSectors = 64;
constexpr uint32_t kFirst = 3, kCount = 40; // blocks of 16, 16 and 8 sectors

class IdeDataRunTest : public IdeTest
{
  protected:
    IDEState *s = nullptr;
    std::string path;

    // Sector i byte j: (i * 31 + j * 7 + j / 256) & 0xff.
    static uint8_t pattern(size_t offset)
    {
        size_t i = offset / 512, j = offset % 512;
        return uint8_t(i * 31 + j * 7 + j / 256);
    }
    void SetUp() override
    {
        IdeTest::SetUp();
        path = image("run.img", kSectors * 512);
        int fd = open(path.c_str(), O_WRONLY);
        std::vector<uint8_t> all(kSectors * 512);
        for (size_t k = 0; k < all.size(); k++) {
            all[k] = pattern(k);
        }
        ASSERT_EQ(pwrite(fd, all.data(), all.size(), 0), (ssize_t)all.size());
        close(fd);
        ASSERT_NE(plug("ide-hd", 0, open_backend(path)), nullptr);
        s = &bus(0)->ifs[0];
    }
    void settle()
    {
        for (int i = 0; i < 4; i++) {
            blk_drain(s->blk);
            drain_main_loop();
        }
    }
    // The state a guest can see without changing it: alternate status and
    // the interrupt line.
    std::pair<uint8_t, int> state() { return {(uint8_t)in(ctl_port(0)), piix_isa_level[14]}; }

    void start(uint8_t cmd)
    {
        set_reg(0, 2, kCount);
        set_reg(0, 3, kFirst);
        set_reg(0, 4, 0);
        set_reg(0, 5, 0);
        set_reg(0, 6, 0xe0);
        set_reg(0, 7, cmd);
        settle();
    }

    struct Transfer {
        std::vector<uint8_t> data;                  // what was read, or the image after
        std::vector<std::pair<uint8_t, int>> after; // state after element n + 1
        std::vector<uint32_t> run_sizes;            // elements per run call
        std::vector<bool> ended;                    // the run's end flag
        std::vector<std::pair<uint8_t, int>> starts; // state as each block opens
    };

    // READ (or WRITE) MULTIPLE of kCount sectors with elements of SIZE
    // bytes, in runs of at most RUN elements, or one access at a time when
    // RUN is 0.  After each block the interrupt is acknowledged by a status
    // read and the next one awaited, as a driver does.
    Transfer transfer(bool write, unsigned size, uint32_t run)
    {
        Transfer t;
        const uint32_t total = kCount * 512 / size;
        std::vector<uint8_t> out(kCount * 512);
        for (size_t k = 0; k < out.size(); k++) {
            out[k] = uint8_t(~pattern(k) ^ 0x5a);
        }
        start(write ? 0xc5 : 0xc4);
        std::vector<uint8_t> in_data(kCount * 512);
        uint32_t done = 0;
        while (done < total) {
            EXPECT_EQ(state().first & DRQ_STAT, DRQ_STAT) << "element " << done;
            if (!(state().first & DRQ_STAT)) {
                break;
            }
            t.starts.push_back(state());
            reg(0, 7); // acknowledges the interrupt
            bool block_end = false;
            while (!block_end && done < total) {
                if (run) {
                    bool ended = true;
                    uint32_t k = std::min(run, total - done);
                    uint32_t n =
                        write ? address_space_io_write_bulk(&cs->io_as, 0x1f0, size,
                                                            &out[done * size], k,
                                                            MEMTXATTRS_UNSPECIFIED, &ended)
                              : address_space_io_read_bulk(&cs->io_as, 0x1f0, size,
                                                           &in_data[done * size], k,
                                                           MEMTXATTRS_UNSPECIFIED, &ended);
                    EXPECT_GT(n, 0u) << "element " << done;
                    if (!n) {
                        return t;
                    }
                    t.run_sizes.push_back(n);
                    t.ended.push_back(ended);
                    done += n;
                    block_end = ended;
                    t.after.resize(done);
                    t.after[done - 1] = state();
                } else {
                    if (write) {
                        uint32_t v = 0;
                        memcpy(&v, &out[done * size], size);
                        set_reg(0, 0, v, size);
                    } else {
                        uint32_t v = reg(0, 0, size);
                        memcpy(&in_data[done * size], &v, size);
                    }
                    done++;
                    t.after.push_back(state());
                    block_end = done % (16 * 512 / size) == 0;
                }
            }
            settle();
        }
        settle();
        t.after.push_back(state());
        if (write) {
            std::vector<uint8_t> image(kCount * 512);
            int fd = open(path.c_str(), O_RDONLY);
            EXPECT_EQ(pread(fd, image.data(), image.size(), kFirst * 512),
                      (ssize_t)image.size());
            close(fd);
            EXPECT_EQ(image, out);
            t.data = image;
        } else {
            t.data = in_data;
        }
        return t;
    }
};

TEST_F(IdeDataRunTest, RunsMoveTheSameBytesWithTheSameStates)
{
    for (bool write : {false, true}) {
        for (unsigned size : {2u, 4u}) {
            SCOPED_TRACE(std::string(write ? "WRITE" : "READ") + " MULTIPLE, " +
                         std::to_string(size) + "-byte elements");
            const uint32_t block = 16 * 512 / size;
            Transfer single = transfer(write, size, 0);
            if (!write) {
                std::vector<uint8_t> want(kCount * 512);
                for (size_t k = 0; k < want.size(); k++) {
                    want[k] = pattern(kFirst * 512 + k);
                }
                EXPECT_EQ(single.data, want);
            }
            // Each block (after the first of a write) opens with its
            // interrupt.  The last data element of a written block turns
            // DRQ off while the block goes to the image; a read block's
            // successor was read with the first, so it opens at once.
            ASSERT_EQ(single.starts.size(), 3u);
            for (size_t b = write ? 1 : 0; b < 3; b++) {
                EXPECT_EQ(single.starts[b], (std::pair<uint8_t, int>{0x58, 1})) << "block " << b;
            }
            EXPECT_EQ(single.after.back(), (std::pair<uint8_t, int>{0x50, write ? 1 : 0}));
            for (uint32_t end : {block, 2 * block}) {
                if (write) {
                    EXPECT_EQ(single.after[end - 1].first & DRQ_STAT, 0) << end;
                } else {
                    EXPECT_EQ(single.after[end - 1], (std::pair<uint8_t, int>{0x58, 1})) << end;
                }
            }
            // Runs ending inside a block (and not dividing it), a run of a
            // whole block, and runs longer than any block.
            for (uint32_t run : {100u, block, 5000u}) {
                SCOPED_TRACE("runs of " + std::to_string(run));
                Transfer bulk = transfer(write, size, run);
                EXPECT_EQ(bulk.data, single.data);
                ASSERT_EQ(bulk.after.size(), single.after.size());
                for (size_t n = 0; n + 1 < bulk.after.size(); n++) {
                    if (bulk.after[n] != std::pair<uint8_t, int>{}) {
                        EXPECT_EQ(bulk.after[n], single.after[n]) << "after element " << n + 1;
                    }
                }
                EXPECT_EQ(bulk.after.back(), single.after.back()) << "at the end";
                EXPECT_EQ(bulk.starts, single.starts);
                // A run never passes the end of a block, and reports it.
                uint32_t pos = 0;
                for (size_t i = 0; i < bulk.run_sizes.size(); i++) {
                    uint32_t in_block = pos % block;
                    uint32_t left = std::min(block - in_block, kCount * 512 / size - pos);
                    EXPECT_EQ(bulk.run_sizes[i], std::min(run, left)) << "run " << i;
                    EXPECT_EQ(bulk.ended[i], bulk.run_sizes[i] == left) << "run " << i;
                    pos += bulk.run_sizes[i];
                }
            }
        }
    }
}

// What takes no run: a window not open in that direction, 8-bit transfers,
// the byte-wide registers, and a window with less than one element left.
TEST_F(IdeDataRunTest, RunsAreRefusedWhereSingleAccessesDecide)
{
    uint8_t buf[64] = {};
    bool ended = true;
    // No window.
    EXPECT_EQ(address_space_io_read_bulk(&cs->io_as, 0x1f0, 4, buf, 4, MEMTXATTRS_UNSPECIFIED,
                                         &ended),
              0u);
    EXPECT_FALSE(ended);
    for (int i = 0; i < 8; i++) {
        s->io_buffer[i] = (uint8_t)(0x10 + i);
    }
    ide_transfer_start(s, s->io_buffer, 6, ide_transfer_stop);
    // The wrong direction, the byte width, a register port.
    EXPECT_EQ(address_space_io_write_bulk(&cs->io_as, 0x1f0, 4, buf, 1, MEMTXATTRS_UNSPECIFIED,
                                          &ended),
              0u);
    EXPECT_EQ(address_space_io_read_bulk(&cs->io_as, 0x1f0, 1, buf, 1, MEMTXATTRS_UNSPECIFIED,
                                         &ended),
              0u);
    EXPECT_EQ(address_space_io_read_bulk(&cs->io_as, 0x1f1, 2, buf, 1, MEMTXATTRS_UNSPECIFIED,
                                         &ended),
              0u);
    // 8-bit transfers move a byte per word access: single accesses only.
    s->io8 = true;
    EXPECT_EQ(address_space_io_read_bulk(&cs->io_as, 0x1f0, 2, buf, 1, MEMTXATTRS_UNSPECIFIED,
                                         &ended),
              0u);
    s->io8 = false;
    // Six bytes: one dword, then the word left is not a dword.
    EXPECT_EQ(address_space_io_read_bulk(&cs->io_as, 0x1f0, 4, buf, 4, MEMTXATTRS_UNSPECIFIED,
                                         &ended),
              1u);
    EXPECT_FALSE(ended);
    EXPECT_EQ(address_space_io_read_bulk(&cs->io_as, 0x1f0, 4, buf + 4, 4,
                                         MEMTXATTRS_UNSPECIFIED, &ended),
              0u);
    EXPECT_EQ(reg(0, 7) & DRQ_STAT, DRQ_STAT);
    EXPECT_EQ(address_space_io_read_bulk(&cs->io_as, 0x1f0, 2, buf + 4, 4,
                                         MEMTXATTRS_UNSPECIFIED, &ended),
              1u);
    EXPECT_TRUE(ended);
    EXPECT_EQ(reg(0, 7) & DRQ_STAT, 0u);
    EXPECT_EQ(memcmp(buf, s->io_buffer, 6), 0);
}

} // namespace
