// Fixture of the SVGA adapter tests: the machine's i440FX and PIIX3 over
// private spaces, one "vmvga" function per test on the root bus, driven as a
// guest drives it (configuration cycles through 0xCF8/0xCFC, its BAR0 ports
// and the PCI memory space), with its interrupt line counted on the ISA
// line the PIRQ routing sends it to.
#pragma once

#include "access-fixture.h"
#include "hw_piix/piix-chipset.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "hw/display/include/vga_regs.h"
#include "exec/cpu-common.h"
#include "system/bzl.h"
#include "ui/console.h"
#include "ui/surface.h"
#include "util/rcu.h"

#include <memory>
#include <string>
#include <vector>

inline constexpr int kVmvgaDevfn = PCI_DEVFN(2, 0);
inline constexpr uint16_t kVmvgaIoBase = 0xc000;
inline constexpr uint32_t kVmvgaFbBase = 0xe0000000;
inline constexpr uint32_t kVmvgaFifoBase = 0xf0000000;
inline constexpr int kVmvgaIsaLine = 11;

// Level changes of the ISA line the adapter is routed to.
inline int vmvga_irq_level;
inline int vmvga_irq_raises;
inline void vmvga_count_isa(void *, int n, int level)
{
    if (n != kVmvgaIsaLine) {
        return;
    }
    if (level && !vmvga_irq_level) {
        vmvga_irq_raises++;
    }
    vmvga_irq_level = level;
}

class VmvgaTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        // The product runs under the translator: the device lock and the
        // GART aperture exist only then.
        tcg_allowed = true;
        if (!chipset) {
            PiixChipsetOptions o{PCI_DEVFN(1, 0), false, false, 0};
            o.isa_line = vmvga_count_isa;
            chipset = piix_chipset_create("vmvga-chipset", o, &error_abort);
            address_space_init(&pci_as, &chipset->pci, "vmvga-pci");
            pci_bus_map_irqs(chipset->bus,
                             [](PCIDevice *d, int pin) { return (PCI_SLOT(d->devfn) + pin) & 3; });
        }
        vmvga_irq_level = 0;
        vmvga_irq_raises = 0;
    }
    void TearDown() override
    {
        destroy();
        vmsvga3d_set_layer(nullptr);
        vmsvga3d_set_renderer(nullptr);
        vmsvga3d_set_dx_layer(nullptr);
        g_unsetenv("OMBRIX_3D_HEADLESS");
        MemoryAccessTest::TearDown();
    }

    // Unplugs the adapter and lets its memory go, so that the next one can
    // take the same slot and RAM block names.
    void destroy()
    {
        if (!dev) {
            return;
        }
        object_unparent(OBJECT(dev));
        dev = nullptr;
        s = nullptr;
        drain_call_rcu();
    }

    // Creates the adapter with PROPS (name, value) and maps its BARs as
    // firmware does. False with ERR set when realize fails. The adapter
    // offers guest-backed objects unless PROPS turn "x-guest-backed" off.
    bool create(std::initializer_list<std::pair<const char *, const char *>> props = {},
                Error **err = &error_abort)
    {
        DeviceState *d = zdev_new(TYPE_VMWARE_SVGA);
        zdev_prop_set_int32(d, "addr", kVmvgaDevfn);
        // The option ROM is the firmware's business, not these tests'.
        object_property_parse(OBJECT(d), "romfile", "", &error_abort);
        object_property_parse(OBJECT(d), "x-guest-backed", "on", &error_abort);
        for (const auto &[name, value] : props) {
            object_property_parse(OBJECT(d), name, value, &error_abort);
        }
        if (!zdev_realize(d, BUS(chipset->bus), err)) {
            object_unref(OBJECT(d));
            return false;
        }
        object_unref(OBJECT(d));
        dev = VMWARE_SVGA(d);
        s = &dev->chip;
        // What the first machine reset does to the embedded core.
        vga_common_reset(&s->vga);
        cfg_write(PCI_BASE_ADDRESS_0, kVmvgaIoBase | 1, 4);
        cfg_write(PCI_BASE_ADDRESS_0 + 4, kVmvgaFbBase, 4);
        cfg_write(PCI_BASE_ADDRESS_0 + 8, kVmvgaFifoBase, 4);
        cfg_write(PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, 2);
        // Every PIRQ to one ISA line, so the function's pin reaches it
        // whatever its slot maps to.
        fn_cfg_write(PCI_DEVFN(1, 0), PIIX_PIRQCA, 0x0b0b0b0b, 4);
        return true;
    }

    void out(uint16_t port, uint32_t v, unsigned len)
    {
        ASSERT_EQ(address_space_write(&chipset->io_as, port, MEMTXATTRS_UNSPECIFIED, &v, len),
                  MEMTX_OK);
    }
    uint32_t in(uint16_t port, unsigned len)
    {
        uint32_t v = 0;
        EXPECT_EQ(address_space_read(&chipset->io_as, port, MEMTXATTRS_UNSPECIFIED, &v, len),
                  MEMTX_OK);
        return v;
    }
    void fn_cfg_write(int devfn, int reg, uint32_t v, unsigned len)
    {
        out(0xcf8, 0x80000000u | (devfn << 8) | (reg & 0xfc), 4);
        out(0xcfc + (reg & 3), v, len);
    }
    uint32_t fn_cfg_read(int devfn, int reg, unsigned len)
    {
        out(0xcf8, 0x80000000u | (devfn << 8) | (reg & 0xfc), 4);
        return in(0xcfc + (reg & 3), len);
    }
    void cfg_write(int reg, uint32_t v, unsigned len) { fn_cfg_write(kVmvgaDevfn, reg, v, len); }
    uint32_t cfg_read(int reg, unsigned len) { return fn_cfg_read(kVmvgaDevfn, reg, len); }

    // The SVGA ports as a driver uses them.
    void reg_write(uint32_t index, uint32_t v)
    {
        out(kVmvgaIoBase + SVGA_INDEX_PORT, index, 4);
        out(kVmvgaIoBase + SVGA_VALUE_PORT, v, 4);
    }
    uint32_t reg_read(uint32_t index)
    {
        out(kVmvgaIoBase + SVGA_INDEX_PORT, index, 4);
        return in(kVmvgaIoBase + SVGA_VALUE_PORT, 4);
    }

    // FIFO words through BAR2.
    void fifo_write(uint32_t word, uint32_t v)
    {
        ASSERT_EQ(
            address_space_write(&pci_as, kVmvgaFifoBase + 4 * word, MEMTXATTRS_UNSPECIFIED, &v, 4),
            MEMTX_OK);
    }
    uint32_t fifo_read(uint32_t word)
    {
        uint32_t v = 0;
        EXPECT_EQ(
            address_space_read(&pci_as, kVmvgaFifoBase + 4 * word, MEMTXATTRS_UNSPECIFIED, &v, 4),
            MEMTX_OK);
        return v;
    }

    // Bytes of the PCI memory space (the legacy window, BAR1).
    void mem_writeb(uint32_t addr, uint8_t v)
    {
        ASSERT_EQ(address_space_write(&pci_as, addr, MEMTXATTRS_UNSPECIFIED, &v, 1), MEMTX_OK);
    }
    uint8_t mem_readb(uint32_t addr)
    {
        uint8_t v = 0;
        EXPECT_EQ(address_space_read(&pci_as, addr, MEMTXATTRS_UNSPECIFIED, &v, 1), MEMTX_OK);
        return v;
    }

    // VGA and VBE ports of the embedded core.
    void outb(uint16_t port, uint8_t v) { out(port, v, 1); }
    uint8_t inb(uint16_t port) { return (uint8_t)in(port, 1); }
    void gr_write(uint8_t index, uint8_t v)
    {
        outb(0x3ce, index);
        outb(0x3cf, v);
    }
    void sr_write(uint8_t index, uint8_t v)
    {
        outb(0x3c4, index);
        outb(0x3c5, v);
    }
    // The data port is 0x1CF on an x86 board and 0x1D0 elsewhere.
    void vbe_write(uint16_t index, uint16_t v)
    {
        out(VBE_DISPI_IOPORT_INDEX, index, 2);
        out(0x1d0, v, 2);
        if (s->vga.vbe_regs[index] != v) {
            out(VBE_DISPI_IOPORT_INDEX, index, 2);
            out(0x1cf, v, 2);
        }
    }

    uint8_t *vram() { return static_cast<uint8_t *>(memory_region_get_ram_ptr(&s->vga.vram)); }

    // Opens the diagnostic gate for this adapter.
    void diagnostics_on()
    {
        object_property_set_bool(OBJECT(dev), "debug", true, &error_abort);
        object_property_set_bool(OBJECT(dev), "debug-log", true, &error_abort);
    }

    // Lays out a FIFO with its register area up to MIN and an empty ring.
    void fifo_setup(uint32_t min, uint32_t max)
    {
        fifo_write(SVGA_FIFO_MIN, min);
        fifo_write(SVGA_FIFO_MAX, max);
        fifo_write(SVGA_FIFO_NEXT_CMD, min);
        fifo_write(SVGA_FIFO_STOP, min);
    }

    // A 640x480 adapter with SVGA on, configured over a ring [MIN, MAX).
    void start_svga(uint32_t min, uint32_t max)
    {
        create();
        reg_write(SVGA_REG_WIDTH, 640);
        reg_write(SVGA_REG_HEIGHT, 480);
        reg_write(SVGA_REG_ENABLE, 1);
        fifo_setup(min, max);
        reg_write(SVGA_REG_CONFIG_DONE, 1);
    }

    // Appends WORDS at NEXT as a driver does, wrapping at MAX, and
    // publishes the new NEXT_CMD.
    void ring_append(uint32_t &next, const std::vector<uint32_t> &words)
    {
        uint32_t min = fifo_read(SVGA_FIFO_MIN), max = fifo_read(SVGA_FIFO_MAX);
        for (uint32_t w : words) {
            fifo_write(next / 4, w);
            next += 4;
            if (next >= max) {
                next = min;
            }
        }
        fifo_write(SVGA_FIFO_NEXT_CMD, next);
    }

  public:
    // The system I/O space of the chipset, for threads acting as vCPUs.
    static AddressSpace &chipset_io() { return chipset->io_as; }
    // A register write as a vCPU thread makes it: the BZL held around the
    // index and value port accesses.
    static void vcpu_reg_write(uint32_t index, uint32_t value)
    {
        bzl_lock();
        address_space_write(&chipset_io(), kVmvgaIoBase, MEMTXATTRS_UNSPECIFIED, &index, 4);
        address_space_write(&chipset_io(), kVmvgaIoBase + 1, MEMTXATTRS_UNSPECIFIED, &value, 4);
        bzl_unlock();
    }

  protected:
    static inline PiixChipset *chipset = nullptr;
    static inline AddressSpace pci_as = {};
    pci_vmsvga_state_s *dev = nullptr;
    vmsvga_state_s *s = nullptr;
};

// An adapter state whose PCI function was never registered, over a FIFO of
// its own, for the SVGA3D layer's dispatch: the ring is [MIN, MAX) of a
// buffer exactly MAX bytes long (so that a read past the ring's end is a
// heap overrun the sanitizer sees), commands are placed at any offset and
// wrap at MAX as a driver writes them, and a command is dispatched as the
// FIFO runner does (its id read, the size word next).
class FakeFifoAdapter
{
  public:
    FakeFifoAdapter(uint32_t min, uint32_t max)
        : d(std::make_unique<pci_vmsvga_state_s>()), s(&d->chip, [](vmsvga_state_s *) {}),
          words(new uint32_t[max / 4]())
    {
        s->fifo = words.get();
        s->fifo_size = max;
        s->fifo_min = min;
        s->fifo_max = max;
        s->fifo[SVGA_FIFO_MIN] = min;
        s->fifo[SVGA_FIFO_MAX] = max;
        s->fifo_stop = min;
    }
    ~FakeFifoAdapter()
    {
        vmsvga3d_layer_reset(s.get());
        g_free(s->d3d_payload_scratch);
    }

    // Writes WORDS from byte offset AT, wrapping at the ring's end; returns
    // the offset after them.
    uint32_t place(uint32_t at, const std::vector<uint32_t> &w)
    {
        for (uint32_t v : w) {
            s->fifo[at / 4] = v;
            at += 4;
            if (at >= s->fifo_max) {
                at = s->fifo_min;
            }
        }
        return at;
    }
    // The ring offset WORDS words after AT.
    uint32_t advance(uint32_t at, uint64_t w) const
    {
        uint64_t ring = s->fifo_max - s->fifo_min;
        return (uint32_t)(s->fifo_min + (at - s->fifo_min + 4 * w) % ring);
    }
    // Dispatches the command whose id is at AT with AVAILABLE words from
    // there on; LEN is the word count afterwards.
    bool dispatch(uint32_t at, int32_t available, int32_t *len, uint32_t dx_context = 0xFFFFFFFFu)
    {
        s->fifo_stop = at;
        uint32_t cmd = vmsvga_fifo_read(s.get());
        *len = available;
        return vmsvga3d_fifo_command_impl(s.get(), dx_context, cmd, len, at);
    }
    uint32_t stop_word() const { return s->fifo[SVGA_FIFO_STOP]; }

    // The state sits in a PCI function that was never registered, as the
    // adapter's own code expects; the function has no bus-master space
    // and no BAR1.
    std::unique_ptr<pci_vmsvga_state_s> d;
    std::unique_ptr<vmsvga_state_s, void (*)(vmsvga_state_s *)> s;

  private:
    std::unique_ptr<uint32_t[]> words;
};

// Opens the diagnostic gate for code that runs without a device.
class DiagnosticGate
{
  public:
    DiagnosticGate() { vmvga_trace_debug_capture_devices.fetch_add(1); }
    ~DiagnosticGate() { vmvga_trace_debug_capture_devices.fetch_sub(1); }
};
