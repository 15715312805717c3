// The storage behind every Direct3D resource: buffers in mapped host memory
// that are renamed on discard, and textures either as device images or, for
// CPU-side resources (Direct3D 9 SYSTEMMEM surfaces, Direct3D 11 STAGING
// textures), as one mapped buffer holding every subresource tightly packed.
// All extents are checked in 64 bits before anything is copied.
#pragma once

#include <memory>
#include <vector>

#include "compat/d3d/formats.h"
#include "compat/d3d/vk-core.h"

namespace zuvo_d3d
{

class Buffer
{
  public:
    Buffer(VkCore *core) : core_(core) {}
    ~Buffer();
    [[nodiscard]] bool create(uint64_t size);
    uint64_t size() const { return size_; }
    VkHostBuffer &storage() { return storage_; }

    // Direct3D lock semantics.  DISCARD renames when the storage is still
    // in use; NOOVERWRITE returns the live storage at once; otherwise the
    // call waits for pending use.  Null on allocation failure.
    uint8_t *lock(bool discard, bool no_overwrite);
    bool pending() { return last_use > core_->completed_serial(); }

    // A draw submitted since the last DISCARD reads [OFFSET, OFFSET+SIZE).
    void note_draw_read(uint64_t offset, uint64_t size);
    // True when a NOOVERWRITE lock of the range would overlap such a read.
    bool overlaps_draw_reads(uint64_t offset, uint64_t size) const;

    // As a stream-output target: the byte offset the next write goes to,
    // which the device keeps (four bytes, made zero on first use).  Null
    // when it cannot be made.
    VkBuffer so_counter();

    uint64_t last_use = 0;

  private:
    VkCore *core_;
    VkHostBuffer storage_;
    VkHostBuffer counter_;
    uint64_t size_ = 0;
    struct Range {
        uint64_t offset, size;
    };
    std::vector<Range> draw_reads_;
};

// The hidden counter of a UAV made with the append or counter flag: four
// bytes the device counts in, freed once its last use is done.
struct UavCounter {
    explicit UavCounter(VkCore *core) : core(core) {}
    ~UavCounter()
    {
        if (storage.buffer) {
            core->retire_host_buffer(storage, last_use);
        }
    }
    UavCounter(const UavCounter &) = delete;
    VkCore *core;
    VkHostBuffer storage;
    uint64_t last_use = 0;
};

enum class TextureKind : uint8_t { tex1d, tex2d, tex3d };

struct TextureDesc {
    const FormatInfo *format = nullptr;
    TextureKind kind = TextureKind::tex2d;
    uint32_t width = 1, height = 1, depth = 1;
    uint32_t levels = 1; // 0: the whole chain
    uint32_t layers = 1;
    uint32_t samples = 1;
    bool cube = false;
    // Storage in mapped host memory instead of a device image.
    bool host = false;
    bool render_target = false;
    bool depth_stencil = false;
    bool unordered_access = false;
    // Views of other formats of the same size (DXGI typeless formats).
    bool mutable_format = false;
};

// A box in texels of one subresource, end exclusive.
struct Box {
    uint32_t x0, y0, z0, x1, y1, z1;
};

class Texture
{
  public:
    Texture(VkCore *core) : core_(core) {}
    ~Texture();
    // S_OK, E_INVALIDARG for sizes the device refuses, E_OUTOFMEMORY.
    int32_t create(const TextureDesc &desc);

    const TextureDesc &desc() const { return desc_; }
    const FormatInfo *format() const { return desc_.format; }
    VkFormat vk_format() const { return vk_format_; }
    // The format whose layouts the texture's bytes take between the
    // Direct3D side and Vulkan: its own, but for a typeless depth family
    // made with a depth binding, whose image keeps depth and stencil in two
    // planes as its depth-stencil member does.
    const FormatInfo *layout() const;
    // Whether views may see the image in another format of its size (a
    // typeless or mutable texture of colour texels).
    bool views_other_formats() const;
    // The format a view of VIEW (null: the texture's own) is made in, and
    // the format it reads as.
    VkFormat view_vk_format(const FormatInfo *view) const
    {
        return view && views_other_formats() ? view->vk : vk_format_;
    }
    const FormatInfo *view_format(const FormatInfo *view) const
    {
        return view && views_other_formats() ? view : desc_.format;
    }
    VkImage image() const { return image_; }
    uint32_t levels() const { return desc_.levels; }
    uint32_t layers() const { return desc_.layers; }
    uint32_t subresources() const { return desc_.levels * desc_.layers; }
    uint32_t width(uint32_t level) const;
    uint32_t height(uint32_t level) const;
    uint32_t depth(uint32_t level) const;
    Box whole(uint32_t level) const;
    // The box is inside the level and, for block formats, on block edges
    // (or at the level's edge).
    bool box_valid(uint32_t level, const Box &box) const;

    // Direct3D-layout pitches of LEVEL.
    uint64_t row_pitch(uint32_t level) const;
    uint64_t slice_pitch(uint32_t level) const;

    // Reads a whole subresource in the Direct3D layout, after waiting for
    // pending writes.
    bool read(uint32_t level, uint32_t layer, std::vector<uint8_t> *out);
    // Schedules the upload of BOX from SRC (Direct3D layout with the given
    // pitches); the bytes are copied before the call returns.
    bool write(uint32_t level, uint32_t layer, const Box &box, const uint8_t *src,
               uint64_t row_pitch, uint64_t slice_pitch);

    // CPU-authoritative formats: converts the Direct3D copy of a
    // subresource and uploads it.
    bool commit_shadow(uint32_t level, uint32_t layer);
    // Host storage: the subresource's bytes in the Vulkan layout.
    uint8_t *host_data(uint32_t level, uint32_t layer);
    uint64_t host_offset(uint32_t level, uint32_t layer) const;
    VkHostBuffer &host_buffer() { return host_; }
    // CPU-authoritative formats: the Direct3D bytes of a subresource.
    std::vector<uint8_t> &shadow(uint32_t level, uint32_t layer);

    bool pending() { return last_use > core_->completed_serial(); }
    bool wait() { return core_->wait(last_use); }
    void use() { last_use = core_->recording_serial(); }

    // Device work (recorded, not waited for).
    // VIEW: the format of the view cleared through (null: the texture's).
    // An integer format takes WORDS unchanged when given (a float holds
    // only 24 bits of a word), else RGBA converted.
    bool clear_color(uint32_t level, uint32_t layer, uint32_t layer_count, const float rgba[4],
                     const VkRect2D *rects, uint32_t rect_count, const FormatInfo *view = nullptr,
                     const uint32_t *words = nullptr);
    bool clear_depth_stencil(uint32_t level, uint32_t layer, uint32_t layer_count,
                             VkImageAspectFlags aspects, float depth, uint32_t stencil,
                             const VkRect2D *rects, uint32_t rect_count);
    // VIEW (may be null) is the format the levels are read as: a typeless
    // image, whose Vulkan format cannot be filtered, is filtered in a copy
    // of that format.
    bool generate_mips(uint32_t first_level, uint32_t level_count, bool linear,
                       const FormatInfo *view = nullptr);
    bool generate_mips_as(const FormatInfo *view, uint32_t first_level, uint32_t level_count);

    uint64_t last_use = 0;

  private:
    bool zero_fill();
    bool clear_rects(uint32_t level, uint32_t layer, const VkClearAttachment &clear,
                     const VkRect2D *rects, uint32_t rect_count,
                     VkFormat format = VK_FORMAT_UNDEFINED);
    bool upload_vk(uint32_t level, uint32_t layer, const Box &box, const uint8_t *vk_bytes);
    VkCore *core_;
    TextureDesc desc_;
    VkFormat vk_format_ = VK_FORMAT_UNDEFINED;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    VkHostBuffer host_;
    std::vector<uint64_t> host_offsets_;
    std::vector<std::vector<uint8_t>> shadows_;
};

// Copies between textures of the same format class (either storage).
// Boxes are checked by the caller.
bool texture_copy(VkCore *core, Texture *dst, uint32_t dst_level, uint32_t dst_layer, uint32_t x,
                  uint32_t y, uint32_t z, Texture *src, uint32_t src_level, uint32_t src_layer,
                  const Box &box);
// Scaled copy with a filter between device images (no host storage).
bool texture_blit(VkCore *core, Texture *dst, uint32_t dst_level, uint32_t dst_layer,
                  const Box &dst_box, Texture *src, uint32_t src_level, uint32_t src_layer,
                  const Box &src_box, bool linear);
bool texture_resolve(VkCore *core, Texture *dst, uint32_t dst_level, uint32_t dst_layer, uint32_t x,
                     uint32_t y, Texture *src, uint32_t src_layer, const Box &box);

// The device's format features for F in device images.
VkFormatFeatureFlags format_features(VkCore *core, VkFormat vk);

} // namespace zuvo_d3d
