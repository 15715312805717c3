// The error-record store through its PCI BARs as the guest's driver drives
// it: the serialization actions, the store's rules for records, slots and
// identifiers, the checks on its backend's header at realize and after a
// load, and the table.
#include "access-fixture.h"
#include "stream-util.h"
#include "hw_piix/piix-chipset.h"
#include "hw/acpi/erst.h"
#include "hw/acpi/bios-linker-loader.h"
#include "hw/pci/pci.h"
#include "migration/vmstate.h"
#include "system/hostmem.h"
#include "util/rcu.h"
#include "zom/object_interfaces.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr int kDevfn = PCI_DEVFN(3, 0);
constexpr uint32_t kRegs = 0xe0000000, kExchange = 0xe0010000;

PiixChipset *chipset;
AddressSpace pci_as;

class ErstTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        if (!chipset) {
            PiixChipsetOptions o{PCI_DEVFN(1, 0), false, false, 0};
            chipset = piix_chipset_create("erst-chipset", o, &error_abort);
            address_space_init(&pci_as, &chipset->pci, "erst-pci");
        }
    }
    void TearDown() override
    {
        destroy();
        MemoryAccessTest::TearDown();
    }
    void destroy()
    {
        if (dev) {
            object_unparent(OBJECT(dev));
            dev = nullptr;
        }
        if (mem) {
            object_unparent(mem);
            mem = nullptr;
        }
        // The RAM blocks go after a grace period; the next device reuses
        // their names.
        drain_call_rcu();
    }
    // A RAM backend of SIZE bytes; with BYTES, its contents before the
    // device sees it (a store kept from before).
    void backend(uint64_t size, const std::vector<uint8_t> &bytes = {})
    {
        mem = object_new(TYPE_MEMORY_BACKEND_RAM);
        object_property_add_child(object_get_objects_root(), "erstnvram", mem);
        object_unref(mem);
        object_property_set_uint(mem, "size", size, &error_abort);
        ASSERT_TRUE(user_creatable_complete(USER_CREATABLE(mem), &error_abort));
        if (!bytes.empty()) {
            memcpy(store(), bytes.data(), bytes.size());
        }
    }
    uint8_t *store()
    {
        return static_cast<uint8_t *>(
            memory_region_get_ram_ptr(host_memory_backend_get_memory(MEMORY_BACKEND(mem))));
    }
    // The device over the backend; "" or realize's message.
    std::string create(const char *record_size = nullptr, bool link = true)
    {
        DeviceState *d = zdev_new(TYPE_ACPI_ERST);
        zdev_prop_set_int32(d, "addr", kDevfn);
        if (link) {
            object_property_set_link(OBJECT(d), "memdev", mem, &error_abort);
        }
        if (record_size) {
            object_property_parse(OBJECT(d), "record_size", record_size, &error_abort);
        }
        Error *err = nullptr;
        bool ok = zdev_realize(d, BUS(chipset->bus), &err);
        object_unref(OBJECT(d));
        if (!ok) {
            std::string msg = error_get_pretty(err);
            error_free(err);
            return msg;
        }
        dev = PCI_DEVICE(d);
        cfg_write(PCI_BASE_ADDRESS_0, kRegs, 4);
        cfg_write(PCI_BASE_ADDRESS_0 + 4, kExchange, 4);
        cfg_write(PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
        device_cold_reset(d);
        return "";
    }
    void out(uint16_t port, uint32_t v, unsigned len)
    {
        address_space_write(&chipset->io_as, port, MEMTXATTRS_UNSPECIFIED, &v, len);
    }
    void cfg_write(int reg, uint32_t v, unsigned len)
    {
        out(0xcf8, 0x80000000u | (kDevfn << 8) | (reg & 0xfc), 4);
        out(0xcfc + (reg & 3), v, len);
    }
    void w(uint32_t addr, uint64_t v, unsigned len)
    {
        ASSERT_EQ(address_space_write(&pci_as, addr, MEMTXATTRS_UNSPECIFIED, &v, len), MEMTX_OK);
    }
    uint64_t r(uint32_t addr, unsigned len)
    {
        uint64_t v = 0;
        EXPECT_EQ(address_space_read(&pci_as, addr, MEMTXATTRS_UNSPECIFIED, &v, len), MEMTX_OK);
        return v;
    }
    // One action as the table's instructions do it.
    void action(uint32_t a) { w(kRegs + ERST_REG_ACTION, a, 4); }
    uint64_t get(uint32_t a)
    {
        action(a);
        return r(kRegs + ERST_REG_VALUE, 8);
    }
    void set(uint32_t a, uint64_t v)
    {
        w(kRegs + ERST_REG_VALUE, v, 8);
        action(a);
    }
    uint64_t execute(uint32_t op, uint8_t magic = ERST_EXECUTE_MAGIC)
    {
        action(op);
        w(kRegs + ERST_REG_VALUE, magic, 4);
        action(ERST_ACTION_EXECUTE);
        EXPECT_EQ(get(ERST_ACTION_CHECK_BUSY), 0u);
        return get(ERST_ACTION_GET_COMMAND_STATUS);
    }
    // A CPER-shaped record of LEN bytes with ID, put in the exchange buffer
    // at OFFSET.
    void put_record(uint64_t id, uint32_t len = 256, uint32_t offset = 0, uint8_t fill = 0x5a)
    {
        // What fits of it; the length field says LEN whatever it is.
        std::vector<uint8_t> rec(std::clamp<uint32_t>(len, 128, 8192 - offset), fill);
        memcpy(&rec[20], &len, 4);
        memcpy(&rec[96], &id, 8);
        ASSERT_EQ(address_space_write(&pci_as, kExchange + offset, MEMTXATTRS_UNSPECIFIED,
                                      rec.data(), rec.size()),
                  MEMTX_OK);
        set(ERST_ACTION_SET_RECORD_OFFSET, offset);
    }
    uint64_t write_record(uint64_t id, uint32_t len = 256, uint8_t fill = 0x5a)
    {
        put_record(id, len, 0, fill);
        return execute(ERST_ACTION_BEGIN_WRITE);
    }
    uint64_t read_record(uint64_t id)
    {
        set(ERST_ACTION_SET_RECORD_OFFSET, 0);
        set(ERST_ACTION_SET_RECORD_IDENTIFIER, id);
        return execute(ERST_ACTION_BEGIN_READ);
    }
    uint8_t exchange_byte(uint32_t off) { return uint8_t(r(kExchange + off, 1)); }

    PCIDevice *dev = nullptr;
    Object *mem = nullptr;
};

TEST_F(ErstTest, ANewStoreHasSevenSlotsOfEightKiBAndTheEighthRecordDoesNotFit)
{
    backend(64 * KiB);
    ASSERT_EQ(create(), "");
    EXPECT_EQ(memcmp(store(), "ERSTSTOR", 8), 0);
    uint32_t rs, off;
    uint16_t version;
    memcpy(&rs, store() + 8, 4);
    memcpy(&off, store() + 12, 4);
    memcpy(&version, store() + 16, 2);
    EXPECT_EQ(rs, 8192u);
    EXPECT_EQ(off, 8192u); // 24 + 8 x 8 rounded up
    EXPECT_EQ(version, 0x0100);
    EXPECT_EQ(get(ERST_ACTION_GET_ERROR_LOG_LENGTH), 8192u);
    EXPECT_EQ(get(ERST_ACTION_GET_ERROR_LOG_RANGE), kExchange);
    EXPECT_EQ(get(ERST_ACTION_GET_ERROR_LOG_ATTRIBUTES), 0u);
    EXPECT_EQ(get(ERST_ACTION_GET_EXECUTE_TIMINGS), 0x000000640000000Aull);
    for (uint64_t id = 1; id <= 7; id++) {
        EXPECT_EQ(write_record(id * 100), 0u) << id;
    }
    EXPECT_EQ(get(ERST_ACTION_GET_RECORD_COUNT), 7u);
    EXPECT_EQ(write_record(800), 1u); // not enough space
    EXPECT_EQ(get(ERST_ACTION_GET_RECORD_COUNT), 7u);
    // The first slot lies after the header and map: record 100 at 8192,
    // the rest of its slot filled with 0xFF.
    uint64_t id;
    memcpy(&id, store() + 8192 + 96, 8);
    EXPECT_EQ(id, 100u);
    EXPECT_EQ(store()[8192 + 255], 0x5a);
    EXPECT_EQ(store()[8192 + 256], 0xff);
    EXPECT_EQ(store()[8192 + 8191], 0xff);
}

TEST_F(ErstTest, RecordRules)
{
    backend(64 * KiB);
    ASSERT_EQ(create(), "");
    // Empty store: read gives 4, the identifier walk all ones.
    EXPECT_EQ(read_record(5), 4u);
    EXPECT_EQ(get(ERST_ACTION_GET_RECORD_IDENTIFIER), ERST_EMPTY_ID);
    // Identifiers 0 and all ones are never stored.
    EXPECT_EQ(write_record(0), 3u);
    EXPECT_EQ(write_record(ERST_EMPTY_ID), 3u);
    // Too short, longer than the buffer, a length near 2^32 (no copy).
    EXPECT_EQ(write_record(9, 127), 3u);
    EXPECT_EQ(write_record(9, 8193), 3u);
    EXPECT_EQ(write_record(9, 0xfffffff0u), 3u);
    put_record(9, 0xfffffff0u, 16); // offset + length wraps in 32 bits
    EXPECT_EQ(execute(ERST_ACTION_BEGIN_WRITE), 3u);
    // At an offset, the length must fit in what is left.
    put_record(9, 200, 8000);
    EXPECT_EQ(execute(ERST_ACTION_BEGIN_WRITE), 3u);
    put_record(9, 192, 8000);
    EXPECT_EQ(execute(ERST_ACTION_BEGIN_WRITE), 0u);
    set(ERST_ACTION_SET_RECORD_OFFSET, 8192 - 127);
    EXPECT_EQ(execute(ERST_ACTION_BEGIN_WRITE), 3u);
    EXPECT_EQ(get(ERST_ACTION_GET_RECORD_COUNT), 1u);
    // A rewrite of an identifier keeps its slot and the count.
    EXPECT_EQ(write_record(9, 300, 0x77), 0u);
    EXPECT_EQ(get(ERST_ACTION_GET_RECORD_COUNT), 1u);
    EXPECT_EQ(read_record(9), 0u);
    EXPECT_EQ(exchange_byte(299), 0x77);
    // Execute without the magic value does nothing.
    put_record(10);
    EXPECT_EQ(execute(ERST_ACTION_BEGIN_WRITE, 0x9d), 0u); // the old status
    EXPECT_EQ(get(ERST_ACTION_GET_RECORD_COUNT), 1u);
    // Actions 12 and above 16 do nothing; other offsets read 0.
    uint64_t before = r(kRegs + ERST_REG_VALUE, 8);
    action(12);
    action(17);
    action(0xffffffff);
    EXPECT_EQ(r(kRegs + ERST_REG_VALUE, 8), before);
    EXPECT_EQ(r(kRegs + ERST_REG_ACTION, 4), 0u);
    // The value register's halves.
    w(kRegs + ERST_REG_VALUE, 0x11111111, 4);
    w(kRegs + ERST_REG_VALUE + 4, 0x22222222, 4);
    EXPECT_EQ(r(kRegs + ERST_REG_VALUE, 8), 0x2222222211111111ull);
    EXPECT_EQ(r(kRegs + ERST_REG_VALUE + 4, 4), 0x22222222u);
}

TEST_F(ErstTest, ReadsClearsAndTheIdentifierWalk)
{
    backend(64 * KiB);
    ASSERT_EQ(create(), "");
    for (uint64_t id : {0x30ull, 0x10ull, 0x20ull}) {
        ASSERT_EQ(write_record(id, 256, uint8_t(id)), 0u);
    }
    // Missing identifier: 5, and the first stored one is put in its
    // place, so that the next read without a new identifier reads it.
    EXPECT_EQ(read_record(0x99), 5u);
    EXPECT_EQ(execute(ERST_ACTION_BEGIN_READ), 0u);
    EXPECT_EQ(exchange_byte(200), 0x30);
    // Identifier 0 reads the first stored record.
    EXPECT_EQ(read_record(0), 0u);
    EXPECT_EQ(exchange_byte(200), 0x30);
    // The walk goes over the three in slot order and wraps.
    std::vector<uint64_t> walk;
    for (int i = 0; i < 5; i++) {
        walk.push_back(get(ERST_ACTION_GET_RECORD_IDENTIFIER));
    }
    EXPECT_EQ(walk, (std::vector<uint64_t>{0x30, 0x10, 0x20, ERST_EMPTY_ID, 0x30}));
    // Clear: bad identifiers fail, a missing one gives 5.
    set(ERST_ACTION_SET_RECORD_IDENTIFIER, 0);
    EXPECT_EQ(execute(ERST_ACTION_BEGIN_CLEAR), 3u);
    set(ERST_ACTION_SET_RECORD_IDENTIFIER, 0x99);
    EXPECT_EQ(execute(ERST_ACTION_BEGIN_CLEAR), 5u);
    set(ERST_ACTION_SET_RECORD_IDENTIFIER, 0x10);
    EXPECT_EQ(execute(ERST_ACTION_BEGIN_CLEAR), 0u);
    EXPECT_EQ(get(ERST_ACTION_GET_RECORD_COUNT), 2u);
    EXPECT_EQ(read_record(0x10), 5u);
    // The lookup still finds a record after the freed slot.
    EXPECT_EQ(read_record(0x20), 0u);
    EXPECT_EQ(exchange_byte(200), 0x20);
    // A stored length the slot cannot hold (a store from elsewhere) fails
    // the read without a copy.
    uint32_t bad = 0xfffffff0u;
    memcpy(store() + 8192 * 3 + 20, &bad, 4); // record 0x20's slot
    EXPECT_EQ(read_record(0x20), 3u);
    // A reset sends the walk back to the start.
    get(ERST_ACTION_GET_RECORD_IDENTIFIER);
    device_cold_reset(DEVICE(dev));
    EXPECT_EQ(get(ERST_ACTION_GET_RECORD_IDENTIFIER), 0x30u);
    // Dummy write and end succeed without an effect.
    EXPECT_EQ(execute(ERST_ACTION_BEGIN_DUMMY_WRITE), 0u);
    EXPECT_EQ(execute(ERST_ACTION_END), 0u);
    EXPECT_EQ(get(ERST_ACTION_GET_RECORD_COUNT), 2u);
}

TEST_F(ErstTest, RealizeRefusals)
{
    struct Row {
        uint64_t size;
        const char *record_size;
        bool link;
        const char *msg;
    } rows[] = {
        {64 * KiB, nullptr, false, "'memdev' property is not set"},
        {64 * KiB, "2048", true, "ERST record_size 2048 is invalid"},
        {64 * KiB, "12288", true, "ERST record_size 12288 is invalid"},
        {68 * KiB, nullptr, true,
         "ACPI ERST requires storage size be multiple of record size (8KiB)"},
        // One slot only: the map has no room before it.
        {8 * KiB, nullptr, true, "ERST backend storage header is invalid"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.msg);
        backend(row.size);
        EXPECT_EQ(create(row.record_size, row.link), row.msg);
        destroy();
    }
    // A backend in use by another device.
    backend(64 * KiB);
    ASSERT_EQ(create(), "");
    DeviceState *d = zdev_new(TYPE_ACPI_ERST);
    zdev_prop_set_int32(d, "addr", PCI_DEVFN(4, 0));
    object_property_set_link(OBJECT(d), "memdev", mem, &error_abort);
    Error *err = nullptr;
    EXPECT_FALSE(zdev_realize(d, BUS(chipset->bus), &err));
    EXPECT_STREQ(error_get_pretty(err), "can't use already busy memdev: erstnvram");
    error_free(err);
    object_unref(OBJECT(d));
}

// A store kept from before: the header's fields are checked before they
// place anything.
std::vector<uint8_t> header(uint32_t record_size, uint32_t offset, uint32_t count,
                            const char *magic = "ERSTSTOR", uint16_t version = 0x0100)
{
    std::vector<uint8_t> h(24);
    memcpy(&h[0], magic, 8);
    memcpy(&h[8], &record_size, 4);
    memcpy(&h[12], &offset, 4);
    memcpy(&h[16], &version, 2);
    memcpy(&h[20], &count, 4);
    return h;
}

TEST_F(ErstTest, AKeptStoreIsCheckedAtRealize)
{
    struct Row {
        std::vector<uint8_t> h;
        const char *msg;
    } rows[] = {
        {header(8192, 8192, 0), ""},
        {header(8192, 0, 0), "ERST backend storage header is invalid"},
        {header(8192, 8, 0), "ERST backend storage header is invalid"},
        {header(8192, 65536, 0), "ERST backend storage header is invalid"},
        {header(8192, 8192, 8), "ERST backend storage header is invalid"},
        {header(8192, 8192, 0, "ERSTSTOX"), "ERST backend storage header is invalid"},
        {header(8192, 8192, 0, "ERSTSTOR", 0x0200), "ERST backend storage header is invalid"},
        {header(4096, 4096, 0), ""}, // 16 slots: the map ends at byte 152
        {header(3000, 6000, 0), "ERST record_size 3000 is invalid"},
        {header(16384, 16384, 0), ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.msg << " " << testing::PrintToString(row.h));
        backend(64 * KiB, row.h);
        EXPECT_EQ(create(), row.msg);
        destroy();
    }
}

TEST_F(ErstTest, LoadedStateIsCheckedAgainstTheStoreItArrivesWith)
{
    backend(64 * KiB);
    ASSERT_EQ(create(), "");
    for (uint64_t id : {1ull, 2ull, 3ull}) {
        ASSERT_EQ(write_record(id), 0u);
    }
    const VMStateDescription *vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> state = zuvo_test_save_bytes([&](ZUVOFile *f) {
        EXPECT_EQ(vmstate_save_state(f, vmsd, dev, nullptr, &error_abort), 0);
    });
    state.push_back(0); // the next section in a stream
    std::vector<uint8_t> good(store(), store() + 64 * KiB);
    auto load = [&](const std::vector<uint8_t> &st) {
        ZUVOFile *f = zuvo_test_input(st);
        Error *err = nullptr;
        int ret = vmstate_load_state(f, vmsd, dev, 1, &err);
        zuvo_fclose(f);
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        EXPECT_EQ(ret == 0, msg.empty());
        return msg;
    };
    EXPECT_EQ(load(state), "");
    EXPECT_EQ(read_record(2), 0u);
    struct Row {
        const char *what;
        std::vector<uint8_t> h;
        uint32_t cursor;
        const char *msg;
    } rows[] = {
        {"offset 0", header(8192, 0, 3), 1, "ERST backend storage header is invalid"},
        {"offset 8", header(8192, 8, 3), 1, "ERST backend storage header is invalid"},
        {"record size 4096 for an 8192-byte buffer", header(4096, 8192, 3), 1,
         "ERST record_size 4096 is invalid"},
        {"count 100", header(8192, 8192, 100), 1, "ERST backend storage header is invalid"},
        {"cursor past the end", header(8192, 8192, 3), 9, "ERST backend storage header is invalid"},
        {"cursor on the header", header(8192, 8192, 3), 0, "ERST backend storage header is invalid"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        memcpy(store(), good.data(), good.size());
        memcpy(store(), row.h.data(), row.h.size());
        std::vector<uint8_t> st = state;
        // next_record_index is the state's last field, before the end byte.
        memcpy(&st[st.size() - 5], &row.cursor, 4);
        std::reverse(st.end() - 5, st.end() - 1); // the stream is big-endian
        std::string msg = load(st);
        EXPECT_TRUE(msg.size() >= strlen(row.msg) &&
                    msg.compare(msg.size() - strlen(row.msg), std::string::npos, row.msg) == 0)
            << msg;
    }
}

TEST_F(ErstTest, TheTableHas27EntriesAtTheRegisters)
{
    backend(64 * KiB);
    ASSERT_EQ(create(), "");
    GArray *t = g_array_new(false, true, 1);
    BIOSLinker *linker = bios_linker_loader_init();
    bios_linker_loader_alloc(linker, "etc/acpi/tables", t, 64, false);
    build_erst(t, linker, OBJECT(dev), "ZUVO  ", "ZUVOERST");
    ASSERT_EQ(t->len, 912u);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(t->data);
    EXPECT_EQ(memcmp(p, "ERST", 4), 0);
    uint32_t n;
    memcpy(&n, p + 44, 4);
    EXPECT_EQ(n, 27u);
    // Every entry's register is the action or the value register.
    for (unsigned e = 0; e < 27; e++) {
        const uint8_t *en = p + 48 + 32 * e;
        uint64_t addr;
        memcpy(&addr, en + 8, 8);
        EXPECT_TRUE(addr == kRegs || addr == kRegs + 8) << e;
        EXPECT_EQ(en[4], 0) << e; // system memory
        EXPECT_EQ(en[7], en[5] == 32 ? 3 : 4) << e;
    }
    bios_linker_loader_cleanup(linker);
    g_array_free(t, true);
}

} // namespace
