// The local APIC until its device type exists: no CPU can have one, so each
// entry point accepts only the absent device (and then does what a CPU
// without an APIC sees); being handed a device means a caller created one
// behind this file's back, which stops the program.
#include "util/osdep.h"
#include "hw/intc/apic.h"

[[noreturn]] static void no_apic_model(const char *func)
{
    fprintf(stderr, "%s: no local APIC model exists\n", func);
    abort();
}

#define REQUIRE_NO_APIC(dev)                                                                       \
    do {                                                                                           \
        if (dev) {                                                                                 \
            no_apic_model(__func__);                                                               \
        }                                                                                          \
    } while (0)

void apic_init_reset(DeviceState *dev)
{
    REQUIRE_NO_APIC(dev);
}

void apic_sipi(DeviceState *dev)
{
    REQUIRE_NO_APIC(dev);
}

void apic_designate_bsp(DeviceState *dev, bool)
{
    REQUIRE_NO_APIC(dev);
}

uint64_t cpu_get_apic_base(DeviceState *dev)
{
    REQUIRE_NO_APIC(dev);
    return 0;
}

bool cpu_is_apic_enabled(DeviceState *dev)
{
    REQUIRE_NO_APIC(dev);
    return false;
}

int apic_get_interrupt(DeviceState *dev)
{
    REQUIRE_NO_APIC(dev);
    return -1;
}

int apic_accept_pic_intr(DeviceState *dev)
{
    // Without an APIC the 8259 drives the CPU directly.
    REQUIRE_NO_APIC(dev);
    return 1;
}

void apic_deliver_pic_intr(DeviceState *dev, int)
{
    REQUIRE_NO_APIC(dev);
}

void apic_handle_tpr_access_report(DeviceState *dev, uint32_t, int)
{
    REQUIRE_NO_APIC(dev);
}

uint8_t cpu_get_apic_tpr(DeviceState *dev)
{
    REQUIRE_NO_APIC(dev);
    return 0;
}

void cpu_set_apic_tpr(DeviceState *dev, uint8_t)
{
    REQUIRE_NO_APIC(dev);
}
