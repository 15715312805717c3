// The machine object: its properties, board initialisation and the end of
// machine creation.  This host cannot merge guest pages or leave guest
// memory out of core dumps, so "mem-merge" accepts only off and
// "dump-guest-core" only on.
#include "util/osdep.h"
#include "hw/core/boards.h"
#include "hw/core/numa.h"
#include "system/bootdevice.h"
#include "accel/accel.h"
#include "hw/core/zdev.h"
#include "hw/core/sysbus.h"
#include "hw/core/resettable.h"
#include "hw/core/cpu.h"
#include "hw/loader.h"
#include "system/hostmem.h"
#include "system/ramblock.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "replay/replay.h"
#include "migration/vmstate-ram.h"
#include "migration/vmstate-register.h"
#include "zom/object_interfaces.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-machine.h"
#include "zapi/zapi-visit-machine-common.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "util/cutils.h"
#include <vector>
#include <algorithm>

// Defines the abstract base type for machines, keeps its settings and carries a machine from
// configuration to its first reset. The class initialiser registers the properties, the instance
// initialiser fills in defaults, and the property setters then check and store what the user asks
// for. machine_run_board_init turns those settings into RAM, NUMA nodes and a board, and
// zdev_machine_creation_done afterwards runs the waiting notifiers and resets the system. Both
// rely on that order, which the phase_advance calls record. RAM block notifiers, held in the
// shared ram_list, are a separate service that also tells late joiners about existing blocks.
MachineState *current_machine;

// Run in registration order, unlike the newest-first notifier lists.
static std::vector<Notifier *> machine_init_done_notifiers;

// Memory sizes are kept in whole 8 KiB units.
static constexpr uint64_t MACHINE_RAM_ALIGN = 8192;

// With no machine the answer is false, which matches the default set in machine_initfn.
bool machine_mem_merge(MachineState *machine)
{
    return machine && machine->mem_merge;
}

// With no machine the answer is true, the opposite of machine_mem_merge, again matching the
// instance default.
bool machine_dump_guest_core(MachineState *machine)
{
    return !machine || machine->dump_guest_core;
}

bool machine_require_guest_memfd_private(MachineState *)
{
    // No confidential-guest-support type exists on this host.
    return false;
}

bool machine_usb(MachineState *machine)
{
    return machine->usb;
}

int machine_phandle_start(MachineState *machine)
{
    return machine->phandle_start;
}

// A notifier may unlink itself from its own callback (a client that gives
// up), so every walk takes the next one before calling.
void ram_block_notify_add(void *host, size_t size, size_t max_size)
{
    RAMBlockNotifier *notifier, *next;
    ZLIST_FOREACH_SAFE(notifier, &ram_list.ramblock_notifiers, next, next)
    {
        // Callbacks are optional, so a notifier may take part in some events and leave the others
        // null.
        if (notifier->ram_block_added) {
            notifier->ram_block_added(notifier, host, size, max_size);
        }
    }
}

void ram_block_notify_remove(void *host, size_t size, size_t max_size)
{
    RAMBlockNotifier *notifier, *next;
    ZLIST_FOREACH_SAFE(notifier, &ram_list.ramblock_notifiers, next, next)
    {
        if (notifier->ram_block_removed) {
            notifier->ram_block_removed(notifier, host, size, max_size);
        }
    }
}

void ram_block_notify_resize(void *host, size_t old_size, size_t new_size)
{
    RAMBlockNotifier *notifier, *next;
    ZLIST_FOREACH_SAFE(notifier, &ram_list.ramblock_notifiers, next, next)
    {
        if (notifier->ram_block_resized) {
            notifier->ram_block_resized(notifier, host, old_size, new_size);
        }
    }
}

// Reports one existing block to a notifier that has just joined. ram_block_notifier_add starts
// this walk only if ram_block_added is set, so the pointer is not tested again here.
static int ram_block_notify_added_one(RAMBlock *rb, void *opaque)
{
    RAMBlockNotifier *n = static_cast<RAMBlockNotifier *>(opaque);
    if (!ZLIST_IS_INSERTED(n, next)) {
        // The notifier gave up on an earlier block.
        return 1;
    }
    void *host = zuvo_ram_get_host_addr(rb);
    // A block without a host address has nothing a notifier could map or register, so it is passed
    // over and the walk goes on.
    if (host) {
        n->ram_block_added(n, host, zuvo_ram_get_used_length(rb), zuvo_ram_get_max_length(rb));
    }
    return 0;
}

static int ram_block_notify_removed_one(RAMBlock *rb, void *opaque)
{
    RAMBlockNotifier *n = static_cast<RAMBlockNotifier *>(opaque);
    void *host = zuvo_ram_get_host_addr(rb);
    if (host) {
        n->ram_block_removed(n, host, zuvo_ram_get_used_length(rb), zuvo_ram_get_max_length(rb));
    }
    return 0;
}

// The notifier is linked in before existing blocks are replayed. ram_block_notify_added_one takes
// an unlinked notifier to be one that gave up, so inserting it afterwards would stop the replay at
// the first block.
void ram_block_notifier_add(RAMBlockNotifier *n)
{
    ZLIST_INSERT_HEAD(&ram_list.ramblock_notifiers, n, next);
    if (n->ram_block_added) {
        zuvo_ram_foreach_block(ram_block_notify_added_one, n);
    }
}

// Mirror image of the add: every block with a host address is reported as removed while the
// notifier is still linked, and only then is it taken off the list. The client can thus undo its
// work per block.
void ram_block_notifier_remove(RAMBlockNotifier *n)
{
    if (n->ram_block_removed) {
        zuvo_ram_foreach_block(ram_block_notify_removed_one, n);
    }
    ZLIST_REMOVE(n, next);
}

// String properties: each names the field it replaces.
struct MachineStrProp {
    const char *name;
    // Byte offset of a char pointer inside MachineState. The string it points to must come from
    // the GLib allocator, because the setter and machine_finalize pass it to g_free.
    size_t offset;
    const char *desc;
};

// Single source for the plain string settings. An entry here gives the property its registration,
// getter, setter and description, and also has the field freed in machine_finalize, so a new
// string needs no code elsewhere.
static const MachineStrProp machine_str_props[] = {
    {"kernel", offsetof(MachineState, kernel_filename), "Linux kernel image file"},
    {"shim", offsetof(MachineState, shim_filename), "shim.efi file"},
    {"initrd", offsetof(MachineState, initrd_filename), "Linux initial ramdisk file"},
    {"append", offsetof(MachineState, kernel_cmdline), "Linux kernel command line"},
    {"dtb", offsetof(MachineState, dtb), "Linux kernel device tree file"},
    {"dumpdtb", offsetof(MachineState, dumpdtb), "Dump current dtb to a file and quit"},
    {"dt-compatible", offsetof(MachineState, dt_compatible),
     "Overrides the \"compatible\" property of the dt root node"},
    {"firmware", offsetof(MachineState, firmware), "Firmware image"},
};

// Maps a property name to the address of its field by a linear search. The names come from the
// same table that registered the properties, so reaching the end is a programming error and
// aborts.
static char **machine_str_field(Object *obj, const char *name)
{
    for (const MachineStrProp &p : machine_str_props) {
        if (!strcmp(p.name, name)) {
            return reinterpret_cast<char **>(reinterpret_cast<char *>(obj) + p.offset);
        }
    }
    g_assert_not_reached();
}

static void machine_get_str_prop(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    // The visitor is given a copy, so the machine's own string stays untouched. An unset field is
    // null, and both g_strdup and g_free accept that.
    char *value = g_strdup(*machine_str_field(obj, name));
    visit_type_str(v, name, &value, errp);
    g_free(value);
}

static void machine_set_str_prop(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    char *value;
    // The visit comes before the old string is freed, so rejected input leaves the setting as it
    // was. On success the new string is handed over to the field and must not be freed here.
    if (!visit_type_str(v, name, &value, errp)) {
        return;
    }
    char **field = machine_str_field(obj, name);
    g_free(*field);
    *field = value;
}

static bool machine_get_dump_guest_core(Object *obj, Error **)
{
    return MACHINE(obj)->dump_guest_core;
}

// Since false is refused, the assignment can only store true again. Setting the property to its
// default therefore succeeds and changes nothing.
static void machine_set_dump_guest_core(Object *obj, bool value, Error **errp)
{
    if (!value) {
        error_setg(errp, "Dumping guest memory cannot be disabled on this host");
        return;
    }
    MACHINE(obj)->dump_guest_core = value;
}

static bool machine_get_mem_merge(Object *obj, Error **)
{
    return MACHINE(obj)->mem_merge;
}

// Since true is refused, the assignment can only store false, the value the machine started with.
static void machine_set_mem_merge(Object *obj, bool value, Error **errp)
{
    if (value) {
        error_setg(errp, "Memory merging is not supported on this host");
        return;
    }
    MACHINE(obj)->mem_merge = value;
}

static bool machine_get_usb(Object *obj, Error **)
{
    return MACHINE(obj)->usb;
}

// The two flags are kept opposite, so code that changes one must change the other as well.
static void machine_set_usb(Object *obj, bool value, Error **)
{
    MachineState *ms = MACHINE(obj);
    ms->usb = value;
    ms->usb_disabled = !value;
}

// Generates a getter and setter pair for a flag that needs no check, so these setters cannot fail.
// Function names follow the field, not the property: enable_graphics is registered as "graphics"
// and acpi_spcr_enabled as "spcr".
#define MACHINE_BOOL_PROP(field)                                                                   \
    static bool machine_get_##field(Object *obj, Error **)                                         \
    {                                                                                              \
        return MACHINE(obj)->field;                                                                \
    }                                                                                              \
    static void machine_set_##field(Object *obj, bool value, Error **)                             \
    {                                                                                              \
        MACHINE(obj)->field = value;                                                               \
    }
MACHINE_BOOL_PROP(enable_graphics)
MACHINE_BOOL_PROP(suppress_vmdesc)
MACHINE_BOOL_PROP(acpi_spcr_enabled)
MACHINE_BOOL_PROP(new_accel_vmfd_on_reset)
#undef MACHINE_BOOL_PROP

static bool machine_get_hmat(Object *obj, Error **)
{
    // numa_state is used without a null test because machine_initfn adds "hmat" only after
    // allocating it.
    return MACHINE(obj)->numa_state->hmat_enabled;
}

static void machine_set_hmat(Object *obj, bool value, Error **)
{
    MACHINE(obj)->numa_state->hmat_enabled = value;
}

static void machine_get_phandle_start(Object *obj, Visitor *v, const char *name, void *,
                                      Error **errp)
{
    // visit_type_int works on a 64-bit integer, so the field goes through a local variable instead
    // of being passed by address.
    int64_t value = MACHINE(obj)->phandle_start;
    visit_type_int(v, name, &value, errp);
}

static void machine_set_phandle_start(Object *obj, Visitor *v, const char *name, void *,
                                      Error **errp)
{
    int64_t value;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    MACHINE(obj)->phandle_start = static_cast<int32_t>(value);
}

// Takes over the strings of CONFIG; the order falls back to the board's.
static void machine_copy_boot_config(MachineState *ms, BootConfiguration *config)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    // The old strings are freed before the new structure is copied over them, so config must not
    // share strings with the present configuration.
    g_free(ms->boot_config.order);
    g_free(ms->boot_config.once);
    g_free(ms->boot_config.splash);
    ms->boot_config = *config;
    if (!config->order) {
        // The fallback is duplicated because the machine frees its order string later; storing the
        // class's own pointer would free memory that other machines of the class still use.
        ms->boot_config.order = g_strdup(mc->default_boot_order);
    }
}

static void machine_get_boot(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    BootConfiguration *config = &MACHINE(obj)->boot_config;
    visit_type_BootConfiguration(v, name, &config, errp);
}

static void machine_set_boot(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    BootConfiguration *config = nullptr;
    if (!visit_type_BootConfiguration(v, name, &config, errp)) {
        return;
    }
    // A local error is used because the result has to be tested between steps, and errp may be
    // null. The first failure wins: "once" is checked only if "order" was accepted.
    Error *local_err = nullptr;
    if (config->order) {
        validate_bootdevices(config->order, &local_err);
    }
    if (!local_err && config->once) {
        validate_bootdevices(config->once, &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        // Nothing has been handed over yet, so the structure is freed together with its strings.
        zapi_free_BootConfiguration(config);
        return;
    }
    machine_copy_boot_config(MACHINE(obj), config);
    // Only the outer structure is freed. Its strings now belong to the machine, and a deep free
    // would leave boot_config with dangling pointers.
    g_free(config);
}

static void machine_get_mem(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    MachineState *ms = MACHINE(obj);
    MemorySizeConfiguration mem = {};
    mem.has_size = true;
    mem.size = ms->ram_size;
    // The maximum is shown only when there are slots. With 1 GiB, a maximum of 2 GiB and no slots,
    // maxram_size holds 2 GiB but the reply carries just the size.
    mem.has_max_size = ms->ram_slots != 0;
    mem.max_size = ms->maxram_size;
    mem.has_slots = ms->ram_slots != 0;
    mem.slots = ms->ram_slots;
    MemorySizeConfiguration *p = &mem;
    visit_type_MemorySizeConfiguration(v, name, &p, errp);
}

// Checks everything in local variables and writes the three machine fields at the very end, so a
// refused value leaves the earlier configuration whole. A missing size means the board's default.
static void machine_set_mem(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    MachineState *ms = MACHINE(obj);
    MachineClass *mc = MACHINE_GET_CLASS(obj);
    MemorySizeConfiguration *mem = nullptr;
    if (!visit_type_MemorySizeConfiguration(v, name, &mem, errp)) {
        return;
    }
    uint64_t size = mem->has_size ? mem->size : mc->default_ram_size;
    uint64_t max_size = 0;
    // The largest size that passes is 0xffffffffffffe000, which is already a multiple of 8192 and
    // so stays unchanged by the rounding.
    if (size > UINT64_MAX - (MACHINE_RAM_ALIGN - 1)) {
        // Rounding up would wrap to a tiny size.
        error_setg(errp, "invalid value of memory size: 0x%llx is too large",
                   (unsigned long long)size);
        goto out;
    }
    // Rounding happens before the comparison with the maximum, which is not rounded. A size of
    // 1000000 becomes 1007616 (123 units of 8192), so a maximum of 1000000 is then refused as too
    // small.
    size = ROUND_UP(size, MACHINE_RAM_ALIGN);
    if (mem->has_max_size) {
        max_size = mem->max_size;
        if (max_size < size) {
            error_setg(errp,
                       "invalid value of maxmem: maximum memory size (0x%llx) must be at "
                       "least the initial memory size (0x%llx)",
                       (unsigned long long)max_size, (unsigned long long)size);
            goto out;
        }
        // Slots need room to grow into. A maximum equal to the size is accepted with no slots or
        // with slots=0, but refused with slots=2.
        if (mem->has_slots && mem->slots && max_size == size) {
            error_setg(errp,
                       "invalid value of maxmem: memory slots were specified but maximum "
                       "memory size (0x%llx) is equal to the initial memory size (0x%llx)",
                       (unsigned long long)max_size, (unsigned long long)size);
            goto out;
        }
    } else {
        // The presence of the argument counts here, not its value: even slots=0 is refused when no
        // maximum is given.
        if (mem->has_slots) {
            error_setg(errp, "slots specified but no max-size");
            goto out;
        }
        max_size = size;
    }
    ms->ram_size = size;
    ms->maxram_size = max_size;
    ms->ram_slots = mem->has_slots ? mem->slots : 0;
out:
    // Reached on success and on failure alike, so the parsed structure is released once on every
    // path after the visit.
    zapi_free_MemorySizeConfiguration(mem);
}

// Marks every topology level as present, so the reply shows levels the user never set, with their
// current values. The structure lives on the stack and holds no allocated memory to free.
static void machine_get_smp(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    MachineState *ms = MACHINE(obj);
    SMPConfiguration config = {};
    config.has_cpus = true;
    config.cpus = ms->smp.cpus;
    config.has_drawers = true;
    config.drawers = ms->smp.drawers;
    config.has_books = true;
    config.books = ms->smp.books;
    config.has_sockets = true;
    config.sockets = ms->smp.sockets;
    config.has_dies = true;
    config.dies = ms->smp.dies;
    config.has_clusters = true;
    config.clusters = ms->smp.clusters;
    config.has_modules = true;
    config.modules = ms->smp.modules;
    config.has_cores = true;
    config.cores = ms->smp.cores;
    config.has_threads = true;
    config.threads = ms->smp.threads;
    config.has_maxcpus = true;
    config.maxcpus = ms->smp.max_cpus;
    SMPConfiguration *p = &config;
    visit_type_SMPConfiguration(v, name, &p, errp);
}

// Parsing only produces the structure; the topology rules are applied by machine_parse_smp_config,
// which reports through errp. The structure is freed whether or not that call succeeds.
static void machine_set_smp(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    SMPConfiguration *config = nullptr;
    if (!visit_type_SMPConfiguration(v, name, &config, errp)) {
        return;
    }
    machine_parse_smp_config(MACHINE(obj), config, errp);
    zapi_free_SMPConfiguration(config);
}

// Turns the fixed array into a linked list, one node per cache in index order, because the visitor
// takes lists. The nodes are copies and are freed after the visit, so the machine's array is not
// affected.
static void machine_get_smp_cache(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    MachineState *ms = MACHINE(obj);
    SmpCachePropertiesList *head = nullptr;
    SmpCachePropertiesList **tail = &head;
    for (int i = 0; i < CACHE_LEVEL_AND_TYPE__MAX; i++) {
        SmpCachePropertiesList *node = g_new0(SmpCachePropertiesList, 1);
        node->value = g_new0(SmpCacheProperties, 1);
        *node->value = ms->smp_cache.props[i];
        *tail = node;
        tail = &node->next;
    }
    visit_type_SmpCachePropertiesList(v, name, &head, errp);
    zapi_free_SmpCachePropertiesList(head);
}

static void machine_set_smp_cache(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    SmpCachePropertiesList *caches = nullptr;
    if (!visit_type_SmpCachePropertiesList(v, name, &caches, errp)) {
        return;
    }
    machine_parse_smp_cache(MACHINE(obj), caches, errp);
    zapi_free_SmpCachePropertiesList(caches);
}

static char *machine_get_memory_encryption(Object *obj, Error **)
{
    MachineState *ms = MACHINE(obj);
    // Returns a copy of the object's id, since the caller of a string getter frees the result.
    // Null means that no object is linked.
    return ms->cgs ? g_strdup(object_get_canonical_path_component(ms->cgs)) : nullptr;
}

// Keeps the old property working by translating it: the id is looked up under the objects root and
// stored through "confidential-guest-support". There is no second field, so the two properties
// show the same link.
static void machine_set_memory_encryption(Object *obj, const char *value, Error **errp)
{
    warn_report("memory-encryption is deprecated, use confidential-guest-support instead");
    Object *cgs = object_resolve_path_component(object_get_objects_root(), value);
    if (!cgs) {
        error_setg(errp, "No such memory encryption object '%s'", value);
        return;
    }
    object_property_set_link(obj, "confidential-guest-support", cgs, errp);
}

// Shared by the "memory-backend" and "confidential-guest-support" links. It leaves errp unset and
// so refuses nothing; a rule added here would apply to both.
static void machine_check_memdev(const Object *, const char *, Object *, Error **)
{
    // Any memory back end may be linked.
}

// Declared early because machine_class_init stores its address in the class before the definition
// appears.
static bool create_default_memdev(MachineState *ms, const char *path, Error **errp);

// Sets the defaults that boards inherit and registers the properties common to all machines.
// Properties that depend on the board's hooks, such as "hmat", are added per instance in
// machine_initfn instead.
static void machine_class_init(ObjectClass *oc, const void *)
{
    MachineClass *mc = MACHINE_CLASS(oc);

    mc->default_ram_size = 128 * MiB;
    mc->rom_file_has_mr = true;
    // As a shift, 23 means units of 1 << 23 bytes, which is 8 MiB.
    mc->numa_mem_align_shift = 23;
    mc->smbios_memory_device_size = 2 * TiB;
    mc->create_default_memdev = create_default_memdev;

    // One getter and one setter serve every entry; they tell the properties apart by the name
    // passed to them.
    for (const MachineStrProp &p : machine_str_props) {
        object_class_property_add(oc, p.name, "str", nullptr, machine_get_str_prop,
                                  machine_set_str_prop, nullptr, nullptr);
        object_class_property_set_description(oc, p.name, p.desc);
    }
    object_class_property_add(oc, "boot", "BootConfiguration", nullptr, machine_get_boot,
                              machine_set_boot, nullptr, nullptr);
    object_class_property_set_description(oc, "boot", "Boot configuration");
    object_class_property_add(oc, "smp", "SMPConfiguration", nullptr, machine_get_smp,
                              machine_set_smp, nullptr, nullptr);
    object_class_property_set_description(oc, "smp", "CPU topology");
    object_class_property_add(oc, "smp-cache", "SmpCachePropertiesWrapper", nullptr,
                              machine_get_smp_cache, machine_set_smp_cache, nullptr, nullptr);
    object_class_property_set_description(oc, "smp-cache", "Cache properties list for SMP machine");
    object_class_property_add(oc, "phandle-start", "int", nullptr, machine_get_phandle_start,
                              machine_set_phandle_start, nullptr, nullptr);
    object_class_property_set_description(oc, "phandle-start",
                                          "The first phandle ID we may generate dynamically");
    object_class_property_add_bool(oc, "dump-guest-core", machine_get_dump_guest_core,
                                   machine_set_dump_guest_core);
    object_class_property_set_description(oc, "dump-guest-core",
                                          "Include guest memory in a core dump");
    object_class_property_add_bool(oc, "x-change-vmfd-on-reset",
                                   machine_get_new_accel_vmfd_on_reset,
                                   machine_set_new_accel_vmfd_on_reset);
    object_class_property_set_description(
        oc, "x-change-vmfd-on-reset",
        "Set on/off to enable/disable generating new accelerator guest handle on guest "
        "reset. Default: off (used only for testing/debugging).");
    object_class_property_add_bool(oc, "mem-merge", machine_get_mem_merge, machine_set_mem_merge);
    object_class_property_set_description(oc, "mem-merge", "Enable/disable memory merge support");
    object_class_property_add_bool(oc, "usb", machine_get_usb, machine_set_usb);
    object_class_property_set_description(oc, "usb", "Set on/off to enable/disable usb");
    object_class_property_add_bool(oc, "graphics", machine_get_enable_graphics,
                                   machine_set_enable_graphics);
    object_class_property_set_description(oc, "graphics",
                                          "Set on/off to enable/disable graphics emulation");
    object_class_property_add_bool(oc, "suppress-vmdesc", machine_get_suppress_vmdesc,
                                   machine_set_suppress_vmdesc);
    object_class_property_set_description(oc, "suppress-vmdesc",
                                          "Set on to disable self-describing migration");
    object_class_property_add_link(oc, "confidential-guest-support", "confidential-guest-support",
                                   offsetof(MachineState, cgs), machine_check_memdev,
                                   OBJ_PROP_LINK_STRONG);
    object_class_property_set_description(oc, "confidential-guest-support",
                                          "Set confidential guest scheme to support");
    object_class_property_add_str(oc, "memory-encryption", machine_get_memory_encryption,
                                  machine_set_memory_encryption);
    object_class_property_set_description(oc, "memory-encryption",
                                          "Set memory encryption object to use");
    object_class_property_add_link(oc, "memory-backend", TYPE_MEMORY_BACKEND,
                                   offsetof(MachineState, memdev), machine_check_memdev,
                                   OBJ_PROP_LINK_STRONG);
    object_class_property_set_description(
        oc, "memory-backend", "Set RAM backendValid value is ID of hostmem based backend");
    object_class_property_add(oc, "memory", "MemorySizeConfiguration", nullptr, machine_get_mem,
                              machine_set_mem, nullptr, nullptr);
    object_class_property_set_description(oc, "memory", "Memory size configuration");
}

// Prepares each class derived from the base. A CPU limit of 0 counts as unset and becomes 1, so
// later code need not treat 0 specially.
static void machine_class_base_init(ObjectClass *oc, const void *)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    mc->max_cpus = mc->max_cpus ? mc->max_cpus : 1;
    mc->min_cpus = mc->min_cpus ? mc->min_cpus : 1;
    mc->default_cpus = mc->default_cpus ? mc->default_cpus : 1;
    // Abstract classes cannot be instantiated, so they get neither a user-visible name nor a
    // compat list. For concrete ones the type name must end in the machine suffix, and the name is
    // what remains once it is cut off.
    if (!object_class_is_abstract(oc)) {
        const char *cname = object_class_get_name(oc);
        g_assert(g_str_has_suffix(cname, TYPE_MACHINE_SUFFIX));
        mc->name = g_strndup(cname, strlen(cname) - strlen(TYPE_MACHINE_SUFFIX));
        // Each concrete class gets an array of its own, so entries added for one machine type do
        // not show up in another.
        mc->compat_props = g_ptr_array_new();
    }
}

// Sets the defaults that hold until properties are applied. It depends on finished class data,
// since the memory size, CPU counts and boot order are taken from there.
static void machine_initfn(Object *obj)
{
    MachineState *ms = MACHINE(obj);
    MachineClass *mc = MACHINE_GET_CLASS(obj);

    ms->enable_graphics = true;
    ms->dump_guest_core = true;
    ms->mem_merge = false;
    ms->usb_disabled = true;
    // Allocated even though it is empty, because the "append" setter and machine_finalize free
    // this field. Readers also get a string here instead of null.
    ms->kernel_cmdline = g_strdup("");
    ms->ram_size = mc->default_ram_size;
    ms->maxram_size = mc->default_ram_size;
    ms->acpi_spcr_enabled = true;
    object_property_add_bool(obj, "spcr", machine_get_acpi_spcr_enabled,
                             machine_set_acpi_spcr_enabled);
    object_property_set_description(
        obj, "spcr",
        "Set on/off to enable/disable ACPI Serial Port Console Redirection Table (spcr)");

    // Both hooks are needed for NUMA. Without them numa_state stays null, "hmat" does not exist on
    // the object, and machine_run_board_init skips its NUMA step.
    if (mc->cpu_index_to_instance_props && mc->get_default_cpu_node_id) {
        ms->numa_state = new NumaState;
        object_property_add_bool(obj, "hmat", machine_get_hmat, machine_set_hmat);
        object_property_set_description(
            obj, "hmat",
            "Set on/off to enable/disable ACPI Heterogeneous Memory Attribute Table (HMAT)");
    }

    ms->smp.cpus = mc->default_cpus;
    ms->smp.max_cpus = mc->default_cpus;
    ms->smp.drawers = ms->smp.books = ms->smp.sockets = ms->smp.dies = 1;
    ms->smp.clusters = ms->smp.modules = ms->smp.cores = ms->smp.threads = 1;
    for (int i = 0; i < CACHE_LEVEL_AND_TYPE__MAX; i++) {
        // Each entry records which cache it describes, because machine_get_smp_cache copies
        // entries out of the array and their position is then no longer a reliable label.
        ms->smp_cache.props[i].cache = static_cast<CacheLevelAndType>(i);
        ms->smp_cache.props[i].topology = CPU_TOPOLOGY_LEVEL_DEFAULT;
    }
    // An empty configuration goes through the normal path, so the order falls back to the board's
    // default while "once" and the splash settings stay unset.
    BootConfiguration empty = {};
    machine_copy_boot_config(ms, &empty);
}

static void machine_finalize(Object *obj)
{
    MachineState *ms = MACHINE(obj);
    g_free(ms->boot_config.order);
    g_free(ms->boot_config.once);
    g_free(ms->boot_config.splash);
    // Walks the same table that registered the string properties, so a field listed there is freed
    // without being named here.
    for (const MachineStrProp &p : machine_str_props) {
        g_free(*machine_str_field(obj, p.name));
    }
    g_free(ms->audiodev);
    g_free(ms->fdt);
    numa_state_free(ms->numa_state);
    ms->numa_state = nullptr;
    // Clears the global pointer if it refers to this object. Functions that test current_machine
    // for null then see that no machine exists instead of following a stale pointer.
    if (current_machine == ms) {
        current_machine = nullptr;
    }
}

// Claims a back end for guest RAM and returns its region. A back end can be claimed once: the
// mapped flag is set here, and a second attempt ends the process, since two users would share the
// same memory.
MemoryRegion *machine_consume_memdev(MachineState *machine, HostMemoryBackend *backend)
{
    (void)machine;
    if (host_memory_backend_is_mapped(backend)) {
        error_report("memory backend %s can't be used multiple times.",
                     object_get_canonical_path_component(OBJECT(backend)));
        exit(EXIT_FAILURE);
    }
    host_memory_backend_set_mapped(backend, true);
    MemoryRegion *ret = host_memory_backend_get_memory(backend);
    // Start-up: no migration runs yet.
    vmstate_register_ram(ret, nullptr, &error_fatal);
    return ret;
}

// Creates the RAM back end for a user who named none: file-backed when a path is given, anonymous
// otherwise. It ends by setting the "memory-backend" link, so the caller finds the result in
// machine->memdev.
static bool create_default_memdev(MachineState *ms, const char *path, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    Object *obj = object_new(path ? "memory-backend-file" : TYPE_MEMORY_BACKEND_RAM);
    bool ok = false;
    if (path && !object_property_set_str(obj, "mem-path", path, errp)) {
        goto out;
    }
    if (!object_property_set_int(obj, "size", ms->ram_size, errp)) {
        goto out;
    }
    // The back end is filed under the board's default_ram_id, the id that machine_run_board_init
    // has just checked to be free.
    object_property_add_child(object_get_objects_root(), mc->default_ram_id, obj);
    if (!object_property_set_bool(obj, "x-use-canonical-path-for-ramblock-id", false, errp)) {
        goto out;
    }
    // The properties are set before this call, because completion makes the back end act on them.
    if (!user_creatable_complete(USER_CREATABLE(obj), errp)) {
        goto out;
    }
    ok = object_property_set_link(OBJECT(ms), "memory-backend", obj, errp);
out:
    // Drops the reference from object_new on success and failure alike. After success the strong
    // "memory-backend" link keeps the object alive.
    object_unref(obj);
    return ok;
}

// Adds a type to the board's allow list at the front. The name is copied, so the caller's string
// need not outlive the call.
void machine_class_allow_dynamic_sysbus_dev(MachineClass *mc, const char *type)
{
    strList *node = g_new0(strList, 1);
    node->value = g_strdup(type);
    node->next = mc->allowed_dynamic_sysbus_devices;
    mc->allowed_dynamic_sysbus_devices = node;
}

// Decides by inheritance, not by equal names: allowing a base type also allows the types derived
// from it. An unknown type, or one that is not a sysbus device, gives false.
bool device_type_is_dynamic_sysbus(MachineClass *mc, const char *type)
{
    ObjectClass *klass = object_class_by_name(type);
    if (!klass || !object_class_dynamic_cast(klass, TYPE_SYS_BUS_DEVICE)) {
        return false;
    }
    for (strList *wl = mc->allowed_dynamic_sysbus_devices; wl; wl = wl->next) {
        if (object_class_dynamic_cast(klass, wl->value)) {
            return true;
        }
    }
    return false;
}

bool device_is_dynamic_sysbus(MachineClass *mc, DeviceState *dev)
{
    return device_type_is_dynamic_sysbus(mc, object_get_typename(OBJECT(dev)));
}

const char *machine_class_default_cpu_type(MachineClass *mc)
{
    // A board that accepts exactly one type has that type as its default, whatever
    // default_cpu_type says. A list of A gives A, while a list of A and B gives default_cpu_type.
    // The second entry is read only if the first is set, so an empty list is not overrun.
    if (mc->valid_cpu_types && mc->valid_cpu_types[0] && !mc->valid_cpu_types[1]) {
        return mc->valid_cpu_types[0];
    }
    return mc->default_cpu_type;
}

const char *machine_default_cpu_type(const MachineState *ms)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    // This hook receives the machine, so its answer may depend on the configuration. Callers that
    // have only a class, such as zmp_query_machines, use machine_class_default_cpu_type directly.
    if (mc->get_default_cpu_type) {
        return mc->get_default_cpu_type(ms);
    }
    return machine_class_default_cpu_type(mc);
}

// Appends "The valid models are: a, b\n" (or the single type) to the hint.
static void cpu_type_hint(Error **errp, const char *const *types, size_t n, bool single_form)
{
    // The short form prints the full type name, whereas the list below prints model names where
    // one can be derived. It is used only for a board's static list with a single entry.
    if (single_form && n == 1) {
        error_append_hint(errp, "The only valid type is: %s\n", types[0]);
        return;
    }
    error_append_hint(errp, "The valid models are: ");
    for (size_t i = 0; i < n; i++) {
        char *model = cpu_model_from_type(types[i]);
        error_append_hint(errp, "%s%s", model ? model : types[i], i + 1 < n ? ", " : "");
        g_free(model);
    }
    error_append_hint(errp, "\n");
}

// Gathers the accepted types from the static list or from the hook and tests the machine's type
// against them. A board with neither source accepts everything.
static bool is_cpu_type_supported(const MachineState *ms, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(ms);
    ObjectClass *oc = object_class_by_name(ms->cpu_type);
    std::vector<const char *> types;
    GPtrArray *dynamic = nullptr;
    bool from_list = mc->valid_cpu_types != nullptr;

    if (mc->valid_cpu_types) {
        // The two sources exclude each other, and a static list must hold at least one entry. A
        // board that breaks either rule aborts here.
        g_assert(mc->valid_cpu_types[0] && !mc->get_valid_cpu_types);
        for (size_t i = 0; mc->valid_cpu_types[i]; i++) {
            types.push_back(mc->valid_cpu_types[i]);
        }
    } else if (mc->get_valid_cpu_types) {
        // The vector borrows the strings of this array, so the array has to stay alive until the
        // hint has been written. It is therefore freed at the end, on both outcomes.
        dynamic = mc->get_valid_cpu_types(ms);
        for (guint i = 0; i < dynamic->len; i++) {
            types.push_back(static_cast<const char *>(g_ptr_array_index(dynamic, i)));
        }
    } else {
        return true;
    }
    // An unknown type name gives a null class, which counts as not found instead of being cast. A
    // type derived from an accepted one also matches.
    bool found = oc && std::any_of(types.begin(), types.end(), [oc](const char *t) {
                     return object_class_dynamic_cast(oc, t) != nullptr;
                 });
    if (!found) {
        char *model = cpu_model_from_type(ms->cpu_type);
        error_setg(errp, "Invalid CPU model: %s", model ? model : ms->cpu_type);
        g_free(model);
        cpu_type_hint(errp, types.data(), types.size(), from_list);
    }
    if (dynamic) {
        g_ptr_array_free(dynamic, true);
    }
    return found;
}

// Runs the steps that must precede the board's own init: settle the RAM back end, complete NUMA,
// claim the RAM, check the CPU type. The checks made here return early with errp set, so mc->init
// sees settings that have passed them.
void machine_run_board_init(MachineState *machine, const char *mem_path, Error **errp)
{
    MachineClass *mc = MACHINE_GET_CLASS(machine);

    replay_checkpoint(CHECKPOINT_INIT);

    if (machine->memdev) {
        uint64_t backend_size =
            object_property_get_uint(OBJECT(machine->memdev), "size", &error_abort);
        // The sizes must match exactly: 2 GiB of machine memory with a 1 GiB back end is refused,
        // and so is the reverse.
        if (backend_size != machine->ram_size) {
            error_setg(errp, "Machine memory size does not match the size of the memory "
                             "backend");
            return;
        }
    } else if (mc->default_ram_id && machine->ram_size && numa_uses_legacy_mem()) {
        // The id is tested before creation, because create_default_memdev adds its object under
        // this same name.
        if (object_resolve_path_component(object_get_objects_root(), mc->default_ram_id)) {
            error_setg(errp,
                       "object's id '%s' is reserved for the default RAM backend, it "
                       "can't be used for any other purposes",
                       mc->default_ram_id);
            error_append_hint(errp,
                              "Change the object's 'id' to something else or disable "
                              "automatic creation of the default RAM backend by setting "
                              "'memory-backend=%s' with '-machine'.\n",
                              mc->default_ram_id);
            return;
        }
        if (!mc->create_default_memdev(machine, mem_path, errp)) {
            return;
        }
    }

    if (machine->numa_state) {
        numa_complete_configuration(machine);
        if (machine->numa_state->num_nodes) {
            machine_numa_finish_cpu_init(machine);
        }
    }

    // Serves both a back end from the user and the default one created above, since each is found
    // in memdev. A RAM region that is already set is kept.
    if (!machine->ram && machine->memdev) {
        machine->ram = machine_consume_memdev(machine, machine->memdev);
    }

    // With no CPU type set there is nothing to check. The test comes before mc->init so that an
    // unsupported type is reported before the board is built.
    if (machine->cpu_type && !is_cpu_type_supported(machine, errp)) {
        return;
    }

    if (machine->cgs) {
        machine->mem_merge = false;
    }

    if (machine->accelerator) {
        accel_init_interfaces(ACCEL_GET_CLASS(machine->accelerator));
    }
    mc->init(machine);
    // Advanced only after mc->init has returned, so code that checks for this phase can rely on
    // the board having been set up.
    phase_advance(PHASE_MACHINE_INITIALIZED);
}

void zuvo_add_machine_init_done_notifier(Notifier *notify)
{
    machine_init_done_notifiers.push_back(notify);
    // A notifier that registers after the machine is ready would have missed the event, so it is
    // called at once. It still joins the list and can be removed in the usual way.
    if (phase_check(PHASE_MACHINE_READY)) {
        notify->notify(notify, nullptr);
    }
}

void zuvo_remove_machine_init_done_notifier(Notifier *notify)
{
    auto &list = machine_init_done_notifiers;
    // Removes every entry equal to notify and keeps the order of the rest. If it is not
    // registered, the list stays unchanged.
    list.erase(std::remove(list.begin(), list.end(), notify), list.end());
}

// Finishes start-up once devices exist; current_machine must be set. The order matters: the phase
// changes first, then notifiers run, then ROMs are checked, and the system reset comes after all
// of these.
void zdev_machine_creation_done(void)
{
    MachineState *machine = current_machine;

    cpu_synchronize_all_post_init();

    // The one-time order is applied now for the first boot. The reset handler gets its own copy of
    // the normal order, so that the order can be put back afterwards.
    if (machine->boot_config.once) {
        zuvo_boot_set(machine->boot_config.once, &error_fatal);
        zuvo_register_reset(restore_boot_order, g_strdup(machine->boot_config.order));
    }

    // Advanced before the notifiers run. A notifier added from inside a callback is then called at
    // once by zuvo_add_machine_init_done_notifier, and since the snapshot below does not contain
    // it, it is not called twice.
    phase_advance(PHASE_MACHINE_READY);
    zdev_assert_realized_properly();

    zuvo_register_resettable(OBJECT(sysbus_get_default()));

    // A notifier may add or remove others: walk a snapshot.
    std::vector<Notifier *> snapshot = machine_init_done_notifiers;
    for (Notifier *n : snapshot) {
        n->notify(n, nullptr);
    }

    if (machine->dumpdtb) {
        error_report("This machine doesn't have an FDT");
        error_printf("(this machine type definitely doesn't use FDT)\n");
        exit(EXIT_FAILURE);
    }

    // A non-zero result ends the process before the first reset, so the guest never starts with
    // ROMs that failed the check.
    if (rom_check_and_register_reset() != 0) {
        exit(EXIT_FAILURE);
    }

    replay_start();
    replay_checkpoint(CHECKPOINT_RESET);
    // The first reset puts the complete machine into its starting state. It has to follow the
    // notifiers and the ROM registration, so that whatever they set up takes part in it.
    zuvo_system_reset(SHUTDOWN_CAUSE_NONE);
    register_global_state();
}

// Marked abstract, so only types derived from it can be created. They inherit the instance
// initialiser, which is why machine_initfn may rely on the class hooks of the concrete board.
static const TypeInfo machine_info = {
    .name = TYPE_MACHINE,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(MachineState),
    .instance_init = machine_initfn,
    .instance_finalize = machine_finalize,
    .abstract = true,
    .class_size = sizeof(MachineClass),
    .class_init = machine_class_init,
    .class_base_init = machine_class_base_init,
};

static void machine_register_types(void)
{
    type_register_static(&machine_info);
}

type_init(machine_register_types);
