// Plain Vulkan for the benchmarks' reference scenes: a device on the first
// physical device with dynamic rendering, one command buffer and fence,
// memory of the properties asked for, and the pair of pipelines the scenes
// alternate between (blending off, then ONE + ONE).
#pragma once

#include <vulkan/vulkan.h>

#include <vector>

namespace plain_vulkan
{

// The value-initialised T leaves every field not set later at zero or null, and the callers below
// lean on that for flags, offsets and unused pointers. The cast drops const because pNext is a
// plain void * in some Vulkan structures and a const void * in others, and void * converts to
// both.
template <class T> inline T vk(VkStructureType type, const void *next = nullptr)
{
    T v{};
    v.sType = type;
    v.pNext = const_cast<void *>(next);
    return v;
}

// Owns the instance, the logical device, the command pool and the fence. Call open() once before
// handing the object to the helpers below, which use its public handles directly. There is one
// command buffer and one fence, so one frame is recorded and finished before the next begins.
class Device
{
  public:
    // TESSELLATION: with the hull and domain stages.
    bool open(bool tessellation = false)
    {
        VkApplicationInfo app = vk<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
        // Version 1.3 makes dynamic rendering core, so vkCmdBeginRendering needs no extension to
        // be enabled.
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo ii = vk<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
        ii.pApplicationInfo = &app;
        // Room for a single handle: with several GPUs the call fills in the first and returns
        // VK_INCOMPLETE, which is positive, so the test below is for < 0 and not for !=
        // VK_SUCCESS. With no GPU n comes back as 0.
        uint32_t n = 1;
        if (vkCreateInstance(&ii, nullptr, &instance) != VK_SUCCESS ||
            vkEnumeratePhysicalDevices(instance, &n, &physical) < 0 || n == 0) {
            return false;
        }
        float prio = 1;
        VkDeviceQueueCreateInfo qi =
            vk<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
        // The queue family index stays 0, which must agree with vkGetDeviceQueue and with the
        // command pool's family below.
        qi.queueCount = 1;
        qi.pQueuePriorities = &prio;
        VkPhysicalDeviceVulkan13Features v13 = vk<VkPhysicalDeviceVulkan13Features>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
        v13.dynamicRendering = VK_TRUE;
        // Features travel in the pNext chain (di, then f2, then v13), so pEnabledFeatures has to
        // stay null. A GPU that lacks a requested feature makes vkCreateDevice fail, and open()
        // then returns false.
        VkPhysicalDeviceFeatures2 f2 =
            vk<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &v13);
        f2.features.tessellationShader = tessellation;
        VkDeviceCreateInfo di = vk<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &f2);
        di.queueCreateInfoCount = 1;
        di.pQueueCreateInfos = &qi;
        if (vkCreateDevice(physical, &di, nullptr, &device) != VK_SUCCESS) {
            // A failed call leaves no usable handle, and the destructor goes by null to tell
            // whether there is a device to tear down.
            device = VK_NULL_HANDLE;
            return false;
        }
        vkGetDeviceQueue(device, 0, 0, &queue);
        VkCommandPoolCreateInfo pi =
            vk<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
        // Without this flag vkResetCommandBuffer in end_frame() would not be allowed on buffers of
        // this pool.
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        vkCreateCommandPool(device, &pi, nullptr, &pool);
        VkCommandBufferAllocateInfo ai =
            vk<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        ai.commandPool = pool;
        ai.commandBufferCount = 1;
        vkAllocateCommandBuffers(device, &ai, &cb);
        // With no flags the fence starts unsignalled, as the first vkQueueSubmit needs it.
        VkFenceCreateInfo fi = vk<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        return vkCreateFence(device, &fi, nullptr, &fence) == VK_SUCCESS;
    }
    // Whatever was made on the device is destroyed by its owner first.
    ~Device()
    {
        // Both tests let a partly opened object be destroyed. The device must be idle before its
        // fence and pool go, destroying the pool frees cb with it, and the instance goes last
        // because the device was made from it.
        if (device) {
            vkDeviceWaitIdle(device);
            vkDestroyFence(device, fence, nullptr);
            vkDestroyCommandPool(device, pool, nullptr);
            vkDestroyDevice(device, nullptr);
        }
        if (instance) {
            vkDestroyInstance(instance, nullptr);
        }
    }
    // Memory for REQ of a type with the properties WANT (the caller frees it).
    VkDeviceMemory allocate(const VkMemoryRequirements &req, VkMemoryPropertyFlags want) const
    {
        VkPhysicalDeviceMemoryProperties p;
        vkGetPhysicalDeviceMemoryProperties(physical, &p);
        uint32_t type = 0;
        for (uint32_t i = 0; i < p.memoryTypeCount; i++) {
            // Bit i of memoryTypeBits says whether type i suits the resource, and the type must
            // also have every wanted property. With bits 0b1010, types 0 and 2 are passed over and
            // the lower of 1 and 3 that has all of WANT is taken. A WANT of 0 takes the first type
            // allowed.
            if ((req.memoryTypeBits >> i & 1) && (p.memoryTypes[i].propertyFlags & want) == want) {
                type = i;
                break;
            }
        }
        VkMemoryAllocateInfo ai = vk<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = type;
        VkDeviceMemory m = VK_NULL_HANDLE;
        vkAllocateMemory(device, &ai, nullptr, &m);
        return m;
    }

    VkInstance instance = VK_NULL_HANDLE;
    // The physical device and the queue are only looked up, not created, so the destructor has
    // nothing to destroy for them.
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
};

// A colour target of W x H in FORMAT with its memory and view.
struct Target {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    // On false, the handles made so far stay in the members. destroy() copes with that, as Vulkan
    // ignores null handles when destroying or freeing.
    bool create(const Device &gpu, VkFormat format, uint32_t w, uint32_t h)
    {
        VkImageCreateInfo ic = vk<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        ic.imageType = VK_IMAGE_TYPE_2D;
        ic.format = format;
        ic.extent = {w, h, 1};
        ic.mipLevels = ic.arrayLayers = 1;
        ic.samples = VK_SAMPLE_COUNT_1_BIT;
        // Rendered to, and also usable as the source of a copy, so that a scene can read its
        // pixels back.
        ic.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        if (vkCreateImage(gpu.device, &ic, nullptr, &image) != VK_SUCCESS) {
            return false;
        }
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(gpu.device, image, &req);
        // No property is asked for, so the memory need not be visible to the host.
        memory = gpu.allocate(req, 0);
        // The memory has to be bound before a view of the image can be created.
        vkBindImageMemory(gpu.device, image, memory, 0);
        VkImageViewCreateInfo vi =
            vk<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        return vkCreateImageView(gpu.device, &vi, nullptr, &view) == VK_SUCCESS;
    }
    // The GPU must have finished with the target, which holds once end_frame() has returned. The
    // view goes before the image it refers to.
    void destroy(VkDevice device)
    {
        vkDestroyImageView(device, view, nullptr);
        vkDestroyImage(device, image, nullptr);
        vkFreeMemory(device, memory, nullptr);
    }
};

// The modules of CODE (vertex, then fragment) and their stage records;
// the caller destroys the modules once its pipelines are made.
inline void shader_stages(VkDevice device, const std::vector<uint32_t> code[2],
                          VkShaderModule modules[2], VkPipelineShaderStageCreateInfo stages[2])
{
    for (int i = 0; i < 2; i++) {
        VkShaderModuleCreateInfo mi =
            vk<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
        // codeSize counts bytes while the vector holds 32-bit words: 300 words give 1200.
        mi.codeSize = code[i].size() * 4;
        mi.pCode = code[i].data();
        vkCreateShaderModule(device, &mi, nullptr, &modules[i]);
        stages[i] = vk<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        stages[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
        stages[i].module = modules[i];
        stages[i].pName = "main";
    }
}

// Begins CB and a rendering into TARGET (W x H) cleared to opaque black,
// after earlier work and host writes.
inline void begin_frame(VkCommandBuffer cb, const Target &target, uint32_t w, uint32_t h)
{
    VkCommandBufferBeginInfo bi =
        vk<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &bi);
    VkImageMemoryBarrier b = vk<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT | VK_ACCESS_HOST_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // UNDEFINED is valid whatever layout the last frame left, at the price of the old pixels,
    // which the clear below replaces anyway.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = target.image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
    VkRenderingAttachmentInfo att =
        vk<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    att.imageView = target.view;
    // Must match the layout the barrier moved the image to. GENERAL also permits transfers, so a
    // copy after the frame needs no layout change.
    att.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.clearValue.color = {{0, 0, 0, 1}};
    VkRenderingInfo ri = vk<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    ri.renderArea = {{0, 0}, {w, h}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    vkCmdBeginRendering(cb, &ri);
}

// Ends the rendering and the device's command buffer, submits it and waits
// for it.
inline void end_frame(Device &gpu)
{
    vkCmdEndRendering(gpu.cb);
    vkEndCommandBuffer(gpu.cb);
    VkSubmitInfo si = vk<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    si.commandBufferCount = 1;
    si.pCommandBuffers = &gpu.cb;
    vkQueueSubmit(gpu.queue, 1, &si, gpu.fence);
    // The order matters from here: the wait ensures that neither the fence nor the command buffer
    // is still in use, and only then may both be reset. The fence must be unsignalled again for
    // the next submit.
    vkWaitForFences(gpu.device, 1, &gpu.fence, VK_TRUE, UINT64_MAX);
    vkResetFences(gpu.device, 1, &gpu.fence);
    vkResetCommandBuffer(gpu.cb, 0);
}

// The two pipelines of STAGES (vertex, fragment) reading VERTICES, drawing
// triangle lists (or TOPOLOGY) into one FORMAT target of W x H with
// Direct3D's y axis: OUT[0] without blending, OUT[1] adding ONE + ONE.
// With TESSELLATION, STAGES holds the hull and domain stages too (four in
// all) and TOPOLOGY is a patch list.  The modules stay the caller's.
inline bool blend_pair(VkDevice device, const VkPipelineShaderStageCreateInfo *stages,
                       const VkPipelineVertexInputStateCreateInfo &vertices,
                       VkPipelineLayout layout, VkFormat format, uint32_t w, uint32_t h,
                       VkPipeline out[2],
                       VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                       const VkPipelineTessellationStateCreateInfo *tessellation = nullptr)
{
    VkPipelineInputAssemblyStateCreateInfo ia = vk<VkPipelineInputAssemblyStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    ia.topology = topology;
    // The negative height, starting from y = h, flips the image: clip-space y = +1 lands on row 0
    // and y = -1 on row h, so for h = 600 they map to 0 and 600. The flip also reverses the
    // winding on screen, which has no effect on what is drawn as the cull mode stays at none.
    VkViewport vp = {0, float(h), float(w), -float(h), 0, 1};
    VkRect2D sc = {{0, 0}, {w, h}};
    VkPipelineViewportStateCreateInfo vps = vk<VkPipelineViewportStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    vps.viewportCount = vps.scissorCount = 1;
    vps.pViewports = &vp;
    vps.pScissors = &sc;
    VkPipelineRasterizationStateCreateInfo rs = vk<VkPipelineRasterizationStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms = vk<VkPipelineMultisampleStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend = {};
    // Writes all four channels; the zero left by the initialiser would write none.
    blend.colorWriteMask = 0xf;
    VkPipelineColorBlendStateCreateInfo cbs = vk<VkPipelineColorBlendStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cbs.attachmentCount = 1;
    cbs.pAttachments = &blend;
    // Takes the place of a render pass, which stays null in gpi. The format must be that of the
    // view given to begin_frame().
    VkPipelineRenderingCreateInfo pri =
        vk<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    pri.colorAttachmentCount = 1;
    pri.pColorAttachmentFormats = &format;
    VkGraphicsPipelineCreateInfo gpi =
        vk<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &pri);
    // The tessellation pointer alone decides how many entries of STAGES are read, so it must be
    // given exactly when there are four.
    gpi.stageCount = tessellation ? 4 : 2;
    gpi.pStages = stages;
    gpi.pVertexInputState = &vertices;
    gpi.pInputAssemblyState = &ia;
    gpi.pTessellationState = tessellation;
    gpi.pViewportState = &vps;
    gpi.pRasterizationState = &rs;
    gpi.pMultisampleState = &ms;
    gpi.pColorBlendState = &cbs;
    gpi.layout = layout;
    bool ok =
        vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &gpi, nullptr, &out[0]) == VK_SUCCESS;
    // cbs points at this variable, so overwriting it changes the blending of the second pipeline
    // and leaves all other state shared. Colour and alpha are both summed: 0.25 drawn over 0.5
    // gives 0.75.
    blend = {VK_TRUE,
             VK_BLEND_FACTOR_ONE,
             VK_BLEND_FACTOR_ONE,
             VK_BLEND_OP_ADD,
             VK_BLEND_FACTOR_ONE,
             VK_BLEND_FACTOR_ONE,
             VK_BLEND_OP_ADD,
             0xf};
    // If the first pipeline failed, the second is not attempted and out[1] is left untouched.
    return ok && vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &gpi, nullptr, &out[1]) ==
                     VK_SUCCESS;
}

} // namespace plain_vulkan
