// The "IN:" disassembly of guest code: the code size follows the block's
// hidden flags, and bytes that start no instruction are shown as bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "target/i386/cpu.h"
#include "target/i386/tcg/translate.h"

namespace
{

std::string disas(uint32_t flags, uint64_t pc, const std::vector<uint8_t> &code)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    x86_disas_code(f, flags, pc, code.data(), code.size());
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

TEST(X86Disas, CodeSizeFromTheHiddenFlagsAndTrailingBytes)
{
    const struct {
        uint32_t flags;
        uint64_t pc;
        std::vector<uint8_t> code;
        const char *text;
    } rows[] = {
        {0, 0xffff0, {0xb8, 0x34, 0x12, 0xf4}, "0x000ffff0:  mov ax, 0x1234\n0x000ffff3:  hlt\n"},
        {HF_CS32_MASK,
         0x8000,
         {0xb8, 0x78, 0x56, 0x34, 0x12},
         "0x00008000:  mov eax, 0x12345678\n"},
        {HF_CS32_MASK, 0x8000, {0x66, 0xb8, 0x34, 0x12}, "0x00008000:  mov ax, 0x1234\n"},
        // A block ending in the middle of an instruction.
        {HF_CS32_MASK, 0x100, {0x90, 0x0f}, "0x00000100:  nop\n0x00000101:  .byte 0x0f\n"},
        {0, 0x7c00, {0xea, 0x00, 0x7c, 0x00, 0x00}, "0x00007c00:  jmp far 0x0000:0x7C00\n"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(disas(r.flags, r.pc, r.code), r.text) << std::hex << r.pc;
    }
}

} // namespace
