// Where the host-oracle cases keep their code and data, and the registers
// they start from and end with.
#pragma once

#include <cstdint>

#include "target/i386/cpu.h"

constexpr uint32_t GUEST_CODE = 0x10000000;
constexpr uint32_t GUEST_DATA = 0x20000000;
constexpr uint32_t GUEST_DATA_SIZE = 512;

struct GuestRegs {
    uint32_t r[8]; // EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI
    uint32_t eflags;
};
