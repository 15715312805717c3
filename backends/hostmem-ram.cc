// "memory-backend-ram": anonymous host memory as a RAM region owned by the
// back end and not registered for migration by itself.
#include "util/osdep.h"
#include "system/hostmem.h"
#include "system/ramblock.h"
#include "util/error.h"
#include "util/module.h"

// Turns the back end's settings into RAM flags and creates the memory region from them. The base
// class calls it through the alloc hook on completion; false means that errp holds the reason.
static bool ram_backend_memory_alloc(HostMemoryBackend *backend, Error **errp)
{
    if (!backend->size) {
        error_setg(errp, "can't create backend with size 0");
        return false;
    }

    uint32_t ram_flags = 0;
    if (backend->guest_memfd_private) {
        ram_flags |= RAM_GUEST_MEMFD_PRIVATE;
    }
    if (!backend->reserve) {
        ram_flags |= RAM_NORESERVE;
    }
    // Exactly one of the two sharing flags is set. With share on and reserve off the result is
    // RAM_NORESERVE | RAM_SHARED.
    ram_flags |= backend->share ? RAM_SHARED : RAM_PRIVATE;

    g_autofree char *name = host_memory_backend_get_name(backend);
    return memory_region_init_ram_flags_nomigrate(&backend->mr, OBJECT(backend), name,
                                                  backend->size, ram_flags, errp);
}

static void ram_backend_class_init(ObjectClass *oc, const void *)
{
    HostMemoryBackendClass *bc = MEMORY_BACKEND_CLASS(oc);
    // The one hook this class adds; properties and completion come from the parent.
    bc->alloc = ram_backend_memory_alloc;
}

static const TypeInfo ram_backend_info = {
    .name = TYPE_MEMORY_BACKEND_RAM,
    .parent = TYPE_MEMORY_BACKEND,
    .class_init = ram_backend_class_init,
};

static void register_types(void)
{
    type_register_static(&ram_backend_info);
}

type_init(register_types);
