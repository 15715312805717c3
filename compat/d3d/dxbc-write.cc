// The DXBC container writer (see dxbc-write.h).
#include "compat/d3d/dxbc-write.h"

#include "util/dxbc.h"

namespace zuvo_d3d
{

// Repacks both signature lists into the element type that zuvo_dxbc uses, then passes them with
// the program tokens to its container writer, which fills the returned vector. The token vector
// goes through as it is, so it must already begin with its version and length tokens.
std::vector<uint8_t> dxbc_write_container(const std::vector<DxbcSignatureWrite> &inputs,
                                          const std::vector<DxbcSignatureWrite> &outputs,
                                          const std::vector<uint32_t> &program)
{
    // Takes the list by reference so that c_str points into the caller's strings, which outlive
    // the write below.
    auto elements = [](const std::vector<DxbcSignatureWrite> &els) {
        std::vector<zuvo_dxbc::Element> v;
        for (const DxbcSignatureWrite &e : els) {
            v.push_back({e.name.c_str(), e.semantic_index, e.system_value, e.component_type, e.reg,
                         e.mask, e.rw_mask});
        }
        return v;
    };
    std::vector<zuvo_dxbc::Element> in = elements(inputs), out = elements(outputs);
    std::vector<uint8_t> b;
    zuvo_dxbc::write_container({in.data(), in.size()}, {out.data(), out.size()}, nullptr,
                               program.data(), program.size(), &b);
    return b;
}

} // namespace zuvo_d3d
