// An object to own memory regions in tests that follow the owner's last
// reference.
#pragma once

#include "zom/object.h"

// A container whose finalization is counted in *FINALIZED: a property's
// release runs once, when the owner goes.
inline Object *zuvo_test_counted_owner_new(int *finalized)
{
    Object *o = object_new(TYPE_CONTAINER);
    object_property_add(
        o, "finalized", "int", nullptr, nullptr, nullptr,
        [](Object *, const char *, void *opaque) { ++*(int *)opaque; }, finalized);
    return o;
}
