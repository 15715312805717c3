// Instance, device choice and the submission timeline of the Direct3D layer.
#include "compat/d3d/vk-core.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <system_error>

namespace zuvo_d3d
{

namespace
{

// Each name is both checked by check_device() and handed to vkCreateDevice by open(), so an entry
// added here becomes a hard requirement: a device without it is refused. An extension whose
// feature must be switched on also needs a record in FeatureChain and an assignment in open().
const char *const required_extensions[] = {
    VK_EXT_ROBUSTNESS_2_EXTENSION_NAME,          VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME,
    VK_EXT_CONDITIONAL_RENDERING_EXTENSION_NAME, VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME,
    VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME,   VK_EXT_4444_FORMATS_EXTENSION_NAME,
    VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME,     VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME,
};

// The feature chain asked of the device and read back from it.
struct FeatureChain {
    // Head of the chain: vkGetPhysicalDeviceFeatures2 fills the records from here, and open()
    // hangs the same record on VkDeviceCreateInfo::pNext. With it there, pEnabledFeatures must
    // stay null.
    VkPhysicalDeviceFeatures2 core =
        vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    VkPhysicalDeviceVulkan11Features v11 = vk_struct<VkPhysicalDeviceVulkan11Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    VkPhysicalDeviceVulkan12Features v12 = vk_struct<VkPhysicalDeviceVulkan12Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    VkPhysicalDeviceVulkan13Features v13 = vk_struct<VkPhysicalDeviceVulkan13Features>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    VkPhysicalDeviceRobustness2FeaturesEXT robust =
        vk_struct<VkPhysicalDeviceRobustness2FeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT);
    VkPhysicalDeviceTransformFeedbackFeaturesEXT xfb =
        vk_struct<VkPhysicalDeviceTransformFeedbackFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT);
    VkPhysicalDeviceConditionalRenderingFeaturesEXT conditional =
        vk_struct<VkPhysicalDeviceConditionalRenderingFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONDITIONAL_RENDERING_FEATURES_EXT);
    VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor =
        vk_struct<VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT);
    VkPhysicalDeviceCustomBorderColorFeaturesEXT border =
        vk_struct<VkPhysicalDeviceCustomBorderColorFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT);
    VkPhysicalDevice4444FormatsFeaturesEXT f4444 =
        vk_struct<VkPhysicalDevice4444FormatsFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_4444_FORMATS_FEATURES_EXT);
    VkPhysicalDeviceDepthClipEnableFeaturesEXT clip =
        vk_struct<VkPhysicalDeviceDepthClipEnableFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_ENABLE_FEATURES_EXT);
    VkPhysicalDeviceProvokingVertexFeaturesEXT provoking =
        vk_struct<VkPhysicalDeviceProvokingVertexFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROVOKING_VERTEX_FEATURES_EXT);

    // A record takes part only when it is linked here: an unlinked one would stay zero when the
    // device is read and be ignored when the device is made. The last record keeps the null pNext
    // that vk_struct() gave it, which ends the chain.
    FeatureChain()
    {
        core.pNext = &v11;
        v11.pNext = &v12;
        v12.pNext = &v13;
        v13.pNext = &robust;
        robust.pNext = &xfb;
        xfb.pNext = &conditional;
        conditional.pNext = &divisor;
        divisor.pNext = &border;
        border.pNext = &f4444;
        f4444.pNext = &clip;
        clip.pNext = &provoking;
    }
    // The links are addresses of this object's own members, so a copy would point into the object
    // it was copied from.
    FeatureChain(const FeatureChain &) = delete;
};

bool has_extension(const std::vector<VkExtensionProperties> &list, const char *name)
{
    for (const auto &e : list) {
        if (strcmp(e.extensionName, name) == 0) {
            return true;
        }
    }
    return false;
}

// Checks DEVICE against every requirement, filling REPORT; the features
// present are left in CHAIN.
bool check_device(VkPhysicalDevice device, FeatureChain *chain, VkDeviceReport *report)
{
    VkPhysicalDeviceDriverProperties driver = vk_struct<VkPhysicalDeviceDriverProperties>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
    VkPhysicalDeviceProperties2 props = vk_struct<VkPhysicalDeviceProperties2>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver);
    vkGetPhysicalDeviceProperties2(device, &props);
    // The names are stored before any check, so a refused device can still be named in the reason.
    report->device_name = props.properties.deviceName;
    report->driver_name = driver.driverName;
    report->driver_info = driver.driverInfo;
    report->api_version = props.properties.apiVersion;

    uint32_t count = 0;
    // The first call only yields the count that sizes the array; the second fills it.
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> exts(count);
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, exts.data());

    // Versions compare as packed integers with major above minor above patch, so any 1.3 patch
    // level passes and any 1.2 one fails. Below 1.3 the features are not queried, since the chain
    // holds a 1.3 record; it stays zeroed, and the v13 guards below turn every feature into
    // "absent".
    bool v13 = props.properties.apiVersion >= VK_API_VERSION_1_3;
    if (v13) {
        vkGetPhysicalDeviceFeatures2(device, &chain->core);
    }
    auto &r = report->requirements;
    r.clear();
    r.push_back({"Vulkan 1.3", v13});
    for (const char *e : required_extensions) {
        // VkRequirement keeps only the pointer, so a name must outlive the report. The extension
        // names and the literals below do, being static strings.
        r.push_back({e, has_extension(exts, e)});
    }
    const auto &f = chain->core.features;
    r.push_back({"robustBufferAccess", v13 && f.robustBufferAccess});
    r.push_back({"robustBufferAccess2", v13 && chain->robust.robustBufferAccess2});
    r.push_back({"robustImageAccess2", v13 && chain->robust.robustImageAccess2});
    r.push_back({"nullDescriptor", v13 && chain->robust.nullDescriptor});
    r.push_back({"textureCompressionBC", v13 && f.textureCompressionBC});
    r.push_back({"geometryShader", v13 && f.geometryShader});
    r.push_back({"tessellationShader", v13 && f.tessellationShader});
    r.push_back({"timelineSemaphore", v13 && chain->v12.timelineSemaphore});
    r.push_back({"hostQueryReset", v13 && chain->v12.hostQueryReset});
    r.push_back({"dynamicRendering", v13 && chain->v13.dynamicRendering});
    r.push_back({"synchronization2", v13 && chain->v13.synchronization2});
    r.push_back({"transformFeedback", v13 && chain->xfb.transformFeedback});
    r.push_back({"conditionalRendering", v13 && chain->conditional.conditionalRendering});
    r.push_back({"vertexAttributeInstanceRateDivisor",
                 v13 && chain->divisor.vertexAttributeInstanceRateDivisor});
    r.push_back({"customBorderColors", v13 && chain->border.customBorderColors});
    r.push_back({"formatA4R4G4B4", v13 && chain->f4444.formatA4R4G4B4});
    r.push_back({"depthClipEnable", v13 && chain->clip.depthClipEnable});
    r.push_back({"provokingVertexLast", v13 && chain->provoking.provokingVertexLast});

    // Collects every absent requirement instead of stopping at the first, in list order: a device
    // without nullDescriptor and geometryShader gives "lacks nullDescriptor, geometryShader".
    std::string missing;
    for (const auto &q : r) {
        if (!q.present) {
            missing += missing.empty() ? "" : ", ";
            missing += q.name;
        }
    }
    if (!missing.empty()) {
        report->reason = "the Vulkan device \"" + report->device_name + "\" lacks " + missing;
        return false;
    }
    const VkPhysicalDeviceLimits &l = props.properties.limits;
    // Reached only when every requirement is met, and not a requirement itself: a device with four
    // bindable descriptor sets still passes, but with shader_model_5 left false.
    report->shader_model_5 =
        l.maxBoundDescriptorSets >= 5 && l.maxComputeWorkGroupInvocations >= 1024 &&
        l.maxComputeSharedMemorySize >= 32768 && l.maxComputeWorkGroupSize[0] >= 1024 &&
        l.maxComputeWorkGroupSize[1] >= 1024 && l.maxComputeWorkGroupSize[2] >= 64;
    return true;
}

VkInstance create_instance(VkDeviceReport *report)
{
    VkApplicationInfo app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "zuvo";
    // The highest Vulkan version the layer will use. The 1.3 commands recorded below, such as
    // vkCmdBeginRendering and vkCmdPipelineBarrier2, depend on it.
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info =
        vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    VkResult r = vkCreateInstance(&info, nullptr, &instance);
    if (r != VK_SUCCESS) {
        report->reason =
            "no Vulkan device found: the Vulkan loader found no driver (vkCreateInstance: " +
            std::to_string(int(r)) + "; is mesa-vulkan-drivers installed?)";
        return VK_NULL_HANDLE;
    }
    return instance;
}

// The device the layer uses: ZUVO_VULKAN_DEVICE (an index or a part of the
// name) when set, else the first CPU device, else the first device.
VkPhysicalDevice choose_device(VkInstance instance, VkDeviceReport *report)
{
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance, &count, devices.data());
    // Returning here also guarantees that devices[0] exists for the fallback at the end.
    if (devices.empty()) {
        report->reason = "no Vulkan device found (is mesa-vulkan-drivers installed?)";
        return VK_NULL_HANDLE;
    }
    const char *want = getenv("ZUVO_VULKAN_DEVICE");
    if (want && *want) {
        char *end = nullptr;
        unsigned long index = strtoul(want, &end, 10);
        // The whole text must be digits to count as an index: "1" picks the second device, while
        // "llvmpipe" stops the parse at its first letter and is searched for as a name. A purely
        // numeric text is never tried as a name, so "1080" means index 1080 and fails when there
        // are fewer devices.
        if (end && *end == '\0') {
            if (index < devices.size()) {
                return devices[index];
            }
        } else {
            for (auto d : devices) {
                VkPhysicalDeviceProperties p;
                vkGetPhysicalDeviceProperties(d, &p);
                // Case does not matter, and the first device in enumeration order that contains
                // the text wins.
                if (strcasestr(p.deviceName, want)) {
                    return d;
                }
            }
        }
        // A variable that is set but matches nothing is an error; it does not fall back to the
        // default choice, so a mistyped name shows up instead of silently using another device.
        report->reason = std::string("no Vulkan device matches ZUVO_VULKAN_DEVICE=") + want;
        return VK_NULL_HANDLE;
    }
    for (auto d : devices) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(d, &p);
        if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
            return d;
        }
    }
    return devices[0];
}

} // namespace

// Works on a short-lived instance of its own and creates no logical device. OK therefore means
// that check_device() passed; VkCore::open() can still fail later, for example when there is no
// graphics queue.
VkDeviceReport vk_probe()
{
    VkDeviceReport report;
    VkInstance instance = create_instance(&report);
    if (!instance) {
        return report;
    }
    VkPhysicalDevice device = choose_device(instance, &report);
    // On null, choose_device() has already written the reason, and ok keeps its initial false.
    if (device) {
        FeatureChain chain;
        report.ok = check_device(device, &chain, &report);
    }
    // Physical device handles die with the instance. The report holds copied strings and numbers,
    // so it can be returned afterwards.
    vkDestroyInstance(instance, nullptr);
    return report;
}

// Steps build on each other: instance, physical device, queue family, logical device, entry
// points, pool and timeline, watcher. A failure returns at once and leaves what was already made
// in the members, where the destructor finds it. report->ok is set only at the very end, so a
// passed check_device() alone does not make it true here.
bool VkCore::open(VkDeviceReport *report)
{
    instance_ = create_instance(report);
    if (!instance_) {
        return false;
    }
    physical = choose_device(instance_, report);
    if (!physical) {
        return false;
    }
    FeatureChain chain;
    if (!check_device(physical, &chain, report)) {
        return false;
    }
    vkGetPhysicalDeviceProperties(physical, &properties);
    // Kept because allocate_memory() searches these memory types on every allocation.
    vkGetPhysicalDeviceMemoryProperties(physical, &memory_properties_);

    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &count, families.data());
    // UINT32_MAX marks "none found", because 0 is a valid family index.
    queue_family_ = UINT32_MAX;
    for (uint32_t i = 0; i < count; i++) {
        if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            queue_family_ = i;
            break;
        }
    }
    if (queue_family_ == UINT32_MAX) {
        report->reason = "the Vulkan device has no graphics queue";
        return false;
    }

    // Ask for exactly the features checked, and the rest of what the device
    // offers in those records (the pipeline issues use them).
    FeatureChain enable;
    // All core features the device offers are switched on in one copy. The other records start
    // zeroed, so a feature in them stays off, even on a device that has it, until a line below
    // sets it.
    enable.core.features = chain.core.features;
    // Must be on for robustBufferAccess2 below: Vulkan does not allow the second without the
    // first.
    enable.core.features.robustBufferAccess = VK_TRUE;
    // Points are one pixel, as in Direct3D: the tessellation and geometry
    // stages write no point size (the compiler emits none).
    enable.core.features.shaderTessellationAndGeometryPointSize = VK_FALSE;
    // The shader compiler reads vertex and instance ids through the draw
    // parameters.
    enable.v11.shaderDrawParameters = chain.v11.shaderDrawParameters;
    // From here on, VK_TRUE is used only for features check_device() has required, and optional
    // ones are copied from what the device reported. Asking for an unsupported feature makes
    // vkCreateDevice fail, so a new optional feature must be copied from chain too.
    enable.v12.timelineSemaphore = VK_TRUE;
    enable.v12.hostQueryReset = VK_TRUE;
    enable.v12.samplerMirrorClampToEdge = chain.v12.samplerMirrorClampToEdge;
    enable.v13.dynamicRendering = VK_TRUE;
    enable.v13.synchronization2 = VK_TRUE;
    enable.v13.robustImageAccess = chain.v13.robustImageAccess;
    enable.robust.robustBufferAccess2 = VK_TRUE;
    enable.robust.robustImageAccess2 = VK_TRUE;
    enable.robust.nullDescriptor = VK_TRUE;
    enable.xfb.transformFeedback = VK_TRUE;
    enable.xfb.geometryStreams = chain.xfb.geometryStreams;
    enable.conditional.conditionalRendering = VK_TRUE;
    enable.divisor.vertexAttributeInstanceRateDivisor = VK_TRUE;
    enable.divisor.vertexAttributeInstanceRateZeroDivisor =
        chain.divisor.vertexAttributeInstanceRateZeroDivisor;
    enable.border.customBorderColors = VK_TRUE;
    enable.border.customBorderColorWithoutFormat = chain.border.customBorderColorWithoutFormat;
    enable.f4444.formatA4R4G4B4 = VK_TRUE;
    enable.f4444.formatA4B4G4R4 = chain.f4444.formatA4B4G4R4;
    enable.clip.depthClipEnable = VK_TRUE;
    enable.provoking.provokingVertexLast = VK_TRUE;
    // These members tell the rest of the layer what was switched on, not what the hardware could
    // do: shaderTessellationAndGeometryPointSize, for one, reads false here even where the device
    // supports it.
    features = enable.core.features;
    border_without_format = enable.border.customBorderColorWithoutFormat;
    mirror_clamp_to_edge = enable.v12.samplerMirrorClampToEdge;

    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info =
        vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue_info.queueFamilyIndex = queue_family_;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    VkDeviceCreateInfo info = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    info.pNext = &enable.core;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue_info;
    info.enabledExtensionCount = uint32_t(std::size(required_extensions));
    info.ppEnabledExtensionNames = required_extensions;
    VkResult r = vkCreateDevice(physical, &info, nullptr, &device);
    if (r != VK_SUCCESS) {
        // The destructor takes a non-null device as the sign that there are device objects to tear
        // down.
        device = VK_NULL_HANDLE;
        report->reason = "vkCreateDevice failed (" + std::to_string(int(r)) + ")";
        return false;
    }
    vkGetDeviceQueue(device, queue_family_, 0, &queue_);
    xfb_properties = vk_struct<VkPhysicalDeviceTransformFeedbackPropertiesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_PROPERTIES_EXT);
    // check_device() does not ask for the transform feedback limits, so they are fetched here by
    // chaining the member into a second properties query.
    VkPhysicalDeviceProperties2 xfb_props = vk_struct<VkPhysicalDeviceProperties2>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &xfb_properties);
    vkGetPhysicalDeviceProperties2(physical, &xfb_props);
    xfb_properties.pNext = nullptr;
    // FN points at a typed function pointer. decltype(*fn) is a reference to that type, so the
    // reference is stripped to get the type to cast to. The pointers come from this device and are
    // valid for it alone.
    auto load = [this](auto *fn, const char *name) {
        *fn = reinterpret_cast<std::remove_reference_t<decltype(*fn)>>(
            vkGetDeviceProcAddr(device, name));
    };
    load(&xfb.bind_buffers, "vkCmdBindTransformFeedbackBuffersEXT");
    load(&xfb.begin, "vkCmdBeginTransformFeedbackEXT");
    load(&xfb.end, "vkCmdEndTransformFeedbackEXT");
    load(&xfb.begin_query, "vkCmdBeginQueryIndexedEXT");
    load(&xfb.end_query, "vkCmdEndQueryIndexedEXT");
    load(&xfb.draw_byte_count, "vkCmdDrawIndirectByteCountEXT");
    // The pointers are tested once here, so code that records with them after a successful open()
    // needs no null check.
    if (!xfb.bind_buffers || !xfb.begin || !xfb.end || !xfb.begin_query || !xfb.end_query ||
        !xfb.draw_byte_count) {
        report->reason = "the Vulkan device has no transform feedback entry points";
        return false;
    }

    VkCommandPoolCreateInfo pool_info =
        vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Lets commands() reset one finished buffer while others from the same pool are still
    // executing.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = queue_family_;
    VkSemaphoreTypeCreateInfo type_info =
        vk_struct<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
    // The initial value is left at zero while next_serial_ starts at 1, so serial 0 counts as
    // finished from the start and the first batch is the first to raise the counter.
    type_info.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo sem_info =
        vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type_info);
    if (vkCreateCommandPool(device, &pool_info, nullptr, &pool_) != VK_SUCCESS ||
        vkCreateSemaphore(device, &sem_info, nullptr, &timeline_) != VK_SUCCESS) {
        report->reason = "Vulkan command pool or timeline semaphore creation failed";
        return false;
    }
    try {
        // Set before the thread starts, because watch() clears it when it leaves. Set afterwards,
        // it could overwrite the false of a watcher that ended early, and may_be_done() would then
        // trust a value nobody raises any more.
        watching_.store(true, std::memory_order_release);
        watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error &) {
        // Running without a watcher is not an error: may_be_done() then answers true each time and
        // callers ask completed_serial() instead.
        watching_.store(false, std::memory_order_release);
    }
    report->ok = true;
    return true;
}

VkCore::~VkCore()
{
    // Without a device there is at most an instance to destroy, whichever step of open() failed.
    if (device) {
        // No query is left (each holds the core): the shared counting's
        // pools join the retired objects.
        for (auto &segments : query_segments) {
            segments.reset();
        }
        // Work still being recorded holds retired objects too: submit it,
        // so that everything retired is done and freed below.
        flush();
        vkDeviceWaitIdle(device);
        collect_retired(true);
        // After the idle wait no command buffer is executing, so those in flight can join the free
        // ones and go in a single call.
        for (auto &b : in_flight_) {
            free_.push_back(b.commands);
        }
        in_flight_.clear();
        if (recording_) {
            vkEndCommandBuffer(recording_);
            free_.push_back(recording_);
        }
        if (!free_.empty()) {
            vkFreeCommandBuffers(device, pool_, uint32_t(free_.size()), free_.data());
        }
        if (timestamp_pool) {
            vkDestroyQueryPool(device, timestamp_pool, nullptr);
        }
        // A watcher that ended by itself after an error is still joinable and has to be joined,
        // since destroying a joinable std::thread ends the process.
        if (watcher_.joinable()) {
            // Nothing is pending any more: a value beyond every batch wakes
            // the watcher, which then sees the stop (or its wait times out).
            stop_watching_.store(true, std::memory_order_release);
            VkSemaphoreSignalInfo signal =
                vk_struct<VkSemaphoreSignalInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO);
            signal.semaphore = timeline_;
            // A timeline may only be signalled with a value above its current one. After batches 1
            // to 4 have finished, next_serial_ is 5 and reached_ is 4, so 5 is signalled, which is
            // the value the watcher is waiting for.
            signal.value = std::max(next_serial_, reached_.load() + 1);
            vkSignalSemaphore(device, &signal);
            // The join must come before the semaphore and the device are destroyed, because the
            // watcher uses both until it returns.
            watcher_.join();
        }
        vkDestroySemaphore(device, timeline_, nullptr);
        vkDestroyCommandPool(device, pool_, nullptr);
        vkDestroyDevice(device, nullptr);
    }
    if (instance_) {
        vkDestroyInstance(instance_, nullptr);
    }
}

// The result is always outside a rendering, so it suits copies, dispatches and query commands. It
// belongs to the current batch only: after flush() it must be fetched again. Null means that no
// command buffer could be allocated.
VkCommandBuffer VkCore::commands()
{
    if (recording_) {
        // What follows may read what the rendering wrote.
        if (end_rendering()) {
            barrier();
        }
        return recording_;
    }
    // Called for its side effect: it moves the buffers of finished batches to free_, so that one
    // can be reused below before a new one is allocated.
    completed_serial();
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (!free_.empty()) {
        cb = free_.back();
        free_.pop_back();
        vkResetCommandBuffer(cb, 0);
    } else {
        VkCommandBufferAllocateInfo info =
            vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        info.commandPool = pool_;
        info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        info.commandBufferCount = 1;
        if (vkAllocateCommandBuffers(device, &info, &cb) != VK_SUCCESS) {
            // recording_ is still null here, so the next call tries again.
            return VK_NULL_HANDLE;
        }
    }
    VkCommandBufferBeginInfo begin =
        vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &begin);
    // Work of earlier batches is visible to this one.
    recording_ = cb;
    // recording_ has to be set first, since barrier() does nothing without it.
    barrier();
    for (auto *q : active_queries_) {
        // Counterpart of the suspend() calls in flush(): a query that spans batches goes on in the
        // new command buffer before any caller can record into it.
        q->resume(cb);
    }
    return cb;
}

// Adds no barrier; a caller that goes on to read the rendering's output must add one. An open
// rendering implies a command buffer, because begin_rendering() gets one through commands() and
// flush() ends the rendering before it lets the buffer go.
bool VkCore::end_rendering()
{
    if (!rendering_) {
        return false;
    }
    vkCmdEndRendering(recording_);
    rendering_ = 0;
    return true;
}

uint64_t VkCore::begin_rendering(const VkRenderingInfo &info)
{
    // Going through commands() closes a rendering that is still open, with a barrier after it, so
    // renderings never nest.
    vkCmdBeginRendering(commands(), &info);
    // Numbers start at 1 and are not reused, so a caller may keep an old one: once rendering 7 has
    // ended and 8 is open, rendering(7) gives null.
    rendering_ = ++renderings_;
    return rendering_;
}

void VkCore::barrier()
{
    // With no batch open there is nothing to order, and commands() starts the next batch with a
    // barrier of its own.
    if (!recording_) {
        return;
    }
    // This barrier may not be recorded inside a dynamic rendering.
    end_rendering();
    VkMemoryBarrier2 mb = vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
    // The widest scope there is: every earlier write becomes visible to every later read and
    // write. No resource has to be named or tracked, at the price of keeping work on the two sides
    // from overlapping.
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo dep = vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(recording_, &dep);
}

// More than a getter: it also raises reached_ and recycles command buffers. in_flight_ and free_
// have no lock, so it belongs on the thread that records; the watcher keeps to the semaphore and
// the atomics. Before the timeline exists it answers 0.
uint64_t VkCore::completed_serial()
{
    uint64_t value = 0;
    if (timeline_) {
        vkGetSemaphoreCounterValue(device, timeline_, &value);
        raise_reached(value);
    }
    // Command buffers of finished batches can be recorded again.
    for (size_t i = 0; i < in_flight_.size();) {
        // Erasing moves the next entry to index i, so i advances only past entries that are kept.
        // With serials 3, 4 and 5 in flight and a value of 4, the first two are freed and 5 stays.
        if (in_flight_[i].serial <= value) {
            free_.push_back(in_flight_[i].commands);
            in_flight_.erase(in_flight_.begin() + i);
        } else {
            i++;
        }
    }
    return value;
}

bool VkCore::flush()
{
    if (!recording_) {
        return true;
    }
    // Comes before the queries are suspended, because a query begun outside a rendering has to end
    // outside one.
    end_rendering();
    for (auto *q : active_queries_) {
        q->suspend(recording_);
    }
    // Host reads of mapped memory see the batch's writes.
    VkMemoryBarrier2 mb = vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
    mb.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep = vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(recording_, &dep);
    vkEndCommandBuffer(recording_);
    // The same number recording_serial() gave out while the batch was recorded, so resources
    // stamped with it become done when this submission signals it.
    uint64_t serial = next_serial_;
    VkTimelineSemaphoreSubmitInfo timeline =
        vk_struct<VkTimelineSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO);
    timeline.signalSemaphoreValueCount = 1;
    timeline.pSignalSemaphoreValues = &serial;
    // The value to signal travels in the chained record, whose entries match pSignalSemaphores by
    // position. No fence is needed, as waiting and polling both go through the timeline.
    VkSubmitInfo submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO, &timeline);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &recording_;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &timeline_;
    VkResult r = vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE);
    // The buffer may not be reset or freed while the device runs it; completed_serial() releases
    // it once the serial is reached.
    in_flight_.push_back({recording_, serial});
    recording_ = VK_NULL_HANDLE;
    next_serial_++;
    return r == VK_SUCCESS;
}

bool VkCore::wait(uint64_t serial)
{
    // With next_serial_ at 5 and a batch open, wait(5) submits it as 5 and then waits for 5. With
    // no batch open, the clamp below turns the 5 into 4, the last one submitted; otherwise the
    // wait would be for a value nothing is going to signal.
    if (serial >= next_serial_ && recording_) {
        if (!flush()) {
            return false;
        }
    }
    if (serial >= next_serial_) {
        // Nothing was recorded for that serial: it is done.
        serial = next_serial_ - 1;
    }
    // Nothing has ever been submitted, so there is nothing to wait for or to collect.
    if (serial == 0) {
        return true;
    }
    VkSemaphoreWaitInfo info =
        vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
    info.semaphoreCount = 1;
    info.pSemaphores = &timeline_;
    info.pValues = &serial;
    bool ok = vkWaitSemaphores(device, &info, UINT64_MAX) == VK_SUCCESS;
    if (ok) {
        // Makes may_be_done() right for this serial at once, without waiting for the watcher to
        // wake.
        raise_reached(serial);
    }
    // Objects retired under serials that are now done get freed here, so each wait also gives
    // memory back.
    collect_retired();
    return ok;
}

// The watcher and the recording thread both call this, so the value may only grow. A failed
// exchange reloads SEEN: if it was 4, VALUE is 6 and the other thread stores 7 in between, the
// loop ends and 7 stays. The release order pairs with the acquire load in may_be_done().
void VkCore::raise_reached(uint64_t value)
{
    uint64_t seen = reached_.load(std::memory_order_relaxed);
    while (seen < value &&
           !reached_.compare_exchange_weak(seen, value, std::memory_order_release,
                                           std::memory_order_relaxed)) {
    }
}

void VkCore::watch()
{
    // The wait is cut into slices so that a stop is seen even when the
    // waking signal went missing.
    constexpr uint64_t slice_ns = 50'000'000;
    while (!stop_watching_.load(std::memory_order_acquire)) {
        uint64_t next = reached_.load(std::memory_order_acquire) + 1;
        VkSemaphoreWaitInfo info =
            vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
        info.semaphoreCount = 1;
        info.pSemaphores = &timeline_;
        info.pValues = &next;
        VkResult r = vkWaitSemaphores(device, &info, slice_ns);
        if (r == VK_TIMEOUT) {
            // A timeout is the normal case while the device has nothing to finish; going round
            // again rereads the stop flag.
            continue;
        }
        uint64_t value = 0;
        // An error such as a lost device ends the thread, as waiting again could fail at once and
        // spin.
        if (r != VK_SUCCESS ||
            vkGetSemaphoreCounterValue(device, timeline_, &value) != VK_SUCCESS) {
            break;
        }
        // The wait returned for NEXT: never less, so the loop moves on.
        raise_reached(std::max(value, next));
    }
    // Cleared on both ways out, so that may_be_done() stops relying on reached_.
    watching_.store(false, std::memory_order_release);
}

bool VkCore::idle()
{
    // next_serial_ names the batch being recorded, so this submits it and waits for all work so
    // far.
    return wait(next_serial_);
}

// Takes the first suitable memory type in the device's order and returns the outcome of that one
// allocation; a failure is not retried with another type. Each call makes a separate device
// allocation, which the caller owns.
bool VkCore::allocate_memory(const VkMemoryRequirements &req, bool host_visible,
                             VkDeviceMemory *memory)
{
    // Host memory must also be coherent, because mapped data is read and written without explicit
    // flush or invalidate calls.
    VkMemoryPropertyFlags want =
        host_visible ? (VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
                     : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    // The first pass insists on the wanted properties. The second lets device-side memory come
    // from any type the resource allows, while host memory still needs both flags, as it could not
    // be mapped otherwise.
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t i = 0; i < memory_properties_.memoryTypeCount; i++) {
            // Bit i of memoryTypeBits allows type i: a mask of 6 (binary 110) leaves types 1 and 2
            // to choose from.
            if (!(req.memoryTypeBits & (1u << i))) {
                continue;
            }
            auto flags = memory_properties_.memoryTypes[i].propertyFlags;
            if (pass == 0 && (flags & want) != want) {
                continue;
            }
            if (host_visible && (flags & want) != want) {
                continue;
            }
            VkMemoryAllocateInfo info =
                vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
            info.allocationSize = req.size;
            info.memoryTypeIndex = i;
            return vkAllocateMemory(device, &info, nullptr, memory) == VK_SUCCESS;
        }
    }
    return false;
}

bool VkCore::create_host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkHostBuffer *out)
{
    *out = {};
    VkBufferCreateInfo info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    // Vulkan forbids buffers of size zero, so an empty request still gets 4 bytes, while out->size
    // reports the 0 that was asked for.
    info.size = size ? size : 4;
    info.usage = usage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (vkCreateBuffer(device, &info, nullptr, &out->buffer) != VK_SUCCESS) {
        out->buffer = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, out->buffer, &req);
    void *data = nullptr;
    // The steps run in this order and stop at the first failure. destroy_host_buffer() copes with
    // any of these stages, since handles not yet made are null, and it leaves OUT empty.
    if (!allocate_memory(req, true, &out->memory) ||
        vkBindBufferMemory(device, out->buffer, out->memory, 0) != VK_SUCCESS ||
        vkMapMemory(device, out->memory, 0, VK_WHOLE_SIZE, 0, &data) != VK_SUCCESS) {
        destroy_host_buffer(out);
        return false;
    }
    out->data = static_cast<uint8_t *>(data);
    out->size = size;
    return true;
}

// Frees at once, without asking whether the device still uses the buffer; retire_host_buffer() is
// for one that a batch may still read. Freeing the memory also ends its mapping, so data is
// invalid afterwards. The record is emptied, so a second call does nothing.
void VkCore::destroy_host_buffer(VkHostBuffer *buffer)
{
    if (buffer->buffer) {
        vkDestroyBuffer(device, buffer->buffer, nullptr);
    }
    if (buffer->memory) {
        vkFreeMemory(device, buffer->memory, nullptr);
    }
    *buffer = {};
}

// The handles are copied and now belong to the retired list, so the caller must not destroy them
// itself. SERIAL should be that of the last batch using the buffer; recording_serial() covers
// commands not yet submitted.
void VkCore::retire_host_buffer(const VkHostBuffer &buffer, uint64_t serial)
{
    retired_.push_back({serial, buffer, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE,
                        VK_NULL_HANDLE, VK_NULL_HANDLE});
}

void VkCore::retire_image(VkImage image, VkDeviceMemory memory, VkImageView view, uint64_t serial)
{
    // The initialisers here and in the neighbouring methods are positional, so they must follow
    // the field order of Retired, with null for whatever an entry does not hold.
    retired_.push_back({serial, {}, image, memory, view, VK_NULL_HANDLE, VK_NULL_HANDLE});
}

void VkCore::retire_buffer_view(VkBufferView view, uint64_t serial)
{
    retired_.push_back(
        {serial, {}, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, view, VK_NULL_HANDLE});
}

void VkCore::retire_query_pool(VkQueryPool pool, uint64_t serial)
{
    retired_.push_back(
        {serial, {}, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, pool});
}

void VkCore::collect_retired(bool all)
{
    // UINT64_MAX lets every serial pass the test below. Otherwise only entries up to the finished
    // serial go: with 6 done, one retired under 7 stays.
    uint64_t done = all ? UINT64_MAX : completed_serial();
    for (size_t i = 0; i < retired_.size();) {
        auto &r = retired_[i];
        // Work still being recorded for the serial is not done either.
        if (r.serial > done) {
            i++;
            continue;
        }
        // Does nothing for entries without a host buffer, whose handles are null.
        destroy_host_buffer(&r.buffer);
        if (r.view) {
            vkDestroyImageView(device, r.view, nullptr);
        }
        if (r.buffer_view) {
            vkDestroyBufferView(device, r.buffer_view, nullptr);
        }
        if (r.query_pool) {
            vkDestroyQueryPool(device, r.query_pool, nullptr);
        }
        // The view has gone already, and the memory follows the image: each is destroyed before
        // what it depends on.
        if (r.image) {
            vkDestroyImage(device, r.image, nullptr);
        }
        if (r.memory) {
            vkFreeMemory(device, r.memory, nullptr);
        }
        // Has to come last, as it invalidates the reference r. The next entry moves to index i, so
        // i stays where it is.
        retired_.erase(retired_.begin() + i);
    }
}

} // namespace zuvo_d3d
