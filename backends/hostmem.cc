// The abstract host memory back end: common properties, completion and the
// deletion check.  This host cannot merge pages, exclude memory from core
// dumps, bind memory to NUMA nodes or apply NUMA policies, so those
// properties exist but take only their neutral value.  A refused "policy"
// is not stored: reading it back gives the policy in force.
#include "util/osdep.h"
#include "system/hostmem.h"
#include "system/ramblock.h"
#include "hw/core/boards.h"
#include "util/module.h"
#include "zom/object_interfaces.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-common.h"
#include "zapi/zapi-builtin-visit.h"
#include "util/error.h"
#include "util/cutils.h"
#include "util/osdep-host.h"
#include "util/bitmap.h"

// Holds the settings of a memory back end until completion, when the derived class's alloc hook
// turns them into a memory region. Instance set-up takes defaults from the machine if there is
// one, and the property setters then change them. Whether the region has a size yet is the state
// that the setters go by: size and share are fixed from then on, while switching prealloc on does
// the work at once instead of leaving it to completion. A back end marked as mapped refuses
// deletion.
char *host_memory_backend_get_name(HostMemoryBackend *backend)
{
    // For an object "mem0" under "/objects" this gives "mem0", or "/objects/mem0" with the
    // canonical path. Either way the caller frees the string.
    if (!backend->use_canonical_path) {
        return g_strdup(object_get_canonical_path_component(OBJECT(backend)));
    }
    return object_get_canonical_path(OBJECT(backend));
}

static void host_memory_backend_get_size(Object *obj, Visitor *v, const char *name, void *,
                                         Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);
    uint64_t value = backend->size;
    visit_type_size(v, name, &value, errp);
}

static void host_memory_backend_set_size(Object *obj, Visitor *v, const char *name, void *,
                                         Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);
    uint64_t value;

    // The region was created with the old size and does not follow this field, so a later change
    // is refused.
    if (host_memory_backend_mr_inited(backend)) {
        error_setg(errp, "cannot change property %s of %s ", name,
                   object_get_typename(obj));
        return;
    }
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    // A size of 0 would also look like a region that has not been allocated, see
    // host_memory_backend_mr_inited.
    if (!value) {
        error_setg(errp, "property '%s' of %s doesn't take value '%llu'", name,
                   object_get_typename(obj), (unsigned long long)value);
        return;
    }
    backend->size = value;
}

static void host_memory_backend_get_host_nodes(Object *obj, Visitor *v, const char *name,
                                               void *, Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);
    uint16List *host_nodes = nullptr;
    // tail points at the link to fill next, so items are appended without a walk and the list
    // comes out in ascending order. With no bit set the list stays null.
    uint16List **tail = &host_nodes;

    for (unsigned node = 0; node < MAX_NODES; ++node) {
        // The nodes are a bitmap in 32-bit words: node 37 is bit 5 of word 1, as 37 / 32 = 1 and
        // 37 % 32 = 5.
        if (backend->host_nodes[node / 32] & (1u << (node % 32))) {
            uint16List *item = g_new0(uint16List, 1);
            item->value = (uint16_t)node;
            *tail = item;
            tail = &item->next;
        }
    }
    visit_type_uint16List(v, name, &host_nodes, errp);
    // The visitor only reads the list, which was built for this call and is freed here.
    zapi_free_uint16List(host_nodes);
}

// Fails for any list, without reading it from the visitor.
static void host_memory_backend_set_host_nodes(Object *, Visitor *, const char *, void *,
                                               Error **errp)
{
    error_setg(errp, "NUMA node binding are not supported by this ZUVO");
}

static int host_memory_backend_get_policy(Object *obj, Error **)
{
    return MEMORY_BACKEND(obj)->policy;
}

static void host_memory_backend_set_policy(Object *obj, int policy, Error **errp)
{
    // Only the neutral policy exists here; a refused one is not kept.
    if (policy != HOST_MEM_POLICY_DEFAULT) {
        error_setg(errp, "NUMA policies are not supported by this ZUVO");
        return;
    }
    MEMORY_BACKEND(obj)->policy = (HostMemPolicy)policy;
}

static bool host_memory_backend_get_merge(Object *obj, Error **)
{
    return MEMORY_BACKEND(obj)->merge;
}

// Nothing is stored: the field keeps the value that host_memory_backend_init gave it.
static void host_memory_backend_set_merge(Object *, bool value, Error **errp)
{
    if (value) {
        error_setg(errp, "Memory merging is not supported on this host");
    }
}

static bool host_memory_backend_get_dump(Object *obj, Error **)
{
    return MEMORY_BACKEND(obj)->dump;
}

// The opposite case to merge: here on is the neutral value, and off is what gets refused.
static void host_memory_backend_set_dump(Object *, bool value, Error **errp)
{
    if (!value) {
        error_setg(errp, "Dumping guest memory cannot be disabled on this host");
    }
}

static bool host_memory_backend_get_prealloc(Object *obj, Error **)
{
    return MEMORY_BACKEND(obj)->prealloc;
}

// Needs an allocated region, since the address and size come from it. It is reached from
// completion and from the prealloc setter once the region exists.
static bool host_memory_backend_prealloc_now(HostMemoryBackend *backend, bool async,
                                             Error **errp)
{
    int fd = memory_region_get_fd(&backend->mr);
    void *ptr = memory_region_get_ram_ptr(&backend->mr);
    uint64_t sz = memory_region_size(&backend->mr);
    return zuvo_prealloc_mem(fd, static_cast<char *>(ptr), sz, backend->prealloc_threads,
                             backend->prealloc_context, async, errp);
}

static void host_memory_backend_set_prealloc(Object *obj, bool value, Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);

    // Preallocation claims the memory up front, while reserve=off asks for none to be set aside.
    if (!backend->reserve && value) {
        error_setg(errp, "'prealloc=on' and 'reserve=off' are incompatible");
        return;
    }
    // Before allocation the wish is just noted, and completion carries it out.
    if (!host_memory_backend_mr_inited(backend)) {
        backend->prealloc = value;
        return;
    }
    // With the region in place, only the change from off to on does anything; switching off leaves
    // the field on. The field is set after success, so a failed attempt can be repeated.
    if (value && !backend->prealloc) {
        if (host_memory_backend_prealloc_now(backend, false, errp)) {
            backend->prealloc = true;
        }
    }
}

static void host_memory_backend_get_prealloc_threads(Object *obj, Visitor *v,
                                                     const char *name, void *, Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);
    visit_type_uint32(v, name, &backend->prealloc_threads, errp);
}

static void host_memory_backend_set_prealloc_threads(Object *obj, Visitor *v,
                                                     const char *name, void *, Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);
    uint32_t value;

    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    // With 0 threads nobody would do the preallocation. The value is checked in a local, so the
    // old count survives a refusal.
    if (value == 0) {
        error_setg(errp, "property '%s' of %s doesn't take value '%d'", name,
                   object_get_typename(obj), value);
        return;
    }
    backend->prealloc_threads = value;
}

static bool host_memory_backend_get_share(Object *obj, Error **)
{
    return MEMORY_BACKEND(obj)->share;
}

static void host_memory_backend_set_share(Object *obj, bool value, Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);
    // Sharing is decided when the region is created: the RAM back end turns this field into a flag
    // there.
    if (host_memory_backend_mr_inited(backend)) {
        error_setg(errp, "cannot change property value");
        return;
    }
    backend->share = value;
}

static bool host_memory_backend_get_use_canonical_path(Object *obj, Error **)
{
    return MEMORY_BACKEND(obj)->use_canonical_path;
}

// Has no check for an allocated region: a late change affects later calls of
// host_memory_backend_get_name, not a name already handed out.
static void host_memory_backend_set_use_canonical_path(Object *obj, bool value, Error **)
{
    MEMORY_BACKEND(obj)->use_canonical_path = value;
}

// Back ends can be created before the machine, so each value taken from it has a fallback: without
// a machine, merge is off, dump is on and guest_memfd_private is off.
static void host_memory_backend_init(Object *obj)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(obj);
    MachineState *machine = current_machine;

    backend->merge = machine ? machine_mem_merge(machine) : false;
    backend->dump = machine ? machine_dump_guest_core(machine) : true;
    // Memory is reserved by default; this has to be set here, as a zeroed field would mean
    // reserve=off.
    backend->reserve = true;
    backend->guest_memfd_private = machine ? machine_require_guest_memfd_private(machine)
                                           : false;
    // The machine's CPU count is not readable before the machine model
    // exists; one preallocation thread until then.
    backend->prealloc_threads = 1;
}

// Runs after the init functions, so the compatibility values override the defaults set there.
static void host_memory_backend_post_init(Object *obj)
{
    object_apply_compat_props(obj);
}

// Tells whether the alloc hook has done its work. The setters for size, share and prealloc depend
// on the answer.
bool host_memory_backend_mr_inited(HostMemoryBackend *backend)
{
    // The region's size is 0 until allocation succeeded.
    return memory_region_size(&backend->mr) != 0;
}

// Callers get null until completion has allocated the region. The pointer leads into the back end,
// so it is good no longer than the back end itself.
MemoryRegion *host_memory_backend_get_memory(HostMemoryBackend *backend)
{
    return host_memory_backend_mr_inited(backend) ? &backend->mr : nullptr;
}

// The flag is a plain mark and not a count: one call with false clears it, however many calls with
// true came before. While it is set, host_memory_backend_can_be_deleted says no.
void host_memory_backend_set_mapped(HostMemoryBackend *backend, bool mapped)
{
    backend->is_mapped = mapped;
}

bool host_memory_backend_is_mapped(HostMemoryBackend *backend)
{
    return backend->is_mapped;
}

size_t host_memory_backend_pagesize(HostMemoryBackend *memdev)
{
    // Reads the RAM block of the region, so call it only after allocation.
    size_t pagesize = zuvo_ram_pagesize(memdev->mr.ram_block);
    // Memory cannot be backed by pages smaller than the host's own; a lower figure is a
    // programming error.
    g_assert(pagesize >= zuvo_host_page_size());
    return pagesize;
}

// Order matters here: the region has to exist before its address, size and page size can be read,
// and preallocation comes last so that a size that fails the check is not populated first.
static void host_memory_backend_memory_complete(UserCreatable *uc, Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(uc);
    HostMemoryBackendClass *bc = MEMORY_BACKEND_GET_CLASS(uc);
    // Preallocation may overlap start-up only while the machine's creation
    // phases run, and nothing tracks them before the machine model exists:
    // preallocate at once.
    const bool async = false;

    // A class without the hook completes with no region, and host_memory_backend_get_memory then
    // gives null. When the hook itself fails, it has filled in errp.
    if (!bc->alloc || !bc->alloc(backend, errp)) {
        return;
    }

    void *ptr = memory_region_get_ram_ptr(&backend->mr);
    uint64_t sz = memory_region_size(&backend->mr);
    size_t pagesize = zuvo_ram_pagesize(backend->mr.ram_block);

    // With 2 MiB pages a size of 3 MiB leaves a remainder of 1 MiB and is refused, while 4 MiB
    // passes. Back ends that do not set aligned skip the check.
    if (backend->aligned && sz % pagesize != 0) {
        g_autofree char *pagesize_str = size_to_str(pagesize);
        error_setg(errp, "backend '%s' memory size must be multiple of %s",
                   object_get_typename(OBJECT(uc)), pagesize_str);
        return;
    }
    // The result of the advice is not looked at, here or for dump below, so it cannot fail
    // completion.
    if (backend->merge) {
        zuvo_madvise(ptr, sz, ZUVO_MADV_INVALID);
    }
    if (!backend->dump) {
        zuvo_madvise(ptr, sz, ZUVO_MADV_INVALID);
    }
    // Covers the case where prealloc was set before the region existed; the setter had only noted
    // it.
    if (backend->prealloc) {
        host_memory_backend_prealloc_now(backend, async, errp);
    }
}

// Deleting a mapped back end would take away the region while it is in use.
static bool host_memory_backend_can_be_deleted(UserCreatable *uc, Error **errp)
{
    HostMemoryBackend *backend = MEMORY_BACKEND(uc);
    if (host_memory_backend_is_mapped(backend)) {
        error_setg(errp, "Cannot delete host memory backend '%s' which is mapped",
                   object_get_canonical_path_component(OBJECT(uc)));
        return false;
    }
    return true;
}

// The accessors sit on the class, so derived back ends inherit the properties and need to supply
// little more than alloc.
static void host_memory_backend_class_init(ObjectClass *oc, const void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);

    ucc->complete = host_memory_backend_memory_complete;
    ucc->prepare_delete = host_memory_backend_can_be_deleted;

    object_class_property_add_bool(oc, "merge", host_memory_backend_get_merge,
                                   host_memory_backend_set_merge);
    object_class_property_set_description(oc, "merge", "Mark memory as mergeable");
    object_class_property_add_bool(oc, "dump", host_memory_backend_get_dump,
                                   host_memory_backend_set_dump);
    object_class_property_set_description(oc, "dump", "Set to 'off' to exclude from core dump");
    object_class_property_add_bool(oc, "prealloc", host_memory_backend_get_prealloc,
                                   host_memory_backend_set_prealloc);
    object_class_property_set_description(oc, "prealloc", "Preallocate memory");
    object_class_property_add(oc, "prealloc-threads", "int", nullptr,
                              host_memory_backend_get_prealloc_threads,
                              host_memory_backend_set_prealloc_threads, nullptr, nullptr);
    object_class_property_set_description(oc, "prealloc-threads",
                                          "Number of CPU threads to use for prealloc");
    // A link needs no accessors of its own, as it is stored in the field at this offset. The
    // strong flag makes it hold a reference, so the context stays alive as long as it is linked.
    object_class_property_add_link(oc, "prealloc-context", TYPE_THREAD_CONTEXT,
                                   offsetof(HostMemoryBackend, prealloc_context),
                                   object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
    object_class_property_set_description(
        oc, "prealloc-context", "Context to use for creating CPU threads for preallocation");
    object_class_property_add(oc, "size", "size", nullptr, host_memory_backend_get_size,
                              host_memory_backend_set_size, nullptr, nullptr);
    object_class_property_set_description(oc, "size", "Size of the memory region (ex: 500M)");
    object_class_property_add(oc, "host-nodes", "[uint16]", nullptr,
                              host_memory_backend_get_host_nodes,
                              host_memory_backend_set_host_nodes, nullptr, nullptr);
    object_class_property_set_description(oc, "host-nodes",
                                          "Binds memory to the list of NUMA host nodes");
    // The enum table translates between names and numbers, so the accessors deal with plain
    // integers.
    object_class_property_add_enum(oc, "policy", "HostMemPolicy", &HostMemPolicy_type_info,
                                   host_memory_backend_get_policy,
                                   host_memory_backend_set_policy);
    object_class_property_set_description(oc, "policy", "Set the NUMA policy");
    object_class_property_add_bool(oc, "share", host_memory_backend_get_share,
                                   host_memory_backend_set_share);
    object_class_property_set_description(oc, "share",
                                          "Mark the memory as private to ZUVO or shared");
    object_class_property_add_bool(oc, "x-use-canonical-path-for-ramblock-id",
                                   host_memory_backend_get_use_canonical_path,
                                   host_memory_backend_set_use_canonical_path);
}

// The empty entry ends the list. The interface is what brings in the complete and prepare_delete
// hooks set above.
static const InterfaceInfo host_memory_backend_interfaces[] = {
    { .type = TYPE_USER_CREATABLE },
    {},
};

// Abstract, so only derived types can be created. The class has its own size because it carries
// the alloc hook in addition to the parent's members.
static const TypeInfo host_memory_backend_info = {
    .name = TYPE_MEMORY_BACKEND,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(HostMemoryBackend),
    .instance_init = host_memory_backend_init,
    .instance_post_init = host_memory_backend_post_init,
    .abstract = true,
    .class_size = sizeof(HostMemoryBackendClass),
    .class_init = host_memory_backend_class_init,
    .interfaces = host_memory_backend_interfaces,
};

static void register_types(void)
{
    type_register_static(&host_memory_backend_info);
}

type_init(register_types);
