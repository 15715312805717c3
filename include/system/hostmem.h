// Host memory back ends: user-creatable objects that own a block of host
// memory for the guest.  "memory-backend" holds the common properties and
// the completion; "memory-backend-ram" allocates anonymous host memory.
#pragma once

#include "util/osdep.h"
#include "zom/object.h"
#include "system/memory.h"
#include "zapi/zapi-types-common.h"

#define TYPE_MEMORY_BACKEND "memory-backend"
#define TYPE_MEMORY_BACKEND_RAM "memory-backend-ram"
#ifndef TYPE_THREAD_CONTEXT
#define TYPE_THREAD_CONTEXT "thread-context"
#endif

typedef struct ThreadContext ThreadContext;
typedef struct HostMemoryBackend HostMemoryBackend;
typedef struct HostMemoryBackendClass HostMemoryBackendClass;

DECLARE_OBJ_CHECKERS(HostMemoryBackend, HostMemoryBackendClass, MEMORY_BACKEND,
                     TYPE_MEMORY_BACKEND)

// Host NUMA nodes a back end could be bound to (never any on this host).
#define MAX_NODES 128

struct HostMemoryBackendClass {
    ObjectClass parent_class = {};
    bool (*alloc)(HostMemoryBackend *backend, Error **errp) = nullptr;
};

struct HostMemoryBackend {
    Object parent = {};
    uint64_t size = 0;
    bool merge = false;
    bool dump = false;
    bool use_canonical_path = false;
    bool prealloc = false;
    bool is_mapped = false;
    bool share = false;
    bool reserve = false;
    bool guest_memfd_private = false;
    bool aligned = false;
    uint32_t prealloc_threads = 0;
    ThreadContext *prealloc_context = nullptr;
    uint32_t host_nodes[MAX_NODES / 32] = {};
    HostMemPolicy policy = HOST_MEM_POLICY_DEFAULT;
    MemoryRegion mr = {};
};

// The region, or null while it is not allocated.
MemoryRegion *host_memory_backend_get_memory(HostMemoryBackend *backend);
bool host_memory_backend_mr_inited(HostMemoryBackend *backend);
void host_memory_backend_set_mapped(HostMemoryBackend *backend, bool mapped);
bool host_memory_backend_is_mapped(HostMemoryBackend *backend);
size_t host_memory_backend_pagesize(HostMemoryBackend *memdev);
char *host_memory_backend_get_name(HostMemoryBackend *backend);
