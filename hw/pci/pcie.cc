// PCI Express: the Express capability (versions 1 and 2) with the write
// masks that decide what a guest may change, link fields and their sync
// between a port and its child, native hot-plug of a port's slot, and the
// extended capability list with the small capabilities built on it.
//
// Kept from the hardware: a guest that acknowledges events it never saw
// (writing 1s to clear bits that were 0) gets its write undone so that no
// pending event is lost; Electromechanical Interlock Control reads 0 and
// each 1 written toggles the interlock; a hot-plug interrupt is signalled
// only when the enabled-event condition changes.
#include "util/osdep.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_port.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/core/hotplug.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/timer.h"
#include "trace/trace-hw_pci.h"

// Lays out a function's Express registers in its config space and keeps them in step with link,
// slot and hot-plug state. An init call records the capability's offset in dev->exp, and the other
// helpers find registers from it, so it must come first. The arrays wmask, w1cmask and cmask are
// indexed like config and say which bits a guest may write, which it clears by writing 1, and
// which must match on migration. Slot writes are handled after the fact: the old Slot Control and
// Status are saved, the write lands, then pcie_cap_slot_write_config compares, ejects, powers and
// signals.
static uint8_t *pcie_cap(PCIDevice *dev)
{
    return dev->config + dev->exp.exp_cap;
}

static void pcie_set_bits16(uint8_t *p, uint16_t mask)
{
    pci_set_word(p, pci_get_word(p) | mask);
}
static void pcie_clear_bits16(uint8_t *p, uint16_t mask)
{
    pci_set_word(p, pci_get_word(p) & ~mask);
}
static void pcie_set_bits32(uint8_t *p, uint32_t mask)
{
    pci_set_long(p, pci_get_long(p) | mask);
}

// ---- The Express capability -------------------------------------------------------------

static void pcie_cap_v1_fill(PCIDevice *dev, uint8_t port, uint8_t type, uint8_t version)
{
    uint8_t *exp_cap = pcie_cap(dev);
    // Overwrites the whole Flags word, so the slot flag and the interrupt message number have to
    // be set later.
    pci_set_word(exp_cap + PCI_EXP_FLAGS, (uint16_t)((type << PCI_EXP_FLAGS_TYPE_SHIFT) | version));
    uint32_t devcap = PCI_EXP_DEVCAP_RBER;
    if (dev->cap_present & ZUVO_PCIE_EXT_TAG) {
        devcap |= PCI_EXP_DEVCAP_EXT_TAG;
    }
    pci_set_long(exp_cap + PCI_EXP_DEVCAP, devcap);
    // Every capability starts as an x1 link at 2.5 GT/s; pcie_cap_fill_lnk later raises it where a
    // wider or faster one is given.
    pci_set_long(exp_cap + PCI_EXP_LNKCAP, ((uint32_t)port << PCI_EXP_LNKCAP_PN_SHIFT) |
                                               PCI_EXP_LNKCAP_ASPMS_0S |
                                               (ZUVO_PCI_EXP_LNK_X1 << 4) | ZUVO_PCI_EXP_LNK_2_5GT);
    pci_set_word(exp_cap + PCI_EXP_LNKSTA,
                 (ZUVO_PCI_EXP_LNK_X1 << PCI_EXP_LNKSTA_NLW_SHIFT) | ZUVO_PCI_EXP_LNK_2_5GT);
    // The negotiated link may differ on the other side of a migration.
    pci_set_word(dev->cmask + dev->exp.exp_cap + PCI_EXP_LNKSTA, 0);
}

// Link Capabilities, Target Link Speed, Link Capabilities 2 and the flit bit.
static void pcie_cap_fill_lnk(uint8_t *exp_cap, PCIExpLinkWidth width, PCIExpLinkSpeed speed,
                              bool flitmode)
{
    // Port number and ASPM bits survive, as just the width and speed fields are replaced. An x8
    // link at 16 GT/s, codes 8 and 4, puts 0x84 in the low byte.
    uint32_t lnkcap = pci_get_long(exp_cap + PCI_EXP_LNKCAP);
    lnkcap = (lnkcap & ~(PCI_EXP_LNKCAP_MLW | PCI_EXP_LNKCAP_SLS)) | ((uint32_t)width << 4) |
             (uint32_t)speed;
    pci_set_long(exp_cap + PCI_EXP_LNKCAP, lnkcap);
    if (speed > ZUVO_PCI_EXP_LNK_2_5GT) {
        uint16_t ctl2 = pci_get_word(exp_cap + PCI_EXP_LNKCTL2);
        pci_set_word(exp_cap + PCI_EXP_LNKCTL2,
                     (uint16_t)((ctl2 & ~PCI_EXP_LNKCTL2_TLS) | (uint16_t)speed));
    }
    // Link Capabilities 2 lists every speed up to the maximum.
    static const uint32_t supported_speeds[] = {0, 0, 0, 0x0e, 0x1e, 0x3e, 0x7e};
    // The speed code is the index, so it must not exceed 6, the last entry. Codes 1 and 2 leave
    // Link Capabilities 2 untouched.
    if (speed > ZUVO_PCI_EXP_LNK_5GT) {
        pcie_set_bits32(exp_cap + PCI_EXP_LNKCAP2, supported_speeds[speed]);
    }
    if (flitmode) {
        pcie_set_bits16(exp_cap + PCI_EXP_LNKSTA2, PCI_EXP_LNKSTA2_FLIT);
    }
}

// Returns the capability's offset, or the negative result of pci_add_capability with
// dev->exp.exp_cap unchanged. A slot's own width and speed replace the x1 defaults; other
// functions keep them.
int pcie_cap_init(PCIDevice *dev, uint8_t offset, uint8_t type, uint8_t port, Error **errp)
{
    assert(pci_is_express(dev) && "the Express capability is for Express functions");
    int pos = pci_add_capability(dev, PCI_CAP_ID_EXP, offset, PCI_EXP_VER2_SIZEOF, errp);
    if (pos < 0) {
        return pos;
    }
    dev->exp.exp_cap = (uint8_t)pos;
    uint8_t *exp_cap = pcie_cap(dev);
    pcie_cap_v1_fill(dev, port, type, 2);

    if (auto *s = reinterpret_cast<PCIESlot *>(object_dynamic_cast(OBJECT(dev), TYPE_PCIE_SLOT))) {
        if (s->width > ZUVO_PCI_EXP_LNK_X1 || s->speed > ZUVO_PCI_EXP_LNK_2_5GT) {
            pcie_set_bits32(exp_cap + PCI_EXP_LNKCAP, PCI_EXP_LNKCAP_LBNC);
        }
        // This also makes pcie_port_reports_dllla true, so plug and unplug then drive the port's
        // Link Active bit.
        if (s->speed > ZUVO_PCI_EXP_LNK_2_5GT) {
            pcie_set_bits32(exp_cap + PCI_EXP_LNKCAP, PCI_EXP_LNKCAP_DLLLARC);
        }
        pcie_cap_fill_lnk(exp_cap, s->width, s->speed, s->flitmode);
    }

    // Both registers are assigned, not ORed, so pcie_cap_arifwd_init has to run after this or its
    // ARI bits are lost.
    pci_set_long(exp_cap + PCI_EXP_DEVCAP2, PCI_EXP_DEVCAP2_EFF_EETLPP);
    pci_set_word(dev->wmask + pos + PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_EETLPPB);
    // An empty extended list reads as a null header the guest cannot change.
    pci_set_long(dev->wmask + PCI_CONFIG_SPACE_SIZE, 0);
    return pos;
}

// Adds the shorter version 1 layout, without the version 2 registers, and reports a failure
// itself. Pair it with pcie_cap_v1_exit, because the size removed has to match the size added.
int pcie_cap_v1_init(PCIDevice *dev, uint8_t offset, uint8_t type, uint8_t port)
{
    assert(pci_is_express(dev) && "the Express capability is for Express functions");
    Error *err = nullptr;
    int pos = pci_add_capability(dev, PCI_CAP_ID_EXP, offset, PCI_EXP_VER1_SIZEOF, &err);
    if (pos < 0) {
        error_report_err(err);
        return pos;
    }
    dev->exp.exp_cap = (uint8_t)pos;
    pcie_cap_v1_fill(dev, port, type, 1);
    return pos;
}

// An endpoint directly on an Express root bus is part of the root complex and its type must say
// so; elsewhere it is a plain endpoint.
static uint8_t pcie_endpoint_type(PCIDevice *dev)
{
    PCIBus *bus = pci_get_bus(dev);
    return pci_bus_is_express(bus) && pci_bus_is_root(bus) ? PCI_EXP_TYPE_RC_END
                                                           : PCI_EXP_TYPE_ENDPOINT;
}

int pcie_endpoint_cap_init(PCIDevice *dev, uint8_t offset)
{
    Error *err = nullptr;
    int pos = pcie_cap_init(dev, offset, pcie_endpoint_type(dev), 0, &err);
    if (pos < 0) {
        error_report_err(err);
    }
    return pos;
}

int pcie_endpoint_cap_v1_init(PCIDevice *dev, uint8_t offset)
{
    return pcie_cap_v1_init(dev, offset, pcie_endpoint_type(dev), 0);
}

void pcie_cap_exit(PCIDevice *dev)
{
    pci_del_capability(dev, PCI_CAP_ID_EXP, PCI_EXP_VER2_SIZEOF);
}

void pcie_cap_v1_exit(PCIDevice *dev)
{
    pci_del_capability(dev, PCI_CAP_ID_EXP, PCI_EXP_VER1_SIZEOF);
}

uint8_t pcie_cap_get_type(const PCIDevice *dev)
{
    // An offset of 0 means no capability was set up; reading on would take bytes of the standard
    // header for flags.
    assert(dev->exp.exp_cap && "the function has an Express capability");
    uint16_t flags = pci_get_word(dev->config + dev->exp.exp_cap + PCI_EXP_FLAGS);
    return (uint8_t)((flags & PCI_EXP_FLAGS_TYPE) >> PCI_EXP_FLAGS_TYPE_SHIFT);
}

uint8_t pcie_cap_get_version(const PCIDevice *dev)
{
    assert(dev->exp.exp_cap && "the function has an Express capability");
    return pci_get_word(dev->config + dev->exp.exp_cap + PCI_EXP_FLAGS) & PCI_EXP_FLAGS_VERS;
}

void pcie_cap_flags_set_vector(PCIDevice *dev, uint8_t vector)
{
    assert(vector < 32 && "the interrupt message number has five bits");
    uint8_t *p = pcie_cap(dev) + PCI_EXP_FLAGS;
    pci_set_word(p, (uint16_t)((pci_get_word(p) & ~PCI_EXP_FLAGS_IRQ) |
                               (vector << PCI_EXP_FLAGS_IRQ_SHIFT)));
}

uint8_t pcie_cap_flags_get_vector(PCIDevice *dev)
{
    return (uint8_t)((pci_get_word(pcie_cap(dev) + PCI_EXP_FLAGS) & PCI_EXP_FLAGS_IRQ) >>
                     PCI_EXP_FLAGS_IRQ_SHIFT);
}

void pcie_cap_deverr_init(PCIDevice *dev)
{
    uint32_t pos = dev->exp.exp_cap;
    pcie_set_bits32(dev->config + pos + PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_RBER);
    pcie_set_bits16(dev->wmask + pos + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_ERR_ENABLES);
    pcie_set_bits16(dev->w1cmask + pos + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_ERR);
}

// Clears the enables in config but not in wmask, so the guest can set them again; Device Status is
// left alone.
void pcie_cap_deverr_reset(PCIDevice *dev)
{
    pcie_clear_bits16(pcie_cap(dev) + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_ERR_ENABLES);
}

void pcie_cap_lnkctl_init(PCIDevice *dev)
{
    pcie_set_bits16(dev->wmask + dev->exp.exp_cap + PCI_EXP_LNKCTL,
                    PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ES);
}

void pcie_cap_lnkctl_reset(PCIDevice *dev)
{
    pcie_clear_bits16(pcie_cap(dev) + PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ES);
}

void pcie_cap_root_init(PCIDevice *dev)
{
    pci_set_word(dev->wmask + dev->exp.exp_cap + PCI_EXP_RTCTL, PCI_EXP_RTCTL_SERR);
}

void pcie_cap_root_reset(PCIDevice *dev)
{
    pci_set_word(pcie_cap(dev) + PCI_EXP_RTCTL, 0);
}

void pcie_cap_flr_init(PCIDevice *dev)
{
    pcie_set_bits32(pcie_cap(dev) + PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_FLR);
    pcie_set_bits16(dev->wmask + dev->exp.exp_cap + PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR);
}

// Run this after the write has reached config: it tests the stored bit and ignores the arguments.
// The bit is cleared after the reset so that a later config write does not reset the function
// again.
void pcie_cap_flr_write_config(PCIDevice *dev, uint32_t, uint32_t, int)
{
    uint8_t *devctl = pcie_cap(dev) + PCI_EXP_DEVCTL;
    if (pci_get_word(devctl) & PCI_EXP_DEVCTL_BCR_FLR) {
        pci_device_reset(dev);
        pcie_clear_bits16(devctl, PCI_EXP_DEVCTL_BCR_FLR);
    }
}

void pcie_cap_arifwd_init(PCIDevice *dev)
{
    uint32_t pos = dev->exp.exp_cap;
    pcie_set_bits32(dev->config + pos + PCI_EXP_DEVCAP2, PCI_EXP_DEVCAP2_ARI);
    pcie_set_bits16(dev->wmask + pos + PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
}

void pcie_cap_arifwd_reset(PCIDevice *dev)
{
    pcie_clear_bits16(pcie_cap(dev) + PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI);
}

bool pcie_cap_is_arifwd_enabled(const PCIDevice *dev)
{
    if (!pci_is_express(dev) || !dev->exp.exp_cap) {
        return false;
    }
    return pci_get_word(dev->config + dev->exp.exp_cap + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_ARI;
}

static bool pcie_is_downstream_port(PCIDevice *dev)
{
    if (!pci_is_express(dev) || !dev->exp.exp_cap) {
        return false;
    }
    uint8_t type = pcie_cap_get_type(dev);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM;
}

bool pcie_has_upstream_port(PCIDevice *dev)
{
    PCIDevice *parent = pci_get_bus(dev)->parent_dev;
    return parent && pcie_is_downstream_port(parent);
}

// Copies the link of the child at devfn 0 into the bridge's Link Status, capped by what the bridge
// supports: an x16 child under an x4 bridge gives x4. With no child, or one without the
// capability, the bridge's own maximum is used.
void pcie_sync_bridge_lnk(PCIDevice *bridge)
{
    PCIBus *bus = pci_bridge_get_sec_bus(PCI_BRIDGE(bridge));
    PCIDevice *target = bus->devices[0];
    uint8_t *exp_cap = pcie_cap(bridge);
    uint32_t lnkcap = pci_get_long(exp_cap + PCI_EXP_LNKCAP);
    uint16_t max_width = (uint16_t)((lnkcap & PCI_EXP_LNKCAP_MLW) >> 4);
    uint16_t max_speed = (uint16_t)(lnkcap & PCI_EXP_LNKCAP_SLS);
    uint16_t width = max_width;
    uint16_t speed = max_speed;

    if (target && target->exp.exp_cap) {
        uint32_t child = target->exp.exp_cap;
        uint16_t lnksta = (uint16_t)target->config_read(target, child + PCI_EXP_LNKSTA, 2);
        uint16_t lnksta2 = (uint16_t)target->config_read(target, child + PCI_EXP_LNKSTA2, 2);
        uint8_t *sta2 = exp_cap + PCI_EXP_LNKSTA2;
        pci_set_word(sta2, (uint16_t)((pci_get_word(sta2) & ~PCI_EXP_LNKSTA2_FLIT) |
                                      (lnksta2 & PCI_EXP_LNKSTA2_FLIT)));
        uint16_t child_width = (lnksta & PCI_EXP_LNKSTA_NLW) >> PCI_EXP_LNKSTA_NLW_SHIFT;
        uint16_t child_speed = lnksta & PCI_EXP_LNKSTA_CLS;
        width = child_width > max_width ? max_width : child_width;
        speed = child_speed > max_speed ? max_speed : child_speed;
    }
    // Code 0 is no valid width or speed, so a child that reports none is shown as x1 at 2.5 GT/s.
    if (!width) {
        width = ZUVO_PCI_EXP_LNK_X1;
    }
    if (!speed) {
        speed = ZUVO_PCI_EXP_LNK_2_5GT;
    }
    uint8_t *sta = exp_cap + PCI_EXP_LNKSTA;
    pci_set_word(sta, (uint16_t)((pci_get_word(sta) & ~(PCI_EXP_LNKSTA_NLW | PCI_EXP_LNKSTA_CLS)) |
                                 (width << PCI_EXP_LNKSTA_NLW_SHIFT) | speed));
}

// Sets this device's link, then agrees it with the port above. Link Status is written first
// because pcie_sync_bridge_lnk reads it from the child; the port's result is then copied back. An
// x16 device at devfn 0 under an x8 port writes 16, the port settles on 8, and 8 ends up on both
// sides.
void pcie_cap_fill_link_ep_usp(PCIDevice *dev, PCIExpLinkWidth width, PCIExpLinkSpeed speed,
                               bool flitmode)
{
    uint8_t *exp_cap = pcie_cap(dev);
    uint8_t *sta = exp_cap + PCI_EXP_LNKSTA;
    constexpr uint16_t link = PCI_EXP_LNKSTA_NLW | PCI_EXP_LNKSTA_CLS;
    pci_set_word(
        sta, (uint16_t)((pci_get_word(sta) & ~link) | (width << PCI_EXP_LNKSTA_NLW_SHIFT) | speed));
    pcie_cap_fill_lnk(exp_cap, width, speed, flitmode);
    PCIDevice *bridge = pci_get_bus(dev)->parent_dev;
    if (bridge && pcie_is_downstream_port(bridge)) {
        pcie_sync_bridge_lnk(bridge);
        uint16_t theirs = pci_get_word(pcie_cap(bridge) + PCI_EXP_LNKSTA) & link;
        pci_set_word(sta, (uint16_t)((pci_get_word(sta) & ~link) | theirs));
    }
}

// ---- Slots and native hot-plug ----------------------------------------------------------

static PCIBus *pcie_slot_bus(PCIDevice *port)
{
    return pci_bridge_get_sec_bus(PCI_BRIDGE(port));
}

static bool pcie_slot_has_power_controller(PCIDevice *dev)
{
    return pci_get_long(pcie_cap(dev) + PCI_EXP_SLTCAP) & PCI_EXP_SLTCAP_PCP;
}

// An enabled attention-button, presence-detect-changed or command-completed event is pending.
static bool pcie_slot_hotplug_condition(PCIDevice *dev)
{
    uint8_t *exp_cap = pcie_cap(dev);
    uint16_t sltctl = pci_get_word(exp_cap + PCI_EXP_SLTCTL);
    uint16_t sltsta = pci_get_word(exp_cap + PCI_EXP_SLTSTA);
    // Each enable bit has the same position as its status bit, so one AND pairs them. With a
    // presence change, 0x0008, in Status, Control 0x0028 gives true; Control 0x0008 gives false
    // because the master enable 0x0020 is missing.
    return (sltctl & PCI_EXP_SLTCTL_HPIE) && (sltsta & sltctl & PCI_EXP_HP_EV_SUPPORTED);
}

// Records the condition without signalling, so that the next hotplug_event_notify compares with
// the present state.
static void hotplug_event_update_event_status(PCIDevice *dev)
{
    dev->exp.hpev_notified = pcie_slot_hotplug_condition(dev);
}

static void hotplug_event_notify(PCIDevice *dev)
{
    bool prev = dev->exp.hpev_notified;
    hotplug_event_update_event_status(dev);
    if (prev == dev->exp.hpev_notified) {
        return;
    }
    // A function using MSI-X or MSI must not also drive its pin, so the pin comes last. It is a
    // level and follows the new condition up or down; a pin number of 0 means there is none.
    if (msix_enabled(dev)) {
        msix_notify(dev, pcie_cap_flags_get_vector(dev));
    } else if (msi_enabled(dev)) {
        msi_notify(dev, pcie_cap_flags_get_vector(dev));
    } else if (dev->config[PCI_INTERRUPT_PIN]) {
        pci_set_irq(dev, dev->exp.hpev_notified);
    }
}

// Latches EVENT in Slot Status; signals only when something new was set.
static void pcie_cap_slot_event(PCIDevice *dev, uint16_t event)
{
    uint8_t *sta = pcie_cap(dev) + PCI_EXP_SLTSTA;
    // The early return needs the whole mask to be set. With 0x0008 latched and 0x0009 passed in,
    // the attention button bit is new, so it is latched and the condition checked again.
    if ((pci_get_word(sta) & event) == event) {
        return;
    }
    pcie_set_bits16(sta, event);
    hotplug_event_notify(dev);
}

static void pcie_cap_update_power(PCIDevice *dev)
{
    uint16_t sltctl = pci_get_word(pcie_cap(dev) + PCI_EXP_SLTCTL);
    // PCC is inverted: 1 means power off. A slot without a power controller cannot be switched
    // off, so its children stay powered whatever the bit says.
    bool power = !pcie_slot_has_power_controller(dev) || !(sltctl & PCI_EXP_SLTCTL_PCC);
    for (PCIDevice *child : pcie_slot_bus(dev)->devices) {
        if (child) {
            pci_set_power(child, power);
        }
    }
}

// Needs pcie_cap_init to have run and the secondary bus to exist, since the port becomes that
// bus's hot-plug handler at the end.
void pcie_cap_slot_init(PCIDevice *dev, PCIESlot *s)
{
    uint32_t pos = dev->exp.exp_cap;
    uint8_t *exp_cap = pcie_cap(dev);
    pcie_set_bits16(exp_cap + PCI_EXP_FLAGS, PCI_EXP_FLAGS_SLOT);

    uint32_t sltcap = pci_get_long(exp_cap + PCI_EXP_SLTCAP) & PCI_EXP_SLTCAP_PSN;
    sltcap = (sltcap & ~PCI_EXP_SLTCAP_PSN) | ((uint32_t)s->slot << PCI_EXP_SLTCAP_PSN_SHIFT) |
             PCI_EXP_SLTCAP_EIP | PCI_EXP_SLTCAP_PIP | PCI_EXP_SLTCAP_AIP | PCI_EXP_SLTCAP_ABP;
    // A port that hides native hot-plug still shows it when it was itself hot-plugged. Without HPC
    // the pre-plug and unplug request callbacks refuse hot operations.
    if (s->hotplug && (!s->hide_native_hotplug_cap || DEVICE(dev)->hotplugged)) {
        sltcap |= PCI_EXP_SLTCAP_HPS | PCI_EXP_SLTCAP_HPC;
    }
    pci_set_long(exp_cap + PCI_EXP_SLTCAP, sltcap);
    if (dev->cap_present & ZUVO_PCIE_SLTCAP_PCP) {
        pcie_set_bits32(exp_cap + PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_PCP);
        pcie_clear_bits16(exp_cap + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC);
        pcie_set_bits16(dev->wmask + pos + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC);
    }
    uint8_t *ctl = exp_cap + PCI_EXP_SLTCTL;
    pci_set_word(ctl, (uint16_t)((pci_get_word(ctl) & ~(PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC)) |
                                 PCI_EXP_SLTCTL_PWR_IND_OFF | PCI_EXP_SLTCTL_ATTN_IND_OFF));
    pcie_set_bits16(dev->wmask + pos + PCI_EXP_SLTCTL,
                    PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC | PCI_EXP_SLTCTL_HPIE |
                        PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE |
                        PCI_EXP_SLTCTL_EIC);
    pcie_set_bits16(dev->w1cmask + pos + PCI_EXP_SLTSTA, PCI_EXP_HP_EV_SUPPORTED);
    // Presence may differ between the two sides of a migration, so it is not compared.
    pcie_clear_bits16(dev->cmask + pos + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDS);

    dev->exp.hpev_notified = false;
    zbus_set_hotplug_handler(BUS(pcie_slot_bus(dev)), OBJECT(dev));
}

void pcie_cap_slot_reset(PCIDevice *dev)
{
    uint8_t type = pcie_cap_get_type(dev);
    assert((type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM) &&
           "only root and downstream ports have slots");
    uint8_t *exp_cap = pcie_cap(dev);
    uint8_t *ctl = exp_cap + PCI_EXP_SLTCTL;
    uint16_t sltctl = pci_get_word(ctl);
    sltctl &= ~(PCI_EXP_SLTCTL_EIC | PCI_EXP_SLTCTL_PIC | PCI_EXP_SLTCTL_AIC | PCI_EXP_SLTCTL_HPIE |
                PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE);
    sltctl |= PCI_EXP_SLTCTL_PWR_IND_OFF | PCI_EXP_SLTCTL_ATTN_IND_OFF;
    if (pcie_slot_has_power_controller(dev)) {
        // The off code has both indicator bits set, so ORing in the on code would change nothing:
        // 0x0300 | 0x0100 is still 0x0300. The field has to be cleared first.
        sltctl &= ~PCI_EXP_SLTCTL_PIC;
        // An occupied slot comes up powered; an empty one is off with its indicator dark.
        if (pcie_slot_bus(dev)->devices[0]) {
            sltctl = (sltctl & ~PCI_EXP_SLTCTL_PCC) | PCI_EXP_SLTCTL_PWR_IND_ON;
        } else {
            sltctl |= PCI_EXP_SLTCTL_PWR_OFF | PCI_EXP_SLTCTL_PWR_IND_OFF;
        }
    }
    pci_set_word(ctl, sltctl);
    // Presence detect is kept, because the children stay plugged across a reset.
    pcie_clear_bits16(exp_cap + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_EIS | PCI_EXP_SLTSTA_ABP |
                                                    PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_CC);
    // Both calls read the registers just written. With the interrupt enable now clear, the
    // notified flag becomes false and nothing is signalled.
    pcie_cap_update_power(dev);
    hotplug_event_update_event_status(dev);
}

// Call this before a config write is applied; pcie_cap_slot_write_config needs both values to tell
// what the write changed.
void pcie_cap_slot_get(PCIDevice *dev, uint16_t *slt_ctl, uint16_t *slt_sta)
{
    *slt_ctl = pci_get_word(pcie_cap(dev) + PCI_EXP_SLTCTL);
    *slt_sta = pci_get_word(pcie_cap(dev) + PCI_EXP_SLTSTA);
}

// The notified flag and the children's power derive from the slot registers, so they are rebuilt
// after those are loaded. Updating the flag sends no interrupt.
int pcie_cap_slot_post_load(void *opaque, int)
{
    PCIDevice *dev = static_cast<PCIDevice *>(opaque);
    hotplug_event_update_event_status(dev);
    pcie_cap_update_power(dev);
    return 0;
}

void pcie_cap_slot_push_attention_button(PCIDevice *dev)
{
    pcie_cap_slot_event(dev, PCI_EXP_SLTSTA_ABP);
}

void pcie_cap_slot_enable_power(PCIDevice *dev)
{
    if (pcie_slot_has_power_controller(dev)) {
        pcie_clear_bits16(pcie_cap(dev) + PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_PCC);
    }
}

// Data Link Layer Link Active is reported when the port offers it.
static bool pcie_port_reports_dllla(PCIDevice *port)
{
    return (port->cap_present & ZUVO_PCIE_LNKSTA_DLLLA) ||
           (pci_get_long(pcie_cap(port) + PCI_EXP_LNKCAP) & PCI_EXP_LNKCAP_DLLLARC);
}

static bool pcie_slot_locked(PCIDevice *port, Error **errp)
{
    if (pci_get_word(pcie_cap(port) + PCI_EXP_SLTSTA) & PCI_EXP_SLTSTA_EIS) {
        error_setg_errno(errp, EBUSY, "slot is electromechanically locked");
        return true;
    }
    return false;
}

static bool pcie_slot_hotplug_capable(PCIDevice *port)
{
    return pci_get_long(pcie_cap(port) + PCI_EXP_SLTCAP) & PCI_EXP_SLTCAP_HPC;
}

// A device present at start needs no hot-plug capability, but an engaged interlock refuses it too.
// The verdict travels through errp alone.
void pcie_cap_slot_pre_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PCIDevice *port = PCI_DEVICE(hotplug_dev);
    if (!dev->hotplugged || pcie_slot_hotplug_capable(port)) {
        pcie_slot_locked(port, errp);
        return;
    }
    error_setg(errp, "Hot-plug failed: unsupported by the port device '%s'",
               DEVICE(port)->id ? DEVICE(port)->id : "");
}

static void pcie_slot_set_presence(PCIDevice *port)
{
    uint8_t *exp_cap = pcie_cap(port);
    pcie_set_bits16(exp_cap + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDS);
    if (pcie_port_reports_dllla(port)) {
        pcie_set_bits16(exp_cap + PCI_EXP_LNKSTA, PCI_EXP_LNKSTA_DLLLA);
    }
}

void pcie_cap_slot_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **)
{
    PCIDevice *port = PCI_DEVICE(hotplug_dev);
    PCIDevice *pci_dev = PCI_DEVICE(dev);
    // Virtual functions come and go with their physical function, so they raise no slot event.
    if (pci_is_vf(pci_dev)) {
        return;
    }
    if (!dev->hotplugged) {
        pcie_slot_set_presence(port);
        pcie_cap_update_power(port);
        return;
    }
    // A function other than 0 raises nothing until function 0 arrives.
    if (!pci_get_function_0(pci_dev)) {
        return;
    }
    // Presence and link state are set first, because the event can interrupt the guest and its
    // handler reads them. Both event bits go in one call, so one notification at most results.
    pcie_slot_set_presence(port);
    pcie_cap_slot_event(port, PCI_EXP_SLTSTA_PDC | PCI_EXP_SLTSTA_ABP);
    pcie_cap_update_power(port);
}

// A partially hot-plugged device stays in place and just loses its pending-deletion mark. Any
// other device passes through its handler's unplug hook before it is unparented; an error there
// aborts.
static void pcie_unplug_device(PCIDevice *d)
{
    if (d->partially_hotplugged) {
        d->zdev.pending_deleted_event = false;
        return;
    }
    HotplugHandler *handler = zdev_get_hotplug_handler(DEVICE(d));
    hotplug_handler_unplug(handler, DEVICE(d), &error_abort);
    object_unparent(OBJECT(d));
}

static void pcie_cap_slot_do_unplug(PCIDevice *port)
{
    PCIBus *bus = pcie_slot_bus(port);
    // Counts devfn from 255 down to 0, so function 0 of a device goes after its other functions.
    for (int devfn = PCI_SLOT_MAX * PCI_FUNC_MAX - 1; devfn >= 0; devfn--) {
        if (bus->devices[devfn]) {
            pcie_unplug_device(bus->devices[devfn]);
        }
    }
    uint8_t *exp_cap = pcie_cap(port);
    pcie_clear_bits16(exp_cap + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDS);
    if (pcie_port_reports_dllla(port)) {
        pcie_clear_bits16(exp_cap + PCI_EXP_LNKSTA, PCI_EXP_LNKSTA_DLLLA);
    }
    // The event is latched without signalling, so the caller has to follow with
    // hotplug_event_notify.
    pcie_set_bits16(exp_cap + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PDC);
}

// Removes the device at once if the guest has not seen it or has already switched the slot off.
// Otherwise it presses the attention button and returns; the removal then happens in
// pcie_cap_slot_write_config when the guest turns power and indicator off. A port without
// hot-plug, an engaged interlock or a blinking indicator gives an error.
void pcie_cap_slot_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PCIDevice *port = PCI_DEVICE(hotplug_dev);
    if (!pcie_slot_hotplug_capable(port)) {
        error_setg(errp, "Hot-unplug failed: unsupported by the port device '%s'",
                   DEVICE(port)->id ? DEVICE(port)->id : "");
        return;
    }
    if (pcie_slot_locked(port, errp)) {
        return;
    }
    uint16_t sltctl = pci_get_word(pcie_cap(port) + PCI_EXP_SLTCTL);
    if ((sltctl & PCI_EXP_SLTCTL_PIC) == PCI_EXP_SLTCTL_PWR_IND_BLINK) {
        error_setg(errp, "Hot-unplug failed: guest is busy (power indicator blinking)");
        return;
    }
    // Set after the refusals, so a rejected request leaves no deletion pending.
    dev->pending_deleted_event = true;
    dev->pending_deleted_expires_ms = zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL) + 5000;

    PCIDevice *pci_dev = PCI_DEVICE(dev);
    PCIBus *bus = pcie_slot_bus(port);
    if (PCI_FUNC(pci_dev->devfn) && !bus->devices[0]) {
        // Part of a multi-function hot-add the guest never saw.
        pcie_unplug_device(pci_dev);
        return;
    }
    // Power and indicator are both off, so the guest has nothing to release. The presence change
    // is signalled, then a left-over button press is dropped so that it is not taken for a request
    // about the emptied slot.
    if ((sltctl & PCI_EXP_SLTCTL_PCC) == PCI_EXP_SLTCTL_PWR_OFF &&
        (sltctl & PCI_EXP_SLTCTL_PIC) == PCI_EXP_SLTCTL_PWR_IND_OFF) {
        pcie_cap_slot_do_unplug(port);
        hotplug_event_notify(port);
        pcie_clear_bits16(pcie_cap(port) + PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_ABP);
        return;
    }
    pcie_cap_slot_push_attention_button(port);
}

void pcie_cap_slot_unplug_cb(HotplugHandler *, DeviceState *dev, Error **)
{
    zdev_unrealize(dev);
}

static const char *pcie_indicator_name(uint16_t v)
{
    switch (v) {
    case 1:
        return "on";
    case 2:
        return "blink";
    case 3:
        return "off";
    default:
        return "invalid";
    }
}

static void pcie_trace_slot_write(PCIDevice *dev, uint16_t old_ctl, uint16_t new_ctl,
                                  uint16_t sltsta)
{
    if (!trace_event_get_state_pcie_cap_slot_write_config()) {
        return;
    }
    PCIDevice *child = pcie_slot_bus(dev)->devices[0];
    char *port_path = object_get_canonical_path(OBJECT(dev));
    char *child_path = child ? object_get_canonical_path(OBJECT(child)) : g_strdup("no-child");
    trace_pcie_cap_slot_write_config(port_path, child_path,
                                     (sltsta & PCI_EXP_SLTSTA_PDS) ? "present" : "not present",
                                     pcie_indicator_name((old_ctl & PCI_EXP_SLTCTL_PIC) >> 8),
                                     pcie_indicator_name((new_ctl & PCI_EXP_SLTCTL_PIC) >> 8),
                                     pcie_indicator_name((old_ctl & PCI_EXP_SLTCTL_AIC) >> 6),
                                     pcie_indicator_name((new_ctl & PCI_EXP_SLTCTL_AIC) >> 6),
                                     (old_ctl & PCI_EXP_SLTCTL_PCC) ? "off" : "on",
                                     (new_ctl & PCI_EXP_SLTCTL_PCC) ? "off" : "on");
    g_free(port_path);
    g_free(child_path);
}

// The LEN bytes written at ADDR as they fell on the 16-bit register at REG.
static uint16_t pcie_written_word(uint32_t addr, uint32_t val, int len, uint32_t reg)
{
    // A 4-byte write of 0x00080000 at reg - 2 has shift 16 and gives 0x0008; a 1-byte write of
    // 0x01 at reg + 1 has shift -8 and gives 0x0100. Register bytes outside the write come out as
    // 0.
    uint64_t bytes = val & MAKE_64BIT_MASK(0, 8 * len);
    int shift = 8 * ((int)reg - (int)addr);
    return (uint16_t)(shift >= 0 ? bytes >> shift : bytes << -shift);
}

// Runs after the write has been applied, with the values pcie_cap_slot_get returned before it. One
// write can cover both registers, so Status is settled first and the Control part works on the
// corrected sltsta.
void pcie_cap_slot_write_config(PCIDevice *dev, uint16_t old_slt_ctl, uint16_t old_slt_sta,
                                uint32_t addr, uint32_t val, int len)
{
    uint32_t pos = dev->exp.exp_cap;
    uint8_t *exp_cap = pcie_cap(dev);
    uint16_t sltsta = pci_get_word(exp_cap + PCI_EXP_SLTSTA);

    if (pci_ranges_overlap(addr, (uint32_t)len, pos + PCI_EXP_SLTSTA, 2)) {
        // Clearing events that were never seen would lose the ones still pending.
        uint16_t written = pcie_written_word(addr, val, len, pos + PCI_EXP_SLTSTA);
        // With 0x0008 pending, writing 0x0018 acknowledges 0x0010 as well, which was not set, so
        // the old events are put back and 0x0008 stays pending. Writing just 0x0008 lets the clear
        // stand.
        if (written & ~old_slt_sta & PCI_EXP_SLTSTA_EVENTS) {
            sltsta = (uint16_t)((sltsta & ~PCI_EXP_SLTSTA_EVENTS) |
                                (old_slt_sta & PCI_EXP_SLTSTA_EVENTS));
            pci_set_word(exp_cap + PCI_EXP_SLTSTA, sltsta);
        }
        hotplug_event_update_event_status(dev);
        // The pin is a level and has to drop once no enabled event is pending; messages need no
        // withdrawal.
        if (!msix_enabled(dev) && !msi_enabled(dev) && dev->config[PCI_INTERRUPT_PIN] &&
            !dev->exp.hpev_notified) {
            pci_set_irq(dev, 0);
        }
    }
    if (!pci_ranges_overlap(addr, (uint32_t)len, pos + PCI_EXP_SLTCTL, 2)) {
        return;
    }
    uint16_t sltctl = pci_get_word(exp_cap + PCI_EXP_SLTCTL);
    if (sltctl & PCI_EXP_SLTCTL_EIC) {
        sltsta ^= PCI_EXP_SLTSTA_EIS;
        pci_set_word(exp_cap + PCI_EXP_SLTSTA, sltsta);
        sltctl &= ~PCI_EXP_SLTCTL_EIC;
        pci_set_word(exp_cap + PCI_EXP_SLTCTL, sltctl);
    }
    pcie_trace_slot_write(dev, old_slt_ctl, sltctl, sltsta);

    constexpr uint16_t off = PCI_EXP_SLTCTL_PCC | PCI_EXP_SLTCTL_PIC;
    constexpr uint16_t off_value = PCI_EXP_SLTCTL_PWR_OFF | PCI_EXP_SLTCTL_PWR_IND_OFF;
    // Removal follows the change to fully off, not the state. Going from 0x0100 to 0x0500 cuts
    // power, and going on to 0x0700 turns the indicator off and removes the devices; writing
    // 0x0700 again does nothing here, as the old value already matches.
    if ((sltsta & PCI_EXP_SLTSTA_PDS) && (sltctl & off) == off_value &&
        (old_slt_ctl & off) != off_value) {
        pcie_cap_slot_do_unplug(dev);
    }
    // Each control write may have changed PCC or the event enables, so both are applied again; the
    // notification also covers the presence change an unplug latched.
    pcie_cap_update_power(dev);
    hotplug_event_notify(dev);
    // Command completed comes last, when the command's effects are in place.
    pcie_cap_slot_event(dev, PCI_EXP_SLTSTA_CC);
}

// ---- Extended capabilities --------------------------------------------------------------

static uint32_t pcie_ext_header(PCIDevice *dev, uint16_t offset)
{
    return pci_get_long(dev->config + offset);
}

// The capability with CAP_ID, or 0; *PREV gets the last capability visited.
// Not a 16-bit capability id.
#define PCIE_NO_SUCH_CAP 0xffffffffu

// With PCIE_NO_SUCH_CAP the walk runs to the tail, returns 0 and leaves the tail in *prev_p. An
// empty list gives 0 for both; a match on the first capability also gives prev 0.
static uint16_t pcie_find_capability_list(PCIDevice *dev, uint32_t cap_id, uint16_t *prev_p)
{
    uint16_t prev = 0;
    uint16_t next = PCI_CONFIG_SPACE_SIZE;
    uint32_t header = pcie_ext_header(dev, next);
    if (!header) {
        next = 0;
    }
    // Each capability needs its own 4-byte header: the walk ends.
    for (int n = 0; next && n < (PCIE_CONFIG_SPACE_SIZE - PCI_CONFIG_SPACE_SIZE) / 4; n++) {
        assert(next >= PCI_CONFIG_SPACE_SIZE && next <= PCIE_CONFIG_SPACE_SIZE - 8 &&
               "an extended capability lies in the extended space");
        header = pcie_ext_header(dev, next);
        if (PCI_EXT_CAP_ID(header) == cap_id) {
            break;
        }
        prev = next;
        next = (uint16_t)PCI_EXT_CAP_NEXT(header);
    }
    if (prev_p) {
        *prev_p = prev;
    }
    return next;
}

uint16_t pcie_find_capability(PCIDevice *dev, uint16_t cap_id)
{
    return pcie_find_capability_list(dev, cap_id, nullptr);
}

// The low 20 bits hold id and version and are kept: header 0x0001000d with next 0x140 becomes
// 0x1401000d.
static void pcie_ext_cap_set_next(PCIDevice *dev, uint16_t pos, uint16_t next)
{
    uint32_t header = pcie_ext_header(dev, pos);
    pci_set_long(dev->config + pos, (header & 0x000fffffu) | ((uint32_t)next << 20));
}

// Makes the region read-only and compared on migration, so callers open writable bits after this
// or lose them.
static void pcie_ext_cap_masks(PCIDevice *dev, uint16_t offset, uint16_t size)
{
    memset(dev->wmask + offset, 0, size);
    memset(dev->w1cmask + offset, 0, size);
    memset(dev->cmask + offset, 0xff, size);
}

// The first capability has to sit at 0x100, where the walk starts; later ones are appended to the
// tail in call order. Bad arguments assert here, whereas pcie_insert_capability returns false.
void pcie_add_capability(PCIDevice *dev, uint16_t cap_id, uint8_t cap_ver, uint16_t offset,
                         uint16_t size)
{
    assert(offset >= PCI_CONFIG_SPACE_SIZE && size >= 8 &&
           (uint32_t)offset + size <= PCIE_CONFIG_SPACE_SIZE && pci_is_express(dev) &&
           "an extended capability fits the extended space of an Express function");
    if (offset != PCI_CONFIG_SPACE_SIZE) {
        // No capability has this id: the walk ends at the last one.
        uint16_t prev = 0;
        pcie_find_capability_list(dev, PCIE_NO_SUCH_CAP, &prev);
        assert(prev >= PCI_CONFIG_SPACE_SIZE && !(offset & 3) &&
               "a capability after the first links to an aligned offset");
        pcie_ext_cap_set_next(dev, prev, offset);
    }
    pci_set_long(dev->config + offset, PCI_EXT_CAP(cap_id, cap_ver, 0));
    pcie_ext_cap_masks(dev, offset, size);
}

// Inserts in offset order. Each refusal comes before the first write, so a false return leaves
// config unchanged. Header positions are what is compared, so the range must not reach into
// another capability.
bool pcie_insert_capability(PCIDevice *dev, uint16_t cap_id, uint8_t cap_ver, uint16_t offset,
                            uint16_t size)
{
    if ((offset & 3) || offset < PCI_CONFIG_SPACE_SIZE || offset >= PCIE_CONFIG_SPACE_SIZE ||
        size < 8 || (uint32_t)offset + size > PCIE_CONFIG_SPACE_SIZE) {
        return false;
    }
    uint32_t header = pcie_ext_header(dev, PCI_CONFIG_SPACE_SIZE);
    if (!header) {
        if (offset != PCI_CONFIG_SPACE_SIZE) {
            return false;
        }
        pci_set_long(dev->config + offset, PCI_EXT_CAP(cap_id, cap_ver, 0));
        pcie_ext_cap_masks(dev, offset, size);
        return true;
    }
    // The predecessor: the last capability starting before OFFSET whose
    // successor, if any, starts after it.
    uint16_t prev = PCI_CONFIG_SPACE_SIZE;
    if (offset <= prev + 3) {
        return false;
    }
    for (;;) {
        uint16_t next = (uint16_t)PCI_EXT_CAP_NEXT(pcie_ext_header(dev, prev));
        if (!next || next > offset) {
            break;
        }
        if (offset <= next + 3) {
            return false;
        }
        prev = next;
    }
    uint16_t succ = (uint16_t)PCI_EXT_CAP_NEXT(pcie_ext_header(dev, prev));
    // The new header takes the successor before the predecessor points to it, so the rest of the
    // list stays linked: 0x100, 0x150 becomes 0x100, 0x140, 0x150.
    pci_set_long(dev->config + offset, PCI_EXT_CAP(cap_id, cap_ver, succ));
    pcie_ext_cap_set_next(dev, prev, offset);
    pcie_ext_cap_masks(dev, offset, size);
    return true;
}

void pcie_ari_init(PCIDevice *dev, uint16_t offset)
{
    uint16_t nextfn = (dev->cap_present & ZUVO_PCIE_ARI_NEXTFN_1) ? 1 : 0;
    pcie_add_capability(dev, PCI_EXT_CAP_ID_ARI, 1, offset, PCI_EXT_CAP_ARI_SIZEOF);
    pci_set_long(dev->config + offset + PCI_ARI_CAP, (uint32_t)nextfn << PCI_ARI_CAP_NFN_SHIFT);
}

void pcie_dev_ser_num_init(PCIDevice *dev, uint16_t offset, uint64_t ser_num)
{
    pcie_add_capability(dev, PCI_EXT_CAP_ID_DSN, 1, offset, PCI_EXT_CAP_DSN_SIZEOF);
    pci_set_quad(dev->config + offset + 4, ser_num);
}

// The guest may enable ATS and set its translation unit; ats_cap lets pcie_ats_enabled find the
// register.
void pcie_ats_init(PCIDevice *dev, uint16_t offset, bool aligned)
{
    pcie_add_capability(dev, PCI_EXT_CAP_ID_ATS, 1, offset, PCI_EXT_CAP_ATS_SIZEOF);
    dev->exp.ats_cap = offset;
    pci_set_word(dev->config + offset + PCI_ATS_CAP, aligned ? PCI_ATS_CAP_PAGE_ALIGNED : 0);
    pci_set_word(dev->config + offset + PCI_ATS_CTRL, 0);
    pci_set_word(dev->wmask + offset + PCI_ATS_CTRL, PCI_ATS_CTRL_ENABLE | PCI_ATS_CTRL_STU);
}

// A downstream port offers the ACS controls, a multi-function device an empty set. The same value
// is the write mask, so the guest can enable just what is offered.
void pcie_acs_init(PCIDevice *dev, uint16_t offset)
{
    bool downstream = pcie_is_downstream_port(dev);
    assert(
        (downstream || (dev->cap_present & ZUVO_PCI_CAP_MULTIFUNCTION) || PCI_FUNC(dev->devfn)) &&
        "ACS is for downstream ports and multi-function devices");
    pcie_add_capability(dev, PCI_EXT_CAP_ID_ACS, 1, offset, PCI_EXT_CAP_ACS_SIZEOF);
    dev->exp.acs_cap = offset;
    uint16_t cap = downstream ? PCI_ACS_DOWNSTREAM_CAPS : 0;
    pci_set_word(dev->config + offset + PCI_ACS_CAP, cap);
    pci_set_word(dev->wmask + offset + PCI_ACS_CTRL, cap);
}

void pcie_acs_reset(PCIDevice *dev)
{
    if (dev->exp.acs_cap) {
        pci_set_word(dev->config + dev->exp.acs_cap + PCI_ACS_CTRL, 0);
    }
}

// The header must already exist, because pcie_add_capability would wipe the write mask set here.
void pcie_pasid_common_init(PCIDevice *dev, uint16_t offset, uint8_t pasid_width, bool exec_perm,
                            bool priv_mod)
{
    assert(pasid_width <= 20 && "PASIDs have at most 20 bits");
    uint16_t cap = (uint16_t)(pasid_width << PCI_PASID_CAP_WIDTH_SHIFT);
    cap |= exec_perm ? PCI_PASID_CAP_EXEC : 0;
    cap |= priv_mod ? PCI_PASID_CAP_PRIV : 0;
    pci_set_word(dev->config + offset + PCI_PASID_CAP, cap);
    pci_set_word(dev->config + offset + PCI_PASID_CTRL, 0);
    pci_set_word(dev->wmask + offset + PCI_PASID_CTRL, 0x7);
    dev->exp.pasid_cap = offset;
}

void pcie_pasid_init(PCIDevice *dev, uint16_t offset, uint8_t pasid_width, bool exec_perm,
                     bool priv_mod)
{
    pcie_add_capability(dev, PCI_EXT_CAP_ID_PASID, 1, offset, PCI_EXT_CAP_PASID_SIZEOF);
    pcie_pasid_common_init(dev, offset, pasid_width, exec_perm, priv_mod);
}

// The guest writes its own limit to the allocation register, which pcie_pri_get_req_alloc returns
// while PRI is enabled; the device's maximum stays read-only.
void pcie_pri_init(PCIDevice *dev, uint16_t offset, uint32_t outstanding_pr_cap,
                   bool prg_response_pasid_req)
{
    pcie_add_capability(dev, PCI_EXT_CAP_ID_PRI, 1, offset, PCI_EXT_CAP_PRI_SIZEOF);
    uint16_t status = PCI_PRI_STATUS_STOPPED;
    status |= prg_response_pasid_req ? PCI_PRI_STATUS_PASID : 0;
    pci_set_word(dev->config + offset + PCI_PRI_STATUS, status);
    pci_set_long(dev->config + offset + PCI_PRI_MAX_REQ, outstanding_pr_cap);
    pci_set_word(dev->wmask + offset + PCI_PRI_CTRL, 0x3);
    pci_set_word(dev->w1cmask + offset + PCI_PRI_STATUS, 0x3);
    pci_set_long(dev->wmask + offset + PCI_PRI_ALLOC_REQ, 0xffffffff);
    dev->exp.pri_cap = offset;
}

// A conventional function or an offset of 0 gives 0, which the callers take as disabled, instead
// of a read from the standard header.
static uint16_t pcie_ext_word(const PCIDevice *dev, uint16_t cap, uint16_t reg)
{
    if (!pci_is_express(dev) || !cap) {
        return 0;
    }
    return pci_get_word(dev->config + cap + reg);
}

bool pcie_pri_enabled(const PCIDevice *dev)
{
    return pcie_ext_word(dev, dev->exp.pri_cap, PCI_PRI_CTRL) & PCI_PRI_CTRL_ENABLE;
}

uint32_t pcie_pri_get_req_alloc(const PCIDevice *dev)
{
    if (!pcie_pri_enabled(dev)) {
        return 0;
    }
    return pci_get_long(dev->config + dev->exp.pri_cap + PCI_PRI_ALLOC_REQ);
}

bool pcie_pasid_enabled(const PCIDevice *dev)
{
    return pcie_ext_word(dev, dev->exp.pasid_cap, PCI_PASID_CTRL) & PCI_PASID_CTRL_ENABLE;
}

// Tests the privileged bit alone, so pcie_pasid_enabled has to be checked as well.
bool pcie_pasid_priv_enabled(const PCIDevice *dev)
{
    return pcie_ext_word(dev, dev->exp.pasid_cap, PCI_PASID_CTRL) & PCI_PASID_CTRL_PRIV;
}

bool pcie_ats_enabled(const PCIDevice *dev)
{
    return pcie_ext_word(dev, dev->exp.ats_cap, PCI_ATS_CTRL) & PCI_ATS_CTRL_ENABLE;
}
