// Writing a DXBC container: input and output signature chunks and an SM4
// program chunk, sealed with the container checksum.  The layer writes
// the programs it up-converts from Direct3D 9 this way.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zuvo_d3d
{

struct DxbcSignatureWrite {
    std::string name;
    uint32_t semantic_index, system_value, component_type, reg;
    uint8_t mask, rw_mask;
};

// ISGN, OSGN, then SHDR holding PROGRAM (version and length tokens first).
std::vector<uint8_t> dxbc_write_container(const std::vector<DxbcSignatureWrite> &inputs,
                                          const std::vector<DxbcSignatureWrite> &outputs,
                                          const std::vector<uint32_t> &program);

} // namespace zuvo_d3d
