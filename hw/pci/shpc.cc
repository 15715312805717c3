// The standard hot-plug controller (programming interface 1.0) of a bridge
// with 31 conventional 33 MHz slots: the register file behind a BAR and a
// capability window, slot commands, event latches with their masks, the
// interrupt, and hot-plug of functions on the secondary bus.
//
// Kept from the hardware: slot n of the controller is PCI slot n, so slot 0
// of the secondary bus cannot be hot-plugged; a slot ejects its functions
// when the guest turns it disabled with the power indicator off; every
// command, valid or not, ends with "command completion detected".
#include "util/osdep.h"
#include "hw/pci/shpc.h"
#include "hw/pci/msi.h"
#include "hw/core/hotplug.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "util/error.h"
#include "trace/trace-hw_pci.h"

// Register file offsets.
#define SHPC_BASE_OFFSET 0x00
#define SHPC_SLOTS_33 0x04
#define SHPC_SLOTS_66 0x08
#define SHPC_NSLOTS 0x0c
#define SHPC_FIRST_DEV 0x0d
#define SHPC_PHYS_SLOT 0x0e
#define SHPC_PHYS_NUM_UP 0x2000
#define SHPC_PHYS_MRL 0x4000
#define SHPC_PHYS_BUTTON 0x8000
// The low three bits hold the bus mode, and only the 33 MHz value is accepted by
// shpc_set_sec_bus_speed.
#define SHPC_SEC_BUS 0x10
#define SHPC_SEC_BUS_MASK 0x7
#define SHPC_SEC_BUS_33 0x0
#define SHPC_PROG_IFC 0x13
#define SHPC_PROG_IFC_1_0 0x1
// Code and target are adjacent bytes, and shpc_write treats them as one two-byte range that starts
// a command.
#define SHPC_CMD_CODE 0x14
#define SHPC_CMD_TRGT 0x15
#define SHPC_CMD_TRGT_MASK 0x1f
#define SHPC_CMD_STATUS 0x16
#define SHPC_CMD_STATUS_BUSY 0x1
#define SHPC_CMD_STATUS_MRL_OPEN 0x2
#define SHPC_CMD_STATUS_INVALID_CMD 0x4
#define SHPC_CMD_STATUS_INVALID_MODE 0x8
#define SHPC_INT_LOCATOR 0x18
#define SHPC_INT_COMMAND 0x1
#define SHPC_SERR_LOCATOR 0x1c
// One register with two kinds of bits: the four low ones are disables that the guest may set or
// clear, while the two DETECTED bits are cleared by writing one to them.
#define SHPC_SERR_INT 0x20
#define SHPC_INT_DIS 0x1
#define SHPC_SERR_DIS 0x2
#define SHPC_CMD_INT_DIS 0x4
#define SHPC_ARB_SERR_DIS 0x8
#define SHPC_CMD_DETECTED 0x10000
#define SHPC_ARB_DETECTED 0x20000

// Per slot, at 0x24 + 4 × index (index = slot − 1).
#define SHPC_SLOT_REG(s) (0x24 + (s)*4)
// Status is a 16-bit field made of several smaller ones, reached with shpc_get_status and
// shpc_set_status. The latch and its mask are single bytes behind it. Index 0 starts at 0x24 and
// index 30 at 0x9c.
#define SHPC_SLOT_STATUS(s) (SHPC_SLOT_REG(s) + 0)
#define SHPC_SLOT_EVENT_LATCH(s) (SHPC_SLOT_REG(s) + 2)
#define SHPC_SLOT_EVENT_SERR_INT_MASK(s) (SHPC_SLOT_REG(s) + 3)
#define SHPC_SLOT_STATE_MASK 0x03
#define SHPC_SLOT_STATE_PWRONLY 0x1
#define SHPC_SLOT_STATE_ENABLED 0x2
#define SHPC_SLOT_STATE_DISABLED 0x3
#define SHPC_SLOT_PWR_LED_MASK 0x0c
#define SHPC_SLOT_ATTN_LED_MASK 0x30
#define SHPC_LED_NO 0x0
#define SHPC_LED_ON 0x1
#define SHPC_LED_BLINK 0x2
#define SHPC_LED_OFF 0x3
#define SHPC_SLOT_STATUS_MRL_OPEN 0x100
#define SHPC_SLOT_STATUS_66 0x200
#define SHPC_SLOT_STATUS_PRSNT_MASK 0x0c00
#define SHPC_SLOT_STATUS_PRSNT_EMPTY 0x3
#define SHPC_SLOT_STATUS_PRSNT_7_5W 0x0
#define SHPC_SLOT_EVENT_PRESENCE 0x01
#define SHPC_SLOT_EVENT_BUTTON 0x04
#define SHPC_SLOT_EVENT_MRL 0x08
#define SHPC_SLOT_EVENT_MASK 0x1f
// The mask byte has two more writable bits than there are latched events; shpc_interrupt_update
// looks only at the five in SHPC_SLOT_EVENT_MASK.
#define SHPC_SLOT_EVENT_MASK_ALL 0x7f

// The capability window in configuration space.
#define SHPC_CAP_LENGTH 8
#define SHPC_CAP_DWORD_SELECT 2
#define SHPC_CAP_CSP 3
#define SHPC_CAP_DWORD_DATA 4

#define SHPC_MAX_SLOTS 31
// The offset just past the last slot register is the size of the register file. For 31 slots that
// is 0x24 + 31 * 4 = 0xa0 bytes, which fits in the 256-byte BAR. It depends on nslots, which must
// be set before this is used.
#define SHPC_SIZEOF(d) SHPC_SLOT_REG((d)->shpc->nslots)
#define SHPC_BAR_SIZE 256

// Controller slot n is PCI slot n of the secondary bus.
static int shpc_idx_to_pci_slot(int idx)
{
    return idx + 1;
}

// msk & -msk isolates the lowest set bit of the mask, so the division shifts the field down to bit
// 0. With the power indicator mask 0x0c the divisor is 4, and a stored 0x0c comes back as 3,
// SHPC_LED_OFF.
static uint16_t shpc_get_status(SHPCDevice *shpc, int slot, uint16_t msk)
{
    uint16_t v = pci_get_word(shpc->config + SHPC_SLOT_STATUS(slot));
    return (uint16_t)((v & msk) / (msk & -msk));
}

// The reverse of shpc_get_status: value is given unshifted, so 2 under mask 0x30 is stored as
// 0x20. It is not clipped, so a value too large for its field would spill into the neighbouring
// one.
static void shpc_set_status(SHPCDevice *shpc, int slot, uint16_t value, uint16_t msk)
{
    uint8_t *p = shpc->config + SHPC_SLOT_STATUS(slot);
    uint16_t v = pci_get_word(p);
    pci_set_word(p, (uint16_t)((v & ~msk) | (value * (msk & -msk))));
}

bool shpc_present(const PCIDevice *d)
{
    return d->cap_present & ZUVO_PCI_CAP_SHPC;
}

// Recomputes the interrupt locator and the interrupt level from the latches and masks. It has to
// run after any change to those, since nothing else raises or lowers the interrupt.
static void shpc_interrupt_update(PCIDevice *d)
{
    SHPCDevice *shpc = d->shpc;
    uint32_t serr_int = pci_get_long(shpc->config + SHPC_SERR_INT);
    uint32_t int_locator = 0;
    for (int slot = 0; slot < shpc->nslots; ++slot) {
        uint8_t event = shpc->config[SHPC_SLOT_EVENT_LATCH(slot)];
        uint8_t disable = shpc->config[SHPC_SLOT_EVENT_SERR_INT_MASK(slot)];
        if (event & ~disable & SHPC_SLOT_EVENT_MASK) {
            // Bit 0 of the locator stands for command completion, so slot index 0 takes bit 1 and
            // index 30 takes bit 31. The unsigned constant is needed for that last shift.
            int_locator |= 1u << shpc_idx_to_pci_slot(slot);
        }
    }
    if ((serr_int & SHPC_CMD_DETECTED) && !(serr_int & SHPC_CMD_INT_DIS)) {
        int_locator |= SHPC_INT_COMMAND;
    }
    pci_set_long(shpc->config + SHPC_INT_LOCATOR, int_locator);
    // The locator shows pending causes even when the global disable bit is set; only the interrupt
    // itself is held back.
    int level = (!(serr_int & SHPC_INT_DIS) && int_locator) ? 1 : 0;
    if (msi_enabled(d)) {
        // One message per change of the condition; INTx stays off under MSI.
        if (shpc->msi_requested != level) {
            msi_notify(d, 0);
        }
    } else {
        pci_set_irq(d, level);
    }
    // Recorded in INTx mode too, so that the comparison above starts from the true level when the
    // guest turns MSI on.
    shpc->msi_requested = level;
}

static void shpc_set_sec_bus_speed(SHPCDevice *shpc, uint8_t speed)
{
    switch (speed) {
    case SHPC_SEC_BUS_33:
        shpc->config[SHPC_SEC_BUS] &= ~SHPC_SEC_BUS_MASK;
        shpc->config[SHPC_SEC_BUS] |= speed;
        break;
    // A mode the bus can't run leaves the old setting in place and is reported in the command
    // status.
    default:
        pci_set_word(shpc->config + SHPC_CMD_STATUS,
                     pci_get_word(shpc->config + SHPC_CMD_STATUS) | SHPC_CMD_STATUS_INVALID_MODE);
    }
}

// Rebuilds the register file from what is plugged into the secondary bus. The bus must therefore
// be populated before the reset if its devices are to show up as enabled.
void shpc_reset(PCIDevice *d)
{
    SHPCDevice *shpc = d->shpc;
    int nslots = shpc->nslots;
    memset(shpc->config, 0, SHPC_SIZEOF(d));
    shpc->config[SHPC_NSLOTS] = (uint8_t)nslots;
    pci_set_long(shpc->config + SHPC_SLOTS_33, (uint32_t)nslots);
    pci_set_long(shpc->config + SHPC_SLOTS_66, 0);
    shpc->config[SHPC_FIRST_DEV] = (uint8_t)shpc_idx_to_pci_slot(0);
    pci_set_word(shpc->config + SHPC_PHYS_SLOT, SHPC_PHYS_NUM_UP | SHPC_PHYS_MRL |
                                                    SHPC_PHYS_BUTTON |
                                                    (uint16_t)shpc_idx_to_pci_slot(0));
    pci_set_long(shpc->config + SHPC_SERR_INT,
                 SHPC_INT_DIS | SHPC_SERR_DIS | SHPC_CMD_INT_DIS | SHPC_ARB_SERR_DIS);
    shpc->config[SHPC_PROG_IFC] = SHPC_PROG_IFC_1_0;
    shpc->config[SHPC_SEC_BUS] = SHPC_SEC_BUS_33;
    for (int i = 0; i < nslots; i++) {
        // With every event masked and all the disable bits set above, no interrupt can arise until
        // the guest unmasks something.
        shpc->config[SHPC_SLOT_EVENT_SERR_INT_MASK(i)] = SHPC_SLOT_EVENT_MASK_ALL;
        int devfn = PCI_DEVFN(shpc_idx_to_pci_slot(i), 0);
        // Only function 0 decides whether a slot counts as occupied. An occupied slot ends up with
        // status 0x36 (enabled, power indicator on, attention off), an empty one with 0xd3f
        // (disabled, latch open, no card, both indicators off).
        if (shpc->sec_bus->devices[devfn]) {
            shpc_set_status(shpc, i, SHPC_SLOT_STATE_ENABLED, SHPC_SLOT_STATE_MASK);
            shpc_set_status(shpc, i, 0, SHPC_SLOT_STATUS_MRL_OPEN);
            shpc_set_status(shpc, i, SHPC_SLOT_STATUS_PRSNT_7_5W, SHPC_SLOT_STATUS_PRSNT_MASK);
            shpc_set_status(shpc, i, SHPC_LED_ON, SHPC_SLOT_PWR_LED_MASK);
        } else {
            shpc_set_status(shpc, i, SHPC_SLOT_STATE_DISABLED, SHPC_SLOT_STATE_MASK);
            shpc_set_status(shpc, i, 1, SHPC_SLOT_STATUS_MRL_OPEN);
            shpc_set_status(shpc, i, SHPC_SLOT_STATUS_PRSNT_EMPTY, SHPC_SLOT_STATUS_PRSNT_MASK);
            shpc_set_status(shpc, i, SHPC_LED_OFF, SHPC_SLOT_PWR_LED_MASK);
        }
        shpc_set_status(shpc, i, SHPC_LED_OFF, SHPC_SLOT_ATTN_LED_MASK);
        shpc_set_status(shpc, i, 0, SHPC_SLOT_STATUS_66);
    }
    shpc_set_sec_bus_speed(shpc, SHPC_SEC_BUS_33);
    // Latches and causes are all zero here, so clearing this first makes the update below drop the
    // INTx line without sending a message under MSI.
    shpc->msi_requested = 0;
    shpc_interrupt_update(d);
}

static const char *shpc_led_name(int led)
{
    switch (led) {
    case SHPC_LED_ON:
        return "on";
    case SHPC_LED_BLINK:
        return "blink";
    case SHPC_LED_OFF:
        return "off";
    default:
        return "invalid";
    }
}

static const char *shpc_state_name(int state)
{
    switch (state) {
    case SHPC_SLOT_STATE_PWRONLY:
        return "power-only";
    case SHPC_SLOT_STATE_ENABLED:
        return "enabled";
    case SHPC_SLOT_STATE_DISABLED:
        return "disabled";
    default:
        return "invalid";
    }
}

static void shpc_invalid_command(SHPCDevice *shpc)
{
    pci_set_word(shpc->config + SHPC_CMD_STATUS,
                 pci_get_word(shpc->config + SHPC_CMD_STATUS) | SHPC_CMD_STATUS_INVALID_CMD);
}

// Takes every function of the slot off the secondary bus.
static void shpc_free_devices_in_slot(SHPCDevice *shpc, int slot)
{
    int pci_slot = shpc_idx_to_pci_slot(slot);
    // Covers all eight functions: index 2 is PCI slot 3, so devfn 24 to 31.
    for (int devfn = PCI_DEVFN(pci_slot, 0); devfn <= PCI_DEVFN(pci_slot, PCI_FUNC_MAX - 1);
         ++devfn) {
        PCIDevice *affected = shpc->sec_bus->devices[devfn];
        if (!affected) {
            continue;
        }
        HotplugHandler *handler = zdev_get_hotplug_handler(DEVICE(affected));
        // The unplug goes through the handler, which unrealizes the device; removing it from the
        // object tree is left to this loop. An error aborts, because a slot can't be left half
        // empty.
        hotplug_handler_unplug(handler, DEVICE(affected), &error_abort);
        object_unparent(OBJECT(affected));
    }
}

// Empties the slot and reports it as open and without a card. State and power indicator are not
// touched, as both callers get here with them already off. The interrupt isn't updated either: the
// callers do that once they are done.
static void shpc_eject_slot(SHPCDevice *shpc, int slot)
{
    shpc_free_devices_in_slot(shpc, slot);
    shpc_set_status(shpc, slot, 1, SHPC_SLOT_STATUS_MRL_OPEN);
    shpc_set_status(shpc, slot, SHPC_SLOT_STATUS_PRSNT_EMPTY, SHPC_SLOT_STATUS_PRSNT_MASK);
    shpc->config[SHPC_SLOT_EVENT_LATCH(slot)] |= SHPC_SLOT_EVENT_MRL | SHPC_SLOT_EVENT_PRESENCE;
}

// Carries out one slot command. A zero in state, power or attn means "leave as it is", which is
// why the new values are read back from the register instead of being taken from the arguments.
static void shpc_slot_command(PCIDevice *d, uint8_t target, uint8_t state, uint8_t power,
                              uint8_t attn)
{
    SHPCDevice *shpc = d->shpc;
    // Target 0 is PCI slot 0, which has no controller slot.
    if (target < 1 || target > shpc->nslots) {
        shpc_invalid_command(shpc);
        return;
    }
    int slot = target - 1;
    uint8_t old_state = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_STATE_MASK);
    // An enabled slot can't go straight back to power-only. This is refused before any field
    // changes, so a rejected command leaves the slot as it was.
    if (old_state == SHPC_SLOT_STATE_ENABLED && state == SHPC_SLOT_STATE_PWRONLY) {
        shpc_invalid_command(shpc);
        return;
    }
    uint8_t old_power = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_PWR_LED_MASK);
    uint8_t old_attn = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_ATTN_LED_MASK);
    if (power != SHPC_LED_NO) {
        shpc_set_status(shpc, slot, power, SHPC_SLOT_PWR_LED_MASK);
    }
    if (attn != SHPC_LED_NO) {
        shpc_set_status(shpc, slot, attn, SHPC_SLOT_ATTN_LED_MASK);
    }
    if (state) {
        shpc_set_status(shpc, slot, state, SHPC_SLOT_STATE_MASK);
    }
    uint8_t new_state = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_STATE_MASK);
    uint8_t new_power = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_PWR_LED_MASK);
    if (trace_event_get_state_shpc_slot_command()) {
        PCIDevice *child = shpc->sec_bus->devices[PCI_DEVFN(target, 0)];
        char *bridge_path = object_get_canonical_path(OBJECT(d));
        char *child_path = child ? object_get_canonical_path(OBJECT(child)) : g_strdup("no-child");
        trace_shpc_slot_command(bridge_path, target, child_path, shpc_led_name(old_power),
                                shpc_led_name(new_power), shpc_led_name(old_attn),
                                shpc_led_name(shpc_get_status(shpc, slot, SHPC_SLOT_ATTN_LED_MASK)),
                                shpc_state_name(old_state), shpc_state_name(new_state));
        g_free(bridge_path);
        g_free(child_path);
    }
    // Ejection happens on entering the off condition, not while in it, so repeating the command
    // does nothing more. From status 0x36, code 0x0f sets both at once and ejects. Code 0x0b
    // (disabled, blinking) followed by 0x0c (indicator off) ejects only at the second step.
    bool was_off = old_state == SHPC_SLOT_STATE_DISABLED && old_power == SHPC_LED_OFF;
    bool now_off = new_state == SHPC_SLOT_STATE_DISABLED && new_power == SHPC_LED_OFF;
    if (now_off && !was_off) {
        shpc_eject_slot(shpc, slot);
    }
}

// Decodes and completes a command within the guest's register write, so the busy bit is never seen
// set. Error bits from the previous command are cleared first, which leaves the status describing
// this one alone.
static void shpc_command(PCIDevice *d)
{
    SHPCDevice *shpc = d->shpc;
    uint8_t code = shpc->config[SHPC_CMD_CODE];
    pci_set_word(shpc->config + SHPC_CMD_STATUS,
                 pci_get_word(shpc->config + SHPC_CMD_STATUS) &
                     ~(SHPC_CMD_STATUS_BUSY | SHPC_CMD_STATUS_MRL_OPEN |
                       SHPC_CMD_STATUS_INVALID_CMD | SHPC_CMD_STATUS_INVALID_MODE));
    // Slot commands pack three two-bit fields: state in bits 0-1, power indicator in bits 2-3,
    // attention indicator in bits 4-5. Code 0x06, for example, enables the slot with the power
    // indicator on.
    if (code <= 0x3f) {
        uint8_t target = shpc->config[SHPC_CMD_TRGT] & SHPC_CMD_TRGT_MASK;
        shpc_slot_command(d, target, code & 0x3, (code >> 2) & 0x3, (code >> 4) & 0x3);
    } else if (code == 0x40) {
        // Codes 0x40 to 0x47 select the bus mode by their low three bits. All but 0x40 end in
        // "invalid mode".
        shpc_set_sec_bus_speed(shpc, SHPC_SEC_BUS_33);
    } else if (code <= 0x47) {
        shpc_set_sec_bus_speed(shpc, code & 0x7);
    } else if (code == 0x48 || code == 0x49) {
        // The two commands for all slots, power-only and enable, are refused as a whole when any
        // slot is already enabled.
        bool any_enabled = false;
        for (int i = 0; i < shpc->nslots; i++) {
            any_enabled |=
                shpc_get_status(shpc, i, SHPC_SLOT_STATE_MASK) == SHPC_SLOT_STATE_ENABLED;
        }
        if (any_enabled) {
            shpc_invalid_command(shpc);
        } else {
            uint8_t state = code == 0x48 ? SHPC_SLOT_STATE_PWRONLY : SHPC_SLOT_STATE_ENABLED;
            for (int i = 0; i < shpc->nslots; i++) {
                uint8_t target = (uint8_t)shpc_idx_to_pci_slot(i);
                // A closed latch means a card is in place. Open slots keep their state and only
                // have the power indicator turned off.
                if (!shpc_get_status(shpc, i, SHPC_SLOT_STATUS_MRL_OPEN)) {
                    shpc_slot_command(d, target, state, SHPC_LED_ON, SHPC_LED_NO);
                } else {
                    shpc_slot_command(d, target, 0, SHPC_LED_OFF, SHPC_LED_NO);
                }
            }
        }
    } else {
        shpc_invalid_command(shpc);
    }
    // The write-one-to-clear bit is set here, but the interrupt follows only when shpc_write calls
    // shpc_interrupt_update.
    pci_set_long(shpc->config + SHPC_SERR_INT,
                 pci_get_long(shpc->config + SHPC_SERR_INT) | SHPC_CMD_DETECTED);
}

// Entry point for register writes from both the BAR and the capability window. Writes past the
// register file are ignored, and one that straddles its end is cut short.
static void shpc_write(PCIDevice *d, unsigned addr, uint64_t val, int l)
{
    SHPCDevice *shpc = d->shpc;
    unsigned size = SHPC_SIZEOF(d);
    if (addr >= size) {
        return;
    }
    l = (int)MIN((unsigned)l, size - addr);
    for (int i = 0; i < l; ++i) {
        unsigned a = addr + i;
        uint8_t wmask = shpc->wmask[a];
        uint8_t w1cmask = shpc->w1cmask[a];
        // A bit is either plainly writable or write-one-to-clear; if it were both, the two steps
        // below would work against each other.
        assert(!(wmask & w1cmask));
        shpc->config[a] = (uint8_t)((shpc->config[a] & ~wmask) | (val & wmask));
        // A one clears the latched bit and a zero keeps it: writing 0x01 to a latch holding 0x09
        // leaves 0x08. Shifting val afterwards sends its lowest byte to the lowest address.
        shpc->config[a] &= (uint8_t) ~(val & w1cmask);
        val >>= 8;
    }
    // Touching either byte runs the command with whatever code and target now hold. It has to come
    // after the loop, when all the bytes are stored.
    if (pci_ranges_overlap(addr, (uint32_t)l, SHPC_CMD_CODE, 2)) {
        shpc_command(d);
    }
    shpc_interrupt_update(d);
}

// Builds a little-endian value by starting at the highest address. Bytes past the register file
// read as zero, and reading has no side effects.
static uint64_t shpc_read(PCIDevice *d, unsigned addr, int l)
{
    unsigned size = SHPC_SIZEOF(d);
    if (addr >= size) {
        return 0;
    }
    l = (int)MIN((unsigned)l, size - addr);
    uint64_t val = 0;
    for (int i = l - 1; i >= 0; i--) {
        val = (val << 8) | d->shpc->config[addr + i];
    }
    return val;
}

// DWORD data shows the register the guest selected.
static void shpc_cap_update_dword(PCIDevice *d)
{
    SHPCDevice *shpc = d->shpc;
    // The select byte counts dwords, so 5 shows offset 0x14, the command register. With 31 slots,
    // selections from 40 up lie past the file and read as zero.
    uint8_t sel = d->config[shpc->cap + SHPC_CAP_DWORD_SELECT];
    pci_set_long(d->config + shpc->cap + SHPC_CAP_DWORD_DATA, (uint32_t)shpc_read(d, sel * 4u, 4));
}

// Runs after the write has reached d->config, from where it takes both select and data. A data
// write is passed on to the register file first; the refresh at the end then shows what the
// register really holds, or the newly selected one.
void shpc_cap_write_config(PCIDevice *d, uint32_t addr, uint32_t, int l)
{
    SHPCDevice *shpc = d->shpc;
    if (!pci_ranges_overlap(addr, (uint32_t)l, shpc->cap, SHPC_CAP_LENGTH)) {
        return;
    }
    if (pci_ranges_overlap(addr, (uint32_t)l, shpc->cap + SHPC_CAP_DWORD_DATA, 4)) {
        unsigned sel = d->config[shpc->cap + SHPC_CAP_DWORD_SELECT];
        shpc_write(d, sel * 4u, pci_get_long(d->config + shpc->cap + SHPC_CAP_DWORD_DATA), 4);
    }
    shpc_cap_update_dword(d);
}

static uint64_t shpc_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    return shpc_read(static_cast<PCIDevice *>(opaque), (unsigned)addr, (int)size);
}

static void shpc_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    shpc_write(static_cast<PCIDevice *>(opaque), (unsigned)addr, val, (int)size);
}

static const MemoryRegionOps shpc_mmio_ops = {
    .read = shpc_mmio_read,
    .write = shpc_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// The controller's slot for DEV, or -1 with ERRP set.
static int shpc_device_get_slot(PCIDevice *affected_dev, Error **errp)
{
    // The inverse of shpc_idx_to_pci_slot: devfn 24 is PCI slot 3 and gives index 2.
    int pci_slot = PCI_SLOT(affected_dev->devfn);
    if (pci_slot < 1 || pci_slot > SHPC_MAX_SLOTS) {
        error_setg(errp,
                   "Unsupported PCI slot %d for standard hotplug controller. Valid slots are "
                   "between %d and %d.",
                   pci_slot, 1, SHPC_MAX_SLOTS);
        return -1;
    }
    return pci_slot - 1;
}

// Tells the guest about a new device as if an operator had inserted a card and pressed the button.
// The slot isn't enabled here; that is left to the guest's slot command.
void shpc_device_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PCIDevice *pci_hotplug_dev = PCI_DEVICE(hotplug_dev);
    SHPCDevice *shpc = pci_hotplug_dev->shpc;
    int slot = shpc_device_get_slot(PCI_DEVICE(dev), errp);
    if (slot < 0) {
        return;
    }
    // A function present when the machine starts raises no event.
    if (!dev->hotplugged) {
        // Only the latch and the presence field are set for such a device. State and indicators
        // get their values in shpc_reset, which finds the device on the bus.
        shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_MRL_OPEN);
        shpc_set_status(shpc, slot, SHPC_SLOT_STATUS_PRSNT_7_5W, SHPC_SLOT_STATUS_PRSNT_MASK);
        return;
    }
    // An open latch marks an empty slot, so insertion is reported in full: latch closed, card
    // present, button pressed.
    if (shpc_get_status(shpc, slot, SHPC_SLOT_STATUS_MRL_OPEN)) {
        shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_MRL_OPEN);
        shpc_set_status(shpc, slot, SHPC_SLOT_STATUS_PRSNT_7_5W, SHPC_SLOT_STATUS_PRSNT_MASK);
        shpc->config[SHPC_SLOT_EVENT_LATCH(slot)] |=
            SHPC_SLOT_EVENT_BUTTON | SHPC_SLOT_EVENT_MRL | SHPC_SLOT_EVENT_PRESENCE;
    } else {
        // The removal that was pending is called off.
        shpc->config[SHPC_SLOT_EVENT_LATCH(slot)] |= SHPC_SLOT_EVENT_BUTTON;
    }
    shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_66);
    shpc_interrupt_update(pci_hotplug_dev);
}

// Reached from shpc_free_devices_in_slot, once the slot is off. The caller still unparents the
// device.
void shpc_device_unplug_cb(HotplugHandler *, DeviceState *dev, Error **)
{
    zdev_unrealize(dev);
}

// Asks the guest to give up the slot by latching a button press. The removal itself comes later,
// when a slot command leads shpc_slot_command to eject.
void shpc_device_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PCIDevice *pci_hotplug_dev = PCI_DEVICE(hotplug_dev);
    SHPCDevice *shpc = pci_hotplug_dev->shpc;
    int slot = shpc_device_get_slot(PCI_DEVICE(dev), errp);
    if (slot < 0) {
        return;
    }
    uint8_t state = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_STATE_MASK);
    uint8_t led = (uint8_t)shpc_get_status(shpc, slot, SHPC_SLOT_PWR_LED_MASK);
    // A blinking power indicator shows that the guest is in the middle of an operation on this
    // slot, and another button press could cancel it.
    if (led == SHPC_LED_BLINK) {
        error_setg(errp, "Hot-unplug failed: guest is busy (power indicator blinking)");
        return;
    }
    // A slot that is already off is ejected at once, since no later command could take it into the
    // off condition. The device is unparented here, so dev must not be used afterwards.
    if (state == SHPC_SLOT_STATE_DISABLED && led == SHPC_LED_OFF) {
        shpc_eject_slot(shpc, slot);
    } else {
        shpc->config[SHPC_SLOT_EVENT_LATCH(slot)] |= SHPC_SLOT_EVENT_BUTTON;
    }
    shpc_set_status(shpc, slot, 0, SHPC_SLOT_STATUS_66);
    shpc_interrupt_update(pci_hotplug_dev);
}

// Sets up the controller for bridge d, with its registers at offset inside bar. Returns 0, or the
// negative value from pci_add_capability with d->shpc back at null, in which case shpc_free has
// nothing to do.
int shpc_init(PCIDevice *d, PCIBus *sec_bus, MemoryRegion *bar, unsigned offset, Error **errp)
{
    SHPCDevice *shpc = d->shpc = new SHPCDevice;
    shpc->sec_bus = sec_bus;
    int cap = pci_add_capability(d, PCI_CAP_ID_SHPC, 0, SHPC_CAP_LENGTH, errp);
    if (cap < 0) {
        delete shpc;
        d->shpc = nullptr;
        return cap;
    }
    shpc->cap = cap;
    memset(d->config + cap + SHPC_CAP_DWORD_SELECT, 0, SHPC_CAP_LENGTH - SHPC_CAP_DWORD_SELECT);
    // The guest may write the select and data fields; shpc_cap_write_config gives those writes
    // their effect.
    d->wmask[cap + SHPC_CAP_DWORD_SELECT] = 0xff;
    pci_set_long(d->wmask + cap + SHPC_CAP_DWORD_DATA, 0xffffffff);

    // The slot count comes before the allocations because SHPC_SIZEOF depends on it, and the
    // buffers come before shpc_reset, which fills them.
    shpc->nslots = SHPC_MAX_SLOTS;
    unsigned size = SHPC_SIZEOF(d);
    shpc->config = g_new0(uint8_t, size);
    shpc->cmask = g_new0(uint8_t, size);
    shpc->wmask = g_new0(uint8_t, size);
    shpc->w1cmask = g_new0(uint8_t, size);
    shpc_reset(d);
    pci_set_long(shpc->config + SHPC_BASE_OFFSET, offset);
    shpc->wmask[SHPC_CMD_CODE] = 0xff;
    shpc->wmask[SHPC_CMD_TRGT] = SHPC_CMD_TRGT_MASK;
    pci_set_long(shpc->wmask + SHPC_SERR_INT,
                 SHPC_INT_DIS | SHPC_SERR_DIS | SHPC_CMD_INT_DIS | SHPC_ARB_SERR_DIS);
    pci_set_long(shpc->w1cmask + SHPC_SERR_INT, SHPC_CMD_DETECTED | SHPC_ARB_DETECTED);
    for (int i = 0; i < shpc->nslots; ++i) {
        // For each slot the guest can write the event mask and clear latched events. The status
        // word gets no mask, so it changes only through commands and hot-plug.
        shpc->wmask[SHPC_SLOT_EVENT_SERR_INT_MASK(i)] = SHPC_SLOT_EVENT_MASK_ALL;
        shpc->w1cmask[SHPC_SLOT_EVENT_LATCH(i)] = SHPC_SLOT_EVENT_MASK;
    }
    memory_region_init_io(&shpc->mmio, OBJECT(d), &shpc_mmio_ops, d, "shpc-mmio", size);
    shpc_cap_update_dword(d);
    memory_region_add_subregion(bar, offset, &shpc->mmio);
    // Makes the bridge the hot-plug handler of its secondary bus, so plug and unplug of devices
    // there go through it.
    zbus_set_hotplug_handler(BUS(sec_bus), OBJECT(d));
    // Set at the end, so shpc_present reports a controller only once it is complete.
    d->cap_present |= ZUVO_PCI_CAP_SHPC;
    return 0;
}

int shpc_bar_size(PCIDevice *)
{
    return SHPC_BAR_SIZE;
}

// Takes the registers out of the guest's view. It needs d->shpc, so it has to come before
// shpc_free, which releases the buffers.
void shpc_cleanup(PCIDevice *d, MemoryRegion *bar)
{
    d->cap_present &= ~ZUVO_PCI_CAP_SHPC;
    memory_region_del_subregion(bar, &d->shpc->mmio);
    // The region stays the bridge's child until the bridge is freed.
}

// Does nothing if shpc_init failed or was never successful, and nothing on a second call, because
// the pointer is null then.
void shpc_free(PCIDevice *d)
{
    SHPCDevice *shpc = d->shpc;
    if (!shpc) {
        return;
    }
    g_free(shpc->config);
    g_free(shpc->cmask);
    g_free(shpc->wmask);
    g_free(shpc->w1cmask);
    delete shpc;
    d->shpc = nullptr;
}

// Saves the raw register file. pv is the address of the shpc pointer within the bridge, from which
// container_of recovers the device. The length isn't stored, so both sides must have the same
// number of slots; the masks are left out because shpc_init sets them.
static int shpc_save(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *)
{
    PCIDevice *d = container_of(static_cast<SHPCDevice **>(pv), PCIDevice, shpc);
    zuvo_put_buffer(f, d->shpc->config, SHPC_SIZEOF(d));
    return 0;
}

static int shpc_load(ZUVOFile *f, void *pv, size_t, const VMStateField *)
{
    PCIDevice *d = container_of(static_cast<SHPCDevice **>(pv), PCIDevice, shpc);
    size_t size = SHPC_SIZEOF(d);
    // A short read fails the load, leaving the interrupt state alone.
    if (zuvo_get_buffer(f, d->shpc->config, size) != size) {
        return -EINVAL;
    }
    // The level is recomputed and signalled afresh.
    d->shpc->msi_requested = 0;
    // Starting from a level of zero, a pending cause under MSI sends a fresh message, and INTx is
    // driven to match the loaded registers.
    shpc_interrupt_update(d);
    return 0;
}

const VMStateInfo shpc_vmstate_info = {
    .name = "shpc",
    .get = shpc_load,
    .put = shpc_save,
};
