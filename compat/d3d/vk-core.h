// The Vulkan side of the Direct3D layer: one instance and device per
// Direct3D device, one graphics queue, command buffers recorded and
// submitted in batches, each batch numbered by a timeline semaphore.  A
// resource remembers the serial of the last batch that used it; "pending"
// and "done" are decided against the semaphore's value, never by waiting
// unless the caller asks to.  A watcher thread waits on the semaphore and
// keeps the highest value it reached, so that a cheap poll can be told
// "not yet" without a call into the device.
#pragma once

#include <vulkan/vulkan.h>

#include <stdint.h>
#include <string>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zuvo_d3d
{

// A view made in FORMAT of an image made in IMAGE_FORMAT is used as USAGE
// only (the image's other uses may not hold for the view's format).
inline void vk_view_usage(VkImageViewCreateInfo *vi, VkImageViewUsageCreateInfo *u,
                          VkFormat image_format, VkImageUsageFlags usage)
{
    if (vi->format != image_format) {
        *u = {VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO, vi->pNext, usage};
        vi->pNext = u;
    }
}

// A zeroed Vulkan record of type T with its structure type (and chain) set.
template <class T> T vk_struct(VkStructureType type, void *next = nullptr)
{
    T v{};
    v.sType = type;
    v.pNext = next;
    return v;
}

// The device features the layer needs, by name, as zuvo-d3dinfo prints them.
struct VkRequirement {
    const char *name;
    bool present;
};

// What the physical device choice found; REASON says what was missing when
// OK is false.
struct VkDeviceReport {
    bool ok = false;
    std::string reason;
    std::string device_name;
    std::string driver_name;
    std::string driver_info;
    uint32_t api_version = 0;
    std::vector<VkRequirement> requirements;
    // The device runs what shader model 5 adds on top of the required
    // features: the hull and domain stages' descriptor sets (five bound at
    // once) and compute thread groups of Direct3D 11's sizes (1024 threads,
    // 32 KiB of group memory).
    bool shader_model_5 = false;
};

// A buffer in host-visible memory, mapped for its whole life.
struct VkHostBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint8_t *data = nullptr;
    VkDeviceSize size = 0;
};

// A stream-output query being counted: every draw that streams is measured
// once, and its counts (written and needed primitives of each stream, from
// entry FIRST of POOL on) are copied to each such query.
class StreamQuery
{
  public:
    virtual void count_draw(VkCommandBuffer commands, VkQueryPool pool, uint32_t first,
                            uint32_t streams) = 0;

  protected:
    ~StreamQuery() = default;
};

// A query whose begin and end must lie in one command buffer: when a batch
// is submitted between them, the query ends in that batch and goes on in a
// fresh slot of the next one.
class QuerySegments;

class SplitQuery
{
  public:
    virtual void suspend(VkCommandBuffer commands) = 0;
    virtual void resume(VkCommandBuffer commands) = 0;

  protected:
    ~SplitQuery() = default;
};

class VkCore
{
  public:
    void add_active_query(SplitQuery *query) { active_queries_.push_back(query); }
    void remove_active_query(SplitQuery *query) { std::erase(active_queries_, query); }
    std::vector<StreamQuery *> stream_queries; // being counted
    // The counting shared by the open occlusion queries, and by the open
    // pipeline-statistics ones (made by their first query).
    std::shared_ptr<QuerySegments> query_segments[2];

    // Opens the instance and device; false with REPORT.reason set when the
    // host has no usable device.
    bool open(VkDeviceReport *report);
    ~VkCore();

    // The command buffer of the batch being recorded (begun on demand).
    VkCommandBuffer commands();
    // Serial the batch being recorded will carry.
    uint64_t recording_serial() const { return next_serial_; }
    // Highest serial whose work has finished.
    uint64_t completed_serial();
    // False when SERIAL's batch has certainly not finished, answered from
    // the highest value the timeline is known to have reached (the
    // watcher's and this core's own readings) without a call into the
    // device. True says "ask completed_serial()".
    bool may_be_done(uint64_t serial) const
    {
        return !watching_.load(std::memory_order_acquire) ||
               reached_.load(std::memory_order_acquire) >= serial;
    }
    // Submits the recorded batch (nothing when it is empty).
    bool flush();
    // Flushes if SERIAL is still being recorded, then waits until it is done.
    bool wait(uint64_t serial);
    bool idle();

    // A full memory barrier between commands of the batch: the layer keeps
    // every image in the GENERAL layout, so ordering is all it needs.
    void barrier();

    // Rendering begun here stays open across the draws recorded into it
    // until a command is recorded any other way: commands(), barrier() and
    // flush() end it first (commands() with a barrier after it).  Returns
    // the rendering's number.
    uint64_t begin_rendering(const VkRenderingInfo &info);
    // Ends the open rendering; false when none was open.
    bool end_rendering();
    // The batch's command buffer while rendering NUMBER is still open, else
    // null.
    VkCommandBuffer rendering(uint64_t number) const
    {
        return number && number == rendering_ ? recording_ : VK_NULL_HANDLE;
    }

    [[nodiscard]] bool create_host_buffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                          VkHostBuffer *out);
    void destroy_host_buffer(VkHostBuffer *buffer);
    // Frees BUFFER once SERIAL has completed.
    void retire_host_buffer(const VkHostBuffer &buffer, uint64_t serial);
    void retire_image(VkImage image, VkDeviceMemory memory, VkImageView view, uint64_t serial);
    void retire_buffer_view(VkBufferView view, uint64_t serial);
    void retire_query_pool(VkQueryPool pool, uint64_t serial);
    // With ALL (the device is idle) every retired object is freed, also
    // those of a serial nothing was ever submitted for.
    void collect_retired(bool all = false);

    [[nodiscard]] bool allocate_memory(const VkMemoryRequirements &req, bool host_visible,
                                       VkDeviceMemory *memory);

    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties properties = {};
    VkPhysicalDeviceFeatures features = {};
    // Custom sampler border colours without the image's format.
    bool border_without_format = false;
    bool mirror_clamp_to_edge = false; // mirror-once addressing
    // Transform feedback: its limits, and the entry points of the extension.
    VkPhysicalDeviceTransformFeedbackPropertiesEXT xfb_properties = {};
    struct {
        PFN_vkCmdBindTransformFeedbackBuffersEXT bind_buffers = nullptr;
        PFN_vkCmdBeginTransformFeedbackEXT begin = nullptr;
        PFN_vkCmdEndTransformFeedbackEXT end = nullptr;
        PFN_vkCmdBeginQueryIndexedEXT begin_query = nullptr;
        PFN_vkCmdEndQueryIndexedEXT end_query = nullptr;
        PFN_vkCmdDrawIndirectByteCountEXT draw_byte_count = nullptr;
    } xfb;
    VkQueryPool timestamp_pool = VK_NULL_HANDLE;

  private:
    struct Retired {
        uint64_t serial;
        VkHostBuffer buffer;
        VkImage image;
        VkDeviceMemory memory;
        VkImageView view;
        VkBufferView buffer_view;
        VkQueryPool query_pool;
    };

    VkInstance instance_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    uint32_t queue_family_ = 0;
    VkCommandPool pool_ = VK_NULL_HANDLE;
    VkSemaphore timeline_ = VK_NULL_HANDLE;
    // The watcher: a thread that waits on the timeline for the value after
    // the one it last saw and raises reached_ to what it finds. While it
    // is not running (not started, stopped, the device lost),
    // may_be_done() always says ask.
    void watch();
    void raise_reached(uint64_t value);
    std::thread watcher_;
    std::atomic<bool> watching_{false};
    std::atomic<bool> stop_watching_{false};
    std::atomic<uint64_t> reached_{0};
    VkPhysicalDeviceMemoryProperties memory_properties_ = {};
    // Command buffers with the serial of the batch they carried.
    struct Batch {
        VkCommandBuffer commands;
        uint64_t serial;
    };
    std::vector<Batch> in_flight_;
    std::vector<VkCommandBuffer> free_;
    VkCommandBuffer recording_ = VK_NULL_HANDLE;
    uint64_t next_serial_ = 1;
    // The open rendering's number (0: none), and the last number given.
    uint64_t rendering_ = 0, renderings_ = 0;
    std::vector<Retired> retired_;
    std::vector<SplitQuery *> active_queries_;
};

// The physical device checks alone, for zuvo-d3dinfo.
VkDeviceReport vk_probe();

} // namespace zuvo_d3d
