// The 8254x adapters' device object ("e1000", "e1000-82544gc",
// "e1000-82545em"): its state, and the register dispatch tables that the
// register handlers and the tests both read.
#pragma once

#include "util/osdep.h"
#include "e1000x-common.h"
#include "hw/pci/pci.h"
#include "net/net.h"
#include "nic-dma.h"

#include <array>

#define TYPE_E1000_BASE "e1000-base"

typedef struct E1000State E1000State;

typedef struct E1000Info {
    const char *name = nullptr;
    uint16_t device_id = 0;
    uint8_t revision = 0;
    uint16_t phy_id2 = 0;
} E1000Info;

typedef struct E1000BaseClass {
    PCIDeviceClass parent_class = {};
    uint16_t phy_id2 = 0;
} E1000BaseClass;

// The transmit assembly buffer: VLAN_HEADER, VLAN and DATA are contiguous,
// so a tag can be put in front of the frame without a copy.
constexpr size_t E1000_TX_DATA = 0x10000;
typedef struct e1000_tx {
    uint8_t header[256] = {};
    uint8_t vlan_header[4] = {};
    uint8_t vlan[4] = {};
    uint8_t data[E1000_TX_DATA] = {};
    uint16_t size = 0;
    uint8_t vlan_needed = 0;
    uint8_t sum_needed = 0;
    bool cptse = false;
    e1000x_txd_props props = {};
    e1000x_txd_props tso_props = {};
    uint16_t tso_frames = 0;
    bool busy = false;
} e1000_tx;

typedef struct e1000_eecd_state {
    uint32_t val_in = 0;
    uint16_t bitnum_in = 0;
    uint16_t bitnum_out = 0;
    uint16_t reading = 0;
    uint32_t old_eecd = 0;
} e1000_eecd_state;

struct E1000State {
    PCIDevice parent_obj = {};
    NICState *nic = nullptr;
    NICConf conf = {};
    MemoryRegion mmio = {};
    MemoryRegion io = {};
    NicDmaView dma_view = {};
    uint32_t mac_reg[E1000_MAC_REGS] = {};
    uint16_t phy_reg[E1000_PHY_REGS] = {};
    uint16_t eeprom_data[E1000_EEPROM_WORDS] = {};
    uint32_t rxbuf_size = 0;
    uint32_t rxbuf_min_shift = 0;
    e1000_tx tx = {};
    e1000_eecd_state eecd_state = {};
    ZUVOTimer *autoneg_timer = nullptr;
    ZUVOTimer *mit_timer = nullptr;
    bool mit_timer_on = false;
    bool mit_irq_level = false;
    uint32_t mit_ide = 0;
    ZUVOTimer *flush_queue_timer = nullptr;
    uint32_t compat_flags = 0;
    bool received_tx_tso = false;
    bool use_tso_for_migration = false;
    e1000x_txd_props mig_props = {};
};

#define E1000_FLAG_TSO_BIT 3
#define E1000_FLAG_VET_BIT 4
#define E1000_FLAG_TSO (1u << E1000_FLAG_TSO_BIT)
#define E1000_FLAG_VET (1u << E1000_FLAG_VET_BIT)

DECLARE_INSTANCE_CHECKER(E1000State, E1000, TYPE_E1000_BASE)
DECLARE_CLASS_CHECKERS(E1000BaseClass, E1000_BASE, TYPE_E1000_BASE)

// Register access flags: partly implemented, and served only when
// compat_flags has one of the bits above bit 1.
constexpr uint8_t MAC_ACCESS_PARTIAL = 1;
constexpr uint8_t MAC_ACCESS_FLAG_NEEDED = 2;
constexpr int MAC_ACCESS_FLAGS_SHIFT = 2;

typedef uint32_t (*e1000_readop)(E1000State *, int);
typedef void (*e1000_writeop)(E1000State *, int, uint32_t);

extern const std::array<e1000_readop, E1000_MAC_REGS> macreg_readops;
extern const std::array<e1000_writeop, E1000_MAC_REGS> macreg_writeops;
extern const std::array<uint8_t, E1000_MAC_REGS> mac_reg_access;
// Reset values of the register file from index 0 (MANC is the last one).
constexpr size_t E1000_MAC_REG_INIT = MANC + 1;
extern const std::array<uint32_t, E1000_MAC_REG_INIT> mac_reg_init;
extern const std::array<uint8_t, E1000_PHY_REGS> phy_regcap;
extern const uint16_t e1000_eeprom_template[E1000_EEPROM_WORDS];
extern const E1000Info e1000_devices[3];
extern const VMStateDescription vmstate_e1000;
