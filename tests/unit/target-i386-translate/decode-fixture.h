// A decoder on a byte buffer: a translation context whose code bytes come
// from the test, with the modes and CPU features the test picks.
#pragma once

#include <cstring>
#include <vector>

#include "target/i386/tcg/translate.h"

enum class TestMode { Prot32, Prot16, Real16 };

struct DecodeFixture {
    DisasContext s;
    std::vector<uint8_t> code;
    target_ulong start = 0x1000;
    // Code addresses at or above this one fault when read (-1: none).
    target_ulong unmapped_from = (target_ulong)-1;
    std::vector<target_ulong> reads;
    bool faulted = false;

    explicit DecodeFixture(TestMode mode = TestMode::Prot32)
    {
        set_mode(mode);
        all_features();
        s.ldub_code = [](DisasContext *ctx, CPUX86State *, target_ulong addr) -> uint8_t {
            DecodeFixture *f = owner(ctx);
            f->reads.push_back(addr);
            if (addr >= f->unmapped_from) {
                f->faulted = true;
            }
            target_ulong i = addr - f->start;
            return i < f->code.size() ? f->code[i] : 0x90;
        };
    }

    // The fixture whose context is decoding (one at a time per thread).
    static DecodeFixture *&current()
    {
        static thread_local DecodeFixture *f;
        return f;
    }
    static DecodeFixture *owner(DisasContext *) { return current(); }

    void set_mode(TestMode mode)
    {
        switch (mode) {
        case TestMode::Prot32:
            s.flags = HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK;
            break;
        case TestMode::Prot16:
            s.flags = HF_PE_MASK;
            break;
        case TestMode::Real16:
            s.flags = 0;
            break;
        }
        s.flags |= HF_OSFXSR_MASK | HF_AVX_EN_MASK;
    }

    void all_features()
    {
        s.cpuid_features = s.cpuid_ext_features = s.cpuid_ext2_features = -1;
        s.cpuid_ext3_features = s.cpuid_7_0_ebx_features = s.cpuid_7_0_ecx_features = -1;
        s.cpuid_7_1_eax_features = s.cpuid_xsave_features = -1;
    }

    X86DecodeResult decode(const std::vector<uint8_t> &bytes, X86DecodedInsn *d, int insn = 1)
    {
        code = bytes;
        reads.clear();
        faulted = false;
        s.base.pc_first = start;
        s.base.pc_next = start;
        s.base.num_insns = insn;
        current() = this;
        return x86_decode_insn(&s, nullptr, d);
    }

    int length() const { return (int)(s.pc - start); }
};
