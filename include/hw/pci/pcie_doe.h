// Data object exchange: a function's mailbox capability.  The host writes a
// request object dword by dword, sets Go, and reads the response dword by
// dword; requests go to the built-in discovery protocol or to the handlers
// of the device that created the capability.
#pragma once

#include "hw/pci/pci.h"

#define PCI_EXT_CAP_ID_DOE 0x2e
#define PCI_DOE_VER 1
#define PCI_DOE_SIZEOF 24

// Registers, relative to the capability.
#define PCI_EXP_DOE_CAP 0x04
#define PCI_EXP_DOE_CAP_INTR_SUPP 0x00000001
#define PCI_EXP_DOE_CAP_INTR_VEC_SHIFT 1
#define PCI_EXP_DOE_CTRL 0x08
#define PCI_EXP_DOE_CTRL_ABORT 0x00000001
#define PCI_EXP_DOE_CTRL_INTR_EN 0x00000002
#define PCI_EXP_DOE_CTRL_GO 0x80000000
#define PCI_EXP_DOE_STATUS 0x0c
#define PCI_EXP_DOE_STATUS_BUSY 0x00000001
#define PCI_EXP_DOE_STATUS_INTR 0x00000002
#define PCI_EXP_DOE_STATUS_ERROR 0x00000004
#define PCI_EXP_DOE_STATUS_READY 0x80000000
#define PCI_EXP_DOE_WR_DATA_MBOX 0x10
#define PCI_EXP_DOE_RD_DATA_MBOX 0x14

// Each mailbox holds one object of the largest length, 2^18 dwords.
#define PCI_DOE_DW_SIZE_MAX (1u << 18)
#define PCI_DOE_LEN_MASK 0x0003ffff

#define PCI_VENDOR_ID_PCI_SIG 0x0001
#define PCI_SIG_DOE_DISCOVERY 0x00

typedef struct DOECap DOECap;

typedef struct DOEProtocol {
    uint16_t vendor_id;
    uint8_t data_obj_type;
    // True when it produced a response (with pcie_doe_set_rsp).
    bool (*handle_request)(DOECap *doe_cap);
} DOEProtocol;

struct DOECap {
    PCIDevice *pdev = nullptr;
    uint16_t offset = 0;
    struct {
        bool intr = false;
        uint16_t vec = 0;
    } cap;
    struct {
        bool intr = false; // Abort and Go are acted on, never kept
    } ctrl;
    struct {
        bool busy = false;
        bool intr = false;
        bool error = false;
        bool ready = false;
    } status;
    uint32_t *write_mbox = nullptr;
    uint32_t *read_mbox = nullptr;
    uint32_t read_mbox_idx = 0;
    uint32_t read_mbox_len = 0;
    uint32_t write_mbox_len = 0;
    DOEProtocol *protocols = nullptr; // ends with a vendor id of 0
    uint16_t protocol_num = 0;        // table entries plus discovery
    int32_t spdm_socket = -1;
    // A handler's response did not fit in the read mailbox: the request fails.
    bool rsp_refused = false;
};

// Adds the capability at OFFSET.  INTR is kept only on a function with MSI
// or MSI-X, whose vector VEC it then uses.
bool pcie_doe_init(PCIDevice *dev, DOECap *doe_cap, uint16_t offset, DOEProtocol *protocols,
                   bool intr, uint16_t vec);
// Frees the mailboxes and DOE_CAP itself (allocated with g_new0).
void pcie_doe_fini(DOECap *doe_cap);
// False when ADDR is not a mailbox register; else the value in *BUF.
bool pcie_doe_read_config(DOECap *doe_cap, uint32_t addr, int size, uint32_t *buf);
void pcie_doe_write_config(DOECap *doe_cap, uint32_t addr, uint32_t val, int size);

// For handlers: the header dword that selects PROT, the request, and
// appending a response object.
uint32_t pcie_doe_build_protocol(DOEProtocol *prot);
void *pcie_doe_get_write_mbox_ptr(DOECap *doe_cap);
void pcie_doe_set_rsp(DOECap *doe_cap, const void *rsp);
// OBJ's length in dwords (a length field of 0 means 2^18); 0 for no object.
uint32_t pcie_doe_get_obj_len(const void *obj);
