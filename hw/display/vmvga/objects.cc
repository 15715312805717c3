// The adapter's 2D objects (bitmaps and pixmaps the guest uploads once and
// blits later): their records, creation within the 512 MiB byte budget and
// freeing; and the streaming of an object's image out of the FIFO across
// loop steps and runs.
//
// Object data is sized by the guest (up to 256 MiB for one object), so it
// comes from the allocator that may fail: a failed allocation refuses the
// object as the budget does, and the image is then read and discarded.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/include/vmware_vga_regs.h"

// Rows are padded to whole 32-bit words, so the stride is a multiple of 4. A 33x10 bitmap needs
// (33 + 31) / 32 = 2 words a row, giving a stride of 8 and a size of 80 bytes. On false neither
// output is written.
bool vmsvga_object_layout(uint32_t type, uint32_t width, uint32_t height, uint32_t depth,
                          uint32_t *stride, uint64_t *size)
{
    if (type == VMSVGA_OBJECT_BITMAP) {
        depth = 1;
    }
    if (width < 1 || width > SVGA_MODE_TEST_LIMIT || height < 1 || height > SVGA_MODE_TEST_LIMIT ||
        depth < 1 || depth > 32) {
        return false;
    }
    // The product is taken in 64 bits; the limits tested above keep the row small enough for the
    // 32-bit stride.
    uint64_t row = ((uint64_t)width * depth + 31) / 32 * 4;
    *stride = (uint32_t)row;
    *size = row * height;
    return true;
}

void vmsvga_object_destroy(vmsvga_object_s *o)
{
    if (o) {
        g_free(o->data);
        g_free(o);
    }
}

// Bitmaps and pixmaps share one id table, so the type has to match too: an id that holds a bitmap
// yields null when asked for as a pixmap.
vmsvga_object_s *vmsvga_object_get(vmsvga_state_s *s, uint32_t id, uint32_t type)
{
    if (id >= VMSVGA_MAX_OBJECTS || !s->objects[id] || s->objects[id]->type != type) {
        return nullptr;
    }
    return s->objects[id];
}

// Replaces whatever the id held. Each refusal returns before the table or the byte count is
// touched, so the old object survives a failed call.
vmsvga_object_s *vmsvga_object_create(vmsvga_state_s *s, uint32_t id, uint32_t type, uint32_t width,
                                      uint32_t height, uint32_t depth)
{
    if (id >= VMSVGA_MAX_OBJECTS) {
        return nullptr;
    }
    if (type == VMSVGA_OBJECT_BITMAP) {
        depth = 1;
    }
    uint32_t stride;
    uint64_t size;
    if (!vmsvga_object_layout(type, width, height, depth, &stride, &size)) {
        return nullptr;
    }
    vmsvga_object_s *old = s->objects[id];
    uint64_t old_size = old ? old->size : 0;
    // The new size must fit beside the bytes left once the old object is gone. With 400 MiB in
    // use, 100 of them the old object's, a 200 MiB object passes because 512 - 200 = 312 is not
    // below 300. The last test covers a size above the budget, for which the subtraction would
    // wrap.
    if (s->object_bytes < old_size || SVGA_OBJECT_BUDGET - size < s->object_bytes - old_size ||
        size > SVGA_OBJECT_BUDGET) {
        return nullptr;
    }
    // An object of the same shape is cleared and kept, so its record and data pointer stay valid
    // and the byte count doesn't change.
    if (old && old->type == type && old->width == width && old->height == height &&
        old->depth == depth && old->stride == stride && old->size == size) {
        memset(old->data, 0, old->size);
        return old;
    }
    vmsvga_object_s *o = static_cast<vmsvga_object_s *>(g_try_malloc0(sizeof(vmsvga_object_s)));
    uint8_t *data = static_cast<uint8_t *>(g_try_malloc0(size));
    // Either allocation may have succeeded alone; g_free accepts null, so both can be passed to
    // it.
    if (!o || !data) {
        g_free(o);
        g_free(data);
        return nullptr;
    }
    o->type = type;
    o->width = width;
    o->height = height;
    o->depth = depth;
    o->stride = stride;
    o->size = size;
    o->data = data;
    s->object_bytes -= old_size;
    vmsvga_object_destroy(old);
    s->objects[id] = o;
    s->object_bytes += size;
    return o;
}

void vmsvga_object_free(vmsvga_state_s *s, uint32_t id)
{
    if (id >= VMSVGA_MAX_OBJECTS || !s->objects[id]) {
        return;
    }
    vmsvga_object_s *o = s->objects[id];
    // Clamped at 0, because an unsigned wrap would make the budget look exhausted.
    s->object_bytes = s->object_bytes > o->size ? s->object_bytes - o->size : 0;
    vmsvga_object_destroy(o);
    s->objects[id] = nullptr;
}

void vmsvga_objects_free(vmsvga_state_s *s)
{
    for (uint32_t id = 0; id < VMSVGA_MAX_OBJECTS; id++) {
        vmsvga_object_destroy(s->objects[id]);
        s->objects[id] = nullptr;
    }
    s->object_bytes = 0;
}

// ---- Streaming an image out of the FIFO ----

void vmsvga_fifo_upload_reset(vmsvga_state_s *s)
{
    s->fifo_upload = {};
}

// A refused object still starts an upload, with discard set, so that its image words are taken out
// of the FIFO and not read as commands.
void vmsvga_fifo_upload_begin(vmsvga_state_s *s, uint32_t type, uint32_t id, uint32_t width,
                              uint32_t height, uint32_t depth)
{
    if (type == VMSVGA_OBJECT_BITMAP) {
        depth = 1;
    }
    vmsvga_object_s *o = vmsvga_object_create(s, id, type, width, height, depth);
    vmsvga_fifo_upload_s *u = &s->fifo_upload;
    u->id = id;
    u->type = type;
    u->active = true;
    u->discard = !o;
    u->received_words = 0;
    u->total_words = (uint32_t)((uint64_t)height * (((uint64_t)width * depth + 31) / 32));
    vmsvga_trace_line("VMVGA-STREAM_START type=%u id=%u width=%u height=%u depth=%u words=%u "
                      "discard=%u\n",
                      type, id, width, height, depth, u->total_words, u->discard);
}

// Takes up to available words and returns how many it took; 0 means no upload is active or nothing
// could be taken. A 20-word image offered 8 words at a time is taken as 8, 8 and 4.
uint32_t vmsvga_fifo_upload_consume(vmsvga_state_s *s, uint32_t available)
{
    vmsvga_fifo_upload_s *u = &s->fifo_upload;
    if (!u->active || u->received_words > u->total_words) {
        return 0;
    }
    uint32_t n = std::min(u->total_words - u->received_words, available);
    if (!n) {
        return 0;
    }
    if (!u->discard) {
        // The object is looked up anew at each step because it may have been freed or replaced
        // since the last one. A different word count also turns the rest of the image into
        // discarded data.
        vmsvga_object_s *o = vmsvga_object_get(s, u->id, u->type);
        if (o && o->size / 4 == u->total_words) {
            vmsvga_fifo_read_raw_data(s, o->data + 4ull * u->received_words, n);
        } else {
            u->discard = true;
        }
    }
    // Tested separately rather than as an else, so the step that has just set discard skips its
    // own n words as well.
    if (u->discard) {
        vmsvga_fifo_skip(s, n);
    }
    u->received_words += n;
    vmsvga_trace_line("VMVGA-STREAM_PROGRESS type=%u id=%u consumed=%u done=%u total=%u "
                      "discard=%u\n",
                      u->type, u->id, n, u->received_words, u->total_words, u->discard);
    if (u->received_words == u->total_words) {
        vmsvga_trace_line("VMVGA-STREAM_COMPLETE type=%u id=%u words=%u discard=%u\n", u->type,
                          u->id, u->total_words, u->discard);
        vmsvga_fifo_upload_reset(s);
    }
    return n;
}
