// Memory regions: the "memory-region" object, the initialisers of each kind,
// the subregion tree and its attribute setters, and the access path into a
// device's callbacks (validation, splitting into implemented sizes,
// byte-lane placement, byte swapping and the re-entrancy guard).
#include "util/osdep.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "system/bzl.h"
#include "memory-internal.h"
#include "hw/core/zdev.h"
#include "hw/core/cpu.h"
#include "migration/vmstate-ram.h"
#include "system/ram-discard.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/event-notifier.h"
#include "util/log.h"
#include "util/module.h"
#include "util/thread-pool.h"
#include "zapi/visitor.h"
#include "trace/trace-system.h"

// ---- Unassigned space -------------------------------------------------------------

static bool unassigned_mem_accepts(void *, hwaddr, unsigned, bool, MemTxAttrs)
{
    // Refusing in the validity hook stops a dispatch before it looks for a callback. That matters
    // because this table sets neither read nor write; the access ends as MEMTX_DECODE_ERROR.
    return false;
}

// Default ops for a region with no device behind it. memory_region_initfn installs the table and
// memory_region_init_io falls back to it for null ops, so dispatch can read through mr->ops
// without a null check.
const MemoryRegionOps unassigned_mem_ops = {
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = { .accepts = unassigned_mem_accepts },
};

// ---- Object type ----------------------------------------------------------------------

static void memory_region_get_container(Object *obj, Visitor *v, const char *name, void *,
                                        Error **errp)
{
    MemoryRegion *mr = MEMORY_REGION(obj);
    // A region outside the tree reports an empty path. The literal must not reach g_free, which is
    // why the container is tested again after the visit: only the path built from a container is
    // heap memory.
    char *path = (char *)"";
    if (mr->container) {
        path = object_get_canonical_path(OBJECT(mr->container));
    }
    visit_type_str(v, name, &path, errp);
    if (mr->container) {
        g_free(path);
    }
}

static void memory_region_get_priority(Object *obj, Visitor *v, const char *name, void *,
                                       Error **errp)
{
    MemoryRegion *mr = MEMORY_REGION(obj);
    int32_t value = mr->priority;
    visit_type_int32(v, name, &value, errp);
}

static void memory_region_get_size(Object *obj, Visitor *v, const char *name, void *,
                                   Error **errp)
{
    MemoryRegion *mr = MEMORY_REGION(obj);
    // Goes through memory_region_size because the field is an Int128. A region of 2^64 bytes is
    // reported as UINT64_MAX.
    uint64_t value = memory_region_size(mr);
    visit_type_uint64(v, name, &value, errp);
}

// Sets only the fields whose starting value matters before an initialiser runs. Regions start
// enabled, and in romd mode, so a caller has to act only to turn either off.
static void memory_region_initfn(Object *obj)
{
    MemoryRegion *mr = MEMORY_REGION(obj);

    mr->ops = &unassigned_mem_ops;
    mr->enabled = true;
    mr->romd_mode = true;
    mr->destructor = nullptr;
    ZTAILQ_INIT(&mr->subregions);
    ZTAILQ_INIT(&mr->coalesced);

    object_property_add(obj, "container", "link<" TYPE_MEMORY_REGION ">", nullptr,
                        memory_region_get_container, nullptr, nullptr, nullptr);
    // The address is a plain 64-bit field and can be exposed by pointer, read-only. Container,
    // priority and size need a getter because their stored form differs from the visited type.
    object_property_add_uint64_ptr(obj, "addr", &mr->addr, OBJ_PROP_FLAG_READ);
    object_property_add(obj, "priority", "int32", nullptr, memory_region_get_priority,
                        nullptr, nullptr, nullptr);
    object_property_add(obj, "size", "uint64", nullptr, memory_region_get_size, nullptr,
                        nullptr, nullptr);
}

// Takes the region out of the tree in both directions, then releases what it owns. The destructor
// runs only after the transaction is committed, so the backing RAM goes once the region is no
// longer linked anywhere in the tree.
static void memory_region_finalize(Object *obj)
{
    MemoryRegion *mr = MEMORY_REGION(obj);

    trace_memory_region_finalize(memory_region_name(mr));
    // Clearing this first keeps the removals below from marking an update as pending:
    // memory_region_del_subregion does so only when container and child are both enabled, and this
    // region is one of the two each time.
    mr->enabled = false;
    memory_region_transaction_begin();
    if (mr->container) {
        // A child whose owner differs from its container's owner holds a reference on its own
        // owner while it is linked. Being finalised while still in a container is therefore
        // expected only when both have the same owner.
        assert(mr->container->owner == mr->owner &&
               "mr->container->owner == mr->owner");
        memory_region_del_subregion(mr->container, mr);
    }
    // The removal unlinks the head, so the loop ends when the list is empty. Children with another
    // owner give back the reference taken when they were added.
    while (!ZTAILQ_EMPTY(&mr->subregions)) {
        memory_region_del_subregion(mr, ZTAILQ_FIRST(&mr->subregions));
    }
    memory_region_transaction_commit();

    if (mr->destructor) {
        mr->destructor(mr);
    }
    memory_region_clear_coalescing(mr);
    g_free((char *)mr->name);
    g_free(mr->ioeventfds);
    mr->name = nullptr;
    mr->ioeventfds = nullptr;
    // The discard manager is created on demand by memory_region_add_ram_discard_source; this drops
    // it if sources or listeners kept it until now.
    if (mr->rdm) {
        object_unref(mr->rdm);
        mr->rdm = nullptr;
    }
}

static const TypeInfo memory_region_info = {
    .name = TYPE_MEMORY_REGION,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(MemoryRegion),
    .instance_init = memory_region_initfn,
    .instance_finalize = memory_region_finalize,
    .class_size = sizeof(MemoryRegionClass),
};

static void memory_register_types(void)
{
    type_register_static(&memory_region_info);
}
type_init(memory_register_types)

// ---- Initialisation ---------------------------------------------------------------------

// Each of '[', '\', ']' and '/' becomes "\x" and two hex digits, so that a
// region name never reads as a path or a numbered child.
static char *memory_region_escape_name(const char *name)
{
    GString *escaped = g_string_new(nullptr);
    for (const char *p = name; *p; p++) {
        if (*p == '[' || *p == '\\' || *p == ']' || *p == '/') {
            // For example "a/b[0]" becomes "a\x2fb\x5b0\x5d". The backslash is escaped too, so a
            // name that already contains such a sequence can't collide with an escaped one.
            g_string_append_printf(escaped, "\\x%02x", (unsigned char)*p);
        } else {
            g_string_append_c(escaped, *p);
        }
    }
    // Passing false keeps the character buffer and frees only the GString around it; the caller
    // must g_free the result.
    return g_string_free(escaped, false);
}

// Fills in the part common to all kinds on an object that already exists. A named region becomes a
// child of its owner and lives as long as that link or another reference does; an unnamed one gets
// no parent, and its first reference stays with the caller.
void memory_region_do_init(MemoryRegion *mr, Object *owner, const char *name, uint64_t size)
{
    mr->size = int128_make64(size);
    // UINT64_MAX stands for the full 2^64 bytes, which a 64-bit size can't express. A region of
    // exactly 2^64 - 1 bytes can't be asked for as a result.
    if (size == UINT64_MAX) {
        mr->size = int128_2_64();
    }
    mr->name = g_strdup(name);
    // Stored before the fallback below, so a region created without an owner keeps a null
    // mr->owner even though its parent becomes the "unattached" container.
    mr->owner = owner;
    // Stays null when the owner is not a device. The re-entrancy guard lives in the device, so
    // such a region is dispatched without one.
    mr->dev = owner ? (DeviceState *)object_dynamic_cast(owner, TYPE_DEVICE) : nullptr;
    mr->ram_block = nullptr;

    if (!name) {
        return;
    }
    if (!owner) {
        owner = machine_get_container("unattached");
    }
    char *escaped = memory_region_escape_name(name);
    // The "[*]" suffix asks the object model for the next free index, so two regions named "ram"
    // under one owner become "ram[0]" and "ram[1]" instead of clashing.
    char *child = g_strdup_printf("%s[*]", escaped);
    object_property_add_child(owner, child, OBJECT(mr));
    // The child property took its own reference. Dropping the initial one leaves the parent as the
    // holder, and unparenting the region is then enough to finalise it if nobody else refers to
    // it.
    object_unref(OBJECT(mr));
    g_free(child);
    g_free(escaped);
}

void memory_region_init(MemoryRegion *mr, Object *owner, const char *name, uint64_t size)
{
    // The object is built in storage the caller provides, so that storage must stay in place until
    // the region is finalised.
    object_initialize(mr, sizeof(*mr), TYPE_MEMORY_REGION);
    memory_region_do_init(mr, owner, name, size);
}

// Rejects a table whose callbacks claim to handle unaligned accesses while its validity rules
// refuse them: such accesses would be turned away before reaching the callback.
static void memory_region_check_ops(const MemoryRegionOps *ops)
{
    assert(!(ops->impl.unaligned && !ops->valid.unaligned) &&
           "!(ops->impl.unaligned && !ops->valid.unaligned)");
}

void memory_region_init_io(MemoryRegion *mr, Object *owner, const MemoryRegionOps *ops,
                           void *opaque, const char *name, uint64_t size)
{
    memory_region_init(mr, owner, name, size);
    // Null ops give a region that occupies its range but refuses every access through the
    // unassigned table.
    mr->ops = ops ? ops : &unassigned_mem_ops;
    memory_region_check_ops(mr->ops);
    mr->opaque = opaque;
    mr->terminates = true;
}

static void memory_region_destructor_ram(MemoryRegion *mr)
{
    // Shared by the RAM, ROM and ROM-device kinds. It is installed before the block is allocated,
    // so mr->ram_block can still be null here when the allocation failed.
    zuvo_ram_free(mr->ram_block);
}

// A failed allocation leaves an empty region outside the tree.
static bool memory_region_ram_failed(MemoryRegion *mr, Error *err, Error **errp)
{
    mr->size = int128_zero();
    // The parent link holds the reference left by memory_region_do_init, so this can finalise the
    // region and run its destructor. The size is cleared before it, and nothing touches the region
    // after it.
    object_unparent(OBJECT(mr));
    error_propagate(errp, err);
    return false;
}

// Registers the RAM of a region just created for migration; a failure
// (a checkpoint-restart blocker refused while a migration runs) undoes the
// region.
static bool memory_region_register_ram(MemoryRegion *mr, Object *owner, Error **errp)
{
    Error *err = nullptr;
    // The device, if the owner is one, goes along with the region; for another kind of owner, or
    // none, null is passed instead.
    if (!vmstate_register_ram(
            mr, owner ? (DeviceState *)object_dynamic_cast(owner, TYPE_DEVICE) : nullptr, &err)) {
        return memory_region_ram_failed(mr, err, errp);
    }
    return true;
}

// Base of the plain RAM, ROM and private guest-memfd initialisers. It allocates but doesn't
// register the block for migration: a caller using it directly has to do that itself if the
// contents must migrate. On false the region is already undone and errp filled.
bool memory_region_init_ram_flags_nomigrate(MemoryRegion *mr, Object *owner, const char *name,
                                            uint64_t size, uint32_t ram_flags, Error **errp)
{
    Error *err = nullptr;
    memory_region_init(mr, owner, name, size);
    mr->ram = true;
    mr->terminates = true;
    mr->destructor = memory_region_destructor_ram;
    // The error goes to a local variable first because errp may be null, and a failure has to be
    // noticed here in order to undo the region.
    mr->ram_block = zuvo_ram_alloc(size, ram_flags, mr, &err);
    if (err) {
        return memory_region_ram_failed(mr, err, errp);
    }
    return true;
}

bool memory_region_init_ram(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                            Error **errp)
{
    // The callee has already undone the region and reported the error, so there is nothing left to
    // clean up. Registration follows only once a block exists.
    if (!memory_region_init_ram_flags_nomigrate(mr, owner, name, size, 0, errp)) {
        return false;
    }
    return memory_region_register_ram(mr, owner, errp);
}

bool memory_region_init_ram_guest_memfd_private(MemoryRegion *mr, Object *owner,
                                                const char *name, uint64_t size, Error **errp)
{
    if (!memory_region_init_ram_flags_nomigrate(mr, owner, name, size,
                                                RAM_GUEST_MEMFD_PRIVATE, errp)) {
        return false;
    }
    return memory_region_register_ram(mr, owner, errp);
}

// Starts with size bytes and lets memory_region_ram_resize change that later, with max_size and
// the resized callback handed to the block at allocation. Like the nomigrate variant, it leaves
// migration registration to the caller.
bool memory_region_init_resizeable_ram(MemoryRegion *mr, Object *owner, const char *name,
                                       uint64_t size, uint64_t max_size,
                                       void (*resized)(const char *, uint64_t, void *),
                                       Error **errp)
{
    Error *err = nullptr;
    memory_region_init(mr, owner, name, size);
    mr->ram = true;
    mr->terminates = true;
    mr->destructor = memory_region_destructor_ram;
    mr->ram_block = zuvo_ram_alloc_resizeable(size, max_size, resized, mr, &err);
    if (err) {
        return memory_region_ram_failed(mr, err, errp);
    }
    return true;
}

// Wraps memory the caller already has. There is no error to return: a null pointer asserts, and a
// failure to create the block aborts through error_abort.
void memory_region_init_ram_ptr(MemoryRegion *mr, Object *owner, const char *name,
                                uint64_t size, void *ptr)
{
    memory_region_init(mr, owner, name, size);
    mr->ram = true;
    mr->terminates = true;
    mr->destructor = memory_region_destructor_ram;
    assert(ptr != nullptr && "ptr != NULL");
    mr->ram_block = zuvo_ram_alloc_from_ptr(size, ptr, mr, &error_abort);
}

// Keeps mr->ram set as well, so the region counts as RAM and as a RAM device. Code that treats the
// two differently has to test ram_device first, as memory_region_type does.
void memory_region_init_ram_device_ptr(MemoryRegion *mr, Object *owner, const char *name,
                                       uint64_t size, void *ptr)
{
    memory_region_init_ram_ptr(mr, owner, name, size, ptr);
    mr->ram_device = true;
}

// Fails without touching the region, which therefore stays uninitialised; a caller must not use or
// finalise it after the false return.
bool memory_region_init_ram_from_fd(MemoryRegion *, Object *, const char *, uint64_t,
                                    uint32_t, int, uint64_t, Error **errp)
{
    error_setg(errp, "memory_region_init_ram_from_fd is not supported on this platform");
    return false;
}

bool memory_region_init_rom(MemoryRegion *mr, Object *owner, const char *name, uint64_t size,
                            Error **errp)
{
    if (!memory_region_init_ram_flags_nomigrate(mr, owner, name, size, 0, errp)) {
        return false;
    }
    // Set while the region is still outside the tree, so it is written directly. For a region
    // already mapped, memory_region_set_readonly also marks the view for an update.
    mr->readonly = true;
    return memory_region_register_ram(mr, owner, errp);
}

// Combines a RAM block with device callbacks. mr->ram stays false although ram_block is set, so
// tests on the flag and tests on the block give different answers for this kind.
bool memory_region_init_rom_device(MemoryRegion *mr, Object *owner, const MemoryRegionOps *ops,
                                   void *opaque, const char *name, uint64_t size,
                                   Error **errp)
{
    Error *err = nullptr;
    // Unlike memory_region_init_io there is no fallback for null ops. Both checks come before the
    // object is created, so a bad table is caught with nothing to undo.
    assert(ops && "ops");
    memory_region_check_ops(ops);
    memory_region_init(mr, owner, name, size);
    mr->ops = ops;
    mr->opaque = opaque;
    mr->terminates = true;
    mr->rom_device = true;
    mr->destructor = memory_region_destructor_ram;
    mr->ram_block = zuvo_ram_alloc(size, 0, mr, &err);
    if (err) {
        return memory_region_ram_failed(mr, err, errp);
    }
    return memory_region_register_ram(mr, owner, errp);
}

// The alias has no block or callbacks of its own; it forwards to orig, shifted by offset. No
// reference is taken on orig here, so it must outlive the alias. With offset 0x1000, an access at
// 0x20 in the alias reaches 0x1020 in orig.
void memory_region_init_alias(MemoryRegion *mr, Object *owner, const char *name,
                              MemoryRegion *orig, hwaddr offset, uint64_t size)
{
    memory_region_init(mr, owner, name, size);
    mr->alias = orig;
    mr->alias_offset = offset;
}

// ---- Tree ------------------------------------------------------------------------------

static void memory_region_update_container_subregions(MemoryRegion *subregion)
{
    MemoryRegion *mr = subregion->container;
    MemoryRegion *other;

    memory_region_transaction_begin();
    // Under a common owner both regions share one lifetime and no reference is needed. Otherwise
    // the child's owner must be kept alive while it is linked; memory_region_del_subregion makes
    // the same comparison to give the reference back.
    if (subregion->owner != mr->owner) {
        memory_region_ref(subregion);
    }
    ZTAILQ_FOREACH(other, &mr->subregions, subregions_link) {
        // The equality matters: among equal priorities the latest addition goes first. Adding a
        // child of priority 0 to a list of 5, 0, 0 gives 5, new, 0, 0. One lower than all the
        // others falls through to the tail.
        if (subregion->priority >= other->priority) {
            ZTAILQ_INSERT_BEFORE(other, subregion, subregions_link);
            goto done;
        }
    }
    ZTAILQ_INSERT_TAIL(&mr->subregions, subregion, subregions_link);
done:
    // A disabled child or container doesn't show in the view, so linking it needs no rebuild. The
    // |= keeps a request made earlier in the same transaction.
    memory_region_update_pending |= mr->enabled && subregion->enabled;
    memory_region_transaction_commit();
}

static void memory_region_add_subregion_common(MemoryRegion *mr, hwaddr offset,
                                               MemoryRegion *subregion)
{
    // A region sits in one container at a time. To make it visible in a second place, add an alias
    // of it there.
    assert(!subregion->container && "!subregion->container");
    subregion->container = mr;
    // Each target along the alias chain is counted, not just the first one, so that
    // memory_region_is_mapped holds for a region reached only through aliases. The count goes up
    // when the alias is linked, not when it is created.
    for (MemoryRegion *alias = subregion->alias; alias; alias = alias->alias) {
        alias->mapped_via_alias++;
    }
    subregion->addr = offset;
    memory_region_update_container_subregions(subregion);
}

void memory_region_add_subregion(MemoryRegion *mr, hwaddr offset, MemoryRegion *subregion)
{
    subregion->priority = 0;
    memory_region_add_subregion_common(mr, offset, subregion);
}

void memory_region_add_subregion_overlap(MemoryRegion *mr, hwaddr offset,
                                         MemoryRegion *subregion, int priority)
{
    subregion->priority = priority;
    memory_region_add_subregion_common(mr, offset, subregion);
}

// Exact reverse of adding: clears the container, lowers the counts along the alias chain and drops
// the owner reference. That reference may be the last one, so a caller that still needs the child
// must hold its own, as memory_region_readd_subregion does.
void memory_region_del_subregion(MemoryRegion *mr, MemoryRegion *subregion)
{
    memory_region_transaction_begin();
    assert(subregion->container == mr && "subregion->container == mr");
    subregion->container = nullptr;
    for (MemoryRegion *alias = subregion->alias; alias; alias = alias->alias) {
        alias->mapped_via_alias--;
        // The count falls below zero if the alias chain was changed between adding and removing,
        // since both walks must visit the same regions.
        assert(alias->mapped_via_alias >= 0 && "alias->mapped_via_alias >= 0");
    }
    ZTAILQ_REMOVE(&mr->subregions, subregion, subregions_link);
    // The owners must not change while the child is linked, or this test would no longer match the
    // one made when it was added.
    if (subregion->owner != mr->owner) {
        memory_region_unref(subregion);
    }
    memory_region_update_pending |= mr->enabled && subregion->enabled;
    memory_region_transaction_commit();
}

void memory_region_set_enabled(MemoryRegion *mr, bool enabled)
{
    if (enabled == mr->enabled) {
        return;
    }
    memory_region_transaction_begin();
    mr->enabled = enabled;
    // Set without looking at the container: switching off a visible region changes the view just
    // as switching one on does, so a test on the new value alone would miss that case.
    memory_region_update_pending = true;
    memory_region_transaction_commit();
}

void memory_region_set_size(MemoryRegion *mr, uint64_t size)
{
    // Same convention as memory_region_do_init, applied before the comparison so that setting
    // UINT64_MAX on a region of 2^64 bytes counts as no change.
    Int128 s = size == UINT64_MAX ? int128_2_64() : int128_make64(size);
    if (s == mr->size) {
        return;
    }
    memory_region_transaction_begin();
    mr->size = s;
    memory_region_update_pending = true;
    memory_region_transaction_commit();
}

// Moves a region by unlinking it and linking it again at its current address and priority. Because
// insertion goes ahead of equals, the region ends up first among siblings of the same priority. A
// region without a container needs nothing.
static void memory_region_readd_subregion(MemoryRegion *mr)
{
    MemoryRegion *container = mr->container;
    if (container) {
        // The outer transaction covers both steps, so that the removal and the insertion are
        // published together instead of leaving a moment in which the region is absent.
        memory_region_transaction_begin();
        // The removal can drop the last reference on the owner, so the region is held until it is
        // linked again.
        memory_region_ref(mr);
        memory_region_del_subregion(container, mr);
        memory_region_add_subregion_common(container, mr->addr, mr);
        memory_region_unref(mr);
        memory_region_transaction_commit();
    }
}

void memory_region_set_address(MemoryRegion *mr, hwaddr addr)
{
    if (addr != mr->addr) {
        // Written before the relinking, which passes mr->addr back in as the offset. For a region
        // outside the tree this assignment is the whole change.
        mr->addr = addr;
        memory_region_readd_subregion(mr);
    }
}

void memory_region_set_alias_offset(MemoryRegion *mr, hwaddr offset)
{
    assert(mr->alias && "mr->alias");
    if (offset == mr->alias_offset) {
        return;
    }
    memory_region_transaction_begin();
    mr->alias_offset = offset;
    memory_region_update_pending |= mr->enabled;
    memory_region_transaction_commit();
}

// The flag setters share one shape: change, mark when enabled, commit.
static void memory_region_set_flag(MemoryRegion *mr, bool *flag, bool value)
{
    if (*flag == value) {
        return;
    }
    memory_region_transaction_begin();
    *flag = value;
    memory_region_update_pending |= mr->enabled;
    memory_region_transaction_commit();
}

void memory_region_set_readonly(MemoryRegion *mr, bool readonly)
{
    memory_region_set_flag(mr, &mr->readonly, readonly);
}

void memory_region_set_nonvolatile(MemoryRegion *mr, bool nonvolatile)
{
    memory_region_set_flag(mr, &mr->nonvolatile, nonvolatile);
}

void memory_region_set_unmergeable(MemoryRegion *mr, bool unmergeable)
{
    memory_region_set_flag(mr, &mr->unmergeable, unmergeable);
}

void memory_region_rom_device_set_romd(MemoryRegion *mr, bool romd_mode)
{
    memory_region_set_flag(mr, &mr->romd_mode, romd_mode);
}

// The guard is one flag per device, so two accesses in progress at the same time would look like
// re-entry and one would be refused. Lockless dispatch therefore has to switch it off too.
void memory_region_enable_lockless_io(MemoryRegion *mr)
{
    mr->lockless_io = true;
    mr->disable_reentrancy_guard = true;
}

void memory_region_set_skip_iommu_map(MemoryRegion *mr, bool skip)
{
    mr->ram_device_skip_iommu_map = skip;
}

bool memory_region_skip_iommu_map(MemoryRegion *mr)
{
    // The setter accepts any region, but the request has an effect only on a RAM device.
    return mr->ram_device && mr->ram_device_skip_iommu_map;
}

// ---- Queries ---------------------------------------------------------------------------

uint64_t memory_region_size(MemoryRegion *mr)
{
    // Folds 2^64 into UINT64_MAX, the inverse of what the initialiser and memory_region_set_size
    // do, so a size read here can be passed back to them unchanged.
    if (mr->size == int128_2_64()) {
        return UINT64_MAX;
    }
    return int128_get64(mr->size);
}

const char *memory_region_name(const MemoryRegion *mr)
{
    // A region initialised without a name takes the last component of its object path the first
    // time it is asked for. The copy is stored in the region, hence the cast, and is freed at
    // finalisation, so callers must not free the result.
    if (!mr->name) {
        ((MemoryRegion *)mr)->name =
            g_strdup(object_get_canonical_path_component(OBJECT(mr)));
    }
    return mr->name;
}

Object *memory_region_owner(MemoryRegion *mr)
{
    // Returns the object-tree parent, which is not always mr->owner: for a region created with a
    // name but no owner this is the "unattached" container, while mr->owner is null.
    return OBJECT(mr)->parent;
}

bool memory_region_is_mapped(MemoryRegion *mr)
{
    // An aliased region counts as mapped even with no container of its own, once an alias leading
    // to it has been added somewhere.
    return mr->container || mr->mapped_via_alias;
}

uint64_t memory_region_get_alignment(const MemoryRegion *mr)
{
    return mr->align;
}

bool memory_region_is_ram_device(MemoryRegion *mr)
{
    return mr->ram_device;
}

bool memory_region_is_protected(MemoryRegion *mr)
{
    return mr->ram && mr->ram_block && (mr->ram_block->flags & RAM_PROTECTED);
}

bool memory_region_has_guest_memfd_private(MemoryRegion *mr)
{
    // A descriptor of 0 is valid, so the test is for a non-negative value.
    return mr->ram_block && mr->ram_block->guest_memfd_private >= 0;
}

RamDiscardManager *memory_region_get_ram_discard_manager(MemoryRegion *mr)
{
    return mr->ram ? mr->rdm : nullptr;
}

const char *memory_region_type(MemoryRegion *mr)
{
    mr = memory_region_final_target(mr);
    // Tested before plain RAM because a RAM device has both flags set and would otherwise be
    // reported as "ram".
    if (mr->ram_device) {
        return "ramd";
    }
    if (memory_region_is_romd(mr)) {
        return "romd";
    }
    if (memory_region_is_rom(mr)) {
        return "rom";
    }
    if (memory_region_is_ram(mr)) {
        return "ram";
    }
    return mr->container ? "i/o" : "container";
}

// The owner's side of memory_region_ref: MR has an owner.
void memory_region_ref_owner(MemoryRegion *mr)
{
    object_ref(mr->owner);
}

// Owners whose last reference a build kept (see flatview_unref_deferral);
// the BZL guards them.
static constinit Object **deferred_owners;
// Used length and capacity of the array above. The storage is kept after a release and reused by
// the next build.
static constinit unsigned deferred_owners_nb;
static constinit unsigned deferred_owners_alloc;
// Per thread, so only the thread that is building defers its last drops; other threads keep
// releasing owners at once.
constinit thread_local bool flatview_unref_deferral;

// Drops a reference unless it is the last one; true when it dropped it.
static bool object_unref_unless_last(Object *obj)
{
    uint32_t old = zatomic_read(&obj->ref);
    while (old > 1) {
        uint32_t seen = zatomic_cmpxchg(&obj->ref, old, old - 1);
        if (seen == old) {
            return true;
        }
        // Another thread changed the count first. Retry from the value it left, which may now be 1
        // and end the loop.
        old = seen;
    }
    return false;
}

// The owner's side of memory_region_unref: MR has an owner.
void memory_region_unref_owner(MemoryRegion *mr)
{
    // With deferral on, the test itself performs the drop when others still hold the owner. Only
    // the last reference gets past it, and is then parked in the array instead of being released.
    if (flatview_unref_deferral && !object_unref_unless_last(mr->owner)) {
        if (deferred_owners_nb == deferred_owners_alloc) {
            // Grows 16, 32, 64 and so on; the MAX covers the first call, when the capacity is
            // still zero.
            deferred_owners_alloc = MAX(16u, 2 * deferred_owners_alloc);
            deferred_owners = g_renew(Object *, deferred_owners, deferred_owners_alloc);
        }
        // The reference moves into the array rather than being dropped, so the owner stays alive
        // until memory_region_release_deferred_owners runs.
        deferred_owners[deferred_owners_nb++] = mr->owner;
        return;
    }
    if (!flatview_unref_deferral) {
        object_unref(mr->owner);
    }
}

void memory_region_ref_owner_n(MemoryRegion *mr, unsigned int n)
{
    object_ref_n(mr->owner, n);
}

// A build that defers last references decides drop by drop which one is
// the last; that path is rare, and keeps its single drops.
void memory_region_unref_owner_n(MemoryRegion *mr, unsigned int n)
{
    if (flatview_unref_deferral) {
        for (unsigned int i = 0; i < n; i++) {
            memory_region_unref_owner(mr);
        }
        return;
    }
    object_unref_n(mr->owner, n);
}

void memory_region_release_deferred_owners(void)
{
    while (deferred_owners_nb > 0) {
        // The count is lowered before the reference goes, and is read again on each turn. An owner
        // whose finaliser adds further entries leaves the array consistent, and those entries are
        // released by the same loop.
        object_unref(deferred_owners[--deferred_owners_nb]);
    }
}

// ---- RAM forwards ------------------------------------------------------------------------

void *memory_region_get_ram_ptr(MemoryRegion *mr)
{
    RCU_READ_LOCK_GUARD();
    uint64_t offset = 0;
    // Offsets add up along the chain: an alias at 0x200 into an alias at 0x1000 of a RAM region
    // gives 0x1200 into its block. The final target must have a block.
    while (mr->alias) {
        offset += mr->alias_offset;
        mr = mr->alias;
    }
    assert(mr->ram_block && "mr->ram_block");
    return zuvo_map_ram_ptr(mr->ram_block, offset);
}

ram_addr_t memory_region_get_ram_addr(MemoryRegion *mr)
{
    // Aliases are not followed, unlike in memory_region_get_ram_ptr. An alias has no block of its
    // own and yields RAM_ADDR_INVALID.
    return mr->ram_block ? mr->ram_block->offset : RAM_ADDR_INVALID;
}

MemoryRegion *memory_region_from_host(void *ptr, ram_addr_t *offset)
{
    RAMBlock *block = zuvo_ram_block_from_host(ptr, false, offset);
    return block ? block->mr : nullptr;
}

void memory_region_ram_resize(MemoryRegion *mr, uint64_t newsize, Error **errp)
{
    assert(mr->ram_block && "mr->ram_block");
    zuvo_ram_resize(mr->ram_block, newsize, errp);
}

void memory_region_msync(MemoryRegion *mr, hwaddr addr, hwaddr size)
{
    if (mr->ram_block) {
        zuvo_ram_msync(mr->ram_block, addr, size);
    }
}

void memory_region_writeback(MemoryRegion *mr, hwaddr addr, hwaddr size)
{
    // Without dirty logging nothing is synchronised; use memory_region_msync directly to write
    // back regardless.
    if (mr->dirty_log_mask) {
        memory_region_msync(mr, addr, size);
    }
}

int memory_region_get_fd(MemoryRegion *mr)
{
    RCU_READ_LOCK_GUARD();
    // An alias reports the descriptor of the region it finally leads to; -1 means there is no
    // block behind it.
    mr = memory_region_final_target(mr);
    return mr->ram_block ? mr->ram_block->fd : -1;
}

// ---- RAM-discard sources -----------------------------------------------------------------

int memory_region_add_ram_discard_source(MemoryRegion *mr, RamDiscardSource *source)
{
    assert(memory_region_is_ram(mr) && "memory_region_is_ram(mr)");
    // Created with the first source, so regions that don't use discarding carry no manager.
    if (!mr->rdm) {
        mr->rdm = ram_discard_manager_new(mr);
    }
    return ram_discard_manager_add_source(mr->rdm, source);
}

int memory_region_del_ram_discard_source(MemoryRegion *mr, RamDiscardSource *source)
{
    assert(mr->rdm && "mr->rdm");
    int ret = ram_discard_manager_del_source(mr->rdm, source);
    // The manager goes only when the removal succeeded and neither list has an entry left, since a
    // listener may still be registered after the last source is gone. The pointer is cleared so
    // that a later source creates a new one.
    if (ret == 0 && ZLIST_EMPTY(&mr->rdm->source_list) && ZLIST_EMPTY(&mr->rdm->rdl_list)) {
        object_unref(mr->rdm);
        mr->rdm = nullptr;
    }
    return ret;
}

// ---- Access path --------------------------------------------------------------------------

static int current_cpu_index(void)
{
    // Accesses also come from threads that aren't running a CPU; those are traced as -1.
    return current_cpu ? current_cpu->cpu_index : -1;
}

// Adds the address of the region and of each container above it. Offset 4 in a region at 0x100,
// inside a container at 0x4000 whose own address is 0, gives 0x4104. Aliases that led here don't
// count, so this is the region's own place in the tree.
static hwaddr memory_region_to_absolute_addr(MemoryRegion *mr, hwaddr offset)
{
    hwaddr abs_addr = offset;
    for (MemoryRegion *root = mr; root; root = root->container) {
        abs_addr += root->addr;
    }
    return abs_addr;
}

static bool memory_region_big_endian(MemoryRegion *mr)
{
    return mr->ops->endianness == DEVICE_BIG_ENDIAN ||
           (mr->ops->endianness == DEVICE_NATIVE_ENDIAN && target_big_endian());
}

static inline void region_order(MemoryRegion *mr, uint64_t *data, MemOp op)
{
    // A set MO_BSWAP is taken as a big-endian access. When it agrees with the region's order the
    // value is already right; otherwise its bytes are reversed within the access size, so a 16-bit
    // 0x1234 becomes 0x3412.
    if (((op & MO_BSWAP) != 0) == memory_region_big_endian(mr)) {
        return;
    }
    switch (op & MO_SIZE) {
    case MO_8:
        break;
    case MO_16:
        *data = __builtin_bswap16((uint16_t)*data);
        break;
    case MO_32:
        *data = __builtin_bswap32((uint32_t)*data);
        break;
    case MO_64:
        *data = __builtin_bswap64(*data);
        break;
    default:
        // Values travel in a uint64_t, so sizes above eight bytes have no meaning here.
        assert(!"adjust_endianness: access size");
    }
}

void adjust_endianness(MemoryRegion *mr, uint64_t *data, MemOp op)
{
    region_order(mr, data, op);
}

typedef MemTxResult (*MemoryRegionAccessor)(MemoryRegion *mr, hwaddr addr, uint64_t *value,
                                            unsigned size, signed shift, uint64_t mask,
                                            MemTxAttrs attrs);

// The events' arguments walk the region's containers: they are worked out
// only while the event is on, not on every access.
static void memory_region_trace_read(MemoryRegion *mr, hwaddr addr, uint64_t value,
                                     unsigned size)
{
    if (!trace_event_get_state_memory_region_subpage_read() &&
        !trace_event_get_state_memory_region_ops_read()) {
        return;
    }
    if (mr->subpage) {
        trace_memory_region_subpage_read(current_cpu_index(), mr, addr, value, size);
    } else {
        trace_memory_region_ops_read(current_cpu_index(), mr,
                                     memory_region_to_absolute_addr(mr, addr), value, size,
                                     memory_region_name(mr));
    }
}

static void memory_region_trace_write(MemoryRegion *mr, hwaddr addr, uint64_t value,
                                      unsigned size)
{
    if (!trace_event_get_state_memory_region_subpage_write() &&
        !trace_event_get_state_memory_region_ops_write()) {
        return;
    }
    if (mr->subpage) {
        trace_memory_region_subpage_write(current_cpu_index(), mr, addr, value, size);
    } else {
        trace_memory_region_ops_write(current_cpu_index(), mr,
                                      memory_region_to_absolute_addr(mr, addr), value, size,
                                      memory_region_name(mr));
    }
}

// Adds one callback result to the value being assembled. It only ORs bits in, so the caller must
// start from zero. A negative shift occurs when a big-endian region implements a wider size than
// was asked for, and the wanted bytes are at the top of the result.
static void place_read_piece(uint64_t *value, uint64_t tmp, signed shift, uint64_t mask)
{
    if (shift >= 0) {
        *value |= (tmp & mask) << shift;
    } else {
        *value |= (tmp & mask) >> -shift;
    }
}

// Mirror of place_read_piece: cuts out the bits that belong to one callback. With a shift of 32
// and a four-byte mask, 0x1122334455667788 gives 0x11223344.
static uint64_t take_write_piece(uint64_t value, signed shift, uint64_t mask)
{
    return shift >= 0 ? (value >> shift) & mask : (value << -shift) & mask;
}

static MemTxResult memory_region_read_accessor(MemoryRegion *mr, hwaddr addr, uint64_t *value,
                                               unsigned size, signed shift, uint64_t mask,
                                               MemTxAttrs)
{
    uint64_t tmp = mr->ops->read(mr->opaque, addr, size);
    // Traced before shifting and masking, so the event shows what the device returned for this
    // piece rather than the assembled value.
    memory_region_trace_read(mr, addr, tmp, size);
    place_read_piece(value, tmp, shift, mask);
    return MEMTX_OK;
}

static MemTxResult memory_region_read_with_attrs_accessor(MemoryRegion *mr, hwaddr addr,
                                                          uint64_t *value, unsigned size,
                                                          signed shift, uint64_t mask,
                                                          MemTxAttrs attrs)
{
    uint64_t tmp = 0;
    MemTxResult r = mr->ops->read_with_attrs(mr->opaque, addr, &tmp, size, attrs);
    // The value is traced and merged even when the callback reports an error; with tmp starting at
    // zero, a callback that writes nothing contributes nothing.
    memory_region_trace_read(mr, addr, tmp, size);
    place_read_piece(value, tmp, shift, mask);
    return r;
}

static MemTxResult memory_region_write_accessor(MemoryRegion *mr, hwaddr addr, uint64_t *value,
                                                unsigned size, signed shift, uint64_t mask,
                                                MemTxAttrs)
{
    uint64_t tmp = take_write_piece(*value, shift, mask);
    memory_region_trace_write(mr, addr, tmp, size);
    mr->ops->write(mr->opaque, addr, tmp, size);
    return MEMTX_OK;
}

static MemTxResult memory_region_write_with_attrs_accessor(MemoryRegion *mr, hwaddr addr,
                                                           uint64_t *value, unsigned size,
                                                           signed shift, uint64_t mask,
                                                           MemTxAttrs attrs)
{
    uint64_t tmp = take_write_piece(*value, shift, mask);
    memory_region_trace_write(mr, addr, tmp, size);
    return mr->ops->write_with_attrs(mr->opaque, addr, tmp, size, attrs);
}

// Limits the guard to regions whose callbacks belong to a device. RAM, ROM and ROM-device regions
// are exempt, as are read-only ones and those that opted out.
static bool memory_region_guarded(MemoryRegion *mr)
{
    return mr->dev && !mr->disable_reentrancy_guard && !mr->ram_device && !mr->ram &&
           !mr->rom_device && !mr->readonly;
}

// CALL runs the region's callbacks with its device's re-entrancy guard held;
// a device access that comes back into the same device is refused.
template <typename Call>
static inline MemTxResult memory_region_guarded_call(MemoryRegion *mr, hwaddr addr, Call call)
{
    // A static inside a template exists once per instantiation. Each calling lambda has its own
    // type, so the warning can appear once for each of the call sites rather than once overall.
    static bool reentrancy_warned;
    MemReentrancyGuard *guard = nullptr;

    if (memory_region_guarded(mr)) {
        // The flag belongs to the device, not to the region, so a callback of one region that
        // reaches another guarded region of the same device is refused too. The callback isn't run
        // then, and the flag stays set for the outer access to clear.
        guard = &mr->dev->mem_reentrancy_guard;
        if (guard->engaged_in_io) {
            warn_report_once_cond(&reentrancy_warned,
                                  "Blocked re-entrant IO on MemoryRegion: %s at addr: 0x%" PRIX64,
                                  memory_region_name(mr), addr);
            return MEMTX_ACCESS_ERROR;
        }
        guard->engaged_in_io = true;
    }
    MemTxResult r = call();
    // Relies on the pointer chosen at entry instead of testing the region again, so the flag is
    // cleared even if the callback changed the region's settings.
    if (guard) {
        guard->engaged_in_io = false;
    }
    return r;
}

// The general path's pieces: the access made of calls of a size the region
// implements, each shifted into place in the region's byte order.
static MemTxResult access_in_pieces(hwaddr addr, uint64_t *value, unsigned size,
                                    unsigned access_size_min, unsigned access_size_max,
                                    MemoryRegionAccessor access_fn, MemoryRegion *mr,
                                    MemTxAttrs attrs)
{
    // Clamps to what the region implements. Eight bytes with a maximum of 4 make two calls of 4;
    // one byte with a minimum of 4 makes a single call of 4 at the unchanged address.
    unsigned access_size = MAX(MIN(size, access_size_max), access_size_min);
    // The multiplication binds tighter than the shift: for 4 bytes this is UINT64_MAX >> 32, or
    // 0xffffffff. An access size of 0 would shift by 64, which is undefined, so the implemented
    // maximum has to be at least 1.
    uint64_t access_mask = UINT64_MAX >> (8 - access_size) * 8;
    MemTxResult r = MEMTX_OK;
    bool big_endian = memory_region_big_endian(mr);
    unsigned i = 0;
    do {
        // Two 4-byte pieces of an 8-byte access get shifts 0 and 32 in a little-endian region, 32
        // and 0 in a big-endian one. One byte widened to 4 in big-endian order gives (1 - 4) * 8 =
        // -24: the unsigned difference wraps and the cast makes it negative again.
        signed shift = big_endian ? (signed)(size - access_size - i) * 8 : (signed)i * 8;
        // Results are ORed together, so an error in one piece isn't lost, and the remaining pieces
        // are still carried out.
        r |= access_fn(mr, addr + i, value, access_size, shift, access_mask, attrs);
        i += access_size;
    } while (i < size);
    return r;
}

static MemTxResult access_with_adjusted_size(hwaddr addr, uint64_t *value, unsigned size,
                                             unsigned access_size_min, unsigned access_size_max,
                                             MemoryRegionAccessor access_fn, MemoryRegion *mr,
                                             MemTxAttrs attrs)
{
    // The guard is taken once around all pieces. Taking it per piece would let another access to
    // the device in between them.
    return memory_region_guarded_call(mr, addr, [&] {
        return access_in_pieces(addr, value, size, access_size_min, access_size_max, access_fn, mr,
                                attrs);
    });
}

bool memory_region_access_valid(MemoryRegion *mr, hwaddr addr, unsigned size, bool is_write,
                                MemTxAttrs attrs)
{
    const char *rw = is_write ? "write" : "read";
    // The region's own hook comes first and can refuse an access that the generic rules would
    // allow, but it can't override them: an accepted access still has to pass the alignment and
    // size tests.
    if (mr->ops->valid.accepts &&
        !mr->ops->valid.accepts(mr->opaque, addr, size, is_write, attrs)) {
        zuvo_log_mask(LOG_INVALID_MEM,
                      "Invalid %s at addr 0x%" PRIX64 ", size %u, region '%s', reason: rejected\n",
                      rw, addr, size, memory_region_name(mr));
        return false;
    }
    // The mask works because sizes are powers of two. For size 4 at 0x1002 the result is 2, so the
    // access is refused unless the region allows unaligned ones.
    if (!mr->ops->valid.unaligned && (addr & (size - 1))) {
        zuvo_log_mask(LOG_INVALID_MEM,
                      "Invalid %s at addr 0x%" PRIX64 ", size %u, region '%s', reason: unaligned\n",
                      rw, addr, size, memory_region_name(mr));
        return false;
    }
    // A maximum of 0 means that no size limits were given; the minimum is then ignored as well.
    if (!mr->ops->valid.max_access_size) {
        return true;
    }
    if (size > mr->ops->valid.max_access_size || size < mr->ops->valid.min_access_size) {
        zuvo_log_mask(LOG_INVALID_MEM,
                      "Invalid %s at addr 0x%" PRIX64 ", size %u, region '%s', reason: invalid size "
                      "(min:%u max:%u)\n",
                      rw, addr, size, memory_region_name(mr), mr->ops->valid.min_access_size,
                      mr->ops->valid.max_access_size);
        return false;
    }
    return true;
}

// The short path.  Most device accesses are of a size the region both
// accepts and implements, at an aligned address, with no validity hook and no
// trace point on.  For those the general path below makes exactly one call, at
// ADDR, of SIZE, with no shift and the whole mask, and reports nothing; so the
// callback is called directly, inside the same re-entrancy guard, and the
// value is put in the region's byte order the same way.  Anything else (an
// access split into pieces or widened, unaligned, refused, a region with a
// validity hook, ioeventfds for a write, a trace point on) takes the general
// path.  The size rules are read from the region's ops on every access, so
// nothing is cached that could go stale.
static inline bool memory_region_access_direct(const MemoryRegionOps *ops, hwaddr addr,
                                               unsigned size)
{
    const unsigned valid_max = ops->valid.max_access_size;
    const unsigned impl_min = memory_region_ops_impl_min(ops);
    const unsigned impl_max = memory_region_ops_impl_max(ops);
    // Must stay in step with memory_region_access_valid and access_in_pieces: whatever passes here
    // skips both. Alignment is demanded even of regions that allow unaligned accesses; those take
    // the general path.
    return !ops->valid.accepts && !(addr & (size - 1)) &&
           (!valid_max || (size <= valid_max && size >= ops->valid.min_access_size)) &&
           size >= impl_min && size <= impl_max && !zatomic_read(&trace_events_enabled_count);
}

static inline uint64_t access_mask_of(unsigned size)
{
    // Size 1 gives 0xff and size 8 gives all ones. Sizes outside 1 to 8 would make the shift count
    // invalid.
    return UINT64_MAX >> (8 - size) * 8;
}

MemTxResult memory_region_dispatch_read(MemoryRegion *mr, hwaddr addr, uint64_t *pval,
                                        MemOp op, MemTxAttrs attrs)
{
    unsigned size = memop_size(op);
    // Resolved before anything else, so that the validity rules, the guard and the byte order are
    // those of the final target and addr is an offset within it.
    while (mr->alias) {
        addr += mr->alias_offset;
        mr = mr->alias;
    }
    *pval = 0;
    const MemoryRegionOps *ops = mr->ops;
    if (likely(memory_region_access_direct(ops, addr, size))) {
        MemTxResult r = memory_region_guarded_call(mr, addr, [&]() -> MemTxResult {
            // The plain callback is preferred when both are present. It can't report failure, so
            // its result is always MEMTX_OK; the other one gets the attributes and returns its own
            // status.
            if (ops->read) {
                *pval = ops->read(mr->opaque, addr, size) & access_mask_of(size);
                return MEMTX_OK;
            }
            uint64_t tmp = 0;
            MemTxResult rr = ops->read_with_attrs(mr->opaque, addr, &tmp, size, attrs);
            *pval = tmp & access_mask_of(size);
            return rr;
        });
        // Also done after a refusal by the guard, which is harmless because the value is then
        // still the zero stored above.
        region_order(mr, pval, op);
        return r;
    }
    // Callbacks aren't reached when this fails, and the caller sees a value of 0 with the decode
    // error.
    if (!memory_region_access_valid(mr, addr, size, false, attrs)) {
        return MEMTX_DECODE_ERROR;
    }
    MemTxResult r = access_with_adjusted_size(
        addr, pval, size, memory_region_ops_impl_min(mr->ops), memory_region_ops_impl_max(mr->ops),
        mr->ops->read ? memory_region_read_accessor : memory_region_read_with_attrs_accessor,
        mr, attrs);
    region_order(mr, pval, op);
    return r;
}

// The first ioeventfd that the write hits is signalled instead of the device.
static bool memory_region_dispatch_write_eventfds(MemoryRegion *mr, hwaddr addr,
                                                  uint64_t data, unsigned size)
{
    for (unsigned i = 0; i < mr->ioeventfd_nb; i++) {
        MemoryRegionIoeventfd *ioeventfd = &mr->ioeventfds[i];
        if (ioeventfd->addr.start != addr) {
            continue;
        }
        // A registered size of 0 matches a write of any size at that address and ignores the data.
        // Otherwise the size must agree, and the data too if a match was asked for.
        if (ioeventfd->addr.size == 0 ||
            (ioeventfd->addr.size == size &&
             (!ioeventfd->match_data || ioeventfd->data == data))) {
            event_notifier_set(ioeventfd->e);
            return true;
        }
    }
    return false;
}

MemTxResult memory_region_dispatch_write(MemoryRegion *mr, hwaddr addr, uint64_t data,
                                         MemOp op, MemTxAttrs attrs)
{
    unsigned size = memop_size(op);
    if (mr->alias) {
        return memory_region_dispatch_write(mr->alias, mr->alias_offset + addr, data, op,
                                            attrs);
    }
    const MemoryRegionOps *ops = mr->ops;
    // A region with ioeventfds takes the general path, where the write can be matched against them
    // before the device is called.
    if (likely(!mr->ioeventfd_nb && memory_region_access_direct(ops, addr, size))) {
        // The swap comes before the mask, since it works on the access-sized part of the value.
        // data is this function's own copy, so the caller's value isn't changed.
        region_order(mr, &data, op);
        data &= access_mask_of(size);
        return memory_region_guarded_call(mr, addr, [&]() -> MemTxResult {
            if (ops->write) {
                ops->write(mr->opaque, addr, data, size);
                return MEMTX_OK;
            }
            return ops->write_with_attrs(mr->opaque, addr, data, size, attrs);
        });
    }
    if (!memory_region_access_valid(mr, addr, size, true, attrs)) {
        return MEMTX_DECODE_ERROR;
    }
    // Done before the ioeventfd lookup, so the match data is compared in the region's byte order.
    region_order(mr, &data, op);
    // A vCPU's device access (see begin_mmio_access) leaves the eventfds to
    // the device's write handler, which signals the same notifier for the
    // same write or serves the kick itself while it holds the BZL
    // (virtio_queue_notify): a notifier would wake the loop's thread to wait
    // for that BZL, then serve the kick while the guest idles.
    if (!kvm_allowed && mr->ioeventfd_nb && !thread_pool_device_access_is_open() &&
        memory_region_dispatch_write_eventfds(mr, addr, data, size)) {
        return MEMTX_OK;
    }
    return access_with_adjusted_size(
        addr, &data, size, memory_region_ops_impl_min(mr->ops), memory_region_ops_impl_max(mr->ops),
        mr->ops->write ? memory_region_write_accessor : memory_region_write_with_attrs_accessor,
        mr, attrs);
}

// ---- Lookup ---------------------------------------------------------------------------------

static MemoryRegionSection memory_region_find_rcu(MemoryRegion *mr, hwaddr addr, uint64_t size)
{
    MemoryRegionSection ret = {};
    MemoryRegion *root;
    AddressSpace *as;

    // Turns the offset into an address within the root, since the flat view is expressed in root
    // addresses.
    addr += mr->addr;
    for (root = mr; root->container;) {
        root = root->container;
        addr += root->addr;
    }
    ZTAILQ_FOREACH(as, &address_spaces, address_spaces_link) {
        if (as->root == root) {
            break;
        }
    }
    if (!as) {
        return ret;
    }
    AddrRange range = addrrange_make(int128_make64(addr), int128_make64(size));
    FlatView *view = address_space_to_flatview(as);
    FlatRange *fr = flatview_lookup(view, range);
    if (!fr) {
        return ret;
    }
    // The lookup may land on any of several ranges that overlap the request, so step back to the
    // lowest of them. The bound keeps fr[-1] inside the array.
    while (fr > view->ranges && addrrange_intersects(fr[-1].addr, range)) {
        --fr;
    }
    ret.mr = fr->mr;
    ret.fv = view;
    // Take a request for 0x2000 bytes at 0x1000 and a flat range from 0x800 to 0x1fff with
    // offset_in_region 0x100. The intersection starts at 0x1000 and is 0x1000 long, so the offset
    // within the region is 0x100 + 0x800 = 0x900.
    range = addrrange_intersection(range, fr->addr);
    ret.offset_within_region = fr->offset_in_region;
    ret.offset_within_region += int128_get64(range.start - fr->addr.start);
    ret.size = range.size;
    ret.offset_within_address_space = int128_get64(range.start);
    ret.readonly = fr->readonly;
    ret.nonvolatile = fr->nonvolatile;
    return ret;
}

MemoryRegionSection memory_region_find(MemoryRegion *mr, hwaddr addr, uint64_t size)
{
    RCU_READ_LOCK_GUARD();
    MemoryRegionSection ret = memory_region_find_rcu(mr, addr, size);
    if (ret.mr) {
        // The reference is taken while the read lock still protects the view, and the caller must
        // release it with memory_region_unref. The section's fv gets no reference, so it isn't
        // kept alive after the return.
        memory_region_ref(ret.mr);
    }
    return ret;
}

bool memory_region_present(MemoryRegion *container, hwaddr addr)
{
    RCU_READ_LOCK_GUARD();
    MemoryRegion *mr = memory_region_find_rcu(container, addr, 1).mr;
    // Only compares the pointer, so no reference is needed. The container itself answering for the
    // address doesn't count as something present in it.
    return mr && mr != container;
}

// Makes a copy that can outlive the RCU section its source came from, by holding both the region
// and the view. Release it with memory_region_section_free_copy.
MemoryRegionSection *memory_region_section_new_copy(MemoryRegionSection *s)
{
    MemoryRegionSection *tmp = g_new(MemoryRegionSection, 1);
    *tmp = *s;
    if (tmp->mr) {
        memory_region_ref(tmp->mr);
    }
    if (tmp->fv) {
        bool ret = flatview_ref(tmp->fv);
        // Taking a reference can fail, so the source section's view must still be live when the
        // copy is made.
        assert(ret && "flatview_ref");
    }
    return tmp;
}

// Only for sections from memory_region_section_new_copy: it drops the two references taken there
// and frees the structure. A section returned by memory_region_find holds just the region
// reference and isn't heap memory.
void memory_region_section_free_copy(MemoryRegionSection *s)
{
    if (s->fv) {
        flatview_unref(s->fv);
    }
    if (s->mr) {
        memory_region_unref(s->mr);
    }
    g_free(s);
}
