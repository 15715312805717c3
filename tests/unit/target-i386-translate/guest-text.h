// The code of a real i386 program for the translator's tests and
// benchmarks: the .text section of the static busybox that
// scripts/fetch-test-guests puts into the build tree (empty when absent).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exec/translation-block.h"
#include "exec/translator.h"
#include "target/i386/tcg/translate.h"
#include "tcg/tcg.h"

// A code section: its bytes and load address.
struct GuestText {
    std::vector<uint8_t> bytes;
    uint32_t addr = 0;
};

inline const GuestText &busybox_text(const std::string &build_dir)
{
    static GuestText t = [&build_dir] {
        GuestText g;
        std::ifstream f(build_dir + "/test-guests/busybox", std::ios::binary);
        std::vector<uint8_t> elf((std::istreambuf_iterator<char>(f)),
                                 std::istreambuf_iterator<char>());
        auto u32 = [&elf](size_t at) {
            uint32_t v = 0;
            if (at + 4 <= elf.size()) {
                memcpy(&v, elf.data() + at, 4);
            }
            return v;
        };
        auto u16 = [&elf](size_t at) {
            uint16_t v = 0;
            if (at + 2 <= elf.size()) {
                memcpy(&v, elf.data() + at, 2);
            }
            return v;
        };
        if (elf.size() < 52 || memcmp(elf.data(),
                                      "\x7f"
                                      "ELF\x01",
                                      5) != 0) {
            return g;
        }
        uint32_t shoff = u32(0x20);
        uint16_t shentsize = u16(0x2e), shnum = u16(0x30), shstrndx = u16(0x32);
        uint32_t strtab = u32(shoff + shstrndx * shentsize + 16);
        for (uint16_t i = 0; i < shnum; i++) {
            size_t sh = shoff + size_t(i) * shentsize;
            uint32_t name = u32(sh), addr = u32(sh + 12), off = u32(sh + 16), size = u32(sh + 20);
            size_t n = strtab + name;
            if (n + 6 <= elf.size() && memcmp(elf.data() + n, ".text", 6) == 0 &&
                size_t(off) + size <= elf.size()) {
                g.addr = addr;
                g.bytes.assign(elf.begin() + off, elf.begin() + off + size);
            }
        }
        return g;
    }();
    return t;
}

// Translates one block at PC into TB's IR as the engine's loop does (at
// most MAX_INSNS instructions, or until the op budget is spent), fetching
// through READ; returns the guest address after the block.  A block too
// large for the code generator leaves through tcg_ctx->jmp_trans.
inline uint32_t x86_translate_block(TranslationBlock &tb, CPUX86State *env, uint32_t pc,
                                    uint32_t flags, int max_insns,
                                    uint8_t (*read)(DisasContext *, CPUX86State *, target_ulong))
{
    tcg_func_start(tcg_ctx);
    DisasContext s{};
    tb.pc = pc;
    tb.flags = flags;
    tb.cflags = CF_PCREL;
    tcg_ctx->gen_tb = &tb;
    s.base.tb = &tb;
    s.base.pc_first = s.base.pc_next = pc;
    s.base.max_insns = max_insns;
    s.ldub_code = read;
    x86_init_disas(&s, env, flags, 0);
    do {
        s.base.num_insns++;
        x86_insn_start(&s);
        x86_translate_insn(&s, env);
    } while (s.base.is_jmp == DISAS_NEXT && s.base.num_insns < s.base.max_insns &&
             tcg_ctx->nb_ops < TRANSLATOR_MAX_OPS);
    if (s.base.is_jmp == DISAS_NEXT) {
        s.base.is_jmp = DISAS_TOO_MANY;
    }
    x86_tb_stop(&s);
    tcg_ctx->gen_tb = nullptr;
    tb.icount = uint16_t(s.base.num_insns);
    tb.size = uint16_t(s.base.pc_next - pc);
    return uint32_t(s.base.pc_next);
}
