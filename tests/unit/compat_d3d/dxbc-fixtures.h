// Hand-assembled SM4/SM5 programs that the layer must accept and compile.
#pragma once

#include <stdint.h>

#include <vector>

#include "compat/d3d/dxbc-validate.h"

struct DxbcFixture {
    const char *name;
    zuvo_d3d::ShaderStage stage;
    std::vector<uint8_t> dxbc;
};
const std::vector<DxbcFixture> &dxbc_fixtures();
const DxbcFixture &dxbc_fixture(const char *name);
// vkd3d-shader's SPIR-V of container C, without the layer's validator (for
// containers known to be well formed apart from what is measured): false
// when the compiler refuses it.
bool vkd3d_compile_unchecked(const std::vector<uint8_t> &c, std::vector<uint32_t> *spirv);
// The SPIR-V the layer's shader compiler makes of fixture NAME as STAGE.
bool dxbc_fixture_spirv(const char *name, zuvo_d3d::ShaderStage stage, std::vector<uint32_t> *out);
