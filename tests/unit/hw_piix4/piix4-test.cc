// The PIIX4 variant of the south bridge with all its functions: the ISA
// bridge, IDE, UHCI and power management, each with its own identity.
// (One south bridge per process: the ISA bus exists once.)
#include "util/osdep.h"
#include "hw_piix/piix-chipset.h"
#include "system/access-fixture.h"

class Piix4Test : public MemoryAccessTest
{
};

TEST_F(Piix4Test, FunctionsAndTheirIdentities)
{
    PiixChipsetOptions o = {PCI_DEVFN(1, 0), true, true, 0xb100};
    o.bridge_type = TYPE_PIIX4_PCI_DEVICE;
    PiixChipset *cs = piix_chipset_create("piix4", o, &error_abort);
    ASSERT_NE(cs, nullptr);
    static const struct {
        const char *child, *type;
        int fn;
        uint32_t id, class_rev;
    } functions[] = {
        {nullptr, TYPE_PIIX4_PCI_DEVICE, 0, 0x71108086, 0x06010000},
        {"ide", TYPE_PIIX4_IDE, 1, 0x71118086, 0x01018000},
        {"uhci", TYPE_PIIX4_USB_UHCI, 2, 0x71128086, 0x0c030001},
        {"pm", TYPE_PIIX4_PM, 3, 0x71138086, 0x06800003},
    };
    for (const auto &f : functions) {
        Object *obj =
            f.child ? object_resolve_path_component(OBJECT(cs->piix), f.child) : OBJECT(cs->piix);
        ASSERT_NE(obj, nullptr) << f.type;
        EXPECT_STREQ(object_get_typename(obj), f.type);
        PCIDevice *d = PCI_DEVICE(obj);
        EXPECT_EQ(d->devfn, PCI_DEVFN(1, f.fn)) << f.type;
        EXPECT_EQ(pci_get_long(d->config), f.id) << f.type;
        EXPECT_EQ(pci_get_long(d->config + PCI_REVISION_ID), f.class_rev) << f.type;
    }
}
