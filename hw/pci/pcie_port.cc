// The abstract PCI Express port types: "pcie-port" (an Express bridge with a
// port number) and "pcie-slot" (a port with a slot), whose hot-plug handler
// operations are the slot's native hot-plug.
#include "util/osdep.h"
#include "hw/pci/pcie_port.h"
#include "hw/core/hotplug.h"
#include "util/module.h"

static void pcie_slot_instance_init(Object *obj)
{
    // Slots take hot-plugged devices unless a port model says otherwise.
    PCIE_SLOT(obj)->hotplug = true;
}

static void pcie_slot_class_init(ObjectClass *klass, const void *)
{
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(klass);
    hc->pre_plug = pcie_cap_slot_pre_plug_cb;
    hc->plug = pcie_cap_slot_plug_cb;
    hc->unplug = pcie_cap_slot_unplug_cb;
    hc->unplug_request = pcie_cap_slot_unplug_request_cb;
}

static void pcie_port_register_types(void)
{
    static const InterfaceInfo hotplug[] = {{TYPE_HOTPLUG_HANDLER}, {}};
    static const TypeInfo infos[] = {
        {.name = TYPE_PCIE_PORT,
         .parent = TYPE_PCI_BRIDGE,
         .instance_size = sizeof(PCIEPort),
         .abstract = true},
        {.name = TYPE_PCIE_SLOT,
         .parent = TYPE_PCIE_PORT,
         .instance_size = sizeof(PCIESlot),
         .instance_init = pcie_slot_instance_init,
         .abstract = true,
         .class_init = pcie_slot_class_init,
         .interfaces = hotplug},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

type_init(pcie_port_register_types)
