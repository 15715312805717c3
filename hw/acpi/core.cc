// The fixed ACPI hardware and the "-acpitable" store.
//
// Quirks kept on purpose: SLP_EN reads back as 0; a byte write to the high
// half of PM1_CNT is merged with the current low byte; TMR_STS is latched
// lazily, when status is read, from the time bit 23 of the counter flips;
// only the first GPE status/enable byte pair takes part in the SCI.
//
// The user tables are bounded in total as well as one by one: they all go
// into "etc/acpi/tables", whose 2 MiB limit would otherwise be met by an
// assertion when the tables are built.
#include "util/osdep.h"
#include "hw/acpi/acpi.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/nvram/fw_cfg.h"
#include "system/runstate.h"
#include "zapi/zapi-events-run-state.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "zapi/opts-visitor.h"
#include "util/host-utils.h"
#include "zapi/zapi-visit-acpi.h"

#include <fcntl.h>
#include <unistd.h>

// ---- PM timer ----

static int64_t acpi_pm_tmr_get_clock(void)
{
    return muldiv64(zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL), ACPI_PM_TIMER_FREQUENCY,
                    NANOSECONDS_PER_SECOND);
}

static int64_t acpi_pm_tmr_ticks_to_ns(int64_t ticks)
{
    return muldiv64(ticks, NANOSECONDS_PER_SECOND, ACPI_PM_TIMER_FREQUENCY);
}

void acpi_pm_tmr_calc_overflow_time(ACPIREGS *ar)
{
    int64_t d = acpi_pm_tmr_get_clock();
    ar->tmr.overflow_time = (d + 0x800000LL) & ~0x7fffffLL;
}

void acpi_pm_tmr_update(ACPIREGS *ar, bool enable)
{
    if (enable) {
        timer_mod(ar->tmr.timer, acpi_pm_tmr_ticks_to_ns(ar->tmr.overflow_time));
    } else {
        timer_del(ar->tmr.timer);
    }
}

uint32_t acpi_pm_tmr_get(ACPIREGS *)
{
    return acpi_pm_tmr_get_clock() & 0xffffff;
}

static void acpi_pm_tmr_timer(void *opaque)
{
    ACPIREGS *ar = static_cast<ACPIREGS *>(opaque);
    zuvo_system_wakeup_request(ZUVO_WAKEUP_REASON_PMTIMER, nullptr);
    ar->tmr.update_sci(ar);
}

static uint64_t acpi_pm_tmr_read(void *opaque, hwaddr, unsigned)
{
    return acpi_pm_tmr_get(static_cast<ACPIREGS *>(opaque));
}

static void acpi_pm_tmr_write(void *, hwaddr, uint64_t, unsigned)
{
    // The counter is read-only.
}

static const MemoryRegionOps acpi_pm_tmr_ops = {
    .read = acpi_pm_tmr_read,
    .write = acpi_pm_tmr_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void acpi_pm_tmr_init(ACPIREGS *ar, acpi_update_sci_fn update_sci, MemoryRegion *parent)
{
    ar->tmr.update_sci = update_sci;
    ar->tmr.timer = timer_new_ns(ZUVO_CLOCK_VIRTUAL, acpi_pm_tmr_timer, ar);
    memory_region_init_io(&ar->tmr.io, nullptr, &acpi_pm_tmr_ops, ar, "acpi-tmr", 4);
    // Reads only sample the clock: no big lock needed.
    memory_region_enable_lockless_io(&ar->tmr.io);
    memory_region_add_subregion(parent, 8, &ar->tmr.io);
}

void acpi_pm_tmr_reset(ACPIREGS *ar)
{
    ar->tmr.overflow_time = 0;
    timer_del(ar->tmr.timer);
}

// ---- PM1 event block ----

uint16_t acpi_pm1_evt_get_sts(ACPIREGS *ar)
{
    // Latch TMR_STS once the counter's bit 23 has flipped.
    int64_t d = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    if (d >= acpi_pm_tmr_ticks_to_ns(ar->tmr.overflow_time)) {
        ar->pm1.evt.sts |= ACPI_BITMASK_TIMER_STATUS;
    }
    return ar->pm1.evt.sts;
}

static void acpi_pm1_evt_write_sts(ACPIREGS *ar, uint16_t val)
{
    uint16_t pm1_sts = acpi_pm1_evt_get_sts(ar);
    if (pm1_sts & val & ACPI_BITMASK_TIMER_STATUS) {
        acpi_pm_tmr_calc_overflow_time(ar);
    }
    ar->pm1.evt.sts &= ~val;
}

static void acpi_pm1_evt_write_en(ACPIREGS *ar, uint16_t val)
{
    ar->pm1.evt.en = val;
    zuvo_system_wakeup_enable(ZUVO_WAKEUP_REASON_RTC, val & ACPI_BITMASK_RT_CLOCK_ENABLE);
    zuvo_system_wakeup_enable(ZUVO_WAKEUP_REASON_PMTIMER, val & ACPI_BITMASK_TIMER_ENABLE);
}

void acpi_pm1_evt_power_down(ACPIREGS *ar)
{
    if (ar->pm1.evt.en & ACPI_BITMASK_POWER_BUTTON_ENABLE) {
        ar->pm1.evt.sts |= ACPI_BITMASK_POWER_BUTTON_STATUS;
        ar->tmr.update_sci(ar);
    }
}

void acpi_pm1_evt_reset(ACPIREGS *ar)
{
    ar->pm1.evt.sts = 0;
    ar->pm1.evt.en = 0;
    zuvo_system_wakeup_enable(ZUVO_WAKEUP_REASON_RTC, false);
    zuvo_system_wakeup_enable(ZUVO_WAKEUP_REASON_PMTIMER, false);
}

static uint64_t acpi_pm_evt_read(void *opaque, hwaddr addr, unsigned)
{
    ACPIREGS *ar = static_cast<ACPIREGS *>(opaque);
    switch (addr) {
    case 0:
        return acpi_pm1_evt_get_sts(ar);
    case 2:
        return ar->pm1.evt.en;
    default:
        return 0;
    }
}

static void acpi_pm_evt_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    ACPIREGS *ar = static_cast<ACPIREGS *>(opaque);
    switch (addr) {
    case 0:
        acpi_pm1_evt_write_sts(ar, val);
        ar->pm1.evt.update_sci(ar);
        break;
    case 2:
        acpi_pm1_evt_write_en(ar, val);
        ar->pm1.evt.update_sci(ar);
        break;
    default:
        break;
    }
}

static const MemoryRegionOps acpi_pm_evt_ops = {
    .read = acpi_pm_evt_read,
    .write = acpi_pm_evt_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 2},
    .impl = {.min_access_size = 2, .max_access_size = 2},
};

void acpi_pm1_evt_init(ACPIREGS *ar, acpi_update_sci_fn update_sci, MemoryRegion *parent)
{
    ar->pm1.evt.update_sci = update_sci;
    memory_region_init_io(&ar->pm1.evt.io, nullptr, &acpi_pm_evt_ops, ar, "acpi-evt", 4);
    memory_region_add_subregion(parent, 0, &ar->pm1.evt.io);
}

// ---- PM1 control block ----

static void acpi_pm1_cnt_write(ACPIREGS *ar, uint16_t val)
{
    ar->pm1.cnt.cnt = val & ~ACPI_BITMASK_SLEEP_ENABLE;
    if (!(val & ACPI_BITMASK_SLEEP_ENABLE)) {
        return;
    }
    uint16_t sus_typ = (val >> 10) & 7;
    switch (sus_typ) {
    case 0: // soft power off
        zuvo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
        break;
    case 1:
        zuvo_system_suspend_request();
        break;
    default:
        if (sus_typ == ar->pm1.cnt.s4_val) {
            zapi_event_send_suspend_disk();
            zuvo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
        }
        break;
    }
}

void acpi_pm1_cnt_update(ACPIREGS *ar, bool sci_enable, bool sci_disable)
{
    if (ar->pm1.cnt.acpi_only) {
        return;
    }
    if (sci_enable) {
        ar->pm1.cnt.cnt |= ACPI_BITMASK_SCI_ENABLE;
    } else if (sci_disable) {
        ar->pm1.cnt.cnt &= ~ACPI_BITMASK_SCI_ENABLE;
    }
}

static uint64_t acpi_pm_cnt_read(void *opaque, hwaddr addr, unsigned)
{
    ACPIREGS *ar = static_cast<ACPIREGS *>(opaque);
    return ar->pm1.cnt.cnt >> (addr & 1) * 8;
}

static void acpi_pm_cnt_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    ACPIREGS *ar = static_cast<ACPIREGS *>(opaque);
    if (addr == 1) {
        val = val << 8 | (ar->pm1.cnt.cnt & 0xff);
    }
    acpi_pm1_cnt_write(ar, val);
}

static const MemoryRegionOps acpi_pm_cnt_ops = {
    .read = acpi_pm_cnt_read,
    .write = acpi_pm_cnt_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 2},
    .impl = {.min_access_size = 1, .max_access_size = 2},
};

static void acpi_notify_wakeup(Notifier *notifier, void *data)
{
    ACPIREGS *ar = container_of(notifier, ACPIREGS, wakeup);
    WakeupReason *reason = static_cast<WakeupReason *>(data);
    switch (*reason) {
    case ZUVO_WAKEUP_REASON_RTC:
        ar->pm1.evt.sts |= (ACPI_BITMASK_WAKE_STATUS | ACPI_BITMASK_RT_CLOCK_STATUS);
        break;
    case ZUVO_WAKEUP_REASON_PMTIMER:
        ar->pm1.evt.sts |= (ACPI_BITMASK_WAKE_STATUS | ACPI_BITMASK_TIMER_STATUS);
        break;
    case ZUVO_WAKEUP_REASON_OTHER:
        // The only other reason is a power button: it takes its status bit.
        ar->pm1.evt.sts |= (ACPI_BITMASK_WAKE_STATUS | ACPI_BITMASK_POWER_BUTTON_STATUS);
        break;
    default:
        break;
    }
}

void acpi_pm1_cnt_init(ACPIREGS *ar, MemoryRegion *parent, bool disable_s3, bool disable_s4,
                       uint8_t s4_val, bool acpi_only)
{
    ar->pm1.cnt.s4_val = s4_val;
    ar->pm1.cnt.acpi_only = acpi_only;
    ar->wakeup.notify = acpi_notify_wakeup;
    zuvo_register_wakeup_notifier(&ar->wakeup);
    zuvo_register_wakeup_support();
    memory_region_init_io(&ar->pm1.cnt.io, nullptr, &acpi_pm_cnt_ops, ar, "acpi-cnt", 2);
    memory_region_add_subregion(parent, 4, &ar->pm1.cnt.io);

    FWCfgState *fw_cfg = fw_cfg_find();
    if (fw_cfg) {
        // One byte per S0..S5: bit 7 = available, bits 0-6 = SLP_TYP.
        uint8_t *suspend = static_cast<uint8_t *>(g_malloc0(6));
        suspend[0] = 0x80;
        suspend[3] = 1 | ((!disable_s3) << 7);
        suspend[4] = s4_val | ((!disable_s4) << 7);
        suspend[5] = 0x80;
        fw_cfg_add_file(fw_cfg, "etc/system-states", suspend, 6);
    }
}

void acpi_pm1_cnt_reset(ACPIREGS *ar)
{
    ar->pm1.cnt.cnt = ar->pm1.cnt.acpi_only ? ACPI_BITMASK_SCI_ENABLE : 0;
}

// ---- GPE block ----

void acpi_gpe_init(ACPIREGS *ar, uint8_t len)
{
    ar->gpe.len = len;
    // Only the first half of each array is used, the halves of the block.
    ar->gpe.sts = static_cast<uint8_t *>(g_malloc0(len / 2));
    ar->gpe.en = static_cast<uint8_t *>(g_malloc0(len / 2));
}

void acpi_gpe_reset(ACPIREGS *ar)
{
    memset(ar->gpe.sts, 0, ar->gpe.len / 2);
    memset(ar->gpe.en, 0, ar->gpe.len / 2);
}

static uint8_t *acpi_gpe_ioport_get_ptr(ACPIREGS *ar, uint32_t addr)
{
    assert(addr < ar->gpe.len);
    if (addr < ar->gpe.len / 2) {
        return &ar->gpe.sts[addr];
    }
    return &ar->gpe.en[addr - ar->gpe.len / 2];
}

void acpi_gpe_ioport_writeb(ACPIREGS *ar, uint32_t addr, uint32_t val)
{
    uint8_t *cur = acpi_gpe_ioport_get_ptr(ar, addr);
    if (addr < ar->gpe.len / 2) {
        *cur &= ~val; // write 1 to clear
    } else {
        *cur = val;
    }
}

uint32_t acpi_gpe_ioport_readb(ACPIREGS *ar, uint32_t addr)
{
    return *acpi_gpe_ioport_get_ptr(ar, addr);
}

void acpi_send_gpe_event(ACPIREGS *ar, const AcpiSciLine *irq, AcpiEventStatusBits status)
{
    ar->gpe.sts[0] |= status;
    acpi_update_sci(ar, irq);
}

void acpi_update_sci(ACPIREGS *regs, const AcpiSciLine *irq)
{
    int sci_level =
        (acpi_pm1_evt_get_sts(regs) & regs->pm1.evt.en & ACPI_BITMASK_PM1_COMMON_ENABLED) ||
        (regs->gpe.sts[0] & regs->gpe.en[0]);
    if (irq && irq->set_level) {
        irq->set_level(irq->opaque, sci_level);
    }
    // The overflow timer runs only while it can raise TMR_STS.
    acpi_pm_tmr_update(regs, (regs->pm1.evt.en & ACPI_BITMASK_TIMER_ENABLE) &&
                                 !(regs->pm1.evt.sts & ACPI_BITMASK_TIMER_STATUS));
}

bool acpi_builtin(void)
{
    return true;
}

// ---- user tables ----

// A 16-bit count, then per table a 16-bit length and the table; the board
// hands it to the firmware as it is.
uint8_t *acpi_tables;
size_t acpi_tables_len;

namespace
{

const size_t ACPI_TABLE_PFX_SIZE = sizeof(uint16_t);
const size_t ACPI_TABLE_HDR_SIZE = ACPI_TABLE_HEADER_SIZE;

const unsigned char dfl_hdr[ACPI_TABLE_HDR_SIZE] = {
    'Z', 'U', 'V', 'O',                     // Signature
    0,   0,   0,   0,                       // Length
    1,                                      // Revision
    0,                                      // Checksum
    'Z', 'U', 'V', 'O', 'Z', 'U',           // OEM ID
    'Z', 'U', 'V', 'O', 'Z', 'U', 'V', 'O', // OEM Table ID
    1,   0,   0,   0,                       // OEM Revision
    'Z', 'U', 'V', 'O',                     // ASL Compiler ID
    1,   0,   0,   0,                       // ASL Compiler Revision
};

bool read_whole_files(const char *paths, GByteArray *blob, Error **errp)
{
    char **names = g_strsplit(paths, ":", 0);
    bool ok = true;
    if (!names[0]) {
        error_setg(errp, "'-acpitable' requires at least one pathname");
        ok = false;
    }
    for (char **n = names; ok && *n; n++) {
        int fd = open(*n, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error_setg_file_open(errp, errno, *n);
            ok = false;
            break;
        }
        uint8_t buf[8192];
        for (;;) {
            ssize_t r = read(fd, buf, sizeof(buf));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r < 0) {
                error_setg_errno(errp, errno, "can't read file %s", *n);
                ok = false;
                break;
            }
            if (r == 0) {
                break;
            }
            g_byte_array_append(blob, buf, r);
        }
        close(fd);
    }
    g_strfreev(names);
    return ok;
}

void copy_field(uint8_t *dst, const char *src, size_t width)
{
    size_t n = strnlen(src, width);
    memset(dst, 0, width);
    memcpy(dst, src, n);
}

} // namespace

// Adds one table from its header HDR (36 bytes) and BODY.
static void acpi_table_install(const uint8_t *blob, size_t bloblen, bool has_header,
                               const AcpiTableOptions *hdrs, Error **errp)
{
    if (has_header && bloblen < ACPI_TABLE_HDR_SIZE) {
        error_setg(errp,
                   "ACPI table claiming to have header is too short, available: %zu, "
                   "expected: %zu",
                   bloblen, ACPI_TABLE_HDR_SIZE);
        return;
    }
    size_t body_size = has_header ? bloblen - ACPI_TABLE_HDR_SIZE : bloblen;
    size_t acpi_payload_size = ACPI_TABLE_HDR_SIZE + body_size;
    if (acpi_payload_size > 0xffff) {
        error_setg(errp, "ACPI table too big, requested: %zu, max: %u", acpi_payload_size, 0xffff);
        return;
    }
    size_t new_len = (acpi_tables ? acpi_tables_len : ACPI_TABLE_PFX_SIZE) + ACPI_TABLE_PFX_SIZE +
                     acpi_payload_size;
    if (new_len > ACPI_BUILD_TABLE_MAX_SIZE) {
        error_setg(errp,
                   "ACPI tables too big in total, requested: %zu, max: %u (the size of "
                   "\"etc/acpi/tables\")",
                   new_len, ACPI_BUILD_TABLE_MAX_SIZE);
        return;
    }

    if (!acpi_tables) {
        acpi_tables = static_cast<uint8_t *>(g_malloc0(ACPI_TABLE_PFX_SIZE));
        acpi_tables_len = ACPI_TABLE_PFX_SIZE;
    }
    acpi_tables = static_cast<uint8_t *>(g_realloc(acpi_tables, new_len));
    uint8_t *entry = acpi_tables + acpi_tables_len;
    acpi_tables_len = new_len;
    entry[0] = acpi_payload_size & 0xff;
    entry[1] = acpi_payload_size >> 8;
    uint8_t *ext_hdr = entry + ACPI_TABLE_PFX_SIZE;
    if (has_header) {
        memcpy(ext_hdr, blob, bloblen);
    } else {
        memcpy(ext_hdr, dfl_hdr, sizeof(dfl_hdr));
        if (bloblen) {
            memcpy(ext_hdr + ACPI_TABLE_HDR_SIZE, blob, bloblen);
        }
    }
    uint16_t count = acpi_tables[0] | acpi_tables[1] << 8;
    count++;
    acpi_tables[0] = count & 0xff;
    acpi_tables[1] = count >> 8;

    // The header: option values over what the blob (or the default) holds.
    if (hdrs->sig) {
        copy_field(ext_hdr, hdrs->sig, 4);
    }
    uint32_t header_len =
        ext_hdr[4] | ext_hdr[5] << 8 | ext_hdr[6] << 16 | (uint32_t)ext_hdr[7] << 24;
    if (has_header && header_len != acpi_payload_size) {
        warn_report("ACPI table has wrong length, header says %" PRIu32 ", actual size %zu bytes",
                    header_len, acpi_payload_size);
    }
    ext_hdr[4] = acpi_payload_size & 0xff;
    ext_hdr[5] = acpi_payload_size >> 8;
    ext_hdr[6] = ext_hdr[7] = 0;
    if (hdrs->has_rev) {
        ext_hdr[8] = hdrs->rev;
    }
    ext_hdr[9] = 0;
    if (hdrs->oem_id) {
        copy_field(ext_hdr + 10, hdrs->oem_id, 6);
    }
    if (hdrs->oem_table_id) {
        copy_field(ext_hdr + 16, hdrs->oem_table_id, 8);
    }
    if (hdrs->has_oem_rev) {
        for (int i = 0; i < 4; i++) {
            ext_hdr[24 + i] = hdrs->oem_rev >> (8 * i);
        }
    }
    if (hdrs->asl_compiler_id) {
        copy_field(ext_hdr + 28, hdrs->asl_compiler_id, 4);
    }
    if (hdrs->has_asl_compiler_rev) {
        for (int i = 0; i < 4; i++) {
            ext_hdr[32 + i] = hdrs->asl_compiler_rev >> (8 * i);
        }
    }
    if (!has_header && !hdrs->sig && !hdrs->has_rev && !hdrs->oem_id && !hdrs->oem_table_id &&
        !hdrs->has_oem_rev && !hdrs->asl_compiler_id && !hdrs->has_asl_compiler_rev) {
        warn_report("ACPI table: no headers are specified");
    }
    ext_hdr[9] = acpi_checksum(ext_hdr, acpi_payload_size);
}

void acpi_table_add(const ZuvoOpts *opts, Error **errp)
{
    AcpiTableOptions *hdrs = nullptr;
    Visitor *v = opts_visitor_new(opts);
    bool ok = visit_type_AcpiTableOptions(v, nullptr, &hdrs, errp);
    visit_free(v);
    if (!ok) {
        return;
    }
    if (!hdrs->file == !hdrs->data) {
        error_setg(errp, "'-acpitable' requires one of 'data' or 'file'");
        zapi_free_AcpiTableOptions(hdrs);
        return;
    }
    GByteArray *blob = g_byte_array_new();
    if (read_whole_files(hdrs->file ? hdrs->file : hdrs->data, blob, errp)) {
        acpi_table_install(blob->data, blob->len, hdrs->file != nullptr, hdrs, errp);
    }
    g_byte_array_free(blob, true);
    zapi_free_AcpiTableOptions(hdrs);
}

static bool acpi_table_has_next(const uint8_t *cur)
{
    return cur < acpi_tables + acpi_tables_len;
}

unsigned acpi_table_len(void *current)
{
    uint8_t *hdr = static_cast<uint8_t *>(current);
    return hdr[-2] | hdr[-1] << 8;
}

uint8_t *acpi_table_first(void)
{
    if (!acpi_tables) {
        return nullptr;
    }
    uint8_t *first = acpi_tables + ACPI_TABLE_PFX_SIZE;
    return acpi_table_has_next(first) ? first + ACPI_TABLE_PFX_SIZE : nullptr;
}

uint8_t *acpi_table_next(uint8_t *current)
{
    uint8_t *next = current + acpi_table_len(current);
    return acpi_table_has_next(next) ? next + ACPI_TABLE_PFX_SIZE : nullptr;
}

bool acpi_get_slic_oem(AcpiSlicOem *oem)
{
    for (uint8_t *u = acpi_table_first(); u; u = acpi_table_next(u)) {
        // Every stored table has its whole header.
        if (memcmp(u, "SLIC", 4) == 0) {
            memcpy(oem->id, u + 10, 6);
            oem->id[6] = 0;
            memcpy(oem->table_id, u + 16, 8);
            oem->table_id[8] = 0;
            return true;
        }
    }
    return false;
}

void acpi_tables_reset_for_test(void)
{
    g_free(acpi_tables);
    acpi_tables = nullptr;
    acpi_tables_len = 0;
}

static ZuvoOptsList zuvo_acpi_opts = {
    .name = "acpi",
    .implied_opt_name = "data",
    .head = ZTAILQ_HEAD_INITIALIZER(zuvo_acpi_opts.head),
    .desc = {{}}, // keys are checked against AcpiTableOptions
};

void acpi_register_config(void)
{
    zuvo_add_opts(&zuvo_acpi_opts);
}
opts_init(acpi_register_config)
