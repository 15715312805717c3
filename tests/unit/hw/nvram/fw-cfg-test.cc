// fw_cfg through its registers: keys, the directory and its re-keying, data
// reads, and DMA reads, writes and skips with their error cases.
#include "fw-cfg-fixture.h"
#include "hw/core/resettable.h"
#include "hw/acpi/peer-run.h"
#include "zom/zom-test-util.h"

#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;

Bytes text(const char *s)
{
    return Bytes(s, s + strlen(s));
}

TEST_F(FwCfgTest, SignatureIdAndKeyBits)
{
    // Key 0 answers what the shipped firmware's detection code compares.
    select(FW_CFG_SIGNATURE);
    EXPECT_EQ(port_read(4), (Bytes{0x51, 0x45, 0x4D, 0x55}));
    // Either port of the pair reads data.
    select(FW_CFG_ID);
    EXPECT_EQ(port_read(4, 0x510), (Bytes{3, 0, 0, 0}));
    // Past the end reads give 0 and the offset stays.
    EXPECT_EQ(port_read(2), (Bytes{0, 0}));
    // Bit 14 is ignored; a key past the tables selects nothing.
    select(0x4000 | FW_CFG_ID);
    EXPECT_EQ(port_read(1), (Bytes{3}));
    select(FW_CFG_FILE_FIRST + FW_CFG_FILE_SLOTS_DFLT);
    EXPECT_EQ(port_read(2), (Bytes{0, 0}));
    EXPECT_EQ(s->cur_entry, FW_CFG_INVALID);
    // The machine's single device is its child "fw_cfg", with its properties.
    EXPECT_EQ(fw_cfg_find(), s);
    EXPECT_EQ(object_resolve_path_component(zdev_get_machine(), "fw_cfg"), OBJECT(s));
    EXPECT_EQ(object_property_get_uint(OBJECT(s), "x-file-slots", &error_abort), 0x20u);
    EXPECT_TRUE(object_property_get_bool(OBJECT(s), "dma_enabled", &error_abort));
    EXPECT_TRUE(object_property_get_bool(OBJECT(s), "acpi-mr-restore", &error_abort));
    // A byte write to the selector is ignored.
    select(FW_CFG_ID);
    cpu_outb(0x510, 0x00);
    EXPECT_EQ(port_read(1), (Bytes{3}));
    // Device reset selects the signature again.
    device_cold_reset(DEVICE(s));
    EXPECT_EQ(port_read(1), (Bytes{0x51}));
}

TEST_F(FwCfgTest, DmaRegisterReadsItsSignature)
{
    EXPECT_EQ(cpu_inb(0x514), 'Z');
    EXPECT_EQ(cpu_inb(0x51B), 'G');
    // Big-endian register on a little-endian bus: the bytes in order.
    EXPECT_EQ(cpu_inl(0x518), GUINT32_TO_BE(0x20434647u)); // " CFG"
}

TEST_F(FwCfgTest, FilesAreSortedAndRekeyed)
{
    static char b[] = "bee", a[] = "ant", c[] = "cat";
    fw_cfg_add_file(s, "t1/b", b, 3);
    auto dir = directory();
    uint16_t b_key = find(dir, "t1/b")->select;
    fw_cfg_add_file(s, "t1/a", a, 3);
    fw_cfg_add_file(s, "t1/c", c, 3);
    dir = directory();
    ASSERT_TRUE(find(dir, "t1/a") && find(dir, "t1/b") && find(dir, "t1/c"));
    const DirEntry a_entry = *find(dir, "t1/a"), b_entry = *find(dir, "t1/b"),
                   c_entry = *find(dir, "t1/c");
    const DirEntry *ea = &a_entry, *eb = &b_entry, *ec = &c_entry;
    EXPECT_EQ(eb->select, b_key + 1); // moved up by the name sorted before it
    EXPECT_EQ(ea->select, b_key);
    EXPECT_EQ(ec->select, b_key + 2);
    for (size_t i = 1; i < dir.size(); i++) {
        EXPECT_LT(dir[i - 1].name, dir[i].name);
        EXPECT_EQ(dir[i].select, FW_CFG_FILE_FIRST + i);
    }
    select(eb->select);
    EXPECT_EQ(port_read(3), (Bytes{'b', 'e', 'e'}));
    select(ec->select);
    EXPECT_EQ(port_read(3), (Bytes{'c', 'a', 't'}));
    // The directory item is as long as all its slots.
    EXPECT_EQ(s->entries[0][FW_CFG_FILE_DIR].len, 2052u);
    // Replacing a file's data keeps its key and updates its size.
    static char longer[] = "beetle";
    void *old = fw_cfg_modify_file(s, "t1/b", longer, 6);
    EXPECT_EQ(old, b);
    dir = directory();
    EXPECT_EQ(find(dir, "t1/b")->size, 6u);
    EXPECT_EQ(find(dir, "t1/b")->select, eb->select);
}

TEST_F(FwCfgTest, DmaReadsSkipsAndZeroFill)
{
    static char data[] = "0123456789";
    fw_cfg_add_file(s, "t2/data", data, 10);
    auto dir = directory();
    uint16_t key = find(dir, "t2/data")->select;
    fill(kBuf, 0xEE, 32);
    // Select and read 4, skip 2, read past the end: zeros after the item.
    EXPECT_EQ(dma(key << 16 | FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_READ, 4, kBuf), 0u);
    EXPECT_EQ(dma(FW_CFG_DMA_CTL_SKIP, 2, 0), 0u);
    EXPECT_EQ(dma(FW_CFG_DMA_CTL_READ, 8, kBuf + 4), 0u);
    EXPECT_EQ(ram(kBuf, 14),
              (Bytes{'0', '1', '2', '3', '6', '7', '8', '9', 0, 0, 0, 0, 0xEE, 0xEE}));
    // No read, write or skip bit: nothing moves, but the selection happens.
    fill(kBuf, 0xEE, 4);
    EXPECT_EQ(dma(FW_CFG_ID << 16 | FW_CFG_DMA_CTL_SELECT, 4, kBuf), 0u);
    EXPECT_EQ(ram(kBuf, 1), (Bytes{0xEE}));
    EXPECT_EQ(port_read(1), (Bytes{3}));
    // The high half of the address register is cleared by each transfer.
    EXPECT_EQ(s->dma_addr, 0u);
}

struct WriteLog {
    off_t start = -1;
    size_t len = 0;
};

void record_write(void *opaque, off_t start, size_t len)
{
    WriteLog *log = static_cast<WriteLog *>(opaque);
    log->start = start;
    log->len = len;
}

TEST_F(FwCfgTest, DmaWritesMustFitAndCallBack)
{
    static uint8_t item[8];
    static uint8_t ro[4] = {1, 2, 3, 4};
    static WriteLog log;
    fw_cfg_add_file_callback(s, "t3/writable", nullptr, record_write, &log, item, 8, false);
    fw_cfg_add_file(s, "t3/readonly", ro, 4);
    auto dir = directory();
    uint16_t w = find(dir, "t3/writable")->select, r = find(dir, "t3/readonly")->select;

    address_space_write(&address_space_memory, kBuf, MEMTXATTRS_UNSPECIFIED, "ABCDEFGHIJ", 10);
    // Longer than what remains: error, nothing written.
    EXPECT_EQ(dma(w << 16 | FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_WRITE, 10, kBuf),
              (uint32_t)FW_CFG_DMA_CTL_ERROR);
    EXPECT_EQ(item[0], 0);
    EXPECT_EQ(log.start, -1);
    // Exactly the rest after a skip: written, callback with the old offset.
    EXPECT_EQ(dma(w << 16 | FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_SKIP, 3, 0), 0u);
    EXPECT_EQ(dma(FW_CFG_DMA_CTL_WRITE, 5, kBuf), 0u);
    EXPECT_EQ(Bytes(item, item + 8), (Bytes{0, 0, 0, 'A', 'B', 'C', 'D', 'E'}));
    EXPECT_EQ(log.start, 3);
    EXPECT_EQ(log.len, 5u);
    // Read-only items refuse writes; past the end a write fails too.
    EXPECT_EQ(dma(r << 16 | FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_WRITE, 4, kBuf),
              (uint32_t)FW_CFG_DMA_CTL_ERROR);
    EXPECT_EQ(ro[0], 1);
    EXPECT_EQ(dma(w << 16 | FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_SKIP, 8, 0), 0u);
    EXPECT_EQ(dma(FW_CFG_DMA_CTL_WRITE, 1, kBuf), (uint32_t)FW_CFG_DMA_CTL_ERROR);
    // A modified item is no longer writable.
    fw_cfg_modify_file(s, "t3/writable", item, 8);
    EXPECT_EQ(dma(w << 16 | FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_WRITE, 8, kBuf),
              (uint32_t)FW_CFG_DMA_CTL_ERROR);
}

// Reads fail, writes land: a descriptor there cannot be read.
MemTxResult unreadable_read(void *, hwaddr, uint64_t *, unsigned, MemTxAttrs)
{
    return MEMTX_ERROR;
}
uint32_t unreadable_last_write;
MemTxResult unreadable_write(void *, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs)
{
    if (addr == 0 && size == 4) {
        unreadable_last_write = data;
    }
    return MEMTX_OK;
}
const MemoryRegionOps unreadable_ops = {
    .read_with_attrs = unreadable_read,
    .write_with_attrs = unreadable_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 8},
};

TEST_F(FwCfgTest, UnreadableDescriptorGetsTheErrorBit)
{
    static bool mapped;
    if (!mapped) {
        add_io(get_system_memory(), 0x2000000, &unreadable_ops, nullptr, "unreadable", 0x1000);
        mapped = true;
    }
    unreadable_last_write = 0;
    cpu_outl(0x514, 0);
    cpu_outl(0x518, GUINT32_TO_BE(0x2000000u));
    EXPECT_EQ(unreadable_last_write, GUINT32_TO_BE(1u));
}

TEST_F(FwCfgTest, HugeZeroFillIntoUnassignedMemoryCompletes)
{
    static char tiny[] = "x";
    fw_cfg_add_file(s, "t4/tiny", tiny, 1);
    auto dir = directory();
    uint16_t key = find(dir, "t4/tiny")->select;
    // 4 GiB - 1 bytes past the item, into the hole above RAM.
    uint32_t control =
        dma(key << 16 | FW_CFG_DMA_CTL_SELECT | FW_CFG_DMA_CTL_READ, 0xFFFFFFFF, 0x40000000);
    EXPECT_EQ(control, (uint32_t)FW_CFG_DMA_CTL_ERROR);
}

TEST_F(FwCfgTest, FixedItemsAndModifiers)
{
    fw_cfg_add_i16(s, FW_CFG_NB_CPUS, 2);
    fw_cfg_add_i64(s, FW_CFG_RAM_SIZE, 0x123456789ULL);
    fw_cfg_add_string(s, FW_CFG_ARCH_LOCAL | 0x7, "hi");
    select(FW_CFG_RAM_SIZE);
    EXPECT_EQ(port_read(8), (Bytes{0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0}));
    select(FW_CFG_ARCH_LOCAL | 0x7);
    EXPECT_EQ(port_read(3), (Bytes{'h', 'i', 0}));
    fw_cfg_modify_i16(s, FW_CFG_NB_CPUS, 4);
    fw_cfg_modify_string(s, FW_CFG_ARCH_LOCAL | 0x7, "hello");
    select(FW_CFG_NB_CPUS);
    EXPECT_EQ(port_read(2), (Bytes{4, 0}));
    select(FW_CFG_ARCH_LOCAL | 0x7);
    EXPECT_EQ(port_read(6), (Bytes{'h', 'e', 'l', 'l', 'o', 0}));
    EXPECT_DEATH(fw_cfg_add_i16(s, FW_CFG_NB_CPUS, 1), "data == \\(\\(void \\*\\)0\\)|nullptr");
}

TEST_F(FwCfgTest, ImagesFromFiles)
{
    peer_write_file("plain.bin", "kernel bytes", 12);
    PeerResult gz = peer_run({"sh", "-c", "printf 'unpacked setup' | gzip -c > packed.gz"});
    ASSERT_EQ(gz.status, 0) << gz.out;
    Bytes packed = peer_read_file("packed.gz");
    ASSERT_GT(packed.size(), 10u);

    // A gzip file is unpacked when asked, and kept as it is otherwise; a
    // plain file is taken whole either way.
    load_image_to_fw_cfg(s, FW_CFG_SETUP_SIZE, FW_CFG_SETUP_DATA, "packed.gz", true);
    select(FW_CFG_SETUP_SIZE);
    EXPECT_EQ(port_read(4), (Bytes{14, 0, 0, 0}));
    select(FW_CFG_SETUP_DATA);
    EXPECT_EQ(port_read(14), text("unpacked setup"));
    load_image_to_fw_cfg(s, FW_CFG_KERNEL_SIZE, FW_CFG_KERNEL_DATA, "packed.gz", false);
    select(FW_CFG_KERNEL_DATA);
    EXPECT_EQ(port_read(packed.size()), packed);
    load_image_to_fw_cfg(s, FW_CFG_INITRD_SIZE, FW_CFG_INITRD_DATA, "plain.bin", true);
    select(FW_CFG_INITRD_DATA);
    EXPECT_EQ(port_read(12), text("kernel bytes"));
    // No name adds nothing.
    load_image_to_fw_cfg(s, FW_CFG_CMDLINE_SIZE, FW_CFG_CMDLINE_DATA, nullptr, true);
    EXPECT_EQ(s->entries[0][FW_CFG_CMDLINE_SIZE].data, nullptr);

    load_image_to_fw_cfg_file(s, "opt/mapped", "plain.bin");
    select(find(directory(), "opt/mapped")->select);
    EXPECT_EQ(port_read(12), text("kernel bytes"));
}

// Death-test children run from the starting directory, so this case makes
// no files of its own.
TEST_F(FwCfgTest, UnreadableImagesEndTheProgram)
{
    const char *none = "/nonexistent-fw-cfg-dir/none.bin";
    EXPECT_EXIT(load_image_to_fw_cfg(s, FW_CFG_CMDLINE_SIZE, FW_CFG_CMDLINE_DATA, none, true),
                testing::ExitedWithCode(1), "failed to load \"/nonexistent-fw-cfg-dir/none.bin\"");
    EXPECT_EXIT(load_image_to_fw_cfg_file(s, "opt/none", none), testing::ExitedWithCode(1),
                "zuvo: error reading /nonexistent-fw-cfg-dir/none.bin: ");
}

TEST_F(FwCfgTest, RestoredSelectionMustNameASlot)
{
    uint16_t saved = s->cur_entry;
    const struct {
        uint16_t entry;
        bool ok;
    } cases[] = {{FW_CFG_INVALID, true},
                 {FW_CFG_SIGNATURE, true},
                 {FW_CFG_ARCH_LOCAL | (FW_CFG_FILE_FIRST + FW_CFG_FILE_SLOTS_DFLT - 1), true},
                 {FW_CFG_FILE_FIRST + FW_CFG_FILE_SLOTS_DFLT, false},
                 {0x7fff, false}};
    for (const auto &c : cases) {
        s->cur_entry = c.entry;
        EXPECT_EQ(fw_cfg_post_load_check(s), c.ok) << c.entry;
    }
    s->cur_entry = saved;
}

// Configuration errors end start-up; each runs in a child process.
[[noreturn]] void make_with_slots(uint16_t slots)
{
    Error *err = nullptr;
    FWCfgState *f = fw_cfg_init_io_dma_slots(0x510, &address_space_memory, slots, &err);
    if (!f) {
        fprintf(stderr, "%s\n", error_get_pretty(err));
        exit(1);
    }
    exit(0);
}

[[noreturn]] void fill_directory(bool duplicate)
{
    Error *err = nullptr;
    FWCfgState *f = fw_cfg_init_io_dma_slots(0x510, &address_space_memory, 16, &err);
    static char d[] = "d";
    if (duplicate) {
        fw_cfg_add_file(f, "opt/same", d, 1);
        fw_cfg_add_file(f, "opt/same", d, 1);
    }
    // One slot holds "etc/boot-fail-wait" already.
    for (int i = 0; i < 16; i++) {
        char name[16];
        snprintf(name, sizeof(name), "opt/file%02d", i);
        fw_cfg_add_file(f, name, d, 1);
    }
    exit(0);
}

class FwCfgConfig : public MemoryAccessTest
{
};

TEST_F(FwCfgConfig, FileSlotBoundsAndDirectoryLimits)
{
    EXPECT_EXIT(make_with_slots(15), testing::ExitedWithCode(1),
                "\"file_slots\" must be at least 0x10");
    EXPECT_EXIT(make_with_slots(16353), testing::ExitedWithCode(1),
                "\"file_slots\" must not exceed 0x3fe0");
    EXPECT_EXIT(make_with_slots(16), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(make_with_slots(16352), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(fill_directory(false), testing::ExitedWithCode(1),
                "cannot add file \"opt/file15\".*x-file-slots");
    EXPECT_EXIT(fill_directory(true), testing::ExitedWithCode(1),
                "duplicate fw_cfg file name: opt/same");
}

} // namespace

namespace
{

// A generator object: its contents, an error, or nothing at all.
int generator_mode;

GByteArray *test_get_data(Object *, Error **errp)
{
    if (generator_mode == 1) {
        error_setg(errp, "generator failed");
        return nullptr;
    }
    if (generator_mode == 2) {
        return nullptr;
    }
    GByteArray *a = g_byte_array_new();
    g_byte_array_append(a, reinterpret_cast<const guint8 *>("gen"), 3);
    return a;
}

void test_generator_class_init(ObjectClass *klass, const void *)
{
    FWCfgDataGeneratorClass *g = reinterpret_cast<FWCfgDataGeneratorClass *>(
        object_class_dynamic_cast(klass, TYPE_FW_CFG_DATA_GENERATOR_INTERFACE));
    g->get_data = test_get_data;
}

const InterfaceInfo test_generator_interfaces[] = {
    {.type = TYPE_FW_CFG_DATA_GENERATOR_INTERFACE},
    {},
};

const TypeInfo test_generator_info = {
    .name = "test-fw-cfg-generator",
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(Object),
    .class_init = test_generator_class_init,
    .interfaces = test_generator_interfaces,
};

TEST_F(FwCfgTest, FilesFromDataGenerators)
{
    zom_test_register_static_once(&test_generator_info);
    Object *parent = object_get_root();
    Object *gen = object_new("test-fw-cfg-generator");
    object_property_add_child(parent, "gen0", gen);
    Object *plain = object_new(TYPE_CONTAINER);
    object_property_add_child(parent, "plain0", plain);

    Error *err = nullptr;
    generator_mode = 0;
    EXPECT_TRUE(fw_cfg_add_file_from_generator(s, parent, "gen0", "opt/gen", &err));
    auto dir = directory();
    const DirEntry *e = find(dir, "opt/gen");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 3u);
    generator_mode = 2;
    EXPECT_FALSE(fw_cfg_add_file_from_generator(s, parent, "gen0", "opt/none", &err));
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(find(directory(), "opt/none"), nullptr);
    const struct {
        const char *part;
        int mode;
        const char *error;
    } cases[] = {{"gen0", 1, "generator failed"},
                 {"nothere", 0, "Cannot find object ID 'nothere'"},
                 {"plain0", 0, "Object ID 'plain0' is not a 'fw_cfg-data-generator' subclass"}};
    for (const auto &c : cases) {
        generator_mode = c.mode;
        EXPECT_FALSE(fw_cfg_add_file_from_generator(s, parent, c.part, "opt/x", &err));
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
        err = nullptr;
    }
}

} // namespace

namespace
{

// The memory-mapped variant: data at 0xfe000000 (8 wide), selector at +8,
// DMA at +16.  One device per process, so it runs in a child.
[[noreturn]] void mmio_variant()
{
    FwCfgTest::add_ram_for_test();
    FWCfgState *f = fw_cfg_init_mem_dma(0xfe000000, &address_space_memory);
    static char data[] = "ABCDEFGHIJ";
    fw_cfg_add_file(f, "opt/mmio", data, 10);
    uint16_t key = FW_CFG_FILE_FIRST;
    for (uint32_t i = 0; i < GUINT32_FROM_BE(f->files->count); i++) {
        if (!strcmp(f->files->f[i].name, "opt/mmio")) {
            key = GUINT16_FROM_BE(f->files->f[i].select);
        }
    }
    uint16_t be_key = GUINT16_TO_BE(key);
    address_space_write(&address_space_memory, 0xfe000008, MEMTXATTRS_UNSPECIFIED, &be_key, 2);
    // An 8-byte read gives the bytes in item order; 4 bytes at the end
    // give the last 2 and then zeros.
    uint8_t got[8];
    address_space_read(&address_space_memory, 0xfe000000, MEMTXATTRS_UNSPECIFIED, got, 8);
    bool ok = memcmp(got, "ABCDEFGH", 8) == 0;
    uint8_t tail[4];
    address_space_read(&address_space_memory, 0xfe000000, MEMTXATTRS_UNSPECIFIED, tail, 4);
    ok = ok && memcmp(tail, "IJ\0\0", 4) == 0 && f->cur_offset == 10;
    // The DMA register reads its signature here too.
    uint8_t sig[8];
    address_space_read(&address_space_memory, 0xfe000010, MEMTXATTRS_UNSPECIFIED, sig, 8);
    ok = ok && memcmp(sig, "ZUVO CFG", 8) == 0;
    exit(ok ? 0 : 1);
}

TEST_F(FwCfgConfig, MemoryMappedVariant)
{
    EXPECT_EXIT(mmio_variant(), testing::ExitedWithCode(0), "");
}

} // namespace
