// Buffers and textures of the Direct3D layer over Vulkan.
#include "compat/d3d/resources.h"

#include <string.h>

#include <algorithm>

#include "compat/win32/dxgiformat.h"
#include "compat/win32/thread.h"

namespace zuvo_d3d
{

namespace
{

// Halves an extent once per level, rounding down, and stops at 1. A width of 5 gives 5, 2, 1, 1
// for levels 0 to 3, which matches Vulkan's mip sizes.
uint32_t mip_extent(uint32_t extent, uint32_t level)
{
    // Shifting a 32-bit value by 32 or more is undefined in C++, so such levels are sent to the
    // clamp below.
    uint32_t v = level < 32 ? extent >> level : 0;
    return v ? v : 1;
}

// Counts the levels down to 1x1x1. The largest extent decides, since the smaller ones stay at 1
// while it keeps halving: 256x64x1 has 9 levels, and 5x3x1 has 3 (5, 2, 1).
uint32_t full_chain(uint32_t w, uint32_t h, uint32_t d)
{
    uint32_t m = std::max({w, h, d});
    uint32_t levels = 1;
    while (m > 1) {
        m >>= 1;
        levels++;
    }
    return levels;
}

// The buffer-image copy regions of BOX of one subresource for a buffer at
// BASE laid out ROW_TEXELS x IMAGE_ROWS (texels) per slice, with the box's
// corner at (BX, BY, BZ) in that layout.  Depth-stencil pairs copy each
// aspect to its own plane.
void buffer_regions(const Texture *t, uint32_t level, uint32_t layer, const Box &box,
                    VkDeviceSize base, uint32_t row_texels, uint32_t image_rows,
                    uint32_t plane_depth, uint32_t bx, uint32_t by, uint32_t bz,
                    std::vector<VkBufferImageCopy> *out)
{
    // layout() is used instead of format() so that a typeless texture backed by a depth-stencil
    // image is described as the pair it is stored as. Otherwise the two planes would not be told
    // apart here.
    const FormatInfo *f = t->layout();
    VkImageAspectFlags aspects = format_aspects(f, t->vk_format());
    uint64_t texel_bytes;
    uint64_t block_w = (f->flags & FORMAT_COMPRESSED) ? 4 : 1;
    if (f->flags & FORMAT_COMPRESSED) {
        texel_bytes = f->vk_bytes;
    } else if (format_depth_stencil_pair(f)) {
        // For a pair this is the size of a texel in the depth plane; the stencil plane is handled
        // separately below.
        texel_bytes = 4;
    } else {
        texel_bytes = f->vk_bytes;
    }
    // Block formats address the buffer in whole blocks.
    row_texels = uint32_t((row_texels + block_w - 1) / block_w * block_w);
    // Vulkan wants the row length and image height of a block format in multiples of the block
    // size. A 6x6 level is therefore described as 8x8, which is the two by two blocks its data
    // really fills.
    image_rows = uint32_t((image_rows + block_w - 1) / block_w * block_w);
    uint64_t row = row_texels / block_w * texel_bytes;
    uint64_t rows = (image_rows + block_w - 1) / block_w;
    // Byte offset of the box's corner, counted in blocks. With 8-byte blocks and a 16-texel row, a
    // row of blocks is 32 bytes, so corner (8, 4, 0) lies at 1 * 32 + 2 * 8 = 48.
    uint64_t at = (uint64_t(bz) * rows + by / block_w) * row + bx / block_w * texel_bytes;
    VkBufferImageCopy r = {};
    r.bufferOffset = base + at;
    r.bufferRowLength = row_texels;
    r.bufferImageHeight = image_rows;
    r.imageSubresource.mipLevel = level;
    // A 3D image has a single array layer; its slices are chosen by the z of imageOffset, so the
    // caller's layer is dropped.
    r.imageSubresource.baseArrayLayer = t->desc().kind == TextureKind::tex3d ? 0 : layer;
    r.imageSubresource.layerCount = 1;
    r.imageOffset = {int32_t(box.x0), int32_t(box.y0), int32_t(box.z0)};
    r.imageExtent = {box.x1 - box.x0, box.y1 - box.y0, box.z1 - box.z0};
    // Vulkan allows one aspect per buffer-image region, so a combined image needs two regions.
    // They share the image offset and extent and differ in aspect and buffer offset.
    if (aspects == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) {
        r.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        out->push_back(r);
        // The stencil plane follows the depth plane: one byte per texel.
        uint64_t depth_plane = uint64_t(row_texels) * image_rows * plane_depth * 4;
        // At one byte per texel the texel index is also the byte offset. In an 8x4 layout of one
        // slice the depth plane takes 128 bytes, so texel (2, 1) has its depth at byte 40 and its
        // stencil at 128 + 10 = 138.
        uint64_t s_at = (uint64_t(bz) * image_rows + by) * row_texels + bx;
        r.bufferOffset = base + depth_plane + s_at;
        r.imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
        out->push_back(r);
        return;
    }
    r.imageSubresource.aspectMask = aspects;
    out->push_back(r);
}

// Builds a range covering whatever aspects the image has, so a depth-stencil image gets both bits.
// Callers that want one aspect, such as clear_depth_stencil(), narrow the mask afterwards.
VkImageSubresourceRange range_of(const Texture *t, uint32_t level, uint32_t level_count,
                                 uint32_t layer, uint32_t layer_count)
{
    VkImageSubresourceRange r = {};
    r.aspectMask = format_aspects(t->format(), t->vk_format());
    r.baseMipLevel = level;
    r.levelCount = level_count;
    r.baseArrayLayer = layer;
    r.layerCount = layer_count;
    return r;
}

} // namespace

// Reports the features for optimal tiling, the tiling Texture::create() gives its images. The
// answer says nothing about linear tiling or about buffers.
VkFormatFeatureFlags format_features(VkCore *core, VkFormat vk)
{
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(core->physical, vk, &p);
    return p.optimalTilingFeatures;
}

// ---- Buffers ---------------------------------------------------------------

Buffer::~Buffer()
{
    // The GPU may still be reading this storage, so it is handed over together with the serial of
    // its last use instead of being destroyed on the spot.
    core_->retire_host_buffer(storage_, last_use);
    if (counter_.buffer) {
        core_->retire_host_buffer(counter_, last_use);
    }
    core_->collect_retired();
}

// Creates the 4-byte stream-output counter on first request and returns the same buffer
// afterwards. Indirect usage lets a draw take its vertex count from the byte count stored here.
VkBuffer Buffer::so_counter()
{
    if (!counter_.buffer) {
        if (!core_->create_host_buffer(4,
                                       VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_COUNTER_BUFFER_BIT_EXT |
                                           VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT |
                                           VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                       &counter_)) {
            // Clearing the member keeps the null test above and the one in the destructor truthful
            // after a failure, and lets a later call try again.
            counter_ = {};
            return VK_NULL_HANDLE;
        }
        // Host memory starts with undefined contents. A zero counter makes the first stream-output
        // pass that resumes from it start at the beginning of the target.
        memset(counter_.data, 0, 4);
    }
    return counter_.buffer;
}

// Every use a Direct3D buffer may be put to, texel-buffer views included.
constexpr VkBufferUsageFlags buffer_usage =
    VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
    VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
    VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT;

// The size is kept because a discarding lock() has to allocate replacement storage of the same
// length.
bool Buffer::create(uint64_t size)
{
    size_ = size;
    return core_->create_host_buffer(size, buffer_usage, &storage_);
}

// Returns a CPU pointer to the start of the buffer, or null on failure. Discard takes precedence
// and swaps busy storage for new; no_overwrite returns the current storage without waiting,
// leaving the caller to keep off bytes in use; a plain lock waits for the last use first.
uint8_t *Buffer::lock(bool discard, bool no_overwrite)
{
    if (discard) {
        // The recorded ranges describe reads of the contents now being thrown away, so they must
        // not count against writes to the new contents.
        draw_reads_.clear();
        if (pending()) {
            // Rename: the old storage retires when its last use finishes.
            VkHostBuffer fresh;
            // The replacement is allocated before the old storage is given up, so on failure the
            // buffer still owns valid storage.
            if (!core_->create_host_buffer(size_, buffer_usage, &fresh)) {
                return nullptr;
            }
            core_->retire_host_buffer(storage_, last_use);
            // The VkBuffer handle changes here. A handle or pointer fetched before a discarding
            // lock refers to the retired storage and has to be fetched again.
            storage_ = fresh;
            // No recorded command refers to the new storage yet, so the old serial must not make a
            // later lock wait or rename again.
            last_use = 0;
        }
        return storage_.data;
    }
    // The test order matters: with no_overwrite set, the wait is not even attempted.
    if (!no_overwrite && !core_->wait(last_use)) {
        return nullptr;
    }
    return storage_.data;
}

// Remembers a byte range that a recorded draw reads, for overlaps_draw_reads() to test later
// writes against. It also ties the buffer to the serial being recorded, so that a plain lock()
// waits for that draw.
void Buffer::note_draw_read(uint64_t offset, uint64_t size)
{
    draw_reads_.push_back({offset, size});
    last_use = core_->recording_serial();
}

bool Buffer::overlaps_draw_reads(uint64_t offset, uint64_t size) const
{
    for (const auto &r : draw_reads_) {
        // Ranges are half open, so touching ends do not overlap. Against a recorded [0, 16), a
        // write to [16, 32) passes while one to [8, 24) is reported.
        if (offset < r.offset + r.size && r.offset < offset + size) {
            return true;
        }
    }
    return false;
}

// ---- Textures --------------------------------------------------------------

Texture::~Texture()
{
    // A texture has either an image or a host buffer, and neither if create() stopped early, so
    // both are tested before being retired.
    if (image_) {
        core_->retire_image(image_, memory_, VK_NULL_HANDLE, last_use);
    }
    if (host_.buffer) {
        core_->retire_host_buffer(host_, last_use);
    }
    core_->collect_retired();
}

// Picks the format description that matches how the bytes lie in Vulkan buffers. It differs from
// the declared format where a typeless format is backed by a combined depth-stencil image: the
// matching depth-stencil format is returned, so that its two planes are recognised.
const FormatInfo *Texture::layout() const
{
    const FormatInfo *f = desc_.format;
    if (format_depth_stencil_pair(f) ||
        format_aspects(f, vk_format_) !=
            (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) {
        return f;
    }
    switch (f->dxgi) {
    case DXGI_FORMAT_R24G8_TYPELESS:
        return format_dxgi(DXGI_FORMAT_D24_UNORM_S8_UINT);
    case DXGI_FORMAT_R32G8X24_TYPELESS:
        return format_dxgi(DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
    default:
        return f;
    }
}

// True when colour views in another format are possible. The first part is the condition under
// which create() sets the mutable-format flag; depth and stencil images are then ruled out.
bool Texture::views_other_formats() const
{
    return (desc_.mutable_format || (desc_.format->flags & FORMAT_TYPELESS)) &&
           !(format_aspects(desc_.format, vk_format_) &
             (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
}

uint32_t Texture::width(uint32_t level) const
{
    return mip_extent(desc_.width, level);
}
uint32_t Texture::height(uint32_t level) const
{
    return mip_extent(desc_.height, level);
}
uint32_t Texture::depth(uint32_t level) const
{
    return mip_extent(desc_.depth, level);
}

// The far corner is exclusive, so the difference of the corners is the level's extent.
Box Texture::whole(uint32_t level) const
{
    return {0, 0, 0, width(level), height(level), depth(level)};
}

// Accepts a box that is non-empty, lies inside the level and follows block boundaries. Code that
// subtracts box corners as unsigned values depends on the first two of these.
bool Texture::box_valid(uint32_t level, const Box &b) const
{
    if (level >= desc_.levels) {
        return false;
    }
    // Level is checked before this point, so these are extents of a level that exists.
    uint32_t w = width(level), h = height(level), d = depth(level);
    if (b.x0 >= b.x1 || b.y0 >= b.y1 || b.z0 >= b.z1 || b.x1 > w || b.y1 > h || b.z1 > d) {
        return false;
    }
    uint32_t bw = desc_.format->block_width, bh = desc_.format->block_height;
    // A box may end inside a block where the level itself does. With 4-texel blocks on a level 10
    // wide, x from 8 to 10 is accepted, but 8 to 9 is refused because the block's remaining texels
    // would be left undefined.
    if (b.x0 % bw || b.y0 % bh || (b.x1 % bw && b.x1 != w) || (b.y1 % bh && b.y1 != h)) {
        return false;
    }
    return true;
}

// Bytes per row in the Direct3D layout, as used by shadows and by the output of read(). Host
// storage and staging buffers use the format_vk_ sizes instead, and the two can differ for a
// converted format.
uint64_t Texture::row_pitch(uint32_t level) const
{
    return format_pitch(desc_.format, width(level));
}

uint64_t Texture::slice_pitch(uint32_t level) const
{
    return format_size(desc_.format, width(level), height(level));
}

// Checks the description, settles the level count and Vulkan format, then sets up storage: CPU
// shadows where the format needs them, and either a host buffer or a device image. Returns S_OK or
// an error code. After an error, whatever was already created stays in the members for the
// destructor to release.
int32_t Texture::create(const TextureDesc &d)
{
    desc_ = d;
    const FormatInfo *f = d.format;
    if (!f || d.width == 0 || d.height == 0 || d.depth == 0 || d.layers == 0) {
        return E_INVALIDARG;
    }
    const auto &lim = core_->properties.limits;
    // Vulkan has a separate size limit for each image type, and cube images have their own as
    // well.
    uint32_t max_extent = d.kind == TextureKind::tex3d   ? lim.maxImageDimension3D
                          : d.kind == TextureKind::tex1d ? lim.maxImageDimension1D
                          : d.cube                       ? lim.maxImageDimensionCube
                                                         : lim.maxImageDimension2D;
    if (d.width > max_extent || d.height > max_extent || d.depth > max_extent ||
        d.layers > lim.maxImageArrayLayers) {
        return E_INVALIDARG;
    }
    // Dimensions the kind doesn't use are taken as 1, so that a stray height on a 1D texture
    // cannot lengthen the chain.
    uint32_t chain = full_chain(d.width, d.kind == TextureKind::tex1d ? 1 : d.height,
                                d.kind == TextureKind::tex3d ? d.depth : 1);
    // Zero levels asks for the full chain, as in Direct3D. From here on desc_.levels holds the
    // real count, and later code reads that and not d.levels.
    if (desc_.levels == 0) {
        desc_.levels = chain;
    }
    if (desc_.levels > chain) {
        return E_INVALIDARG;
    }
    if (d.samples != 1 && d.samples != 4) {
        return E_INVALIDARG;
    }
    // Vulkan multisample images are 2D with a single level. The test uses the settled count, so a
    // 256x256 request with 4 samples and levels 0 has become 9 levels and is refused.
    if (d.samples > 1 && (desc_.levels != 1 || d.kind != TextureKind::tex2d || d.host)) {
        return E_INVALIDARG;
    }
    vk_format_ = f->vk;
    // A typeless format can stand for colour or depth. The depth-stencil request selects the depth
    // format here, before the aspect test below judges the result.
    if ((f->flags & FORMAT_TYPELESS) && d.depth_stencil && f->depth_vk != VK_FORMAT_UNDEFINED) {
        vk_format_ = f->depth_vk;
    }
    if (d.depth_stencil && !(format_aspects(f, vk_format_) & VK_IMAGE_ASPECT_DEPTH_BIT)) {
        return E_INVALIDARG;
    }

    // Per-subresource tables are indexed by layer * levels + level, the order Direct3D numbers
    // subresources in. With 3 levels, level 1 of layer 2 is entry 7. The accessors below use the
    // same formula.
    uint32_t subs = desc_.levels * desc_.layers;
    // For these formats the CPU copy in Direct3D layout is the master and the Vulkan storage is
    // converted from it. The shadows must exist, zeroed, before zero_fill() commits them.
    if (format_cpu_authoritative(f)) {
        shadows_.resize(subs);
        for (uint32_t layer = 0; layer < desc_.layers; layer++) {
            for (uint32_t level = 0; level < desc_.levels; level++) {
                uint64_t size = slice_pitch(level) * depth(level);
                try {
                    shadows_[layer * desc_.levels + level].assign(size, 0);
                } catch (const std::bad_alloc &) {
                    return E_OUTOFMEMORY;
                }
            }
        }
    }

    // Host textures live in one buffer with the subresources packed one after another. No image is
    // created, which is why the clear, blit and mip functions turn host textures away.
    if (d.host) {
        uint64_t total = 0;
        host_offsets_.resize(subs);
        for (uint32_t layer = 0; layer < desc_.layers; layer++) {
            for (uint32_t level = 0; level < desc_.levels; level++) {
                host_offsets_[layer * desc_.levels + level] = total;
                total += format_vk_size(f, width(level), height(level)) * depth(level);
                // Rounds the next start up to a multiple of 16: a subresource ending at byte 20
                // puts the next one at 32. The offsets table records the result, so nothing else
                // needs to repeat this rounding.
                total = (total + 15) & ~uint64_t(15);
            }
        }
        if (!core_->create_host_buffer(total, 0, &host_)) {
            return E_OUTOFMEMORY;
        }
        memset(host_.data, 0, total);
        return S_OK;
    }

    VkFormatFeatureFlags feat = format_features(core_, vk_format_);
    // Uploads and the initial zeroing write the image through transfer commands, so a format
    // without this feature cannot be used at all.
    if (!(feat & VK_FORMAT_FEATURE_TRANSFER_DST_BIT)) {
        return E_INVALIDARG;
    }
    VkImageCreateInfo info = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = d.kind == TextureKind::tex3d   ? VK_IMAGE_TYPE_3D
                     : d.kind == TextureKind::tex1d ? VK_IMAGE_TYPE_1D
                                                    : VK_IMAGE_TYPE_2D;
    info.format = vk_format_;
    info.extent = {d.width, d.kind == TextureKind::tex1d ? 1 : d.height,
                   d.kind == TextureKind::tex3d ? d.depth : 1};
    info.mipLevels = desc_.levels;
    info.arrayLayers = desc_.layers;
    // Vulkan's sample-count bits have the value of the count itself, so 1 and 4 convert directly.
    info.samples = VkSampleCountFlagBits(d.samples);
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Usage follows what the format supports, not just what the description asked for, so that
    // later views and clears are not limited by the creation request. Asking for an unsupported
    // usage would make image creation invalid.
    if (feat & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) {
        info.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    }
    if (feat & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) {
        info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    }
    if (feat & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) {
        info.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    }
    // Storage access to multisample images is a separate optional device feature, so this usage is
    // limited to single-sample images.
    if ((feat & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) && d.samples == 1) {
        info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    }
    // Usage bits were added where supported; a render target, however, cannot do without this one,
    // so its absence is an error.
    if (d.render_target && !(feat & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) {
        return E_INVALIDARG;
    }
    if (d.cube) {
        info.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    }
    if (d.kind == TextureKind::tex3d && (info.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
        // A render-target view of a volume names depth slices: each is a
        // 2D view of its slice.
        info.flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    }
    // Vulkan permits views in a format other than the image's own only when this flag is set at
    // creation.
    if (d.mutable_format || (f->flags & FORMAT_TYPELESS)) {
        info.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    }
    VkImageFormatProperties limits;
    // Individual features don't guarantee the combination. This asks about the exact type, usage
    // and flags, and the sample count is then checked against the returned mask.
    if (vkGetPhysicalDeviceImageFormatProperties(core_->physical, info.format, info.imageType,
                                                 info.tiling, info.usage, info.flags,
                                                 &limits) != VK_SUCCESS ||
        !(limits.sampleCounts & info.samples)) {
        return E_INVALIDARG;
    }
    if (vkCreateImage(core_->device, &info, nullptr, &image_) != VK_SUCCESS) {
        // The destructor decides by this handle whether there is an image to retire, so it has to
        // be null after a failed creation.
        image_ = VK_NULL_HANDLE;
        return E_OUTOFMEMORY;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(core_->device, image_, &req);
    // Memory must be bound before the image is used by a command or a view, so this comes before
    // the layout change.
    if (!core_->allocate_memory(req, false, &memory_) ||
        vkBindImageMemory(core_->device, image_, memory_, 0) != VK_SUCCESS) {
        return E_OUTOFMEMORY;
    }
    VkCommandBuffer cb = core_->commands();
    if (!cb) {
        return E_OUTOFMEMORY;
    }
    // Moves the entire image from undefined to the general layout once. The copies, clears, blits
    // and attachments in this code all name that layout, so no further transitions are recorded.
    VkImageMemoryBarrier2 b =
        vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    // Nothing has touched the image yet, so there is no earlier work to wait for. The destination
    // covers all commands because the first real use may be of any kind.
    b.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image_;
    b.subresourceRange = range_of(this, 0, desc_.levels, 0, desc_.layers);
    VkDependencyInfo dep = vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &dep);
    use();
    // Fresh images start zeroed: no earlier contents of host memory reach
    // the guest through a resource it never wrote.
    return zero_fill() ? S_OK : E_OUTOFMEMORY;
}

// Records the initial clear of the image, choosing the method by format: conversion of the zeroed
// shadows, a depth-stencil clear, a colour clear, or uploads of zero blocks. It expects the image
// in the general layout.
bool Texture::zero_fill()
{
    const FormatInfo *f = desc_.format;
    VkImageAspectFlags aspects = format_aspects(f, vk_format_);
    // Zero Direct3D bytes need not convert to zero Vulkan bytes, so the image is filled from the
    // shadows to keep the two in agreement.
    if (format_cpu_authoritative(f)) {
        for (uint32_t layer = 0; layer < desc_.layers; layer++) {
            for (uint32_t level = 0; level < desc_.levels; level++) {
                if (!commit_shadow(level, layer)) {
                    return false;
                }
            }
        }
        return true;
    }
    VkCommandBuffer cb = core_->commands();
    VkImageSubresourceRange r = range_of(this, 0, desc_.levels, 0, desc_.layers);
    // Covers depth, stencil and combined images. The range already carries the aspects the format
    // has, so one clear handles both planes.
    if (aspects != VK_IMAGE_ASPECT_COLOR_BIT) {
        VkClearDepthStencilValue zero = {0.0f, 0};
        vkCmdClearDepthStencilImage(cb, image_, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &r);
    } else if (!(f->flags & FORMAT_COMPRESSED)) {
        VkClearColorValue zero = {};
        vkCmdClearColorImage(cb, image_, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &r);
    } else {
        // Block formats cannot be cleared: upload zero blocks.
        for (uint32_t layer = 0; layer < desc_.layers; layer++) {
            for (uint32_t level = 0; level < desc_.levels; level++) {
                std::vector<uint8_t> zeros;
                try {
                    // Sized in Vulkan layout, which is what upload_vk() takes, and for all slices
                    // of the level together.
                    zeros.resize(format_vk_size(f, width(level), height(level)) * depth(level));
                } catch (const std::bad_alloc &) {
                    return false;
                }
                if (!upload_vk(level, layer, whole(level), zeros.data())) {
                    return false;
                }
            }
        }
    }
    core_->barrier();
    return true;
}

// Valid for host textures alone, as create() fills the table just for them. The indices are not
// checked here.
uint64_t Texture::host_offset(uint32_t level, uint32_t layer) const
{
    return host_offsets_[layer * desc_.levels + level];
}

uint8_t *Texture::host_data(uint32_t level, uint32_t layer)
{
    return host_.data + host_offset(level, layer);
}

// Hands out the live CPU copy, not a snapshot. Edits made through it reach the Vulkan storage when
// commit_shadow() runs.
std::vector<uint8_t> &Texture::shadow(uint32_t level, uint32_t layer)
{
    return shadows_[layer * desc_.levels + level];
}

// Fetches one whole subresource in Direct3D layout. Shadowed formats are answered from the CPU
// copy; host textures are converted in place after a wait; device images go through a staging
// buffer, which submits work and blocks. Returns false on failure or for multisample images.
bool Texture::read(uint32_t level, uint32_t layer, std::vector<uint8_t> *out)
{
    const FormatInfo *f = layout();
    uint32_t w = width(level), h = height(level), d = depth(level);
    if (format_cpu_authoritative(f)) {
        *out = shadow(level, layer);
        return true;
    }
    uint64_t vk_slice = format_vk_size(f, w, h);
    // Two layouts meet here: vk_slice steps through the Vulkan bytes, while pitch and slice step
    // through the output. Mixing them up would shear the result for formats whose sizes differ.
    uint64_t pitch = row_pitch(level), slice = slice_pitch(level);
    try {
        out->assign(slice * d, 0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (desc_.host) {
        // The GPU may still be writing the host buffer, so the CPU must not read it before the
        // last use has finished.
        if (!wait()) {
            return false;
        }
        const uint8_t *src = host_data(level, layer);
        // A pair keeps its depth plane and stencil plane apart. One call merges both into the
        // output, so it is not stepped slice by slice like the other formats.
        if (format_depth_stencil_pair(f)) {
            format_from_vk(f, src, w, h, out->data(), pitch);
            return true;
        }
        for (uint32_t z = 0; z < d; z++) {
            format_from_vk(f, src + z * vk_slice, w, h, out->data() + z * slice, pitch);
        }
        return true;
    }
    // Vulkan cannot copy a multisample image to a buffer; its contents have to be resolved into a
    // single-sample texture first.
    if (desc_.samples > 1) {
        return false;
    }
    VkHostBuffer staging;
    if (!core_->create_host_buffer(vk_slice * d, 0, &staging)) {
        return false;
    }
    std::vector<VkBufferImageCopy> regions;
    // The staging layout is exactly the level's own extent, so the regions start at offset 0 and
    // the conversion can walk tightly packed slices.
    buffer_regions(this, level, layer, whole(level), 0, w, h, d, 0, 0, 0, &regions);
    VkCommandBuffer cb = core_->commands();
    vkCmdCopyImageToBuffer(cb, image_, VK_IMAGE_LAYOUT_GENERAL, staging.buffer,
                           uint32_t(regions.size()), regions.data());
    core_->barrier();
    // The order matters: use() ties the texture to the commands just recorded, so the wait() that
    // follows covers this copy and not merely earlier work.
    use();
    bool ok = wait();
    if (ok) {
        if (format_depth_stencil_pair(f)) {
            format_from_vk(f, staging.data, w, h, out->data(), pitch);
        } else {
            for (uint32_t z = 0; z < d; z++) {
                format_from_vk(f, staging.data + z * vk_slice, w, h, out->data() + z * slice,
                               pitch);
            }
        }
    }
    core_->destroy_host_buffer(&staging);
    return ok;
}

// Writes a box from tightly packed bytes already in Vulkan layout, sized for the box and not for
// the level. A host texture is written directly after a wait. For an image the copy is recorded
// and the function returns without waiting. The box is not checked here; write() does that.
bool Texture::upload_vk(uint32_t level, uint32_t layer, const Box &box, const uint8_t *vk_bytes)
{
    const FormatInfo *f = layout();
    uint32_t bw = box.x1 - box.x0, bh = box.y1 - box.y0, bd = box.z1 - box.z0;
    uint64_t size = format_vk_size(f, bw, bh) * bd;
    if (desc_.host) {
        // The box's rows go into the subresource's packed layout.
        if (!wait()) {
            return false;
        }
        uint32_t w = width(level), h = height(level);
        uint8_t *base = host_data(level, layer);
        bool blocks = f->flags & FORMAT_COMPRESSED;
        uint32_t step = blocks ? 4 : 1;
        if (format_depth_stencil_pair(f)) {
            for (uint32_t y = 0; y < bh; y++) {
                // The source planes are packed to the box, the target planes to the level. In an
                // 8x8 level the stencil plane starts at byte 256, so texel (3, 2) has its depth at
                // (2 * 8 + 3) * 4 = 76 and its stencil at 256 + 19 = 275.
                memcpy(base + ((uint64_t(box.y0) + y) * w + box.x0) * 4,
                       vk_bytes + uint64_t(y) * bw * 4, uint64_t(bw) * 4);
                memcpy(base + uint64_t(w) * h * 4 + (uint64_t(box.y0) + y) * w + box.x0,
                       vk_bytes + uint64_t(bw) * bh * 4 + uint64_t(y) * bw, bw);
            }
            return true;
        }
        // Two strides are needed: the target advances by the level's row, the source by the box's.
        // They are equal only when the box spans the level's width.
        uint64_t row = format_vk_pitch(f, w), box_row = format_vk_pitch(f, bw);
        uint64_t rows = (uint64_t(h) + step - 1) / step,
                 box_rows = (uint64_t(bh) + step - 1) / step;
        uint64_t texel = blocks ? f->vk_bytes : f->vk_bytes;
        for (uint32_t z = 0; z < bd; z++) {
            for (uint64_t y = 0; y < box_rows; y++) {
                // Counts in block rows for compressed formats and in texel rows otherwise. In an
                // uncompressed level 8x8x2 with 4-byte texels a row is 32 bytes, so a box at (2,
                // 1, 1) starts at (1 * 8 + 1) * 32 + 2 * 4 = 296.
                uint64_t at = ((uint64_t(box.z0) + z) * rows + box.y0 / step + y) * row +
                              box.x0 / step * texel;
                memcpy(base + at, vk_bytes + (z * box_rows + y) * box_row, box_row);
            }
        }
        return true;
    }
    VkHostBuffer staging;
    if (!core_->create_host_buffer(size, 0, &staging)) {
        return false;
    }
    // The caller's bytes are copied now, so its memory may be freed as soon as this returns,
    // although the GPU copy runs later.
    memcpy(staging.data, vk_bytes, size);
    std::vector<VkBufferImageCopy> regions;
    // The buffer holds the box alone, so the layout has the box's extents and the corner in it is
    // (0, 0, 0). The box's position in the image goes into imageOffset.
    buffer_regions(this, level, layer, box, 0, bw, bh, bd, 0, 0, 0, &regions);
    VkCommandBuffer cb = core_->commands();
    vkCmdCopyBufferToImage(cb, staging.buffer, image_, VK_IMAGE_LAYOUT_GENERAL,
                           uint32_t(regions.size()), regions.data());
    core_->barrier();
    use();
    // The recorded copy has yet to read the staging buffer, so it is retired with the current
    // serial and not destroyed here.
    core_->retire_host_buffer(staging, core_->recording_serial());
    return true;
}

// Converts one whole subresource from its shadow to Vulkan layout and uploads it. This is the step
// that makes shadow edits visible to the GPU.
bool Texture::commit_shadow(uint32_t level, uint32_t layer)
{
    const FormatInfo *f = desc_.format;
    std::vector<uint8_t> &s = shadow(level, layer);
    uint32_t w = width(level), h = height(level), d = depth(level);
    uint64_t pitch = row_pitch(level), slice = slice_pitch(level);
    uint64_t vk_slice = format_vk_size(f, w, h);
    std::vector<uint8_t> vk;
    try {
        vk.resize(vk_slice * d);
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (uint32_t z = 0; z < d; z++) {
        // Source and target advance by their own slice sizes, as the conversion can change the
        // number of bytes per texel or block.
        format_to_vk(f, s.data() + z * slice, pitch, w, h, vk.data() + z * vk_slice);
    }
    return upload_vk(level, layer, whole(level), vk.data());
}

// Stores a box of Direct3D bytes. The source pointer refers to the box's first byte, not to the
// subresource's, and its pitches are the caller's. Shadowed formats update the CPU copy and commit
// it; the rest are converted into a temporary and passed to upload_vk().
bool Texture::write(uint32_t level, uint32_t layer, const Box &box, const uint8_t *src,
                    uint64_t src_row_pitch, uint64_t src_slice_pitch)
{
    const FormatInfo *f = layout();
    // Validation comes first because the code below subtracts the corners and indexes
    // per-subresource tables without further checks.
    if (!box_valid(level, box) || layer >= desc_.layers) {
        return false;
    }
    uint32_t bw = box.x1 - box.x0, bh = box.y1 - box.y0, bd = box.z1 - box.z0;
    if (format_cpu_authoritative(f)) {
        // Update the Direct3D copy, then convert and upload the whole level.
        std::vector<uint8_t> &s = shadow(level, layer);
        uint64_t pitch = row_pitch(level), slice = slice_pitch(level);
        uint64_t rows = format_rows(f, bh);
        bool whole_level = box.x0 == 0 && box.y0 == 0 && bw == width(level) && bh == height(level);
        // The planes of a planar format follow one another in the shadow, so a partial box is not
        // one run of evenly spaced rows. Such formats are therefore written a whole level at a
        // time.
        if ((f->flags & FORMAT_PLANAR) && !whole_level) {
            return false;
        }
        // Columns are counted in blocks. For a format packing 2 texels into 4 bytes, x0 = 6 is
        // block 3, which starts at byte 12.
        uint64_t x_bytes = box.x0 / f->block_width * uint64_t(f->block_bytes);
        uint64_t len = format_pitch(f, bw);
        for (uint32_t z = 0; z < bd; z++) {
            for (uint64_t y = 0; y < rows; y++) {
                memcpy(s.data() + (box.z0 + z) * slice + (box.y0 + y) * pitch + x_bytes,
                       src + z * src_slice_pitch + y * src_row_pitch, len);
            }
        }
        // The whole level is converted again even for a small box, so many small writes to a large
        // shadowed level are costly.
        return commit_shadow(level, layer);
    }
    uint64_t vk_slice = format_vk_size(f, bw, bh);
    std::vector<uint8_t> vk;
    try {
        vk.resize(vk_slice * bd);
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (format_depth_stencil_pair(f)) {
        // One call splits the interleaved source into the two packed planes that upload_vk()
        // expects.
        format_to_vk(f, src, src_row_pitch, bw, bh, vk.data());
    } else {
        for (uint32_t z = 0; z < bd; z++) {
            format_to_vk(f, src + z * src_slice_pitch, src_row_pitch, bw, bh,
                         vk.data() + z * vk_slice);
        }
    }
    return upload_vk(level, layer, box, vk.data());
}

// Clears RECTS of one level and layer inside a rendering pass over it.
bool Texture::clear_rects(uint32_t level, uint32_t layer, const VkClearAttachment &clear,
                          const VkRect2D *rects, uint32_t rect_count, VkFormat format)
{
    // The default is the image's own format; clear_color() passes another when the clear goes
    // through a differently typed view.
    if (format == VK_FORMAT_UNDEFINED) {
        format = vk_format_;
    }
    VkImageAspectFlags has = format_aspects(desc_.format, vk_format_);
    bool colour = has == VK_IMAGE_ASPECT_COLOR_BIT;
    // Rendering to the view needs attachment support from the view's format, which may differ from
    // that of the image's format.
    VkFormatFeatureFlags need = colour ? VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT
                                       : VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (!(format_features(core_, format) & need)) {
        return false;
    }
    VkImageViewCreateInfo vi =
        vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = image_;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    // A 2D view of a single layer. For a volume, layer names a depth slice, which the
    // 2D-array-compatible flag set in create() allows.
    vi.subresourceRange = range_of(this, level, 1, layer, 1);
    VkImageViewUsageCreateInfo usage;
    vk_view_usage(&vi, &usage, vk_format_, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    VkImageView view;
    if (vkCreateImageView(core_->device, &vi, nullptr, &view) != VK_SUCCESS) {
        return false;
    }
    VkRenderingAttachmentInfo att =
        vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    att.imageView = view;
    att.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // Loading keeps the texels outside the rectangles; with a discarding load the rest of the
    // level would be lost.
    att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    ri.renderArea = {{0, 0}, {width(level), height(level)}};
    ri.layerCount = 1;
    if (colour) {
        ri.colorAttachmentCount = 1;
        ri.pColorAttachments = &att;
    } else {
        // A combined image is attached for both aspects through the same view. Which of them is
        // really cleared is decided by the aspect mask in the clear argument.
        ri.pDepthAttachment = (has & VK_IMAGE_ASPECT_DEPTH_BIT) ? &att : nullptr;
        ri.pStencilAttachment = (has & VK_IMAGE_ASPECT_STENCIL_BIT) ? &att : nullptr;
    }
    VkCommandBuffer cb = core_->commands();
    vkCmdBeginRendering(cb, &ri);
    std::vector<VkClearRect> cr(rect_count);
    for (uint32_t i = 0; i < rect_count; i++) {
        // The layer here counts from the view's first layer, not the image's, so it is 0 whichever
        // layer is being cleared.
        cr[i] = {rects[i], 0, 1};
    }
    vkCmdClearAttachments(cb, 1, &clear, rect_count, cr.data());
    vkCmdEndRendering(cb);
    // The recorded pass refers to the view until the GPU has run it, so the view is retired with
    // the current serial. The barrier() and use() that complete the operation are left to the
    // callers.
    core_->retire_image(VK_NULL_HANDLE, VK_NULL_HANDLE, view, core_->recording_serial());
    return true;
}

// Clears layers, or depth slices of a volume, with a colour given in the view's terms. WORDS, when
// present, carries exact integer values: a float cannot hold every 32-bit integer, 16777217 for
// one. Returns false for a case it doesn't handle.
bool Texture::clear_color(uint32_t level, uint32_t layer, uint32_t layer_count, const float rgba[4],
                          const VkRect2D *rects, uint32_t rect_count, const FormatInfo *view,
                          const uint32_t *words)
{
    const FormatInfo *f = view_format(view);
    const VkFormat vk = view_vk_format(view);
    if (desc_.host || format_cpu_authoritative(f) ||
        (vk != vk_format_ && desc_.kind == TextureKind::tex3d) ||
        format_aspects(f, vk_format_) != VK_IMAGE_ASPECT_COLOR_BIT) {
        return false;
    }
    // The colour as stored: each view component lands on the storage
    // component its swizzle reads.
    float stored[4] = {0, 0, 0, 0};
    uint32_t stored_words[4] = {0, 0, 0, 0};
    bool set[4] = {false, false, false, false};
    const VkComponentSwizzle sw[4] = {f->swizzle.r, f->swizzle.g, f->swizzle.b, f->swizzle.a};
    for (int c = 0; c < 4; c++) {
        // Turns a swizzle into the index of the storage component it reads. If view red reads
        // storage blue, s is 2 and rgba[0] goes to stored[2]. The constants zero and one read no
        // storage and give -1.
        int s = sw[c] == VK_COMPONENT_SWIZZLE_IDENTITY ? c
                : (sw[c] >= VK_COMPONENT_SWIZZLE_R && sw[c] <= VK_COMPONENT_SWIZZLE_A)
                    ? int(sw[c] - VK_COMPONENT_SWIZZLE_R)
                    : -1;
        // When several view components read the same storage component, the first one wins. With
        // red, green and blue all reading storage red, stored[0] takes rgba[0], and the other two
        // are ignored.
        if (s >= 0 && !set[s]) {
            stored[s] = rgba[c];
            stored_words[s] = words ? words[c] : 0;
            set[s] = true;
        }
    }
    // Storage components no view component reads still need a value, and take the input of the
    // same position.
    for (int s = 0; s < 4; s++) {
        if (!set[s]) {
            stored[s] = rgba[s];
            stored_words[s] = words ? words[s] : 0;
        }
    }
    VkClearColorValue value = {};
    if (f->flags & FORMAT_INTEGER) {
        for (int s = 0; s < 4; s++) {
            // Without exact words the float goes through a signed 64-bit value, since converting a
            // negative float straight to unsigned is undefined. This way -1.0 becomes 0xFFFFFFFF,
            // the bit pattern a signed format expects.
            value.uint32[s] = words ? stored_words[s] : uint32_t(int64_t(stored[s]));
        }
    } else {
        memcpy(value.float32, stored, sizeof(stored));
    }
    // A volume's image clear takes every depth slice of the level: fewer
    // slices go through a view of each.
    const bool some_slices =
        desc_.kind == TextureKind::tex3d && (layer != 0 || layer_count < depth(level));
    // The subtraction is reached only when layer is below the depth, so it cannot wrap. Adding
    // layer and layer_count instead could overflow for huge counts.
    if (desc_.kind == TextureKind::tex3d &&
        (layer >= depth(level) || layer_count > depth(level) - layer)) {
        return false;
    }
    VkCommandBuffer cb = core_->commands();
    // The direct image clear works on whole subresources in the image's own format, so rectangles,
    // a different view format or a partial set of slices take the other path.
    if (!rects && vk == vk_format_ && !some_slices) {
        // For a volume the range names its single array layer, which covers the level's full
        // depth.
        VkImageSubresourceRange r =
            range_of(this, level, 1, desc_.kind == TextureKind::tex3d ? 0 : layer,
                     desc_.kind == TextureKind::tex3d ? 1 : layer_count);
        vkCmdClearColorImage(cb, image_, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &r);
    } else {
        // Through a view of the view's format (an image clear takes the
        // colour in the image's own), each layer whole when no rectangles
        // are given.
        VkClearAttachment ca = {VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
        ca.clearValue.color = value;
        const VkRect2D whole = {{0, 0}, {width(level), height(level)}};
        for (uint32_t l = 0; l < (rects ? 1 : layer_count); l++) {
            if (!clear_rects(level, layer + l, ca, rects ? rects : &whole, rects ? rect_count : 1,
                             vk)) {
                return false;
            }
        }
    }
    core_->barrier();
    use();
    return true;
}

// Clears the requested aspects of a depth-stencil texture, with an image clear when no rectangles
// are given and through clear_rects() otherwise.
bool Texture::clear_depth_stencil(uint32_t level, uint32_t layer, uint32_t layer_count,
                                  VkImageAspectFlags aspects, float depth, uint32_t stencil,
                                  const VkRect2D *rects, uint32_t rect_count)
{
    if (desc_.host) {
        return false;
    }
    // Aspects the image lacks are dropped. Asking a depth-only image for a stencil clear leaves
    // nothing to do, and that counts as success.
    aspects &= format_aspects(desc_.format, vk_format_);
    if (!(aspects & (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT))) {
        return aspects == 0;
    }
    VkClearDepthStencilValue value = {depth, stencil};
    VkCommandBuffer cb = core_->commands();
    if (!rects) {
        VkImageSubresourceRange r = range_of(this, level, 1, layer, layer_count);
        // range_of() names both aspects of a combined image; narrowing the mask is what keeps
        // stencil intact during a depth-only clear, and the reverse.
        r.aspectMask = aspects;
        vkCmdClearDepthStencilImage(cb, image_, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &r);
    } else {
        VkClearAttachment ca = {aspects, 0, {}};
        ca.clearValue.depthStencil = value;
        if (!clear_rects(level, layer, ca, rects, rect_count)) {
            return false;
        }
    }
    core_->barrier();
    use();
    return true;
}

// Fills the levels below first_level, where level_count includes first_level itself. Filtering is
// linear if asked for and supported, if need be in the view's format, and nearest otherwise.
bool Texture::generate_mips(uint32_t first_level, uint32_t level_count, bool linear,
                            const FormatInfo *view)
{
    if (desc_.host || format_cpu_authoritative(desc_.format) || desc_.samples > 1) {
        return false;
    }
    VkFormatFeatureFlags feat = format_features(core_, vk_format_);
    if (!(feat & VK_FORMAT_FEATURE_BLIT_SRC_BIT) || !(feat & VK_FORMAT_FEATURE_BLIT_DST_BIT)) {
        return false;
    }
    constexpr VkFormatFeatureFlags filtered = VK_FORMAT_FEATURE_BLIT_SRC_BIT |
                                              VK_FORMAT_FEATURE_BLIT_DST_BIT |
                                              VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    // The image's own format cannot be filtered, as may happen with a typeless one, but the view's
    // can. Equal texel sizes are required because generate_mips_as() moves the bytes between the
    // two formats unchanged.
    if (linear && !(feat & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) && view &&
        view != desc_.format && views_other_formats() && !format_cpu_authoritative(view) &&
        view->vk_bytes == desc_.format->vk_bytes &&
        (format_features(core_, view->vk) & filtered) == filtered) {
        return generate_mips_as(view, first_level, level_count);
    }
    // A linear blit from a format without filtering support is invalid in Vulkan, so this falls
    // back to nearest.
    if (linear && !(feat & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)) {
        linear = false;
    }
    // Each level is made from the one above it, so the order must be ascending. For first level 0
    // and a count of 3 the blits are 0 to 1, then 1 to 2, and the barrier at the end of each
    // texture_blit() lets the next one read the result. A count of 1 does nothing.
    for (uint32_t level = first_level + 1; level < first_level + level_count; level++) {
        for (uint32_t layer = 0; layer < desc_.layers; layer++) {
            texture_blit(core_, this, level, layer, whole(level), this, level - 1, layer,
                         whole(level - 1), linear);
        }
    }
    return true;
}

// The top level copied into an image of format VIEW, filtered there and
// the levels below copied back.
bool Texture::generate_mips_as(const FormatInfo *view, uint32_t first_level, uint32_t level_count)
{
    // The settled description is copied, so the temporary has the same extents, layers and level
    // numbers, and levels match one to one in both copies.
    TextureDesc d = desc_;
    d.format = view;
    d.mutable_format = d.render_target = d.depth_stencil = d.unordered_access = false;
    // The temporary goes out of scope while its commands may still be pending. Its destructor
    // retires the image by last use, so the recorded work stays valid.
    Texture filter(core_);
    if (filter.create(d) != 0 || filter.levels() != levels()) {
        return false;
    }
    for (uint32_t layer = 0; layer < desc_.layers; layer++) {
        if (!texture_copy(core_, &filter, first_level, layer, 0, 0, 0, this, first_level, layer,
                          whole(first_level))) {
            return false;
        }
    }
    // The temporary's own format supports linear blits, as the caller checked, so this call takes
    // the ordinary blit path and does not come back here.
    if (!filter.generate_mips(first_level, level_count, true)) {
        return false;
    }
    // first_level is left out, since it was the source and is unchanged.
    for (uint32_t level = first_level + 1; level < first_level + level_count; level++) {
        for (uint32_t layer = 0; layer < desc_.layers; layer++) {
            if (!texture_copy(core_, this, level, layer, 0, 0, 0, &filter, level, layer,
                              filter.whole(level))) {
                return false;
            }
        }
    }
    return true;
}

// Copies a box between subresources without scaling or format conversion. The path depends on
// where the bytes live: CPU shadows, differing depth-stencil layouts, or the four pairings of
// image and host buffer. The last group just records commands; the box is expected to be valid for
// both sides.
bool texture_copy(VkCore *core, Texture *dst, uint32_t dst_level, uint32_t dst_layer, uint32_t x,
                  uint32_t y, uint32_t z, Texture *src, uint32_t src_level, uint32_t src_layer,
                  const Box &box)
{
    const FormatInfo *sf = src->format(), *df = dst->format();
    Box dbox = {x, y, z, x + (box.x1 - box.x0), y + (box.y1 - box.y0), z + (box.z1 - box.z0)};
    // With a shadowed format on either side, copying images alone would leave the CPU copy out of
    // date, so the shadow has to take part.
    if (format_cpu_authoritative(sf) || format_cpu_authoritative(df)) {
        if (sf != df) {
            return false;
        }
        // Both keep their bytes on the CPU: copy those and upload.
        std::vector<uint8_t> &s = src->shadow(src_level, src_layer);
        uint64_t pitch = src->row_pitch(src_level), slice = src->slice_pitch(src_level);
        // Offset of the box's corner in the source's Direct3D bytes, counted in blocks. The
        // source's pitches go along with the pointer, so write() can step through a part of the
        // larger subresource.
        uint64_t off = box.z0 * slice + box.y0 / sf->block_height * pitch +
                       box.x0 / sf->block_width * uint64_t(sf->block_bytes);
        return dst->write(dst_level, dst_layer, dbox, s.data() + off, pitch, slice);
    }
    if (format_depth_stencil_pair(src->layout()) != format_depth_stencil_pair(dst->layout())) {
        // A typeless colour image and a depth-stencil one keep the same
        // Direct3D bytes in different Vulkan layouts: through those bytes.
        std::vector<uint8_t> bytes;
        // Reading back blocks until the GPU is done, which makes this path far slower than the
        // recorded copies below.
        if (!src->read(src_level, src_layer, &bytes)) {
            return false;
        }
        uint64_t pitch = src->row_pitch(src_level), slice = src->slice_pitch(src_level);
        uint64_t off = box.z0 * slice + box.y0 * pitch + box.x0 * uint64_t(sf->block_bytes);
        return dst->write(dst_level, dst_layer, dbox, bytes.data() + off, pitch, slice);
    }
    VkCommandBuffer cb = core->commands();
    uint32_t w = box.x1 - box.x0, h = box.y1 - box.y0, d = box.z1 - box.z0;
    bool s_host = src->desc().host, d_host = dst->desc().host;
    std::vector<VkBufferImageCopy> regions;
    if (!s_host && !d_host) {
        VkImageCopy c = {};
        VkImageAspectFlags aspects = format_aspects(sf, src->vk_format());
        // For volumes the layer is 0 and the slice is carried by the z offsets below.
        c.srcSubresource = {aspects, src_level,
                            src->desc().kind == TextureKind::tex3d ? 0 : src_layer, 1};
        c.dstSubresource = {format_aspects(df, dst->vk_format()), dst_level,
                            dst->desc().kind == TextureKind::tex3d ? 0 : dst_layer, 1};
        c.srcOffset = {int32_t(box.x0), int32_t(box.y0), int32_t(box.z0)};
        c.dstOffset = {int32_t(x), int32_t(y), int32_t(z)};
        c.extent = {w, h, d};
        // Block-compressed sources copy whole blocks at the level's edge.
        vkCmdCopyImage(cb, src->image(), VK_IMAGE_LAYOUT_GENERAL, dst->image(),
                       VK_IMAGE_LAYOUT_GENERAL, 1, &c);
    } else if (!s_host && d_host) {
        // The buffer side is the whole destination level, so its extents give the row length and
        // height, and (x, y, z) is the corner in it. The image side uses the source box.
        buffer_regions(src, src_level, src_layer, box, dst->host_offset(dst_level, dst_layer),
                       dst->width(dst_level), dst->height(dst_level), dst->depth(dst_level), x, y,
                       z, &regions);
        vkCmdCopyImageToBuffer(cb, src->image(), VK_IMAGE_LAYOUT_GENERAL, dst->host_buffer().buffer,
                               uint32_t(regions.size()), regions.data());
    } else if (s_host && !d_host) {
        // The roles are swapped: the image is now the destination and takes dbox, while the source
        // level gives the buffer layout and the original box corner the position in it.
        buffer_regions(dst, dst_level, dst_layer, dbox, src->host_offset(src_level, src_layer),
                       src->width(src_level), src->height(src_level), src->depth(src_level), box.x0,
                       box.y0, box.z0, &regions);
        vkCmdCopyBufferToImage(cb, src->host_buffer().buffer, dst->image(), VK_IMAGE_LAYOUT_GENERAL,
                               uint32_t(regions.size()), regions.data());
    } else {
        // Host to host: row by row.
        if (format_depth_stencil_pair(sf)) {
            return false;
        }
        uint32_t step = (sf->flags & FORMAT_COMPRESSED) ? 4 : 1;
        uint64_t texel = sf->vk_bytes;
        uint64_t s_row = format_vk_pitch(sf, src->width(src_level));
        uint64_t d_row = format_vk_pitch(df, dst->width(dst_level));
        // Rows of blocks, rounded up: a compressed level 6 texels high has (6 + 3) / 4 = 2 of
        // them.
        uint64_t s_rows = (uint64_t(src->height(src_level)) + step - 1) / step;
        uint64_t d_rows = (uint64_t(dst->height(dst_level)) + step - 1) / step;
        uint64_t len = format_vk_pitch(sf, w);
        std::vector<VkBufferCopy> copies;
        for (uint32_t zz = 0; zz < d; zz++) {
            for (uint64_t yy = 0; yy < (uint64_t(h) + step - 1) / step; yy++) {
                VkBufferCopy c;
                // Both offsets use the formula of upload_vk(), each with its own level's row size
                // and row count, so levels of different extents can be copied between.
                c.srcOffset = src->host_offset(src_level, src_layer) +
                              ((box.z0 + zz) * s_rows + box.y0 / step + yy) * s_row +
                              box.x0 / step * texel;
                c.dstOffset = dst->host_offset(dst_level, dst_layer) +
                              ((z + zz) * d_rows + y / step + yy) * d_row + x / step * texel;
                c.size = len;
                copies.push_back(c);
            }
        }
        // The rows go into one command, and the CPU does not touch the memory, so no wait for
        // earlier GPU work is needed.
        vkCmdCopyBuffer(cb, src->host_buffer().buffer, dst->host_buffer().buffer,
                        uint32_t(copies.size()), copies.data());
    }
    // The barrier orders later commands after this copy. Both textures are then marked as used, so
    // that neither is read by the CPU or freed before the copy has run.
    core->barrier();
    src->use();
    dst->use();
    return true;
}

// Copies with scaling and optional filtering. Both textures must be single-sample device images.
// Whether the formats can be blitted, or filtered linearly, is not checked here; generate_mips()
// does so before calling.
bool texture_blit(VkCore *core, Texture *dst, uint32_t dst_level, uint32_t dst_layer,
                  const Box &dst_box, Texture *src, uint32_t src_level, uint32_t src_layer,
                  const Box &src_box, bool linear)
{
    if (dst->desc().host || src->desc().host || src->desc().samples > 1 ||
        dst->desc().samples > 1) {
        return false;
    }
    VkImageBlit b = {};
    b.srcSubresource = {format_aspects(src->format(), src->vk_format()), src_level,
                        src->desc().kind == TextureKind::tex3d ? 0 : src_layer, 1};
    b.dstSubresource = {format_aspects(dst->format(), dst->vk_format()), dst_level,
                        dst->desc().kind == TextureKind::tex3d ? 0 : dst_layer, 1};
    // A blit takes two corners per side and not an offset with an extent. The scale follows from
    // the two boxes: a source 8 wide onto a target 4 wide halves the image.
    b.srcOffsets[0] = {int32_t(src_box.x0), int32_t(src_box.y0), int32_t(src_box.z0)};
    b.srcOffsets[1] = {int32_t(src_box.x1), int32_t(src_box.y1), int32_t(src_box.z1)};
    b.dstOffsets[0] = {int32_t(dst_box.x0), int32_t(dst_box.y0), int32_t(dst_box.z0)};
    b.dstOffsets[1] = {int32_t(dst_box.x1), int32_t(dst_box.y1), int32_t(dst_box.z1)};
    VkCommandBuffer cb = core->commands();
    vkCmdBlitImage(cb, src->image(), VK_IMAGE_LAYOUT_GENERAL, dst->image(), VK_IMAGE_LAYOUT_GENERAL,
                   1, &b, linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
    core->barrier();
    src->use();
    dst->use();
    return true;
}

// Averages or otherwise reduces a multisample colour region to one sample per texel in the
// destination. There is no scaling, and the box's z range is not used.
bool texture_resolve(VkCore *core, Texture *dst, uint32_t dst_level, uint32_t dst_layer, uint32_t x,
                     uint32_t y, Texture *src, uint32_t src_layer, const Box &box)
{
    // vkCmdResolveImage needs a multisample source, a single-sample destination and equal formats.
    // The Vulkan formats are compared, so different Direct3D formats that share one are accepted.
    if (dst->desc().host || src->desc().samples <= 1 || dst->desc().samples != 1 ||
        src->vk_format() != dst->vk_format()) {
        return false;
    }
    VkImageResolve r = {};
    // The source level is 0 because create() allows multisample textures just one level.
    r.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, src_layer, 1};
    r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, dst_level, dst_layer, 1};
    r.srcOffset = {int32_t(box.x0), int32_t(box.y0), 0};
    r.dstOffset = {int32_t(x), int32_t(y), 0};
    r.extent = {box.x1 - box.x0, box.y1 - box.y0, 1};
    VkCommandBuffer cb = core->commands();
    vkCmdResolveImage(cb, src->image(), VK_IMAGE_LAYOUT_GENERAL, dst->image(),
                      VK_IMAGE_LAYOUT_GENERAL, 1, &r);
    core->barrier();
    src->use();
    dst->use();
    return true;
}

} // namespace zuvo_d3d
