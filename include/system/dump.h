// Guest memory dumps: the state of the one dump that runs at a time, the
// facts a CPU model supplies (ELF machine, byte order, class) and the note
// writers' byte-order helpers.  The ELF core writer and the kdump writer
// live in dump/; the x86 notes and page-table walk in target/i386.
#pragma once

#include "util/osdep.h"
#include "util/thread.h"
#include "hw/core/cpu.h"
#include "system/memory_mapping.h"
#include "zapi/zapi-types-dump.h"

#include <atomic>

typedef struct Error Error;
typedef struct CPUState CPUState;

#define DUMP_ELF_MACHINE_386 3
#define DUMP_ELF_LITTLE_ENDIAN 1
#define DUMP_ELF_BIG_ENDIAN 2
#define DUMP_ELF_CLASS32 1
#define DUMP_ELF_CLASS64 2
// The largest guest note read from guest memory.
#define DUMP_MAX_GUEST_NOTE_SIZE (1 << 20)
#define DUMP_GUEST_NOTE_MIN_SIZE 12
#define DUMP_MIGRATION_BLOCKER_TEXT "Live migration disabled: dump-guest-memory in progress"

typedef struct ArchDumpInfo {
    int d_machine = 0;
    int d_endian = 0;
    int d_class = 0;
    uint32_t page_size = 0;
    uint64_t phys_base = 0;
    void (*arch_sections_add_fn)(DumpState *s) = nullptr;
    uint64_t (*arch_sections_write_hdr_fn)(DumpState *s, uint8_t *buff) = nullptr;
    int (*arch_sections_write_fn)(DumpState *s, uint8_t *buff) = nullptr;
    void (*arch_cleanup_fn)(DumpState *s) = nullptr;
} ArchDumpInfo;

typedef struct DumpState {
    GuestPhysBlockList guest_phys_blocks = {};
    ArchDumpInfo dump_info = {};
    MemoryMappingList list = {};
    bool resume = false;
    bool detached = false;
    bool kdump_raw = false;
    int64_t memory_offset = 0;
    int fd = -1;
    int64_t filter_area_begin = 0;
    int64_t filter_area_length = 0;
    uint32_t phdr_num = 0;
    uint32_t shdr_num = 0;
    ssize_t note_size = 0;
    int64_t shdr_offset = 0;
    int64_t phdr_offset = 0;
    int64_t section_offset = 0;
    int64_t note_offset = 0;
    void *elf_section_hdrs = nullptr;
    uint64_t elf_section_data_size = 0;
    void *elf_section_data = nullptr;
    GArray *string_table_buf = nullptr;
    uint8_t *note_buf = nullptr;
    size_t note_buf_offset = 0;
    uint32_t nr_cpus = 0;
    uint64_t max_mapnr = 0;
    size_t len_dump_bitmap = 0;
    int64_t offset_dump_bitmap = 0;
    int64_t offset_page = 0;
    int64_t num_dumpable = 0;
    uint32_t flag_compress = 0;
    // Read by "query-dump" while the dump thread writes them.
    std::atomic<int> status{DUMP_STATUS_NONE};
    bool has_format = false;
    DumpGuestMemoryFormat format = DUMP_GUEST_MEMORY_FORMAT_ELF;
    ZuvoThread dump_thread = {};
    std::atomic<int64_t> total_size{0};
    std::atomic<int64_t> written_size{0};
    uint8_t *guest_note = nullptr;
    size_t guest_note_size = 0;
} DumpState;

static inline uint16_t cpu_to_dump16(const DumpState *s, uint16_t v)
{
    return s->dump_info.d_endian == DUMP_ELF_LITTLE_ENDIAN ? v : __builtin_bswap16(v);
}
static inline uint32_t cpu_to_dump32(const DumpState *s, uint32_t v)
{
    return s->dump_info.d_endian == DUMP_ELF_LITTLE_ENDIAN ? v : __builtin_bswap32(v);
}
static inline uint64_t cpu_to_dump64(const DumpState *s, uint64_t v)
{
    return s->dump_info.d_endian == DUMP_ELF_LITTLE_ENDIAN ? v : __builtin_bswap64(v);
}

// The filtered part of a RAM block: start offset within the block (-1 when
// the block lies outside the filter) and byte count.
int64_t dump_filtered_memblock_start(const GuestPhysBlock *block, int64_t filter_area_start,
                                     int64_t filter_area_length);
int64_t dump_filtered_memblock_size(const GuestPhysBlock *block, int64_t filter_area_start,
                                    int64_t filter_area_length);

// A dump is being prepared or written; "stop" and "cont" wait for it.
bool zuvo_system_dump_in_progress(void);

// The kdump writer, called by the dump with a prepared state.
void create_kdump_vmcore(DumpState *s, Error **errp);
// Writes every vCPU's notes and the guest note through F (ELF order).
bool dump_write_all_notes(DumpState *s, WriteCoreDumpFunction f, void *opaque, Error **errp);
