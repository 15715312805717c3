// The PCI IDE function of the PIIX south bridge: its PCI identity, its two
// channels on the legacy ports, and one bus-master DMA engine per channel,
// which is the channel's DMA provider.
#pragma once

#include "hw/pci/pci.h"
#include "hw/ide/ide-internal.h"

#define TYPE_PCI_IDE "pci-ide"

#define BM_STATUS_DMAING 0x01
#define BM_STATUS_ERROR 0x02
#define BM_STATUS_INT 0x04
#define BM_CMD_START 0x01
#define BM_CMD_READ 0x08

typedef struct PCIIDEState PCIIDEState;

// One channel's bus-master engine.
typedef struct BMDMAState {
    IDEDMA dma = {};
    uint8_t cmd = 0;
    uint8_t status = 0;
    uint32_t addr = 0;
    IDEBus *bus = nullptr;
    // current transfer state
    uint32_t cur_addr = 0;
    uint32_t cur_prd_last = 0;
    uint32_t cur_prd_addr = 0;
    uint32_t cur_prd_len = 0;
    BlockCompletionFunc *dma_cb = nullptr;
    MemoryRegion addr_ioport = {};
    MemoryRegion extra_io = {};
    zuvo_irq irq = nullptr;
    // Bit 0-2 and 7: BM status register; bit 3-6: retry flags.
    uint8_t migration_compat_status = 0;
    uint8_t migration_retry_unit = 0;
    int64_t migration_retry_sector_num = 0;
    uint32_t migration_retry_nsector = 0;
    PCIIDEState *pci_dev = nullptr;
} BMDMAState;

struct PCIIDEState {
    PCIDevice parent_obj = {};
    IDEBus bus[2] = {};
    BMDMAState bmdma[2] = {};
    zuvo_irq isa_irq[2] = {};
    uint32_t secondary = 0;
    MemoryRegion bmdma_bar = {};
    MemoryRegion cmd_bar[2] = {};
    MemoryRegion data_bar[2] = {};
};

DECLARE_INSTANCE_CHECKER(PCIIDEState, PCI_IDE, TYPE_PCI_IDE)

// Makes BM the DMA provider of BUS, its interrupt passing through the engine.
void bmdma_init(IDEBus *bus, BMDMAState *bm, PCIIDEState *d);
// Applies the programming interface's mode bits: 0xa both channels on the
// legacy ports without an interrupt pin, 0xf both native on INTA.
void pci_ide_update_mode(PCIIDEState *s);
// Creates the drives of the drive table's IDE indexes 0-3 on the channels.
void pci_ide_create_devs(PCIDevice *dev);
extern const VMStateDescription vmstate_ide_pci;
