// Registers, bits and descriptor layouts of the Intel 8254x gigabit
// Ethernet controllers.  Register names are indices into the register file
// (byte offset in the memory BAR divided by 4).
#pragma once

#include <cstdint>

namespace e1000
{
// Turns a byte offset from the register map into an index of 32-bit words. The offsets are
// multiples of 4, so the shift loses nothing: ICR at 0x00C0 becomes index 0x30, and index << 2
// gives the offset back.
constexpr uint32_t reg(uint32_t offset)
{
    return offset >> 2;
}
} // namespace e1000

// Unscoped with a fixed 32-bit type, so an enumerator can index an array directly and take part in
// sums such as RA + 1. Registers whose offsets differ by 4, such as TDBAL and TDBAH, are one index
// apart; RDH and RDT differ by 8 and are two apart.
enum : uint32_t {
    CTRL = e1000::reg(0x0000),
    STATUS = e1000::reg(0x0008),
    EECD = e1000::reg(0x0010),
    EERD = e1000::reg(0x0014),
    MDIC = e1000::reg(0x0020),
    VET = e1000::reg(0x0038),
    ICR = e1000::reg(0x00C0),
    ITR = e1000::reg(0x00C4),
    ICS = e1000::reg(0x00C8),
    IMS = e1000::reg(0x00D0),
    IMC = e1000::reg(0x00D8),
    RCTL = e1000::reg(0x0100),
    TCTL = e1000::reg(0x0400),
    AIT = e1000::reg(0x0458),
    LEDCTL = e1000::reg(0x0E00),
    PBA = e1000::reg(0x1000),
    RDFH = e1000::reg(0x2410),
    RDFT = e1000::reg(0x2418),
    RDFHS = e1000::reg(0x2420),
    RDFTS = e1000::reg(0x2428),
    RDFPC = e1000::reg(0x2430),
    RDBAL = e1000::reg(0x2800),
    RDBAH = e1000::reg(0x2804),
    RDLEN = e1000::reg(0x2808),
    RDH = e1000::reg(0x2810),
    RDT = e1000::reg(0x2818),
    RDTR = e1000::reg(0x2820),
    RADV = e1000::reg(0x282C),
    TDFH = e1000::reg(0x3410),
    TDFT = e1000::reg(0x3418),
    TDFHS = e1000::reg(0x3420),
    TDFTS = e1000::reg(0x3428),
    TDFPC = e1000::reg(0x3430),
    TDBAL = e1000::reg(0x3800),
    TDBAH = e1000::reg(0x3804),
    TDLEN = e1000::reg(0x3808),
    TDH = e1000::reg(0x3810),
    TDT = e1000::reg(0x3818),
    TXDCTL = e1000::reg(0x3828),
    TADV = e1000::reg(0x382C),
    CRCERRS = e1000::reg(0x4000),
    MPC = e1000::reg(0x4010),
    SCC = e1000::reg(0x4014),
    FCRUC = e1000::reg(0x4058),
    PRC64 = e1000::reg(0x405C),
    PRC127 = e1000::reg(0x4060),
    PRC255 = e1000::reg(0x4064),
    PRC511 = e1000::reg(0x4068),
    PRC1023 = e1000::reg(0x406C),
    PRC1522 = e1000::reg(0x4070),
    GPRC = e1000::reg(0x4074),
    BPRC = e1000::reg(0x4078),
    MPRC = e1000::reg(0x407C),
    GPTC = e1000::reg(0x4080),
    GORCL = e1000::reg(0x4088),
    GORCH = e1000::reg(0x408C),
    GOTCL = e1000::reg(0x4090),
    GOTCH = e1000::reg(0x4094),
    RNBC = e1000::reg(0x40A0),
    RUC = e1000::reg(0x40A4),
    RFC = e1000::reg(0x40A8),
    ROC = e1000::reg(0x40AC),
    RJC = e1000::reg(0x40B0),
    MGTPRC = e1000::reg(0x40B4),
    MGTPDC = e1000::reg(0x40B8),
    MGTPTC = e1000::reg(0x40BC),
    // The 64-bit counters are stored low word first, so the halves of a pair are adjacent indices.
    // Code that is given TORH reaches TORL at index - 1, which would break if the order changed.
    TORL = e1000::reg(0x40C0),
    TORH = e1000::reg(0x40C4),
    TOTL = e1000::reg(0x40C8),
    TOTH = e1000::reg(0x40CC),
    TPR = e1000::reg(0x40D0),
    TPT = e1000::reg(0x40D4),
    PTC64 = e1000::reg(0x40D8),
    PTC127 = e1000::reg(0x40DC),
    PTC255 = e1000::reg(0x40E0),
    PTC511 = e1000::reg(0x40E4),
    PTC1023 = e1000::reg(0x40E8),
    PTC1522 = e1000::reg(0x40EC),
    MPTC = e1000::reg(0x40F0),
    BPTC = e1000::reg(0x40F4),
    TSCTC = e1000::reg(0x40F8),
    TSCTFC = e1000::reg(0x40FC),
    // First word of a table, not a single register: 128 words from 0x5200 to 0x53FC, or 4096
    // filter bits.
    MTA = e1000::reg(0x5200),
    // First of 32 words, 0x5400 to 0x547C, that form 16 low/high pairs. The low word holds the
    // first four address bytes, the high word the last two plus the valid bit E1000_RAH_AV.
    RA = e1000::reg(0x5400),
    VFTA = e1000::reg(0x5600),
    WUC = e1000::reg(0x5800),
    WUFC = e1000::reg(0x5808),
    WUS = e1000::reg(0x5810),
    MANC = e1000::reg(0x5820),
    IPAV = e1000::reg(0x5838),
    IP4AT = e1000::reg(0x5840),
    IP6AT = e1000::reg(0x5880),
    WUPM = e1000::reg(0x5A00),
    SWSM = e1000::reg(0x5B50),
    FFLT = e1000::reg(0x5F00),
    FFMT = e1000::reg(0x9000),
    FFVT = e1000::reg(0x9800),
    TIMINCA = e1000::reg(0xB608),
    PBM = e1000::reg(0x10000),
};

// Size of the register file: the memory BAR's 128 KiB in 32-bit words.
constexpr uint32_t E1000_MAC_REGS = 0x8000;
// The MDIC register field is five bits wide, so 0x20 entries cover each value it can select: (val
// & 0x001F0000) >> 16 is at most 31.
constexpr uint32_t E1000_PHY_REGS = 0x20;
// Matches the six address bits that are shifted in through EECD, so a masked address (0 to 63)
// stays inside the array.
constexpr uint32_t E1000_EEPROM_WORDS = 64;

// CTRL
constexpr uint32_t E1000_CTRL_RST = 1u << 26;
// Governs both directions: tag insertion on transmit and tag stripping on receive.
constexpr uint32_t E1000_CTRL_VME = 1u << 30;
// STATUS
constexpr uint32_t E1000_STATUS_LU = 1u << 1;
// EECD
constexpr uint32_t E1000_EECD_SK = 0x01;
constexpr uint32_t E1000_EECD_CS = 0x02;
constexpr uint32_t E1000_EECD_DI = 0x04;
// The one data line driven by the device; SK, CS and DI are driven by the guest.
constexpr uint32_t E1000_EECD_DO = 0x08;
constexpr uint32_t E1000_EECD_FWE_MASK = 0x30;
constexpr uint32_t E1000_EECD_REQ = 0x40;
constexpr uint32_t E1000_EECD_GNT = 0x80;
constexpr uint32_t E1000_EECD_PRES = 0x100;
constexpr uint32_t E1000_EEPROM_READ_OPCODE = 6;
// EERD
constexpr uint32_t E1000_EEPROM_RW_REG_START = 1;
constexpr uint32_t E1000_EEPROM_RW_REG_DONE = 0x10;
constexpr uint32_t E1000_EEPROM_RW_ADDR_SHIFT = 8;
// A shift count, not a mask: the word that was read is returned in bits 31:16, above the address
// field at bit 8 and the DONE bit 0x10.
constexpr uint32_t E1000_EEPROM_RW_REG_DATA = 16;
// In a valid image the 64 words add up to this value modulo 65536; word 63 is chosen to make it
// so.
constexpr uint16_t EEPROM_SUM = 0xBABA;
constexpr int EEPROM_CHECKSUM_REG = 63;
// MDIC
constexpr uint32_t E1000_MDIC_DATA_MASK = 0xFFFF;
constexpr uint32_t E1000_MDIC_REG_MASK = 0x001F0000;
constexpr uint32_t E1000_MDIC_REG_SHIFT = 16;
constexpr uint32_t E1000_MDIC_PHY_MASK = 0x03E00000;
constexpr uint32_t E1000_MDIC_PHY_SHIFT = 21;
constexpr uint32_t E1000_MDIC_OP_WRITE = 0x04000000;
constexpr uint32_t E1000_MDIC_OP_READ = 0x08000000;
// Set again as part of handling an MDIC write, so a guest polling for it finds it on the first
// read.
constexpr uint32_t E1000_MDIC_READY = 0x10000000;
constexpr uint32_t E1000_MDIC_INT_EN = 0x20000000;
constexpr uint32_t E1000_MDIC_ERROR = 0x40000000;
// Interrupt causes
constexpr uint32_t E1000_ICR_TXDW = 0x01;
constexpr uint32_t E1000_ICR_TXQE = 0x02;
constexpr uint32_t E1000_ICR_LSC = 0x04;
constexpr uint32_t E1000_ICR_RXDMT0 = 0x10;
constexpr uint32_t E1000_ICR_RXO = 0x40;
constexpr uint32_t E1000_ICR_RXT0 = 0x80;
constexpr uint32_t E1000_ICR_MDAC = 0x200;
// RCTL
constexpr uint32_t E1000_RCTL_EN = 0x02;
constexpr uint32_t E1000_RCTL_SBP = 0x04;
constexpr uint32_t E1000_RCTL_UPE = 0x08;
constexpr uint32_t E1000_RCTL_MPE = 0x10;
constexpr uint32_t E1000_RCTL_LPE = 0x20;
// Position of a two-bit field. Its values 0 to 3 stand for a low-descriptor threshold of 1/2, 1/4,
// 1/8 and 1/16 of the ring.
constexpr uint32_t E1000_RCTL_RDMTS_SHIFT = 8;
constexpr uint32_t E1000_RCTL_MO_SHIFT = 12;
constexpr uint32_t E1000_RCTL_BAM = 0x8000;
constexpr uint32_t E1000_RCTL_SZ_SHIFT = 16;
constexpr uint32_t E1000_RCTL_VFE = 0x00040000;
constexpr uint32_t E1000_RCTL_BSEX = 0x02000000;
constexpr uint32_t E1000_RCTL_SECRC = 0x04000000;
// TCTL
constexpr uint32_t E1000_TCTL_EN = 0x02;
// RA high word
constexpr uint32_t E1000_RAH_AV = 0x80000000u;

// PHY registers and bits
enum : uint32_t {
    MII_BMCR = 0,
    MII_BMSR = 1,
    MII_PHYID1 = 2,
    MII_PHYID2 = 3,
    MII_ANAR = 4,
    MII_ANLPAR = 5,
    MII_ANER = 6,
    MII_CTRL1000 = 9,
    MII_STAT1000 = 10,
    M88E1000_PHY_SPEC_CTRL = 16,
    M88E1000_PHY_SPEC_STATUS = 17,
    M88E1000_EXT_PHY_SPEC_CTRL = 20,
    M88E1000_RX_ERR_CNTR = 21,
};
constexpr uint16_t MII_BMCR_LOOPBACK = 0x4000;
constexpr uint16_t MII_BMCR_AUTOEN = 0x1000;
constexpr uint16_t MII_BMCR_ANRESTART = 0x0200;
constexpr uint16_t MII_BMSR_LINK_ST = 0x0004;
constexpr uint16_t MII_BMSR_AN_COMP = 0x0020;
constexpr uint16_t MII_ANLPAR_ACK = 0x4000;
// Access rights used as a bit mask per PHY register. An entry of 0 grants neither, so both a read
// and a write of it report an MDIC error.
constexpr uint8_t PHY_R = 1, PHY_W = 2, PHY_RW = PHY_R | PHY_W;

// Transmit descriptor command bits and kinds
constexpr uint32_t E1000_TXD_DTYP_D = 0x00100000;
constexpr uint32_t E1000_TXD_CMD_EOP = 0x01000000;
// Same bit as E1000_TXD_CMD_EOP. It means TCP in a context descriptor and end of packet in the
// others, so the kind must be known before the bit is read.
constexpr uint32_t E1000_TXD_CMD_TCP = 0x01000000;
constexpr uint32_t E1000_TXD_CMD_IP = 0x02000000;
constexpr uint32_t E1000_TXD_CMD_TSE = 0x04000000;
constexpr uint32_t E1000_TXD_CMD_RS = 0x08000000;
constexpr uint32_t E1000_TXD_CMD_RPS = 0x10000000;
constexpr uint32_t E1000_TXD_CMD_DEXT = 0x20000000;
constexpr uint32_t E1000_TXD_CMD_VLE = 0x40000000;
constexpr uint32_t E1000_TXD_CMD_IDE = 0x80000000u;
constexpr uint32_t E1000_TXD_STAT_DD = 0x1;
// The POPTS bits as they look after the byte at bits 15:8 of a data descriptor's upper word has
// been shifted down.
constexpr uint32_t E1000_TXD_POPTS_IXSM = 0x01;
constexpr uint32_t E1000_TXD_POPTS_TXSM = 0x02;

// Receive descriptor status bits
constexpr uint8_t E1000_RXD_STAT_DD = 0x01;
constexpr uint8_t E1000_RXD_STAT_EOP = 0x02;
constexpr uint8_t E1000_RXD_STAT_IXSM = 0x04;
constexpr uint8_t E1000_RXD_STAT_VP = 0x08;

// Descriptors as the guest lays them out: little-endian, which is also the
// host's order, so the fields are used as they are read.
struct __attribute__((packed)) e1000_tx_desc {
    uint64_t buffer_addr;
    uint32_t lower; // length, type, command
    uint32_t upper; // status, POPTS, special
};
// Ring walks address entry i at base + 16 * i, so a layout of another size would read across
// neighbouring descriptors.
static_assert(sizeof(e1000_tx_desc) == 16);

// Overlays e1000_tx_desc: cmd_and_length sits at offset 8 like lower, so the kind can be tested
// before the layout is chosen, and status is the first byte of upper, where the DD write-back
// lands.
struct __attribute__((packed)) e1000_context_desc {
    uint8_t ipcss, ipcso;
    uint16_t ipcse;
    uint8_t tucss, tucso;
    uint16_t tucse;
    uint32_t cmd_and_length;
    uint8_t status, hdr_len;
    uint16_t mss;
};
static_assert(sizeof(e1000_context_desc) == 16);

// status lies at offset 12 and is one byte wide, which lets the device publish DD with a separate
// one-byte write after the other fields are in place.
struct __attribute__((packed)) e1000_rx_desc {
    uint64_t buffer_addr;
    uint16_t length;
    uint16_t csum;
    uint8_t status;
    uint8_t errors;
    uint16_t special;
};
static_assert(sizeof(e1000_rx_desc) == 16);
