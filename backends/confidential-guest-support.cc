// The abstract "confidential-guest-support" base: its defaults refuse every
// service, so a machine without a real technology gives a clear error.
#include "util/osdep.h"

#include "backends/confidential-guest-support.h"
#include "util/error.h"
#include "util/module.h"

// Gives the abstract confidential guest class a default for six operations, so that a caller can
// go through the class pointers without finding these null. Class initialisation installs them,
// and a concrete type puts its own functions in place of those it can serve. Failure is -1 with an
// error set, except in the support check, which has no error argument and answers false for every
// platform, whatever the other arguments are.
static bool cgs_check_support(ConfidentialGuestPlatformType, uint16_t, uint8_t, uint64_t)
{
    return false;
}

static int cgs_set_guest_state(hwaddr, uint8_t *, uint64_t, ConfidentialGuestPageType, uint16_t,
                               Error **errp)
{
    error_setg(errp, "Setting confidential guest state is not supported for this platform");
    return -1;
}

static int cgs_set_guest_policy(ConfidentialGuestPlatformType, uint64_t, Error **errp)
{
    error_setg(errp, "Setting confidential guest policy is not supported for this platform");
    return -1;
}

static int cgs_get_guest_policy(ConfidentialGuestPlatformType, uint64_t *, Error **errp)
{
    // The policy output is not written, so a caller must look at the return value before reading
    // it.
    error_setg(errp, "Getting guest policy is not supported for this platform");
    return -1;
}

static int cgs_set_id_block(const uint8_t *, uint32_t, const uint8_t *, uint32_t, Error **errp)
{
    error_setg(errp, "Setting ID block is not supported for this platform");
    return -1;
}

static int cgs_get_mem_map_entry(int, ConfidentialGuestMemoryMapEntry *, Error **errp)
{
    // The entry is left as the caller passed it, for any index.
    error_setg(errp,
               "Obtaining the confidential guest memory map is not supported for this platform");
    return -1;
}

static void confidential_guest_support_class_init(ObjectClass *oc, const void *)
{
    ConfidentialGuestSupportClass *cgsc = CONFIDENTIAL_GUEST_SUPPORT_CLASS(oc);
    cgsc->check_support = cgs_check_support;
    cgsc->set_guest_state = cgs_set_guest_state;
    cgsc->set_guest_policy = cgs_set_guest_policy;
    cgsc->get_guest_policy = cgs_get_guest_policy;
    cgsc->set_id_block = cgs_set_id_block;
    cgsc->get_mem_map_entry = cgs_get_mem_map_entry;
}

static void confidential_guest_support_register_types(void)
{
    // Being abstract, the type cannot be instantiated itself; the defaults are reached only
    // through a derived type.
    static const TypeInfo info = {
        .name = TYPE_CONFIDENTIAL_GUEST_SUPPORT,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(ConfidentialGuestSupport),
        .instance_align = 8,
        .abstract = true,
        .class_size = sizeof(ConfidentialGuestSupportClass),
        .class_init = confidential_guest_support_class_init,
    };
    type_register_static(&info);
}
type_init(confidential_guest_support_register_types)
