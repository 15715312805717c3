// "dump-guest-memory": the guest's RAM, the vCPUs' registers and the guest
// kernel's own note written as an ELF core file (here) or in the
// kdump-compressed layout (dump-kdump.cc), in the command or on a thread of
// its own (a management command's dump writes from a thread too, answering
// when it ends, so that a slow reader holds no monitor).  The machine stays
// stopped and migration blocked while a dump runs.  The guest note's
// location comes from the guest (the vmcoreinfo device): it is checked
// against guest RAM before a byte is read.
#include "util/osdep.h"
#include "dump/dump-internal.h"
#include "hw/core/cpu.h"
#include "hw/misc/vmcoreinfo.h"
#include "migration/vmstate-ram.h"
#include "monitor/monitor.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/osdep-host.h"
#include "zapi/zapi-commands-dump.h"
#include "zapi/zapi-events-dump.h"

#include <elf.h>
#include <functional>
#include <initializer_list>
#include <vector>

namespace
{

// The one dump state shared by the command, the writer threads and the queries. Outside dump_init
// and the writers, its atomics (status, total_size, written_size) are the fields a query reads, so
// progress can be asked for while a writer thread is busy. The single object is also why a second
// dump is refused while the status is active.
DumpState dump_state_global;
// Text is put in by dump_start before the machine is stopped, and the blocker is withdrawn at the
// end of dump_cleanup, so it spans preparation, writing and restart.
Error *dump_migration_blocker;

CPUState *dump_first_cpu()
{
    return ZTAILQ_FIRST(&cpus_queue);
}

// A zero length stands for "no filter"; dump_init refuses a zero length given as a filter so that
// the two cases cannot be confused.
bool dump_has_filter(const DumpState *s)
{
    return s->filter_area_length > 0;
}

bool dump_is_64bit(const DumpState *s)
{
    return s->dump_info.d_class == DUMP_ELF_CLASS64;
}

// The state back to its empty form; the atomics keep their objects.
void dump_state_clear(DumpState *s)
{
    // These assignments drop pointers without freeing them, so a finished dump must have gone
    // through dump_cleanup first. The status is left to the caller; dump_init sets it right after.
    s->guest_phys_blocks = {};
    s->dump_info = {};
    s->list = {};
    s->resume = s->detached = s->kdump_raw = false;
    s->memory_offset = 0;
    s->fd = -1;
    s->filter_area_begin = s->filter_area_length = 0;
    s->phdr_num = s->shdr_num = 0;
    s->note_size = 0;
    s->shdr_offset = s->phdr_offset = s->section_offset = s->note_offset = 0;
    s->elf_section_hdrs = s->elf_section_data = nullptr;
    s->elf_section_data_size = 0;
    s->string_table_buf = nullptr;
    s->note_buf = nullptr;
    s->note_buf_offset = 0;
    s->nr_cpus = 0;
    s->max_mapnr = 0;
    s->len_dump_bitmap = 0;
    s->offset_dump_bitmap = s->offset_page = s->num_dumpable = 0;
    s->flag_compress = 0;
    s->has_format = false;
    s->format = DUMP_GUEST_MEMORY_FORMAT_ELF;
    s->dump_thread = {};
    s->total_size.store(0);
    s->written_size.store(0);
    s->guest_note = nullptr;
    s->guest_note_size = 0;
    guest_phys_blocks_init(&s->guest_phys_blocks);
    memory_mapping_list_init(&s->list);
}

// Shared end of every dump that reached dump_init, whether it was written, failed in writing or
// failed in preparation. It tolerates a half-prepared state: each piece is released only if
// present. The status and the two byte counters are not touched, so a query made afterwards still
// reports the last dump's figures.
void dump_cleanup(DumpState *s)
{
    // The architecture hook gets the whole state, so it runs before the block list, the mappings
    // and the buffers are freed.
    if (s->dump_info.arch_cleanup_fn) {
        s->dump_info.arch_cleanup_fn(s);
    }
    guest_phys_blocks_free(&s->guest_phys_blocks);
    memory_mapping_list_free(&s->list);
    if (s->fd != -1) {
        close(s->fd);
        s->fd = -1;
    }
    g_free(s->guest_note);
    s->guest_note = nullptr;
    if (s->string_table_buf) {
        g_array_unref(s->string_table_buf);
        s->string_table_buf = nullptr;
    }
    g_free(s->note_buf);
    s->note_buf = nullptr;
    // Restarts the machine only if dump_init stopped it; a guest that was already paused stays
    // paused. The lock is taken here only when detached is set, because vm_start needs it and the
    // other callers hold it already. dump_thread clears the flag after locking, so that the lock
    // is not taken twice.
    if (s->resume) {
        if (s->detached) {
            bzl_lock();
        }
        vm_start();
        if (s->detached) {
            bzl_unlock();
        }
        s->resume = false;
    }
    migrate_del_blocker(&dump_migration_blocker);
}

// Adapter that lets the note writers, which know only a callback and an opaque pointer, append to
// the dump file. OPAQUE must be the DumpState.
int fd_write_vmcore(const void *buf, size_t size, void *opaque)
{
    return dump_write_fd(static_cast<DumpState *>(opaque), buf, size);
}

// ---- ELF pieces ----------------------------------------------------------------

// V in the dump's byte order, for a field of V's width.
template <class T> T to_dump(const DumpState *s, T v)
{
    // The field's width selects the conversion at compile time, so one template body serves both
    // ELF classes, whose offset and size fields are 4 or 8 bytes wide. A field of another width
    // fails to compile.
    if constexpr (sizeof(T) == 2) {
        return T(cpu_to_dump16(s, uint16_t(v)));
    } else if constexpr (sizeof(T) == 4) {
        return T(cpu_to_dump32(s, uint32_t(v)));
    } else {
        static_assert(sizeof(T) == 8);
        return T(cpu_to_dump64(s, uint64_t(v)));
    }
}

// The ELF header, section headers and program headers of either class:
// EHDR, PHDR and SHDR are that class's records.
template <class Ehdr, class Phdr, class Shdr> int put_elf_header(DumpState *s)
{
    Ehdr eh = {};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = uint8_t(s->dump_info.d_class);
    eh.e_ident[EI_DATA] = uint8_t(s->dump_info.d_endian);
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = to_dump(s, decltype(eh.e_type)(ET_CORE));
    eh.e_machine = to_dump(s, decltype(eh.e_machine)(s->dump_info.d_machine));
    eh.e_version = to_dump(s, decltype(eh.e_version)(EV_CURRENT));
    eh.e_ehsize = to_dump(s, decltype(eh.e_ehsize)(sizeof(eh)));
    eh.e_phoff = to_dump(s, decltype(eh.e_phoff)(s->phdr_offset));
    eh.e_phentsize = to_dump(s, decltype(eh.e_phentsize)(sizeof(Phdr)));
    // e_phnum has 16 bits. From PN_XNUM program headers on, the field holds PN_XNUM itself and
    // readers take the real count from sh_info of section header 0, which put_elf_section_headers
    // fills under the same condition.
    eh.e_phnum = to_dump(s, decltype(eh.e_phnum)(MIN(s->phdr_num, uint32_t(PN_XNUM))));
    eh.e_shoff = to_dump(s, decltype(eh.e_shoff)(s->shdr_offset));
    eh.e_shentsize = to_dump(s, decltype(eh.e_shentsize)(sizeof(Shdr)));
    eh.e_shnum = to_dump(s, decltype(eh.e_shnum)(s->shdr_num));
    // The string table's header is the last one; with the two headers of dump_elf_layout its index
    // is 1.
    eh.e_shstrndx = to_dump(s, decltype(eh.e_shstrndx)(s->shdr_num - 1));
    return dump_write_fd(s, &eh, sizeof(eh));
}

// Besides writing the headers, this appends the section's own name to the string table, so it must
// run once per dump and before dump_end writes that table.
template <class Shdr> int put_elf_section_headers(DumpState *s)
{
    // Header 0, no architecture sections, the string table's header.
    std::vector<Shdr> sh(s->shdr_num);
    // The name's offset is the table's length before the append. dump_init leaves one zero byte in
    // the table (the empty name at offset 0), so the name lands at 1, and its 10 bytes with the
    // terminator bring the table to 11.
    uint32_t name = s->string_table_buf->len;
    const char shstrtab[] = ".shstrtab";
    g_array_append_vals(s->string_table_buf, shstrtab, sizeof(shstrtab));
    if (s->phdr_num >= PN_XNUM) {
        sh[0].sh_info = to_dump(s, decltype(sh[0].sh_info)(s->phdr_num));
    }
    Shdr &str = sh[s->shdr_num - 1];
    str.sh_name = to_dump(s, decltype(str.sh_name)(name));
    str.sh_type = to_dump(s, decltype(str.sh_type)(SHT_STRTAB));
    // The string table follows the architecture section data in the file, which is the order
    // dump_end writes them in.
    str.sh_offset =
        to_dump(s, decltype(str.sh_offset)(uint64_t(s->section_offset) + s->elf_section_data_size));
    str.sh_size = to_dump(s, decltype(str.sh_size)(s->string_table_buf->len));
    return dump_write_fd(s, sh.data(), sizeof(Shdr) * sh.size());
}

template <class Phdr>
int put_elf_phdr(DumpState *s, uint32_t type, int64_t offset, int64_t filesz, uint64_t paddr,
                 uint64_t vaddr, uint64_t memsz)
{
    Phdr ph = {};
    ph.p_type = to_dump(s, decltype(ph.p_type)(type));
    ph.p_offset = to_dump(s, decltype(ph.p_offset)(offset));
    ph.p_paddr = to_dump(s, decltype(ph.p_paddr)(paddr));
    ph.p_vaddr = to_dump(s, decltype(ph.p_vaddr)(vaddr));
    ph.p_filesz = to_dump(s, decltype(ph.p_filesz)(filesz));
    ph.p_memsz = to_dump(s, decltype(ph.p_memsz)(memsz));
    return dump_write_fd(s, &ph, sizeof(ph));
}

// The class chosen in dump_info picks the record types. At least two section headers are required:
// the empty header 0, which may have to carry the program header count, and the string table's.
void write_elf_header(DumpState *s, Error **errp)
{
    assert(s->shdr_num >= 2);
    int ret = dump_is_64bit(s) ? put_elf_header<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(s)
                               : put_elf_header<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(s);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write elf header");
    }
}

void write_elf_section_headers(DumpState *s, Error **errp)
{
    int ret = dump_is_64bit(s) ? put_elf_section_headers<Elf64_Shdr>(s)
                               : put_elf_section_headers<Elf32_Shdr>(s);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write section headers");
    }
}

void write_elf_phdr(DumpState *s, uint32_t type, int64_t offset, int64_t filesz, uint64_t paddr,
                    uint64_t vaddr, uint64_t memsz, Error **errp)
{
    int ret = dump_is_64bit(s)
                  ? put_elf_phdr<Elf64_Phdr>(s, type, offset, filesz, paddr, vaddr, memsz)
                  : put_elf_phdr<Elf32_Phdr>(s, type, offset, filesz, paddr, vaddr, memsz);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write program header table");
    }
}

// Writes one PT_LOAD per mapping. ERRP must not be null here or in the other writers that test
// *errp; dump_process and the thread functions pass the address of a local or owned error for that
// reason.
void write_elf_loads(DumpState *s, Error **errp)
{
    // One program header is the PT_NOTE that create_vmcore writes first; the rest are loads. The
    // bound keeps the number written equal to the number dump_elf_layout reserved room for, even
    // where that count was capped.
    uint32_t max_index = s->phdr_num - 1;
    uint32_t n = 0;
    MemoryMapping *m;
    ZTAILQ_FOREACH(m, &s->list.head, next) {
        if (n++ >= max_index) {
            break;
        }
        // A mapping with no bytes in the file keeps offset -1 and file size 0, while p_memsz still
        // tells its full length.
        int64_t offset = -1;
        int64_t filesz = 0;
        dump_get_offset_range(s, m->phys_addr, m->length, &offset, &filesz);
        assert(uint64_t(filesz) <= m->length);
        // Without paging information a mapping may have virtual address 0; the physical address
        // then stands in for it.
        write_elf_phdr(s, PT_LOAD, offset, filesz, m->phys_addr,
                       m->virt_addr ? m->virt_addr : m->phys_addr, m->length, errp);
        if (*errp) {
            return;
        }
    }
}

// No note is not an error: dump_read_guest_note leaves guest_note null when the guest gave none or
// gave one that was refused, and note_size was not raised for it.
void write_guest_note(DumpState *s, WriteCoreDumpFunction f, void *opaque, Error **errp)
{
    if (s->guest_note && f(s->guest_note, s->guest_note_size, opaque) < 0) {
        error_setg(errp, "dump: failed to write guest note");
    }
}

// Writes guest RAM block by block in list order, without gaps. dump_get_offset_range computes the
// offsets in the program headers by walking the same list with the same clipping, so a change to
// the order or the filter rules must be made in both.
void dump_iterate(DumpState *s, Error **errp)
{
    uint32_t page = s->dump_info.page_size;
    GuestPhysBlock *block;
    ZTAILQ_FOREACH(block, &s->guest_phys_blocks.head, next) {
        int64_t start =
            dump_filtered_memblock_start(block, s->filter_area_begin, s->filter_area_length);
        if (start == -1) {
            continue;
        }
        int64_t size =
            dump_filtered_memblock_size(block, s->filter_area_begin, s->filter_area_length);
        // Writing in pages of at most PAGE bytes lets written_size advance steadily for queries. A
        // last piece may be shorter: a size of 10000 with 4096-byte pages goes out as 4096, 4096
        // and 1808.
        for (int64_t done = 0; done < size;) {
            int64_t piece = MIN(int64_t(page), size - done);
            int ret = dump_write_fd(s, block->host_addr + start + done, size_t(piece));
            if (ret < 0) {
                error_setg_errno(errp, -ret, "dump: failed to save memory");
                return;
            }
            done += piece;
            s->written_size.fetch_add(piece);
        }
    }
}

// Writes what lies behind the memory: the architecture sections, if they have a size, then the
// string table. Having a size but no function to fill the data counts as a failure.
void dump_end(DumpState *s, Error **errp)
{
    if (s->elf_section_data_size) {
        s->elf_section_data = g_malloc0(s->elf_section_data_size);
        int ret = s->dump_info.arch_sections_write_fn
                      ? s->dump_info.arch_sections_write_fn(s,
                                                            static_cast<uint8_t *>(s->elf_section_data))
                      : -1;
        if (ret < 0) {
            error_setg(errp, "dump: failed to get arch section data");
            g_free(s->elf_section_data);
            return;
        }
        ret = dump_write_fd(s, s->elf_section_data, s->elf_section_data_size);
        g_free(s->elf_section_data);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "dump: failed to write architecture section data");
            return;
        }
    }
    int ret = dump_write_fd(s, s->string_table_buf->data, s->string_table_buf->len);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write string table data");
    }
}

// ---- Preparation ---------------------------------------------------------------

// Copies the guest's note when its location is a sound one: every value
// of the vmcoreinfo file is the guest's.
void dump_read_guest_note(DumpState *s, VMCoreInfoState *vmci)
{
    // Every refusal in this function only warns and returns: the dump goes on without the guest's
    // note.
    if (!vmci->has_vmcoreinfo) {
        warn_report("guest note is not present");
        return;
    }
    // The file is little-endian, as this host is.
    uint32_t size = vmci->vmcoreinfo.size;
    uint16_t format = vmci->vmcoreinfo.guest_format;
    uint64_t addr = vmci->vmcoreinfo.paddr;
    if (size < DUMP_GUEST_NOTE_MIN_SIZE || size > DUMP_MAX_GUEST_NOTE_SIZE) {
        warn_report("guest note size is invalid: %" PRIu32, size);
        return;
    }
    if (format != FW_CFG_VMCOREINFO_FORMAT_ELF) {
        warn_report("guest note format is unsupported: %" PRIu16, format);
        return;
    }
    // The note must lie in one block of guest RAM (blocks that continue
    // each other are one block).
    const GuestPhysBlock *home = nullptr;
    GuestPhysBlock *block;
    ZTAILQ_FOREACH(block, &s->guest_phys_blocks.head, next) {
        // The size is compared with the room left behind ADDR instead of adding it to ADDR, since
        // a huge address from the guest could make the sum wrap round and pass.
        if (addr >= block->target_start && addr < block->target_end &&
            size <= block->target_end - addr) {
            home = block;
            break;
        }
    }
    if (!home) {
        warn_report("guest note is outside guest RAM: 0x%" PRIx64 " (%" PRIu32 " bytes)", addr,
                    size);
        return;
    }
    // The header is examined in this private copy, and the copy is what gets written later. The
    // extra zero byte ends the buffer for code that reads the note as text.
    uint8_t *note = static_cast<uint8_t *>(g_malloc0(size_t(size) + 1));
    memcpy(note, home->host_addr + (addr - home->target_start), size);
    uint32_t namesz;
    uint32_t descsz;
    memcpy(&namesz, note, 4);
    memcpy(&descsz, note + 4, 4);
    // The note is in the guest's byte order. Swapping bytes is its own inverse, so the conversion
    // to the dump's order also brings the fields to the host's order.
    namesz = cpu_to_dump32(s, namesz);
    descsz = cpu_to_dump32(s, descsz);
    // Bounding both lengths first keeps the rounded sum below small; without it the sum could not
    // be trusted where size_t has 32 bits.
    if (namesz > DUMP_MAX_GUEST_NOTE_SIZE || descsz > DUMP_MAX_GUEST_NOTE_SIZE) {
        warn_report("Invalid guest note header");
        g_free(note);
        return;
    }
    // An ELF note is a 12-byte header, then name and descriptor, each padded to 4 bytes. A name of
    // 11 and a descriptor of 2000 bytes give 12 + 12 + 2000 = 2024. Only this many bytes are
    // dumped, even if the guest announced a larger size.
    size_t total = 12 + ROUND_UP(size_t(namesz), 4) + ROUND_UP(size_t(descsz), 4);
    if (total > size) {
        warn_report("Invalid guest note header");
        g_free(note);
        return;
    }
    s->guest_note = note;
    s->guest_note_size = total;
    // The note becomes part of the PT_NOTE segment, so the size must grow before dump_elf_layout
    // places the memory behind the notes.
    s->note_size += ssize_t(total);
}

// Prepares everything the writers read: stops the machine, takes over FD, collects blocks, CPU
// details, notes and mappings, and for ELF fixes the file offsets. On failure it returns false
// with ERRP set and has already run dump_cleanup, so the descriptor is closed, the machine
// restarted and the blocker removed. The caller must only correct the status, which stays active.
bool dump_init(DumpState *s, int fd, bool has_format, DumpGuestMemoryFormat format, bool paging,
               bool has_filter, int64_t begin, int64_t length, bool kdump_raw, Error **errp)
{
    dump_state_clear(s);
    s->status.store(DUMP_STATUS_ACTIVE);
    VMCoreInfoState *vmci = vmcoreinfo_find();
    s->kdump_raw = kdump_raw;
    s->has_format = has_format;
    s->format = format;
    s->written_size.store(0);
    // The machine stops before the registers and the block list are taken, so that both belong to
    // the same moment as the memory written later. resume remembers that dump_cleanup has to start
    // it again.
    if (runstate_is_running()) {
        vm_stop(RUN_STATE_SAVE_VM);
        s->resume = true;
    }
    cpu_synchronize_all_states();
    CPUState *cpu;
    uint32_t nr_cpus = 0;
    CPU_FOREACH(cpu) {
        nr_cpus++;
    }
    // Set before the first jump to cleanup, because dump_cleanup closes the descriptor only
    // through this field.
    s->fd = fd;
    if (has_filter && !length) {
        error_setg(errp, "parameter 'length' expects a non-zero size");
        goto cleanup;
    }
    s->filter_area_begin = begin;
    s->filter_area_length = length;
    // The array clears new elements, so growing it to one byte gives the zero byte that an ELF
    // string table must begin with.
    s->string_table_buf = g_array_new(false, true, 1);
    g_array_set_size(s->string_table_buf, 1);
    guest_phys_blocks_append(&s->guest_phys_blocks);
    {
        int64_t total = 0;
        GuestPhysBlock *block;
        ZTAILQ_FOREACH(block, &s->guest_phys_blocks.head, next) {
            // Counts with the same clipping that dump_iterate uses, so that written_size ends at
            // exactly this total in an ELF dump. dump_elf_layout also needs the sum to find where
            // the sections start.
            total += dump_filtered_memblock_size(block, begin, length);
        }
        s->total_size.store(total);
    }
    if (s->total_size.load() == 0) {
        error_setg(errp, "dump: no guest memory to dump");
        goto cleanup;
    }
    if (!dump_first_cpu() ||
        cpu_get_dump_info(dump_first_cpu(), &s->dump_info, &s->guest_phys_blocks) < 0) {
        error_setg(errp, "dumping guest memory is not supported on this target");
        goto cleanup;
    }
    if (!s->dump_info.page_size) {
        s->dump_info.page_size = TARGET_PAGE_SIZE;
    }
    // Must equal what dump_write_all_notes will emit for the CPUs, since the memory offset is
    // derived from it. A negative size stops the program here.
    s->note_size = cpu_get_note_size(dump_first_cpu(), s->dump_info.d_class,
                                     s->dump_info.d_machine, int(nr_cpus));
    assert(s->note_size >= 0);
    if (vmci) {
        dump_read_guest_note(s, vmci);
    }
    if (paging) {
        if (!zuvo_get_guest_memory_mapping(&s->list, &s->guest_phys_blocks, errp)) {
            goto cleanup;
        }
    } else {
        zuvo_get_guest_simple_memory_mapping(&s->list, &s->guest_phys_blocks);
    }
    s->nr_cpus = nr_cpus;
    {
        // The non-zero total above proves that the list has a last block. Its end is used as the
        // top of guest RAM, which relies on the list being in ascending address order.
        GuestPhysBlock *last = ZTAILQ_LAST(&s->guest_phys_blocks.head);
        uint32_t page = s->dump_info.page_size;
        s->max_mapnr = last->target_end / page;
        // One bit per page frame, rounded up to whole bytes and then to whole pages. With
        // 4096-byte pages and RAM ending at 0x8001000 there are 32769 frames, hence 4097 bytes,
        // hence 8192.
        s->len_dump_bitmap = ROUND_UP(size_t(DIV_ROUND_UP(s->max_mapnr, 8)), size_t(page));
    }
    if (has_format && format != DUMP_GUEST_MEMORY_FORMAT_ELF) {
        switch (format) {
        case DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB:
            s->flag_compress = 1;
            break;
        default:
            s->flag_compress = 0;
            break;
        }
        // The kdump writer does its own layout, so the ELF offsets stay zero. No filter needs
        // applying either: dump_start refuses one for these formats.
        return true;
    }
    if (dump_has_filter(s)) {
        // Mappings are filtered before the layout, because their number decides how many program
        // headers there are and so where everything after them starts.
        memory_mapping_filter(&s->list, begin, length);
    }
    dump_elf_layout(s);
    return true;

cleanup:
    dump_cleanup(s);
    return false;
}

// The writer of the requested format.
void dump_write(DumpState *s, Error **errp)
{
    if (s->has_format && s->format == DUMP_GUEST_MEMORY_FORMAT_WIN_DMP) {
        // Refused by the command before any state is prepared.
        g_assert_not_reached();
    } else if (s->has_format && s->format != DUMP_GUEST_MEMORY_FORMAT_ELF) {
        create_kdump_vmcore(s, errp);
    } else {
        create_vmcore(s, errp);
    }
}

// The outcome: status, event, clean-up; ERR (the writer's) goes to ERRP.
void dump_finish(DumpState *s, Error *err, Error **errp)
{
    // The status is stored first so that the query below, and with it the event, reports the final
    // outcome. ERR's text is used for the event before error_propagate hands the error on.
    s->status.store(err ? DUMP_STATUS_FAILED : DUMP_STATUS_COMPLETED);
    DumpQueryResult *result = zmp_query_dump(&error_abort);
    zapi_event_send_dump_completed(result, err ? error_get_pretty(err) : nullptr);
    zapi_free_DumpQueryResult(result);
    dump_cleanup(s);
    error_propagate(errp, err);
}

// Writes and finishes in the calling thread; used when the command does not run in a coroutine.
// The writer gets a local error because it tests the pointer's target, which the caller's ERRP may
// not allow.
void dump_process(DumpState *s, Error **errp)
{
    Error *local_err = nullptr;
    dump_write(s, &local_err);
    dump_finish(s, local_err, errp);
}

// Body of a detached dump. The command has answered long before the end, so the outcome is
// reported through the status and the completion event, and the error itself has no receiver.
void *dump_thread(void *data)
{
    DumpState *s = static_cast<DumpState *>(data);
    // The writer runs without the big lock; what follows it (the status,
    // the event, the clean-up) holds it, so that the next dump cannot be
    // prepared while this one's state is being freed.
    Error *local_err = nullptr;
    dump_write(s, &local_err);
    bzl_lock();
    s->detached = false;  // the lock is held already for the restart
    dump_finish(s, local_err, nullptr);
    bzl_unlock();
    return nullptr;
}

} // namespace

DumpState *dump_state_get(void)
{
    return &dump_state_global;
}

int dump_write_fd(DumpState *s, const void *buf, size_t size)
{
    // A short write need not set errno. Clearing it first makes the two cases distinct: a real
    // error is returned as its negative code, a short write without one as -ENOSPC.
    errno = 0;
    ssize_t n = zuvo_write_full(s->fd, buf, size);
    if (n == ssize_t(size)) {
        return 0;
    }
    return errno ? -errno : -ENOSPC;
}

// Gives the offset inside the block of the first byte to dump, or -1 if the block lies wholly
// outside the filter. For a filter beginning at 0x80000 with length 0x90000, a block from 0 to
// 0xA0000 yields 0x80000, and a block starting at 0x100000 yields 0.
int64_t dump_filtered_memblock_start(const GuestPhysBlock *block, int64_t filter_area_start,
                                     int64_t filter_area_length)
{
    if (filter_area_length) {
        // The block must overlap the filter.
        if (int64_t(block->target_start) >= filter_area_start + filter_area_length ||
            int64_t(block->target_end) <= filter_area_start) {
            return -1;
        }
        if (filter_area_start > int64_t(block->target_start)) {
            return filter_area_start - int64_t(block->target_start);
        }
    }
    return 0;
}

// Gives the length of the overlap of block and filter, never below 0. With the filter 0x80000 to
// 0x110000, a block from 0 to 0xA0000 counts 0x20000 bytes and one from 0x100000 to 0x200000
// counts 0x10000.
int64_t dump_filtered_memblock_size(const GuestPhysBlock *block, int64_t filter_area_start,
                                    int64_t filter_area_length)
{
    if (filter_area_length) {
        int64_t left = MAX(filter_area_start, int64_t(block->target_start));
        int64_t right =
            MIN(filter_area_start + filter_area_length, int64_t(block->target_end));
        return MAX(right - left, int64_t(0));
    }
    return int64_t(block->target_end - block->target_start);
}

// Finds where a physical address lies in the file by adding up the clipped sizes of the blocks
// before it. With blocks 0 to 0xA0000 and 0x100000 to 0x200000 and the filter 0x80000 to 0x110000,
// address 0x104000 lies at memory_offset + 0x20000 + 0x4000. A mapping of 0x20000 bytes there gets
// a file size of 0xC000, up to the filter's end. An address in no block leaves -1 and 0.
void dump_get_offset_range(const DumpState *s, hwaddr phys_addr, ram_addr_t mapping_length,
                           int64_t *p_offset, int64_t *p_filesz)
{
    *p_offset = -1;
    *p_filesz = 0;
    if (dump_has_filter(s) && (int64_t(phys_addr) < s->filter_area_begin ||
                               int64_t(phys_addr) >= s->filter_area_begin + s->filter_area_length)) {
        return;
    }
    int64_t offset = s->memory_offset;
    GuestPhysBlock *block;
    ZTAILQ_FOREACH(block, &s->guest_phys_blocks.head, next) {
        hwaddr start = block->target_start;
        hwaddr end = block->target_end;
        if (dump_has_filter(s)) {
            if (int64_t(start) >= s->filter_area_begin + s->filter_area_length ||
                int64_t(end) <= s->filter_area_begin) {
                continue;
            }
            // Clipping moves the start as well as the end, because the file holds the block only
            // from the filter's beginning.
            start = MAX(start, hwaddr(s->filter_area_begin));
            end = MIN(end, hwaddr(s->filter_area_begin + s->filter_area_length));
        }
        int64_t size_in_block = int64_t(end - start);
        if (phys_addr >= start && phys_addr < end) {
            *p_offset = int64_t(phys_addr - start) + offset;
            // The rest of a mapping that runs past the block reads as zeros.
            *p_filesz = MIN(int64_t(mapping_length), int64_t(end - phys_addr));
            return;
        }
        offset += size_in_block;
    }
}

// Fixes the file's order: ELF header, section headers, program headers, notes, memory, sections.
// Needs the final mapping list, note_size and total_size. For a 64-bit dump with two mappings
// there are three program headers: section headers at 64, program headers at 64 + 2 * 64 = 192,
// notes at 192 + 3 * 56 = 360, memory at 360 + note_size.
void dump_elf_layout(DumpState *s)
{
    s->shdr_num = 2;
    // One more than the mappings, for the PT_NOTE; the count is capped so that the addition cannot
    // wrap to 0.
    s->phdr_num = s->list.num < UINT32_MAX ? s->list.num + 1 : UINT32_MAX;
    bool wide = dump_is_64bit(s);
    int64_t ehdr = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    int64_t shdr = wide ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    int64_t phdr = wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    s->shdr_offset = ehdr;
    s->phdr_offset = s->shdr_offset + int64_t(s->shdr_num) * shdr;
    s->note_offset = s->phdr_offset + int64_t(s->phdr_num) * phdr;
    s->memory_offset = s->note_offset + s->note_size;
    s->section_offset = s->memory_offset + s->total_size.load();
}

// Writes three groups in turn: a standard note per CPU, a CPU status note per CPU, then the
// guest's note. The output callback F is passed in, so the caller decides where the bytes go.
bool dump_write_all_notes(DumpState *s, WriteCoreDumpFunction f, void *opaque, Error **errp)
{
    // The CPU hooks hand the dump state to F; F's opaque is the state too.
    (void)opaque;
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        // CPU indexes start at 0 and the ids written in the notes at 1.
        int ret = dump_is_64bit(s) ? cpu_write_elf64_note(f, cpu, cpu->cpu_index + 1, s)
                                   : cpu_write_elf32_note(f, cpu, cpu->cpu_index + 1, s);
        if (ret < 0) {
            error_setg(errp, "dump: failed to write elf notes");
            return false;
        }
    }
    CPU_FOREACH(cpu) {
        int ret = dump_is_64bit(s) ? cpu_write_elf64_zuvonote(f, cpu, s)
                                   : cpu_write_elf32_zuvonote(f, cpu, s);
        if (ret < 0) {
            error_setg(errp, "dump: failed to write CPU status");
            return false;
        }
    }
    write_guest_note(s, f, s, errp);
    return !*errp;
}

// Writes the ELF file strictly from front to back, with no seeking, so the target may be a pipe.
// Nothing checks positions: the calls must keep the order that dump_elf_layout assumed, and each
// must write exactly the size reserved for it. The first failure ends the sequence.
void create_vmcore(DumpState *s, Error **errp)
{
    write_elf_header(s, errp);
    if (*errp) {
        return;
    }
    write_elf_section_headers(s, errp);
    if (*errp) {
        return;
    }
    write_elf_phdr(s, PT_NOTE, s->note_offset, s->note_size, 0, 0, uint64_t(s->note_size), errp);
    if (*errp) {
        return;
    }
    write_elf_loads(s, errp);
    if (*errp) {
        return;
    }
    if (!dump_write_all_notes(s, fd_write_vmcore, s, errp)) {
        return;
    }
    dump_iterate(s, errp);
    if (*errp) {
        return;
    }
    dump_end(s, errp);
}

bool zuvo_system_dump_in_progress(void)
{
    return dump_state_global.status.load() == DUMP_STATUS_ACTIVE;
}

namespace
{

// The command's checks and the preparation; true when the dump is to be
// written in the command (not refused, not detached).
bool dump_start(bool paging, const char *protocol, bool has_detach, bool detach, bool has_begin,
                int64_t begin, bool has_length, int64_t length, bool has_format,
                DumpGuestMemoryFormat format, Error **errp)
{
    DumpState *s = &dump_state_global;
    // All refusals that depend only on the arguments or on the current state come before the file
    // is opened, since opening truncates an existing file.
    if (migration_guest_ram_loading()) {
        error_setg(errp, "Dump not allowed during migration.");
        return false;
    }
    if (zuvo_system_dump_in_progress()) {
        error_setg(errp, "There is a dump in process, please wait.");
        return false;
    }
    bool kdump_raw = false;
    // A raw format becomes its plain counterpart plus a flag, so the checks below and the writer
    // deal with one name per compression. Raw LZO, for example, is then refused by the plain LZO
    // case.
    if (has_format) {
        switch (format) {
        case DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_ZLIB:
            format = DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB;
            kdump_raw = true;
            break;
        case DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_LZO:
            format = DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO;
            kdump_raw = true;
            break;
        case DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_SNAPPY:
            format = DUMP_GUEST_MEMORY_FORMAT_KDUMP_SNAPPY;
            kdump_raw = true;
            break;
        default:
            break;
        }
    }
    if (has_format && format != DUMP_GUEST_MEMORY_FORMAT_ELF &&
        (paging || has_begin || has_length)) {
        error_setg(errp, "kdump-compressed format doesn't support paging or filter");
        return false;
    }
    if (has_begin && !has_length) {
        error_setg(errp, "Parameter '%s' is missing", "length");
        return false;
    }
    if (!has_begin && has_length) {
        error_setg(errp, "Parameter '%s' is missing", "begin");
        return false;
    }
    if (has_format) {
        switch (format) {
        case DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO:
            error_setg(errp, "kdump-lzo is not available now");
            return false;
        case DUMP_GUEST_MEMORY_FORMAT_KDUMP_SNAPPY:
            error_setg(errp, "kdump-snappy is not available now");
            return false;
        case DUMP_GUEST_MEMORY_FORMAT_WIN_DMP:
            error_setg(errp, "x86-64 Windows guest dump not built-in");
            return false;
        default:
            break;
        }
    }
    // From here until dump_init is called, this function owns the descriptor and closes it on each
    // refusal. dump_init takes it over even when it fails.
    int fd = -1;
    const char *p = nullptr;
    if (strstart(protocol, "fd:", &p)) {
        fd = monitor_get_fd(monitor_cur(), p, errp);
        if (fd == -1) {
            return false;
        }
    } else if (strstart(protocol, "file:", &p)) {
        // Owner-read only: a dump holds all of the guest's memory.  A pipe
        // without a reader is refused at once instead of stopping the
        // monitor until one comes; the writes after that wait as usual.
        fd = zuvo_create(p, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, S_IRUSR, errp);
        if (fd < 0) {
            return false;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    } else {
        error_setg(errp, "parameter 'protocol' must start with 'file:' or 'fd:'");
        return false;
    }
    // Asking for the current position changes nothing and fails on a pipe or socket, so the
    // refusal comes before the machine is stopped.
    if (kdump_raw && lseek(fd, 0, SEEK_CUR) == off_t(-1)) {
        close(fd);
        error_setg(errp, "kdump-raw formats require a seekable file");
        return false;
    }
    if (!dump_migration_blocker) {
        error_setg(&dump_migration_blocker, DUMP_MIGRATION_BLOCKER_TEXT);
    }
    // Added before dump_init, whose failure path runs dump_cleanup and removes the blocker again.
    if (migrate_add_blocker_internal(&dump_migration_blocker, errp)) {
        close(fd);
        return false;
    }
    if (!dump_init(s, fd, has_format, format, paging, has_begin, begin, length, kdump_raw,
                   errp)) {
        // dump_init marked the dump active; left so, every later dump would be refused as one in
        // progress.
        s->status.store(DUMP_STATUS_FAILED);
        return false;
    }
    if (has_detach && detach) {
        // Set before the thread exists, and only after dump_init has succeeded, so a failed
        // preparation cleans up without trying to take the lock that the command holds.
        s->detached = true;
        zuvo_thread_create(&s->dump_thread, "dump_thread", dump_thread, s, ZUVO_THREAD_DETACHED);
        return false;
    }
    return true;
}

// Runs FN on the main loop outside the calling coroutine, which waits for
// it: stopping and restarting the machine drains the block layer, which a
// coroutine must not do.  FN sees the caller's monitor as the current one.
void coroutine_fn dump_outside_coroutine(const std::function<void()> &fn)
{
    // This record and FN live on the waiting coroutine's stack. They stay valid because the
    // coroutine cannot go on before the wake, which is therefore the callback's last use of them.
    struct Call {
        const std::function<void()> *fn;
        Monitor *mon;
        Coroutine *co;
    } call = {&fn, monitor_cur(), zuvo_coroutine_self()};
    aio_bh_schedule_oneshot(
        zuvo_get_aio_context(),
        [](void *opaque) {
            auto *c = static_cast<Call *>(opaque);
            Monitor *old = monitor_set_cur(zuvo_coroutine_self(), c->mon);
            (*c->fn)();
            monitor_set_cur(zuvo_coroutine_self(), old);
            aio_co_wake(c->co);
        },
        &call);
    zuvo_coroutine_yield();
}

// A dump in the command of a management client: the writer runs on a
// thread of its own while the command's coroutine waits, so that a reader
// that stops reading holds neither the main loop nor the other monitors.
// The command still answers only when the dump has ended.
struct DumpInCommand {
    Coroutine *co = nullptr;
    Error *err = nullptr;
};

// Only writes; the status, the event and the clean-up are left to the coroutine. The wake comes
// last, after the error has been stored for it.
void *dump_command_thread(void *data)
{
    auto *w = static_cast<DumpInCommand *>(data);
    dump_write(&dump_state_global, &w->err);
    aio_co_wake(w->co);
    return nullptr;
}

// Runs the writer on a joinable thread and finishes on the main loop. W lives on this coroutine's
// stack and the thread uses it, so its co field is set before the thread starts and the thread is
// joined before W goes away. Releasing the dispatcher before the wait lets other commands be
// handled meanwhile.
void coroutine_fn dump_process_off_loop(DumpState *s, Error **errp)
{
    DumpInCommand w;
    w.co = zuvo_coroutine_self();
    ZuvoThread thread;
    zuvo_thread_create(&thread, "dump_thread", dump_command_thread, &w, ZUVO_THREAD_JOINABLE);
    monitor_zmp_release_dispatcher();
    zuvo_coroutine_yield();
    zuvo_thread_join(&thread);
    dump_outside_coroutine([&] { dump_finish(s, w.err, errp); });
}

} // namespace

// Outside a coroutine, preparation, writing and finishing run directly in the caller. Inside one,
// the preparation is moved to the main loop and the writing to a thread. In both cases a false
// result from dump_start ends the command: either ERRP is set or a detached thread now owns the
// dump.
void zmp_dump_guest_memory(bool paging, const char *protocol, bool has_detach, bool detach,
                           bool has_begin, int64_t begin, bool has_length, int64_t length,
                           bool has_format, DumpGuestMemoryFormat format, Error **errp)
{
    auto start = [&] {
        return dump_start(paging, protocol, has_detach, detach, has_begin, begin, has_length,
                          length, has_format, format, errp);
    };
    if (!zuvo_in_coroutine()) {
        if (start()) {
            dump_process(&dump_state_global, errp);
        }
        return;
    }
    bool write = false;
    dump_outside_coroutine([&] { write = start(); });
    if (write) {
        dump_process_off_loop(&dump_state_global, errp);
    }
}

// Takes no lock: the three values are separate atomic loads, so the counters may be from slightly
// different moments while a writer runs. The caller frees the result, as dump_finish does.
DumpQueryResult *zmp_query_dump(Error **)
{
    DumpQueryResult *result = g_new0(DumpQueryResult, 1);
    DumpState *s = &dump_state_global;
    result->status = DumpStatus(s->status.load());
    result->completed = s->written_size.load();
    result->total = s->total_size.load();
    return result;
}

// Offers just the formats that dump_start accepts; the LZO and Snappy ones are refused there and
// so are absent here.
DumpGuestMemoryCapability *zmp_query_dump_guest_memory_capability(Error **)
{
    DumpGuestMemoryCapability *cap = g_new0(DumpGuestMemoryCapability, 1);
    // Built back to front: the list reads elf, kdump-zlib, kdump-raw-zlib.
    // The Windows format is never offered: this build has no writer for it.
    for (DumpGuestMemoryFormat f :
         {DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_ZLIB, DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB,
          DUMP_GUEST_MEMORY_FORMAT_ELF}) {
        DumpGuestMemoryFormatList *node = g_new0(DumpGuestMemoryFormatList, 1);
        node->value = f;
        node->next = cap->formats;
        cap->formats = node;
    }
    return cap;
}
