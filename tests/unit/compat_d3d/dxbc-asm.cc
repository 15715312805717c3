#include "dxbc-asm.h"

#include <string.h>

#include <string>

#include "compat/d3d/dxbc-validate.h"

namespace dxbc_asm
{

Tokens ins(uint32_t opcode, std::initializer_list<Tokens> operands, uint32_t controls)
{
    Tokens t{opcode | controls << 11};
    for (const Tokens &o : operands) {
        t.insert(t.end(), o.begin(), o.end());
    }
    t[0] |= uint32_t(t.size()) << 24;
    return t;
}

Tokens dst(uint32_t type, uint32_t reg, uint32_t mask)
{
    return {2u | mask << 4 | type << 12 | 1u << 20, reg};
}

Tokens src(uint32_t type, uint32_t reg, uint32_t swizzle)
{
    return {2u | 1u << 2 | swizzle << 4 | type << 12 | 1u << 20, reg};
}

Tokens src2(uint32_t type, uint32_t i0, uint32_t i1, uint32_t swizzle)
{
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
    Tokens p{version, 0};
    for (const Tokens &i : instructions) {
        p.insert(p.end(), i.begin(), i.end());
    }
    p[1] = uint32_t(p.size());
    return p;
}

namespace
{

void put(std::vector<uint8_t> *b, uint32_t v)
{
    size_t n = b->size();
    b->resize(n + 4);
    memcpy(b->data() + n, &v, 4);
}

void set(std::vector<uint8_t> *b, size_t at, uint32_t v)
{
    memcpy(b->data() + at, &v, 4);
}

void signature(std::vector<uint8_t> *b, uint32_t tag, const std::vector<Element> &els)
{
    put(b, tag);
    size_t size_at = b->size();
    put(b, 0);
    size_t body = b->size();
    put(b, uint32_t(els.size()));
    put(b, 8);
    std::string names;
    std::vector<uint32_t> offsets;
    for (const Element &e : els) {
        size_t at = names.find(std::string(e.name) + '\0');
        if (at == std::string::npos) {
            at = names.size();
            names += e.name;
            names += '\0';
        }
        offsets.push_back(uint32_t(8 + 24 * els.size() + at));
    }
    for (size_t i = 0; i < els.size(); i++) {
        const Element &e = els[i];
        put(b, offsets[i]);
        put(b, e.semantic_index);
        put(b, e.system_value);
        put(b, e.component_type);
        put(b, e.reg);
        put(b, uint32_t(e.mask) | uint32_t(e.rw_mask) << 8);
    }
    b->insert(b->end(), names.begin(), names.end());
    while ((b->size() - body) % 4) {
        b->push_back(0);
    }
    set(b, size_at, uint32_t(b->size() - body));
}

} // namespace

std::vector<uint8_t> container(const std::vector<Element> &in, const std::vector<Element> &out,
                               const Tokens &prog)
{
    std::vector<uint8_t> b;
    put(&b, 0x43425844);
    for (int i = 0; i < 4; i++) {
        put(&b, 0);
    }
    put(&b, 1);
    put(&b, 0);
    put(&b, 3);
    size_t offsets = b.size();
    for (int i = 0; i < 3; i++) {
        put(&b, 0);
    }
    set(&b, offsets, uint32_t(b.size()));
    signature(&b, 0x4E475349, in);
    set(&b, offsets + 4, uint32_t(b.size()));
    signature(&b, 0x4E47534F, out);
    set(&b, offsets + 8, uint32_t(b.size()));
    put(&b, 0x52444853);
    put(&b, uint32_t(prog.size() * 4));
    for (uint32_t t : prog) {
        put(&b, t);
    }
    set(&b, 24, uint32_t(b.size()));
    reseal(&b);
    return b;
}

void reseal(std::vector<uint8_t> *c)
{
    zuvo_d3d::dxbc_checksum(c->data(), c->size(), c->data() + 4);
}

size_t program_offset(const std::vector<uint8_t> &c)
{
    uint32_t off;
    memcpy(&off, c.data() + 40, 4);
    return off + 8;
}

} // namespace dxbc_asm
