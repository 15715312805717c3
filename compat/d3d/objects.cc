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

QueryChunk::~QueryChunk()
{
    if (pool) {
        core->retire_query_pool(pool, serial);
    }
}

QuerySegments::~QuerySegments() = default;

bool QuerySegments::new_chunk()
{
    VkQueryPoolCreateInfo info =
        vk_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    info.queryType = type_;
    info.queryCount = QueryChunk::slots;
    if (type_ == VK_QUERY_TYPE_PIPELINE_STATISTICS) {
        // The eleven counters, in the order of Direct3D's record.
        info.pipelineStatistics = (1u << QueryCore::statistics_count) - 1;
    }
    VkQueryPool pool = VK_NULL_HANDLE;
    if (vkCreateQueryPool(core_->device, &info, nullptr, &pool) != VK_SUCCESS) {
        return false;
    }
    vkResetQueryPool(core_->device, pool, 0, QueryChunk::slots);
    chunk_ = std::make_shared<QueryChunk>();
    chunk_->core = core_;
    chunk_->pool = pool;
    next_slot_ = 0;
    return true;
}

void QuerySegments::suspend(VkCommandBuffer cb)
{
    if (running_) {
        vkCmdEndQuery(cb, chunk_->pool, next_slot_ - 1);
        chunk_->serial = core_->recording_serial();
        running_ = false;
    }
}

void QuerySegments::resume(VkCommandBuffer cb)
{
    // Called at a batch's start too, so no segment of the batch being
    // recorded can be waited for here: open() and close() make room first.
    std::vector<QueryCore *> takers;
    for (QueryCore *q : open_) {
        if (q->make_room(false)) {
            takers.push_back(q);
        } else {
            q->overflow_ = true; // counting stops; what was counted stays
        }
    }
    if (takers.empty() || running_) {
        return;
    }
    if ((!chunk_ || next_slot_ >= QueryChunk::slots) && !new_chunk()) {
        for (QueryCore *q : takers) {
            q->overflow_ = true;
        }
        return;
    }
    uint32_t slot = next_slot_++;
    vkCmdBeginQuery(cb, chunk_->pool, slot, 0);
    chunk_->serial = core_->recording_serial();
    running_ = true;
    for (QueryCore *q : takers) {
        q->held_.push_back({chunk_, slot, core_->recording_serial()});
    }
}

// The segment running so far counts for the queries open so far; the
// next one starts with QUERY among them (or without it).
void QuerySegments::make_room()
{
    for (QueryCore *q : open_) {
        q->make_room(true);
    }
}

void QuerySegments::open(QueryCore *query)
{
    make_room();
    // Segments begin and end outside renderings (the next draw opens one
    // again).
    VkCommandBuffer cb = core_->commands();
    core_->end_rendering();
    suspend(cb);
    if (open_.empty()) {
        core_->add_active_query(this);
    }
    open_.push_back(query);
    resume(cb);
}

void QuerySegments::close(QueryCore *query)
{
    make_room();
    // Segments begin and end outside renderings (the next draw opens one
    // again).
    VkCommandBuffer cb = core_->commands();
    core_->end_rendering();
    suspend(cb);
    std::erase(open_, query);
    if (open_.empty()) {
        core_->remove_active_query(this);
    } else {
        resume(cb);
    }
}

QueryCore::~QueryCore()
{
    if (active_) {
        // Released while counting: its segment ends in the batch being
        // recorded; the pools stay until every batch that wrote them is done.
        segments_->close(this);
        serial_ = core_->recording_serial();
    }
    std::erase(core_->stream_queries, this);
    if (draws_.buffer) {
        core_->retire_host_buffer(draws_, serial_);
    }
    held_.clear();
    if (pool_) {
        core_->retire_query_pool(pool_, serial_);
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
    if (counted()) {
        if (kind_ == Kind::statistics && !core_->features.pipelineStatisticsQuery) {
            return false;
        }
        std::shared_ptr<QuerySegments> &shared =
            core_->query_segments[kind_ == Kind::statistics ? 1 : 0];
        if (!shared) {
            shared = std::make_shared<QuerySegments>(
                core_.get(), kind_ == Kind::statistics ? VK_QUERY_TYPE_PIPELINE_STATISTICS
                                                       : VK_QUERY_TYPE_OCCLUSION);
        }
        segments_ = shared.get();
        return segments_->ready();
    }
    VkQueryPoolCreateInfo info =
        vk_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = 1;
    if (vkCreateQueryPool(core_->device, &info, nullptr, &pool_) != VK_SUCCESS) {
        pool_ = VK_NULL_HANDLE;
        return false;
    }
    return true;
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
        segments_->close(this);
    }
    // The segments of an earlier count are let go; their pools outlive
    // them only as long as another query or a batch needs them.
    held_.clear();
    std::fill_n(folded_, statistics_count, 0);
    overflow_ = false;
    active_ = true;
    issued_ = false;
    segments_->open(this);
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
        active_ = false;
        segments_->close(this);
    } else if (counted()) {
        // An end without a begin counts nothing.
        held_.clear();
        std::fill_n(folded_, statistics_count, 0);
        core_->commands();
    } else if (kind_ == Kind::timestamp) {
        // The slot is reused once the batch that last wrote it is done.
        core_->wait(serial_);
        vkResetQueryPool(core_->device, pool_, 0, 1);
        VkCommandBuffer cb = core_->commands();
        vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool_, 0);
        written_ = true;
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
    if (kind_ == Kind::timestamp) {
        if (written_) {
            vkGetQueryPoolResults(core_->device, pool_, 0, 1, 8, value, 8,
                                  VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
            *value = uint64_t(double(*value) * core_->properties.limits.timestampPeriod);
        }
        return true;
    }
    sum_segments(value, 1);
    return true;
}

bool QueryCore::poll_statistics(bool flush, uint64_t *values)
{
    uint64_t unused;
    std::fill_n(values, statistics_count, 0);
    if (kind_ != Kind::statistics || !poll(flush, &unused)) {
        return false;
    }
    sum_segments(values, statistics_count);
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

void QueryCore::fold_done_segments()
{
    const uint64_t done = core_->completed_serial();
    const uint32_t n = kind_ == Kind::statistics ? statistics_count : 1;
    uint64_t results[statistics_count];
    std::erase_if(held_, [&](const QuerySegment &g) {
        if (g.serial > done) {
            return false;
        }
        if (vkGetQueryPoolResults(core_->device, g.chunk->pool, g.slot, 1, n * 8, results, n * 8,
                                  VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) ==
            VK_SUCCESS) {
            for (uint32_t i = 0; i < n; i++) {
                folded_[i] += results[i];
            }
        }
        return true;
    });
}

bool QueryCore::make_room(bool flush)
{
    if (held_.size() < max_segments) {
        return true;
    }
    fold_done_segments();
    if (held_.size() >= max_segments) {
        uint64_t oldest = UINT64_MAX;
        for (const QuerySegment &g : held_) {
            oldest = std::min(oldest, g.serial);
        }
        if (oldest < core_->recording_serial() || flush) {
            core_->wait(oldest);
            fold_done_segments();
        }
    }
    return held_.size() < max_segments;
}

void QueryCore::sum_segments(uint64_t *values, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        values[i] += folded_[i];
    }
    uint64_t results[statistics_count];
    for (const QuerySegment &g : held_) {
        if (vkGetQueryPoolResults(core_->device, g.chunk->pool, g.slot, 1, n * 8, results, n * 8,
                                  VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT) !=
            VK_SUCCESS) {
            continue;
        }
        for (uint32_t i = 0; i < n; i++) {
            values[i] += results[i];
        }
    }
}

bool QueryCore::wait(uint64_t *value)
{
    return core_->wait(serial_) && poll(false, value);
}

} // namespace zuvo_d3d
