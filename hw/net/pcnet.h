// The PCnet-PCI II Ethernet controller core: register files, the
// initialization block, descriptor rings in the 16- and 32-bit software
// styles, the poll timer, transmission with internal loopback, reception
// with address filtering and the interrupt line.  The bus glue (PCI
// function, ports, guest-memory hooks) lives in pcnet-pci.cc.
#pragma once

#include "util/osdep.h"
#include "hw/core/irq.h"
#include "hw/pci/pci.h"
#include "migration/vmstate.h"
#include "net/net.h"
#include "nic-dma.h"
#include "system/memory.h"
#include "util/timer.h"

#define PCNET_IOPORT_SIZE 0x20
#define PCNET_PNPMMIO_SIZE 0x20

#define PCNET_LOOPTEST_CRC 1
#define PCNET_LOOPTEST_NOCRC 2

// The frame assembly buffer: at most this many frame bytes, plus four for
// the frame check sequence.
constexpr int PCNET_FRAME_MAX = 4092;
constexpr int PCNET_BUFFER_SIZE = 4096;

typedef struct PCNetState {
    NICState *nic = nullptr;
    NICConf conf = {};
    ZUVOTimer *poll_timer = nullptr;
    int rap = 0;
    int isr = 0;
    int lnkst = 0;
    uint32_t rdra = 0;
    uint32_t tdra = 0;
    uint8_t prom[16] = {};
    uint16_t csr[128] = {};
    uint16_t bcr[32] = {};
    int xmit_pos = -1;
    uint64_t timer = 0;
    MemoryRegion mmio = {};
    uint8_t buffer[PCNET_BUFFER_SIZE] = {};
    zuvo_irq irq = nullptr;
    void (*phys_mem_read)(void *dma_opaque, hwaddr addr, void *buf, int len,
                          int do_bswap) = nullptr;
    void (*phys_mem_write)(void *dma_opaque, hwaddr addr, const void *buf, int len,
                           int do_bswap) = nullptr;
    void *dma_opaque = nullptr;
    int tx_busy = 0;
    int looptest = 0;
    // A frame found no owned receive descriptor while the receiver was on:
    // the back end holds it (and those after it) until a poll finds one.
    bool rx_held = false;
} PCNetState;

// The descriptor in the core's 16-byte form.
struct pcnet_TMD {
    uint32_t tbadr;
    int16_t length;
    int16_t status;
    uint32_t misc;
    uint32_t res;
};

struct pcnet_RMD {
    uint32_t rbadr;
    int16_t buf_length;
    int16_t status;
    uint32_t msg_length;
    uint32_t res;
};

void pcnet_h_reset(void *opaque);
void pcnet_s_reset(PCNetState *s);
void pcnet_csr_writew(PCNetState *s, uint32_t rap, uint32_t val);
void pcnet_rx_recheck(PCNetState *s);
uint32_t pcnet_csr_readw(PCNetState *s, uint32_t rap);
void pcnet_bcr_writew(PCNetState *s, uint32_t rap, uint32_t val);
uint32_t pcnet_bcr_readw(PCNetState *s, uint32_t rap);
void pcnet_poll_timer(void *opaque);
// The poll a register port access begins with: the line is driven only
// where the interrupt level changes, since the access drives it when it ends.
void pcnet_port_poll(PCNetState *s);
void pcnet_update_irq(PCNetState *s);
ssize_t pcnet_receive(NetClientState *nc, const uint8_t *buf, size_t size);
bool pcnet_can_receive(NetClientState *nc);
void pcnet_set_link_status(NetClientState *nc);
void pcnet_common_init(DeviceState *dev, PCNetState *s, const NetClientInfo *info);

// Descriptor layouts, exposed for the tests: the address of ring entry
// COUNTER (any value; it is brought into the ring's range) and the load
// and store of one descriptor in the current software style.
uint32_t pcnet_rdra_addr(PCNetState *s, int counter);
uint32_t pcnet_tdra_addr(PCNetState *s);
void pcnet_tmd_load(PCNetState *s, pcnet_TMD *tmd, hwaddr addr);
void pcnet_tmd_store(PCNetState *s, const pcnet_TMD *tmd, hwaddr addr);
void pcnet_rmd_load(PCNetState *s, pcnet_RMD *rmd, hwaddr addr);
void pcnet_rmd_store(PCNetState *s, const pcnet_RMD *rmd, hwaddr addr);

extern const VMStateDescription vmstate_pcnet;

// The PCI function around the core.
#define TYPE_PCI_PCNET "pcnet"

typedef struct PCIPCNetState {
    PCIDevice parent_obj = {};
    PCNetState state = {};
    MemoryRegion io_bar = {};
    NicDmaView dma_view = {};
} PCIPCNetState;

DECLARE_INSTANCE_CHECKER(PCIPCNetState, PCI_PCNET, TYPE_PCI_PCNET)
