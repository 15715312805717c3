// Plain Vulkan reference renderings for the Direct3D layer's tests.
#include "vk-reference.h"

#include <string.h>

VkReference::VkReference()
{
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ii.pApplicationInfo = &app;
    if (vkCreateInstance(&ii, nullptr, &instance_) != VK_SUCCESS) {
        instance_ = VK_NULL_HANDLE;
        return;
    }
    uint32_t n = 1;
    if (vkEnumeratePhysicalDevices(instance_, &n, &physical_) < 0 || n == 0) {
        return;
    }
    float prio = 1;
    VkDeviceQueueCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qi.queueFamilyIndex = 0;
    qi.queueCount = 1;
    qi.pQueuePriorities = &prio;
    VkDeviceCreateInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    if (vkCreateDevice(physical_, &di, nullptr, &device_) != VK_SUCCESS) {
        device_ = VK_NULL_HANDLE;
        return;
    }
    vkGetDeviceQueue(device_, 0, 0, &queue_);
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    vkCreateCommandPool(device_, &pi, nullptr, &pool_);
}

VkReference::~VkReference()
{
    if (device_) {
        vkDestroyCommandPool(device_, pool_, nullptr);
        vkDestroyDevice(device_, nullptr);
    }
    if (instance_) {
        vkDestroyInstance(instance_, nullptr);
    }
}

uint32_t VkReference::memory_type(uint32_t bits, VkMemoryPropertyFlags want)
{
    VkPhysicalDeviceMemoryProperties p;
    vkGetPhysicalDeviceMemoryProperties(physical_, &p);
    for (uint32_t i = 0; i < p.memoryTypeCount; i++) {
        if ((bits & (1u << i)) && (p.memoryTypes[i].propertyFlags & want) == want) {
            return i;
        }
    }
    return 0;
}

VkReference::Image VkReference::image(VkFormat format, uint32_t w, uint32_t h)
{
    Image i;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {w, h, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    vkCreateImage(device_, &info, nullptr, &i.image);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device_, i.image, &req);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = memory_type(req.memoryTypeBits, 0);
    vkAllocateMemory(device_, &ai, nullptr, &i.memory);
    vkBindImageMemory(device_, i.image, i.memory, 0);
    return i;
}

VkReference::HostBuffer VkReference::buffer(VkDeviceSize size)
{
    HostBuffer b;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    vkCreateBuffer(device_, &info, nullptr, &b.buffer);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device_, b.buffer, &req);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    vkAllocateMemory(device_, &ai, nullptr, &b.memory);
    vkBindBufferMemory(device_, b.buffer, b.memory, 0);
    vkMapMemory(device_, b.memory, 0, VK_WHOLE_SIZE, 0, &b.data);
    return b;
}

void VkReference::destroy(Image &i)
{
    vkDestroyImage(device_, i.image, nullptr);
    vkFreeMemory(device_, i.memory, nullptr);
}

void VkReference::destroy(HostBuffer &b)
{
    vkDestroyBuffer(device_, b.buffer, nullptr);
    vkFreeMemory(device_, b.memory, nullptr);
}

VkCommandBuffer VkReference::begin()
{
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = pool_;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb;
    vkAllocateCommandBuffers(device_, &ai, &cb);
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cb, &bi);
    return cb;
}

void VkReference::submit(VkCommandBuffer cb)
{
    vkEndCommandBuffer(cb);
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    vkQueueSubmit(queue_, 1, &si, VK_NULL_HANDLE);
    vkQueueWaitIdle(queue_);
    vkFreeCommandBuffers(device_, pool_, 1, &cb);
}

void VkReference::to_general(VkCommandBuffer cb, VkImage image)
{
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &b);
}

namespace
{

void all_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier m{};
    m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    m.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    m.dstAccessMask =
        VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &m,
                         0, nullptr, 0, nullptr);
}

VkBufferImageCopy region(uint32_t w, uint32_t h)
{
    VkBufferImageCopy r{};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    return r;
}

} // namespace

std::vector<uint8_t> VkReference::clear(VkFormat format, uint32_t w, uint32_t h,
                                        const VkClearColorValue &color, uint32_t texel_bytes)
{
    Image img = image(format, w, h);
    HostBuffer buf = buffer(VkDeviceSize(w) * h * texel_bytes);
    VkCommandBuffer cb = begin();
    to_general(cb, img.image);
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, img.image, VK_IMAGE_LAYOUT_GENERAL, &color, 1, &range);
    all_barrier(cb);
    VkBufferImageCopy r = region(w, h);
    vkCmdCopyImageToBuffer(cb, img.image, VK_IMAGE_LAYOUT_GENERAL, buf.buffer, 1, &r);
    all_barrier(cb);
    submit(cb);
    std::vector<uint8_t> out(size_t(w) * h * texel_bytes);
    memcpy(out.data(), buf.data, out.size());
    destroy(buf);
    destroy(img);
    return out;
}

std::vector<uint8_t> VkReference::blit(VkFormat format, uint32_t texel_bytes,
                                       const std::vector<uint8_t> &src, uint32_t sw, uint32_t sh,
                                       const int32_t sr[4], const std::vector<uint8_t> &dst_bytes,
                                       uint32_t dw, uint32_t dh, const int32_t dr[4],
                                       VkFilter filter)
{
    Image s = image(format, sw, sh), d = image(format, dw, dh);
    HostBuffer sb = buffer(src.size()), db = buffer(dst_bytes.size());
    memcpy(sb.data, src.data(), src.size());
    memcpy(db.data, dst_bytes.data(), dst_bytes.size());
    VkCommandBuffer cb = begin();
    to_general(cb, s.image);
    to_general(cb, d.image);
    VkBufferImageCopy rs = region(sw, sh), rd = region(dw, dh);
    vkCmdCopyBufferToImage(cb, sb.buffer, s.image, VK_IMAGE_LAYOUT_GENERAL, 1, &rs);
    vkCmdCopyBufferToImage(cb, db.buffer, d.image, VK_IMAGE_LAYOUT_GENERAL, 1, &rd);
    all_barrier(cb);
    VkImageBlit b{};
    b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[0] = {sr[0], sr[1], 0};
    b.srcOffsets[1] = {sr[2], sr[3], 1};
    b.dstOffsets[0] = {dr[0], dr[1], 0};
    b.dstOffsets[1] = {dr[2], dr[3], 1};
    vkCmdBlitImage(cb, s.image, VK_IMAGE_LAYOUT_GENERAL, d.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                   filter);
    all_barrier(cb);
    vkCmdCopyImageToBuffer(cb, d.image, VK_IMAGE_LAYOUT_GENERAL, db.buffer, 1, &rd);
    all_barrier(cb);
    submit(cb);
    std::vector<uint8_t> out(dst_bytes.size());
    memcpy(out.data(), db.data, out.size());
    (void)texel_bytes;
    destroy(sb);
    destroy(db);
    destroy(s);
    destroy(d);
    return out;
}
