// Shared set-up of the memory-region tests: the object types, a machine
// container for ownerless regions, and the BZL held as device code holds
// it.  Regions live for the rest of the process: flat views freed after a
// grace period still name them.
#pragma once

#include "util/osdep.h"
#include "system/memory.h"
#include "system/bzl.h"
#include "exec/cpu-common.h"
#include "util/error.h"
#include "util/module.h"

#include <gtest/gtest.h>

class MemoryTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        prepare_machine();
        bzl_lock();
    }

  public:
    // The object types and the machine container, without the BZL.
    static void prepare_machine()
    {
        module_call_init(MODULE_INIT_ZOM);
        // Guest RAM is laid out as with the JIT accelerator attached.
        tcg_allowed = true;
        Object *root = object_get_root();
        Object *machine = object_resolve_path_component(root, "machine");
        if (!machine) {
            machine = object_property_add_new_container(root, "machine");
        }
        if (!object_resolve_path_component(machine, "unattached")) {
            object_property_add_new_container(machine, "unattached");
        }
    }

  protected:
    void TearDown() override { bzl_unlock(); }

    static MemoryRegion *container(const char *name, uint64_t size)
    {
        MemoryRegion *mr = g_new0(MemoryRegion, 1);
        memory_region_init(mr, nullptr, name, size);
        return mr;
    }
    static MemoryRegion *io(const MemoryRegionOps *ops, void *opaque, const char *name,
                            uint64_t size, Object *owner = nullptr)
    {
        MemoryRegion *mr = g_new0(MemoryRegion, 1);
        memory_region_init_io(mr, owner, ops, opaque, name, size);
        return mr;
    }
    static MemoryRegion *ram(const char *name, uint64_t size)
    {
        MemoryRegion *mr = g_new0(MemoryRegion, 1);
        memory_region_init_ram_flags_nomigrate(mr, nullptr, name, size, 0, &error_abort);
        return mr;
    }
    static MemoryRegion *alias(const char *name, MemoryRegion *orig, hwaddr offset, uint64_t size)
    {
        MemoryRegion *mr = g_new0(MemoryRegion, 1);
        memory_region_init_alias(mr, nullptr, name, orig, offset, size);
        return mr;
    }
    static AddressSpace *space(MemoryRegion *root, const char *name)
    {
        AddressSpace *as = g_new0(AddressSpace, 1);
        address_space_init(as, root, name);
        return as;
    }
};
