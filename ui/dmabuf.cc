// Display-buffer handles: up to four planes of a buffer shown by GL
// scan-out.  The console layer only forwards them.
#include "util/osdep.h"

#include "ui/surface.h"

#include "util/osdep-host.h"

// Keeps the description of one shared buffer in a heap record. zuvo_dmabuf_new copies the
// per-plane arrays, so the caller's arrays may go away after the call, but it takes the
// descriptors as they are and zuvo_dmabuf_free closes them. The array getters return pointers into
// the record, which end with it, while zuvo_dmabuf_dup_fds hands out descriptors that outlive it.
// The texture starts at 0 and is the one field with a setter here.
ZuvoDmaBuf *zuvo_dmabuf_new(uint32_t width, uint32_t height, const uint32_t *offset,
                            const uint32_t *stride, uint32_t x, uint32_t y, uint32_t backing_width,
                            uint32_t backing_height, uint32_t fourcc, uint64_t modifier,
                            const int *dmabuf_fd, uint32_t num_planes, bool allow_fences,
                            bool y0_top)
{
    // Checked before the copy loop, which would otherwise write past the fixed per-plane arrays; a
    // count of 0 aborts too.
    g_assert(num_planes > 0 && num_planes <= DMABUF_MAX_PLANES);
    ZuvoDmaBuf *dmabuf = g_new0(ZuvoDmaBuf, 1);
    dmabuf->width = width;
    dmabuf->height = height;
    for (uint32_t i = 0; i < num_planes; i++) {
        dmabuf->offset[i] = offset[i];
        dmabuf->stride[i] = stride[i];
        dmabuf->fd[i] = dmabuf_fd[i];
    }
    dmabuf->x = x;
    dmabuf->y = y;
    dmabuf->backing_width = backing_width;
    dmabuf->backing_height = backing_height;
    dmabuf->fourcc = fourcc;
    dmabuf->modifier = modifier;
    dmabuf->num_planes = num_planes;
    dmabuf->allow_fences = allow_fences;
    dmabuf->y0_top = y0_top;
    return dmabuf;
}

void zuvo_dmabuf_free(ZuvoDmaBuf *dmabuf)
{
    if (!dmabuf) {
        return;
    }
    for (int &fd : dmabuf->fd) {
        if (fd >= 0) {
            zuvo_close(fd);
            fd = -1;
        }
    }
    g_free(dmabuf);
}

// The descriptors stay owned by the record, so the caller must not close them. The count is the
// size of the array, not num_planes.
const int *zuvo_dmabuf_get_fds(ZuvoDmaBuf *dmabuf, int *nfds)
{
    g_assert(dmabuf);
    if (nfds) {
        *nfds = DMABUF_MAX_PLANES;
    }
    return dmabuf->fd;
}

// The caller must close each copy. An entry is -1 when the plane has no descriptor or the
// duplication fails, and entries from num_planes on are left untouched.
void zuvo_dmabuf_dup_fds(ZuvoDmaBuf *dmabuf, int *fds, int nfds)
{
    g_assert(dmabuf);
    g_assert(nfds >= int(dmabuf->num_planes));
    for (uint32_t i = 0; i < dmabuf->num_planes; i++) {
        fds[i] = dmabuf->fd[i] >= 0 ? fcntl(dmabuf->fd[i], F_DUPFD_CLOEXEC, 0) : -1;
    }
}

const uint32_t *zuvo_dmabuf_get_offsets(ZuvoDmaBuf *dmabuf, int *noffsets)
{
    g_assert(dmabuf);
    if (noffsets) {
        *noffsets = DMABUF_MAX_PLANES;
    }
    return dmabuf->offset;
}

const uint32_t *zuvo_dmabuf_get_strides(ZuvoDmaBuf *dmabuf, int *nstrides)
{
    g_assert(dmabuf);
    if (nstrides) {
        *nstrides = DMABUF_MAX_PLANES;
    }
    return dmabuf->stride;
}

// The field name is pasted into the function name, so (uint32_t, width) defines
// zuvo_dmabuf_get_width.
#define DMABUF_GETTER(type, field)                                                                 \
    type zuvo_dmabuf_get_##field(ZuvoDmaBuf *dmabuf)                                               \
    {                                                                                              \
        g_assert(dmabuf);                                                                          \
        return dmabuf->field;                                                                      \
    }
DMABUF_GETTER(uint32_t, width)
DMABUF_GETTER(uint32_t, height)
DMABUF_GETTER(uint32_t, num_planes)
DMABUF_GETTER(uint32_t, fourcc)
DMABUF_GETTER(uint64_t, modifier)
DMABUF_GETTER(uint32_t, texture)
DMABUF_GETTER(uint32_t, x)
DMABUF_GETTER(uint32_t, y)
DMABUF_GETTER(uint32_t, backing_width)
DMABUF_GETTER(uint32_t, backing_height)
DMABUF_GETTER(bool, y0_top)
DMABUF_GETTER(bool, allow_fences)

void zuvo_dmabuf_set_texture(ZuvoDmaBuf *dmabuf, uint32_t texture)
{
    g_assert(dmabuf);
    dmabuf->texture = texture;
}
