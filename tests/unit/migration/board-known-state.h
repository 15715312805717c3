// The default PC board brought to a known state, for the tests that save
// it: what a small start-up program would leave in its devices, its
// chipset's configuration and its CPU.
#pragma once

#include "util/osdep.h"
#include "hw/core/cpu.h"
#include "system/ioport.h"
#include "target/i386/cpu.h"

#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace board_state
{

inline CPUX86State *board_cpu()
{
    CPUState *cs = ZTAILQ_FIRST(&cpus_queue);
    if (!cs) {
        fprintf(stderr, "the board has no CPU\n");
        exit(2);
    }
    return &X86_CPU(cs)->env;
}

using Bytes = std::vector<uint8_t>;

[[noreturn]] inline void fail(const std::string &why)
{
    fprintf(stderr, "%s\n", why.c_str());
    exit(2);
}

struct PciByte {
    uint8_t devfn, reg, value;
};

inline const std::vector<PciByte> &chipset_bytes()
{
    static const std::vector<PciByte> bytes = {
        {0x00, 0x59, 0x30}, // i440FX PAM0: the BIOS area readable and writable
        {0x08, 0x60, 0x0b}, // PIIX3 PIRQA routed to IRQ 11
        {0x0b, 0x40, 0x01}, // PM base 0x600 ...
        {0x0b, 0x41, 0x06},
        {0x0b, 0x80, 0x01}, // ... enabled
    };
    return bytes;
}

inline void pci_config_write(uint8_t devfn, uint8_t reg, uint8_t value)
{
    cpu_outl(0xcf8, 0x80000000u | devfn << 8 | (reg & 0xfc));
    cpu_outb(0xcfc + (reg & 3), value);
}

inline uint8_t pci_config_read(uint8_t devfn, uint8_t reg)
{
    cpu_outl(0xcf8, 0x80000000u | devfn << 8 | (reg & 0xfc));
    return (uint8_t)cpu_inb(0xcfc + (reg & 3));
}

// What a small start-up program would leave behind: the interrupt
// controller initialised and masked, the timer programmed, a CMOS byte
// written, the first serial port set to 9600 baud with its modem lines
// up, and the CPU in the middle of its work.
inline void bring_to_known_state()
{
    for (auto [port, value] : std::initializer_list<std::pair<uint32_t, uint32_t>>{{0x20, 0x11},
                                                                                   {0x21, 0x08},
                                                                                   {0x21, 0x04},
                                                                                   {0x21, 0x01},
                                                                                   {0x21, 0xb8},
                                                                                   {0x43, 0x34},
                                                                                   {0x40, 0x9c},
                                                                                   {0x40, 0x2e},
                                                                                   {0x70, 0x40},
                                                                                   {0x71, 0x5a},
                                                                                   {0x3fb, 0x83},
                                                                                   {0x3f8, 0x0c},
                                                                                   {0x3f9, 0x00},
                                                                                   {0x3fb, 0x03},
                                                                                   {0x3fc, 0x0b}}) {
        cpu_outb(port, value);
    }
    // The chipset's functions as the firmware leaves them: a PAM region
    // writable, a PCI interrupt routed, the PM block mapped and enabled.
    for (const PciByte &b : chipset_bytes()) {
        pci_config_write(b.devfn, b.reg, b.value);
    }
    CPUX86State *env = board_cpu();
    env->regs[R_EAX] = 0x12345678;
    env->regs[R_ESP] = 0x7000;
    env->eip = 0x7c3e;
    env->fpstt = 6;
}

} // namespace board_state
