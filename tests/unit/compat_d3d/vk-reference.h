// The reference renderer of the Direct3D layer's pixel tests: plain Vulkan
// calls on the same lavapipe device, written independently of the layer,
// whose results the layer's must equal byte for byte.
#pragma once

#include <vulkan/vulkan.h>

#include <stdint.h>
#include <functional>
#include <vector>

// One draw of a scene: a vertex and a pixel shader's SPIR-V (as the
// layer's compiler makes it: the vertex stage in set 0, the pixel stage in
// set 1 with constant buffer 0 at binding 0, texture 0 at 16 and sampler 0
// at 144), vertices of binding 0 and instances of binding 1, into a target
// of FORMAT starting as TARGET, with Direct3D's viewport convention (y up
// in clip space, down on the target).
struct ReferenceDraw {
    const std::vector<uint32_t> *vs = nullptr, *ps = nullptr;
    VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
    uint32_t width = 0, height = 0, texel_bytes = 4;
    std::vector<uint8_t> target;
    std::vector<uint8_t> vertices, instances;
    uint32_t stride = 0, instance_stride = 0, divisor = 1;
    std::vector<VkVertexInputAttributeDescription> attributes;
    uint32_t vertex_count = 0, instance_count = 1;
    VkPipelineColorBlendAttachmentState blend = {VK_FALSE,
                                                 VK_BLEND_FACTOR_ONE,
                                                 VK_BLEND_FACTOR_ZERO,
                                                 VK_BLEND_OP_ADD,
                                                 VK_BLEND_FACTOR_ONE,
                                                 VK_BLEND_FACTOR_ZERO,
                                                 VK_BLEND_OP_ADD,
                                                 0xf};
    // Blend constants, logic operation and the rasterizer's facing and fill.
    float blend_constants[4] = {};
    VkBool32 logic_op_enable = VK_FALSE;
    VkLogicOp logic_op = VK_LOGIC_OP_COPY;
    VkCullModeFlags cull = VK_CULL_MODE_NONE;
    VkFrontFace front_face = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    VkPolygonMode polygon = VK_POLYGON_MODE_FILL;
    // A depth-stencil attachment of DEPTH_FORMAT (none when undefined),
    // cleared to DEPTH_CLEAR and STENCIL_CLEAR, under DEPTH_STENCIL (whose
    // structure type is filled in by the draw).
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    float depth_clear = 1;
    uint32_t stencil_clear = 0;
    VkPipelineDepthStencilStateCreateInfo depth_stencil = {};
    // The pixel stage's texture (tightly packed) and sampler, when TEXELS
    // is not empty; a custom border colour when BORDER is set.
    std::vector<uint8_t> texels;
    uint32_t texture_width = 0, texture_height = 0;
    VkFormat texture_format = VK_FORMAT_R8G8B8A8_UNORM;
    VkSamplerCreateInfo sampler = {};
    bool border = false;
    float border_colour[4] = {};
    // The pixel stage's constant buffer 0, when not empty.
    std::vector<uint8_t> constants;
    // A geometry stage between the two (set 2, empty) when GS is set.
    // With STREAM_BYTES, what reaches the rasterizer is also streamed from
    // byte 0 of a transform-feedback buffer of that size (by the geometry
    // stage, or by the domain stage of a tessellated draw without one).
    const std::vector<uint32_t> *gs = nullptr;
    uint32_t stream_bytes = 0;
    // Tessellation stages between the two (sets 3 and 4) when HS and DS
    // are set: the vertices are patches of PATCH_POINTS control points,
    // and the hull stage reads HULL_CONSTANTS as its constant buffer 0
    // (set 3, binding 0) when not empty.
    const std::vector<uint32_t> *hs = nullptr, *ds = nullptr;
    uint32_t patch_points = 0;
    std::vector<uint8_t> hull_constants;
    // SAMPLES above one: the draw goes to a multisampled image of that
    // many samples cleared to MS_CLEAR (and a depth attachment of as many),
    // under SAMPLE_MASK and alpha to coverage as asked, which
    // vkCmdResolveImage then resolves into the target (TARGET is its start,
    // overwritten whole).
    uint32_t samples = 1;
    VkSampleMask sample_mask = 0xffffffffu;
    VkBool32 alpha_to_coverage = VK_FALSE;
    VkClearColorValue ms_clear = {};
};

class VkReference
{
  public:
    VkReference();
    ~VkReference();
    bool ok() const { return device_ != VK_NULL_HANDLE; }

    // A WIDTH x HEIGHT image of FORMAT cleared to COLOR, read back tightly
    // packed.
    std::vector<uint8_t> clear(VkFormat format, uint32_t width, uint32_t height,
                               const VkClearColorValue &color, uint32_t texel_bytes);
    // SRC (SW x SH, tightly packed) blitted from SRC_RECT into DST (DW x DH,
    // starting as DST_BYTES) at DST_RECT with FILTER; rects are x0,y0,x1,y1.
    std::vector<uint8_t> blit(VkFormat format, uint32_t texel_bytes,
                              const std::vector<uint8_t> &src, uint32_t sw, uint32_t sh,
                              const int32_t src_rect[4], const std::vector<uint8_t> &dst_bytes,
                              uint32_t dw, uint32_t dh, const int32_t dst_rect[4], VkFilter filter);

    // SRC (SW x SH, tightly packed) copied by vkCmdCopyImage from SRC_RECT
    // (x0,y0,x1,y1) into DST (DW x DH, starting as DST_BYTES) at DST_X,
    // DST_Y, both images of FORMAT; DST after, tightly packed.
    std::vector<uint8_t> copy(VkFormat format, const std::vector<uint8_t> &src, uint32_t sw,
                              uint32_t sh, const int32_t src_rect[4],
                              const std::vector<uint8_t> &dst_bytes, uint32_t dw, uint32_t dh,
                              int32_t dst_x, int32_t dst_y);
    // The target after the draw, tightly packed.  A draw that streams
    // gives the buffer's bytes in STREAMED and, with DRAWN_BACK, the
    // target as it started drawn again from the buffer by the byte count
    // the stream left, through the vertex and pixel stages alone.
    std::vector<uint8_t> draw(const ReferenceDraw &d, std::vector<uint8_t> *streamed = nullptr,
                              std::vector<uint8_t> *drawn_back = nullptr);
    // A compute shader's SPIR-V (its UAV 0 a storage image at set 0,
    // binding 160) dispatched as GROUPS over a W x H image of FORMAT that
    // starts as IMAGE; the image after, tightly packed.
    std::vector<uint8_t> dispatch(const std::vector<uint32_t> &cs, VkFormat format, uint32_t w,
                                  uint32_t h, const std::vector<uint8_t> &image,
                                  const uint32_t groups[3]);

  private:
    // SRC (SW x SH) and DST_BYTES (DW x DH) uploaded into two images of
    // FORMAT, RECORD's commands between them, the second image read back.
    std::vector<uint8_t> between(VkFormat format, const std::vector<uint8_t> &src, uint32_t sw,
                                 uint32_t sh, const std::vector<uint8_t> &dst_bytes, uint32_t dw,
                                 uint32_t dh,
                                 const std::function<void(VkCommandBuffer, VkImage, VkImage)> &record);
    struct Image {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };
    struct HostBuffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void *data = nullptr;
    };
    Image image(VkFormat format, uint32_t w, uint32_t h,
                VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                          VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                uint32_t samples = 1);
    HostBuffer buffer(VkDeviceSize size,
                      VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                                 VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    void destroy(Image &i);
    VkShaderModule module(const std::vector<uint32_t> &code);
    VkImageView view_2d(VkImage image, VkFormat format);
    // A set layout of N BINDINGS, and one set of LAYOUT from *POOL (made
    // here for it).
    VkDescriptorSetLayout set_layout(const VkDescriptorSetLayoutBinding *bindings, uint32_t n);
    VkDescriptorSet one_set(VkDescriptorSetLayout layout, VkDescriptorPool *pool);
    void destroy(HostBuffer &b);
    uint32_t memory_type(uint32_t bits, VkMemoryPropertyFlags want);
    VkCommandBuffer begin();
    void submit(VkCommandBuffer cb);
    void to_general(VkCommandBuffer cb, VkImage image);

    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    VkCommandPool pool_ = VK_NULL_HANDLE;
};
