// The abstract "cpu" device: instance set-up, realize and unrealize, the
// reset phases, "-cpu" parsing and the model listing, lookups by
// architecture id; and the abstract "cpu-core" device.
#include "util/osdep.h"
#include "hw/core/cpu.h"
#include "accel/accel.h"
#include "hw/core/boards.h"
#include "hw/core/cpu-core.h"
#include "hw/core/zdev-properties.h"
#include "gdbstub/gdbstub.h"
#include "migration/vmstate.h"
#include "migration/vmstate-register.h"
#include "system/address-spaces.h"
#include "system/cpus.h"
#include "accel/tcg/cpu-neg.h"
#include "accel/tcg/cpu-work.h"
#include "exec/cpu-common.h"
#include "plugins/plugin.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "trace/trace-hw_core.h"

// The target's CPU base type; model types are "<model>-i386-cpu".
#define CPU_RESOLVING_TYPE "i386-cpu"

// ---- Lookups -------------------------------------------------------------------------

CPUState *cpu_by_arch_id(int64_t id)
{
    CPUState *cpu;
    CPU_FOREACH(cpu)
    {
        // The base class installs a hook that returns cpu_index, so the architecture id equals the
        // index unless a model overrides it.
        if (cpu->cc->get_arch_id && cpu->cc->get_arch_id(cpu) == id) {
            return cpu;
        }
    }
    return nullptr;
}

bool cpu_exists(int64_t id)
{
    return cpu_by_arch_id(id) != nullptr;
}

// The base type's class_by_name hook turns the model name into a class, and the result is then
// checked, so a hook that answers with an abstract or unrelated class still yields null.
ObjectClass *cpu_class_by_name(const char *typename_, const char *cpu_model)
{
    ObjectClass *oc = object_class_by_name(typename_);
    CPUClass *cc = reinterpret_cast<CPUClass *>(OBJECT_CLASS_CHECK(CPUClass, oc, TYPE_CPU));
    assert(cc->class_by_name);
    assert(cpu_model);
    oc = cc->class_by_name(cpu_model);
    // Only a concrete class of the base type answers.
    if (object_class_dynamic_cast(oc, typename_) && !object_class_is_abstract(oc)) {
        return oc;
    }
    return nullptr;
}

// The caller frees the result. "max-i386-cpu" has 12 characters and the suffix 9, so the first 3,
// "max", are copied. A registered type without the suffix comes back whole, and an unregistered
// name gives null.
char *cpu_model_from_type(const char *typename_)
{
    const char *suffix = "-" CPU_RESOLVING_TYPE;
    if (!object_class_by_name(typename_)) {
        return nullptr;
    }
    if (g_str_has_suffix(typename_, suffix)) {
        return g_strndup(typename_, strlen(typename_) - strlen(suffix));
    }
    return g_strdup(typename_);
}

const char *parse_cpu_option(const char *cpu_option)
{
    // At most two pieces: "max,a=1,b=2" splits into "max" and "a=1,b=2". Without a comma the
    // second entry is the vector's terminating null, which the feature parser takes as no
    // features.
    g_auto(GStrv) model_pieces = g_strsplit(cpu_option, ",", 2);
    // An empty string splits into an empty vector, so the first entry is null; ",a=1" gives an
    // empty first piece instead. Both tests are needed.
    if (!model_pieces[0] || !model_pieces[0][0]) {
        error_report("-cpu option cannot be empty");
        exit(1);
    }
    ObjectClass *oc = cpu_class_by_name(CPU_RESOLVING_TYPE, model_pieces[0]);
    if (!oc) {
        error_report("unable to find CPU model '%s'", model_pieces[0]);
        exit(1);
    }
    // The name belongs to the class and not to model_pieces, so it stays valid after the pieces
    // are freed on return.
    const char *cpu_type = object_class_get_name(oc);
    CPUClass *cc = reinterpret_cast<CPUClass *>(oc);
    // The parser may cut up model_pieces[1] in place, as this function owns that copy. With
    // error_fatal a malformed feature ends the process, so no error check follows.
    cc->parse_features(cpu_type, model_pieces[1], &error_fatal);
    return cpu_type;
}

static gint cpu_list_compare(gconstpointer a, gconstpointer b)
{
    return strcmp(object_class_get_name((ObjectClass *)a), object_class_get_name((ObjectClass *)b));
}

static void cpu_list_entry(gpointer data, gpointer)
{
    CPUClass *cc = static_cast<CPUClass *>(data);
    g_autofree char *model = cpu_model_from_type(object_class_get_name(OBJECT_CLASS(cc)));
    if (cc->deprecation_note) {
        printf("  %s (deprecated)\n", model);
    } else {
        printf("  %s\n", model);
    }
}

void list_cpus(void)
{
    ObjectClass *base = object_class_by_name(CPU_RESOLVING_TYPE);
    // The base is null when no type of that name is registered; the listing then falls back to the
    // subclasses of the general CPU type.
    CPUClass *cc = base ? reinterpret_cast<CPUClass *>(base) : nullptr;
    if (cc && cc->list_cpus) {
        // A target's own hook replaces the whole listing, heading included.
        cc->list_cpus();
        return;
    }
    printf("Available CPUs:\n");
    // Passing false leaves abstract classes out, since they cannot be instantiated.
    GSList *list = object_class_get_list(base ? CPU_RESOLVING_TYPE : TYPE_CPU, false);
    list = g_slist_sort(list, cpu_list_compare);
    g_slist_foreach(list, cpu_list_entry, nullptr);
    // Frees the list cells alone; the classes belong to the type system.
    g_slist_free(list);
}

// ---- "-cpu" properties ---------------------------------------------------------------

void cpu_register_global_prop(const char *typename_, const char *name, const char *value)
{
    GlobalProperty *prop = g_new0(GlobalProperty, 1);
    // Stored without a copy, so the type name must live as long as the property. parse_cpu_option
    // passes a class's own name, which does. The other two strings point into a buffer freed after
    // parsing and have to be duplicated.
    prop->driver = typename_;
    prop->property = g_strdup(name);
    prop->value = g_strdup(value);
    zdev_prop_register_global(prop);
}

static void cpu_common_parse_features(const char *typename_, char *features, Error **errp)
{
    // Only one "-cpu" per process.
    static bool cpu_globals_initialized;
    assert(!cpu_globals_initialized);
    // Set before the null test, so a "-cpu" without features also counts as the one permitted
    // call.
    cpu_globals_initialized = true;
    if (!features) {
        return;
    }
    char *saveptr = nullptr;
    for (char *featurestr = strtok_r(features, ",", &saveptr); featurestr;
         featurestr = strtok_r(nullptr, ",", &saveptr)) {
        // Splitting at the first equals sign turns "a=1" into "a" and "1", and "x=y=z" into "x"
        // and "y=z". Empty items do not get this far, because strtok_r skips repeated commas.
        char *val = strchr(featurestr, '=');
        if (!val) {
            // Parsing stops at the first bad item; properties registered from earlier items stay
            // registered.
            error_setg(errp, "Expected key=value format, found %s.", featurestr);
            return;
        }
        *val++ = '\0';
        cpu_register_global_prop(typename_, featurestr, val);
    }
}

// ---- Life ----------------------------------------------------------------------------

static int64_t cpu_common_get_arch_id(CPUState *cpu)
{
    return cpu->cpu_index;
}

static int cpu_common_gdb_rw_register(CPUState *, GByteArray *, int)
{
    // A length of 0 tells the gdb stub that there is no such register, for models that install no
    // hook of their own.
    return 0;
}

static int cpu_common_gdb_write_register(CPUState *, uint8_t *, int)
{
    return 0;
}

// ---- Saved state ---------------------------------------------------------------------

static int cpu_common_pre_load(void *opaque)
{
    // The exception_index subsection is left out of the stream when the value is -1. Without this
    // line, loading such a stream would keep whatever index the CPU had before.
    static_cast<CPUState *>(opaque)->exception_index = -1;
    return 0;
}

static int cpu_common_post_load(void *opaque, int)
{
    CPUState *cpu = static_cast<CPUState *>(opaque);
    if (tcg_allowed) {
        // Bit 0 is no interrupt source: a loaded CPU must not act on it.
        // What the TLB holds was translated from the state just replaced.
        zatomic_and(&cpu->interrupt_request, ~(uint32_t)0x01);
        tlb_flush(cpu);
    }
    return 0;
}

static bool cpu_common_exception_index_needed(void *opaque)
{
    // Omitting the usual value keeps the stream free of a section the loader does not need, since
    // the pre-load step already supplies -1.
    return tcg_allowed && static_cast<CPUState *>(opaque)->exception_index != -1;
}

static const VMStateField vmstate_cpu_common_exception_index_fields[] = {
    VMSTATE_INT32(exception_index, CPUState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_cpu_common_exception_index = {
    .name = "cpu_common/exception_index",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = cpu_common_exception_index_needed,
    .fields = vmstate_cpu_common_exception_index_fields,
};

static bool cpu_common_crash_occurred_needed(void *opaque)
{
    return static_cast<CPUState *>(opaque)->crash_occurred;
}

static const VMStateField vmstate_cpu_common_crash_occurred_fields[] = {
    VMSTATE_BOOL(crash_occurred, CPUState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_cpu_common_crash_occurred = {
    .name = "cpu_common/crash_occurred",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = cpu_common_crash_occurred_needed,
    .fields = vmstate_cpu_common_crash_occurred_fields,
};

// The null entry ends the list.
static const VMStateDescription *const vmstate_cpu_common_subsections[] = {
    &vmstate_cpu_common_exception_index,
    &vmstate_cpu_common_crash_occurred,
    nullptr,
};

static const VMStateField vmstate_cpu_common_fields[] = {
    VMSTATE_UINT32(halted, CPUState),
    VMSTATE_UINT32(interrupt_request, CPUState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_cpu_common = {
    .name = "cpu_common",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = cpu_common_pre_load,
    .post_load = cpu_common_post_load,
    .fields = vmstate_cpu_common_fields,
    .subsections = vmstate_cpu_common_subsections,
};

static void cpu_vmstate_register(CPUState *cpu)
{
    DeviceClass *dc = DEVICE_GET_CLASS(cpu);
    // A class with its own vmsd does not get the common section, so its description has to include
    // those fields if they are to be saved.
    if (!dc->vmsd) {
        // cpu_index serves as the instance id that separates one CPU's section from another's, so
        // the CPU must have been given its index by now.
        vmstate_register_with_alias_id(nullptr, cpu->cpu_index, &vmstate_cpu_common, cpu, -1, 0,
                                       nullptr);
    }
    const SysemuCPUOps *ops = cpu->cc->sysemu_ops;
    if (ops && ops->legacy_vmsd) {
        vmstate_register_with_alias_id(nullptr, cpu->cpu_index, ops->legacy_vmsd, cpu, -1, 0,
                                       nullptr);
    }
}

static void cpu_vmstate_unregister(CPUState *cpu)
{
    // The two conditions must stay the same as in cpu_vmstate_register. If they differ, a section
    // may stay registered with a pointer to a CPU that is gone.
    const SysemuCPUOps *ops = cpu->cc->sysemu_ops;
    if (ops && ops->legacy_vmsd) {
        vmstate_unregister(nullptr, ops->legacy_vmsd, cpu);
    }
    if (!DEVICE_GET_CLASS(cpu)->vmsd) {
        vmstate_unregister(nullptr, &vmstate_cpu_common, cpu);
    }
}

// The accelerator step is the one that can fail, and it comes before the CPU is listed or
// registered, so a failure leaves nothing to undo here.
bool cpu_common_realize(CPUState *cpu, Error **errp)
{
    // The accelerator's per-vCPU state (software TLB, jump cache) first.
    if (!accel_cpu_common_realize(cpu, errp)) {
        return false;
    }
    gdb_init_cpu(cpu);
    // Has to precede the vmstate registration: a CPU still marked unassigned receives its index
    // here, and the sections are registered under that index.
    cpu_list_add(cpu);
    cpu_vmstate_register(cpu);
    return true;
}

// Undoes cpu_common_realize in reverse. The saved-state sections go while the CPU still has its
// index, because cpu_list_remove resets it to unassigned.
void cpu_common_unrealize(CPUState *cpu)
{
    cpu_vmstate_unregister(cpu);
    cpu_list_remove(cpu);
    // Off the list first: no other thread reaches the vCPU's TLB any more.
    accel_cpu_common_unrealize(cpu);
    // A CPU whose model never gave it address spaces has none to destroy.
    if (cpu->cpu_ases) {
        cpu_destroy_address_spaces(cpu);
    }
}

// This device hook neither lists the CPU nor registers its state; cpu_common_realize is a separate
// call that does both. The unrealize hook below, by contrast, calls cpu_common_unrealize itself.
static void cpu_common_realizefn(DeviceState *dev, Error **)
{
    CPUState *cpu = CPU(dev);
    MachineState *machine = zdev_find_machine_object();
    // A CPU may be realized with no machine object, and then keeps the flag as it is.
    if (machine) {
        cpu->ignore_memory_transaction_failures =
            MACHINE_GET_CLASS(machine)->ignore_memory_transaction_failures;
    }
    if (dev->hotplugged) {
        // A hotplugged CPU arrives after the start-up pass that synchronizes and starts the
        // others. Its register state must reach the accelerator before cpu_resume lets it run.
        cpu_synchronize_post_init(cpu);
        cpu_resume(cpu);
    }
}

static void cpu_common_unrealizefn(DeviceState *dev)
{
    CPUState *cpu = CPU(dev);
    if (tcg_allowed) {
        // Called first, while the CPU is still on the list and has its index.
        zuvo_plugin_vcpu_exit_hook(cpu);
    }
    cpu_common_unrealize(cpu);
}

static void cpu_common_reset_hold(Object *obj, ResetType)
{
    CPUState *cpu = CPU(obj);
    cpu->interrupt_request = 0;
    // Read again at each reset, so the property decides whether the CPU comes up halted after a
    // later reset as well as the first.
    cpu->halted = cpu->start_powered_off;
    cpu->mem_io_pc = 0;
    cpu->icount_extra = 0;
    // Models the execution engine runs carry its words right after the
    // record (cpu-neg.h); other CPUs have none.
    if (cpu->cc->tcg_ops) {
        zatomic_set(&cpu_neg(cpu)->icount_decr.u32, 0u);
        cpu_neg(cpu)->can_do_io = true;
    }
    // -1 stands for no exception, the same value that the pre-load step sets and the subsection
    // test compares with.
    cpu->exception_index = -1;
    cpu->crash_occurred = false;
    cpu->cflags_next_tb = UINT32_MAX;
    cpu_exec_reset_hold(cpu);
}

static void cpu_common_reset_exit(Object *obj, ResetType)
{
    CPUState *cpu = CPU(obj);
    // The exit phase follows the hold phase, so the dump shows register values as reset left them.
    if (zuvo_loglevel_mask(CPU_LOG_RESET)) {
        FILE *f = zuvo_log_trylock();
        // Null means there is no log file to write to, and the dump is skipped.
        if (f) {
            fprintf(f, "CPU Reset (CPU %d)\n", cpu->cpu_index);
            cpu_dump_state(cpu, f, cpu->cc->reset_dump_flags);
            zuvo_log_unlock(f);
        }
    }
}

void cpu_reset(CPUState *cpu)
{
    // Goes through the device's reset phases instead of clearing fields directly, so a model's own
    // phase handlers take part.
    device_cold_reset(DEVICE(cpu));
    trace_cpu_reset(cpu->cpu_index);
}

void cpu_dump_state(CPUState *cpu, FILE *f, int flags)
{
    if (cpu->cc->dump_state) {
        // Under a hardware accelerator the current registers may be held outside this structure,
        // so they are fetched before the model prints them.
        cpu_synchronize_state(cpu);
        cpu->cc->dump_state(cpu, f, flags);
    }
}

void cpu_reset_interrupt(CPUState *cpu, int mask)
{
    // Clears the bits in mask and keeps the rest: 0x6 with mask 0x2 becomes 0x4. The update is
    // atomic so that a bit raised by another thread at the same moment is not lost.
    zatomic_and(&cpu->interrupt_request, ~(uint32_t)mask);
}

// Returns a realized CPU or does not return: a realize error is reported and the process exits.
// The null bus argument means the CPU sits on no bus.
CPUState *cpu_create(const char *typename_)
{
    Error *err = nullptr;
    CPUState *cpu = CPU(object_new(typename_));
    if (!zdev_realize(DEVICE(cpu), nullptr, &err)) {
        error_report_err(err);
        object_unref(OBJECT(cpu));
        exit(1);
    }
    return cpu;
}

void cpu_exec_class_post_init(CPUClass *cc)
{
    // Every CPU model says when a halted CPU has work.
    assert(cc->sysemu_ops && cc->sysemu_ops->has_work);
}

static void cpu_common_initfn(Object *obj)
{
    CPUState *cpu = CPU(obj);
    CPUClass *cc = CPU_GET_CLASS(obj);

    // Checked per instance, before any field is set, so a model without has_work aborts when its
    // first CPU is created.
    cpu_exec_class_post_init(cc);
    // Keeps the class at hand for the hook wrappers, which read cpu->cc without a cast.
    cpu->cc = cc;
    // The marker asks cpu_list_add to choose an index; code that wants a particular one must set
    // it before the CPU is listed.
    cpu->cpu_index = UNASSIGNED_CPU_INDEX;
    cpu->cluster_index = -1;
    cpu->as = nullptr;
    cpu->nr_threads = 1;
    // The vCPU thread, its semaphore and condition belong to run control,
    // which creates them with the thread: a null halt_cond is how the rest
    // of the system tells a vCPU that has no thread yet.
    zuvo_mutex_init(&cpu->work_mutex);
    zuvo_lockcnt_init(&cpu->in_ioctl_lock);
    ZTAILQ_INIT(&cpu->breakpoints);
    ZTAILQ_INIT(&cpu->watchpoints);
    cpu->memory = get_system_memory();
    // The "memory" link property owns a reference to its target and drops it when the link is
    // replaced or the CPU goes away, so the default target needs a reference too.
    object_ref(OBJECT(cpu->memory));
    if (tcg_allowed) {
        cpu->plugin_state = zuvo_plugin_create_vcpu_state();
        zuvo_plugin_vcpu_init_hook(cpu);
    }
}

static void cpu_common_finalize(Object *obj)
{
    CPUState *cpu = CPU(obj);
    // Made only while the code generator was the accelerator; null otherwise.
    g_free(cpu->plugin_state);
    cpu->plugin_state = nullptr;
    // Frees the register sets attached for the debugger, which belong to this CPU.
    gdb_unregister_coprocessor_all(cpu);
    // Work queued after the vCPU's thread ended (the address-space teardown
    // queues some at unrealize) never runs; it is dropped with the CPU.
    free_queued_cpu_work(cpu);
    zuvo_lockcnt_destroy(&cpu->in_ioctl_lock);
    zuvo_mutex_destroy(&cpu->work_mutex);
}

static const Property cpu_common_props[] = {
    DEFINE_PROP_BOOL("start-powered-off", CPUState, start_powered_off, false),
    DEFINE_PROP_LINK("memory", CPUState, memory, TYPE_MEMORY_REGION, MemoryRegion *),
};

// Class initializers run from base to derived, so these are defaults that a model can replace.
// class_by_name and sysemu_ops get no default here, yet cpu_class_by_name and cpu_common_initfn
// assert that they are present, so the target's classes must supply them.
static void cpu_common_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    CPUClass *k = CPU_CLASS(klass);

    k->parse_features = cpu_common_parse_features;
    k->get_arch_id = cpu_common_get_arch_id;
    k->gdb_read_register = cpu_common_gdb_rw_register;
    k->gdb_write_register = cpu_common_gdb_write_register;
    set_bit(DEVICE_CATEGORY_CPU, dc->categories);
    dc->realize = cpu_common_realizefn;
    dc->unrealize = cpu_common_unrealizefn;
    // A model that installs its own hold handler has to call this one as well, or interrupts,
    // halted and the exception index keep their values from before the reset.
    rc->phases.hold = cpu_common_reset_hold;
    rc->phases.exit = cpu_common_reset_exit;
    device_class_set_props(dc, cpu_common_props);
    // CPUs need board wiring: never from "-device".
    dc->user_creatable = false;
}

// ---- "cpu-core" ----------------------------------------------------------------------

static void core_prop_get_core_id(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    // The visitor works on a 64-bit integer, so the narrower field is widened into a local first.
    int64_t value = CPU_CORE(obj)->core_id;
    visit_type_int(v, name, &value, errp);
}

static void core_prop_set_core_id(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    int64_t value;
    // On failure the visitor has already filled errp, and the field keeps its value.
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    // Tested before the store, so a refused value such as -1 leaves the previous id in place.
    if (value < 0) {
        error_setg(errp, "Invalid core id %" PRId64, value);
        return;
    }
    CPU_CORE(obj)->core_id = (int32_t)value;
}

static void core_prop_get_nr_threads(Object *obj, Visitor *v, const char *name, void *,
                                     Error **errp)
{
    int64_t value = CPU_CORE(obj)->nr_threads;
    visit_type_int(v, name, &value, errp);
}

static void core_prop_set_nr_threads(Object *obj, Visitor *v, const char *name, void *,
                                     Error **errp)
{
    int64_t value;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    CPU_CORE(obj)->nr_threads = (int32_t)value;
}

static void cpu_core_instance_init(Object *obj)
{
    // The machine's threads per core once the machine object exists.
    CPUCore *core = CPU_CORE(obj);
    MachineState *machine = zdev_find_machine_object();
    // With 2 threads per core configured the core starts at 2; with no machine it starts at 0.
    // Setting "nr-threads" afterwards overrides either.
    core->nr_threads = machine ? (int32_t)machine->smp.threads : 0;
}

static void cpu_core_class_init(ObjectClass *oc, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    set_bit(DEVICE_CATEGORY_CPU, dc->categories);
    // Registered on the class, so the instances share one definition and the accessors find the
    // core through obj.
    object_class_property_add(oc, "core-id", "int", nullptr, core_prop_get_core_id,
                              core_prop_set_core_id, nullptr, nullptr);
    object_class_property_add(oc, "nr-threads", "int", nullptr, core_prop_get_nr_threads,
                              core_prop_set_nr_threads, nullptr, nullptr);
}

static void cpu_register_types(void)
{
    // The larger class_size makes room for the CPU hooks that cpu_common_class_init fills in.
    // "cpu-core" adds no class fields and inherits its parent's size. Both types are abstract, so
    // object_new works on derived types alone.
    static const TypeInfo cpu_type_info = {
        .name = TYPE_CPU,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(CPUState),
        .instance_init = cpu_common_initfn,
        .instance_finalize = cpu_common_finalize,
        .abstract = true,
        .class_size = sizeof(CPUClass),
        .class_init = cpu_common_class_init,
    };
    static const TypeInfo cpu_core_type_info = {
        .name = TYPE_CPU_CORE,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(CPUCore),
        .instance_init = cpu_core_instance_init,
        .abstract = true,
        .class_init = cpu_core_class_init,
    };
    type_register_static(&cpu_type_info);
    type_register_static(&cpu_core_type_info);
}
type_init(cpu_register_types)
