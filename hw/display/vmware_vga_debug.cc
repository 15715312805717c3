// The adapter's diagnostic switches ("debug", "debug-log", "debug-detail")
// and the process-wide count of capturing adapters that gates every
// VMVGA line.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "util/error.h"

#include <cstdarg>

// Keeps three switches per adapter and one process-wide count of adapters that are capturing.
// Clients reach the switches as bool properties; the setters hold the rule that a capture runs
// only while "debug" is on and that the detail level stays fixed while it runs. So the order is
// "debug" and "debug-detail" first, then "debug-log", which raises the count on start and lowers
// it on stop. Two lookup functions turn command and register numbers into names for the trace.
std::atomic<uint32_t> vmvga_trace_debug_capture_devices{0};

void vmsvga_trace_line(const char *fmt, ...)
{
    // Checked before the arguments are touched, so a call costs little while no capture runs. The
    // line is written as given; the caller supplies its newline.
    if (!vmsvga_trace_enabled()) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

bool vmsvga_trace_detail_enabled(vmsvga_state_s *s)
{
    // Asks about this adapter, not the process-wide count: another adapter's capture does not turn
    // on detail here. A null adapter gives false.
    return s && s->debug_log && s->debug_detail;
}

namespace
{
vmsvga_state_s *chip_of(Object *obj)
{
    return &VMWARE_SVGA(obj)->chip;
}

bool vmsvga_get_debug(Object *obj, Error **)
{
    return chip_of(obj)->debug;
}

bool vmsvga_get_debug_log(Object *obj, Error **)
{
    return chip_of(obj)->debug_log;
}

bool vmsvga_get_debug_detail(Object *obj, Error **)
{
    return chip_of(obj)->debug_detail;
}

void vmsvga_set_debug(Object *obj, bool value, Error **errp)
{
    vmsvga_state_s *s = chip_of(obj);
    // Keeps debug_log from being true while debug is false. Switching debug on is accepted at any
    // time.
    if (!value && s->debug_log) {
        error_setg(errp, "Cannot disable Ombrix diagnostics during an active capture");
        return;
    }
    s->debug = value;
}

void vmsvga_set_debug_detail(Object *obj, bool value, Error **errp)
{
    vmsvga_state_s *s = chip_of(obj);
    // Writing the value already set is accepted during a capture; only a change is refused.
    if (s->debug_log && value != s->debug_detail) {
        error_setg(errp, "Cannot change Ombrix diagnostic detail during an active capture");
        return;
    }
    s->debug_detail = value;
}

void vmsvga_set_debug_log(Object *obj, bool value, Error **errp)
{
    vmsvga_state_s *s = chip_of(obj);
    if (value) {
        if (!s->debug) {
            error_setg(errp, "Ombrix diagnostics are disabled; launch with -ombrixdebugmode "
                             "simple or on");
            return;
        }
        // Starting twice must not count the adapter twice, because the stop subtracts just one.
        // The counter, frame id and trace state are therefore touched only on the change from off
        // to on.
        if (!s->debug_log) {
            s->debug_log = true;
            vmvga_trace_debug_capture_devices.fetch_add(1);
            vmsvga_trace_gmr2_clear(s);
            s->trace_frame_id = 0;
            vmsvga_trace_reset(s);
        }
        // Runs on a repeated start as well, which passes the setting to the renderer again.
        // Without a renderer the wrapper does nothing, and realize applies the switches when it
        // creates one.
        vmsvga3d_dxvk_vb_ring_profile_capture(s->dxvk, true, s->debug_detail);
        return;
    }
    // Stopping an idle adapter returns here, before the subtraction that would take the count
    // below its true value.
    if (!s->debug_log) {
        return;
    }
    // The report has to come before the count drops: for the last capturing adapter, the drop
    // closes the gate that its lines pass through.
    if (vmsvga_trace_enabled()) {
        vmsvga_trace_final_report(s, "capture-stop");
    }
    vmsvga3d_dxvk_vb_ring_profile_capture(s->dxvk, false, false);
    s->debug_log = false;
    // fetch_sub returns the value before the subtraction. With two adapters capturing, the first
    // stop sees 2 and leaves 1, so tracing goes on; the second sees 1 and leaves 0. Seeing 0 would
    // mean the unsigned count had wrapped.
    uint32_t before = vmvga_trace_debug_capture_devices.fetch_sub(1);
    assert(before > 0);
}
} // namespace

void vmsvga_debug_properties_add(ObjectClass *klass)
{
    object_class_property_add_bool(klass, "debug-log", vmsvga_get_debug_log, vmsvga_set_debug_log);
    object_class_property_add_bool(klass, "debug", vmsvga_get_debug, vmsvga_set_debug);
    object_class_property_add_bool(klass, "debug-detail", vmsvga_get_debug_detail,
                                   vmsvga_set_debug_detail);
}

// Gives a static string that the caller must not free, or null for an id that is not listed, such
// as 4.
const char *vmsvga_trace_fifo_cmd_name(uint32_t cmd)
{
    static constexpr struct {
        uint32_t id;
        const char *name;
    } names[] = {
        {1, "SVGA_CMD_UPDATE"},
        {2, "SVGA_CMD_RECT_FILL"},
        {3, "SVGA_CMD_RECT_COPY"},
        {19, "SVGA_CMD_DEFINE_CURSOR"},
        {22, "SVGA_CMD_DEFINE_ALPHA_CURSOR"},
        {25, "SVGA_CMD_UPDATE_VERBOSE"},
        {26, "SVGA_CMD_SURFACE_FILL"},
        {27, "SVGA_CMD_SURFACE_COPY"},
        {28, "SVGA_CMD_SURFACE_ALPHA_BLEND"},
        {30, "SVGA_CMD_FENCE"},
        {33, "SVGA_CMD_ESCAPE"},
        {34, "SVGA_CMD_DEFINE_SCREEN"},
        {35, "SVGA_CMD_DESTROY_SCREEN"},
        {36, "SVGA_CMD_DEFINE_GMRFB"},
        {37, "SVGA_CMD_BLIT_GMRFB_TO_SCREEN"},
        {38, "SVGA_CMD_BLIT_SCREEN_TO_GMRFB"},
        {39, "SVGA_CMD_ANNOTATION_FILL"},
        {40, "SVGA_CMD_ANNOTATION_COPY"},
        {41, "SVGA_CMD_DEFINE_GMR2"},
        {42, "SVGA_CMD_REMAP_GMR2"},
    };
    for (const auto &n : names) {
        if (n.id == cmd) {
            return n.name;
        }
    }
    return nullptr;
}

// Register indexes are a separate number space from FIFO commands: 19 is SVGA_REG_MEM_SIZE here
// but SVGA_CMD_DEFINE_CURSOR in the table above. Gaps such as 6 give null, so a caller needs its
// own text for them.
const char *vmsvga_trace_reg_name(uint32_t index)
{
    static constexpr struct {
        uint32_t index;
        const char *name;
    } names[] = {
        {0, "SVGA_REG_ID"},
        {1, "SVGA_REG_ENABLE"},
        {2, "SVGA_REG_WIDTH"},
        {3, "SVGA_REG_HEIGHT"},
        {4, "SVGA_REG_MAX_WIDTH"},
        {5, "SVGA_REG_MAX_HEIGHT"},
        {7, "SVGA_REG_BITS_PER_PIXEL"},
        {12, "SVGA_REG_BYTES_PER_LINE"},
        {13, "SVGA_REG_FB_START"},
        {14, "SVGA_REG_FB_OFFSET"},
        {15, "SVGA_REG_VRAM_SIZE"},
        {16, "SVGA_REG_FB_SIZE"},
        {17, "SVGA_REG_CAPABILITIES"},
        {18, "SVGA_REG_MEM_START"},
        {19, "SVGA_REG_MEM_SIZE"},
        {20, "SVGA_REG_CONFIG_DONE"},
        {23, "SVGA_REG_GUEST_ID"},
        {29, "SVGA_REG_SCRATCH_SIZE"},
        {30, "SVGA_REG_MEM_REGS"},
        {32, "SVGA_REG_PITCHLOCK"},
        {33, "SVGA_REG_IRQMASK"},
        {41, "SVGA_REG_GMR_ID"},
        {42, "SVGA_REG_GMR_DESCRIPTOR"},
        {43, "SVGA_REG_GMR_MAX_IDS"},
        {44, "SVGA_REG_GMR_MAX_DESCRIPTOR_LENGTH"},
        {45, "SVGA_REG_TRACES"},
        {46, "SVGA_REG_GMRS_MAX_PAGES"},
        {47, "SVGA_REG_MEMORY_SIZE"},
        {48, "SVGA_REG_COMMAND_LOW"},
        {49, "SVGA_REG_COMMAND_HIGH"},
        {50, "SVGA_REG_MAX_PRIMARY_BOUNDING_BOX_MEM"},
        {51, "SVGA_REG_SUGGESTED_GBOBJECT_MEM_SIZE_KB"},
        {52, "SVGA_REG_DEV_CAP"},
        {53, "SVGA_REG_CMD_PREPEND_LOW"},
        {54, "SVGA_REG_CMD_PREPEND_HIGH"},
        {57, "SVGA_REG_MOB_MAX_SIZE"},
        {59, "SVGA_REG_CAP2"},
        {68, "SVGA_REG_FIFO_CAPS"},
        {69, "SVGA_REG_FENCE"},
        {75, "SVGA_REG_SCREENDMA"},
        {76, "SVGA_REG_GBOBJECT_MEM_SIZE_KB"},
        {84, "SVGA_REG_FENCE_GOAL"},
    };
    for (const auto &n : names) {
        if (n.index == index) {
            return n.name;
        }
    }
    return nullptr;
}
