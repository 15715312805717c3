// The Realtek RTL8139C+ adapter ("rtl8139"): its state, which the device
// and its tests both read.
#pragma once

#include "util/osdep.h"
#include "hw/pci/pci.h"
#include "net/net.h"
#include "nic-dma.h"

#define TYPE_RTL8139 "rtl8139"

typedef struct ZUVOTimer ZUVOTimer;

// The counters the guest can have dumped into its memory (64 bytes, in
// this order, little-endian).
typedef struct RTL8139TallyCounters {
    uint64_t TxOk = 0;
    uint64_t RxOk = 0;
    uint64_t TxERR = 0;
    uint32_t RxERR = 0;
    uint16_t MissPkt = 0;
    uint16_t FAE = 0;
    uint32_t Tx1Col = 0;
    uint32_t TxMCol = 0;
    uint64_t RxOkPhy = 0;
    uint64_t RxOkBrd = 0;
    uint32_t RxOkMul = 0;
    uint16_t TxAbt = 0;
    uint16_t TxUndrn = 0;
} RTL8139TallyCounters;

// The 93C46 serial EEPROM behind 9346CR.
enum Chip9346Mode {
    Chip9346_none = 0,
    Chip9346_enter_command_mode = 1,
    Chip9346_read_command = 2,
    Chip9346_data_read = 3,
    Chip9346_data_write = 4,
    Chip9346_data_write_all = 5,
};

typedef struct EEprom9346 {
    uint16_t contents[64] = {};
    int32_t mode = Chip9346_none;
    uint32_t tick = 0;
    uint8_t address = 0;
    uint16_t input = 0;
    uint16_t output = 0;
    uint8_t eecs = 0;
    uint8_t eesk = 0;
    uint8_t eedi = 0;
    uint8_t eedo = 0;
} EEprom9346;

// The C+ transmit assembly buffer's size.
constexpr size_t RTL8139_CPLUS_TX_BUFFER = 65536;

typedef struct RTL8139State {
    PCIDevice parent_obj = {};
    NicDmaView dma_view = {};
    uint8_t phys[8] = {};
    uint8_t mult[8] = {};
    uint32_t TxStatus[4] = {};
    uint32_t TxAddr[4] = {};
    uint32_t RxBuf = 0;
    uint32_t RxBufferSize = 8192;
    uint32_t RxBufPtr = 0;
    uint32_t RxBufAddr = 0;
    uint16_t IntrStatus = 0;
    uint16_t IntrMask = 0;
    uint32_t TxConfig = 0;
    uint32_t RxConfig = 0;
    uint32_t RxMissed = 0;
    uint16_t CSCR = 0;
    uint8_t Cfg9346 = 0;
    uint8_t Config0 = 0;
    uint8_t Config1 = 0;
    uint8_t Config3 = 0;
    uint8_t Config4 = 0;
    uint8_t Config5 = 0;
    uint8_t clock_enabled = 0;
    uint8_t bChipCmdState = 0;
    uint16_t MultiIntr = 0;
    uint16_t BasicModeCtrl = 0;
    uint16_t BasicModeStatus = 0;
    uint16_t NWayAdvert = 0;
    uint16_t NWayLPAR = 0;
    uint16_t NWayExpansion = 0;
    uint16_t CpCmd = 0;
    uint8_t TxThresh = 0;
    NICState *nic = nullptr;
    NICConf conf = {};
    uint32_t currTxDesc = 0;
    uint32_t cplus_enabled = 0;
    uint32_t currCPlusRxDesc = 0;
    uint32_t currCPlusTxDesc = 0;
    uint32_t RxRingAddrLO = 0;
    uint32_t RxRingAddrHI = 0;
    EEprom9346 eeprom = {};
    uint32_t TCTR = 0;
    uint32_t TimerInt = 0;
    int64_t TCTR_base = 0;
    RTL8139TallyCounters tally_counters = {};
    // The frame being assembled from C+ descriptors; handed out while a
    // frame is sent, so that a frame looped back to this adapter finds
    // none and assembles into a new one.
    uint8_t *cplus_txbuffer = nullptr;
    int cplus_txbuffer_len = 0;
    int cplus_txbuffer_offset = 0;
    ZUVOTimer *timer = nullptr;
    MemoryRegion bar_io = {};
    MemoryRegion bar_mem = {};
    int32_t rtl8139_mmio_io_addr_dummy = 0;
} RTL8139State;

#define RTL8139(obj) OBJECT_CHECK(RTL8139State, (obj), TYPE_RTL8139)

extern const VMStateDescription vmstate_rtl8139;

// The register file's offsets.
enum RTL8139Reg : uint8_t {
    RTL_IDR0 = 0x00,
    RTL_MAR0 = 0x08,
    RTL_TSD0 = 0x10,
    RTL_TSAD0 = 0x20,
    RTL_RBSTART = 0x30,
    RTL_CHIPCMD = 0x37,
    RTL_CAPR = 0x38,
    RTL_CBR = 0x3A,
    RTL_IMR = 0x3C,
    RTL_ISR = 0x3E,
    RTL_TCR = 0x40,
    RTL_RCR = 0x44,
    RTL_TCTR = 0x48,
    RTL_MPC = 0x4C,
    RTL_9346CR = 0x50,
    RTL_CONFIG0 = 0x51,
    RTL_CONFIG1 = 0x52,
    RTL_TIMERINT = 0x54,
    RTL_MSR = 0x58,
    RTL_CONFIG3 = 0x59,
    RTL_CONFIG4 = 0x5A,
    RTL_HLTCLK = 0x5B,
    RTL_MULINT = 0x5C,
    RTL_RERID = 0x5E,
    RTL_TSAD = 0x60,
    RTL_BMCR = 0x62,
    RTL_BMSR = 0x64,
    RTL_ANAR = 0x66,
    RTL_ANLPAR = 0x68,
    RTL_ANER = 0x6A,
    RTL_CSCR = 0x74,
    RTL_CONFIG5 = 0xD8,
    RTL_TPPOLL = 0xD9,
    RTL_CPCR = 0xE0,
    RTL_INTRMITIGATE = 0xE2,
    RTL_RDSAR_LO = 0xE4,
    RTL_RDSAR_HI = 0xE8,
    RTL_TXTHRESH = 0xEC,
};

// ChipCmd, interrupt, status and configuration bits.
enum : uint32_t {
    RTL_CMD_RESET = 0x10,
    RTL_CMD_RXENB = 0x08,
    RTL_CMD_TXENB = 0x04,
    RTL_CMD_RXBUFEMPTY = 0x01,

    RTL_INT_RXOK = 0x0001,
    RTL_INT_RXERR = 0x0002,
    RTL_INT_TXOK = 0x0004,
    RTL_INT_TXERR = 0x0008,
    RTL_INT_RXOVERFLOW = 0x0010,
    RTL_INT_RXUNDERRUN = 0x0020,
    RTL_INT_RXFIFOOVER = 0x0040,
    RTL_INT_PCSTIMEOUT = 0x4000,
    RTL_INT_PCIERR = 0x8000,

    RTL_TX_HOSTOWNS = 0x2000,
    RTL_TX_UNDERRUN = 0x4000,
    RTL_TX_STATOK = 0x8000,
    RTL_TX_ABORTED = 0x40000000,

    RTL_RX_ACCEPT_ALL_PHYS = 0x01,
    RTL_RX_ACCEPT_MY_PHYS = 0x02,
    RTL_RX_ACCEPT_MULTICAST = 0x04,
    RTL_RX_ACCEPT_BROADCAST = 0x08,
    RTL_RX_WRAP = 0x80,

    RTL_RXHDR_OK = 0x0001,
    RTL_RXHDR_BROADCAST = 0x2000,
    RTL_RXHDR_PHYSICAL = 0x4000,
    RTL_RXHDR_MULTICAST = 0x8000,

    RTL_CPCR_TXENB = 0x01,
    RTL_CPCR_RXENB = 0x02,
    RTL_CPCR_RXVLAN = 0x40,

    // C+ descriptor word 0.
    RTL_CP_OWN = 1u << 31,
    RTL_CP_EOR = 1u << 30,
    RTL_CP_FS = 1u << 29,
    RTL_CP_LS = 1u << 28,
    RTL_CP_TX_LGSEN = 1u << 27,
    RTL_CP_TX_IPCS = 1u << 18,
    RTL_CP_TX_UDPCS = 1u << 17,
    RTL_CP_TX_TCPCS = 1u << 16,
    RTL_CP_TX_UNF = 1u << 25,
    RTL_CP_TX_TES = 1u << 23,
    RTL_CP_TX_OWC = 1u << 22,
    RTL_CP_TX_LNKF = 1u << 21,
    RTL_CP_TX_EXC = 1u << 20,
    RTL_CP_RX_MAR = 1u << 26,
    RTL_CP_RX_PAM = 1u << 25,
    RTL_CP_RX_BAR = 1u << 24,
    // C+ descriptor word 1.
    RTL_CP_TX_TAGC = 1u << 17,
    RTL_CP_RX_TAVA = 1u << 16,
};
