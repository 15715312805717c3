// The 8254x family's shared helpers over the register file: filters,
// buffer sizes, negotiation registers, EEPROM image, saturating counters,
// context descriptors and the time-synchronisation arithmetic.
#include "e1000x-common.h"
#include "hw/pci/pci.h"
#include "net/net.h"
#include "util/timer.h"
#include "trace/trace-hw_net.h"

#include <cstring>

bool e1000x_rx_ready(PCIDevice *d, const uint32_t *mac)
{
    bool link_up = mac[STATUS] & E1000_STATUS_LU;
    bool rx_enabled = mac[RCTL] & E1000_RCTL_EN;
    bool pci_master = d->config[PCI_COMMAND] & PCI_COMMAND_MASTER;
    if (!link_up || !rx_enabled || !pci_master) {
        trace_e1000x_rx_can_recv_disabled(link_up, rx_enabled, pci_master);
        return false;
    }
    return true;
}

bool e1000x_hw_rx_enabled(const uint32_t *mac)
{
    if (!(mac[STATUS] & E1000_STATUS_LU)) {
        trace_e1000x_rx_link_down(mac[STATUS]);
        return false;
    }
    if (!(mac[RCTL] & E1000_RCTL_EN)) {
        trace_e1000x_rx_disabled(mac[RCTL]);
        return false;
    }
    return true;
}

bool e1000x_is_vlan_packet(const void *buf, uint16_t vet)
{
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    uint16_t eth_proto = (uint16_t)(b[12] << 8 | b[13]);
    bool res = eth_proto == vet;
    trace_e1000x_vlan_is_vlan_pkt(res, eth_proto, vet);
    return res;
}

bool e1000x_rx_vlan_filter(const uint32_t *mac, const uint8_t *vhdr)
{
    if (!(mac[RCTL] & E1000_RCTL_VFE)) {
        return true;
    }
    // VHDR is the tag after the addresses: TPID then TCI, big-endian.
    uint16_t vid = (uint16_t)((vhdr[2] << 8 | vhdr[3]) & 0x0FFF);
    uint32_t vfta = mac[VFTA + ((vid >> 5) & 0x7F)];
    if ((vfta & (1u << (vid & 0x1F))) == 0) {
        trace_e1000x_rx_flt_vlan_mismatch(vid);
        return false;
    }
    trace_e1000x_rx_flt_vlan_match(vid);
    return true;
}

bool e1000x_rx_group_filter(const uint32_t *mac, const uint8_t *buf)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    uint32_t rctl = mac[RCTL];
    bool is_bcast = memcmp(buf, bcast, 6) == 0;
    bool is_mcast = !is_bcast && (buf[0] & 1);
    if (is_bcast   ? (rctl & E1000_RCTL_BAM)
        : is_mcast ? (rctl & E1000_RCTL_MPE)
                   : (rctl & E1000_RCTL_UPE)) {
        return true;
    }
    for (int i = 0; i < 16; i++) {
        uint32_t lo = mac[RA + 2 * i], hi = mac[RA + 2 * i + 1];
        if (!(hi & E1000_RAH_AV)) {
            continue;
        }
        uint8_t ra[6] = {(uint8_t)lo,         (uint8_t)(lo >> 8), (uint8_t)(lo >> 16),
                         (uint8_t)(lo >> 24), (uint8_t)hi,        (uint8_t)(hi >> 8)};
        if (memcmp(buf, ra, 6) == 0) {
            trace_e1000x_rx_flt_ucast_match(i, buf[0], buf[1], buf[2], buf[3], buf[4], buf[5]);
            return true;
        }
    }
    trace_e1000x_rx_flt_ucast_mismatch(buf[0], buf[1], buf[2], buf[3], buf[4], buf[5]);
    uint32_t mo = (rctl >> E1000_RCTL_MO_SHIFT) & 3;
    uint32_t f = (((uint32_t)buf[5] << 8 | buf[4]) >> mta_shift[mo]) & 0xFFF;
    if (mac[MTA + (f >> 5)] & (1u << (f & 0x1F))) {
        return true;
    }
    trace_e1000x_rx_flt_inexact_mismatch(buf[0], buf[1], buf[2], buf[3], buf[4], buf[5], mo, f >> 5,
                                         mac[MTA + (f >> 5)]);
    return false;
}

bool e1000x_is_oversized(uint32_t *mac, size_t size)
{
    // Frames with the FCS: 1522 with a tag, 16384 for jumbo frames.
    constexpr size_t kMaxJumbo = 16384 - 4, kMaxFrame = 1522 - 4;
    bool sbp = mac[RCTL] & E1000_RCTL_SBP;
    bool lpe = mac[RCTL] & E1000_RCTL_LPE;
    if ((size > kMaxJumbo && !sbp) || (size > kMaxFrame && !lpe && !sbp)) {
        e1000x_inc_reg_if_not_full(mac, ROC);
        trace_e1000x_rx_oversized(size);
        return true;
    }
    return false;
}

namespace
{
constexpr uint32_t kRxBufSizes[2][4] = {{2048, 1024, 512, 256}, {2048, 16384, 8192, 4096}};
}

uint32_t e1000x_rxbufsize(uint32_t rctl)
{
    return kRxBufSizes[(rctl & E1000_RCTL_BSEX) ? 1 : 0][(rctl >> E1000_RCTL_SZ_SHIFT) & 3];
}

bool e1000x_is_rxbufsize(uint32_t size)
{
    for (const auto &row : kRxBufSizes) {
        for (uint32_t v : row) {
            if (v == size) {
                return true;
            }
        }
    }
    return false;
}

void e1000x_update_regs_on_link_down(uint32_t *mac, uint16_t *phy)
{
    mac[STATUS] &= ~E1000_STATUS_LU;
    phy[MII_BMSR] &= (uint16_t) ~(MII_BMSR_LINK_ST | MII_BMSR_AN_COMP);
    phy[MII_ANLPAR] &= (uint16_t)~MII_ANLPAR_ACK;
}

void e1000x_update_regs_on_link_up(uint32_t *mac, uint16_t *phy)
{
    mac[STATUS] |= E1000_STATUS_LU;
    phy[MII_BMSR] |= MII_BMSR_LINK_ST;
}

void e1000x_restart_autoneg(uint32_t *mac, uint16_t *phy, ZUVOTimer *timer)
{
    e1000x_update_regs_on_link_down(mac, phy);
    trace_e1000x_link_negotiation_start();
    timer_mod(timer, zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL) + 500);
}

void e1000x_update_regs_on_autoneg_done(uint32_t *mac, uint16_t *phy)
{
    e1000x_update_regs_on_link_up(mac, phy);
    phy[MII_ANLPAR] |= MII_ANLPAR_ACK;
    phy[MII_BMSR] |= MII_BMSR_AN_COMP;
    trace_e1000x_link_negotiation_done();
}

void e1000x_reset_mac_addr(NICState *nic, uint32_t *mac, const uint8_t *addr)
{
    mac[RA] = (uint32_t)addr[0] | (uint32_t)addr[1] << 8 | (uint32_t)addr[2] << 16 |
              (uint32_t)addr[3] << 24;
    mac[RA + 1] = ((uint32_t)addr[4] | (uint32_t)addr[5] << 8) | E1000_RAH_AV;
    zuvo_format_nic_info_str(zuvo_get_queue(nic), const_cast<uint8_t *>(addr));
    trace_e1000x_mac_indicate(addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
}

void e1000x_core_prepare_eeprom(uint16_t *eeprom, const uint16_t *templ, uint32_t templ_size,
                                uint16_t dev_id, const uint8_t *macaddr)
{
    memcpy(eeprom, templ, templ_size);
    for (int i = 0; i < 3; i++) {
        eeprom[i] = (uint16_t)(macaddr[2 * i + 1] << 8 | macaddr[2 * i]);
    }
    eeprom[11] = eeprom[13] = dev_id;
    uint16_t sum = 0;
    for (int i = 0; i < EEPROM_CHECKSUM_REG; i++) {
        sum = (uint16_t)(sum + eeprom[i]);
    }
    eeprom[EEPROM_CHECKSUM_REG] = (uint16_t)(EEPROM_SUM - sum);
}

void e1000x_inc_reg_if_not_full(uint32_t *mac, int index)
{
    if (mac[index] != 0xFFFFFFFFu) {
        mac[index]++;
    }
}

void e1000x_grow_8reg_if_not_full(uint32_t *mac, int index, uint64_t size)
{
    uint64_t value = (uint64_t)mac[index + 1] << 32 | mac[index];
    value = value + size < value ? UINT64_MAX : value + size;
    mac[index] = (uint32_t)value;
    mac[index + 1] = (uint32_t)(value >> 32);
}

void e1000x_increase_size_stats(uint32_t *mac, const int *size_regs, size_t size)
{
    if (size >= 1024) {
        e1000x_inc_reg_if_not_full(mac, size_regs[5]);
    } else if (size >= 512) {
        e1000x_inc_reg_if_not_full(mac, size_regs[4]);
    } else if (size >= 256) {
        e1000x_inc_reg_if_not_full(mac, size_regs[3]);
    } else if (size >= 128) {
        e1000x_inc_reg_if_not_full(mac, size_regs[2]);
    } else if (size > 64) {
        e1000x_inc_reg_if_not_full(mac, size_regs[1]);
    } else if (size == 64) {
        e1000x_inc_reg_if_not_full(mac, size_regs[0]);
    }
}

void e1000x_update_rx_total_stats(uint32_t *mac, eth_pkt_types_e pkt_type, size_t pkt_size,
                                  size_t pkt_fcs_size)
{
    e1000x_increase_size_stats(mac, PRCregs, pkt_fcs_size);
    e1000x_inc_reg_if_not_full(mac, TPR);
    e1000x_inc_reg_if_not_full(mac, GPRC);
    // TORL/TORH and GORCL/GORCH are pairs: the low word, then the high one.
    e1000x_grow_8reg_if_not_full(mac, TORL, pkt_size + 4);
    e1000x_grow_8reg_if_not_full(mac, GORCL, pkt_size + 4);
    if (pkt_type == ETH_PKT_BCAST) {
        e1000x_inc_reg_if_not_full(mac, BPRC);
    } else if (pkt_type == ETH_PKT_MCAST) {
        e1000x_inc_reg_if_not_full(mac, MPRC);
    }
}

void e1000x_read_tx_ctx_descr(const e1000_context_desc *d, e1000x_txd_props *props)
{
    uint32_t op = d->cmd_and_length;
    props->ipcss = d->ipcss;
    props->ipcso = d->ipcso;
    props->ipcse = d->ipcse;
    props->tucss = d->tucss;
    props->tucso = d->tucso;
    props->tucse = d->tucse;
    props->paylen = op & 0xFFFFF;
    props->hdr_len = d->hdr_len;
    props->mss = d->mss;
    props->ip = (op & E1000_TXD_CMD_IP) ? 1 : 0;
    props->tcp = (op & E1000_TXD_CMD_TCP) ? 1 : 0;
    props->tse = (op & E1000_TXD_CMD_TSE) ? 1 : 0;
}

namespace
{
uint64_t timinca_ticks(uint32_t timinca, uint64_t ns)
{
    uint32_t period = timinca >> 24 ? timinca >> 24 : 1;
    return ns * (timinca & 0xFFFFFF) / (16ull * period);
}
} // namespace

void e1000x_timestamp(uint32_t *mac, int64_t timadj, size_t lo, size_t hi)
{
    uint64_t ns = (uint64_t)zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    uint64_t v = (uint64_t)timadj + timinca_ticks(mac[TIMINCA], ns);
    mac[lo] = (uint32_t)v;
    mac[hi] = (uint32_t)(v >> 32);
}

void e1000x_set_timinca(uint32_t *mac, int64_t *timadj, uint32_t val)
{
    uint64_t ns = (uint64_t)zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    uint64_t old = timinca_ticks(mac[TIMINCA], ns);
    mac[TIMINCA] = val;
    *timadj = (int64_t)((uint64_t)*timadj + timinca_ticks(val, ns) - old);
}
