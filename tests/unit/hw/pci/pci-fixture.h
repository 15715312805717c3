// Shared fixture of the PCI unit tests: the test host bridge on the system
// I/O space, configuration cycles through 0xCF8/0xCFC as a guest issues them,
// and helpers that create test functions.
#pragma once

#include "util/osdep.h"
#include "test-pci.h"
#include "system/access-fixture.h"
#include "system/address-spaces.h"

#include <string>

// Stands up a host bridge around each test and takes it down before the memory fixture beneath it.
// Register access takes two steps, an address write to one port and then a data access on another,
// so the pair must stay together and in order. Functions are created through one routine with two
// wrappers: one for creation that must succeed, one that hands back the error text.
class PciTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        host = test_pci_host_new(0, root_bus_type());
    }
    // SetUp makes this call after construction, so a derived fixture can choose another root bus
    // by overriding it.
    virtual const char *root_bus_type() { return TYPE_PCI_BUS; }
    void TearDown() override
    {
        test_pci_host_destroy(host);
        MemoryAccessTest::TearDown();
    }

    static void out(uint16_t port, uint32_t v, unsigned len)
    {
        ASSERT_EQ(address_space_write(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, len),
                  MEMTX_OK);
    }
    static uint32_t in(uint16_t port, unsigned len)
    {
        // Cleared first because a 1- or 2-byte read fills just part of it.
        uint32_t v = 0;
        EXPECT_EQ(address_space_read(&address_space_io, port, MEMTXATTRS_UNSPECIFIED, &v, len),
                  MEMTX_OK);
        return v;
    }
    static uint32_t cfg_addr(int bus, int devfn, int reg)
    {
        // Bus 1, devfn 0x20 and reg 0x42 give 0x80012040. Bit 31 enables the cycle; the two low
        // register bits are dropped here and select the data port instead.
        return 0x80000000u | (bus << 16) | (devfn << 8) | (reg & 0xfc);
    }
    static uint32_t cfg_read(int devfn, int reg, unsigned len)
    {
        out(0xcf8, cfg_addr(0, devfn, reg), 4);
        // Reg 0x42 is read at port 0xcfe.
        return in(0xcfc + (reg & 3), len);
    }
    static void cfg_write(int devfn, int reg, uint32_t v, unsigned len)
    {
        out(0xcf8, cfg_addr(0, devfn, reg), 4);
        out(0xcfc + (reg & 3), v, len);
    }

    // Creates and realizes a function; null with ERR set when realize fails.
    PCIDevice *add(const char *type, int devfn, Error **err, bool multifunction = false,
                   uint32_t acpi_index = 0, bool hotplugged = false)
    {
        DeviceState *dev = zdev_new(type);
        EXPECT_TRUE(object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort));
        EXPECT_TRUE(
            object_property_set_bool(OBJECT(dev), "multifunction", multifunction, &error_abort));
        EXPECT_TRUE(object_property_set_uint(OBJECT(dev), "acpi-index", acpi_index, &error_abort));
        dev->hotplugged = hotplugged;
        if (!zdev_realize_and_unref(dev, BUS(host->bus), err)) {
            return nullptr;
        }
        return PCI_DEVICE(dev);
    }
    PCIDevice *add_ok(const char *type, int devfn, bool multifunction = false)
    {
        // With error_abort a failed realize ends the process, so callers need no null check.
        return add(type, devfn, &error_abort, multifunction);
    }
    std::string add_error(const char *type, int devfn, bool multifunction = false,
                          uint32_t acpi_index = 0, bool hotplugged = false)
    {
        Error *err = nullptr;
        EXPECT_EQ(add(type, devfn, &err, multifunction, acpi_index, hotplugged), nullptr);
        if (!err) {
            return "";
        }
        std::string msg = error_get_pretty(err);
        error_free(err);
        return msg;
    }
    static void remove(PCIDevice *d) { object_unparent(OBJECT(d)); }

    PCIHostState *host = nullptr;
};
