// Behaviour shared by the 8254x family that does not depend on the
// adapter object: receive readiness and filters, buffer sizes, link
// negotiation registers, the EEPROM image, statistics counters, context
// descriptors and the time-synchronisation clock.  Every helper works on
// the register file (uint32 per register index) and the PHY registers.
#pragma once

#include "util/osdep.h"
#include "e1000-regs.h"

typedef struct PCIDevice PCIDevice;
typedef struct NICState NICState;
typedef struct ZUVOTimer ZUVOTimer;

typedef struct e1000x_txd_props {
    uint8_t ipcss = 0;
    uint8_t ipcso = 0;
    uint16_t ipcse = 0;
    uint8_t tucss = 0;
    uint8_t tucso = 0;
    uint16_t tucse = 0;
    uint32_t paylen = 0;
    uint8_t hdr_len = 0;
    uint16_t mss = 0;
    int8_t ip = 0;
    int8_t tcp = 0;
    bool tse = false;
} e1000x_txd_props;

typedef enum { ETH_PKT_UCAST = 1, ETH_PKT_BCAST, ETH_PKT_MCAST } eth_pkt_types_e;

inline constexpr int PRCregs[6] = {PRC64, PRC127, PRC255, PRC511, PRC1023, PRC1522};
inline constexpr int PTCregs[6] = {PTC64, PTC127, PTC255, PTC511, PTC1023, PTC1522};
inline constexpr int mta_shift[4] = {4, 3, 2, 0};

bool e1000x_rx_ready(PCIDevice *d, const uint32_t *mac);
bool e1000x_hw_rx_enabled(const uint32_t *mac);
bool e1000x_is_vlan_packet(const void *buf, uint16_t vet);
bool e1000x_rx_vlan_filter(const uint32_t *mac, const uint8_t *vhdr);
bool e1000x_rx_group_filter(const uint32_t *mac, const uint8_t *buf);
bool e1000x_is_oversized(uint32_t *mac, size_t size);
uint32_t e1000x_rxbufsize(uint32_t rctl);
// Whether SIZE is a buffer size RCTL can select.
bool e1000x_is_rxbufsize(uint32_t size);
void e1000x_restart_autoneg(uint32_t *mac, uint16_t *phy, ZUVOTimer *timer);
void e1000x_update_regs_on_autoneg_done(uint32_t *mac, uint16_t *phy);
void e1000x_update_regs_on_link_down(uint32_t *mac, uint16_t *phy);
void e1000x_update_regs_on_link_up(uint32_t *mac, uint16_t *phy);
void e1000x_reset_mac_addr(NICState *nic, uint32_t *mac, const uint8_t *addr);
void e1000x_core_prepare_eeprom(uint16_t *eeprom, const uint16_t *templ, uint32_t templ_size,
                                uint16_t dev_id, const uint8_t *macaddr);
void e1000x_inc_reg_if_not_full(uint32_t *mac, int index);
void e1000x_grow_8reg_if_not_full(uint32_t *mac, int index, uint64_t size);
void e1000x_increase_size_stats(uint32_t *mac, const int *size_regs, size_t size);
void e1000x_update_rx_total_stats(uint32_t *mac, eth_pkt_types_e pkt_type, size_t pkt_size,
                                  size_t pkt_fcs_size);
void e1000x_read_tx_ctx_descr(const e1000_context_desc *d, e1000x_txd_props *props);
void e1000x_timestamp(uint32_t *mac, int64_t timadj, size_t lo, size_t hi);
void e1000x_set_timinca(uint32_t *mac, int64_t *timadj, uint32_t val);
