// A test-only PCI host bridge with its address and data registers at
// 0xCF8 and 0xCFC of the system I/O space, and simple test functions.
#pragma once

#include "hw/pci/pci.h"

#define TYPE_TEST_PCI_HOST "test-pci-host"
#define TYPE_TEST_PCI_FN "test-pci-fn"
#define TYPE_TEST_PCI_FN_PM "test-pci-fn-pm"
// A bridge with the standard windows, swizzle and secondary reset, bus "<id>" or unnamed.
#define TYPE_TEST_PCI_BRIDGE_FN "test-pci-bridge"
// A function with the power-management capability of "test-pci-fn-pm" and
// BAR0 4 KiB memory, BAR1 256 bytes of I/O, BAR2/3 a 64-bit prefetchable
// 1 MiB memory BAR and a 64 KiB ROM BAR.  Reads return TEST_PCI_BAR_TAG(bar)
// in the high byte and the offset below it.
#define TYPE_TEST_PCI_FN_BARS "test-pci-fn-bars"
#define TEST_PCI_BAR_TAG(bar) (0xa0u + (bar))

// A plain function whose class names a default option ROM: the file at
// test_pci_default_rom (set by the test before realize).
#define TYPE_TEST_PCI_FN_ROM "test-pci-fn-rom"
extern char test_pci_default_rom[4096];

// A function with INTA, a 64-bit MSI capability with per-vector masking and
// 4 vectors, and MSI-X with TEST_PCI_MSIX_VECTORS vectors in an exclusive BAR 1.
#define TYPE_TEST_PCI_FN_MSI "test-pci-fn-msi"
#define TEST_PCI_MSIX_VECTORS 3

typedef struct TestPCIBarsState {
    PCIDevice parent_obj = {};
    MemoryRegion bar[PCI_NUM_REGIONS] = {};
} TestPCIBarsState;

#define TEST_PCI_VENDOR 0x1234
#define TEST_PCI_DEVICE 0x11e8
// Offset of the power-management capability of "test-pci-fn-pm" (D1 supported, D2 not).
#define TEST_PCI_PM_CAP 0x40

// An Express root port with a slot (number TEST_PCIE_SLOT_NR, 8 GT/s x4, a
// power controller, hot-plug capable, INTA for its events) on a "PCIE" bus.
#define TYPE_TEST_PCIE_ROOT_PORT "test-pcie-root-port"
#define TEST_PCIE_SLOT_NR 5
// The same port without native hot-plug.
#define TYPE_TEST_PCIE_ROOT_PORT_NOHP "test-pcie-root-port-nohp"
// An Express endpoint with error reporting and function-level reset, INTA.
#define TYPE_TEST_PCIE_EP "test-pcie-ep"
// The same endpoint with the Ethernet class 0x0200.
#define TYPE_TEST_PCIE_NIC "test-pcie-nic"

// Error reporting on the test Express functions: the capability at
// TEST_PCIE_AER_CAP (log capacity from "aer_log_max"), MSI with one vector
// and MSI-X with TEST_PCIE_MSIX_VECTORS in an exclusive BAR 0, INTA, and
// a state description carrying the error log.
#define TEST_PCIE_AER_CAP 0x100
#define TEST_PCIE_MSIX_VECTORS 2
// A root port (port number 1, no slot) collecting errors from below.
#define TYPE_TEST_PCIE_AER_ROOT_PORT "test-pcie-aer-root-port"
// A downstream port of a switch, for a second level below a root port.
#define TYPE_TEST_PCIE_AER_DOWN_PORT "test-pcie-aer-down-port"
// An endpoint with error reporting.
#define TYPE_TEST_PCIE_AER_EP "test-pcie-aer-ep"

// The endpoint with error reporting and a mailbox at TEST_PCIE_DOE_CAP
// whose completion interrupt is vector 0; besides discovery it answers
// TEST_DOE_VENDOR's type TEST_DOE_ECHO with the request itself and type
// TEST_DOE_WHOLE with an object the size of the whole read mailbox.
#define TYPE_TEST_PCIE_DOE_EP "test-pcie-doe-ep"
#define TEST_PCIE_DOE_CAP 0x148
#define TEST_DOE_VENDOR 0x1234
#define TEST_DOE_ECHO 1
#define TEST_DOE_WHOLE 2

typedef struct DOECap DOECap;
typedef struct TestPCIeDOEState {
    PCIDevice parent_obj = {};
    DOECap *doe = nullptr;
} TestPCIeDOEState;

// An Express endpoint that is an SR-IOV physical function.  By default it
// creates "vf-total" VFs of TYPE_TEST_PCIE_VF at "vf-offset" and
// "vf-stride" with two VF BARs (BAR0 4 KiB, BAR2/3 64-bit prefetchable
// 1 MiB); with "user-vfs" it adopts the user-created VFs naming its id
// instead.  With "ari" it carries an ARI capability at 0x100 first.  The
// SR-IOV capability sits at TEST_PCIE_SRIOV_CAP (0x108 with "ari").
#define TYPE_TEST_PCIE_PF "test-pcie-pf"
#define TEST_PCIE_SRIOV_CAP 0x100
#define TEST_PCIE_VF_DEVICE 0x11f0
// A VF type the user may create: an Express endpoint with BAR0 of 4 KiB.
#define TYPE_TEST_PCIE_VF "test-pcie-vf"

typedef struct TestPCIePFState {
    PCIDevice parent_obj = {};
    uint16_t vf_total = 0;
    uint16_t vf_offset = 0;
    uint16_t vf_stride = 0;
    bool user_vfs = false;
    bool ari = false;
    int16_t sriov_added = 0; // what adoption returned
} TestPCIePFState;

typedef struct TestPCIeVFState {
    PCIDevice parent_obj = {};
    MemoryRegion bar = {};
} TestPCIeVFState;

void test_pci_register_types(void);
// Creates the host bridge on the system I/O space and returns its root bus
// (of BUS_TYPE, "PCI" by default).
PCIHostState *test_pci_host_new(uint8_t devfn_min, const char *bus_type = TYPE_PCI_BUS);
void test_pci_host_destroy(PCIHostState *host);
