// Plain Vulkan reference renderings for the Direct3D layer's tests.
#include "vk-reference.h"

#include <algorithm>

#include <string.h>

// Renders small jobs with plain Vulkan and hands the resulting pixels back as bytes: clears,
// blits, copies, graphics draws and compute dispatches. The constructor sets up one instance,
// device, queue and command pool, which the other methods share, so the rendering calls need a
// construction that got as far as the device. A job creates its images and mapped buffers, records
// one command buffer between begin() and submit(), and reads the mapped bytes once submit() has
// waited for the queue. Images are moved to the GENERAL layout first and stay there, so later
// steps need only memory barriers. Whatever a job creates it destroys before it returns.
VkReference::VkReference()
{
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ii{};
    ii.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ii.pApplicationInfo = &app;
    if (vkCreateInstance(&ii, nullptr, &instance_) != VK_SUCCESS) {
        // The handle is reset because a failed creation leaves its value unspecified, and the
        // destructor tests it to decide what to destroy.
        instance_ = VK_NULL_HANDLE;
        return;
    }
    uint32_t n = 1;
    // With n set to 1 a machine with several devices returns VK_INCOMPLETE, which is positive and
    // so no error here; the first device listed is used. Only negative results, or no device at
    // all, end the setup.
    if (vkEnumeratePhysicalDevices(instance_, &n, &physical_) < 0 || n == 0) {
        return;
    }
    float prio = 1;
    VkDeviceQueueCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qi.queueFamilyIndex = 0;
    qi.queueCount = 1;
    qi.pQueuePriorities = &prio;
    // Draws need dynamic rendering, instance divisors, mirror-once
    // addressing and custom border colours.
    VkPhysicalDeviceCustomBorderColorFeaturesEXT border{};
    // This feature covers custom border colours that come with a format; the variant without a
    // format is not requested, which is why draw() fills in border.format.
    border.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT;
    border.customBorderColors = VK_TRUE;
    VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor{};
    divisor.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT;
    divisor.pNext = &border;
    divisor.vertexAttributeInstanceRateDivisor = VK_TRUE;
    // The feature structs form one chain: v12, v13, xfb, divisor, border. Unlike the core features
    // below, which are copied from what the device reports, these are asked for outright, so a
    // device that lacks one fails vkCreateDevice and device_ stays null.
    VkPhysicalDeviceTransformFeedbackFeaturesEXT xfb{};
    xfb.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT;
    xfb.pNext = &divisor;
    xfb.transformFeedback = VK_TRUE;
    VkPhysicalDeviceVulkan13Features v13{};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    v13.pNext = &xfb;
    v13.dynamicRendering = VK_TRUE;
    VkPhysicalDeviceVulkan12Features v12{};
    v12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    v12.pNext = &v13;
    v12.samplerMirrorClampToEdge = VK_TRUE;
    const char *extensions[] = {VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME,
                                VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME,
                                VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME};
    // Wireframe fill, anisotropic filtering and logic operations where the
    // device has them.
    VkPhysicalDeviceFeatures have{}, core{};
    vkGetPhysicalDeviceFeatures(physical_, &have);
    // Asking for an unsupported feature makes device creation fail, so each optional one is passed
    // on just as the device reports it. A draw that uses one still depends on the device having
    // it.
    core.fillModeNonSolid = have.fillModeNonSolid;
    core.samplerAnisotropy = have.samplerAnisotropy;
    core.logicOp = have.logicOp;
    // Geometry shaders and streaming to buffers.
    core.geometryShader = have.geometryShader;
    // Tessellation (points of one pixel: no point size from its stages).
    core.tessellationShader = have.tessellationShader;
    VkDeviceCreateInfo di{};
    di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    // The 1.2 struct heads the chain; core features go through pEnabledFeatures instead, which is
    // allowed as long as no VkPhysicalDeviceFeatures2 is in the chain.
    di.pNext = &v12;
    di.pEnabledFeatures = &core;
    di.enabledExtensionCount = 3;
    di.ppEnabledExtensionNames = extensions;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    if (vkCreateDevice(physical_, &di, nullptr, &device_) != VK_SUCCESS) {
        device_ = VK_NULL_HANDLE;
        return;
    }
    vkGetDeviceQueue(device_, 0, 0, &queue_);
    // queueFamilyIndex stays 0 from the empty initialiser. It has to match the family of queue_,
    // or command buffers from this pool could not be submitted there.
    VkCommandPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    vkCreateCommandPool(device_, &pi, nullptr, &pool_);
}

// Destroys in reverse order of creation: pool, device, instance. The null tests let it run after a
// constructor that returned early. No wait is needed, since submit() has already idled the queue
// after each job.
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

// Finds the first memory type that the resource allows (bit i of bits set) and that has all the
// wanted flags. With bits 0b0110, type 0 is skipped; if type 1 lacks a wanted flag and type 2 has
// them all, the result is 2. With want 0 the first allowed type wins. When nothing matches the
// result is 0, the same as a match at index 0.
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

// Makes a 2D image with one mip level and one layer, and memory of its own bound at offset 0. It
// starts in the UNDEFINED layout, so a barrier to GENERAL has to come before its first use. The
// caller owns the result and gives it back through destroy().
VkReference::Image VkReference::image(VkFormat format, uint32_t w, uint32_t h,
                                      VkImageUsageFlags usage, uint32_t samples)
{
    Image i;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {w, h, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VkSampleCountFlagBits(samples);
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    vkCreateImage(device_, &info, nullptr, &i.image);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device_, i.image, &req);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    // No property flags are asked for, because the host does not map image memory; texels go in
    // and out through a HostBuffer.
    ai.memoryTypeIndex = memory_type(req.memoryTypeBits, 0);
    vkAllocateMemory(device_, &ai, nullptr, &i.memory);
    vkBindImageMemory(device_, i.image, i.memory, 0);
    return i;
}

// Makes a buffer that the host can write and read directly through data, which stays mapped until
// destroy() frees the memory. The contents are not initialised here.
VkReference::HostBuffer VkReference::buffer(VkDeviceSize size, VkBufferUsageFlags usage)
{
    HostBuffer b;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // Vulkan forbids buffers of size 0. An empty input therefore gets 4 bytes, which lets draw()
    // create and destroy its buffers without a special case for absent data.
    info.size = size ? size : 4;
    info.usage = usage;
    vkCreateBuffer(device_, &info, nullptr, &b.buffer);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device_, b.buffer, &req);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    // Host-coherent memory needs no explicit flush or invalidate around the memcpy calls; the
    // barriers and the wait in submit() are enough.
    ai.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                             VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    vkAllocateMemory(device_, &ai, nullptr, &b.memory);
    vkBindBufferMemory(device_, b.buffer, b.memory, 0);
    vkMapMemory(device_, b.memory, 0, VK_WHOLE_SIZE, 0, &b.data);
    return b;
}

// The image goes before the memory bound to it. Call this after submit(), when the GPU no longer
// uses either.
void VkReference::destroy(Image &i)
{
    vkDestroyImage(device_, i.image, nullptr);
    vkFreeMemory(device_, i.memory, nullptr);
}

void VkReference::destroy(HostBuffer &b)
{
    vkDestroyBuffer(device_, b.buffer, nullptr);
    // Freeing the memory also ends its mapping, so data must not be used after this.
    vkFreeMemory(device_, b.memory, nullptr);
}

// Allocates a primary command buffer and starts recording. Each one is meant for a single
// submit(), which ends and frees it.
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

// Ends, runs and frees the command buffer, and blocks until the queue is idle. On return the
// mapped buffers hold the results and the job's objects can be destroyed, with no fence to keep
// track of.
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

// Moves a one-level, one-layer colour image to GENERAL, the layout that the copies, attachments
// and shader accesses here all use. Depth images need other aspects, so draw() writes its own
// barrier for them.
void VkReference::to_general(VkCommandBuffer cb, VkImage image)
{
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // UNDEFINED as the old layout lets the driver drop the contents, so this has to come before an
    // image is filled, not after.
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

// A full memory barrier between two steps: what earlier commands wrote becomes visible to later
// ones and to the host. It is coarse on purpose of simplicity of use: it names no image, because
// layouts no longer change after to_general().
void all_barrier(VkCommandBuffer cb)
{
    VkMemoryBarrier m{};
    m.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    m.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    // The host read bit, with the host stage below, is what makes a copy into a mapped buffer
    // visible to the memcpy that follows submit().
    m.dstAccessMask =
        VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &m,
                         0, nullptr, 0, nullptr);
}

// Describes a copy of a whole image from its origin. Row length and image height stay 0, which
// means tightly packed rows: a 4 by 2 image with 4-byte texels takes 32 bytes, 16 per row, with no
// padding.
VkBufferImageCopy region(uint32_t w, uint32_t h)
{
    VkBufferImageCopy r{};
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {w, h, 1};
    return r;
}

} // namespace

// Clears a fresh image and returns its texels, tightly packed. texel_bytes has to be the texel
// size of the format, since it sizes both the readback buffer and the result: 4 by 2 at 4 bytes
// gives 32.
std::vector<uint8_t> VkReference::clear(VkFormat format, uint32_t w, uint32_t h,
                                        const VkClearColorValue &color, uint32_t texel_bytes)
{
    Image img = image(format, w, h);
    HostBuffer buf = buffer(VkDeviceSize(w) * h * texel_bytes);
    VkCommandBuffer cb = begin();
    to_general(cb, img.image);
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, img.image, VK_IMAGE_LAYOUT_GENERAL, &color, 1, &range);
    // Without this barrier the copy could read the image before the clear has been written.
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

// The common frame of blit() and copy(): fills a source and a destination image, lets record add
// its command, and returns the whole destination. Texels outside the written rectangle therefore
// come back as they were in dst_bytes. Both byte vectors must hold their images tightly packed, as
// region() describes them.
std::vector<uint8_t> VkReference::between(
    VkFormat format, const std::vector<uint8_t> &src, uint32_t sw, uint32_t sh,
    const std::vector<uint8_t> &dst_bytes, uint32_t dw, uint32_t dh,
    const std::function<void(VkCommandBuffer, VkImage, VkImage)> &record)
{
    Image s = image(format, sw, sh), d = image(format, dw, dh);
    // db serves twice: it uploads the destination's first contents and later receives the final
    // ones.
    HostBuffer sb = buffer(src.size()), db = buffer(dst_bytes.size());
    memcpy(sb.data, src.data(), src.size());
    memcpy(db.data, dst_bytes.data(), dst_bytes.size());
    VkCommandBuffer cb = begin();
    to_general(cb, s.image);
    to_general(cb, d.image);
    VkBufferImageCopy rs = region(sw, sh), rd = region(dw, dh);
    vkCmdCopyBufferToImage(cb, sb.buffer, s.image, VK_IMAGE_LAYOUT_GENERAL, 1, &rs);
    vkCmdCopyBufferToImage(cb, db.buffer, d.image, VK_IMAGE_LAYOUT_GENERAL, 1, &rd);
    // Both uploads have to finish before record reads the source and writes over the destination.
    all_barrier(cb);
    // Both images are in GENERAL at this point, and the callback has to leave them there for the
    // readback below.
    record(cb, s.image, d.image);
    all_barrier(cb);
    vkCmdCopyImageToBuffer(cb, d.image, VK_IMAGE_LAYOUT_GENERAL, db.buffer, 1, &rd);
    all_barrier(cb);
    submit(cb);
    std::vector<uint8_t> out(dst_bytes.size());
    memcpy(out.data(), db.data, out.size());
    destroy(sb);
    destroy(db);
    destroy(s);
    destroy(d);
    return out;
}

// Scales between two rectangles given as corner pairs: x and y of the first corner, then of the
// second. From {0, 0, 4, 4} to {0, 0, 8, 8} each source texel covers two by two. Vulkan mirrors
// the image when the corners of one rectangle are swapped on an axis.
std::vector<uint8_t> VkReference::blit(VkFormat format, uint32_t texel_bytes,
                                       const std::vector<uint8_t> &src, uint32_t sw, uint32_t sh,
                                       const int32_t sr[4], const std::vector<uint8_t> &dst_bytes,
                                       uint32_t dw, uint32_t dh, const int32_t dr[4],
                                       VkFilter filter)
{
    (void)texel_bytes;
    return between(format, src, sw, sh, dst_bytes, dw, dh, [&](VkCommandBuffer cb, VkImage s,
                                                               VkImage d) {
        VkImageBlit b{};
        b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        b.srcOffsets[0] = {sr[0], sr[1], 0};
        // The z offsets run from 0 to 1 because a 2D image is one slice deep.
        b.srcOffsets[1] = {sr[2], sr[3], 1};
        b.dstOffsets[0] = {dr[0], dr[1], 0};
        b.dstOffsets[1] = {dr[2], dr[3], 1};
        vkCmdBlitImage(cb, s, VK_IMAGE_LAYOUT_GENERAL, d, VK_IMAGE_LAYOUT_GENERAL, 1, &b, filter);
    });
}

// Copies a rectangle texel for texel, with no scaling or filtering, to a position in the
// destination.
std::vector<uint8_t> VkReference::copy(VkFormat format, const std::vector<uint8_t> &src,
                                       uint32_t sw, uint32_t sh, const int32_t sr[4],
                                       const std::vector<uint8_t> &dst_bytes, uint32_t dw,
                                       uint32_t dh, int32_t dst_x, int32_t dst_y)
{
    return between(format, src, sw, sh, dst_bytes, dw, dh, [&](VkCommandBuffer cb, VkImage s,
                                                               VkImage d) {
        VkImageCopy c{};
        c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.srcOffset = {sr[0], sr[1], 0};
        c.dstOffset = {dst_x, dst_y, 0};
        // The second corner is exclusive: sr of {1, 1, 3, 4} gives an extent of 2 by 3. It must
        // not lie before the first, as a negative difference would turn into a huge unsigned
        // extent.
        c.extent = {uint32_t(sr[2] - sr[0]), uint32_t(sr[3] - sr[1]), 1};
        vkCmdCopyImage(cb, s, VK_IMAGE_LAYOUT_GENERAL, d, VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    });
}

// Wraps SPIR-V words in a shader module that the caller destroys. codeSize counts bytes, hence the
// factor 4. The result is null when creation fails.
VkShaderModule VkReference::module(const std::vector<uint32_t> &code)
{
    VkShaderModuleCreateInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    mi.codeSize = code.size() * 4;
    mi.pCode = code.data();
    VkShaderModule m = VK_NULL_HANDLE;
    vkCreateShaderModule(device_, &mi, nullptr, &m);
    return m;
}

// Views the one level and layer of a colour image. The colour aspect is fixed, so draw() builds
// the view of its depth image itself.
VkImageView VkReference::view_2d(VkImage image, VkFormat format)
{
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    vkCreateImageView(device_, &vi, nullptr, &view);
    return view;
}

// With n of 0 this gives a valid empty layout. draw() uses such layouts to fill set numbers that
// hold nothing, so that the sets after them keep their index.
VkDescriptorSetLayout VkReference::set_layout(const VkDescriptorSetLayoutBinding *bindings,
                                              uint32_t n)
{
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = n;
    li.pBindings = bindings;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    vkCreateDescriptorSetLayout(device_, &li, nullptr, &l);
    return l;
}

// Allocates one set from a new pool of its own. The pool goes back to the caller, and destroying
// it also frees the set.
VkDescriptorSet VkReference::one_set(VkDescriptorSetLayout layout, VkDescriptorPool *pool)
{
    // One descriptor of each type covers every layout passed in: uniform buffer, image and sampler
    // for the pixel stage, a uniform buffer for the hull stage, a storage image for compute. A
    // layout with a new type or a second descriptor of one type needs this table extended.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, 1},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}};
    VkDescriptorPoolCreateInfo dpi{};
    dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    dpi.maxSets = 1;
    dpi.poolSizeCount = 4;
    dpi.pPoolSizes = sizes;
    vkCreateDescriptorPool(device_, &dpi, nullptr, pool);
    VkDescriptorSetAllocateInfo dai{};
    dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    dai.descriptorPool = *pool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    vkAllocateDescriptorSets(device_, &dai, &set);
    return set;
}

// Draws once over d.target and returns the target's bytes. streamed, if given, receives what
// transform feedback captured, and drawn_back the target after those captured vertices are drawn
// over the original contents. Objects are built first, then a single command buffer does the whole
// job, and results are read after submit(). vs and ps must be set, while the other stages are
// optional.
std::vector<uint8_t> VkReference::draw(const ReferenceDraw &d, std::vector<uint8_t> *streamed,
                                       std::vector<uint8_t> *drawn_back)
{
    const VkImageUsageFlags transfer =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    Image target =
        image(d.format, d.width, d.height, transfer | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    // With more than one sample the draw goes to ms_target and is then resolved into target,
    // because an image with several samples cannot be copied to a buffer.
    const bool multisampled = d.samples > 1;
    Image ms_target = multisampled
                          ? image(d.format, d.width, d.height,
                                  transfer | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, d.samples)
                          : Image{};
    HostBuffer target_bytes = buffer(d.target.size());
    if (!d.target.empty()) {
        memcpy(target_bytes.data, d.target.data(), d.target.size());
    }
    HostBuffer vb = buffer(d.vertices.size(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    if (!d.vertices.empty()) {
        memcpy(vb.data, d.vertices.data(), d.vertices.size());
    }
    HostBuffer ib = buffer(d.instances.size(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    if (!d.instances.empty()) {
        memcpy(ib.data, d.instances.data(), d.instances.size());
    }
    HostBuffer cbuf = buffer(d.constants.size(), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    if (!d.constants.empty()) {
        memcpy(cbuf.data, d.constants.data(), d.constants.size());
    }
    // Texels being present is what turns on the texture, its sampler, and their layout bindings
    // and descriptor writes. These have to go together, so they all test this one flag.
    const bool textured = !d.texels.empty();
    Image tex = textured ? image(d.texture_format, d.texture_width, d.texture_height,
                                 transfer | VK_IMAGE_USAGE_SAMPLED_BIT)
                         : Image{};
    HostBuffer texel_bytes = buffer(d.texels.size());
    if (!d.texels.empty()) {
        memcpy(texel_bytes.data, d.texels.data(), d.texels.size());
    }

    VkShaderModule vsm = module(*d.vs), psm = module(*d.ps);
    VkShaderModule gsm = d.gs ? module(*d.gs) : VK_NULL_HANDLE;
    // Tessellation needs both stages; if only one of hs and ds is given, neither is used.
    const bool tessellated = d.hs && d.ds;
    VkShaderModule hsm = tessellated ? module(*d.hs) : VK_NULL_HANDLE;
    VkShaderModule dsm = tessellated ? module(*d.ds) : VK_NULL_HANDLE;
    HostBuffer hull_cbuf = buffer(d.hull_constants.size(), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    if (!d.hull_constants.empty()) {
        memcpy(hull_cbuf.data, d.hull_constants.data(), d.hull_constants.size());
    }
    // Capture needs a geometry or tessellation stage and a non-zero size. Otherwise the buffers
    // below are still made, 4 bytes long, but not bound for capture.
    const bool streams = (d.gs || tessellated) && d.stream_bytes;
    // The streamed vertices, and the count of their bytes.
    HostBuffer so =
        buffer(streams ? d.stream_bytes : 4, VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT |
                                                 VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    HostBuffer so_count = buffer(4, VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_COUNTER_BUFFER_BIT_EXT |
                                        VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT);
    // Zeroed so that the part of the buffer the capture does not reach reads back as zeros.
    memset(so.data, 0, streams ? d.stream_bytes : 4);
    memset(so_count.data, 0, 4);
    // A second copy of the starting target is needed because target_bytes is overwritten by the
    // first readback. This buffer restores the target for the second draw and then takes that
    // draw's result.
    HostBuffer reset_bytes = buffer(d.target.size());
    if (!d.target.empty()) {
        memcpy(reset_bytes.data, d.target.data(), d.target.size());
    }
    // Set 0 empty (the vertex stage reads nothing), set 1 the pixel stage's,
    // set 2 (the geometry stage's) empty.
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    if (!d.constants.empty()) {
        bindings.push_back(
            {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
    }
    // The binding numbers have to agree with the descriptor writes further down and with the pixel
    // program.
    if (textured) {
        bindings.push_back(
            {16, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
        bindings.push_back(
            {144, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr});
    }
    // With tessellation set 3 holds the hull stage's constant buffer 0 and
    // set 4 (the domain stage's) is empty.
    const VkDescriptorSetLayoutBinding hull_binding = {
        0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, nullptr};
    // All five layouts are created whatever the draw uses, so that cleanup can simply walk the
    // array; the pipeline layout takes only the leading ones it needs.
    VkDescriptorSetLayout sets[5] = {
        set_layout(nullptr, 0), set_layout(bindings.data(), uint32_t(bindings.size())),
        set_layout(nullptr, 0), set_layout(&hull_binding, d.hull_constants.empty() ? 0 : 1),
        set_layout(nullptr, 0)};
    VkPipelineLayoutCreateInfo pli{};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    // Sets are counted from 0, so reaching set 3 means listing those before it. Tessellation takes
    // all 5, with or without a geometry stage; a geometry stage alone takes 3, and a plain draw 2.
    pli.setLayoutCount = tessellated ? 5 : d.gs ? 3 : 2;
    pli.pSetLayouts = sets;
    VkPipelineLayout layout;
    vkCreatePipelineLayout(device_, &pli, nullptr, &layout);
    VkDescriptorPool pool, hull_pool;
    // Both sets are allocated even when their layouts are empty, so both pools exist and can be
    // destroyed without a test.
    VkDescriptorSet set = one_set(sets[1], &pool), hull_set = one_set(sets[3], &hull_pool);
    const VkDescriptorBufferInfo hull_cbi = {hull_cbuf.buffer, 0, VK_WHOLE_SIZE};
    if (!d.hull_constants.empty()) {
        VkWriteDescriptorSet w{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = hull_set;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w.pBufferInfo = &hull_cbi;
        vkUpdateDescriptorSets(device_, 1, &w, 0, nullptr);
    }
    VkSampler sampler = VK_NULL_HANDLE;
    VkImageView tex_view = VK_NULL_HANDLE;
    // The descriptor writes keep pointers to these infos until vkUpdateDescriptorSets runs, so
    // they are declared out here and not inside the blocks that fill them.
    VkDescriptorBufferInfo cbi = {cbuf.buffer, 0, VK_WHOLE_SIZE};
    VkDescriptorImageInfo tii = {}, sii = {};
    std::vector<VkWriteDescriptorSet> writes;
    // Appends a write and returns it for the caller to attach its info. The reference holds only
    // until the next append, which may move the vector's storage, so it must be used at once.
    auto write = [&](uint32_t binding, VkDescriptorType type) -> VkWriteDescriptorSet & {
        VkWriteDescriptorSet w{};
        w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w.dstSet = set;
        w.dstBinding = binding;
        w.descriptorCount = 1;
        w.descriptorType = type;
        writes.push_back(w);
        return writes.back();
    };
    if (!d.constants.empty()) {
        write(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER).pBufferInfo = &cbi;
    }
    VkSamplerCustomBorderColorCreateInfoEXT border{};
    if (textured) {
        VkSamplerCreateInfo si = d.sampler;
        // The caller's sampler settings are taken as they are; only the struct type is filled in
        // here, and the border fields below when a custom border is wanted.
        si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        if (d.border) {
            border.sType = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;
            // Sixteen bytes are the four float channels of the border colour.
            memcpy(border.customBorderColor.float32, d.border_colour, 16);
            border.format = d.texture_format;
            si.pNext = &border;
            si.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
        }
        vkCreateSampler(device_, &si, nullptr, &sampler);
        tex_view = view_2d(tex.image, d.texture_format);
        // The layout has to name the one the texture is in when it is sampled, which is GENERAL
        // after its upload.
        tii = {VK_NULL_HANDLE, tex_view, VK_IMAGE_LAYOUT_GENERAL};
        sii = {sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
        write(16, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE).pImageInfo = &tii;
        write(144, VK_DESCRIPTOR_TYPE_SAMPLER).pImageInfo = &sii;
    }
    vkUpdateDescriptorSets(device_, uint32_t(writes.size()), writes.data(), 0, nullptr);

    // Vertex and pixel stage, then the tessellation stages and the
    // geometry stage when there are.
    std::vector<VkPipelineShaderStageCreateInfo> stages;
    // Appends one stage. The entry point is taken to be called "main" in each module.
    auto stage = [&](VkShaderStageFlagBits bit, VkShaderModule m) {
        VkPipelineShaderStageCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        si.stage = bit;
        si.module = m;
        si.pName = "main";
        stages.push_back(si);
    };
    // These two have to stay first: the pipeline for the second draw reuses this array and keeps
    // just its first two entries.
    stage(VK_SHADER_STAGE_VERTEX_BIT, vsm);
    stage(VK_SHADER_STAGE_FRAGMENT_BIT, psm);
    if (tessellated) {
        stage(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, hsm);
        stage(VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, dsm);
    }
    if (gsm) {
        stage(VK_SHADER_STAGE_GEOMETRY_BIT, gsm);
    }
    VkVertexInputBindingDescription vbind[2] = {
        {0, d.stride, VK_VERTEX_INPUT_RATE_VERTEX},
        {1, d.instance_stride, VK_VERTEX_INPUT_RATE_INSTANCE}};
    // A divisor of 2 makes instances 0 and 1 read element 0 of binding 1, and instances 2 and 3
    // element 1.
    VkVertexInputBindingDivisorDescriptionEXT div = {1, d.divisor};
    VkPipelineVertexInputDivisorStateCreateInfoEXT divi{};
    divi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_DIVISOR_STATE_CREATE_INFO_EXT;
    divi.vertexBindingDivisorCount = 1;
    divi.pVertexBindingDivisors = &div;
    VkPipelineVertexInputStateCreateInfo vis{};
    vis.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    // The divisor struct is chained only when binding 1 exists and the divisor differs from 1,
    // which is what Vulkan does without it.
    vis.pNext = d.instance_stride && d.divisor != 1 ? &divi : nullptr;
    vis.vertexBindingDescriptionCount = d.instance_stride ? 2 : 1;
    vis.pVertexBindingDescriptions = vbind;
    vis.vertexAttributeDescriptionCount = uint32_t(d.attributes.size());
    vis.pVertexAttributeDescriptions = d.attributes.data();
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology =
        tessellated ? VK_PRIMITIVE_TOPOLOGY_PATCH_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineTessellationDomainOriginStateCreateInfo origin{};
    origin.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_DOMAIN_ORIGIN_STATE_CREATE_INFO;
    // Vulkan's default origin is the upper left. The choice affects the winding of the triangles
    // the tessellator makes, and so which of them culling removes.
    origin.domainOrigin = VK_TESSELLATION_DOMAIN_ORIGIN_LOWER_LEFT;
    VkPipelineTessellationStateCreateInfo tsi{};
    tsi.sType = VK_STRUCTURE_TYPE_PIPELINE_TESSELLATION_STATE_CREATE_INFO;
    tsi.pNext = &origin;
    tsi.patchControlPoints = d.patch_points;
    // The negative height turns y upwards, as in Direct3D. For a height of 4 the viewport starts
    // at y 4 and runs to 0, so clip-space y of +1 lands on row edge 0, the top, and -1 on 4, the
    // bottom. It also swaps the winding seen on screen compared with an unflipped viewport.
    VkViewport vp = {0, float(d.height), float(d.width), -float(d.height), 0, 1};
    VkRect2D sc = {{0, 0}, {d.width, d.height}};
    VkPipelineViewportStateCreateInfo vps{};
    vps.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vps.viewportCount = vps.scissorCount = 1;
    vps.pViewports = &vp;
    vps.pScissors = &sc;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = d.polygon;
    rs.cullMode = d.cull;
    rs.frontFace = d.front_face;
    rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VkSampleCountFlagBits(d.samples);
    ms.pSampleMask = &d.sample_mask;
    ms.alphaToCoverageEnable = d.alpha_to_coverage;
    // A copy of the caller's state, so that the struct type can be filled in while d stays const.
    VkPipelineDepthStencilStateCreateInfo ds = d.depth_stencil;
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    const bool depth = d.depth_format != VK_FORMAT_UNDEFINED;
    // Only these two formats count as having stencil here. The flag decides the aspects of the
    // view and barrier, the pipeline's stencil format and the stencil attachment, which have to
    // agree.
    const bool stencil = d.depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT ||
                         d.depth_format == VK_FORMAT_D24_UNORM_S8_UINT;
    VkPipelineColorBlendStateCreateInfo cbs{};
    cbs.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cbs.attachmentCount = 1;
    cbs.pAttachments = &d.blend;
    cbs.logicOpEnable = d.logic_op_enable;
    cbs.logicOp = d.logic_op;
    std::copy_n(d.blend_constants, 4, cbs.blendConstants);
    // There is no render pass object, so the pipeline learns its attachment formats here. They
    // must match the views given to vkCmdBeginRendering.
    VkPipelineRenderingCreateInfo pri{};
    pri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    pri.colorAttachmentCount = 1;
    pri.pColorAttachmentFormats = &d.format;
    pri.depthAttachmentFormat = d.depth_format;
    pri.stencilAttachmentFormat = stencil ? d.depth_format : VK_FORMAT_UNDEFINED;
    VkGraphicsPipelineCreateInfo gpi{};
    gpi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    gpi.pNext = &pri;
    gpi.stageCount = uint32_t(stages.size());
    gpi.pStages = stages.data();
    gpi.pVertexInputState = &vis;
    gpi.pInputAssemblyState = &ia;
    gpi.pTessellationState = tessellated ? &tsi : nullptr;
    gpi.pViewportState = &vps;
    gpi.pRasterizationState = &rs;
    gpi.pMultisampleState = &ms;
    gpi.pDepthStencilState = &ds;
    gpi.pColorBlendState = &cbs;
    gpi.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE, back = VK_NULL_HANDLE;
    vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &gpi, nullptr, &pipeline);
    // Made only when something is captured and the caller wants it drawn. Cutting the stage count
    // to 2 leaves the vertex and pixel programs, so the captured vertices must have the layout
    // that the vertex program reads from binding 0.
    if (streams && drawn_back) {
        gpi.stageCount = 2;
        vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &gpi, nullptr, &back);
    }

    VkImageView target_view = view_2d(multisampled ? ms_target.image : target.image, d.format);
    const VkImageAspectFlags depth_aspects =
        VK_IMAGE_ASPECT_DEPTH_BIT | (stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    // Depth has the same sample count as the colour image it is used with. It needs no transfer
    // usage, since it is cleared on load and not read back.
    Image depth_image = depth ? image(d.depth_format, d.width, d.height,
                                      VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, d.samples)
                              : Image{};
    VkImageView depth_view = VK_NULL_HANDLE;
    if (depth) {
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = depth_image.image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = d.depth_format;
        vi.subresourceRange = {depth_aspects, 0, 1, 0, 1};
        vkCreateImageView(device_, &vi, nullptr, &depth_view);
    }

    VkCommandBuffer cb = begin();
    to_general(cb, target.image);
    if (multisampled) {
        to_general(cb, ms_target.image);
    }
    if (depth) {
        // Like to_general(), but for the depth aspect and, where the format has one, stencil. A
        // combined format has to move both aspects together.
        VkImageMemoryBarrier b{};
        b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
        b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = depth_image.image;
        b.subresourceRange = {depth_aspects, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                             VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
    }
    VkBufferImageCopy rt = region(d.width, d.height);
    // A single-sample draw blends over these texels. In a multisampled one the resolve later
    // replaces the whole image.
    vkCmdCopyBufferToImage(cb, target_bytes.buffer, target.image, VK_IMAGE_LAYOUT_GENERAL, 1, &rt);
    if (textured) {
        to_general(cb, tex.image);
        VkBufferImageCopy rtex = region(d.texture_width, d.texture_height);
        vkCmdCopyBufferToImage(cb, texel_bytes.buffer, tex.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                               &rtex);
    }
    all_barrier(cb);
    VkRenderingAttachmentInfo att{};
    att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    att.imageView = target_view;
    att.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // A multisampled image cannot be filled from a buffer, so it starts from ms_clear; a
    // single-sample target keeps the texels just uploaded.
    att.loadOp = multisampled ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.clearValue.color = d.ms_clear;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = sc;
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    VkRenderingAttachmentInfo datt{};
    datt.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    datt.imageView = depth_view;
    datt.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // Cleared at the start of each rendering, so the second draw does not test against depths left
    // by the first.
    datt.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    datt.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    datt.clearValue.depthStencil = {d.depth_clear, d.stencil_clear};
    ri.pDepthAttachment = depth ? &datt : nullptr;
    ri.pStencilAttachment = stencil ? &datt : nullptr;
    vkCmdBeginRendering(cb, &ri);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // Binding starts at set 1 because set 0 is empty and no stage reads it.
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 1, 1, &set, 0, nullptr);
    if (tessellated) {
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 3, 1, &hull_set, 0,
                                nullptr);
    }
    const VkBuffer vbs[2] = {vb.buffer, ib.buffer};
    const VkDeviceSize offsets[2] = {0, 0};
    vkCmdBindVertexBuffers(cb, 0, d.instance_stride ? 2 : 1, vbs, offsets);
    // The transform feedback commands belong to an extension, and the loader need not export them,
    // so they are looked up from the device by name.
    auto xfb = [&](const char *name) { return vkGetDeviceProcAddr(device_, name); };
    // Capture starts after the pipeline and its buffers are bound and ends before the rendering
    // does, as Vulkan requires. No counter buffer is passed at the start, so writing begins at
    // offset 0.
    if (streams) {
        const VkDeviceSize zero = 0, size = d.stream_bytes;
        reinterpret_cast<PFN_vkCmdBindTransformFeedbackBuffersEXT>(
            xfb("vkCmdBindTransformFeedbackBuffersEXT"))(cb, 0, 1, &so.buffer, &zero, &size);
        reinterpret_cast<PFN_vkCmdBeginTransformFeedbackEXT>(xfb("vkCmdBeginTransformFeedbackEXT"))(
            cb, 0, 0, nullptr, nullptr);
    }
    vkCmdDraw(cb, d.vertex_count, d.instance_count, 0, 0);
    if (streams) {
        const VkDeviceSize zero = 0;
        // Ending the capture stores the number of bytes written in so_count, which the second draw
        // uses to work out its vertex count.
        reinterpret_cast<PFN_vkCmdEndTransformFeedbackEXT>(xfb("vkCmdEndTransformFeedbackEXT"))(
            cb, 0, 1, &so_count.buffer, &zero);
    }
    vkCmdEndRendering(cb);
    all_barrier(cb);
    // A resolve is a transfer command and cannot be recorded inside a rendering, so it waits until
    // after vkCmdEndRendering.
    if (multisampled) {
        VkImageResolve r = {};
        r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.extent = {d.width, d.height, 1};
        vkCmdResolveImage(cb, ms_target.image, VK_IMAGE_LAYOUT_GENERAL, target.image,
                          VK_IMAGE_LAYOUT_GENERAL, 1, &r);
        all_barrier(cb);
    }
    // The result goes to target_bytes, over the starting contents that are no longer needed there.
    vkCmdCopyImageToBuffer(cb, target.image, VK_IMAGE_LAYOUT_GENERAL, target_bytes.buffer, 1, &rt);
    all_barrier(cb);
    if (back) {
        // The target as it started, then the streamed vertices drawn.
        vkCmdCopyBufferToImage(cb, reset_bytes.buffer, target.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                               &rt);
        // The restored texels must be in place before the second rendering loads or writes the
        // target.
        all_barrier(cb);
        vkCmdBeginRendering(cb, &ri);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, back);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 1, 1, &set, 0,
                                nullptr);
        const VkDeviceSize zero = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &so.buffer, &zero);
        // The GPU divides the captured byte count by the stride to get the vertex count: 96 bytes
        // at a stride of 32 draw 3 vertices. The host does not need to know the count when it
        // records this.
        reinterpret_cast<PFN_vkCmdDrawIndirectByteCountEXT>(xfb("vkCmdDrawIndirectByteCountEXT"))(
            cb, 1, 0, so_count.buffer, 0, 0, d.stride);
        vkCmdEndRendering(cb);
        all_barrier(cb);
        vkCmdCopyImageToBuffer(cb, target.image, VK_IMAGE_LAYOUT_GENERAL, reset_bytes.buffer, 1,
                               &rt);
        all_barrier(cb);
    }
    submit(cb);
    // The result is as long as d.target, so the caller has to supply starting bytes for the whole
    // target to get the whole target back.
    std::vector<uint8_t> out(d.target.size());
    memcpy(out.data(), target_bytes.data, out.size());
    if (streamed) {
        const uint8_t *b = static_cast<const uint8_t *>(so.data);
        // Gives the full stream_bytes, including the zeros after the last captured vertex, or an
        // empty vector when nothing was captured.
        streamed->assign(b, b + (streams ? d.stream_bytes : 0));
    }
    if (drawn_back) {
        const uint8_t *b = static_cast<const uint8_t *>(reset_bytes.data);
        // Left empty when there was no second draw, as the buffer then still holds the starting
        // target.
        drawn_back->assign(b, b + (back ? d.target.size() : 0));
    }

    vkDestroyImageView(device_, target_view, nullptr);
    if (multisampled) {
        destroy(ms_target);
    }
    if (depth) {
        vkDestroyImageView(device_, depth_view, nullptr);
        destroy(depth_image);
    }
    vkDestroyPipeline(device_, pipeline, nullptr);
    if (back) {
        vkDestroyPipeline(device_, back, nullptr);
    }
    // The view is made only with a texture, so it stands for the sampler and image as well.
    if (tex_view) {
        vkDestroyImageView(device_, tex_view, nullptr);
        vkDestroySampler(device_, sampler, nullptr);
        destroy(tex);
    }
    vkDestroyDescriptorPool(device_, pool, nullptr);
    vkDestroyDescriptorPool(device_, hull_pool, nullptr);
    vkDestroyPipelineLayout(device_, layout, nullptr);
    for (VkDescriptorSetLayout l : sets) {
        vkDestroyDescriptorSetLayout(device_, l, nullptr);
    }
    vkDestroyShaderModule(device_, vsm, nullptr);
    vkDestroyShaderModule(device_, psm, nullptr);
    // The optional stages' modules are null when the draw has no such stage.
    for (VkShaderModule m : {gsm, hsm, dsm}) {
        if (m) {
            vkDestroyShaderModule(device_, m, nullptr);
        }
    }
    destroy(hull_cbuf);
    destroy(reset_bytes);
    destroy(so_count);
    destroy(so);
    destroy(texel_bytes);
    destroy(cbuf);
    destroy(ib);
    destroy(vb);
    destroy(target_bytes);
    destroy(target);
    return out;
}

// Runs a compute program on one storage image, filled from bytes, and returns the image's texels
// afterwards. bytes must hold the whole w by h image tightly packed, and sizes the result too.
std::vector<uint8_t> VkReference::dispatch(const std::vector<uint32_t> &cs, VkFormat format,
                                           uint32_t w, uint32_t h,
                                           const std::vector<uint8_t> &bytes,
                                           const uint32_t groups[3])
{
    Image img = image(format, w, h,
                      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                          VK_IMAGE_USAGE_STORAGE_BIT);
    HostBuffer buf = buffer(bytes.size());
    if (!bytes.empty()) {
        memcpy(buf.data, bytes.data(), bytes.size());
    }
    VkShaderModule csm = module(cs);
    // The same number has to appear in the descriptor write below and in the program. The binding
    // lies in set 0, the only set of this pipeline layout.
    VkDescriptorSetLayoutBinding binding = {160, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1,
                                            VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayout one = set_layout(&binding, 1);
    VkPipelineLayoutCreateInfo pli{};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &one;
    VkPipelineLayout layout;
    vkCreatePipelineLayout(device_, &pli, nullptr, &layout);
    VkComputePipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = csm;
    ci.stage.pName = "main";
    ci.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline);
    VkDescriptorPool pool;
    VkDescriptorSet set = one_set(one, &pool);
    VkImageView view = view_2d(img.image, format);
    // Storage images are read and written in GENERAL, which is where to_general() puts this one
    // before the dispatch.
    VkDescriptorImageInfo ii = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet wr{};
    wr.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    wr.dstSet = set;
    wr.dstBinding = 160;
    wr.descriptorCount = 1;
    wr.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    wr.pImageInfo = &ii;
    vkUpdateDescriptorSets(device_, 1, &wr, 0, nullptr);

    VkCommandBuffer cb = begin();
    to_general(cb, img.image);
    VkBufferImageCopy r = region(w, h);
    vkCmdCopyBufferToImage(cb, buf.buffer, img.image, VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    // The upload has to be visible to the program, which may read the image as well as write it.
    all_barrier(cb);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    // These are counts of workgroups, not texels: a program with groups of 8 by 8 covers a 16 by
    // 16 image with 2, 2, 1.
    vkCmdDispatch(cb, groups[0], groups[1], groups[2]);
    all_barrier(cb);
    vkCmdCopyImageToBuffer(cb, img.image, VK_IMAGE_LAYOUT_GENERAL, buf.buffer, 1, &r);
    all_barrier(cb);
    submit(cb);
    std::vector<uint8_t> out(bytes.size());
    memcpy(out.data(), buf.data, out.size());
    // submit() has waited for the queue, so nothing here is still in use. The view goes before its
    // image, and the pool takes the descriptor set with it.
    vkDestroyImageView(device_, view, nullptr);
    vkDestroyDescriptorPool(device_, pool, nullptr);
    vkDestroyPipeline(device_, pipeline, nullptr);
    vkDestroyPipelineLayout(device_, layout, nullptr);
    vkDestroyDescriptorSetLayout(device_, one, nullptr);
    vkDestroyShaderModule(device_, csm, nullptr);
    destroy(buf);
    destroy(img);
    return out;
}
