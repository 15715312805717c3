// Pieces the Linux, PVH and Multiboot loaders share.
#pragma once

#include "hw/i386/x86-loader.h"

#include <cstring>

// Little-endian fields of the headers and of what the loaders build.
static inline uint16_t x86_ld16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return GUINT16_FROM_LE(v);
}
static inline uint32_t x86_ld32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return GUINT32_FROM_LE(v);
}
static inline void x86_st16(uint8_t *p, uint16_t v)
{
    v = GUINT16_TO_LE(v);
    memcpy(p, &v, 2);
}
static inline void x86_st32(uint8_t *p, uint32_t v)
{
    v = GUINT32_TO_LE(v);
    memcpy(p, &v, 4);
}
static inline void x86_st64(uint8_t *p, uint64_t v)
{
    v = GUINT64_TO_LE(v);
    memcpy(p, &v, 8);
}

// The part of the file the loaders inspect (and edit, for Linux).
#define X86_LOADER_HEADER_SIZE 8192

// false with ERRP set when SIZE bytes of WHAT (file NAME) exceed guest RAM.
[[nodiscard]] bool x86_loader_fits_ram(const X86LoaderConfig *cfg, const char *what,
                                       const char *name, uint64_t size, Error **errp);
// The "vga=" video mode of CMDLINE; false when the value is malformed.
[[nodiscard]] bool x86_loader_parse_vga(const char *cmdline, bool *present, uint16_t *mode,
                                        Error **errp);
