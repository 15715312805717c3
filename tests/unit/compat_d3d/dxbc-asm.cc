/*
 * Builds DXBC shader containers from 32-bit tokens. The operand helpers return short token lists,
 * ins joins them behind an opcode token, program puts a version and length in front, and container
 * wraps the result in signature chunks through dxbc_write_container. The remaining functions read
 * or patch a finished container at byte offsets; after a patch the stored checksum is stale until
 * reseal runs.
 */
#include "dxbc-asm.h"

#include <string.h>

#include <string>

#include "compat/d3d/dxbc-validate.h"
#include "compat/d3d/dxbc-write.h"

namespace dxbc_asm
{

Tokens ins(uint32_t opcode, std::initializer_list<Tokens> operands, uint32_t controls)
{
    Tokens t{opcode | controls << 11};
    for (const Tokens &o : operands) {
        t.insert(t.end(), o.begin(), o.end());
    }
    // The length counts the opcode token itself, so it can be set only once the operands are in:
    // mov o0, v0 is 1 + 2 + 2 = 5 tokens and starts 0x05000036. The field is seven bits wide, so
    // an instruction must stay within 127 tokens.
    t[0] |= uint32_t(t.size()) << 24;
    return t;
}

Tokens dst(uint32_t type, uint32_t reg, uint32_t mask)
{
    // The write mask sits in bits 4 to 7, x lowest: dst(OUTPUT, 1) gives 0x001020f2, 1.
    return {2u | mask << 4 | type << 12 | 1u << 20, reg};
}

Tokens src(uint32_t type, uint32_t reg, uint32_t swizzle)
{
    // A swizzle takes two bits per component, x lowest: 0xe4 is xyzw, 0x04 is xyxx.
    return {2u | 1u << 2 | swizzle << 4 | type << 12 | 1u << 20, reg};
}

Tokens src2(uint32_t type, uint32_t i0, uint32_t i1, uint32_t swizzle)
{
    // Two indices, as in cb0[2] (buffer, then element) or v[1][0] (vertex, then register).
    return {2u | 1u << 2 | swizzle << 4 | type << 12 | 2u << 20, i0, i1};
}

Tokens sel1(uint32_t type, uint32_t reg, uint32_t component)
{
    return {2u | 2u << 2 | component << 4 | type << 12 | 1u << 20, reg};
}

Tokens imm(uint32_t x, uint32_t y, uint32_t z, uint32_t w)
{
    return {0x00004002u, x, y, z, w};
}
Tokens imm1(uint32_t x)
{
    return {0x00004001u, x};
}

uint32_t f2u(float f)
{
    // Copies the bits rather than converting the value: 1.0f becomes 0x3f800000.
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

Tokens fimm(float x, float y, float z, float w)
{
    return imm(f2u(x), f2u(y), f2u(z), f2u(w));
}
Tokens raw(std::initializer_list<uint32_t> t)
{
    return Tokens(t);
}

Tokens program(uint32_t version, std::initializer_list<Tokens> instructions)
{
    return program(version, std::vector<Tokens>(instructions));
}

Tokens program(uint32_t version, const std::vector<Tokens> &instructions)
{
    Tokens p{version, 0};
    for (const Tokens &i : instructions) {
        p.insert(p.end(), i.begin(), i.end());
    }
    // Counts tokens, including the version and this one: a lone ret gives 3.
    p[1] = uint32_t(p.size());
    return p;
}

std::vector<uint8_t> container(const std::vector<Element> &in, const std::vector<Element> &out,
                               const Tokens &prog)
{
    auto written = [](const std::vector<Element> &els) {
        std::vector<zuvo_d3d::DxbcSignatureWrite> w;
        for (const Element &e : els) {
            w.push_back({e.name, e.semantic_index, e.system_value, e.component_type, e.reg, e.mask,
                         e.rw_mask});
        }
        return w;
    };
    return zuvo_d3d::dxbc_write_container(written(in), written(out), prog);
}

std::vector<uint8_t> container(const std::vector<Element> &in, const std::vector<Element> &out,
                               const std::vector<Element> &patch, const Tokens &prog)
{
    // The chunks of two containers: the patch signature is written as the
    // output signature of the second and renamed.
    const std::vector<uint8_t> a = container(in, out, prog), b = container({}, patch, prog);
    // The offset table starts at byte 32; a chunk's size word leaves out its own 8-byte header,
    // hence the 8 added.
    auto chunk = [](const std::vector<uint8_t> &c, uint32_t i) {
        uint32_t at, size;
        memcpy(&at, c.data() + 32 + 4 * i, 4);
        memcpy(&size, c.data() + at + 4, 4);
        return std::vector<uint8_t>(c.begin() + at, c.begin() + at + 8 + size);
    };
    // Relies on the writer's chunk order: input signature, output signature, program.
    std::vector<std::vector<uint8_t>> chunks = {chunk(a, 0), chunk(a, 1), chunk(b, 1), chunk(a, 2)};
    memcpy(chunks[2].data(), "PCSG", 4);
    std::vector<uint8_t> c(a.begin(), a.begin() + 28);
    auto put = [&](uint32_t v) {
        c.resize(c.size() + 4);
        memcpy(c.data() + c.size() - 4, &v, 4);
    };
    put(4);
    // The first chunk follows the 32-byte header and four 4-byte offsets, at byte 48.
    uint32_t at = 32 + 16;
    for (const auto &k : chunks) {
        put(at);
        at += uint32_t(k.size());
    }
    for (const auto &k : chunks) {
        c.insert(c.end(), k.begin(), k.end());
    }
    // After the loops, at equals the total size; it must be stored before reseal so that the
    // checksum covers it.
    memcpy(c.data() + 24, &at, 4);
    reseal(&c);
    return c;
}

void reseal(std::vector<uint8_t> *c)
{
    zuvo_d3d::dxbc_checksum(c->data(), c->size(), c->data() + 4);
}

uint32_t get32(const std::vector<uint8_t> &c, size_t at)
{
    uint32_t v;
    memcpy(&v, c.data() + at, 4);
    return v;
}
void set32(std::vector<uint8_t> *c, size_t at, uint32_t v)
{
    memcpy(c->data() + at, &v, 4);
}

size_t program_offset(const std::vector<uint8_t> &c)
{
    // The code chunk's body: SHDR or SHEX, wherever it is among the chunks.
    uint32_t chunks, off = 0, tag;
    memcpy(&chunks, c.data() + 28, 4);
    for (uint32_t i = 0; i < chunks; i++) {
        memcpy(&off, c.data() + 32 + 4 * i, 4);
        memcpy(&tag, c.data() + off, 4);
        if (tag == 0x52444853u || tag == 0x58454853u) {
            break;
        }
    }
    return off + 8;
}

void replace_program(std::vector<uint8_t> *c, const Tokens &p)
{
    size_t at = program_offset(*c);
    // Cuts off everything from the old program on, so a chunk behind it would be lost.
    c->resize(at);
    for (uint32_t t : p) {
        size_t n = c->size();
        c->resize(n + 4);
        memcpy(c->data() + n, &t, 4);
    }
    uint32_t bytes = uint32_t(p.size() * 4), total = uint32_t(c->size());
    // The chunk's size word lies just before its body and counts bytes, whereas the length token
    // inside the program counts tokens and must already be right in p.
    memcpy(c->data() + at - 4, &bytes, 4);
    memcpy(c->data() + 24, &total, 4);
}

} // namespace dxbc_asm
