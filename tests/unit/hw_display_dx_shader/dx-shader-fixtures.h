// Guest-style shader streams, hand assembled as a guest driver writes them.
#pragma once

#include "hw_display_dx_shader/dx-shader-asm.h"

namespace dxs
{

struct Fixture {
    const char *name;
    Tokens tokens;
};

// Every fixture the parser, the container builder and the peers accept.
const std::vector<Fixture> &fixtures();

// Pieces the tests reuse.
Tokens vendor_divide(uint32_t length_pad = 0);
Tokens ps_targets_and_depth();

} // namespace dxs
