// A test-only PCI host bridge with its address and data registers at
// 0xCF8 and 0xCFC of the system I/O space, and simple test functions.
#pragma once

#include "hw/pci/pci.h"

#define TYPE_TEST_PCI_HOST "test-pci-host"
#define TYPE_TEST_PCI_FN "test-pci-fn"
#define TYPE_TEST_PCI_FN_PM "test-pci-fn-pm"
#define TYPE_TEST_PCI_BRIDGE_FN "base-pci-bridge"

#define TEST_PCI_VENDOR 0x1234
#define TEST_PCI_DEVICE 0x11e8
// Offset of the power-management capability of "test-pci-fn-pm" (D1 supported, D2 not).
#define TEST_PCI_PM_CAP 0x40

void test_pci_register_types(void);
// Creates the host bridge on the system I/O space and returns its root bus.
PCIHostState *test_pci_host_new(uint8_t devfn_min);
void test_pci_host_destroy(PCIHostState *host);
