// The "memsave" and "pmemsave" commands: a range of guest virtual memory
// (through a vCPU's translation) or guest physical memory written to a host
// file in chunks of at most 1,024 bytes.  A failed save leaves the file
// with what was written before the failure.
#include "util/osdep.h"
#include "hw/core/cpu.h"
#include "migration/vmstate-ram.h"
#include "zapi/zapi-commands-machine.h"
#include "system/memory-access.h"
#include "util/error.h"

// Both commands refuse while guest RAM is being loaded, then open the file and copy chunk by chunk
// through a stack buffer until the remaining size is zero. The refusals come before fopen because
// mode "wb" empties an existing file. The helpers set the error themselves and return false, so
// callers only stop.
enum { MEMSAVE_CHUNK = 1024 };

static bool memsave_allowed(Error **errp)
{
    if (migration_guest_ram_loading()) {
        error_setg(errp, "Guest memory access not allowed during migration");
        return false;
    }
    return true;
}

static bool memsave_write(FILE *f, const uint8_t *buf, size_t l, const char *filename,
                          Error **errp)
{
    if (fwrite(buf, 1, l, f) != l) {
        error_setg(errp, "writing memory to '%s' failed", filename);
        return false;
    }
    return true;
}

void zmp_memsave(uint64_t addr, uint64_t size, const char *filename, bool has_cpu_index,
                 int64_t cpu_index, Error **errp)
{
    if (!memsave_allowed(errp)) {
        return;
    }
    if (!has_cpu_index) {
        cpu_index = 0;
    }
    // The range is tested before the narrowing cast; otherwise an index of 4294967296 would become
    // 0 and select the wrong CPU.
    CPUState *cpu = cpu_index >= 0 && cpu_index <= INT_MAX ? zuvo_get_cpu((int)cpu_index)
                                                           : nullptr;
    if (!cpu) {
        error_setg(errp, "Parameter '%s' expects %s", "cpu-index", "a CPU number");
        return;
    }

    FILE *f = fopen(filename, "wb");
    if (!f) {
        error_setg_file_open(errp, errno, filename);
        return;
    }
    // The loop advances addr and size, so the error message needs these copies to name the whole
    // requested range.
    const uint64_t orig_addr = addr;
    const uint64_t orig_size = size;
    uint8_t buf[MEMSAVE_CHUNK] = {};
    while (size != 0) {
        size_t l = MIN(size, (uint64_t)sizeof(buf));
        // This call splits the chunk at page boundaries itself. If a later page of the chunk
        // fails, none of that chunk reaches the file.
        if (cpu_memory_rw_debug(cpu, addr, buf, l, false) != 0) {
            error_setg(errp, "Invalid addr 0x%016llx/size %llu specified",
                       (unsigned long long)orig_addr, (unsigned long long)orig_size);
            // Leaving by break, not return, lets the file still be closed.
            break;
        }
        if (!memsave_write(f, buf, l, filename, errp)) {
            break;
        }
        addr += l;
        size -= l;
    }
    fclose(f);
}

void zmp_pmemsave(uint64_t addr, uint64_t size, const char *filename, Error **errp)
{
    if (!memsave_allowed(errp)) {
        return;
    }
    FILE *f = fopen(filename, "wb");
    if (!f) {
        error_setg_file_open(errp, errno, filename);
        return;
    }
    uint8_t buf[MEMSAVE_CHUNK] = {};
    // A size of 2500 gives chunks of 1024, 1024 and 452; a size of 0 leaves an empty file and no
    // error.
    while (size != 0) {
        size_t l = MIN(size, (uint64_t)sizeof(buf));
        // Unassigned addresses give whatever their region reads.
        physical_memory_read(addr, buf, l);
        if (!memsave_write(f, buf, l, filename, errp)) {
            break;
        }
        addr += l;
        size -= l;
    }
    fclose(f);
}
