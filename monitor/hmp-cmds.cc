// The human monitor's own commands: help, the run-control and logging
// commands, the debugger stub, memory dumps, expressions, port I/O, the
// lock profiler, checksums, the current CPU and the generic "info" items.
#include "util/osdep.h"

#include "accel/tcg/cpu-exec.h"
#include "block/block-hmp-cmds.h"
#include "exec/cpu-common.h"
#include "disas/disas.h"
#include "gdbstub/gdbstub.h"
#include "hmp-internal.h"
#include "accel/target-info.h"
#include "hw/core/cpu.h"
#include "system/address-spaces.h"
#include "system/bootdevice.h"
#include "system/ioport.h"
#include "system/memory-access.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/log.h"
#include "util/zsp.h"
#include "zapi/zapi-commands-control.h"
#include "zapi/zapi-commands-machine.h"
#include "zapi/zapi-commands-misc.h"
#include "zapi/zapi-commands-zom.h"
#include "zapi/zapi-types-control.h"
#include "zapi/zapi-types-misc.h"
#include "zapi/zapi-types-zom.h"
#include "zobject/zdict.h"

// ---- Help and the screen ---------------------------------------------------------------

void hmp_help(MonitorHMP *mon, const ZDict *zdict)
{
    // The name is optional. When the line has none, zdict_get_try_str yields null, and that null
    // is handed on to hmp_help_cmd.
    hmp_help_cmd(mon, zdict_get_try_str(zdict, "name"));
}

void hmp_info_help(MonitorHMP *mon, const ZDict *)
{
    hmp_help_cmd(mon, "info");
}

void hmp_clear(MonitorHMP *mon, const ZDict *)
{
    // Cursor home, clear the screen, clear the scroll-back.
    monitor_hmp_printf(mon, "\033[H\033[2J\033[3J");
}

// ---- Run control -----------------------------------------------------------------------

void hmp_quit(MonitorHMP *mon, const ZDict *)
{
    // The monitor is suspended before the quit request, so a line typed in between is not taken as
    // another command. Without a line editor this step is skipped.
    if (monitor_hmp_readline(mon)) {
        // No more input.
        monitor_suspend(monitor_hmp_base(mon));
    }
    zmp_quit(nullptr);
}

// The pattern of the thin wrappers here: err starts as null, the zmp_ call sets it on failure, and
// hmp_handle_error reports it on this monitor. It must start as null, because that is what stands
// for "no error".
void hmp_stop(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    zmp_stop(&err);
    hmp_handle_error(mon, err);
}

void hmp_cont(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    zmp_cont(&err);
    hmp_handle_error(mon, err);
}

void hmp_exit_preconfig(MonitorHMP *mon, const ZDict *)
{
    Error *err = nullptr;
    zmp_x_exit_preconfig(&err);
    hmp_handle_error(mon, err);
}

void hmp_change(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    // "device" and "target" must be in the dictionary. The other values may be absent and then
    // arrive as null, or as false for "force".
    hmp_change_medium(mon, zdict_get_str(zdict, "device"), zdict_get_str(zdict, "target"),
                      zdict_get_try_str(zdict, "arg"), zdict_get_try_str(zdict, "read-only-mode"),
                      zdict_get_try_bool(zdict, "force", false), &err);
    hmp_handle_error(mon, err);
}

void hmp_closefd(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_closefd(zdict_get_str(zdict, "fdname"), &err);
    hmp_handle_error(mon, err);
}

void hmp_boot_set(MonitorHMP *mon, const ZDict *zdict)
{
    const char *bootdevice = zdict_get_str(zdict, "bootdevice");
    Error *err = nullptr;
    zuvo_boot_set(bootdevice, &err);
    // Leaving here keeps the confirmation below from being printed for a boot list that was
    // refused.
    if (err) {
        error_report_err(err);
        return;
    }
    monitor_hmp_printf(mon, "boot device list now set to %s\n", bootdevice);
}

void hmp_dumpdtb(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    zmp_dumpdtb(zdict_get_str(zdict, "filename"), &err);
    hmp_handle_error(mon, err);
}

// ---- Logging and the debugger ------------------------------------------------------------

void hmp_logfile(MonitorHMP *, const ZDict *zdict)
{
    Error *err = nullptr;
    // Success is told by the return value, so err is read only after a false.
    if (!zuvo_set_log_filename(zdict_get_str(zdict, "filename"), &err)) {
        error_report_err(err);
    }
}

void hmp_log(MonitorHMP *mon, const ZDict *zdict)
{
    const char *items = zdict_get_str(zdict, "items");
    int32_t mask = 0;
    // "none" is tested first because its mask, 0, is also the value that stands for an unusable
    // list below. Without the test "none" would print the help text instead of switching logging
    // off.
    if (strcmp(items, "none") != 0) {
        mask = zuvo_str_to_log_mask(items);
        // A zero mask here means the item list was not understood. The help is shown and the
        // current log mask stays as it is.
        if (!mask) {
            hmp_help_cmd(mon, "log");
            return;
        }
    }
    Error *err = nullptr;
    if (!zuvo_set_log(mask, &err)) {
        error_report_err(err);
        return;
    }
    // The compile flags of translated code are recomputed after the mask has changed, and only
    // when TCG is in use. Done earlier, the update would work from the old mask.
    if (tcg_allowed) {
        tcg_update_all_cflags();
    }
}

// The stub listens on the loopback interface unless told otherwise: the
// guest's memory and registers are not for the whole network.
#define GDBSERVER_DEFAULT_DEVICE "tcp:127.0.0.1:1234"

void hmp_gdbserver(MonitorHMP *mon, const ZDict *zdict)
{
    const char *device = zdict_get_try_str(zdict, "device");
    if (!device) {
        device = GDBSERVER_DEFAULT_DEVICE;
    }
    Error *err = nullptr;
    if (!gdbserver_start(device, &err)) {
        error_report_err(err);
        return;
    }
    // "none" goes through gdbserver_start like a real device name. The test here only picks the
    // message.
    if (!strcmp(device, "none")) {
        monitor_hmp_printf(mon, "Disabled gdbserver\n");
    } else {
        monitor_hmp_printf(mon, "Waiting for gdb connection on device '%s'\n", device);
    }
}

// ---- Memory ---------------------------------------------------------------------------------

namespace
{

// Column width that fits the largest unsigned unit of size bytes. Octal rounds bits/3 up: size 4
// gives (32+2)/3 = 11 digits. Decimal uses a ratio close to log10(2): size 4 gives 352/33 = 10
// digits and size 8 gives 672/33 = 20. Hex needs two digits per byte.
int digits_for(int format, int size)
{
    switch (format) {
    case 'o':
        return (8 * size + 2) / 3;
    case 'd':
    case 'u':
        return (80 * size + 32) / 33;
    default:
        return 2 * size;
    }
}

// Starts at the highest address so that the first byte ends up lowest: the bytes 78 56 34 12 give
// 0x12345678. The result is zero-extended, and print_unit adds a sign where the format wants one.
uint64_t load_unit(const uint8_t *p, int size)
{
    // The target is little-endian.
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

// Prints one unit after a separating space. max_digits is a minimum width, so a longer value such
// as -2147483648 is still printed whole. Hex is padded with zeros, octal and decimal with spaces.
void print_unit(MonitorHMP *mon, int format, int size, int max_digits, uint64_t v)
{
    monitor_hmp_printf(mon, " ");
    switch (format) {
    case 'o':
        monitor_hmp_printf(mon, "0%*llo", max_digits, (unsigned long long)v);
        break;
    case 'x':
        monitor_hmp_printf(mon, "0x%0*llx", max_digits, (unsigned long long)v);
        break;
    case 'u':
        monitor_hmp_printf(mon, "%*llu", max_digits, (unsigned long long)v);
        break;
    // The shift pair copies the unit's top bit upwards: for size 1, 0xff moves up by 56 bits and
    // comes back as -1.
    case 'd': {
        // Signed at the unit's width.
        int64_t s = size == 8 ? int64_t(v) : int64_t(v << (64 - 8 * size)) >> (64 - 8 * size);
        monitor_hmp_printf(mon, "%*lld", max_digits, (long long)s);
        break;
    }
    case 'c':
        monitor_hmp_printc(mon, int(v));
        break;
    }
}

// Turns two result conventions into one bool. The virtual path needs a CPU for its page tables, so
// cs must not be null there; the physical path falls back to the system address space without one.
bool read_memory(CPUState *cs, uint64_t addr, uint8_t *buf, int l, bool is_physical)
{
    if (!is_physical) {
        return cpu_memory_rw_debug(cs, addr, buf, size_t(l), false) == 0;
    }
    AddressSpace *as = cs ? cs->as : &address_space_memory;
    return address_space_read(as, addr, MEMTXATTRS_UNSPECIFIED, buf, hwaddr(l)) == MEMTX_OK;
}

void memory_dump(MonitorHMP *mon, int count, int format, int wsize, uint64_t addr,
                 bool is_physical)
{
    CPUState *cs = monitor_hmp_get_cpu(mon);
    // A physical dump can do without a CPU, but disassembly can't, since cs is handed to
    // monitor_disas.
    if (!cs && (!is_physical || format == 'i')) {
        monitor_hmp_printf(mon, "Can not dump without CPU\n");
        return;
    }
    // This must come before the length is worked out: format_arg stores size -1 for 'i' when the
    // line gives no size. Here count is a number of instructions, not of units.
    if (format == 'i') {
        monitor_disas(mon, cs, addr, count, is_physical);
        return;
    }

    // Widened before multiplying, because count can be as large as INT_MAX, and eight times that
    // does not fit an int.
    int64_t len = int64_t(wsize) * count;
    int line_size = wsize == 1 ? 8 : 16;
    int max_digits = digits_for(format, wsize);
    // Done after len and line_size are fixed, so the amount of memory stays the same: count 4 with
    // size 4 prints 16 single characters on one line.
    if (format == 'c') {
        wsize = 1;
    }
    // Minimum widths again: a physical address above 4 GiB simply takes more than 8 digits.
    int addr_digits = is_physical ? 8 : int(target_long_bits() / 4);
    while (len > 0) {
        monitor_hmp_printf(mon, "%0*llx:", addr_digits, (unsigned long long)addr);
        int l = int(MIN(len, int64_t(line_size)));
        uint8_t buf[16];
        // The whole line is read before a unit is printed. A failure ends the dump after the
        // address and the message; lines already printed stand.
        if (!read_memory(cs, addr, buf, l, is_physical)) {
            monitor_hmp_printf(mon, " Cannot access memory\n");
            break;
        }
        // len is a whole number of units and both line sizes are multiples of 1, 2, 4 and 8, so no
        // unit is split between lines. With count 10 and size 4 the lines hold 16, 16 and 8 bytes.
        for (int i = 0; i + wsize <= l; i += wsize) {
            print_unit(mon, format, wsize, max_digits, load_unit(buf + i, wsize));
        }
        monitor_hmp_printf(mon, "\n");
        addr += uint64_t(l);
        len -= l;
    }
}

// count, format and size are the three keys that format_arg stores for one '/' entry; addr comes
// from an entry of its own. All four must be present.
void dump_with_args(MonitorHMP *mon, const ZDict *zdict, bool is_physical)
{
    memory_dump(mon, int(zdict_get_int(zdict, "count")), int(zdict_get_int(zdict, "format")),
                int(zdict_get_int(zdict, "size")), uint64_t(zdict_get_int(zdict, "addr")),
                is_physical);
}

} // namespace

void hmp_memory_dump(MonitorHMP *mon, const ZDict *zdict)
{
    dump_with_args(mon, zdict, false);
}

void hmp_physical_memory_dump(MonitorHMP *mon, const ZDict *zdict)
{
    dump_with_args(mon, zdict, true);
}

void hmp_gpa2hva(MonitorHMP *mon, const ZDict *zdict)
{
    uint64_t addr = uint64_t(zdict_get_int(zdict, "addr"));
    MemoryRegion *mr = nullptr;
    Error *err = nullptr;
    void *ptr = gpa2hva(&mr, addr, 1, &err);
    if (err) {
        error_report_err(err);
        return;
    }
    monitor_hmp_printf(mon, "Host virtual address for 0x%llx (%s) is %p\n",
                       (unsigned long long)addr, memory_region_name(mr), ptr);
    // The region reference is given up last, because the message above still reads the region's
    // name. The printed pointer is not kept valid beyond this point.
    memory_region_unref(mr);
}

void hmp_gva2gpa(MonitorHMP *mon, const ZDict *zdict)
{
    uint64_t addr = uint64_t(zdict_get_int(zdict, "addr"));
    CPUState *cs = monitor_hmp_get_cpu(mon);
    if (!cs) {
        monitor_hmp_printf(mon, "No cpu\n");
        return;
    }
    TranslateForDebugResult res;
    // res is read only after a true result; false means the address has no mapping for this CPU.
    if (!cpu_translate_for_debug(cs, addr, &res)) {
        monitor_hmp_printf(mon, "Unmapped\n");
        return;
    }
    monitor_hmp_printf(mon, "gpa: 0x%llx\n", (unsigned long long)res.physaddr);
}

void hmp_sum(MonitorHMP *mon, const ZDict *zdict)
{
    uint32_t start = uint32_t(zdict_get_int(zdict, "start"));
    uint32_t size = uint32_t(zdict_get_int(zdict, "size"));
    uint16_t sum = 0;
    for (uint32_t addr = start; addr < uint32_t(start + size); addr++) {
        // Cleared for each byte, so the value from the preceding address can't carry over.
        uint8_t val = 0;
        address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &val, 1);
        // Rotates the 16-bit sum right by one before adding, which makes the result depend on byte
        // order. Bytes 1, 2 give 1, then 0x8000 + 2 = 32770; bytes 2, 1 give 2, then 1 + 1 = 2.
        sum = uint16_t((sum >> 1) | (sum << 15));
        sum = uint16_t(sum + val);
    }
    monitor_hmp_printf(mon, "%05d\n", sum);
}

// ---- Expressions and ports ---------------------------------------------------------------

void hmp_print(MonitorHMP *mon, const ZDict *zdict)
{
    int format = int(zdict_get_int(zdict, "format"));
    int64_t val = zdict_get_int(zdict, "val");
    // The value is printed at its full 64 bits whatever size the format named, so -1 in 'x' shows
    // sixteen f digits.
    switch (format) {
    case 'o':
        monitor_hmp_printf(mon, "0%llo", (unsigned long long)val);
        break;
    case 'x':
        monitor_hmp_printf(mon, "0x%llx", (unsigned long long)val);
        break;
    case 'u':
        monitor_hmp_printf(mon, "%llu", (unsigned long long)val);
        break;
    case 'c':
        monitor_hmp_printc(mon, int(val));
        break;
    // Takes 'd' and also 'i', which the '/' entry accepts but which has no meaning for a plain
    // number.
    default:
        monitor_hmp_printf(mon, "%lld", (long long)val);
        break;
    }
    monitor_hmp_printf(mon, "\n");
}

void hmp_ioport_read(MonitorHMP *mon, const ZDict *zdict)
{
    int size = int(zdict_get_int(zdict, "size"));
    uint32_t addr = uint32_t(zdict_get_int(zdict, "addr"));
    // For devices with an index port followed by a data port: with addr 0x70 and index 0x0a, 0x0a
    // is written to port 0x70 and the read goes to 0x71.
    if (zdict_haskey(zdict, "index")) {
        cpu_outb(addr & 0xffff, uint32_t(zdict_get_int(zdict, "index")) & 0xff);
        addr++;
    }
    // Masked after the increment, so an index write to port 0xffff is followed by a read of port
    // 0.
    addr &= 0xffff;
    uint32_t val;
    int suffix;
    switch (size) {
    case 2:
        val = cpu_inw(addr);
        suffix = 'w';
        break;
    case 4:
        val = cpu_inl(addr);
        suffix = 'l';
        break;
    default:
        val = cpu_inb(addr);
        suffix = 'b';
        break;
    }
    // Two hex digits per byte of the access: a word read of 0x1f shows as 0x001f.
    monitor_hmp_printf(mon, "port%c[0x%04x] = 0x%0*x\n", suffix, addr, size * 2, val);
}

void hmp_ioport_write(MonitorHMP *, const ZDict *zdict)
{
    int size = int(zdict_get_int(zdict, "size"));
    uint32_t addr = uint32_t(zdict_get_int(zdict, "addr")) & 0xffff;
    uint32_t val = uint32_t(zdict_get_int(zdict, "val"));
    // The size picks the width of the access. Anything other than 2 or 4 becomes a byte write, as
    // on the read side.
    switch (size) {
    case 2:
        cpu_outw(addr, val);
        break;
    case 4:
        cpu_outl(addr, val);
        break;
    default:
        cpu_outb(addr, val);
        break;
    }
}

// ---- The lock profiler ---------------------------------------------------------------------

void hmp_sync_profile(MonitorHMP *mon, const ZDict *zdict)
{
    const char *op = zdict_get_try_str(zdict, "op");
    // Without an operation the command is a query and changes nothing.
    if (!op) {
        monitor_hmp_printf(mon, "sync-profile is %s\n", zsp_is_enabled() ? "on" : "off");
    } else if (!strcmp(op, "on")) {
        zsp_enable();
    } else if (!strcmp(op, "off")) {
        zsp_disable();
    } else if (!strcmp(op, "reset")) {
        zsp_reset();
    } else {
        Error *err = nullptr;
        error_setg(&err, "invalid parameter '%s', expecting 'on', 'off', or 'reset'", op);
        hmp_handle_error(mon, err);
    }
}

void hmp_info_sync_profile(MonitorHMP *, const ZDict *zdict)
{
    // Without arguments the report has 10 entries, sorted by total wait time and coalesced.
    // "no_coalesce" is a negative flag, hence the inversion.
    int64_t max = zdict_get_try_int(zdict, "max", 10);
    bool mean = zdict_get_try_bool(zdict, "mean", false);
    bool coalesce = !zdict_get_try_bool(zdict, "no_coalesce", false);
    ZSPSortBy sort_by = mean ? ZSP_SORT_BY_AVG_WAIT_TIME : ZSP_SORT_BY_TOTAL_WAIT_TIME;
    zsp_report(size_t(max), sort_by, coalesce);
}

// ---- CPUs ----------------------------------------------------------------------------------

void hmp_cpu(MonitorHMP *mon, const ZDict *zdict)
{
    // A negative result means the index was refused.
    if (monitor_hmp_set_cpu(mon, int(zdict_get_int(zdict, "index"))) < 0) {
        monitor_hmp_printf(mon, "invalid CPU index\n");
    }
}

void hmp_info_registers(MonitorHMP *mon, const ZDict *zdict)
{
    bool all = zdict_get_try_bool(zdict, "cpustate_all", false);
    int64_t vcpu = zdict_get_try_int(zdict, "vcpu", -1);
    const int flags = CPU_DUMP_FPU;
    CPUState *cs;

    // "cpustate_all" wins over a "vcpu" given on the same line. With neither, vcpu stays -1 and
    // the monitor's current CPU is dumped.
    if (all) {
        CPU_FOREACH(cs)
        {
            monitor_hmp_printf(mon, "\nCPU#%d\n", cs->cpu_index);
            cpu_dump_state(cs, nullptr, flags);
        }
        return;
    }
    if (vcpu >= 0) {
        // The range is checked before the cast. Otherwise 4294967296 would be cut to 0 and the
        // wrong CPU dumped.
        cs = vcpu <= INT_MAX ? zuvo_get_cpu(int(vcpu)) : nullptr;
        if (!cs) {
            monitor_hmp_printf(mon, "CPU#%d not available\n", int(vcpu));
            return;
        }
    } else {
        cs = monitor_hmp_get_cpu(mon);
        if (!cs) {
            monitor_hmp_printf(mon, "No CPU available\n");
            return;
        }
    }
    cpu_dump_state(cs, nullptr, flags);
}

// ---- Information ------------------------------------------------------------------------------

void hmp_info_version(MonitorHMP *mon, const ZDict *)
{
    VersionInfo *info = zmp_query_version(nullptr);
    // The package string follows the last number with no separator, so it has to bring its own.
    monitor_hmp_printf(mon, "%lld.%lld.%lld%s\n", (long long)info->zuvo->major,
                       (long long)info->zuvo->minor, (long long)info->zuvo->micro, info->package);
    zapi_free_VersionInfo(info);
}

void hmp_info_name(MonitorHMP *mon, const ZDict *)
{
    NameInfo *info = zmp_query_name(nullptr);
    // A guest without a name prints nothing, but the reply is still freed below.
    if (info->name) {
        monitor_hmp_printf(mon, "%s\n", info->name);
    }
    zapi_free_NameInfo(info);
}

void hmp_info_history(MonitorHMP *mon, const ZDict *)
{
    ReadLineState *rs = monitor_hmp_readline(mon);
    if (!rs) {
        return;
    }
    // Entries are numbered from 0, and the first null marks the end of the history.
    for (unsigned i = 0;; i++) {
        const char *str = readline_get_history(rs, i);
        if (!str) {
            break;
        }
        monitor_hmp_printf(mon, "%d: '%s'\n", int(i), str);
    }
}

void hmp_info_iothreads(MonitorHMP *mon, const ZDict *)
{
    IOThreadInfoList *info_list = zmp_query_iothreads(nullptr);
    // A separate cursor walks the list, so info_list still points at the head when the whole list
    // is freed.
    for (IOThreadInfoList *info = info_list; info; info = info->next) {
        IOThreadInfo *value = info->value;
        monitor_hmp_printf(mon, "%s:\n", value->id);
        monitor_hmp_printf(mon, "  thread_id=%lld\n", (long long)value->thread_id);
        monitor_hmp_printf(mon, "  poll-max-ns=%lld\n", (long long)value->poll_max_ns);
        monitor_hmp_printf(mon, "  poll-grow=%lld\n", (long long)value->poll_grow);
        monitor_hmp_printf(mon, "  poll-shrink=%lld\n", (long long)value->poll_shrink);
        monitor_hmp_printf(mon, "  poll-weight=%lld\n", (long long)value->poll_weight);
        monitor_hmp_printf(mon, "  aio-max-batch=%lld\n", (long long)value->aio_max_batch);
    }
    zapi_free_IOThreadInfoList(info_list);
}

// The four switches default to false. No monitor is passed on, which is why that parameter is
// unnamed.
void hmp_info_mtree(MonitorHMP *, const ZDict *zdict)
{
    mtree_info(zdict_get_try_bool(zdict, "flatview", false),
               zdict_get_try_bool(zdict, "dispatch_tree", false),
               zdict_get_try_bool(zdict, "owner", false),
               zdict_get_try_bool(zdict, "disabled", false));
}
