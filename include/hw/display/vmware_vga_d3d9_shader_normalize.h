// Rewriting legacy guest shader token streams (shader model 1.x to 3.0) into
// the form a Direct3D 9 runtime accepts: version 1.0 raised to 1.1, vertex
// inputs read without a dcl declared from the context's vertex layout,
// 1.x length fields cleared, and the operand encodings older runtimes took
// made explicit. Pure functions; the guest stream is read strictly within
// its length and nothing is written past the output buffer.
#pragma once

#include "util/osdep.h"

#include "hw/display/vmware_vga_d3d9_plan.h"
#include "hw/display/vmware_vga_renderer.h"

#include <cstdint>
#include <cstdio>

// The number of parameter tokens of the instruction at POS (INST is its
// token): the length field above shader model 1, else counted from the
// tokens with bit 31 set, stopping at the end of the stream.
uint32_t vmsvga3d_d3d9_shader_inst_params(const uint32_t *src, uint32_t src_dwords, uint32_t pos,
                                          uint32_t major, uint32_t inst);

// True when a rewritten stream differing from SRC was written to DST
// (OUT_DWORDS words); false for a malformed stream, one whose rewrite does
// not fit DST_CAPACITY, or one that needs no rewrite. Callers size DST at
// SRC_DWORDS + 64.
bool vmsvga3d_d3d9_normalize_legacy_shader_bytecode(VMSVGA3DD3D9ShaderStage stage,
                                                    const uint32_t *src, uint32_t src_dwords,
                                                    const SVGA3dVertexDecl *vertex_decls,
                                                    uint32_t vertex_decl_count, uint32_t *dst,
                                                    uint32_t dst_capacity, uint32_t *out_dwords);

// Dumps at most MAX_WORDS words, eight per line, to standard error (to OUT
// for the second form), then how many were left out.
void vmsvga3d_dxvk_trace_shader_bytecode(const char *label, const uint32_t *words, uint32_t count,
                                         uint32_t max_words);
void vmsvga3d_dxvk_trace_shader_bytecode_to(FILE *out, const char *label, const uint32_t *words,
                                            uint32_t count, uint32_t max_words);
