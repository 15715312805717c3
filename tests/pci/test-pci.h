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

void test_pci_register_types(void);
// Creates the host bridge on the system I/O space and returns its root bus
// (of BUS_TYPE, "PCI" by default).
PCIHostState *test_pci_host_new(uint8_t devfn_min, const char *bus_type = TYPE_PCI_BUS);
void test_pci_host_destroy(PCIHostState *host);
