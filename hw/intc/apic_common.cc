// The "apic-common" base of the local APIC: the CPU-facing services, the
// APIC table, the timer arithmetic, the "id" property, reset and saved
// state.  The timer counts one unit per 2^count_shift virtual nanoseconds;
// TSC-deadline mode is not interpreted (bit 18 of the timer entry is kept as
// written), as the CPU model does not advertise it.
#include "util/osdep.h"
#include "hw/intc/apic.h"
#include "hw/intc/apic_internal.h"
#include "hw/core/boards.h"
#include "hw/core/zdev-properties.h"
#include "hw/rtc/mc146818rtc.h"
#include "migration/vmstate.h"
#include "system/address-spaces.h"
#include "migration/vmstate-register.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "trace/trace-hw_intc.h"
#include "util/error.h"
#include "util/log.h"
#include "hw/i386/vapic.h"
#include "util/module.h"
#include "zapi/visitor.h"

// Holds the model-independent half of a local APIC and hands the rest to hooks in APICCommonClass
// that a concrete subclass supplies. A CPU first creates its APIC, which fixes the id and the back
// pointer, and then realizes it, which checks the id against the shared table, runs the subclass
// hook and registers the saved state. After that the CPU entry points read or change
// APICCommonState directly or forward to a hook. The timer functions derive count and expiry from
// the load time, so no state ticks. The table, its sizes, the TPR reporting flag and the option
// ROM device are shared by the whole process.
APICCommonState **local_apics;
// Number of entries in local_apics, a multiple of 32 once the table exists. Ids from 0 to
// max_apics - 1 are valid.
uint32_t max_apics;
// Number of 32-bit words in a bitmap with one bit for each table entry.
uint32_t max_apic_words;
bool apic_report_tpr_access;
// Created by the first eligible realize and then shared; each APIC keeps a copy of the pointer in
// its own state.
static DeviceState *vapic;

// Entry points that go through this helper accept a CPU without an APIC. Those that use
// APIC_COMMON directly have no such fallback.
static APICCommonState *apic_or_null(DeviceState *dev)
{
    return dev ? APIC_COMMON(dev) : nullptr;
}

// ---- Services to the CPU --------------------------------------------------------------------

int cpu_set_apic_base(DeviceState *dev, uint64_t val)
{
    // The trace comes before the null test, so writes on a CPU without an APIC are traced too.
    trace_cpu_set_apic_base(val);
    APICCommonState *s = apic_or_null(dev);
    if (!s) {
        return 0;
    }
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);
    // Resetting the id takes back a write made in xAPIC mode.
    s->id = (uint8_t)s->initial_apic_id;
    return info->set_base(s, val);
}

uint64_t cpu_get_apic_base(DeviceState *dev)
{
    APICCommonState *s = apic_or_null(dev);
    // Without an APIC the value has the BSP bit set and the enable bit clear, so it reads as a
    // boot processor whose APIC is off.
    uint64_t val = s ? s->apicbase : MSR_IA32_APICBASE_BSP;
    trace_cpu_get_apic_base(val);
    return val;
}

bool cpu_is_apic_enabled(DeviceState *dev)
{
    APICCommonState *s = apic_or_null(dev);
    return s && (s->apicbase & MSR_IA32_APICBASE_ENABLE);
}

void cpu_set_apic_tpr(DeviceState *dev, uint8_t val)
{
    APICCommonState *s = apic_or_null(dev);
    if (s) {
        APIC_COMMON_GET_CLASS(s)->set_tpr(s, val);
    }
}

uint8_t cpu_get_apic_tpr(DeviceState *dev)
{
    APICCommonState *s = apic_or_null(dev);
    return s ? APIC_COMMON_GET_CLASS(s)->get_tpr(s) : 0;
}

bool is_x2apic_mode(DeviceState *dev)
{
    APICCommonState *s = apic_or_null(dev);
    return s && (s->apicbase & MSR_IA32_APICBASE_EXTD);
}

// The bit survives apic_reset_common, and apic_init_reset derives wait_for_sipi from it. Changing
// it here leaves wait_for_sipi alone until the next reset or INIT.
void apic_designate_bsp(DeviceState *dev, bool bsp)
{
    APICCommonState *s = apic_or_null(dev);
    if (!s) {
        return;
    }
    if (bsp) {
        s->apicbase |= MSR_IA32_APICBASE_BSP;
    } else {
        s->apicbase &= ~MSR_IA32_APICBASE_BSP;
    }
}

void apic_deliver_nmi(DeviceState *dev)
{
    APICCommonState *s = apic_or_null(dev);
    if (s) {
        APIC_COMMON_GET_CLASS(s)->external_nmi(s);
    }
}

// Rounds the argument up to whole bitmap words: 33 gives 64 entries and 2 words, 32 gives 32
// entries and 1 word. The old table is freed and its pointers are not carried over, so size it
// before APICs are entered in it.
void apic_set_max_apic_id(uint32_t max_apic_id)
{
    // The sum is done in 64 bits so that adding 31 cannot wrap a large argument.
    uint32_t n = ((uint64_t)max_apic_id + 31) / 32 * 32;
    // An argument of 0 still gets one full word, so the table is not empty.
    if (n == 0) {
        n = 32;
    }
    g_free(local_apics);
    local_apics = g_new0(APICCommonState *, n);
    max_apics = n;
    max_apic_words = n / 32;
}

void apic_enable_tpr_access_reporting(DeviceState *dev, bool enable)
{
    APICCommonState *s = APIC_COMMON(dev);
    // The flag is process-wide, while the hook call below reaches just this APIC. Those realized
    // later pick the flag up in apic_common_realize.
    apic_report_tpr_access = enable;
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);
    if (info->enable_tpr_reporting) {
        info->enable_tpr_reporting(s, enable);
    }
}

void apic_enable_vapic(DeviceState *dev, uint64_t paddr)
{
    APICCommonState *s = APIC_COMMON(dev);
    // The address is stored before the hook runs because the hook is passed only the state. Reset
    // uses the same pair with address 0.
    s->vapic_paddr = paddr;
    APIC_COMMON_GET_CLASS(s)->vapic_base_update(s);
}

void apic_handle_tpr_access_report(DeviceState *dev, uint32_t eip, int access)
{
    // Reports feed the patching logic of the virtual-APIC option ROM device;
    // without one (too little RAM, or "vapic" off) they have no receiver.
    APICCommonState *s = APIC_COMMON(dev);
    if (s->vapic) {
        vapic_report_tpr_access(s->vapic, &s->cpu->parent_obj, eip,
                                static_cast<TPRAccess>(access));
    }
}

// ---- Timer arithmetic -----------------------------------------------------------------------

// Timer units elapsed since the initial count was loaded.
static int64_t apic_timer_elapsed(const APICCommonState *s, int64_t now)
{
    // The shift rounds down to whole units: with count_shift 3, 23 ns after the load gives 2. The
    // result is negative if now lies before the load time, which both callers clamp to 0.
    return (now - s->initial_count_load_time) >> s->count_shift;
}

// Derives the count from elapsed time. With initial_count 9 the period is 10 units; after 23 units
// a periodic timer reads 9 - 23 % 10 = 6, while a one-shot timer has stopped at 0.
uint32_t apic_get_current_count(DeviceState *dev)
{
    APICCommonState *s = APIC_COMMON(dev);
    int64_t d = apic_timer_elapsed(s, zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    if (d < 0) {
        d = 0;
    }
    // The period is initial_count + 1 units, computed in 64 bits: a guest
    // that calibrates with 0xffffffff must not make it wrap to 0.
    uint64_t period = (uint64_t)s->initial_count + 1;
    if (s->lvt[APIC_LVT_TIMER] & APIC_LVT_TIMER_PERIODIC) {
        return (uint32_t)(s->initial_count - (uint64_t)d % period);
    }
    return (uint64_t)d >= s->initial_count ? 0 : (uint32_t)(s->initial_count - (uint64_t)d);
}

// The next expiry after CURRENT_TIME, or -1 when the timer does not run.
static int64_t apic_next_expiry(const APICCommonState *s, int64_t current_time)
{
    if (s->lvt[APIC_LVT_TIMER] & APIC_LVT_MASKED) {
        return -1;
    }
    int64_t d = apic_timer_elapsed(s, current_time);
    if (d < 0) {
        d = 0;
    }
    // With 128 bits, neither rounding up to a period nor the shift by count_shift can overflow
    // before the clamp at the end.
    unsigned __int128 period = (uint64_t)s->initial_count + 1;
    unsigned __int128 units;
    if (s->lvt[APIC_LVT_TIMER] & APIC_LVT_TIMER_PERIODIC) {
        // A zero count means stopped; without this test the period would be 1 and the timer would
        // fire on each unit.
        if (!s->initial_count) {
            return -1;
        }
        units = ((uint64_t)d / period + 1) * period;
    } else {
        // The one-shot count has already reached 0, so there is nothing left to arm.
        if ((uint64_t)d >= s->initial_count) {
            return -1;
        }
        units = period;
    }
    unsigned __int128 next =
        (unsigned __int128)(uint64_t)s->initial_count_load_time + (units << s->count_shift);
    // An expiry too far away to represent becomes INT64_MAX, so it cannot turn negative and be
    // taken for a stopped timer.
    return next > (unsigned __int128)INT64_MAX ? INT64_MAX : (int64_t)next;
}

// Call this again after a change to the timer entry, the initial count, the load time or the
// shift, since the stored expiry is not updated by itself.
void apic_next_timer(APICCommonState *s, int64_t current_time)
{
    // Set first so that the early return leaves -1, the mark of a stopped timer. next_time keeps
    // its previous value in that case.
    s->timer_expiry = -1;
    int64_t next = apic_next_expiry(s, current_time);
    if (next < 0) {
        // The timer pointer may be null; the expiry is then still recorded in the state.
        if (s->timer) {
            timer_del(s->timer);
        }
        return;
    }
    s->next_time = next;
    s->timer_expiry = next;
    if (s->timer) {
        timer_mod(s->timer, next);
    }
}

// ---- "id" property --------------------------------------------------------------------------

static void apic_common_get_id(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    APICCommonState *s = APIC_COMMON(obj);
    // In x2APIC mode the id is the full 32-bit one, otherwise the 8-bit register. An initial id of
    // 0x123 reads as 0x123 in the first case and, unless rewritten, 0x23 in the second.
    uint32_t value = (s->apicbase & MSR_IA32_APICBASE_EXTD) ? s->initial_apic_id : s->id;
    visit_type_uint32(v, name, &value, errp);
}

static void apic_common_set_id(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    APICCommonState *s = APIC_COMMON(obj);
    DeviceState *dev = DEVICE(obj);
    // Realize derives the table check, the saved-state instance number and the extended logical id
    // from this value, so a later change would leave them stale.
    if (dev->realized) {
        zdev_prop_set_after_realize(dev, name, errp);
        return;
    }
    uint32_t value;
    // On a failed visit errp is already set and both id fields keep their old values.
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    s->initial_apic_id = value;
    s->id = (uint8_t)value;
}

// ---- Reset ----------------------------------------------------------------------------------

void apic_init_reset(DeviceState *dev)
{
    APICCommonState *s = apic_or_null(dev);
    if (!s) {
        return;
    }
    s->tpr = 0;
    // Vector 255 with the software-enable bit, bit 8, clear.
    s->spurious_vec = 0xff;
    s->log_dest = 0;
    s->dest_mode = APIC_DESTMODE_FLAT;
    memset(s->isr, 0, sizeof(s->isr));
    memset(s->tmr, 0, sizeof(s->tmr));
    memset(s->irr, 0, sizeof(s->irr));
    for (uint32_t &lvt : s->lvt) {
        // A masked timer entry also makes apic_next_expiry report a stopped timer.
        lvt = APIC_LVT_MASKED;
    }
    s->esr = 0;
    memset(s->icr, 0, sizeof(s->icr));
    s->divide_conf = 0;
    s->count_shift = 0;
    s->initial_count = 0;
    s->initial_count_load_time = 0;
    s->next_time = 0;
    // The boot processor runs at once; the others wait for a startup IPI.
    s->wait_for_sipi = !(s->apicbase & MSR_IA32_APICBASE_BSP);
    if (s->timer) {
        timer_del(s->timer);
    }
    s->timer_expiry = -1;
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);
    // The optional hook comes last, so it sees the common fields already at their reset values.
    if (info->reset) {
        info->reset(s);
    }
}

static void apic_reset_common(DeviceState *dev)
{
    APICCommonState *s = APIC_COMMON(dev);
    s->id = (uint8_t)s->initial_apic_id;
    // Keeps the BSP bit and drops the rest, including x2APIC mode. This must precede
    // apic_init_reset, which reads the BSP bit.
    s->apicbase =
        APIC_DEFAULT_ADDRESS | (s->apicbase & MSR_IA32_APICBASE_BSP) | MSR_IA32_APICBASE_ENABLE;
    kvm_reset_irq_delivered();
    s->vapic_paddr = 0;
    APIC_COMMON_GET_CLASS(s)->vapic_base_update(s);
    apic_init_reset(dev);
}

// ---- Realize --------------------------------------------------------------------------------

static void apic_common_realize(DeviceState *dev, Error **errp)
{
    APICCommonState *s = APIC_COMMON(dev);
    // The check for the x2APIC feature below goes through this pointer, which x86_cpu_apic_create
    // sets.
    if (!s->cpu) {
        error_setg(errp, "APIC is not attached to a CPU");
        return;
    }
    // xAPIC ids are 8 bits wide and 255 is the broadcast destination, so 254 is the highest id
    // usable without x2APIC.
    if (s->initial_apic_id >= 255 && !cpu_has_x2apic_feature(&s->cpu->env)) {
        error_setg(errp, "APIC ID %d requires x2APIC feature in CPU", (int)s->initial_apic_id);
        error_append_hint(errp, "Try x2apic=on in -cpu.\n");
        return;
    }
    // If nobody has sized the table, it gets 32 entries, for ids 0 to 31.
    if (!local_apics) {
        apic_set_max_apic_id(32);
    }
    // An id beyond the table would index past it.
    if (s->initial_apic_id >= max_apics) {
        error_setg(errp, "APIC ID %u is beyond the APIC table (%u entries)", s->initial_apic_id,
                   max_apics);
        return;
    }
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);
    // A local error is needed to detect failure, because the caller may pass a null errp.
    Error *err = nullptr;
    info->realize(dev, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    // The virtual-APIC option ROM device, once per process.
    if (!vapic && (s->vapic_control & 1) && current_machine && current_machine->ram_size >= MiB) {
        vapic = zdev_try_new("kvmvapic");
        // If the device type is unavailable the pointer stays null, the APIC works without it, and
        // the next realize tries again. A device that exists but fails to realize ends the
        // process.
        if (vapic) {
            sysbus_realize_and_unref(SYS_BUS_DEVICE(vapic), &error_fatal);
        }
    }
    s->vapic = vapic;
    if (apic_report_tpr_access && info->enable_tpr_reporting) {
        info->enable_tpr_reporting(s, true);
    }
    // The APIC id serves as the instance number, so source and destination must give their CPUs
    // the same ids.
    vmstate_register_with_alias_id(nullptr, s->initial_apic_id, &vmstate_apic_common, s, -1, 0,
                                   nullptr);
    // The x2APIC logical id: the cluster in the high 16 bits and one bit for the member in the low
    // 16. Id 0x25 gives cluster 2, member 5, so 0x00020020.
    s->extended_log_dest = ((s->initial_apic_id >> 4) << 16) | (1u << (s->initial_apic_id & 0xf));
}

static void apic_common_unrealize(DeviceState *dev)
{
    APICCommonState *s = APIC_COMMON(dev);
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);
    // Unregistered before the subclass tears down, so the saved-state code no longer refers to
    // this object. The shared option ROM device is left in place for the other APICs.
    vmstate_unregister(nullptr, &vmstate_apic_common, s);
    info->unrealize(dev);
    if (apic_report_tpr_access && info->enable_tpr_reporting) {
        info->enable_tpr_reporting(s, false);
    }
}

// ---- Saved state ----------------------------------------------------------------------------

static int apic_pre_load(void *opaque)
{
    static_cast<APICCommonState *>(opaque)->wait_for_sipi = 0;
    return 0;
}

static int apic_dispatch_pre_save(void *opaque)
{
    APICCommonState *s = static_cast<APICCommonState *>(opaque);
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);
    if (info->pre_save) {
        info->pre_save(s);
    }
    return 0;
}

static int apic_dispatch_post_load(void *opaque, int)
{
    APICCommonState *s = static_cast<APICCommonState *>(opaque);
    // A shift outside 0..7 makes the timer arithmetic undefined.
    if (s->count_shift < 0 || s->count_shift > 7) {
        zuvo_log_mask(LOG_GUEST_ERROR, "apic: saved count_shift %d refused\n", s->count_shift);
        return -EINVAL;
    }
    APICCommonClass *info = APIC_COMMON_GET_CLASS(s);
    if (info->post_load) {
        info->post_load(s);
    }
    return 0;
}

// Decides whether the subsection is written. A CPU that is not waiting omits it, and sipi_vector
// with it.
static bool apic_common_sipi_needed(void *opaque)
{
    return static_cast<APICCommonState *>(opaque)->wait_for_sipi != 0;
}

static const VMStateField vmstate_apic_common_sipi_fields[] = {
    VMSTATE_INT32(sipi_vector, APICCommonState),
    VMSTATE_INT32(wait_for_sipi, APICCommonState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_apic_common_sipi = {
    .name = "apic_sipi",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = apic_common_sipi_needed,
    .fields = vmstate_apic_common_sipi_fields,
};

// Describes a uint32_t array member by offset and count. The count is not checked against the
// member, so it must be kept equal to the real array length.
#define APIC_U32_ARRAY(field_, n_)                                                                 \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(APICCommonState, field_), .size = sizeof(uint32_t),    \
        .num = (n_), .info = &vmstate_info_uint32, .flags = VMS_ARRAY,                             \
    }

// offsetof, which the field descriptions rely on, is only guaranteed for standard-layout types.
static_assert(std::is_standard_layout_v<APICCommonState>);

// The order and widths here are the stream format. Inserting, removing or reordering an entry
// makes existing saved states unreadable unless the version changes; an optional value can go in a
// subsection instead.
static const VMStateField vmstate_apic_common_fields[] = {
    VMSTATE_UINT32(apicbase, APICCommonState),
    VMSTATE_UINT8(id, APICCommonState),
    VMSTATE_UINT8(arb_id, APICCommonState),
    VMSTATE_UINT8(tpr, APICCommonState),
    VMSTATE_UINT32(spurious_vec, APICCommonState),
    VMSTATE_UINT8(log_dest, APICCommonState),
    VMSTATE_UINT8(dest_mode, APICCommonState),
    APIC_U32_ARRAY(isr, 8),
    APIC_U32_ARRAY(tmr, 8),
    APIC_U32_ARRAY(irr, 8),
    APIC_U32_ARRAY(lvt, APIC_LVT_NB),
    VMSTATE_UINT32(esr, APICCommonState),
    APIC_U32_ARRAY(icr, 2),
    VMSTATE_UINT32(divide_conf, APICCommonState),
    VMSTATE_INT32(count_shift, APICCommonState),
    VMSTATE_UINT32(initial_count, APICCommonState),
    VMSTATE_INT64(initial_count_load_time, APICCommonState),
    VMSTATE_INT64(next_time, APICCommonState),
    VMSTATE_INT64(timer_expiry, APICCommonState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription *const vmstate_apic_common_subsections[] = {
    &vmstate_apic_common_sipi,
    nullptr,
};

// The hooks wrap the field list: pre_save lets the subclass bring the fields up to date before
// they are written, and post_load lets it act on them once they are read.
const VMStateDescription vmstate_apic_common = {
    .name = "apic",
    .version_id = 3,
    .minimum_version_id = 3,
    .priority = MIG_PRI_APIC,
    .pre_load = apic_pre_load,
    .post_load = apic_dispatch_post_load,
    .pre_save = apic_dispatch_pre_save,
    .fields = vmstate_apic_common_fields,
    .subsections = vmstate_apic_common_subsections,
};

// ---- Creation by the CPU --------------------------------------------------------------------

bool x86_cpu_apic_create(X86CPU *cpu, Error **errp)
{
    DeviceState *dev = zdev_new(TYPE_APIC);
    if (!object_property_set_uint(OBJECT(dev), "id", cpu->apic_id, errp)) {
        object_unref(dev);
        return false;
    }
    APICCommonState *s = APIC_COMMON(dev);
    s->cpu = cpu;
    // Starts enabled at the default address without the BSP bit, which apic_designate_bsp adds.
    s->apicbase = APIC_DEFAULT_ADDRESS | MSR_IA32_APICBASE_ENABLE;
    cpu->apic_state = dev;
    return true;
}

bool x86_cpu_apic_realize(X86CPU *cpu, Error **errp)
{
    static bool apic_mmio_map_once;
    // A CPU without an APIC counts as success, not as an error.
    if (!cpu->apic_state) {
        return true;
    }
    if (!zdev_realize(cpu->apic_state, nullptr, errp)) {
        return false;
    }
    // One window serves every CPU: it acts for the CPU that makes the access.
    if (!apic_mmio_map_once) {
        // The region of the first realized APIC is the one mapped. The last argument is the
        // overlap priority, not a size; it puts the window above lower-priority regions such as
        // RAM at that address.
        memory_region_add_subregion_overlap(get_system_memory(),
                                            APIC_DEFAULT_ADDRESS & MSR_IA32_APICBASE_BASE,
                                            &APIC_COMMON(cpu->apic_state)->io_memory, 0x1000);
        apic_mmio_map_once = true;
    }
    return true;
}

// ---- Types ----------------------------------------------------------------------------------

static const Property apic_properties_common[] = {
    DEFINE_PROP_UINT8("version", APICCommonState, version, 0x14),
    DEFINE_PROP_BIT("vapic", APICCommonState, vapic_control, 0, true),
};

static void apic_common_initfn(Object *obj)
{
    APICCommonState *s = APIC_COMMON(obj);
    s->id = 0xff;
    // Marks an id that was never set. The table size is a multiple of 32 and so stays below this
    // value, which means realize refuses such a device.
    s->initial_apic_id = 0xffffffff;
    s->timer_expiry = -1;
}

// The hooks realize, unrealize, set_base, set_tpr, get_tpr, external_nmi and vapic_base_update are
// called without a null test, so a concrete subclass must fill them in. The hooks reset, pre_save,
// post_load and enable_tpr_reporting may stay null.
static void apic_common_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, apic_reset_common);
    device_class_set_props(dc, apic_properties_common);
    dc->realize = apic_common_realize;
    dc->unrealize = apic_common_unrealize;
    // Created by the CPU, never from the command line.
    dc->user_creatable = false;
    // Custom accessors are used because reading depends on the APIC mode and writing sets two
    // fields.
    object_class_property_add(klass, "id", "uint32", nullptr, apic_common_get_id,
                              apic_common_set_id, nullptr, nullptr);
}

// The type is abstract, so objects come from a subclass, and its instance struct must begin with
// APICCommonState.
static void apic_common_register_types(void)
{
    static const TypeInfo apic_common_type = {
        .name = TYPE_APIC_COMMON,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(APICCommonState),
        .instance_init = apic_common_initfn,
        .abstract = true,
        .class_size = sizeof(APICCommonClass),
        .class_init = apic_common_class_init,
    };
    type_register_static(&apic_common_type);
}

type_init(apic_common_register_types)
