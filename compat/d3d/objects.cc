// The lock of a texture subresource, shared by Direct3D 9 and 11.
#include "compat/d3d/objects.h"

#include <string.h>

#include <algorithm>
#include <vector>

namespace zuvo_d3d
{

LockResult texture_lock(VkCore *core, Texture *t, uint32_t level, uint32_t layer, const Box &box,
                        bool discard, bool read_only, bool wait, TextureLock *lock, void **bits)
{
    if (lock->active) {
        return LockResult::invalid;
    }
    if (!t->box_valid(level, box) || layer >= t->layers()) {
        return LockResult::invalid;
    }
    const FormatInfo *f = t->format();
    // Depth with stencil and no CPU layout: refused rather than handing out
    // bytes in the wrong places.
    if ((f->flags & FORMAT_STENCIL) && f->conversion == Conversion::none) {
        return LockResult::invalid;
    }
    // Planar video formats lock whole.
    if ((f->flags & FORMAT_PLANAR) &&
        (box.x0 || box.y0 || box.x1 != t->width(level) || box.y1 != t->height(level))) {
        return LockResult::invalid;
    }
    // Host storage is never renamed: the device may still copy from it.
    bool needs_wait = (!discard || t->desc().host) && t->pending();
    if (needs_wait && !wait) {
        core->flush();
        return LockResult::busy;
    }
    uint64_t pitch = t->row_pitch(level), slice = t->slice_pitch(level);
    uint64_t offset = box.z0 * slice + box.y0 / f->block_height * pitch +
                      box.x0 / f->block_width * uint64_t(f->block_bytes);
    *lock = {};
    lock->level = level;
    lock->layer = layer;
    lock->box = box;
    lock->row_pitch = pitch;
    lock->slice_pitch = slice;
    lock->write_back = !read_only;
    if (format_cpu_authoritative(f)) {
        if (needs_wait && !t->wait()) {
            return LockResult::out_of_memory;
        }
        lock->direct = lock->shadow = true;
        lock->active = true;
        *bits = t->shadow(level, layer).data() + offset;
        return LockResult::ok;
    }
    if (t->desc().host && f->conversion == Conversion::none) {
        // The host storage is laid out as Direct3D lays it out.
        if (needs_wait && !t->wait()) {
            return LockResult::out_of_memory;
        }
        lock->direct = true;
        lock->active = true;
        *bits = t->host_data(level, layer) + offset;
        return LockResult::ok;
    }
    if (discard) {
        try {
            lock->data.assign(slice * t->depth(level), 0);
        } catch (const std::bad_alloc &) {
            return LockResult::out_of_memory;
        }
    } else if (!t->read(level, layer, &lock->data)) {
        return LockResult::out_of_memory;
    }
    lock->active = true;
    *bits = lock->data.data() + offset;
    return LockResult::ok;
}

bool texture_unlock(Texture *t, TextureLock *lock)
{
    if (!lock->active) {
        return false;
    }
    bool ok = true;
    if (lock->write_back) {
        if (lock->shadow) {
            ok = t->commit_shadow(lock->level, lock->layer);
        } else if (!lock->direct) {
            const FormatInfo *f = t->format();
            const Box &b = lock->box;
            uint64_t offset = b.z0 * lock->slice_pitch + b.y0 / f->block_height * lock->row_pitch +
                              b.x0 / f->block_width * uint64_t(f->block_bytes);
            ok = t->write(lock->level, lock->layer, b, lock->data.data() + offset, lock->row_pitch,
                          lock->slice_pitch);
        }
    }
    *lock = {};
    return ok;
}

} // namespace zuvo_d3d

namespace zuvo_d3d
{

QueryCore::~QueryCore()
{
    if (active_) {
        // Released while counting: end the query in the batch being
        // recorded, and keep the pool until every batch it counted in is
        // done.
        core_->remove_active_query(this);
        if (running_) {
            suspend(core_->commands());
        }
        serial_ = core_->recording_serial();
    }
    std::erase(core_->stream_queries, this);
    if (draws_.buffer) {
        core_->retire_host_buffer(draws_, serial_);
    }
    if (pool_) {
        core_->wait(serial_);
        vkDestroyQueryPool(core_->device, pool_, nullptr);
    }
}

bool QueryCore::create()
{
    if (kind_ == Kind::event) {
        return true;
    }
    if (kind_ == Kind::streams) {
        if (!core_->xfb_properties.transformFeedbackQueries || !streams_ || streams_ > 0xf ||
            !core_->create_host_buffer(max_draws * 64, VK_BUFFER_USAGE_TRANSFER_DST_BIT, &draws_)) {
            draws_ = {};
            return false;
        }
        return true;
    }
    VkQueryPoolCreateInfo info =
        vk_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    info.queryType = kind_ == Kind::occlusion    ? VK_QUERY_TYPE_OCCLUSION
                     : kind_ == Kind::statistics ? VK_QUERY_TYPE_PIPELINE_STATISTICS
                                                 : VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = counted() ? max_slots : 1;
    if (kind_ == Kind::statistics) {
        if (!core_->features.pipelineStatisticsQuery) {
            return false;
        }
        // The eleven counters, in the order of Direct3D's record.
        info.pipelineStatistics = (1u << statistics_count) - 1;
    }
    if (vkCreateQueryPool(core_->device, &info, nullptr, &pool_) != VK_SUCCESS) {
        pool_ = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

void QueryCore::reset_slots()
{
    // A slot is reused only once the batch that last wrote it is done.
    core_->wait(serial_);
    vkResetQueryPool(core_->device, pool_, 0, counted() ? max_slots : 1);
    slots_used_ = 0;
    overflow_ = false;
}

void QueryCore::begin()
{
    if (kind_ == Kind::streams) {
        // The counts are rewritten only once the last use is done.
        core_->wait(serial_);
        std::erase(core_->stream_queries, this);
        core_->stream_queries.push_back(this);
        draws_counted_ = 0;
        overflow_ = false;
        active_ = true;
        issued_ = false;
        return;
    }
    if (!counted()) {
        return;
    }
    if (active_) {
        core_->remove_active_query(this);
        if (running_) {
            suspend(core_->commands());
        }
    }
    // Waiting for the slots may submit the batch: record after it.
    reset_slots();
    VkCommandBuffer cb = core_->commands();
    active_ = true;
    issued_ = false;
    core_->add_active_query(this);
    resume(cb);
}

void QueryCore::end()
{
    // The end always lies in the batch being recorded, so that a flush
    // submits it and its serial completes.
    if (kind_ == Kind::streams) {
        if (!active_) {
            core_->wait(serial_);
            draws_counted_ = 0;
        }
        std::erase(core_->stream_queries, this);
        active_ = false;
        core_->commands();
    } else if (counted() && active_) {
        core_->remove_active_query(this);
        active_ = false;
        VkCommandBuffer cb = core_->commands();
        // Running means begun in the batch being recorded.
        if (running_) {
            suspend(cb);
        }
    } else if (kind_ != Kind::event) {
        reset_slots();
        VkCommandBuffer cb = core_->commands();
        if (kind_ == Kind::timestamp) {
            vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool_, 0);
            slots_used_ = 1;
        }
    } else {
        core_->commands();
    }
    serial_ = core_->recording_serial();
    issued_ = true;
}

bool QueryCore::poll(bool flush, uint64_t *value)
{
    if (flush && serial_ >= core_->recording_serial()) {
        core_->flush();
    }
    // A poll without the flush is the cheap one: "not yet" is answered from
    // what the timeline is known to have reached, without asking it.
    if ((!flush && !core_->may_be_done(serial_)) || core_->completed_serial() < serial_) {
        return false;
    }
    *value = 0;
    if (kind_ == Kind::statistics || kind_ == Kind::streams) {
        return true;
    }
    sum_slots(value, 1);
    if (kind_ == Kind::timestamp && slots_used_) {
        *value = uint64_t(double(*value) * core_->properties.limits.timestampPeriod);
    }
    return true;
}

bool QueryCore::poll_statistics(bool flush, uint64_t *values)
{
    uint64_t unused;
    std::fill_n(values, statistics_count, 0);
    if (kind_ != Kind::statistics || !poll(flush, &unused)) {
        return false;
    }
    sum_slots(values, statistics_count);
    return true;
}

bool QueryCore::poll_streams(bool flush, uint64_t *written, uint64_t *needed, bool *overflow)
{
    uint64_t unused;
    *written = *needed = 0;
    *overflow = false;
    if (kind_ != Kind::streams || !poll(flush, &unused)) {
        return false;
    }
    const uint64_t *counts = reinterpret_cast<const uint64_t *>(draws_.data);
    for (uint32_t k = 0; k < 4; k++) {
        if (!(streams_ >> k & 1)) {
            continue;
        }
        uint64_t w = 0, n = 0;
        for (uint32_t d = 0; d < draws_counted_; d++) {
            w += counts[d * 8 + k * 2];
            n += counts[d * 8 + k * 2 + 1];
        }
        *written += w;
        *needed += n;
        *overflow = *overflow || n > w;
    }
    return true;
}

void QueryCore::count_draw(VkCommandBuffer cb, VkQueryPool pool, uint32_t first, uint32_t streams)
{
    if (draws_counted_ >= max_draws) {
        overflow_ = true; // counting stops; what was counted stays
        return;
    }
    // Streams the device lacks stay zero.
    memset(draws_.data + draws_counted_ * 64, 0, 64);
    vkCmdCopyQueryPoolResults(cb, pool, first, streams, draws_.buffer, draws_counted_ * 64, 16,
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    draws_counted_++;
}

void QueryCore::sum_slots(uint64_t *values, uint32_t n)
{
    if (!slots_used_ || !pool_) {
        return;
    }
    std::vector<uint64_t> results(size_t(slots_used_) * n);
    vkGetQueryPoolResults(core_->device, pool_, 0, slots_used_, results.size() * 8, results.data(),
                          n * 8, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    for (uint32_t s = 0; s < slots_used_; s++) {
        for (uint32_t i = 0; i < n; i++) {
            values[i] += results[size_t(s) * n + i];
        }
    }
}

bool QueryCore::wait(uint64_t *value)
{
    return core_->wait(serial_) && poll(false, value);
}

void QueryCore::suspend(VkCommandBuffer cb)
{
    if (running_) {
        vkCmdEndQuery(cb, pool_, slots_used_ - 1);
        running_ = false;
    }
}

void QueryCore::resume(VkCommandBuffer cb)
{
    if (slots_used_ >= max_slots) {
        // Counting stops; what was counted stays.
        overflow_ = true;
        return;
    }
    vkCmdBeginQuery(cb, pool_, slots_used_++, 0);
    running_ = true;
}

} // namespace zuvo_d3d
