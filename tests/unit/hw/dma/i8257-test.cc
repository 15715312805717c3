// The DMA controller pair through its ports with a recording transfer
// handler: the channel 2 and channel 5 examples, counts read back during a
// transfer, terminal counts read once, the page-port map, verify mode, an
// address-decrement block, commands, masking, re-entry from a handler and
// the checks on a loaded state.
#include "util/osdep.h"
#include "hw/dma/i8257.h"
#include "hw/char/isa-fixture.h"
#include "system/memory-access.h"

#include <string>
#include <vector>

namespace
{
// One handler invocation, with pos and len in bytes on both controllers. The defaulted comparison
// lets a test check a whole call at once.
struct Call {
    int nchan, pos, len;
    bool operator==(const Call &) const = default;
};

// What a device does on its channel: moves CHUNK bytes per call from or to
// the pattern, and drops its request at the end of the block.
struct Recorder {
    std::vector<Call> calls;
    // Must be set before a request is raised, since the handler reaches the controller through it.
    IsaDma *dma = nullptr;
    int chunk = 0x100;
    bool to_memory = true;
    bool release_at_end = true;
    // Bytes read from guest memory, appended in call order when to_memory is false.
    std::string moved;
};

// Returns the new position in the block, which the controller passes back as pos on the next call.
// With len 0x200 and chunk 0x100 the calls see pos 0 and 0x100, and the second returns 0x200, the
// end of the block.
int record_transfer(void *opaque, int nchan, int pos, int len)
{
    Recorder *r = static_cast<Recorder *>(opaque);
    r->calls.push_back({nchan, pos, len});
    // Cut to what is left of the block, so the returned position does not run past len.
    int n = std::min(r->chunk, len - pos);
    std::string buf(n, '\0');
    IsaDmaClass *k = ISADMA_GET_CLASS(r->dma);
    if (r->to_memory) {
        for (int i = 0; i < n; i++) {
            // The letter depends on the position in the block, not on the call. Position 0x100 is
            // 256, and 256 % 26 = 22 gives 'w', so a chunk stored at the wrong offset is noticed.
            buf[i] = (char)('a' + (pos + i) % 26);
        }
        k->write_memory(r->dma, nchan, buf.data(), pos, n);
    } else {
        k->read_memory(r->dma, nchan, buf.data(), pos, n);
        r->moved += buf;
    }
    if (pos + n == len && r->release_at_end) {
        k->release_DREQ(r->dma, nchan); // from inside a run: no nested run
    }
    return pos + n;
}

std::string memory(hwaddr addr, size_t len)
{
    std::string s(len, '\0');
    physical_memory_read(addr, s.data(), len);
    return s;
}
} // namespace

class I8257Test : public IsaDeviceTest
{
  protected:
    void SetUp() override
    {
        IsaDeviceTest::SetUp();
        // The board is built once per process and shared by the tests, so the rest of SetUp has to
        // bring it back to a known state.
        static bool made;
        if (!made) {
            add_ram(0, 0x100000, "dma-test-ram");
            i8257_dma_init(object_get_root(), isabus, false);
            made = true;
        }
        dma8 = I8257(isa_bus_get_dma(isabus, 0));
        dma16 = I8257(isa_bus_get_dma(isabus, 5));
        // Reset masks the channels first, so no transfer can reach a handler whose Recorder died
        // with an earlier test.
        device_cold_reset(DEVICE(dma8));
        device_cold_reset(DEVICE(dma16));
        // A request still held from an earlier test would be served as soon as its channel is
        // unmasked, so the eight lines are dropped one by one.
        for (int ch = 0; ch < 8; ch++) {
            IsaDma *d = isa_bus_get_dma(isabus, ch);
            ISADMA_GET_CLASS(d)->release_DREQ(d, ch);
        }
        // Lets a bottom half still scheduled by an earlier test run out.
        steps(2);
        rec = Recorder{};
    }
    // Runs up to N passes of the idle bottom half.
    void steps(int n)
    {
        // Non-blocking, so a pass with nothing to do returns at once instead of hanging the test.
        for (int i = 0; i < n; i++) {
            aio_poll(ctx, false);
        }
    }
    // Sets up a 512-byte block at 0x21000: page 0x02 supplies bits 16 and up, the address register
    // 0x1000, and a count of 0x1ff means 0x1ff + 1 bytes. Nothing moves yet, because no request is
    // held.
    void program_channel2(uint8_t mode)
    {
        // The flip-flop decides which half of a 16-bit register a byte goes to. Clearing it makes
        // the next byte the low one.
        cpu_outb(0x0c, 0);    // flip-flop
        cpu_outb(0x04, 0x00); // address 0x1000
        cpu_outb(0x04, 0x10);
        cpu_outb(0x05, 0xff); // count 0x1ff
        cpu_outb(0x05, 0x01);
        cpu_outb(0x81, 0x02); // page
        cpu_outb(0x0b, mode);
        cpu_outb(0x0a, 0x02); // unmask channel 2
        IsaDma *d = isa_bus_get_dma(isabus, 2);
        rec.dma = d;
        ISADMA_GET_CLASS(d)->register_channel(d, 2, record_transfer, &rec);
    }
    // Needs the flip-flop clear on entry. Two reads bring it back to the low byte, so calls can
    // follow one another after a single clear.
    uint16_t read_word(uint16_t port)
    {
        // A statement of its own fixes the order of the reads; within one expression C++ could do
        // the high byte first.
        uint16_t lo = cpu_inb(port);
        return lo | cpu_inb(port) << 8;
    }

    I8257State *dma8 = nullptr;
    I8257State *dma16 = nullptr;
    Recorder rec;
};

TEST_F(I8257Test, ChannelTwoExample)
{
    program_channel2(0x46);
    IsaDma *d = rec.dma;
    // Raising the request runs the first pass inside this call, so one chunk has moved before the
    // main loop is polled.
    ISADMA_GET_CLASS(d)->hold_DREQ(d, 2);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], (Call{2, 0, 0x200}));
    EXPECT_EQ(memory(0x21000, 4), "abcd");

    cpu_outb(0x0c, 0);
    // 0x1ff minus the 0x100 bytes moved leaves 0xff. The address below moves by the same amount,
    // from 0x1000 to 0x1100, without the page.
    EXPECT_EQ(read_word(0x05), 0xff) << "remaining count, in units";
    EXPECT_EQ(read_word(0x04), 0x1100) << "current address";
    EXPECT_EQ(cpu_inb(0x08) & 0x0f, 0) << "no terminal count yet";

    steps(1);
    ASSERT_EQ(rec.calls.size(), 2u);
    EXPECT_EQ(rec.calls[1], (Call{2, 0x100, 0x200}));
    EXPECT_EQ(memory(0x21100, 2), "wx");
    steps(3);
    EXPECT_EQ(rec.calls.size(), 2u) << "the request was dropped at the end";
    // The whole byte is compared, so this also shows the request bit of channel 2, 0x40, is gone.
    EXPECT_EQ(cpu_inb(0x08), 0x04) << "terminal count of channel 2";
    EXPECT_EQ(cpu_inb(0x08), 0x00) << "read once";
}

// Address and count are in words here. 0x1000 words are 0x2000 bytes, which with page 0x03 gives
// 0x32000, and (0x7f + 1) * 2 is a 0x100-byte block, so a single chunk finishes it.
TEST_F(I8257Test, ChannelFiveIsSixteenBit)
{
    cpu_outb(0xd8, 0);    // flip-flop
    cpu_outb(0xc4, 0x00); // address 0x1000 words
    cpu_outb(0xc5, 0x10); // the odd port aliases the even one
    cpu_outb(0xc6, 0x7f); // count 0x7f words
    cpu_outb(0xc6, 0x00);
    cpu_outb(0x8b, 0x03); // page of channel 5
    cpu_outb(0xd6, 0x45); // mode of channel 1 of this controller
    cpu_outb(0xd4, 0x01); // unmask it
    IsaDma *d = isa_bus_get_dma(isabus, 5);
    EXPECT_EQ((void *)d, (void *)dma16);
    rec.dma = d;
    ISADMA_GET_CLASS(d)->register_channel(d, 5, record_transfer, &rec);
    ISADMA_GET_CLASS(d)->hold_DREQ(d, 5);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], (Call{5, 0, 0x100}));
    EXPECT_EQ(memory(0x32000, 3), "abc");
    // Looks at the field directly, as reading the status port would clear the bit.
    EXPECT_EQ(dma16->status & 0x02, 0x02) << "terminal count at the block length in bytes";
    cpu_outb(0xd8, 0);
    // 0x100 bytes are 0x80 words, so the address ends at 0x1000 + 0x80. The count goes from 0x7f
    // to -1, read back as 0xffff.
    EXPECT_EQ(read_word(0xc4), 0x1080) << "the address in words";
    EXPECT_EQ(read_word(0xc6), 0xffff) << "the count is one below zero at the end";
}

TEST_F(I8257Test, PagePortMap)
{
    struct {
        uint16_t port;
        int controller, channel;
    } rows[] = {{0x81, 0, 2}, {0x82, 0, 3}, {0x83, 0, 1}, {0x87, 0, 0},
                {0x89, 1, 2}, {0x8a, 1, 3}, {0x8b, 1, 1}, {0x8f, 1, 0}};
    // Each row writes a different value, 0x10 to 0x17, so a port wired to the wrong channel is
    // caught. None of them equals the 0x5a used further down.
    uint8_t v = 0x10;
    for (auto r : rows) {
        SCOPED_TRACE(r.port);
        I8257State *d = r.controller ? dma16 : dma8;
        cpu_outb(r.port, v);
        EXPECT_EQ(d->regs[r.channel].page, v);
        EXPECT_EQ(cpu_inb(r.port), v);
        v++;
    }
    // Not decoded: the unclaimed-port value, and nothing stored.
    for (uint16_t port : {0x80, 0x84, 0x85, 0x86, 0x88, 0x8c}) {
        cpu_outb(port, 0x5a);
        EXPECT_EQ(cpu_inb(port), 0xff) << port;
    }
    for (int i = 0; i < 4; i++) {
        EXPECT_NE(dma8->regs[i].page, 0x5a);
        EXPECT_NE(dma16->regs[i].page, 0x5a);
        EXPECT_EQ(dma8->regs[i].pageh, 0) << "no high pages on this board";
    }
}

TEST_F(I8257Test, VerifyModeMovesNothing)
{
    // The transfer-type bits (0x0c) of mode 0x42 are zero, which selects verify; 0x46 has 0x04
    // there and writes to memory.
    program_channel2(0x42);
    physical_memory_write(0x21000, "keep", 4);
    IsaDma *d = rec.dma;
    IsaDmaClass *k = ISADMA_GET_CLASS(d);
    // Filled with 'x' so that the zeros a verify read stores are visible. Both directions still
    // report the full length.
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(k->read_memory(d, 2, buf, 0, 4), 4);
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
    EXPECT_EQ(k->write_memory(d, 2, (void *)"over", 0, 4), 4);
    EXPECT_EQ(memory(0x21000, 4), "keep");
    EXPECT_EQ(k->read_memory(d, 2, buf, 0, -5), 0) << "a negative length moves nothing";
}

TEST_F(I8257Test, DecrementBlockPutsTheFirstBufferByteHighest)
{
    // 0x66 is mode 0x46 plus the decrement bit 0x20.
    program_channel2(0x66);
    IsaDma *d = rec.dma;
    IsaDmaClass *k = ISADMA_GET_CLASS(d);
    char out[] = "ABCD";
    EXPECT_EQ(k->write_memory(d, 2, out, 0, 4), 4);
    EXPECT_EQ(std::string(out), "ABCD") << "the caller's buffer is left alone";
    // The byte at position p lands at 0x20fff - p: 'A' at 0x20fff and 'D' at 0x20ffc. The next
    // write starts at position 4, so 'E' goes to 0x20ffb and 'F' to 0x20ffa.
    EXPECT_EQ(memory(0x20ffc, 4), "DCBA");
    EXPECT_EQ(k->write_memory(d, 2, (void *)"EF", 4, 2), 2);
    EXPECT_EQ(memory(0x20ffa, 6), "FEDCBA");
    char in[6] = {};
    EXPECT_EQ(k->read_memory(d, 2, in, 0, 6), 6);
    EXPECT_EQ(std::string(in, 6), "ABCDEF") << "reads see the same order";
    cpu_outb(0x0c, 0);
    EXPECT_EQ(read_word(0x04), 0x1000) << "memory access leaves the registers alone";
    EXPECT_TRUE(k->has_autoinitialization(d, 2) == false);
    // 0x56 carries the auto-initialise bit 0x10, which 0x66 does not.
    cpu_outb(0x0b, 0x56);
    EXPECT_TRUE(k->has_autoinitialization(d, 2));
}

TEST_F(I8257Test, ResetMasksEveryChannel)
{
    program_channel2(0x46);
    // A single byte read leaves the flip-flop on the high half, so the reset has something to
    // clear.
    cpu_inb(0x04); // flip-flop now 1
    device_cold_reset(DEVICE(dma8));
    EXPECT_EQ(dma8->mask, 0xff);
    EXPECT_EQ(dma8->flip_flop, 0);
    EXPECT_EQ(cpu_inb(0x09), 0xff) << "mask register";
    IsaDma *d = rec.dma;
    ISADMA_GET_CLASS(d)->hold_DREQ(d, 2);
    EXPECT_TRUE(rec.calls.empty()) << "masked channels are not served";
    // The request raised while masked is still pending, and clearing the masks serves it within
    // this port write, with no main loop pass.
    cpu_outb(0x0e, 0); // clear all masks
    EXPECT_EQ(rec.calls.size(), 1u);
}

TEST_F(I8257Test, CommandsAndRequests)
{
    // The rows build on each other: 0x04 is stored, and the values after it are refused and leave
    // that 0x04 in place.
    struct {
        uint8_t value;
        uint8_t command;
    } rows[] = {{0x00, 0x00}, {0x04, 0x04}, {0x10, 0x04}, {0x01, 0x04}, {0x84, 0x04}};
    for (auto r : rows) {
        cpu_outb(0x08, r.value);
        EXPECT_EQ(dma8->command, r.command) << (int)r.value;
    }
    // The software request register raises and drops DREQ.
    program_channel2(0x46);
    // Keeps the request up at the end of the block, and the chunk of 0x200 covers the block in one
    // call, so the software request alone decides when DREQ falls.
    rec.release_at_end = false;
    rec.chunk = 0x200;
    // The low two bits pick channel 2 and bit 2 raises the request; 0x02 further down drops it.
    cpu_outb(0x09, 0x06);
    EXPECT_EQ(rec.calls.size(), 1u);
    // 0x40 is the pending request of channel 2 and 0x04 its terminal count. This read clears the
    // latter, so zero remains once the request is dropped.
    EXPECT_EQ(cpu_inb(0x08), 0x44);
    cpu_outb(0x09, 0x02);
    steps(2);
    EXPECT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(cpu_inb(0x08), 0x00);
}

TEST_F(I8257Test, UnregisteredChannelRepeatsUntilMasked)
{
    cpu_outb(0x0a, 0x01); // unmask channel 1, no device on it
    IsaDma *d = isa_bus_get_dma(isabus, 1);
    ISADMA_GET_CLASS(d)->hold_DREQ(d, 1);
    steps(5);
    // With no device the position does not advance, so the block cannot end and the bottom half
    // keeps being rescheduled.
    EXPECT_EQ(dma8->regs[1].now[I8257_COUNT], 0);
    EXPECT_TRUE(dma8->dma_bh_scheduled);
    cpu_outb(0x0a, 0x05); // mask it
    steps(3);
}

TEST_F(I8257Test, LoadedStateIsChecked)
{
    // A count of 0x1ff gives a 512-byte block. Position 0x200 is exactly its end and is accepted;
    // 0x201, which is 513, and -1 are refused.
    struct {
        int32_t dshift;
        int32_t pos;
        uint16_t count;
        const char *error;
    } rows[] = {
        {0, 0, 0x1ff, nullptr},
        {0, 0x200, 0x1ff, nullptr},
        {1, 0, 0x1ff, "dma: saved width shift 1 does not match 0"},
        {0, 0x201, 0x1ff, "dma: channel 3 position 513 outside its 512-byte block"},
        {0, -1, 0x1ff, "dma: channel 3 position -1 outside its 512-byte block"},
    };
    for (auto r : rows) {
        SCOPED_TRACE(r.pos);
        // Fills in the fields as a load would have left them, then calls the hook directly. The
        // saved shift is compared with the device's own and does not replace it.
        dma8->migr_dshift = r.dshift;
        dma8->regs[3].base[I8257_COUNT] = r.count;
        dma8->regs[3].now[I8257_COUNT] = r.pos;
        Error *err = nullptr;
        bool ok = vmstate_i8257.post_load_errp(dma8, 1, &err);
        EXPECT_EQ(ok, r.error == nullptr);
        if (r.error) {
            ASSERT_NE(err, nullptr);
            EXPECT_STREQ(error_get_pretty(err), r.error);
            error_free(err);
        }
        EXPECT_EQ(dma8->dshift, 0) << "the stream never changes the width";
    }
    // The last row left -1 here, which must not stay in the controller shared with other tests.
    dma8->regs[3].now[I8257_COUNT] = 0;
    vmstate_i8257.pre_save(dma16);
    EXPECT_EQ(dma16->migr_dshift, 1);
}
