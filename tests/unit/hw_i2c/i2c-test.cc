// The I2C bus, the SMBus slave layer and master operations, the EEPROMs and
// the SPD generator: driven as a host controller drives them, with a
// recording slave to show the exact bus sequences.
#include "util/osdep.h"
#include "hw/i2c/smbus_eeprom.h"
#include "hw/i2c/smbus_master.h"
#include "hw/acpi/peer-run.h"
#include "system/access-fixture.h"
#include "migration/vmstate.h"
#include "hw/core/zdev-properties.h"
#include "util/error.h"
#include "test-util.h"
#include "zom/zom-test-util.h"

#include <gtest/gtest.h>
#include <functional>
#include <string>

namespace
{
#define TYPE_TEST_I2C_OWNER "test-i2c-owner"
#define TYPE_TEST_I2C_RECORDER "test-i2c-recorder"

// Records what reaches it as text: "S" send start, "R" receive start,
// "F" finish, "N" NACK, "w%02x" a byte sent, "r" a byte read.
struct Recorder {
    I2CSlave i2c;
    std::string *log;
    uint8_t next;
    int refuse_event; // refuse this event kind (-1: none)
};

int recorder_event(I2CSlave *s, enum i2c_event e)
{
    Recorder *r = reinterpret_cast<Recorder *>(s);
    static const char names[] = "RSAFN";
    *r->log += names[e];
    return e == r->refuse_event ? 1 : 0;
}

int recorder_send(I2CSlave *s, uint8_t data)
{
    Recorder *r = reinterpret_cast<Recorder *>(s);
    char b[8];
    snprintf(b, sizeof(b), "w%02x", data);
    *r->log += b;
    return 0;
}

uint8_t recorder_recv(I2CSlave *s)
{
    Recorder *r = reinterpret_cast<Recorder *>(s);
    *r->log += "r";
    return r->next++;
}

void recorder_class_init(ObjectClass *klass, const void *)
{
    I2CSlaveClass *sc = I2C_SLAVE_CLASS(klass);
    sc->event = recorder_event;
    sc->zuvo_send_wrap = recorder_send;
    sc->zuvo_recv_wrap = recorder_recv;
}

void register_test_types()
{
    static const TypeInfo infos[] = {
        {.name = TYPE_TEST_I2C_OWNER, .parent = TYPE_DEVICE, .instance_size = sizeof(DeviceState)},
        {.name = TYPE_TEST_I2C_RECORDER,
         .parent = TYPE_I2C_SLAVE,
         .instance_size = sizeof(Recorder),
         .class_init = recorder_class_init},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

I2CBus *new_bus()
{
    zom_test_register_once<register_test_types>();
    DeviceState *owner = zdev_new(TYPE_TEST_I2C_OWNER);
    EXPECT_TRUE(zdev_realize(owner, nullptr, &error_abort));
    return i2c_init_bus(owner, "i2c");
}

Recorder *add_recorder(I2CBus *bus, uint8_t addr, std::string *log)
{
    I2CSlave *s = i2c_slave_new(TYPE_TEST_I2C_RECORDER, addr);
    Recorder *r = reinterpret_cast<Recorder *>(s);
    r->log = log;
    r->next = 0x40;
    r->refuse_event = -1;
    i2c_slave_realize_and_unref(s, bus, &error_abort);
    return r;
}

std::string capture_stderr_of(const std::function<void()> &f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}
} // namespace

class I2CBusTest : public MemoryAccessTest
{
};
using SMBusMasterTest = I2CBusTest;
using SMBusSlaveTest = I2CBusTest;
using SMBusEEPROMTest = I2CBusTest;
using SPDTest = I2CBusTest;

TEST_F(I2CBusTest, StartWithoutAnswerLeavesTheBusIdle)
{
    std::string log;
    I2CBus *bus = new_bus();
    add_recorder(bus, 0x20, &log);
    EXPECT_EQ(i2c_start_send(bus, 0x21), 1);
    EXPECT_FALSE(i2c_bus_busy(bus));
    EXPECT_EQ(log, "");
    // A refused start ends the transfer it began.
    Recorder *r = add_recorder(bus, 0x22, &log);
    r->refuse_event = I2C_START_SEND;
    EXPECT_EQ(i2c_start_send(bus, 0x22), 1);
    EXPECT_FALSE(i2c_bus_busy(bus));
    EXPECT_EQ(log, "SF");
}

TEST_F(I2CBusTest, BroadcastReachesEverySlaveAndReadsFloat)
{
    std::string a, b;
    I2CBus *bus = new_bus();
    Recorder *ra = add_recorder(bus, 0x20, &a);
    add_recorder(bus, 0x21, &b);
    ra->refuse_event = I2C_START_SEND; // ignored during a broadcast
    EXPECT_EQ(i2c_start_send(bus, 0), 0);
    EXPECT_EQ(i2c_send(bus, 0x5a), 0);
    EXPECT_EQ(i2c_recv(bus), 0xff);
    i2c_end_transfer(bus);
    EXPECT_EQ(a, "Sw5aF");
    EXPECT_EQ(b, "Sw5aF");
    EXPECT_FALSE(bus->broadcast);
}

TEST_F(I2CBusTest, SavedAddressAndRejoin)
{
    std::string log;
    I2CBus *bus = new_bus();
    Recorder *r = add_recorder(bus, 0x30, &log);
    i2c_bus_pre_save(bus);
    EXPECT_EQ(bus->saved_address, 0xff);
    ASSERT_EQ(i2c_start_recv(bus, 0x30), 0);
    i2c_bus_pre_save(bus);
    EXPECT_EQ(bus->saved_address, 0x30);
    i2c_end_transfer(bus);
    // After a load the slave takes part in the saved transfer again.
    i2c_slave_post_load(&r->i2c);
    EXPECT_TRUE(i2c_bus_busy(bus));
    EXPECT_EQ(i2c_recv(bus), 0x40);
    i2c_end_transfer(bus);
}

// Each master operation's bus sequence and result against the recorder.
TEST_F(SMBusMasterTest, BusSequences)
{
    std::string log;
    I2CBus *bus = new_bus();
    Recorder *r = add_recorder(bus, 0x10, &log);
    uint8_t block[40] = {1, 2, 3};
    uint8_t rd[32] = {};
    static const struct {
        const char *what;
        int (*op)(I2CBus *, uint8_t *, uint8_t *);
        int result;
        const char *sequence;
    } cases[] = {
        {"quick write",
         [](I2CBus *b, uint8_t *, uint8_t *) { return smbus_quick_command(b, 0x10, 0); }, 0, "SF"},
        {"quick read",
         [](I2CBus *b, uint8_t *, uint8_t *) { return smbus_quick_command(b, 0x10, 1); }, 0, "RF"},
        {"receive byte",
         [](I2CBus *b, uint8_t *, uint8_t *) { return smbus_receive_byte(b, 0x10); }, 0x40, "RrNF"},
        {"send byte", [](I2CBus *b, uint8_t *, uint8_t *) { return smbus_send_byte(b, 0x10, 7); },
         0, "Sw07F"},
        {"read byte", [](I2CBus *b, uint8_t *, uint8_t *) { return smbus_read_byte(b, 0x10, 9); },
         0x40, "Sw09RrNF"},
        {"write byte",
         [](I2CBus *b, uint8_t *, uint8_t *) { return smbus_write_byte(b, 0x10, 9, 0xaa); }, 0,
         "Sw09waaF"},
        {"read word", [](I2CBus *b, uint8_t *, uint8_t *) { return smbus_read_word(b, 0x10, 1); },
         0x4140, "Sw01RrrNF"},
        {"write word",
         [](I2CBus *b, uint8_t *, uint8_t *) { return smbus_write_word(b, 0x10, 1, 0x1234); }, 0,
         "Sw01w34w12F"},
        {"write block of 3",
         [](I2CBus *b, uint8_t *w, uint8_t *) { return smbus_write_block(b, 0x10, 2, w, 3, true); },
         0, "Sw02w03w01w02w03F"},
        {"read block of 2 without count",
         [](I2CBus *b, uint8_t *, uint8_t *d) {
             return smbus_read_block(b, 0x10, 4, d, 2, false, true);
         },
         2, "Sw04RrrNF"},
        {"read block without command",
         [](I2CBus *b, uint8_t *, uint8_t *d) {
             return smbus_read_block(b, 0x10, 4, d, 1, false, false);
         },
         1, "RrNF"},
        {"nobody at 0x11",
         [](I2CBus *b, uint8_t *, uint8_t *) { return smbus_read_byte(b, 0x11, 0); }, -1, ""},
    };
    for (const auto &c : cases) {
        log.clear();
        r->next = 0x40;
        EXPECT_EQ(c.op(bus, block, rd), c.result) << c.what;
        EXPECT_EQ(log, c.sequence) << c.what;
        EXPECT_FALSE(i2c_bus_busy(bus)) << c.what;
    }
    // A block write sends at most 32 bytes, with a count of 32.
    log.clear();
    EXPECT_EQ(smbus_write_block(bus, 0x10, 2, block, 40, true), 0);
    EXPECT_EQ(log.substr(0, 7), "Sw02w20");
    EXPECT_EQ(log.size(), 1 + 3 + 3 + 32 * 3 + 1u);
    // A count byte larger than the buffer ends the transfer and returns 0.
    log.clear();
    r->next = 40;
    EXPECT_EQ(smbus_read_block(bus, 0x10, 4, rd, 32, true, true), 0);
    EXPECT_EQ(log, "Sw04RrNF");
    // A refused repeated start ends the transfer and fails.
    log.clear();
    r->refuse_event = I2C_START_RECV;
    EXPECT_EQ(smbus_read_byte(bus, 0x10, 5), -1);
    EXPECT_EQ(log, "Sw05RF");
    EXPECT_FALSE(i2c_bus_busy(bus));
}

// The SMBus slave's reaction to protocol errors of a master: the message on
// standard error and the confused state until the transfer finishes.
TEST_F(SMBusSlaveTest, ProtocolErrors)
{
    I2CBus *bus = new_bus();
    uint8_t *image = static_cast<uint8_t *>(g_malloc0(SMBUS_EEPROM_SIZE));
    image[0x10] = 0x77;
    smbus_eeprom_init_one(bus, 0x50, image);
    SMBusDevice *dev = SMBUS_DEVICE(ZTAILQ_FIRST(&bus->zbus.children)->child);
    char *path = object_get_canonical_path(OBJECT(dev));
    std::string prefix = std::string(path) + ": smbus: error: ";
    g_free(path);

    // A read-byte-data transaction prints nothing and leaves the slave idle.
    std::string err = capture_stderr_of([&] { EXPECT_EQ(smbus_read_byte(bus, 0x50, 0x10), 0x77); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(dev->mode, SMBUS_IDLE);

    static const struct {
        const char *what;
        void (*steps)(I2CBus *);
        const char *message;
        int mode_before_finish;
    } cases[] = {
        {"35th byte",
         [](I2CBus *b) {
             i2c_start_send(b, 0x50);
             for (int i = 0; i < 35; i++) {
                 i2c_send(b, 0);
             }
         },
         "Too many bytes sent\n", SMBUS_WRITE_DATA},
        {"read after write without data",
         [](I2CBus *b) {
             i2c_start_send(b, 0x50);
             i2c_start_recv(b, 0x50);
         },
         "Read after write with no data\n", SMBUS_CONFUSED},
        {"second send start",
         [](I2CBus *b) {
             i2c_start_send(b, 0x50);
             i2c_send(b, 1);
             i2c_start_send(b, 0x50);
         },
         "Unexpected send start condition in state 1\n", SMBUS_CONFUSED},
        {"recv start while reading",
         [](I2CBus *b) {
             i2c_start_recv(b, 0x50);
             i2c_start_recv(b, 0x50);
         },
         "Unexpected recv start condition in state 2\n", SMBUS_CONFUSED},
        {"write while reading",
         [](I2CBus *b) {
             i2c_start_recv(b, 0x50);
             i2c_send(b, 1);
         },
         "Unexpected write in state 2\n", SMBUS_READ_DATA},
        {"read while writing",
         [](I2CBus *b) {
             i2c_start_send(b, 0x50);
             i2c_recv(b);
         },
         "Unexpected read in state 1\n", SMBUS_CONFUSED},
        {"NACK while writing",
         [](I2CBus *b) {
             i2c_start_send(b, 0x50);
             i2c_nack(b);
         },
         "Unexpected NACK in state 1\n", SMBUS_CONFUSED},
        {"stop during receive",
         [](I2CBus *b) {
             i2c_start_send(b, 0x50);
             i2c_send(b, 0x10);
             i2c_start_recv(b, 0x50);
             i2c_recv(b);
         },
         "Unexpected stop during receive\n", SMBUS_READ_DATA},
    };
    for (const auto &c : cases) {
        int mode = 99;
        err = capture_stderr_of([&] {
            c.steps(bus);
            mode = dev->mode;
            i2c_end_transfer(bus);
        });
        EXPECT_EQ(err, prefix + c.message) << c.what;
        EXPECT_EQ(mode, c.mode_before_finish) << c.what;
        EXPECT_EQ(dev->mode, SMBUS_IDLE) << c.what;
        EXPECT_EQ(dev->data_len, 0) << c.what;
    }
    EXPECT_EQ(i2c_start_send_async(bus, 0x50), -1);
}

// A loaded slave state that no transfer can produce fails the load.
TEST_F(SMBusSlaveTest, LoadedStateIsChecked)
{
    static const struct {
        int32_t mode, data_len;
        bool ok;
    } cases[] = {
        {0, 0, true},   {3, 34, true}, {-1, 0, true},  {0, 35, false},
        {0, -1, false}, {4, 0, false}, {-2, 0, false}, {2, 1000000, false},
    };
    for (const auto &c : cases) {
        SMBusDevice dev;
        dev.mode = c.mode;
        dev.data_len = c.data_len;
        Error *err = nullptr;
        EXPECT_EQ(vmstate_smbus_device.post_load_errp(&dev, 1, &err), c.ok)
            << c.mode << " " << c.data_len;
        EXPECT_EQ(err != nullptr, !c.ok);
        error_free(err);
    }
}

TEST_F(SMBusEEPROMTest, TheBoardsEightEepromsAndTheirImage)
{
    I2CBus *bus = new_bus();
    uint8_t image[300];
    for (int i = 0; i < 300; i++) {
        image[i] = (uint8_t)(i * 7 + 1);
    }
    smbus_eeprom_init(bus, 8, image, sizeof(image));
    // The first EEPROM holds bytes 0-255, the second 256-299 and zeros.
    for (int off : {0, 1, 0x80, 0xff}) {
        EXPECT_EQ(smbus_read_byte(bus, 0x50, (uint8_t)off), image[off]) << off;
    }
    EXPECT_EQ(smbus_read_byte(bus, 0x51, 0), image[256]);
    EXPECT_EQ(smbus_read_byte(bus, 0x51, 43), image[299]);
    EXPECT_EQ(smbus_read_byte(bus, 0x51, 44), 0);
    for (int a = 0x52; a <= 0x57; a++) {
        EXPECT_EQ(smbus_read_byte(bus, (uint8_t)a, 0x42), 0) << a;
    }
    EXPECT_EQ(smbus_read_byte(bus, 0x58, 0), -1);

    // Reads continue where the last access left off and wrap at 256.
    EXPECT_EQ(smbus_read_byte(bus, 0x50, 0xff), image[0xff]);
    EXPECT_EQ(smbus_receive_byte(bus, 0x50), image[0]);
    EXPECT_EQ(smbus_read_word(bus, 0x50, 0x10), image[0x10] | image[0x11] << 8);

    // A write lasts until the next reset, which reloads the image.
    EXPECT_EQ(smbus_write_byte(bus, 0x52, 0x10, 0x55), 0);
    EXPECT_EQ(smbus_read_byte(bus, 0x52, 0x10), 0x55);
    EXPECT_EQ(smbus_write_block(bus, 0x52, 0xfe, image, 3, false), 0);
    EXPECT_EQ(smbus_read_byte(bus, 0x52, 0xfe), image[0]);
    EXPECT_EQ(smbus_read_byte(bus, 0x52, 0x00), image[2]);
    bus_cold_reset(BUS(bus));
    EXPECT_EQ(smbus_read_byte(bus, 0x52, 0x10), 0);
    EXPECT_EQ(smbus_read_byte(bus, 0x52, 0x00), 0);
}

TEST_F(SMBusEEPROMTest, RealizeNeedsAnImage)
{
    I2CBus *bus = new_bus();
    DeviceState *dev = zdev_new(TYPE_SMBUS_EEPROM);
    zdev_prop_set_uint8(dev, "address", 0x50);
    Error *err = nullptr;
    EXPECT_FALSE(zdev_realize_and_unref(dev, BUS(bus), &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "init_data cannot be NULL");
    error_free(err);
}

// The SPD images of the generator, checked byte by byte and by the JEDEC
// decoder of i2c-tools.
TEST_F(SPDTest, GeneratedImages)
{
    static const struct {
        enum sdram_type type;
        uint64_t size;
        uint8_t banks, density, checksum;
    } cases[] = {
        {SDR, 256 * MiB, 2, 0x20, 0xa7}, {DDR2, 2 * GiB, 1, 0x01, 0x9d}, {SDR, 4 * MiB, 1, 0x01, 0},
        {DDR, 8 * GiB, 2, 0x04, 0},      {SDR, 4 * GiB, 8, 0x80, 0},
    };
    zuvo_test_enter_tmpdir();
    for (const auto &c : cases) {
        uint8_t *spd = spd_data_generate(c.type, c.size);
        EXPECT_EQ(spd[2], c.type);
        EXPECT_EQ(spd[5], c.banks) << c.size;
        EXPECT_EQ(spd[31], c.density) << c.size;
        uint8_t sum = 0;
        for (int i = 0; i < 63; i++) {
            sum += spd[i];
        }
        EXPECT_EQ(spd[63], sum);
        if (c.checksum) {
            EXPECT_EQ(spd[63], c.checksum);
        }
        EXPECT_EQ(spd[36], c.type == DDR2 ? 0x34 : 0);
        EXPECT_EQ(spd[15], c.type == DDR2 ? 0 : 1);
        for (int i = 64; i < SMBUS_EEPROM_SIZE; i++) {
            ASSERT_EQ(spd[i], 0) << i;
        }

        std::string dump;
        for (int row = 0; row < 16; row++) {
            char line[80];
            int n = snprintf(line, sizeof(line), "%02x:", row * 16);
            for (int i = 0; i < 16; i++) {
                n += snprintf(line + n, sizeof(line) - n, " %02x", spd[row * 16 + i]);
            }
            dump += std::string(line) + "\n";
        }
        peer_write_file("spd.hex", dump.data(), dump.size());
        PeerResult r = peer_run({"decode-dimms", "-x", "spd.hex"});
        ASSERT_TRUE(r.ran) << "decode-dimms (Debian i2c-tools) is needed: " << r.out;
        char expect[64];
        snprintf(expect, sizeof(expect), "OK (0x%02X)", spd[63]);
        EXPECT_NE(r.out.find("EEPROM Checksum of bytes 0-62"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(expect), std::string::npos) << r.out;
        g_free(spd);
    }
    zuvo_test_leave_tmpdir();
}

// ---- The PM SMBus host controller ---------------------------------------------------------

#include "hw/i2c/pm_smbus.h"

namespace
{
enum : uint16_t {
    STS = 0x00,
    CNT = 0x02,
    CMD = 0x03,
    ADD = 0x04,
    DAT0 = 0x05,
    DAT1 = 0x06,
    BLK = 0x07,
    AUX = 0x0d,
};
} // namespace

class PMSMBusTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        zom_test_register_once<register_test_types>();
        owner = zdev_new(TYPE_TEST_I2C_OWNER);
        ASSERT_TRUE(zdev_realize(owner, nullptr, &error_abort));
        smb = new PMSMBus{};
        pm_smbus_init(owner, smb, true);
        io = container("smb-io", 0x10000);
        memory_region_add_subregion(io, 0xb100, &smb->io);
        // Address spaces stay registered for the rest of the process.
        as = new AddressSpace{};
        address_space_init(as, io, "smb-io");
        // EEPROM 0x50 counts up from 0; the others are zero.
        static uint8_t image[8 * SMBUS_EEPROM_SIZE];
        for (int i = 0; i < SMBUS_EEPROM_SIZE; i++) {
            image[i] = (uint8_t)i;
        }
        image[0x20] = 5; // a block count at offset 0x20
        smbus_eeprom_init(smb->smbus, 8, image, SMBUS_EEPROM_SIZE);
    }
    void w(uint16_t reg, uint8_t v)
    {
        ASSERT_EQ(address_space_write(as, 0xb100 + reg, MEMTXATTRS_UNSPECIFIED, &v, 1), MEMTX_OK);
    }
    uint8_t r(uint16_t reg)
    {
        uint8_t v = 0;
        EXPECT_EQ(address_space_read(as, 0xb100 + reg, MEMTXATTRS_UNSPECIFIED, &v, 1), MEMTX_OK);
        return v;
    }
    // Sets up a transaction and starts it with CTL (protocol and flags).
    void start(uint8_t addr, uint8_t cmd, uint8_t ctl)
    {
        w(STS, 0xff);
        w(ADD, addr);
        w(CMD, cmd);
        w(CNT, ctl);
    }

    DeviceState *owner = nullptr;
    PMSMBus *smb = nullptr;
    MemoryRegion *io = nullptr;
    AddressSpace *as = nullptr;
};

TEST_F(PMSMBusTest, SimpleProtocols)
{
    // Polling: the first status read shows busy and runs the transaction.
    start(0xa1, 0x21, 0x48);
    EXPECT_EQ(r(STS), 0x01);
    EXPECT_EQ(r(STS), 0x02);
    EXPECT_EQ(r(DAT0), 0x21);
    // With the interrupt enable the transaction runs at once.
    start(0xa1, 0x33, 0x49);
    EXPECT_EQ(r(STS), 0x02);
    EXPECT_EQ(r(DAT0), 0x33);
    EXPECT_EQ(r(CNT), 0x09);

    static const struct {
        const char *what;
        uint8_t addr, cmd, data0, data1, ctl;
        uint8_t status, out0, out1;
    } cases[] = {
        {"quick", 0xa0, 0, 0, 0, 0x41, 0x02, 0, 0},
        {"word read", 0xa1, 0x40, 0, 0, 0x4d, 0x02, 0x40, 0x41},
        {"write byte data", 0xa2, 0x10, 0x99, 0, 0x49, 0x02, 0x99, 0},
        {"read it back", 0xa3, 0x10, 0, 0, 0x49, 0x02, 0x99, 0},
        {"receive byte continues", 0xa3, 0, 0, 0, 0x45, 0x02, 0x00, 0},
        {"write word", 0xa4, 0x30, 0x34, 0x12, 0x4d, 0x02, 0x34, 0x12},
        {"read it back", 0xa5, 0x30, 0, 0, 0x4d, 0x02, 0x34, 0x12},
        {"send byte sets the offset", 0xa4, 0x31, 0, 0, 0x45, 0x02, 0, 0},
        {"receive byte there", 0xa5, 0, 0, 0, 0x45, 0x02, 0x12, 0},
        {"process call is not supported", 0xa1, 0, 0, 0, 0x51, 0x04, 0, 0},
        {"reserved protocol", 0xa1, 0, 0, 0, 0x5d, 0x04, 0, 0},
        {"no slave at 0x58", 0xb1, 0, 0, 0, 0x49, 0x04, 0, 0},
    };
    for (const auto &c : cases) {
        w(DAT0, c.data0);
        w(DAT1, c.data1);
        start(c.addr, c.cmd, c.ctl);
        EXPECT_EQ(r(STS), c.status) << c.what;
        if (c.status == 0x02) {
            EXPECT_EQ(r(DAT0), c.out0) << c.what;
            EXPECT_EQ(r(DAT1), c.out1) << c.what;
        }
    }

    // A device error blocks every transaction until the guest clears it.
    start(0xb1, 0, 0x49);
    ASSERT_EQ(r(STS), 0x04);
    w(DAT0, 0x77);
    w(ADD, 0xa1);
    w(CMD, 0x05);
    w(CNT, 0x49);
    EXPECT_EQ(r(STS), 0x04);
    EXPECT_EQ(r(DAT0), 0x77);
    w(STS, 0x04);
    w(CNT, 0x49);
    EXPECT_EQ(r(STS), 0x02);
    EXPECT_EQ(r(DAT0), 0x05);

    // Writing ones clears everything but host busy.
    w(CNT, 0x48);
    w(STS, 0xff);
    EXPECT_EQ(r(STS), 0x01);
    EXPECT_EQ(r(STS), 0x02);
    // Registers without a meaning read 0; the auxiliary control keeps 2 bits.
    EXPECT_EQ(r(0x08), 0);
    w(AUX, 0xff);
    EXPECT_EQ(r(AUX), 0x03);
}

TEST_F(PMSMBusTest, BufferModeBlocks)
{
    ASSERT_EQ(r(AUX), 0x02); // the PIIX4 function forces buffer mode
    // Block read at offset 0x20: a count of 5, then bytes 0x21-0x25.
    start(0xa1, 0x20, 0x55);
    EXPECT_EQ(r(STS), 0x02);
    EXPECT_EQ(r(DAT0), 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(r(BLK), 0x21 + i) << i;
    }
    EXPECT_TRUE(smb->op_done);
    EXPECT_EQ(smb->smb_index, 0u);

    // Block write of three bytes through the buffer: the EEPROM stores the
    // count and the bytes from the command offset on.
    for (uint8_t b : {0xc1, 0xc2, 0xc3}) {
        w(BLK, b);
    }
    w(DAT0, 3);
    start(0xa4, 0x60, 0x55);
    EXPECT_EQ(r(STS), 0x02);
    static const uint8_t stored[] = {3, 0xc1, 0xc2, 0xc3};
    for (int i = 0; i < 4; i++) {
        w(DAT0, 0);
        start(0xa5, (uint8_t)(0x60 + i), 0x49);
        EXPECT_EQ(r(DAT0), stored[i]) << i;
    }
    // A count that differs from the bytes buffered is a device error.
    w(BLK, 1);
    w(DAT0, 2);
    start(0xa4, 0x70, 0x55);
    EXPECT_EQ(r(STS), 0x04);
    EXPECT_EQ(smb->smb_index, 0u);
}

TEST_F(PMSMBusTest, ByteByByteBlocks)
{
    w(AUX, 0);
    // Read: each byte-done acknowledgement brings the next byte.
    start(0xa1, 0x20, 0x55);
    EXPECT_EQ(r(STS), 0x81);
    EXPECT_EQ(r(DAT0), 5);
    EXPECT_EQ(r(BLK), 0x21);
    for (int i = 1; i < 5; i++) {
        if (i == 4) {
            w(CNT, 0x35); // last byte
        }
        w(STS, 0x80);
        EXPECT_EQ(r(BLK), 0x21 + i) << i;
    }
    EXPECT_EQ(r(STS), 0x02);
    EXPECT_TRUE(smb->op_done);

    // Write: the first byte before the start, then one per acknowledgement.
    w(BLK, 0xd0);
    w(DAT0, 3);
    start(0xa4, 0x80, 0x55);
    EXPECT_EQ(r(STS), 0x81);
    w(BLK, 0xd1);
    w(STS, 0x80);
    w(BLK, 0xd2);
    w(STS, 0x80);
    EXPECT_EQ(r(STS), 0x81);
    w(STS, 0x80); // all three held: the block goes out
    EXPECT_EQ(r(STS), 0x02);
    static const uint8_t stored[] = {3, 0xd0, 0xd1, 0xd2};
    for (int i = 0; i < 4; i++) {
        start(0xa5, (uint8_t)(0x80 + i), 0x49);
        EXPECT_EQ(r(DAT0), stored[i]) << i;
    }

    // Kill during a block read: failed, not busy, the position abandoned.
    start(0xa1, 0x20, 0x55);
    ASSERT_EQ(r(STS), 0x81);
    w(STS, 0x80);
    w(CNT, 0x02);
    EXPECT_EQ(r(STS) & 0x11, 0x10);
    EXPECT_TRUE(smb->op_done);
    EXPECT_EQ(smb->smb_index, 0u);
}

TEST_F(PMSMBusTest, I2CBlockRead)
{
    // Offset in data 1; bytes then come one per acknowledgement.  (With
    // buffer mode on, the data register shows the buffer again once the
    // read is over, so the last byte reads through it only without.)
    w(AUX, 0);
    w(DAT1, 0x40);
    start(0xa1, 0, 0x59);
    EXPECT_EQ(r(STS), 0x81);
    EXPECT_EQ(r(BLK), 0x40);
    w(STS, 0x80);
    EXPECT_EQ(r(BLK), 0x41);
    w(CNT, 0x39);
    w(STS, 0x80);
    EXPECT_EQ(r(BLK), 0x42);
    EXPECT_EQ(r(STS), 0x02);
    EXPECT_FALSE(i2c_bus_busy(smb->smbus));

    // A new start abandons an open read and lets go of the bus.
    start(0xa1, 0, 0x59);
    ASSERT_TRUE(i2c_bus_busy(smb->smbus));
    start(0xa3, 0x10, 0x49);
    EXPECT_EQ(r(STS) & 0x06, 0x02); // busy stays from the abandoned read
    EXPECT_EQ(r(DAT0), 0x00);       // EEPROM 0x51, not the one held
    // So does a kill.
    start(0xa1, 0, 0x59);
    ASSERT_TRUE(i2c_bus_busy(smb->smbus));
    w(CNT, 0x02);
    EXPECT_FALSE(i2c_bus_busy(smb->smbus));
    w(STS, 0xff);
    start(0xa3, 0x10, 0x49);
    EXPECT_EQ(r(STS), 0x02);
    EXPECT_EQ(r(DAT0), 0x00);
}

TEST_F(PMSMBusTest, ResetAndLoadedState)
{
    start(0xa1, 0x20, 0x55);
    smb->reset(smb);
    EXPECT_EQ(smb->smb_stat, 0);
    EXPECT_TRUE(smb->op_done);
    EXPECT_EQ(r(AUX), 0x02); // kept
    static const struct {
        uint32_t index;
        bool ok;
    } cases[] = {{0, true}, {32, true}, {33, false}, {0xffffffff, false}};
    for (const auto &c : cases) {
        PMSMBus s;
        s.smb_index = c.index;
        Error *err = nullptr;
        EXPECT_EQ(pmsmb_vmstate.post_load_errp(&s, 1, &err), c.ok) << c.index;
        error_free(err);
    }
}
