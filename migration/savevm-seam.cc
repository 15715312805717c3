// Device-state registration until the state stream exists: the registered
// (description, opaque) pairs are kept in a list and nothing is saved or
// loaded.  Only-migratable mode cannot be switched on yet.
#include "util/osdep.h"
#include "migration/vmstate-register.h"
#include "migration/vmstate.h"
#include "accel/dummy-cpus.h"

namespace
{
struct Registration {
    const VMStateDescription *vmsd;
    const void *opaque;
};
GSList *registrations;
} // namespace

int vmstate_register_with_alias_id(VMStateIf *, uint32_t, const VMStateDescription *vmsd,
                                   void *base, int, int, Error **)
{
    if (ztest_allowed) {
        vmstate_check(vmsd);
    }
    registrations = g_slist_append(registrations, new Registration{vmsd, base});
    return 0;
}

void vmstate_unregister(VMStateIf *, const VMStateDescription *vmsd, void *opaque)
{
    GSList *next;
    for (GSList *l = registrations; l; l = next) {
        next = l->next;
        auto *r = static_cast<Registration *>(l->data);
        if (r->vmsd == vmsd && r->opaque == opaque) {
            registrations = g_slist_delete_link(registrations, l);
            delete r;
        }
    }
}

bool vmstate_check_only_migratable(const VMStateDescription *)
{
    return true;
}

bool vmstate_is_registered(const VMStateDescription *vmsd, const void *opaque)
{
    for (GSList *l = registrations; l; l = l->next) {
        auto *r = static_cast<Registration *>(l->data);
        if (r->vmsd == vmsd && r->opaque == opaque) {
            return true;
        }
    }
    return false;
}
