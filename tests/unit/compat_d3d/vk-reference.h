// The reference renderer of the Direct3D layer's pixel tests: plain Vulkan
// calls on the same lavapipe device, written independently of the layer,
// whose results the layer's must equal byte for byte.
#pragma once

#include <vulkan/vulkan.h>

#include <stdint.h>
#include <vector>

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

  private:
    struct Image {
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };
    struct HostBuffer {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void *data = nullptr;
    };
    Image image(VkFormat format, uint32_t w, uint32_t h);
    HostBuffer buffer(VkDeviceSize size);
    void destroy(Image &i);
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
