// The interrupt statistics interface type.
#include "util/osdep.h"
#include "hw/intc/intc.h"
#include "util/module.h"

// Registers the interface type that the interrupt controllers implement to report their counts and
// describe their state, with its class size.
static void intctrl_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_INTERRUPT_STATS_PROVIDER,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(InterruptStatsProviderClass),
    };
    type_register_static(&info);
}

type_init(intctrl_register_types)
