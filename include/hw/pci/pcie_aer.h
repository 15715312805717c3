// Advanced error reporting: the extended capability with its header log
// and queue, root ports' error collection and interrupt, and the injection
// of an error that then travels up the hierarchy as an error message.
#pragma once

#include "hw/pci/pci.h"
#include "migration/vmstate.h"

#define PCI_EXT_CAP_ID_ERR 0x01
#define PCI_ERR_VER 2
#define PCI_ERR_SIZEOF 0x48

// Registers, relative to the capability.
#define PCI_ERR_UNCOR_STATUS 0x04
#define PCI_ERR_UNCOR_MASK 0x08
#define PCI_ERR_UNCOR_SEVER 0x0c
#define PCI_ERR_COR_STATUS 0x10
#define PCI_ERR_COR_MASK 0x14
#define PCI_ERR_CAP 0x18
#define PCI_ERR_CAP_FEP_MASK 0x0000001f
#define PCI_ERR_CAP_ECRC_GENC 0x00000020
#define PCI_ERR_CAP_ECRC_GENE 0x00000040
#define PCI_ERR_CAP_ECRC_CHKC 0x00000080
#define PCI_ERR_CAP_ECRC_CHKE 0x00000100
#define PCI_ERR_CAP_MHRC 0x00000200
#define PCI_ERR_CAP_MHRE 0x00000400
#define PCI_ERR_CAP_TLP 0x00000800
#define PCI_ERR_HEADER_LOG 0x1c
#define PCI_ERR_HEADER_LOG_SIZE 16
#define PCI_ERR_ROOT_COMMAND 0x2c
#define PCI_ERR_ROOT_CMD_EN_MASK 0x7
#define PCI_ERR_ROOT_STATUS 0x30
#define PCI_ERR_ROOT_COR_RCV 0x00000001
#define PCI_ERR_ROOT_MULTI_COR_RCV 0x00000002
#define PCI_ERR_ROOT_UNCOR_RCV 0x00000004
#define PCI_ERR_ROOT_MULTI_UNCOR_RCV 0x00000008
#define PCI_ERR_ROOT_FIRST_FATAL 0x00000010
#define PCI_ERR_ROOT_NONFATAL_RCV 0x00000020
#define PCI_ERR_ROOT_FATAL_RCV 0x00000040
#define PCI_ERR_ROOT_STATUS_REPORT_MASK 0x7f
#define PCI_ERR_ROOT_IRQ_SHIFT 27
#define PCI_ERR_ROOT_IRQ 0xf8000000
#define PCI_ERR_ROOT_ERR_SRC 0x34
#define PCI_ERR_ROOT_ERR_SRC_COR_SHIFT 0
#define PCI_ERR_ROOT_ERR_SRC_UNCOR_SHIFT 16
#define PCI_ERR_TLP_PREFIX_LOG 0x38
#define PCI_ERR_TLP_PREFIX_LOG_SIZE 16

// Uncorrectable error bits.
#define PCI_ERR_UNC_DLP 0x00000010
#define PCI_ERR_UNC_SDN 0x00000020
#define PCI_ERR_UNC_POISON_TLP 0x00001000
#define PCI_ERR_UNC_FCP 0x00002000
#define PCI_ERR_UNC_COMP_TIME 0x00004000
#define PCI_ERR_UNC_COMP_ABORT 0x00008000
#define PCI_ERR_UNC_UNX_COMP 0x00010000
#define PCI_ERR_UNC_RX_OVER 0x00020000
#define PCI_ERR_UNC_MALF_TLP 0x00040000
#define PCI_ERR_UNC_ECRC 0x00080000
#define PCI_ERR_UNC_UNSUP 0x00100000
#define PCI_ERR_UNC_ACSV 0x00200000
#define PCI_ERR_UNC_INTN 0x00400000
#define PCI_ERR_UNC_MCBTLP 0x00800000
#define PCI_ERR_UNC_ATOP_EBLOCKED 0x01000000
#define PCI_ERR_UNC_TLP_PRF_BLOCKED 0x02000000
#define PCI_ERR_UNC_SUPPORTED 0x03fff030
#define PCI_ERR_UNC_MASK_DEFAULT (PCI_ERR_UNC_INTN | PCI_ERR_UNC_TLP_PRF_BLOCKED)
#define PCI_ERR_UNC_SEVERITY_DEFAULT                                                               \
    (PCI_ERR_UNC_DLP | PCI_ERR_UNC_SDN | PCI_ERR_UNC_FCP | PCI_ERR_UNC_RX_OVER |                   \
     PCI_ERR_UNC_MALF_TLP | PCI_ERR_UNC_INTN)

// Correctable error bits.
#define PCI_ERR_COR_RCVR 0x00000001
#define PCI_ERR_COR_BAD_TLP 0x00000040
#define PCI_ERR_COR_BAD_DLLP 0x00000080
#define PCI_ERR_COR_REP_ROLL 0x00000100
#define PCI_ERR_COR_REP_TIMER 0x00001000
#define PCI_ERR_COR_ADV_NONFATAL 0x00002000
#define PCI_ERR_COR_INTERNAL 0x00004000
#define PCI_ERR_COR_HL_OVERFLOW 0x00008000
#define PCI_ERR_COR_SUPPORTED 0x0000f1c1
#define PCI_ERR_COR_MASK_DEFAULT                                                                   \
    (PCI_ERR_COR_ADV_NONFATAL | PCI_ERR_COR_INTERNAL | PCI_ERR_COR_HL_OVERFLOW)

// Express capability bits the error paths use.
#define PCI_EXP_DEVCTL_CERE 0x0001
#define PCI_EXP_DEVCTL_NFERE 0x0002
#define PCI_EXP_DEVCTL_FERE 0x0004
#define PCI_EXP_DEVCTL_URRE 0x0008
#define PCI_EXP_DEVSTA_CED 0x0001
#define PCI_EXP_DEVSTA_NFED 0x0002
#define PCI_EXP_DEVSTA_FED 0x0004
#define PCI_EXP_DEVSTA_URD 0x0008
#define PCI_EXP_DEVCAP2_EE_PREFIX 0x00200000
#define PCI_STATUS_SIG_SYSTEM_ERROR 0x4000
#define PCI_SEC_STATUS_RCV_SYSTEM_ERROR 0x4000
#define PCI_BRIDGE_CTL_SERR 0x02

// PCIEAERErr flags.
#define PCIE_AER_ERR_IS_CORRECTABLE 0x1
#define PCIE_AER_ERR_MAYBE_ADVISORY 0x2
#define PCIE_AER_ERR_HEADER_VALID 0x4
#define PCIE_AER_ERR_TLP_PREFIX_PRESENT 0x8

#define PCIE_AER_LOG_MAX_DEFAULT 8
#define PCIE_AER_LOG_MAX_LIMIT 128

// Message severities: the Root Error Command and Device Control enables.
enum PCIEAERSeverity {
    PCI_ERR_ROOT_CMD_COR_EN = 0x1,
    PCI_ERR_ROOT_CMD_NONFATAL_EN = 0x2,
    PCI_ERR_ROOT_CMD_FATAL_EN = 0x4,
};

typedef struct PCIEAERMsg {
    uint32_t severity = 0; // a PCIEAERSeverity
    uint16_t source_id = 0;
} PCIEAERMsg;

// The log inside a device's description ("PCIE_AER_ERROR_LOG").
extern const VMStateDescription vmstate_pcie_aer_log;

// Adds the capability at OFFSET; dev->exp.aer_log.log_max must be set first.
int pcie_aer_init(PCIDevice *dev, uint8_t cap_ver, uint16_t offset, uint16_t size, Error **errp);
void pcie_aer_exit(PCIDevice *dev);
// After a guest write to the function's configuration space.
void pcie_aer_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len);

void pcie_aer_root_init(PCIDevice *dev);
void pcie_aer_root_reset(PCIDevice *dev);
void pcie_aer_root_set_vector(PCIDevice *dev, unsigned int vector);
// After a guest write to a root port; ROOT_CMD_PREV is Root Error Command before it.
void pcie_aer_root_write_config(PCIDevice *dev, uint32_t addr, uint32_t val, int len,
                                uint32_t root_cmd_prev);

// 0, -ENOSYS (not an Express function) or -EINVAL (not exactly one supported bit).
int pcie_aer_inject_error(PCIDevice *dev, const PCIEAERErr *err);
// The error named NAME (exact case): 0, or -EINVAL for no such name.
int pcie_aer_parse_error_string(const char *name, uint32_t *status, bool *correctable);
