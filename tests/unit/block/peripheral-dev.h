// A guest device for a backend in the block tests: the bus-less test
// device, found by its id as the monitor commands look devices up.
#pragma once

#include "block/block-backend.h"
#include "hw/core/boards.h"
#include "hw/core/zdev.h"
#include "test-devtypes.h"
#include "zom/object.h"

#include <gtest/gtest.h>

// A device with id ID in the machine's "peripheral" container, attached to
// BLK; the container holds the only reference (unparent it to free it,
// after detaching).
inline Object *attach_peripheral_dev(BlockBackend *blk, const char *id)
{
    Object *o = object_new(TYPE_TEST_BUSLESS_DEV);
    object_property_add_child(machine_get_container("peripheral"), id, o);
    object_unref(o);
    DEVICE(o)->id = g_strdup(id);
    EXPECT_EQ(blk_attach_dev(blk, DEVICE(o)), 0);
    return o;
}
