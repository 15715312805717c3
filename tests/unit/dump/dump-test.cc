// Guest memory dumps: the command's checks, the filter arithmetic, the ELF
// layout of both classes, the x86 notes and page-table walk over tables in
// guest RAM, the kdump layout read back by a reader of its own, the
// vmcoreinfo device written by fw_cfg DMA, and the firmware log's ring.
#include "dump/dump-internal.h"
#include "hw/core/resettable.h"
#include "hw/acpi/hardware-info.h"
#include "hw/misc/vmcoreinfo.h"
#include "hw/nvram/firmware-log.h"
#include "hw/nvram/fw_cfg.h"
#include "migration/board-build.h"
#include "system/fresh-process.h"
#include "system/memory-fixture.h"
#include "system/address-spaces.h"
#include "target/i386/arch-dump.h"
#include "target/i386/cpu.h"
#include "zapi/zapi-commands-dump.h"
#include "zapi/zapi-commands-machine.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace
{

constexpr uint64_t kRamSize = 32 * MiB;
bool built = false;

void ensure_board()
{
    if (!built) {
        build_board(kRamSize, true);
        built = true;
    }
}

X86CPU *first_x86_cpu()
{
    return X86_CPU(ZTAILQ_FIRST(&cpus_queue));
}

std::string temp_path(const char *name)
{
    return std::string(g_get_tmp_dir()) + "/" + name;
}

std::vector<uint8_t> read_file(const std::string &path)
{
    gchar *data = nullptr;
    gsize len = 0;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &data, &len, nullptr)) << path;
    std::vector<uint8_t> v(data, data + len);
    g_free(data);
    return v;
}

template <typename T>
T get(const std::vector<uint8_t> &v, size_t off)
{
    T t;
    EXPECT_LE(off + sizeof(T), v.size());
    memcpy(&t, v.data() + off, sizeof(T));
    return t;
}

// Runs the command; "" on success, else the error's text.
std::string dump_cmd(bool paging, const std::string &protocol, bool has_begin = false,
                     int64_t begin = 0, bool has_length = false, int64_t length = 0,
                     bool has_format = false,
                     DumpGuestMemoryFormat format = DUMP_GUEST_MEMORY_FORMAT_ELF)
{
    Error *err = nullptr;
    zmp_dump_guest_memory(paging, protocol.c_str(), false, false, has_begin, begin, has_length,
                          length, has_format, format, &err);
    return error_text(err);
}

// A state with blocks of our own memory, as preparation leaves it.
struct SyntheticDump {
    DumpState *s = dump_state_get();
    std::vector<std::vector<uint8_t>> memory;
    SyntheticDump(const std::vector<std::pair<hwaddr, size_t>> &blocks, int d_class)
    {
        s->guest_phys_blocks = {};
        guest_phys_blocks_init(&s->guest_phys_blocks);
        memory_mapping_list_init(&s->list);
        memory.reserve(blocks.size());
        int64_t total = 0;
        for (auto [addr, size] : blocks) {
            memory.emplace_back(size, 0);
            GuestPhysBlock *b = g_new0(GuestPhysBlock, 1);
            b->target_start = addr;
            b->target_end = addr + size;
            b->host_addr = memory.back().data();
            ZTAILQ_INSERT_TAIL(&s->guest_phys_blocks.head, b, next);
            s->guest_phys_blocks.num++;
            total += int64_t(size);
            memory_mapping_list_add_merge_sorted(&s->list, addr, 0, size);
        }
        s->dump_info = {};
        s->dump_info.d_machine = DUMP_ELF_MACHINE_386;
        s->dump_info.d_endian = DUMP_ELF_LITTLE_ENDIAN;
        s->dump_info.d_class = d_class;
        s->dump_info.page_size = 4096;
        s->total_size.store(total);
        s->written_size.store(0);
        s->filter_area_begin = s->filter_area_length = 0;
        s->nr_cpus = 1;
        s->note_size = x86_get_note_size(d_class, DUMP_ELF_MACHINE_386, 1);
        s->guest_note = nullptr;
        s->guest_note_size = 0;
        GuestPhysBlock *last = ZTAILQ_LAST(&s->guest_phys_blocks.head);
        s->max_mapnr = last->target_end / 4096;
        s->len_dump_bitmap = ROUND_UP(DIV_ROUND_UP(s->max_mapnr, 8), 4096);
        s->string_table_buf = g_array_new(false, true, 1);
        g_array_set_size(s->string_table_buf, 1);
        s->flag_compress = 1;
    }
    ~SyntheticDump()
    {
        GuestPhysBlock *b;
        GuestPhysBlock *n;
        ZTAILQ_FOREACH_SAFE(b, &s->guest_phys_blocks.head, next, n) {
            g_free(b);
        }
        s->guest_phys_blocks = {};
        memory_mapping_list_free(&s->list);
        g_array_unref(s->string_table_buf);
        s->string_table_buf = nullptr;
        g_free(s->guest_note);
        s->guest_note = nullptr;
    }
    // Writes the ELF core (or the raw kdump) to PATH; "" or the error.
    std::string write(const std::string &path, bool kdump)
    {
        s->fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(s->fd, 0);
        Error *err = nullptr;
        if (kdump) {
            s->kdump_raw = true;
            create_kdump_vmcore(s, &err);
        } else {
            dump_elf_layout(s);
            create_vmcore(s, &err);
        }
        close(s->fd);
        s->fd = -1;
        return error_text(err);
    }
};

} // namespace

TEST(DumpCommandTest, ChecksComeInOrderWithTheirTexts)
{
    ensure_board();
    std::string fifo = temp_path("dump-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string file = "file:" + temp_path("dump-core");
    struct Case {
        bool paging;
        std::string protocol;
        bool has_begin;
        bool has_length;
        int64_t length;
        bool has_format;
        DumpGuestMemoryFormat format;
        const char *error;
    };
    const Case cases[] = {
        {true, file, false, false, 0, true, DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB,
         "kdump-compressed format doesn't support paging or filter"},
        {false, file, true, true, 4096, true, DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_ZLIB,
         "kdump-compressed format doesn't support paging or filter"},
        // The format check comes before the argument pairing.
        {false, "nowhere", true, false, 0, true, DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO,
         "kdump-compressed format doesn't support paging or filter"},
        {false, file, true, false, 0, false, DUMP_GUEST_MEMORY_FORMAT_ELF,
         "Parameter 'length' is missing"},
        {false, file, false, true, 4096, false, DUMP_GUEST_MEMORY_FORMAT_ELF,
         "Parameter 'begin' is missing"},
        {false, "nowhere", false, false, 0, true, DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_LZO,
         "kdump-lzo is not available now"},
        {false, "nowhere", false, false, 0, true, DUMP_GUEST_MEMORY_FORMAT_KDUMP_SNAPPY,
         "kdump-snappy is not available now"},
        {false, "nowhere", false, false, 0, true, DUMP_GUEST_MEMORY_FORMAT_WIN_DMP,
         "x86-64 Windows guest dump not built-in"},
        {false, "nowhere", false, false, 0, false, DUMP_GUEST_MEMORY_FORMAT_ELF,
         "parameter 'protocol' must start with 'file:' or 'fd:'"},
        {false, "file:" + fifo, false, false, 0, true, DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_ZLIB,
         "kdump-raw formats require a seekable file"},
        {false, file, true, true, 0, false, DUMP_GUEST_MEMORY_FORMAT_ELF,
         "parameter 'length' expects a non-zero size"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(dump_cmd(c.paging, c.protocol, c.has_begin, 0, c.has_length, c.length,
                           c.has_format, c.format),
                  c.error)
            << c.protocol;
    }
    // Only the last case got as far as the state: it failed there.
    Error *err = nullptr;
    DumpQueryResult *r = zmp_query_dump(&err);
    EXPECT_EQ(r->status, DUMP_STATUS_FAILED);
    zapi_free_DumpQueryResult(r);

    // A dump in process refuses the next one before anything else.
    dump_state_get()->status.store(DUMP_STATUS_ACTIVE);
    EXPECT_TRUE(zuvo_system_dump_in_progress());
    EXPECT_EQ(dump_cmd(false, "nowhere"), "There is a dump in process, please wait.");
    dump_state_get()->status.store(DUMP_STATUS_NONE);
    close(reader);
    unlink(fifo.c_str());
    unlink(temp_path("dump-core").c_str());
}

TEST(DumpCommandTest, AFilterDumpsItsBytesAndTheMachineNotesAreThere)
{
    ensure_board();
    // Guest bytes at the window's start and end.
    const char head[] = "window-start";
    const char tail[] = "window-end";
    physical_memory_write(0x100000, head, sizeof(head));
    physical_memory_write(0x200000 - sizeof(tail), tail, sizeof(tail));
    std::string path = temp_path("dump-filtered");
    ASSERT_EQ(dump_cmd(false, "file:" + path, true, 0x100000, true, 0x100000), "");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    std::vector<uint8_t> core = read_file(path);
    Elf32_Ehdr eh = get<Elf32_Ehdr>(core, 0);
    EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS32);
    EXPECT_EQ(eh.e_type, ET_CORE);
    EXPECT_EQ(eh.e_machine, EM_386);
    EXPECT_EQ(eh.e_ehsize, 52);
    ASSERT_EQ(eh.e_phnum, 2);
    Elf32_Phdr note = get<Elf32_Phdr>(core, eh.e_phoff);
    Elf32_Phdr load = get<Elf32_Phdr>(core, eh.e_phoff + sizeof(Elf32_Phdr));
    EXPECT_EQ(note.p_type, PT_NOTE);
    EXPECT_EQ(note.p_filesz, 624u);  // one vCPU, no guest note
    EXPECT_EQ(load.p_type, PT_LOAD);
    EXPECT_EQ(load.p_paddr, 0x100000u);
    EXPECT_EQ(load.p_filesz, 0x100000u);
    ASSERT_LE(load.p_offset + load.p_filesz, core.size());
    EXPECT_EQ(memcmp(core.data() + load.p_offset, head, sizeof(head)), 0);
    EXPECT_EQ(memcmp(core.data() + load.p_offset + 0x100000 - sizeof(tail), tail, sizeof(tail)), 0);
    // The string table closes the file.
    EXPECT_EQ(core.size(), load.p_offset + load.p_filesz + 11);
    Error *err = nullptr;
    DumpQueryResult *r = zmp_query_dump(&err);
    EXPECT_EQ(r->status, DUMP_STATUS_COMPLETED);
    EXPECT_EQ(r->total, 0x100000);
    EXPECT_EQ(r->completed, 0x100000);
    zapi_free_DumpQueryResult(r);
    unlink(path.c_str());
}

TEST(DumpCommandTest, AWriteThatFailsFailsTheDump)
{
    ensure_board();
    // /dev/full takes no byte: the header is the first write refused.
    EXPECT_EQ(dump_cmd(false, "file:/dev/full").rfind("dump: failed to write elf header", 0), 0u);
    Error *err = nullptr;
    DumpQueryResult *r = zmp_query_dump(&err);
    EXPECT_EQ(r->status, DUMP_STATUS_FAILED);
    zapi_free_DumpQueryResult(r);
}

TEST(DumpFilterTest, BlockStartAndSize)
{
    struct Case {
        hwaddr start, end;
        int64_t begin, length;
        int64_t want_start, want_size;
    };
    const Case cases[] = {
        {0x1000, 0x5000, 0, 0, 0, 0x4000},            // no filter: the whole block
        {0x1000, 0x5000, 0x2000, 0x1000, 0x1000, 0x1000},  // inside
        {0x1000, 0x5000, 0x0, 0x2000, 0, 0x1000},     // over the block's start
        {0x1000, 0x5000, 0x4000, 0x8000, 0x3000, 0x1000},  // over its end
        {0x1000, 0x5000, 0x5000, 0x1000, -1, 0},      // just after
        {0x1000, 0x5000, 0x0, 0x1000, -1, 0},         // just before
        {0x1000, 0x5000, 0x0, 0x10000, 0, 0x4000},    // around
    };
    for (const Case &c : cases) {
        GuestPhysBlock b;
        b.target_start = c.start;
        b.target_end = c.end;
        EXPECT_EQ(dump_filtered_memblock_start(&b, c.begin, c.length), c.want_start)
            << c.begin << "+" << c.length;
        EXPECT_EQ(dump_filtered_memblock_size(&b, c.begin, c.length), c.want_size)
            << c.begin << "+" << c.length;
    }
}

namespace
{

// One class's header sizes and layout; returns the second PT_LOAD's offset.
template <typename Ehdr, typename Phdr, typename Shdr>
uint64_t check_elf_layout(const std::vector<uint8_t> &core)
{
    Ehdr eh = get<Ehdr>(core, 0);
    EXPECT_EQ(eh.e_ehsize, sizeof(Ehdr));
    EXPECT_EQ(eh.e_phentsize, sizeof(Phdr));
    EXPECT_EQ(eh.e_shentsize, sizeof(Shdr));
    EXPECT_EQ(eh.e_shoff, sizeof(Ehdr));
    EXPECT_EQ(eh.e_phnum, 3);
    EXPECT_EQ(eh.e_phoff, sizeof(Ehdr) + 2 * sizeof(Shdr));
    // The notes follow the program headers.
    EXPECT_EQ(get<Phdr>(core, eh.e_phoff).p_offset, eh.e_phoff + 3 * sizeof(Phdr));
    return get<Phdr>(core, eh.e_phoff + 2 * sizeof(Phdr)).p_offset;
}

} // namespace

TEST(DumpElfTest, BothClassesAndTheirHeaderSizes)
{
    ensure_board();
    for (int cls : {DUMP_ELF_CLASS32, DUMP_ELF_CLASS64}) {
        SyntheticDump d({{0, 0x2000}, {0x10000, 0x1000}}, cls);
        d.memory[1][5] = 0xab;
        std::string path = temp_path("dump-class");
        ASSERT_EQ(d.write(path, false), "");
        std::vector<uint8_t> core = read_file(path);
        EXPECT_EQ(core[EI_CLASS], cls);
        uint64_t offset1 = cls == DUMP_ELF_CLASS64
                               ? check_elf_layout<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(core)
                               : check_elf_layout<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(core);
        // The second block's bytes follow the first block's.
        ASSERT_LT(offset1 + 5, core.size());
        EXPECT_EQ(core[offset1 + 5], 0xab);
        unlink(path.c_str());
    }
}

TEST(DumpElfTest, ManyMappingsPutTheCountInSectionHeaderZero)
{
    ensure_board();
    SyntheticDump d({{0, 0x1000}}, DUMP_ELF_CLASS32);
    memory_mapping_list_free(&d.s->list);
    // 65535 mappings with gaps between them: nothing merges.
    for (unsigned i = 0; i < 65535; i++) {
        memory_mapping_list_add_merge_sorted(&d.s->list, hwaddr(i) * 0x2000,
                                             0x100000 + hwaddr(i) * 0x2000, 0x1000);
    }
    ASSERT_EQ(d.s->list.num, 65535u);
    std::string path = temp_path("dump-many");
    ASSERT_EQ(d.write(path, false), "");
    std::vector<uint8_t> core = read_file(path);
    Elf32_Ehdr eh = get<Elf32_Ehdr>(core, 0);
    EXPECT_EQ(eh.e_phnum, PN_XNUM);
    Elf32_Shdr sh0 = get<Elf32_Shdr>(core, eh.e_shoff);
    EXPECT_EQ(sh0.sh_info, 65536u);
    Elf32_Shdr str = get<Elf32_Shdr>(core, eh.e_shoff + sizeof(Elf32_Shdr));
    EXPECT_EQ(str.sh_type, SHT_STRTAB);
    EXPECT_EQ(str.sh_size, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(core.data() + str.sh_offset + 1)),
              ".shstrtab");
    unlink(path.c_str());
}

TEST(DumpNoCpuTest, NoCpuIsNoTarget)
{
    // No board, no vCPU: only RAM.  In a process of its own, since the
    // main loop and the memory it sets up here would be set up again by
    // the board of a later test.
    in_a_fresh_process([] {
        MemoryTest::prepare_machine();
        zuvo_init_main_loop(&error_abort);
        bzl_lock();
        machine_memory_init();
        MemoryRegion *ram = g_new0(MemoryRegion, 1);
        memory_region_init_ram(ram, nullptr, "nocpu-ram", 0x10000, &error_abort);
        memory_region_add_subregion(get_system_memory(), 0, ram);
        std::string path = temp_path("dump-nocpu");
        EXPECT_EQ(dump_cmd(false, "file:" + path),
                  "dumping guest memory is not supported on this target");
        unlink(path.c_str());
        bzl_unlock();
    });
}

TEST(X86DumpTest, NoteSizesAndTheCoreNote)
{
    ensure_board();
    EXPECT_EQ(x86_get_note_size(DUMP_ELF_CLASS32, DUMP_ELF_MACHINE_386, 2), 1248);
    EXPECT_EQ(x86_get_note_size(DUMP_ELF_CLASS64, 62, 2), 960);
    X86CPU *cpu = first_x86_cpu();
    CPUX86State *env = &cpu->env;
    env->regs[R_EAX] = 0x11111111;
    env->regs[R_EBX] = 0x22222222;
    env->regs[R_ESP] = 0x33333333;
    env->eip = 0xc0123456;
    env->segs[R_CS].selector = 0x60;
    env->segs[R_SS].selector = 0x68;
    env->segs[R_GS].base = 0xdeadb000;
    env->cr[3] = 0x1234000;
    static std::vector<uint8_t> out;
    auto capture = [](const void *buf, size_t size, void *) {
        const uint8_t *p = static_cast<const uint8_t *>(buf);
        out.insert(out.end(), p, p + size);
        return 0;
    };
    out.clear();
    ASSERT_EQ(x86_cpu_write_elf32_note(capture, CPU(cpu), 3, dump_state_get()), 0);
    ASSERT_EQ(out.size(), 164u);
    EXPECT_EQ(get<uint32_t>(out, 0), 5u);
    EXPECT_EQ(get<uint32_t>(out, 4), 144u);
    EXPECT_EQ(get<uint32_t>(out, 8), uint32_t(NT_PRSTATUS));
    EXPECT_EQ(memcmp(out.data() + 12, "CORE\0\0\0\0", 8), 0);
    const size_t d = 20;
    EXPECT_EQ(get<uint32_t>(out, d + 24), 3u);
    EXPECT_EQ(get<uint32_t>(out, d + 72), 0x22222222u);   // EBX first
    EXPECT_EQ(get<uint32_t>(out, d + 96), 0x11111111u);   // EAX last
    EXPECT_EQ(get<uint32_t>(out, d + 120), 0xc0123456u);  // EIP
    EXPECT_EQ(get<uint16_t>(out, d + 124), 0x60);
    EXPECT_EQ(get<uint32_t>(out, d + 132), 0x33333333u);
    EXPECT_EQ(get<uint16_t>(out, d + 136), 0x68);

    out.clear();
    ASSERT_EQ(x86_cpu_write_elf32_zuvonote(capture, CPU(cpu), dump_state_get()), 0);
    ASSERT_EQ(out.size(), 460u);
    EXPECT_EQ(memcmp(out.data() + 12, "ZUVO\0\0\0\0", 8), 0);
    EXPECT_EQ(get<uint32_t>(out, d + 0), 1u);
    EXPECT_EQ(get<uint32_t>(out, d + 4), 440u);
    EXPECT_EQ(get<uint64_t>(out, d + 8), 0x11111111u);   // rax
    EXPECT_EQ(get<uint64_t>(out, d + 8 + 6 * 8), 0x33333333u);  // rsp
    EXPECT_EQ(get<uint64_t>(out, d + 136), 0xc0123456u);
    EXPECT_EQ(get<uint32_t>(out, d + 152), 0x60u);  // cs selector
    EXPECT_EQ(get<uint64_t>(out, d + 152 + 4 * 24 + 16), 0xdeadb000u);  // gs base
    EXPECT_EQ(get<uint64_t>(out, d + 392 + 3 * 8), 0x1234000u);  // cr3

    // A write function that refuses gives -1.
    auto refuse = [](const void *, size_t, void *) { return -1; };
    EXPECT_EQ(x86_cpu_write_elf32_note(refuse, CPU(cpu), 1, dump_state_get()), -1);

    // Class 64 only when a block ends above 4 GiB.
    for (auto [end, cls] : {std::pair<hwaddr, int>{0x100000000ULL, DUMP_ELF_CLASS32},
                            {0x100001000ULL, DUMP_ELF_CLASS64}}) {
        GuestPhysBlockList list;
        guest_phys_blocks_init(&list);
        GuestPhysBlock b;
        b.target_start = 0xfffff000;
        b.target_end = end;
        ZTAILQ_INSERT_TAIL(&list.head, &b, next);
        ArchDumpInfo info;
        x86_get_dump_info(&info, &list);
        EXPECT_EQ(info.d_class, cls);
        EXPECT_EQ(info.d_machine, EM_386);
        EXPECT_EQ(info.d_endian, DUMP_ELF_LITTLE_ENDIAN);
    }
}

namespace
{

struct Triple {
    hwaddr phys, virt, len;
    bool operator==(const Triple &) const = default;
};

std::vector<Triple> walk(CPUState *cs)
{
    MemoryMappingList list;
    memory_mapping_list_init(&list);
    EXPECT_TRUE(x86_cpu_get_memory_mapping(cs, &list, nullptr));
    std::vector<Triple> v;
    MemoryMapping *m;
    ZTAILQ_FOREACH(m, &list.head, next) {
        v.push_back({m->phys_addr, m->virt_addr, m->length});
    }
    memory_mapping_list_free(&list);
    return v;
}

void zero_tables(hwaddr at, size_t size)
{
    std::vector<uint8_t> z(size, 0);
    physical_memory_write(at, z.data(), size);
}

void put_entry32(hwaddr at, uint32_t v)
{
    physical_memory_write(at, &v, 4);
}

void put_entry64(hwaddr at, uint64_t v)
{
    physical_memory_write(at, &v, 8);
}

} // namespace

TEST(X86DumpTest, PageTableWalks)
{
    ensure_board();
    X86CPU *cpu = first_x86_cpu();
    CPUX86State *env = &cpu->env;
    CPUState *cs = CPU(cpu);
    constexpr hwaddr kTables = 0x200000;
    // RAM above 4 GiB, where PSE-36 entries point.
    MemoryRegion *high = g_new0(MemoryRegion, 1);
    memory_region_init_ram(high, nullptr, "dump-high-ram", 0x400000, &error_abort);
    memory_region_add_subregion(get_system_memory(), 0x100400000ULL, high);
    // It goes again however the test ends: RAM above 4 GiB makes every later
    // dump of the shared board an ELF64 one.
    struct HighRam {
        MemoryRegion *mr;
        ~HighRam()
        {
            memory_region_del_subregion(get_system_memory(), mr);
            object_unparent(OBJECT(mr));
        }
    } high_ram{high};
    env->cr[0] &= ~CR0_PG_MASK;
    EXPECT_TRUE(walk(cs).empty());

    // Non-PAE with PSE: 4 MiB pages, PSE-36 bits, and one 4 KiB table.
    zero_tables(kTables, 0x3000);
    put_entry32(kTables + 0x300 * 4, 0x00400083);
    put_entry32(kTables + 0x301 * 4, 0x00402083);
    put_entry32(kTables + 1 * 4, kTables + 0x1000 + 0x7);
    put_entry32(kTables + 0x1000 + 0 * 4, 0x00500007);
    put_entry32(kTables + 0x1000 + 1 * 4, 0x00501007);  // continues the one before
    put_entry32(kTables + 0x1000 + 5 * 4, 0x00700005);
    put_entry32(kTables + 0x1000 + 6 * 4, 0x00800004);  // not present
    env->cr[3] = kTables;
    env->cr[4] = CR4_PSE_MASK;
    env->cr[0] |= CR0_PG_MASK | CR0_PE_MASK;
    env->hflags &= ~HF_SMM_MASK;
    env->a20_mask = ~0;
    const std::vector<Triple> pse = {
        {0x00400000, 0xC0000000, 0x400000},
        {0x00500000, 0x00400000, 0x2000},
        {0x00700000, 0x00405000, 0x1000},
        {0x100400000ULL, 0xC0400000, 0x400000},
    };
    std::vector<Triple> got = walk(cs);
    EXPECT_EQ(got, pse);

    // Without CR4.PSE the large bit means nothing: the entry is a table.
    env->cr[4] = 0;
    got = walk(cs);
    EXPECT_TRUE(std::find(got.begin(), got.end(), pse[0]) == got.end());

    // A20 masked: the directory at 0x300000 would be read at 0x200000 ...
    zero_tables(0x300000, 0x1000);
    env->cr[3] = 0x300000;
    env->cr[4] = CR4_PSE_MASK;
    env->a20_mask = ~(1 << 20);
    EXPECT_EQ(walk(cs), pse);
    // ... but not in SMM.
    env->hflags |= HF_SMM_MASK;
    EXPECT_TRUE(walk(cs).empty());
    env->hflags &= ~HF_SMM_MASK;
    env->a20_mask = ~0;

    // PAE: a 2 MiB page with NX set and a 4 KiB table.
    zero_tables(kTables, 0x4000);
    put_entry64(kTables + 3 * 8, kTables + 0x1000 + 1);
    put_entry64(kTables + 0x1000 + 0 * 8, 0x8000000000600083ULL);
    put_entry64(kTables + 0x1000 + 1 * 8, kTables + 0x2000 + 7);
    put_entry64(kTables + 0x2000 + 2 * 8, 0x8000000000903003ULL);
    env->cr[3] = kTables;
    env->cr[4] = CR4_PAE_MASK;
    const std::vector<Triple> pae = {
        {0x00600000, 0xC0000000, 0x200000},
        {0x00903000, 0xC0202000, 0x1000},
    };
    EXPECT_EQ(walk(cs), pae);

    // The guest's worst: every directory entry names one table whose
    // entries scatter over RAM, a million pages that continue nothing.  The
    // walk lists them all (sorted, once each) without taking quadratic time.
    zero_tables(kTables, 0x2000);
    for (unsigned i = 0; i < 1024; i++) {
        put_entry32(kTables + i * 4, kTables + 0x1000 + 0x7);
        put_entry32(kTables + 0x1000 + i * 4, uint32_t(((i * 613) % 1024) * 0x2000 + 0x7));
    }
    env->cr[4] = 0;
    got = walk(cs);
    EXPECT_EQ(got.size(), 1024u * 1024);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const Triple &a, const Triple &b) {
        return a.phys < b.phys;
    }));
    env->cr[0] &= ~CR0_PG_MASK;
}

namespace
{

// A raw kdump file read back: header fields, the bitmap and each frame's
// bytes through its descriptor.
struct KdumpFile {
    std::vector<uint8_t> f;
    bool wide;
    uint32_t block_size, sub_hdr_size, bitmap_blocks, status;
    uint64_t offset_vmcoreinfo, size_vmcoreinfo, offset_note, note_size, max_mapnr;
    explicit KdumpFile(const std::string &path, bool wide_) : f(read_file(path)), wide(wide_)
    {
        EXPECT_EQ(memcmp(f.data(), "KDUMP   ", 8), 0);
        EXPECT_EQ(get<uint32_t>(f, 8), 6u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.data() + 12 + 4 * 65)), "Unknown");
        size_t b = wide ? 424 : 412;
        status = get<uint32_t>(f, b);
        block_size = get<uint32_t>(f, b + 4);
        sub_hdr_size = get<uint32_t>(f, b + 8);
        bitmap_blocks = get<uint32_t>(f, b + 12);
        size_t k = block_size;
        if (wide) {
            offset_vmcoreinfo = get<uint64_t>(f, k + 32);
            size_vmcoreinfo = get<uint64_t>(f, k + 40);
            offset_note = get<uint64_t>(f, k + 48);
            note_size = get<uint64_t>(f, k + 56);
            max_mapnr = get<uint64_t>(f, k + 96);
        } else {
            offset_vmcoreinfo = get<uint64_t>(f, k + 20);
            size_vmcoreinfo = get<uint32_t>(f, k + 28);
            offset_note = get<uint64_t>(f, k + 32);
            note_size = get<uint32_t>(f, k + 40);
            max_mapnr = get<uint64_t>(f, k + 72);
        }
    }
    uint64_t bitmap_offset() const
    {
        return uint64_t(block_size) * (1 + sub_hdr_size);
    }
    uint64_t page_offset() const
    {
        return uint64_t(block_size) * (1 + sub_hdr_size + bitmap_blocks);
    }
    bool dumped(uint64_t pfn) const
    {
        return f[bitmap_offset() + pfn / 8] & (1 << (pfn % 8));
    }
    struct Desc {
        uint64_t offset;
        uint32_t size, flags;
    };
    std::vector<Desc> descs() const
    {
        std::vector<Desc> v;
        for (uint64_t pfn = 0; pfn < max_mapnr; pfn++) {
            if (dumped(pfn)) {
                size_t at = page_offset() + v.size() * 24;
                v.push_back({get<uint64_t>(f, at), get<uint32_t>(f, at + 8),
                             get<uint32_t>(f, at + 12)});
            }
        }
        return v;
    }
    std::vector<uint8_t> page(const Desc &d) const
    {
        std::vector<uint8_t> out(block_size);
        if (d.flags & 1) {
            uLongf len = block_size;
            EXPECT_EQ(uncompress(out.data(), &len, f.data() + d.offset, d.size), Z_OK);
            EXPECT_EQ(len, block_size);
        } else {
            EXPECT_EQ(d.size, block_size);
            memcpy(out.data(), f.data() + d.offset, block_size);
        }
        return out;
    }
};

} // namespace

TEST(KdumpTest, LayoutOfBothClassesAndThePagesReadBack)
{
    ensure_board();
    for (int cls : {DUMP_ELF_CLASS32, DUMP_ELF_CLASS64}) {
        // 16 frames, a hole of 16, 8 more: 24 frames dumped.
        SyntheticDump d({{0, 0x10000}, {0x20000, 0x8000}}, cls);
        // Frame 1 compresses; frame 2 is noise that does not.
        memset(d.memory[0].data() + 0x1000, 'z', 0x1000);
        uint32_t x = 12345;
        for (size_t i = 0; i < 0x1000; i++) {
            x = x * 1103515245 + 12345;
            d.memory[0][0x2000 + i] = uint8_t(x >> 23);
        }
        d.memory[1][0x7fff] = 1;  // the last frame
        std::string path = temp_path("dump-kdump");
        ASSERT_EQ(d.write(path, true), "");
        KdumpFile k(path, cls == DUMP_ELF_CLASS64);
        uint64_t sub = cls == DUMP_ELF_CLASS64 ? 104 : 80;
        EXPECT_EQ(k.status, 1u);
        EXPECT_EQ(k.block_size, 4096u);
        EXPECT_EQ(k.sub_hdr_size, DIV_ROUND_UP(sub + 624, 4096));
        EXPECT_EQ(k.bitmap_blocks, 2u);  // 40 frames need one bitmap page
        EXPECT_EQ(k.offset_note, 4096 + sub);
        EXPECT_EQ(k.note_size, 624u);
        EXPECT_EQ(k.max_mapnr, 40u);
        EXPECT_EQ(k.offset_vmcoreinfo, 0u);
        // The second bitmap is the first's copy.
        EXPECT_EQ(memcmp(k.f.data() + k.bitmap_offset(), k.f.data() + k.bitmap_offset() + 4096, 4096),
                  0);
        std::vector<KdumpFile::Desc> descs = k.descs();
        ASSERT_EQ(descs.size(), 24u);
        uint64_t zero_page = k.page_offset() + 24 * 24;
        EXPECT_EQ(descs[0].offset, zero_page);
        EXPECT_EQ(descs[1].flags, 1u);
        EXPECT_LT(descs[1].size, 4096u);
        EXPECT_EQ(descs[2].flags, 0u);
        EXPECT_EQ(descs[2].size, 4096u);
        for (size_t i = 0; i < 24; i++) {
            const uint8_t *want = i < 16 ? d.memory[0].data() + i * 4096
                                         : d.memory[1].data() + (i - 16) * 4096;
            EXPECT_EQ(k.page(descs[i]), std::vector<uint8_t>(want, want + 4096)) << i;
        }
        unlink(path.c_str());
    }
}

TEST(KdumpTest, AnAllZeroGuestHasOneDataPageAndTheNoteNameDecides)
{
    ensure_board();
    for (const char *name : {"VMCOREINFO", "VMCOREINFX"}) {
        SyntheticDump d({{0, 0x8000000}}, DUMP_ELF_CLASS32);  // 32768 frames
        // A guest note: "NAME\0" and a 5-byte descriptor.
        std::vector<uint8_t> note(12 + 12 + 8, 0);
        uint32_t hdr[3] = {11, 5, 0};
        memcpy(note.data(), hdr, 12);
        memcpy(note.data() + 12, name, 11);
        memcpy(note.data() + 24, "OSREL", 5);
        d.s->guest_note = static_cast<uint8_t *>(g_memdup2(note.data(), note.size()));
        d.s->guest_note_size = note.size();
        d.s->note_size += ssize_t(note.size());
        std::string path = temp_path("dump-zero");
        ASSERT_EQ(d.write(path, true), "");
        KdumpFile k(path, false);
        EXPECT_EQ(k.bitmap_blocks, 2u);
        std::vector<KdumpFile::Desc> descs = k.descs();
        ASSERT_EQ(descs.size(), 32768u);
        uint64_t zero_page = k.page_offset() + 32768 * 24;
        for (const KdumpFile::Desc &dd : descs) {
            ASSERT_EQ(dd.offset, zero_page);
            ASSERT_EQ(dd.size, 4096u);
        }
        EXPECT_EQ(k.f.size(), zero_page + 4096);
        // The guest note is the last note either way.
        EXPECT_EQ(memcmp(k.f.data() + k.offset_note + 624, note.data(), note.size()), 0);
        if (strcmp(name, "VMCOREINFO") == 0) {
            EXPECT_EQ(k.offset_vmcoreinfo, k.offset_note + 624 + 24);
            EXPECT_EQ(k.size_vmcoreinfo, 5u);
            EXPECT_EQ(memcmp(k.f.data() + k.offset_vmcoreinfo, "OSREL", 5), 0);
        } else {
            EXPECT_EQ(k.offset_vmcoreinfo, 0u);
            EXPECT_EQ(k.size_vmcoreinfo, 0u);
        }
        unlink(path.c_str());
    }
}

namespace
{

// Moves LEN bytes between DATA and the fw_cfg file NAME as a guest does: a
// DMA descriptor in guest RAM, its address written to the DMA register.
void fw_cfg_dma(const char *name, void *data, uint32_t len, bool write)
{
    FWCfgState *fw = fw_cfg_find();
    ASSERT_NE(fw, nullptr);
    uint16_t select = 0;
    for (uint32_t i = 0; i < GUINT32_FROM_BE(fw->files->count); i++) {
        if (strcmp(fw->files->f[i].name, name) == 0) {
            select = GUINT16_FROM_BE(fw->files->f[i].select);
        }
    }
    ASSERT_NE(select, 0) << name;
    constexpr hwaddr kDesc = 0x80000;
    constexpr hwaddr kData = 0x81000;
    if (write) {
        physical_memory_write(kData, data, len);
    }
    FWCfgDmaAccess access;
    access.control = GUINT32_TO_BE((uint32_t(select) << 16) | FW_CFG_DMA_CTL_SELECT |
                                   (write ? FW_CFG_DMA_CTL_WRITE : FW_CFG_DMA_CTL_READ));
    access.length = GUINT32_TO_BE(len);
    access.address = GUINT64_TO_BE(kData);
    physical_memory_write(kDesc, &access, sizeof(access));
    uint32_t hi = 0;
    uint32_t lo = GUINT32_TO_BE(uint32_t(kDesc));
    address_space_write(&address_space_io, 0x514, MEMTXATTRS_UNSPECIFIED, &hi, 4);
    address_space_write(&address_space_io, 0x518, MEMTXATTRS_UNSPECIFIED, &lo, 4);
    physical_memory_read(kDesc, &access, sizeof(access));
    EXPECT_EQ(GUINT32_FROM_BE(access.control), 0u) << "the DMA transfer failed";
    if (!write) {
        physical_memory_read(kData, data, len);
    }
}

void fw_cfg_dma_write(const char *name, const void *data, uint32_t len)
{
    fw_cfg_dma(name, const_cast<void *>(data), len, true);
}

uint32_t dumped_note_size()
{
    std::string path = temp_path("dump-note");
    EXPECT_EQ(dump_cmd(false, "file:" + path, true, 0, true, 0x1000), "");
    std::vector<uint8_t> core = read_file(path);
    unlink(path.c_str());
    Elf32_Ehdr eh = get<Elf32_Ehdr>(core, 0);
    return get<Elf32_Phdr>(core, eh.e_phoff).p_filesz;
}

} // namespace

TEST(VmcoreinfoTest, GuestWritesResetsAndTheNoteInTheDump)
{
    ensure_board();
    Error *err = nullptr;
    // The machine is complete: the device is refused as a hot-plugged one.
    DeviceState *late = zdev_new(TYPE_VMCOREINFO);
    EXPECT_FALSE(zdev_realize_and_unref(late, nullptr, &err));
    EXPECT_EQ(error_text(err), "Device 'vmcoreinfo' does not support hotplugging");
    // The rest stands in for "-device vmcoreinfo" at start-up.
    DEVICE_CLASS(object_class_by_name(TYPE_VMCOREINFO))->hotpluggable = true;
    DeviceState *dev = zdev_new(TYPE_VMCOREINFO);
    bool realized = zdev_realize_and_unref(dev, nullptr, &err);
    ASSERT_TRUE(realized) << error_text(err);
    VMCoreInfoState *s = vmcoreinfo_find();
    ASSERT_EQ(s, VMCOREINFO(dev));
    EXPECT_EQ(s->vmcoreinfo.host_format, 1);
    EXPECT_FALSE(s->has_vmcoreinfo);

    // A second device is refused.
    DeviceState *two = zdev_new(TYPE_VMCOREINFO);
    EXPECT_FALSE(zdev_realize_and_unref(two, nullptr, &err));
    EXPECT_EQ(error_text(err), "at most one vmcoreinfo device is permitted");

    // The note: "VMCOREINFO" and a descriptor, at 0x90000.
    constexpr hwaddr kNote = 0x90000;
    const char desc[] = "OSRELEASE=6.1.0\n";
    std::vector<uint8_t> note(12 + 12 + ROUND_UP(sizeof(desc) - 1, 4), 0);
    uint32_t hdr[3] = {11, uint32_t(sizeof(desc) - 1), 0};
    memcpy(note.data(), hdr, 12);
    memcpy(note.data() + 12, "VMCOREINFO", 11);
    memcpy(note.data() + 24, desc, sizeof(desc) - 1);
    physical_memory_write(kNote, note.data(), note.size());

    struct Case {
        uint16_t guest_format;
        uint32_t size;
        uint64_t paddr;
        uint32_t len;  // bytes written
        bool has;
        uint32_t note_bytes;  // in the dump
    };
    const Case cases[] = {
        {1, uint32_t(note.size()), kNote, 16, true, 624 + uint32_t(note.size())},
        {0, uint32_t(note.size()), kNote, 16, false, 624},
        {1, uint32_t(note.size()), kNote, 8, false, 624},
        // Sound device, unsound location: warned, left out, nothing read.
        {1, uint32_t(note.size()), kRamSize - 8, 16, true, 624},
        {1, uint32_t(note.size()), 0xfffffffffffffff0ULL, 16, true, 624},
        {1, 0xffffffffu, kNote, 16, true, 624},
        {1, 8, kNote, 16, true, 624},
        {2, uint32_t(note.size()), kNote, 16, true, 624},
    };
    for (const Case &c : cases) {
        s->has_vmcoreinfo = false;
        FWCfgVMCoreInfo info = {1, c.guest_format, c.size, c.paddr};
        fw_cfg_dma_write(VMCOREINFO_FW_CFG_FILE, &info, c.len);
        EXPECT_EQ(s->has_vmcoreinfo, c.has) << c.paddr;
        EXPECT_EQ(dumped_note_size(), c.note_bytes) << c.paddr << " " << c.size;
    }
    // A note header that claims more than the note holds is left out.
    uint32_t big[2] = {11, 4096};
    physical_memory_write(kNote, big, 8);
    FWCfgVMCoreInfo info = {1, 1, uint32_t(note.size()), kNote};
    fw_cfg_dma_write(VMCOREINFO_FW_CFG_FILE, &info, 16);
    EXPECT_EQ(dumped_note_size(), 624u);

    // Reset clears what the guest said.
    device_cold_reset(dev);
    EXPECT_FALSE(s->has_vmcoreinfo);
    EXPECT_EQ(s->vmcoreinfo.guest_format, 0);
    EXPECT_EQ(s->vmcoreinfo.host_format, 1);
    EXPECT_EQ(s->vmcoreinfo.paddr, 0u);
}

TEST(HardwareInfoTest, RecordsAccumulateInTheFile)
{
    ensure_board();
    const uint8_t bridge[3] = {1, 2, 3};
    const uint8_t vars[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    hardware_info_register(HardwareInfoTypeHostBridge, bridge, sizeof(bridge));
    hardware_info_register(HardwareInfoZuvoUefiVars, vars, sizeof(vars));
    std::vector<uint8_t> want;
    for (auto [type, data, size] : {std::tuple<uint64_t, const uint8_t *, uint64_t>{1, bridge, 3},
                                    {2, vars, 9}}) {
        uint64_t hdr[2] = {type, size};
        const uint8_t *h = reinterpret_cast<const uint8_t *>(hdr);
        want.insert(want.end(), h, h + 16);
        want.insert(want.end(), data, data + size);
    }
    std::vector<uint8_t> got(want.size(), 0xee);
    fw_cfg_dma(HARDWARE_INFO_FW_CFG_FILE, got.data(), uint32_t(got.size()), false);
    EXPECT_EQ(got, want);
    FWCfgState *fw = fw_cfg_find();
    for (uint32_t i = 0; i < GUINT32_FROM_BE(fw->files->count); i++) {
        if (strcmp(fw->files->f[i].name, HARDWARE_INFO_FW_CFG_FILE) == 0) {
            EXPECT_EQ(GUINT32_FROM_BE(fw->files->f[i].size), want.size());
        }
    }
}

TEST(FirmwareLogTest, TheRingGivesTheNewestBytes)
{
    struct Case {
        uint64_t head, tail, max;
        int n;
        FirmwareLogPiece want[2];
    };
    const Case cases[] = {
        {100, 300, 1 * MiB, 1, {{100, 200}}},
        {100, 300, 50, 1, {{250, 50}}},
        {3000, 100, 1000, 2, {{3196, 900}, {0, 100}}},
        {3000, 100, 50, 1, {{50, 50}}},
        {3000, 100, 1 * MiB, 2, {{3000, 1096}, {0, 100}}},
        {300, 300, 1 * MiB, 0, {}},
        {4096, 0, 1 * MiB, 0, {}},
        {4097, 0, 1 * MiB, -1, {}},
        {0, 4097, 1 * MiB, -1, {}},
    };
    for (const Case &c : cases) {
        FirmwareLogPiece got[2] = {};
        int n = firmware_log_pieces(c.head, c.tail, 4096, c.max, got);
        ASSERT_EQ(n, c.n) << c.head << " " << c.tail << " " << c.max;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(got[i].offset, c.want[i].offset) << c.head << " " << c.tail;
            EXPECT_EQ(got[i].length, c.want[i].length) << c.head << " " << c.tail;
        }
    }
    // On this target the command answers the same whatever the size limit.
    Error *err = nullptr;
    EXPECT_EQ(zmp_query_firmware_log(false, 0, &err), nullptr);
    EXPECT_EQ(error_text(err), "firmware log buffer not found");
    EXPECT_EQ(zmp_query_firmware_log(true, 1 * MiB, &err), nullptr);
    EXPECT_EQ(error_text(err), "firmware log buffer not found");
    EXPECT_EQ(zmp_query_firmware_log(true, 1 * MiB + 1, &err), nullptr);
    EXPECT_EQ(error_text(err), "parameter 'max-size' exceeds 1MiB");
}
