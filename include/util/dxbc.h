// DXBC containers: the checksum (MD5 with its own final padding) and the
// writer of a container of signature chunks and one SM4/SM5 program chunk.
// The SVGA DX shader path and the Direct3D layer both write containers
// through this code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace zuvo_dxbc
{

// No container grows beyond this.
constexpr uint32_t max_container_size = 0x1000000;

constexpr uint32_t tag_dxbc = 0x43425844, tag_isgn = 0x4E475349, tag_osgn = 0x4E47534F,
                   tag_pcsg = 0x47534350, tag_shdr = 0x52444853;

// One element of a signature chunk.  Equal names are stored once.
struct Element {
    const char *name;
    uint32_t semantic_index, system_value, component_type, reg;
    uint8_t mask, rw_mask;
};

struct Signature {
    const Element *elements = nullptr;
    size_t count = 0;
};

// The MD5 compression function over one 64-byte block.
void md5_transform(uint32_t state[4], const uint8_t block[64]);

// The container checksum over bytes 20 to SIZE - 1 of DATA (SIZE >= 20).
void checksum(const uint8_t *data, size_t size, uint8_t out[16]);

// Writes ISGN, OSGN, PCSG when WITH_PATCH, then SHDR holding the PROGRAM
// tokens (version and length tokens first), sealed with the checksum.
// Refuses (false, OUT empty) a container that would exceed
// max_container_size.
bool write_container(const Signature &inputs, const Signature &outputs, const Signature *patch,
                     const uint32_t *program, size_t program_tokens, std::vector<uint8_t> *out);

} // namespace zuvo_dxbc
