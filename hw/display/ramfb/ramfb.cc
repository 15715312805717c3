// The RAM framebuffer core: accepting the guest's "etc/ramfb" record and
// showing the memory it names as a console surface, without a copy.
// Every record is checked before a host pointer into guest memory is made:
// sizes in 64 bits, the whole range directly mapped RAM (never a bounce
// buffer, which would be held for as long as the picture is shown).
#include "util/osdep.h"
#include "hw/display/ramfb.h"
#include "hw/loader.h"
#include "hw/nvram/fw_cfg.h"
#include "migration/vmstate.h"
#include "system/memory-access.h"
#include "system/memory.h"
#include "ui/surface.h"
#include "util/error.h"
#include "util/log.h"

#include <climits>

// Accepted sizes, in pixels.
#define RAMFB_MIN_SIZE 16
#define RAMFB_MAX_WIDTH 16000
#define RAMFB_MAX_HEIGHT 12000

void ramfb_unmap_display_surface(pixman_image_t *image, void *)
{
    void *data = pixman_image_get_data(image);
    uint32_t size = uint32_t(pixman_image_get_stride(image)) * pixman_image_get_height(image);
    physical_memory_unmap(data, size, false, 0);
}

// Maps the framebuffer a record names and wraps a surface around it, or
// answers null (nothing stays mapped) when the record cannot be shown.
static DisplaySurface *ramfb_create_display_surface(int width, int height,
                                                    pixman_format_code_t format, uint64_t linesize,
                                                    uint64_t addr)
{
    uint64_t bytes_per_line = uint64_t(width) * (PIXMAN_FORMAT_BPP(format) / 8);
    // A line length the image library could not even be handed; no RAM
    // holds such a frame anyway.
    if (linesize > INT_MAX) {
        return nullptr;
    }
    uint64_t size = linesize * uint64_t(height - 1) + bytes_per_line;
    uint64_t end;
    if (__builtin_add_overflow(addr, size, &end)) {
        zuvo_log_mask(LOG_GUEST_ERROR, "ramfb: framebuffer at 0x%" PRIx64 " of %" PRIu64
                                       " bytes wraps the address space\n",
                      addr, size);
        return nullptr;
    }
    hwaddr mapsize = size;
    void *data = physical_memory_map(addr, &mapsize, false);
    if (!data) {
        return nullptr;
    }
    ram_addr_t offset;
    if (mapsize != size || !memory_region_from_host(data, &offset)) {
        // Partly mapped, or a copy taken once (the range is not RAM): the
        // picture would be wrong and the copy would be held indefinitely.
        zuvo_log_mask(LOG_GUEST_ERROR, "ramfb: framebuffer at 0x%" PRIx64 " of %" PRIu64
                                       " bytes is not all guest RAM\n",
                      addr, size);
        physical_memory_unmap(data, mapsize, false, 0);
        return nullptr;
    }
    DisplaySurface *surface = zuvo_create_displaysurface_from(
        width, height, format, int(linesize), static_cast<uint8_t *>(data));
    if (surface_is_placeholder(surface)) {
        // The image library refused the layout: the placeholder says so and
        // does not reference guest memory.
        physical_memory_unmap(data, mapsize, false, 0);
        return surface;
    }
    pixman_image_set_destroy_function(surface->image, ramfb_unmap_display_surface, nullptr);
    return surface;
}

void ramfb_fw_cfg_write(void *opaque, off_t, size_t)
{
    RAMFBState *s = static_cast<RAMFBState *>(opaque);
    uint32_t fourcc = GUINT32_FROM_BE(s->cfg.fourcc);
    uint32_t width = GUINT32_FROM_BE(s->cfg.width);
    uint32_t height = GUINT32_FROM_BE(s->cfg.height);
    uint32_t stride = GUINT32_FROM_BE(s->cfg.stride);
    uint64_t addr = GUINT64_FROM_BE(s->cfg.addr);
    pixman_format_code_t format = zuvo_drm_format_to_pixman(fourcc);

    if (width < RAMFB_MIN_SIZE || width > RAMFB_MAX_WIDTH || height < RAMFB_MIN_SIZE ||
        height > RAMFB_MAX_HEIGHT || format == 0) {
        return;
    }
    uint64_t linesize = stride ? stride : uint64_t(width) * (PIXMAN_FORMAT_BPP(format) / 8);
    DisplaySurface *surface =
        ramfb_create_display_surface(int(width), int(height), format, linesize, addr);
    if (!surface) {
        return;
    }
    s->width = width;
    s->height = height;
    if (s->ds) {
        zuvo_free_displaysurface(s->ds);
    }
    s->ds = surface;
}

void ramfb_display_update(ZuvoConsole *con, RAMFBState *s)
{
    if (!s->width || !s->height) {
        return;
    }
    if (s->ds) {
        zuvo_console_set_surface(con, s->ds);
        s->ds = nullptr;
    }
    // Guest writes to the framebuffer are not tracked.
    zuvo_console_update_full(con);
}

int ramfb_post_load(void *opaque, int)
{
    ramfb_fw_cfg_write(opaque, 0, 0);
    return 0;
}

static const VMStateField ramfb_vmstate_fields[] = {
    VMSTATE_BUFFER(cfg, RAMFBState),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription ramfb_vmstate = {
    .name = "ramfb",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ramfb_post_load,
    .fields = ramfb_vmstate_fields,
};

RAMFBState *ramfb_setup(bool romfile, Error **errp)
{
    FWCfgState *fw_cfg = fw_cfg_find();
    if (!fw_cfg || !fw_cfg_dma_enabled(fw_cfg)) {
        error_setg(errp, "ramfb device requires fw_cfg with DMA");
        return nullptr;
    }
    RAMFBState *s = new RAMFBState();
    if (romfile) {
        rom_add_vga("vgabios-ramfb.bin");
    }
    fw_cfg_add_file_callback(fw_cfg, "etc/ramfb", nullptr, ramfb_fw_cfg_write, s, &s->cfg,
                             sizeof(s->cfg), false);
    return s;
}
