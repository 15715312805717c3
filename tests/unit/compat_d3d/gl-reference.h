// Plain OpenGL on Mesa's software rasterizer (llvmpipe), through EGL
// without a surface, as an independent reference for the renderer's
// pixel operations. libEGL is opened at run time, so the tests link
// nothing of OpenGL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gl_reference
{

// glBlitFramebuffer of a SRC_W x SRC_H picture (B, G, R, A rows, tightly
// packed) onto the whole of a DST_W x DST_H one with GL_NEAREST or
// GL_LINEAR; the result in the same layout. False with WHY when no
// OpenGL context can be made.
bool blit(const std::vector<uint8_t> &source, uint32_t src_w, uint32_t src_h, uint32_t dst_w,
          uint32_t dst_h, bool linear, std::vector<uint8_t> *out, std::string *why);

// The same into an sRGB-encoded picture with GL_FRAMEBUFFER_SRGB on: the
// linear source comes out encoded by the sRGB curve.
bool blit_srgb(const std::vector<uint8_t> &source, uint32_t src_w, uint32_t src_h, uint32_t dst_w,
               uint32_t dst_h, bool linear, std::vector<uint8_t> *out, std::string *why);

// A W x H picture (B, G, R, A rows) cleared to the D3DCOLOR-style COLOR
// (0xAARRGGBB) inside each scissor rectangle {x, y, width, height} with
// glClear; the result in the same layout.
struct Box {
    int32_t x, y, width, height;
};
bool clear_boxes(const std::vector<uint8_t> &initial, uint32_t w, uint32_t h,
                 const std::vector<Box> &boxes, uint32_t color, std::vector<uint8_t> *out,
                 std::string *why);

// The GL_SAMPLES_PASSED count of a rectangle with the corners (X0, Y0)
// and (X1, Y1) in normalized device coordinates, drawn as two triangles
// into a W x H target without depth test.
bool samples_passed(uint32_t w, uint32_t h, float x0, float y0, float x1, float y1, uint64_t *count,
                    std::string *why);

// GL_PRIMITIVES_GENERATED and GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN of
// TRIANGLES triangles streamed by a vertex shader into a buffer that holds
// them all, with rasterization off.
bool transform_feedback(uint32_t triangles, uint64_t *generated, uint64_t *written,
                        std::string *why);

// The GL_RENDERER string of the context the reference uses ("" before).
std::string renderer();

// An entry point of the reference's context (made current on first use),
// for references of their own; null with WHY when there is no context.
void *entry_point(const char *name, std::string *why);
// Fills *SLOT with the entry point NAME (null and WHY when there is none);
// true when it was found.
template <typename Fn> bool load_entry(Fn *slot, const char *name, std::string *why)
{
    *slot = reinterpret_cast<Fn>(entry_point(name, why));
    return *slot != nullptr;
}

} // namespace gl_reference
