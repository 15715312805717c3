// The DXBC container writer (see dxbc-write.h).
#include "compat/d3d/dxbc-write.h"

#include <string.h>

#include "compat/d3d/dxbc-validate.h"

namespace zuvo_d3d
{

namespace
{

constexpr uint32_t tag_dxbc = 0x43425844, tag_isgn = 0x4E475349, tag_osgn = 0x4E47534F,
                   tag_shdr = 0x52444853;

void put(std::vector<uint8_t> *b, uint32_t v)
{
    size_t n = b->size();
    b->resize(n + 4);
    memcpy(b->data() + n, &v, 4);
}

void put_at(std::vector<uint8_t> *b, size_t at, uint32_t v)
{
    memcpy(b->data() + at, &v, 4);
}

// A signature chunk; names are stored once each.
void signature(std::vector<uint8_t> *b, uint32_t tag, const std::vector<DxbcSignatureWrite> &els)
{
    put(b, tag);
    size_t size_at = b->size();
    put(b, 0);
    size_t body = b->size();
    put(b, uint32_t(els.size()));
    put(b, 8);
    std::string names;
    std::vector<uint32_t> offsets;
    for (const DxbcSignatureWrite &e : els) {
        size_t at = names.find(e.name + '\0');
        if (at == std::string::npos) {
            at = names.size();
            names += e.name;
            names += '\0';
        }
        offsets.push_back(uint32_t(8 + 24 * els.size() + at));
    }
    for (size_t i = 0; i < els.size(); i++) {
        const DxbcSignatureWrite &e = els[i];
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
    put_at(b, size_at, uint32_t(b->size() - body));
}

} // namespace

std::vector<uint8_t> dxbc_write_container(const std::vector<DxbcSignatureWrite> &inputs,
                                          const std::vector<DxbcSignatureWrite> &outputs,
                                          const std::vector<uint32_t> &program)
{
    std::vector<uint8_t> b;
    put(&b, tag_dxbc);
    for (int i = 0; i < 4; i++) {
        put(&b, 0); // checksum
    }
    put(&b, 1);
    put(&b, 0); // total size
    put(&b, 3); // chunks
    size_t offsets = b.size();
    for (int i = 0; i < 3; i++) {
        put(&b, 0);
    }
    put_at(&b, offsets, uint32_t(b.size()));
    signature(&b, tag_isgn, inputs);
    put_at(&b, offsets + 4, uint32_t(b.size()));
    signature(&b, tag_osgn, outputs);
    put_at(&b, offsets + 8, uint32_t(b.size()));
    put(&b, tag_shdr);
    put(&b, uint32_t(program.size() * 4));
    for (uint32_t t : program) {
        put(&b, t);
    }
    put_at(&b, 24, uint32_t(b.size()));
    dxbc_checksum(b.data(), b.size(), b.data() + 4);
    return b;
}

} // namespace zuvo_d3d
