// The printer port: reset values, the strobe handshake seen by successive
// status reads, the interrupt at the strobe's release, init and direction,
// realize errors; pass-through to a host port through the control
// requests (data, control with direction, status with the EPP timeout, EPP
// transfers of 1, 2 and 4 bytes, ECP placeholder); the ACPI description as
// the ACPI disassembler reads it.
#include "hw/char/parallel.h"
#include "hw/char/aml-peer.h"
#include "hw/char/isa-fixture.h"
#include "hw/char/rec-chardev.h"
#include "hw/core/zdev-properties-system.h"
#include "system/system.h"
#include "util/config-file.h"

#include <string>
#include <vector>

namespace
{
// A host parallel port as the pass-through sees it.
struct HostPort {
    // Holds the calls in arrival order, with refused EPP transfers among them, so a comparison
    // with the whole vector also shows that no further request was passed on.
    std::vector<std::string> requests;
    // Bit 0 of the status is set on purpose: the device puts its own EPP timeout flag there, so
    // 0x7f has to reach the guest as 0x7e.
    uint8_t data = 0x5a, control = 0, status = 0x7f;
    // While set, EPP transfers are still logged but return -EIO and leave the buffer and
    // epp_written alone.
    bool epp_fails = false;
    std::string epp_written;
};
// The request handler ignores its Chardev argument and works on this one global, so there can be
// only one meaningful host port per process. SetUp puts it back to its defaults.
HostPort host;

#define TYPE_CHARDEV_HOSTPORT "chardev-hostport"

// Answers reads from the canned values in host and merely logs writes: a data write does not alter
// host.data, so a later read still gives 0x5a. Unknown requests get -ENOTSUP and leave no log
// entry.
int hostport_ioctl(Chardev *, int cmd, void *arg)
{
    // Values are logged in decimal, so a data write of 0x12 appears as "write-data 18".
    auto num = [&](const char *what, int v) {
        host.requests.push_back(std::string(what) + " " + std::to_string(v));
    };
    switch (cmd) {
    // The plain reads store a single byte through arg, while the writes and the direction take an
    // int from it. The casts have to match what the device passes.
    case CHR_REQ_PP_READ_DATA:
        *static_cast<uint8_t *>(arg) = host.data;
        host.requests.push_back("read-data");
        return 0;
    case CHR_REQ_PP_WRITE_DATA:
        num("write-data", *static_cast<int *>(arg));
        return 0;
    case CHR_REQ_PP_READ_CONTROL:
        *static_cast<uint8_t *>(arg) = host.control;
        host.requests.push_back("read-control");
        return 0;
    case CHR_REQ_PP_WRITE_CONTROL:
        num("write-control", *static_cast<int *>(arg));
        return 0;
    case CHR_REQ_PP_READ_STATUS:
        *static_cast<uint8_t *>(arg) = host.status;
        host.requests.push_back("read-status");
        return 0;
    case CHR_REQ_PP_DATA_DIR:
        num("direction", *static_cast<int *>(arg));
        return 0;
    case CHR_REQ_PP_EPP_READ_ADDR:
    case CHR_REQ_PP_EPP_READ: {
        auto *io = static_cast<ParallelIOArg *>(arg);
        num(cmd == CHR_REQ_PP_EPP_READ ? "epp-read" : "epp-read-addr", io->count);
        if (host.epp_fails) {
            return -EIO;
        }
        // Every transfer starts again at 0x10, so the value shows width and byte order: two bytes
        // 10 11 read as the word 0x1110, four as 0x13121110.
        for (int i = 0; i < io->count; i++) {
            static_cast<uint8_t *>(io->buffer)[i] = (uint8_t)(0x10 + i);
        }
        return 0;
    }
    case CHR_REQ_PP_EPP_WRITE_ADDR:
    case CHR_REQ_PP_EPP_WRITE: {
        auto *io = static_cast<ParallelIOArg *>(arg);
        num(cmd == CHR_REQ_PP_EPP_WRITE ? "epp-write" : "epp-write-addr", io->count);
        if (host.epp_fails) {
            return -EIO;
        }
        host.epp_written.append(static_cast<const char *>(io->buffer), io->count);
        return 0;
    }
    default:
        return -ENOTSUP;
    }
}

void hostport_class_init(ObjectClass *oc, const void *)
{
    CHARDEV_CLASS(oc)->chr_ioctl = hostport_ioctl;
}

// Each call registers the type, so SetUp runs this only once per process, under its guard.
Chardev *hostport_new(const char *id)
{
    static const TypeInfo info = {
        .name = TYPE_CHARDEV_HOSTPORT,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(Chardev),
        .class_init = hostport_class_init,
    };
    type_register_static(&info);
    ChardevBackend backend = {};
    ChardevCommon common = {};
    backend.type = CHARDEV_BACKEND_KIND_NULL;
    backend.u.null.data = &common;
    return zuvo_chardev_new(id, TYPE_CHARDEV_HOSTPORT, &backend, nullptr, &error_abort);
}

// The interrupt is left at its default. Index 0 ends up at 0x378 and index 1 at 0x278, the bases
// the tests use.
ISAParallelState *make_lpt(int index, const char *chardev)
{
    ISADevice *dev = isa_new(TYPE_ISA_PARALLEL);
    zdev_prop_set_uint32(DEVICE(dev), "index", index);
    zdev_prop_set_string(DEVICE(dev), "chardev", chardev);
    EXPECT_TRUE(isa_realize(dev, isabus, &error_abort));
    return ISA_PARALLEL(dev);
}

} // namespace

class ParallelTest : public IsaDeviceTest
{
  protected:
    void SetUp() override
    {
        IsaDeviceTest::SetUp();
        static ISAParallelState *made, *made_hw;
        // The character devices come first because make_lpt refers to them by name. The recording
        // device keeps a pointer to rec, which is why rec is static and is later overwritten in
        // place.
        if (!made) {
            zuvo_add_opts(&zuvo_chardev_opts);
            rec_chardev_new("lpt-rec", &rec);
            made = make_lpt(0, "lpt-rec");
            hostport_new("lpt-host");
            made_hw = make_lpt(1, "lpt-host");
        }
        lpt1 = made;
        lpt2 = made_hw;
        // Only lpt1 is reset here; a test using lpt2 must set the registers it depends on. The
        // recorders are cleared after this call so that nothing the reset does counts towards a
        // test. Line levels are kept, only the list of changes is emptied.
        parallel_reset(&lpt1->state);
        rec = RecState{};
        host = HostPort{};
        isa_lines.changes.clear();
    }
    static inline RecState rec;
    ISAParallelState *lpt1 = nullptr;
    ISAParallelState *lpt2 = nullptr;
};

TEST_F(ParallelTest, ResetValuesAndUnusedPorts)
{
    EXPECT_EQ(lpt1->iobase, 0x378u);
    // The two back ends differ in their answers: rec_ioctl refuses parallel requests with
    // -ENOTSUP, hostport_ioctl serves them, and lpt2 accordingly has hw_driver 1.
    EXPECT_EQ(lpt1->state.hw_driver, 0) << "the device has no host port";
    EXPECT_EQ(cpu_inb(0x379), 0xd9);
    // The top two control bits read as ones: 0x0c | 0xc0 = 0xcc, and with the direction bit 0x2c |
    // 0xc0 = 0xec.
    EXPECT_EQ(cpu_inb(0x37a), 0xcc);
    EXPECT_EQ(cpu_inb(0x378), 0xff);
    for (uint16_t port = 0x37b; port <= 0x37f; port++) {
        EXPECT_EQ(cpu_inb(port), 0xff) << port;
    }
}

TEST_F(ParallelTest, StrobeSendsTheByteAndTheHandshakeAdvancesPerStatusRead)
{
    cpu_outb(0x378, 0x41);
    EXPECT_EQ(rec.written, "");
    // 0x0d is 0x0c plus the strobe in bit 0. The byte leaves when that bit rises, so it must fall
    // again before another byte can be sent.
    cpu_outb(0x37a, 0x0d);
    EXPECT_EQ(rec.written, "A");
    cpu_outb(0x37a, 0x0d); // still strobing: no second byte
    cpu_outb(0x37a, 0x0c);
    EXPECT_EQ(rec.written, "A");
    // Reading has a side effect, so an extra status read here would shift the sequence: 0x59 is
    // 0xd9 with bit 7 low (busy), 0x19 has bit 6 low as well (acknowledge), then both return.
    EXPECT_EQ(cpu_inb(0x379), 0x59);
    EXPECT_EQ(cpu_inb(0x379), 0x19);
    EXPECT_EQ(cpu_inb(0x379), 0xd9);
    EXPECT_EQ(cpu_inb(0x379), 0xd9);
    EXPECT_EQ(cpu_inb(0x37a), 0xcc);

    // A slow device stalls the strobe until the byte is taken.
    rec.busy_writes = 2;
    cpu_outb(0x378, 0x42);
    // rec_write refuses twice and takes the third call. No main loop runs in this test, so the
    // retries happen inside this port write.
    cpu_outb(0x37a, 0x0d);
    EXPECT_EQ(rec.written, "AB");
}

TEST_F(ParallelTest, InterruptRisesAtTheStrobeReleaseAndFallsAtTheStatusRead)
{
    // Bit 4 enables the interrupt; 0x1d then adds the strobe.
    cpu_outb(0x37a, 0x1c);
    cpu_outb(0x37a, 0x1d);
    EXPECT_EQ(isa_lines.level[7], 0);
    cpu_outb(0x37a, 0x1c);
    EXPECT_EQ(isa_lines.level[7], 1);
    cpu_inb(0x379);
    EXPECT_EQ(isa_lines.level[7], 0);
    // Only real level changes are recorded, so two entries rule out any additional pulse.
    EXPECT_EQ(isa_lines.changes, (std::vector<std::pair<int, int>>{{7, 1}, {7, 0}}));
}

TEST_F(ParallelTest, InitAndDirection)
{
    cpu_outb(0x37a, 0x0d);
    EXPECT_EQ(cpu_inb(0x379) & 0x80, 0);
    cpu_outb(0x37a, 0x08); // INIT low: the printer resets
    EXPECT_EQ(cpu_inb(0x379), 0xd8);
    cpu_outb(0x378, 0x33);
    EXPECT_EQ(cpu_inb(0x378), 0x33);
    cpu_outb(0x37a, 0x2c); // input direction: the last byte read from a host port
    EXPECT_EQ(cpu_inb(0x378), 0xff);
    EXPECT_EQ(cpu_inb(0x37a), 0xec);
}

TEST_F(ParallelTest, HostInputIsDiscarded)
{
    Chardev *chr = zuvo_chr_find("lpt-rec");
    EXPECT_EQ(zuvo_chr_be_can_write(chr), 1);
    zuvo_chr_be_write(chr, reinterpret_cast<const uint8_t *>("xyz"), 3);
    EXPECT_EQ(cpu_inb(0x379), 0xd9);
}

TEST_F(ParallelTest, RealizeErrors)
{
    struct {
        const char *what;
        const char *chardev;
        // Index 2 keeps the first and last rows clear of the two ports already made, so each row
        // fails for its own reason alone.
        uint32_t index, irq;
        const char *error;
    } rows[] = {
        {"no device", nullptr, 2, 7, "Can't create parallel device, empty char device"},
        {"fourth port", "lpt-spare1", 3, 7, "Max. supported number of parallel ports is 3."},
        {"irq 16", "lpt-spare2", 2, 16, "Maximum value for \"irq\" is: 15"},
    };
    // A device that failed to realize stays on the bus with its back end.
    static bool made;
    if (!made) {
        zuvo_chr_new("lpt-spare1", "null", nullptr);
        zuvo_chr_new("lpt-spare2", "null", nullptr);
        made = true;
    }
    for (auto r : rows) {
        SCOPED_TRACE(r.what);
        ISADevice *dev = isa_new(TYPE_ISA_PARALLEL);
        if (r.chardev) {
            zdev_prop_set_string(DEVICE(dev), "chardev", r.chardev);
        }
        zdev_prop_set_uint32(DEVICE(dev), "index", r.index);
        zdev_prop_set_uint32(DEVICE(dev), "irq", r.irq);
        // The helper drops the reference, so dev must not be used after this call.
        expect_realize_error(dev, r.error);
    }
}

TEST_F(ParallelTest, PassThroughRequests)
{
    ASSERT_EQ(lpt2->state.hw_driver, 1);
    // Known starting values make the first writes count as changes: dataw 0xff differs from 0x12,
    // and control 0xcc has the direction bit clear.
    lpt2->state.control = 0xcc;
    lpt2->state.dataw = 0xff;
    lpt2->state.epp_timeout = 0;
    const uint16_t base = 0x278;

    cpu_outb(base, 0x12);
    cpu_outb(base, 0x12); // unchanged: not passed again
    EXPECT_EQ(cpu_inb(base), 0x5a);
    EXPECT_EQ(cpu_inb(base + 1), 0x7e) << "bit 0 is the EPP timeout";
    cpu_outb(base + 2, 0x2c); // direction to input
    EXPECT_EQ(cpu_inb(base + 2), 0xec);
    cpu_outb(base + 2, 0x2c); // unchanged
    // The direction bit travels as its own request and is taken out of the control value: 0xec
    // without 0x20 is 0xcc, or 204. Control reads come from the device's own register, hence no
    // "read-control".
    EXPECT_EQ(host.requests, (std::vector<std::string>{"write-data 18", "read-data", "read-status",
                                                       "direction 1", "write-control 204"}));

    // EPP reads need input direction with INIT alone; writes output with INIT.
    host.requests.clear();
    cpu_outb(base + 2, 0x24);
    EXPECT_EQ(cpu_inb(base + 4), 0x10);
    EXPECT_EQ(cpu_inw(base + 4), 0x1110);
    EXPECT_EQ(cpu_inl(base + 4), 0x13121110u);
    EXPECT_EQ(cpu_inb(base + 3), 0x10);
    cpu_outb(base + 2, 0x04);
    cpu_outb(base + 4, 'a');
    // The low byte goes first, so 0x6362 arrives as "bc" and 0x67666564 as "defg". Base + 4
    // carries EPP data, base + 3 EPP addresses.
    cpu_outw(base + 4, 0x6362);
    cpu_outl(base + 4, 0x67666564);
    cpu_outb(base + 3, 'h');
    EXPECT_EQ(host.epp_written, "abcdefgh");
    cpu_outb(base + 2, 0x0c); // SELECT as well: no EPP
    cpu_outb(base + 4, 'z');
    EXPECT_EQ(cpu_inb(base + 4), 0xff);
    EXPECT_EQ(cpu_inw(base + 4), 0xffff);
    EXPECT_EQ(host.epp_written, "abcdefgh");

    // A failing transfer sets the timeout bit until the guest clears it.
    host.epp_fails = true;
    cpu_outb(base + 2, 0x04);
    cpu_outb(base + 4, 'q');
    EXPECT_EQ(cpu_inb(base + 1) & 1, 1);
    // Writing a one to bit 0 clears the flag. The host's status still has that bit set, so the
    // zero read next comes from the device.
    cpu_outb(base + 1, 0x01);
    EXPECT_EQ(cpu_inb(base + 1) & 1, 0);
    cpu_outb(base + 2, 0x24);
    EXPECT_EQ(cpu_inb(base + 4), 0xff);
    EXPECT_EQ(lpt2->state.epp_timeout, 1);

    // ECP placeholder.
    EXPECT_EQ(cpu_inb(base + 0x400), 0xff);
    cpu_outb(base + 0x403, 0x11);
}

TEST_F(ParallelTest, AcpiDescription)
{
    std::string asl = device_asl({OBJECT(lpt1), OBJECT(lpt2)});
    // A fixed port has equal minimum and maximum addresses, so 0x0378 is expected twice, followed
    // by alignment and length. The _UID is the index plus one.
    expect_in_order(asl,
                    {"Device (LPT1)", "Name (_HID, EisaId (\"PNP0400\")", "Name (_UID, One)",
                     "Name (_STA, 0x0F)", "IO (Decode16,", "0x0378,", "0x0378,", "0x08,", "0x08,",
                     "IRQNoFlags ()", "{7}", "Device (LPT2)", "Name (_UID, 0x02)", "0x0278,"});
}

// Does not derive from ParallelTest, whose SetUp would occupy both port ranges that the test below
// needs free.
class ParallelBoardTest : public IsaDeviceTest
{
};

TEST_F(ParallelBoardTest, HostDevicesBecomePortsAndTheMmioFormSpacesItsRegisters)
{
    // The body runs in a child process, so its ports and parallel_hds entries do not reach other
    // tests, and its result comes back only as the exit code. In the memory-mapped form the shift
    // of 2 places register n at n * 4: status at offset 4, control at 8.
    EXPECT_EXIT(
        {
            zuvo_add_opts(&zuvo_chardev_opts);
            RecState st;
            parallel_hds[1] = rec_chardev_new("p1", &st);
            parallel_hds_isa_init(isabus, 3);
            bool lpt1_absent = cpu_inb(0x379) == 0xff;
            bool lpt2 = cpu_inb(0x279) == 0xd9;

            // Registers 4 bytes apart; accesses of any width take the low byte.
            RecState mm;
            zuvo_irq line = zuvo_allocate_irq(isa_record_line, nullptr, 9);
            parallel_mm_init(get_system_memory(), 0x10000000, 2, line, rec_chardev_new("pmm", &mm));
            uint8_t v = 0x44;
            physical_memory_write(0x10000000, &v, 1);
            uint32_t ctl = 0x0d;
            physical_memory_write(0x10000008, &ctl, 4);
            uint32_t status = 0;
            physical_memory_read(0x10000004, &status, 4);
            exit(lpt1_absent && lpt2 && mm.written == "D" && status == 0x59 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
