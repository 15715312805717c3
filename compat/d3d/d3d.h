// Entry points of the Direct3D layer beyond the Direct3D ones: the reason of
// the last failed device creation, and the seam through which the draw path
// tells a buffer which bytes a submitted draw reads.
#pragma once

#include <stdint.h>

#include <string>

struct IDirect3DResource9;

namespace zuvo_d3d
{

// Why the last Direct3DCreate9 / CreateDevice / D3D11CreateDevice of this
// process failed ("" after a success).
std::string last_creation_error();
void set_creation_error(const std::string &reason);

// The draw path records that a draw submitted now reads [OFFSET,
// OFFSET+SIZE) of a Direct3D 9 vertex or index buffer, for the lock
// contract checker.  False for a resource that is not a buffer.
bool buffer9_note_draw_read(IDirect3DResource9 *buffer, uint64_t offset, uint64_t size);

} // namespace zuvo_d3d
