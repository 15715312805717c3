// The SVGA3D layer's entry: the adapter reaches it through one table (the
// build's is vmsvga3d_layer; tests may replace it), and this file owns the
// command table, the dispatch of one command, payload reads across the
// FIFO's wrap, the lazily made 3D state with its reset, and the surface
// budget. Unsupported commands stall the stream at their id, incomplete
// ones wait there; neither is an error to the guest.
#include "util/osdep.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/svga3d/dx-seam.h"
#include "system/system.h"
#include "util/error.h"
#include "util/log.h"

#include <algorithm>
#include <array>
#include <cstdlib>

// ---- The command table ----

namespace
{
// Both ends are inclusive, so in(v, 1093, 1094) holds for two ids. The id ranges below are all
// written with this in mind.
constexpr bool in(uint32_t v, uint32_t lo, uint32_t hi)
{
    return v >= lo && v <= hi;
}

// Decides which ids exist in the table. The gaps matter as much as the ranges: 1266 or 1280 gets
// no row, so a lookup returns null and the dispatch refuses the command without reading its
// payload. Adding an id here changes the row count that is asserted below.
constexpr bool has_row(uint32_t id)
{
    return id == 1000 || in(id, 1040, 1227) || in(id, 1236, 1265) || in(id, 1267, 1269) ||
           in(id, 1272, 1277) || in(id, 1281, 1291) || id == 1303 || id == 3000;
}

// Spelled out by constant since the ids are scattered. It feeds has_handler() and so affects a
// row's action, not which function is called.
constexpr bool surface_handler_id(uint32_t id)
{
    return id == SVGA_3D_CMD_SURFACE_DEFINE || id == SVGA_3D_CMD_SURFACE_DESTROY ||
           id == SVGA_3D_CMD_SURFACE_DEFINE_V2 || id == SVGA_3D_CMD_ACTIVATE_SURFACE ||
           id == SVGA_3D_CMD_DEACTIVATE_SURFACE;
}

// The legacy rows (surface copies and DMA, contexts, render state, shaders,
// draws, queries, the guest-backed contexts and shaders), each with a
// handler of its own in the legacy files.
constexpr bool legacy_handler_id(uint32_t id)
{
    return in(id, 1042, 1057) || in(id, 1059, 1067) || id == 1071 || in(id, 1107, 1114) ||
           in(id, 1116, 1118) || id == 1130 || in(id, 1138, 1142) || id == 1238 ||
           in(id, 1255, 1256);
}

// DX contexts and their object tables.
constexpr bool dx_context_handler_id(uint32_t id)
{
    return in(id, 1143, 1146) || in(id, 1207, 1208) || id == 1237;
}

// Guest-backed surfaces: definition, destruction, binding and transfers.
constexpr bool gb_surface_handler_id(uint32_t id)
{
    return in(id, 1097, 1106) || id == 1128 || id == 1132 || id == 1134 || id == 1239 || id == 1267;
}

// Guest-backed memory: MOBs, object tables and the GART.
constexpr bool gb_memory_handler_id(uint32_t id)
{
    return id == 1091 || in(id, 1093, 1094) || id == 1115 || in(id, 1120, 1123) || id == 1133 ||
           in(id, 1135, 1136) || id == 1236;
}

// The action column is drawn from this, while the handler column comes from row_handler(). An id
// added there belongs in one of these sets too: the dispatch would still call its handler, but the
// row would carry the stall action.
constexpr bool has_handler(uint32_t id)
{
    return surface_handler_id(id) || gb_memory_handler_id(id) || gb_surface_handler_id(id) ||
           in(id, 1124, 1127) ||
           id == 1058 || in(id, 1068, 1069) || legacy_handler_id(id) || dx_context_handler_id(id);
}

// Several ids can share one function. The dispatch passes the command id along, so a shared
// handler can tell its commands apart.
constexpr VMSVGA3DCommandHandler row_handler(uint32_t id)
{
    switch (id) {
    case SVGA_3D_CMD_SURFACE_DEFINE:
        return vmsvga3d_handle_surface_define;
    case SVGA_3D_CMD_SURFACE_DESTROY:
        return vmsvga3d_handle_surface_destroy;
    case SVGA_3D_CMD_SURFACE_DEFINE_V2:
        return vmsvga3d_handle_surface_define_v2;
    case SVGA_3D_CMD_ACTIVATE_SURFACE:
    case SVGA_3D_CMD_DEACTIVATE_SURFACE:
        return vmsvga3d_handle_surface_activation;
    case SVGA_3D_CMD_PRESENT:
    case SVGA_3D_CMD_PRESENT_READBACK:
        return vmsvga3d_handle_present;
    case SVGA_3D_CMD_BLIT_SURFACE_TO_SCREEN:
        return vmsvga3d_handle_blit_surface_to_screen;
    case SVGA_3D_CMD_DEFINE_GB_SURFACE:
    case SVGA_3D_CMD_DEFINE_GB_SURFACE_V2:
    case SVGA_3D_CMD_DEFINE_GB_SURFACE_V3:
    case SVGA_3D_CMD_DEFINE_GB_SURFACE_V4:
        return vmsvga3d_handle_define_gb_surface;
    case SVGA_3D_CMD_DESTROY_GB_SURFACE:
        return vmsvga_handle_destroy_gb_surface;
    case SVGA_3D_CMD_BIND_GB_SURFACE:
    case SVGA_3D_CMD_BIND_GB_SURFACE_WITH_PITCH:
        return vmsvga3d_handle_bind_gb_surface;
    case SVGA_3D_CMD_COND_BIND_GB_SURFACE:
        return vmsvga3d_handle_cond_bind_gb_surface;
    case SVGA_3D_CMD_UPDATE_GB_IMAGE:
    case SVGA_3D_CMD_UPDATE_GB_SURFACE:
    case SVGA_3D_CMD_READBACK_GB_IMAGE:
    case SVGA_3D_CMD_READBACK_GB_SURFACE:
    case SVGA_3D_CMD_INVALIDATE_GB_IMAGE:
    case SVGA_3D_CMD_INVALIDATE_GB_SURFACE:
    case SVGA_3D_CMD_READBACK_GB_IMAGE_PARTIAL:
        return vmsvga3d_handle_gb_surface_sync;
    case SVGA_3D_CMD_SET_OTABLE_BASE:
    case SVGA_3D_CMD_SET_OTABLE_BASE64:
        return vmsvga3d_handle_set_otable_base;
    case SVGA_3D_CMD_GROW_OTABLE:
        return vmsvga3d_handle_grow_otable;
    case SVGA_3D_CMD_DEFINE_GB_MOB:
    case SVGA_3D_CMD_DEFINE_GB_MOB64:
    case SVGA_3D_CMD_REDEFINE_GB_MOB64:
        return vmsvga3d_handle_define_gb_mob;
    case SVGA_3D_CMD_DESTROY_GB_MOB:
        return vmsvga3d_handle_destroy_gb_mob;
    case SVGA_3D_CMD_GB_MOB_FENCE:
        return vmsvga_handle_gb_mob_fence;
    case SVGA_3D_CMD_DEFINE_GB_SCREENTARGET:
    case SVGA_3D_CMD_DESTROY_GB_SCREENTARGET:
    case SVGA_3D_CMD_BIND_GB_SCREENTARGET:
    case SVGA_3D_CMD_UPDATE_GB_SCREENTARGET:
        return vmsvga_handle_gb_screen_target;
    case SVGA_3D_CMD_ENABLE_GART:
    case SVGA_3D_CMD_DISABLE_GART:
    case SVGA_3D_CMD_MAP_MOB_INTO_GART:
    case SVGA_3D_CMD_UNMAP_GART_RANGE:
        return vmsvga3d_handle_gart;
    case SVGA_3D_CMD_DX_DEFINE_CONTEXT:
    case SVGA_3D_CMD_DX_DESTROY_CONTEXT:
    case SVGA_3D_CMD_DX_BIND_CONTEXT:
    case SVGA_3D_CMD_DX_READBACK_CONTEXT:
        return vmsvga3d_handle_dx_context_lifecycle;
    case SVGA_3D_CMD_DX_SET_COTABLE:
    case SVGA_3D_CMD_DX_READBACK_COTABLE:
    case SVGA_3D_CMD_DX_GROW_COTABLE:
        return vmsvga3d_handle_dx_cotable;
    case SVGA_3D_CMD_SURFACE_DMA:
        return vmsvga3d_handle_surface_dma;
    case SVGA_3D_CMD_CONTEXT_DEFINE:
        return vmsvga3d_handle_context_define;
    case SVGA_3D_CMD_CONTEXT_DESTROY:
        return vmsvga3d_handle_context_destroy;
    case SVGA_3D_CMD_SETTRANSFORM:
        return vmsvga3d_handle_set_transform;
    case SVGA_3D_CMD_SETZRANGE:
        return vmsvga3d_handle_set_z_range;
    case SVGA_3D_CMD_SETRENDERSTATE:
        return vmsvga3d_handle_set_render_state;
    case SVGA_3D_CMD_SETRENDERTARGET:
        return vmsvga3d_handle_set_render_target;
    case SVGA_3D_CMD_SETTEXTURESTATE:
        return vmsvga3d_handle_set_texture_state;
    case SVGA_3D_CMD_SETMATERIAL:
        return vmsvga3d_handle_set_material;
    case SVGA_3D_CMD_SETLIGHTDATA:
        return vmsvga3d_handle_set_light_data;
    case SVGA_3D_CMD_SETLIGHTENABLED:
        return vmsvga3d_handle_set_light_enabled;
    case SVGA_3D_CMD_SETVIEWPORT:
        return vmsvga3d_handle_set_viewport;
    case SVGA_3D_CMD_SETCLIPPLANE:
        return vmsvga3d_handle_set_clip_plane;
    case SVGA_3D_CMD_SETSCISSORRECT:
        return vmsvga3d_handle_set_scissor;
    case SVGA_3D_CMD_GENERATE_MIPMAPS:
        return vmsvga3d_handle_generate_mipmaps;
    case SVGA_3D_CMD_SET_VERTEX_STREAMS:
        return vmsvga3d_handle_set_vertex_streams;
    case SVGA_3D_CMD_SET_VERTEX_DECLS:
        return vmsvga3d_handle_set_vertex_decls;
    case SVGA_3D_CMD_SET_VERTEX_DIVISORS:
        return vmsvga3d_handle_set_vertex_divisors;
    case SVGA_3D_CMD_SHADER_DEFINE:
        return vmsvga3d_handle_shader_define;
    case SVGA_3D_CMD_SHADER_DESTROY:
        return vmsvga3d_handle_shader_destroy;
    case SVGA_3D_CMD_SET_SHADER:
        return vmsvga3d_handle_set_shader;
    case SVGA_3D_CMD_SET_SHADER_CONST:
        return vmsvga3d_handle_set_shader_const;
    case SVGA_3D_CMD_DEFINE_GB_SHADER:
    case SVGA_3D_CMD_DESTROY_GB_SHADER:
    case SVGA_3D_CMD_BIND_GB_SHADER:
        return vmsvga3d_handle_gb_shader;
    case SVGA_3D_CMD_SET_GB_SHADERCONSTS_INLINE:
        return vmsvga3d_handle_set_gb_shader_consts_inline;
    case SVGA_3D_CMD_DRAW_PRIMITIVES:
        return vmsvga3d_handle_draw_primitives;
    case SVGA_3D_CMD_DRAW:
        return vmsvga3d_handle_draw;
    case SVGA_3D_CMD_DRAW_INDEXED:
        return vmsvga3d_handle_draw_indexed;
    case SVGA_3D_CMD_SURFACE_COPY:
        return vmsvga3d_handle_surface_copy;
    case SVGA_3D_CMD_SURFACE_STRETCHBLT:
        return vmsvga3d_handle_surface_stretchblt;
    case SVGA_3D_CMD_INTRA_SURFACE_COPY:
        return vmsvga3d_handle_intra_surface_copy;
    case SVGA_3D_CMD_CLEAR:
        return vmsvga3d_handle_clear;
    case SVGA_3D_CMD_BEGIN_QUERY:
        return vmsvga3d_handle_begin_query;
    case SVGA_3D_CMD_END_QUERY:
        return vmsvga3d_handle_end_query;
    case SVGA_3D_CMD_WAIT_FOR_QUERY:
        return vmsvga3d_handle_wait_for_query;
    case SVGA_3D_CMD_BEGIN_GB_QUERY:
    case SVGA_3D_CMD_END_GB_QUERY:
    case SVGA_3D_CMD_WAIT_FOR_GB_QUERY:
        return vmsvga3d_handle_gb_query;
    case SVGA_3D_CMD_DEFINE_GB_CONTEXT:
    case SVGA_3D_CMD_DESTROY_GB_CONTEXT:
    case SVGA_3D_CMD_BIND_GB_CONTEXT:
    case SVGA_3D_CMD_READBACK_GB_CONTEXT:
    case SVGA_3D_CMD_INVALIDATE_GB_CONTEXT:
        return vmsvga3d_handle_gb_context;
    case SVGA_3D_CMD_WRITE_ZERO_SURFACE:
    case SVGA_3D_CMD_UPDATE_ZERO_SURFACE:
        return vmsvga3d_handle_zero_surface;
    default:
        // A null handler is a normal result: the dispatch then tries the DX decoders for a DX id,
        // and for the others goes by the row's action.
        return nullptr;
    }
}


// Commands that are stepped over by their size word, so the stream goes on behind them. An id with
// neither a handler nor a place here, such as 1083, gets the stall action. The dispatch tests the
// DX ranges before the action, so for 1227 the mark does not decide the path.
constexpr bool discard_without_handler(uint32_t id)
{
    return id == 1082 || id == 1092 || id == 1096 || id == 1119 || id == 1131 || id == 1137 ||
           in(id, 1259, 1264) || id == 1227;
}

// A linear search is enough because the table is built at compile time. An id that is missing from
// the names gives null, which the assertion on the finished table turns into a build error.
constexpr const char *protocol_name(uint32_t id)
{
    for (const svga3d_cmd_name_s &n : svga3d_cmd_names) {
        if (n.id == id) {
            return n.name;
        }
    }
    return nullptr;
}

// This is a separate statement from having a handler: 1097 is in the guest-backed surface set but
// not in here. The result fills the supported column and answers
// vmsvga3d_fifo_supported_command(); the dispatch does not consult it.
constexpr bool supported_command(uint32_t cmd)
{
    return in(cmd, 1040, 1071) || cmd == 1091 || in(cmd, 1093, 1094) || in(cmd, 1115, 1118) ||
           in(cmd, 1120, 1123) || cmd == 1130 || cmd == 1135 || in(cmd, 1143, 1146) ||
           in(cmd, 1207, 1208) || in(cmd, 1236, 1237);
}

// Fills the table in ascending id order. Both searches over it are binary and depend on that
// order, so rows must not be appended out of turn.
constexpr std::array<vmsvga3d_command_info_s, VMSVGA3D_COMMAND_ROWS> build_commands()
{
    std::array<vmsvga3d_command_info_s, VMSVGA3D_COMMAND_ROWS> rows{};
    size_t n = 0;
    // The bounds are the same inclusive 1000 to 3000 that the dispatch accepts on a 3D-capable
    // device. An id outside them would never get a row, even if has_row() named it.
    for (uint32_t id = 1000; id <= 3000; id++) {
        if (!has_row(id)) {
            continue;
        }
        rows[n++] = {
            .id = id,
            .supported = supported_command(id),
            .handler = row_handler(id),
            .name = protocol_name(id),
            .action = has_handler(id) || discard_without_handler(id) ? VMSVGA3D_COMMAND_DISCARD
                                                                     : VMSVGA3D_COMMAND_STALL,
        };
    }
    return rows;
}

// Counts with the same loop and test as build_commands(). The ranges give 1 + 188 + 30 + 3 + 6 +
// 11 + 1 + 1 = 241 rows.
constexpr size_t count_rows()
{
    size_t n = 0;
    for (uint32_t id = 1000; id <= 3000; id++) {
        n += has_row(id);
    }
    return n;
}
// Keeps the array size and has_row() in step. With a size too large, the spare rows at the end
// would keep id 0 and break the ascending order the searches need.
static_assert(count_rows() == VMSVGA3D_COMMAND_ROWS);

} // namespace

constexpr std::array<vmsvga3d_command_info_s, VMSVGA3D_COMMAND_ROWS> vmsvga3d_commands =
    build_commands();
// The dispatch and its trace hand a row's name to a %s format without a null test, so a nameless
// row has to fail here.
static_assert(std::all_of(vmsvga3d_commands.begin(), vmsvga3d_commands.end(),
                          [](const vmsvga3d_command_info_s &r) { return r.name != nullptr; }),
              "every row has its protocol name");

// Binary search in the build's own table, whichever layer is current; vmsvga3d_command_info() is
// the one that asks the current layer. With 241 rows, id 1040 is found at index 1 after probes at
// 120, 60, 30, 15, 7 and 3. Returns null for an id without a row.
const vmsvga3d_command_info_s *vmsvga3d_command_lookup(uint32_t cmd)
{
    size_t lo = 0, hi = VMSVGA3D_COMMAND_ROWS;
    // The range still to be searched is lo up to but not including hi. That is why the upper half
    // drops mid with mid + 1 while the lower half sets hi to mid itself.
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (vmsvga3d_commands[mid].id == cmd) {
            return &vmsvga3d_commands[mid];
        }
        if (vmsvga3d_commands[mid].id < cmd) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

// Tells the dispatch which commands go to the DX decoders when their row has no handler. Some of
// these ids, such as 1143 and 1237, are also listed as having a handler, and a handler takes
// precedence. The holes, for instance 1238, 1239, 1255 and 1256, are ids on the non-DX path.
bool vmsvga3d_is_dx_command(uint32_t cmd)
{
    return in(cmd, 1143, 1227) || cmd == 1237 || in(cmd, 1240, 1254) || in(cmd, 1257, 1258) ||
           cmd == 1265 || in(cmd, 1268, 1269) || in(cmd, 1272, 1275) || cmd == 1277 ||
           in(cmd, 1281, 1291);
}

bool vmsvga3d_fifo_supported_command(uint32_t cmd)
{
    return supported_command(cmd);
}

// The filter for a device without 3D: an id that is not listed is refused by the dispatch before
// any of its words are read. Passing it is not enough to run, as the command still needs a 2D
// handler or a row in the table.
bool vmsvga3d_2d_gb_command_allowed(uint32_t cmd)
{
    return in(cmd, 1091, 1094) || in(cmd, 1096, 1106) || cmd == 1115 || in(cmd, 1119, 1129) ||
           in(cmd, 1131, 1137) || cmd == 1236 || in(cmd, 1238, 1239) || in(cmd, 1255, 1256) ||
           cmd == 1267;
}

// ---- Payloads ----

namespace
{
// The command waits at its id: the runner reads it again next time.
void rewind(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start)
{
    // The stop goes back to the command id before it is published, so the published position is
    // never in the middle of a packet. Zeroing the length then leaves the caller no words to carry
    // on with.
    s->fifo_stop = fifo_start;
    vmsvga_fifo_publish_stop(s);
    *len = 0;
}

// Reads the size word; false (rewound) when the command is incomplete or
// its size is not whole words.
bool read_size(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start, uint32_t *size)
{
    // The length counts words and includes the id and the size word, so fewer than two means that
    // the size has not arrived yet. A zero or negative length ends here as well.
    if (*len < 2) {
        rewind(s, len, fifo_start);
        return false;
    }
    *size = vmsvga_fifo_read_raw(s);
    // The size is in bytes and covers the payload alone. A size of 12 needs 12 / 4 + 2 = 5 words
    // in the stream, and a size of 10 is refused by the low-bit test. The 64-bit compare keeps
    // signed and unsigned values from mixing.
    if ((*size & 3) || (int64_t)*len < (int64_t)(*size / 4) + 2) {
        rewind(s, len, fifo_start);
        return false;
    }
    // On success the size word has been read, but the length is still untouched. The caller takes
    // off the payload words plus two once it has dealt with the payload.
    return true;
}

// The scratch buffer grows in steps of this many bytes, so payloads that get slightly larger each
// time do not cause a reallocation each time. For 70000 bytes the capacity becomes 2 steps,
// 131072.
constexpr size_t kScratchStep = 65536;
} // namespace

// Takes one whole packet out of the stream. On success the payload belongs to the caller until it
// is handed to vmsvga3d_fifo_release_payload(). On failure the stream is back at the command id,
// the length is zero and there is nothing to release.
bool vmsvga3d_fifo_read_payload(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start,
                                void **payload, uint32_t *size)
{
    *payload = nullptr;
    *size = 0;
    uint32_t bytes = 0;
    if (!read_size(s, len, fifo_start, &bytes)) {
        return false;
    }
    // An empty payload is a success with a null pointer and size 0. Just the id and size words are
    // counted off, and a caller must look at the size before it reads through the pointer.
    if (bytes == 0) {
        *len -= 2;
        return true;
    }
    void *buf;
    // An earlier payload still occupies the scratch buffer. Sharing it would overwrite data its
    // holder is using, so this one gets a heap block of its own.
    if (s->d3d_payload_scratch_in_use) {
        buf = g_try_malloc(bytes);
    } else {
        if (s->d3d_payload_scratch_capacity < bytes) {
            size_t capacity = ((size_t)bytes + kScratchStep - 1) / kScratchStep * kScratchStep;
            // A failed reallocation leaves the old block valid. Pointer and capacity are therefore
            // changed together, and only after success, so they keep describing the same block.
            void *grown = g_try_realloc(s->d3d_payload_scratch, capacity);
            if (grown) {
                s->d3d_payload_scratch = static_cast<uint8_t *>(grown);
                s->d3d_payload_scratch_capacity = capacity;
            }
        }
        // Tests the capacity again because growing may have failed. The old, smaller buffer is
        // kept for later packets but is not used for this one.
        buf = s->d3d_payload_scratch_capacity >= bytes ? s->d3d_payload_scratch : nullptr;
        if (buf) {
            s->d3d_payload_scratch_in_use = true;
        }
    }
    // Running out of memory is treated like an incomplete packet. The size word has already been
    // read, so without the rewind the next read would start inside the packet.
    if (!buf) {
        rewind(s, len, fifo_start);
        return false;
    }
    // The count is in words. read_size() has made sure that the size is a multiple of four and
    // that the words are there, so the whole buffer gets filled.
    vmsvga_fifo_read_raw_data(s, buf, bytes / 4);
    *len -= (int32_t)(bytes / 4) + 2;
    *payload = buf;
    *size = bytes;
    return true;
}

// Copies the first bytes of a payload into the caller's structure and consumes the whole packet,
// so nothing has to be released. False has two meanings: an incomplete packet was rewound, or a
// complete one was too short and is already consumed. In both cases the output is left unwritten.
bool vmsvga3d_fifo_read_prefix(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start, void *out,
                               size_t need)
{
    void *payload = nullptr;
    uint32_t size = 0;
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &payload, &size)) {
        return false;
    }
    // Longer payloads are fine and their tail is ignored. With 12 bytes needed, a size of 16 is
    // usable and a size of 8 is not.
    bool usable = size >= need;
    if (usable) {
        memcpy(out, payload, need);
    }
    vmsvga3d_fifo_release_payload(s, payload);
    return usable;
}

// Takes whatever vmsvga3d_fifo_read_payload() returned, including the null of an empty packet, so
// callers can release without a test.
void vmsvga3d_fifo_release_payload(vmsvga_state_s *s, void *payload)
{
    if (!payload) {
        return;
    }
    // The address alone tells the two kinds of buffer apart. This works because the scratch buffer
    // is grown only while it is free, so it cannot move under a payload that is in use. It is kept
    // for the next packet, not freed.
    if (payload == s->d3d_payload_scratch) {
        // Stops a second release of the same scratch payload, which could otherwise free the
        // buffer for reuse while another reader holds it.
        g_assert(s->d3d_payload_scratch_in_use);
        s->d3d_payload_scratch_in_use = false;
        return;
    }
    g_free(payload);
}

// Steps over a packet without needing a buffer, so it cannot fail for lack of memory. An
// incomplete packet has already been rewound when read_size() returns false, and it is left
// waiting.
void vmsvga3d_fifo_discard_packet(vmsvga_state_s *s, int32_t *len, uint32_t fifo_start)
{
    uint32_t bytes = 0;
    if (!read_size(s, len, fifo_start, &bytes)) {
        return;
    }
    // The id and the size word are behind the read position by now, so just the payload is
    // skipped, while the length also loses those two words.
    vmsvga_fifo_skip(s, bytes / 4);
    *len -= (int32_t)(bytes / 4) + 2;
}

// ---- Dispatch ----

namespace
{
// Either flag means that work has to wait for something before the stream may go on. The dispatch
// reports this by returning false; the flags are read here and not cleared.
bool yield_requested(vmsvga_state_s *s)
{
    return s->cb_shadow_yield_pending || s->cb_screen_target_yield_pending;
}

bool traced(uint32_t cmd)
{
    return in(cmd, 1040, 1046) || in(cmd, 1057, 1060) || cmd == 1062 || in(cmd, 1068, 1071) ||
           cmd == 1238 || vmsvga3d_is_dx_command(cmd);
}

void trace_command(vmsvga_state_s *s, const vmsvga3d_command_info_s *row, uint32_t fifo_start)
{
    if (!vmsvga_trace_enabled() || !traced(row->id)) {
        return;
    }
    if (!vmsvga_trace_detail_enabled(s)) {
        // Without detailed tracing, eight lines in total are written per counter, not eight per
        // command. The counter does not move while detail is on.
        if (s->trace_3d_cmd_sample_count >= 8) {
            return;
        }
        s->trace_3d_cmd_sample_count++;
    }
    bool dx = vmsvga3d_is_dx_command(row->id);
    // The line is written before the command runs, so it names the path chosen and not the
    // outcome. A DX command shows HANDLE even if the decoders then turn it down.
    const char *action = row->handler || dx                        ? "HANDLE"
                         : row->action == VMSVGA3D_COMMAND_DISCARD ? "DISCARD"
                                                                   : "STALL";
    vmsvga_trace_line("VMVGA-3D-CMD path=%s name=%s id=%u action=%s fifo=0x%08x\n",
                      dx ? "DX" : "D3D9", row->name, row->id, action, fifo_start);
}

// A DX command without a handler: the DX layer's decoders, or a stall.
bool dispatch_dx(vmsvga_state_s *s, uint32_t dx_context, const vmsvga3d_command_info_s *row,
                 int32_t *len, uint32_t fifo_start)
{
    void *payload = nullptr;
    uint32_t size = 0;
    // The packet has been rewound. True still goes back, since waiting for more words is not a
    // refusal, unless a yield is pending.
    if (!vmsvga3d_fifo_read_payload(s, len, fifo_start, &payload, &size)) {
        return !yield_requested(s);
    }
    // The D3D10 decoder is asked first, and the D3D11 one sees just what the first did not accept,
    // and only on a device of that generation. A command that both know is therefore taken by the
    // first.
    bool accepted = vmsvga3d_d3d10_command(s, dx_context, row->id, payload, size);
    if (!accepted && s->vgpu_generation == VMSVGA_VGPU_11) {
        accepted = vmsvga3d_d3d11_command(s, dx_context, row->id, payload, size);
    }
    // The payload is given back before the outcome is looked at, so each path below leaves the
    // scratch buffer free.
    vmsvga3d_fifo_release_payload(s, payload);
    if (!accepted) {
        // A command that waits for a readback runs again after the yield;
        // only one that nothing takes is unhandled.
        vmsvga_trace_line("VMVGA-3D-DX-%s name=%s id=%u cid=%u fifo=0x%08x\n",
                          yield_requested(s) ? "YIELD" : "UNHANDLED",
                          row->name ? row->name : "UNKNOWN", row->id, dx_context, fifo_start);
        // The packet was fully consumed by the read. Going back to its id makes it run again from
        // the start, so a decoder that returns false sees the same payload again.
        rewind(s, len, fifo_start);
    }
    return !yield_requested(s);
}
} // namespace

// Runs or parks one command. False means that it was refused or that a yield is pending; true
// covers commands that ran, were skipped, or were rewound to wait. After true the caller therefore
// has to look at the length, which is zero when the stream is stalled.
bool vmsvga3d_layer_fifo_command_impl(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd,
                                      int32_t *len, uint32_t fifo_start)
{
    // Called before any word of the packet is read and for each command, including those refused
    // below.
    vmsvga3d_command_buffer_shadow_packet_begin(s, fifo_start);
    if (s->debug_log && s->debug_detail && s->dxvk) {
        vmsvga3d_dxvk_trace_sequence(s->dxvk, s->trace_activity_seq);
    }
    if (s->svga3d_capable) {
        if (!in(cmd, 1000, 3000)) {
            vmsvga_trace_line("VMVGA-WARN 3D command outside supported range cmd=%u fifo=0x%08x "
                              "words=%d\n",
                              cmd, fifo_start, *len);
            return false;
        }
    } else if (cmd == SVGA_3D_CMD_SCREEN_DMA) {
        // The command is accepted only while bit 9 of fc is set. It then has no effect beyond
        // being stepped over.
        if (!(s->fc & (1u << 9))) {
            return false;
        }
        vmsvga_trace_line("VMVGA-SCREEN-V2-NOOP command=SCREEN_DMA fifo=0x%08x words=%d\n",
                          fifo_start, *len);
        vmsvga3d_fifo_discard_packet(s, len, fifo_start);
        return true;
    } else if (!vmsvga3d_2d_gb_command_allowed(cmd)) {
        return false;
    } else if (cmd == SVGA_3D_CMD_UPDATE_GB_MOB_MAPPING) {
        // These three commands have 2D versions that are chosen before the table is consulted. The
        // table has no handler for the first two, and for the surface copy it holds the 3D one.
        return vmsvga2d_handle_update_gb_mob_mapping(s, cmd, len, fifo_start);
    } else if (cmd == SVGA_3D_CMD_INVALIDATE_GB_IMAGE_PARTIAL) {
        return vmsvga2d_handle_invalidate_gb_image_partial(s, cmd, len, fifo_start);
    } else if (cmd == SVGA_3D_CMD_INTRA_SURFACE_COPY) {
        return vmsvga2d_handle_intra_surface_copy(s, cmd, len, fifo_start);
    }
    const vmsvga3d_command_info_s *row = vmsvga3d_command_lookup(cmd);
    // Being within 1000 to 3000 is not enough: 1266 passes the range test but has no row. It is
    // refused with its words unread.
    if (!row) {
        vmsvga_trace_line("VMVGA-WARN 3D command has no metadata cmd=%u fifo=0x%08x words=%d\n",
                          cmd, fifo_start, *len);
        return false;
    }
    trace_command(s, row, fifo_start);
    // The handler is tried before the DX test, so a DX command with a function of its own never
    // reaches the generic decoders.
    if (row->handler) {
        bool handled = row->handler(s, cmd, len, fifo_start);
        // A pending yield outweighs the handler's own result. The caller gets false even if the
        // handler reported success.
        if (s->cb_shadow_yield_pending) {
            return false;
        }
        return handled && !s->cb_screen_target_yield_pending;
    }
    if (vmsvga3d_is_dx_command(cmd)) {
        return dispatch_dx(s, dx_context, row, len, fifo_start);
    }
    if (row->action == VMSVGA3D_COMMAND_DISCARD) {
        vmsvga3d_fifo_discard_packet(s, len, fifo_start);
        return true;
    }
    vmsvga_trace_line("VMVGA-3D-STALL path=%s name=%s id=%u fifo=0x%08x\n", "D3D9", row->name,
                      row->id, fifo_start);
    // An unsupported command stays at the head of the stream and the result is true. The length of
    // zero is what shows that nothing behind it may run.
    rewind(s, len, fifo_start);
    return true;
}

// ---- The 3D state ----

vmsvga3d_state_s *vmsvga3d_state_ensure(vmsvga_state_s *s)
{
    // Makes the state on first use and returns the same one until a reset. Null means that the
    // first allocation failed; nothing is stored then, so a later call tries again.
    if (!s->svga3d) {
        auto *state = static_cast<vmsvga3d_state_s *>(g_try_malloc0(sizeof(vmsvga3d_state_s)));
        if (!state) {
            return nullptr;
        }
        // Zeroed memory is not enough for the ids below: 0 is a real slot in the context and
        // surface arrays, so "none" has to be set explicitly.
        state->gart_mobid = SVGA3D_INVALID_ID;
        state->screen_target_barrier_sid = SVGA3D_INVALID_ID;
        state->active_legacy_context_id = SVGA3D_INVALID_ID;
        state->active_dx_context_id = SVGA3D_INVALID_ID;
        state->active_screen_target_sid = SVGA3D_INVALID_ID;
        state->screen_target_dirty_sid = SVGA3D_INVALID_ID;
        state->screen_target_frontend_commit_sid = SVGA3D_INVALID_ID;
        state->screen_target_write_sid = SVGA3D_INVALID_ID;
        state->legacy_present_sid = SVGA3D_INVALID_ID;
        state->last_presented_sid = SVGA3D_INVALID_ID;
        state->trace_vgpu9_last_present_sid = SVGA3D_INVALID_ID;
        state->screen_target_barrier_retry_ms = 1;
        s->svga3d = state;
    }
    if (!s->svga3d->mobs) {
        // The mob id itself is the key, stored in the pointer, so keys need no freeing. The table
        // owns its values and calls vmsvga3d_mob_free on them when an entry is removed or the
        // table is destroyed.
        s->svga3d->mobs =
            g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, vmsvga3d_mob_free);
    }
    return s->svga3d;
}

// Tears the state down and leaves the pointer null, so the next vmsvga3d_state_ensure() starts
// afresh. Without a state there is nothing to do. The renderer itself stays; only what it holds
// for the guest is reset.
void vmsvga3d_layer_reset(vmsvga_state_s *s)
{
    vmsvga3d_state_s *state = s->svga3d;
    if (!state) {
        return;
    }
    // Queries are cancelled and the renderer's objects dropped first, while the contexts and
    // surfaces they may belong to still exist.
    vmsvga3d_gb_query_cancel_all(s, "reset");
    vmsvga3d_dxvk_reset_state(s->dxvk);
    vmsvga3d_dxvk_reset_guest_objects(s->dxvk, state->dx_context_ever_defined);
    // Legacy and DX contexts share one id range, so one loop serves both arrays. Each slot is
    // cleared right after its free, so the later steps cannot find a stale pointer in the state.
    for (uint32_t id = 0; id < SVGA3D_MAX_CONTEXT_IDS; id++) {
        vmsvga3d_context_free(state, state->contexts[id]);
        state->contexts[id] = nullptr;
        vmsvga3d_dx_context_free(state->dx_contexts[id]);
        state->dx_contexts[id] = nullptr;
    }
    for (uint32_t sid = 0; sid < SVGA3D_MAX_SURFACE_IDS; sid++) {
        vmsvga3d_surface_free(state->surfaces[sid]);
        state->surfaces[sid] = nullptr;
    }
    vmsvga3d_otables_destroy(state);
    // This call gets the device and not the state, so it has to run while s->svga3d is still set.
    vmsvga3d_gart_disable_live(s);
    if (state->mobs) {
        // Destroying the table also frees the mobs left in it, so it comes after the surfaces,
        // object tables and GART are gone.
        g_hash_table_destroy(state->mobs);
    }
    g_free(state->legacy_present_pixels);
    g_free(state);
    s->svga3d = nullptr;
}

// Tells whether a surface fits its pool's limit; no counter is changed. Guest-backed and legacy
// surfaces are counted in separate pools. When it replaces an old surface of the same pool, the
// old bytes count as free: with a limit of 100, 90 used, 30 old and 40 new, 90 - 30 = 60 is within
// 100 - 40 = 60.
bool vmsvga3d_surface_memory_available(vmsvga3d_state_s *state, const VMSVGA3DSurface *surface,
                                       const VMSVGA3DSurface *old, size_t limit)
{
    size_t fresh = surface->storage_bytes;
    size_t used = surface->guest_backed ? state->gb_surface_bytes : state->legacy_surface_bytes;
    if (!old) {
        // The size is compared with the limit first, so the subtraction cannot wrap around. Adding
        // used and fresh instead could overflow.
        return fresh <= limit && used <= limit - fresh;
    }
    size_t old_bytes = old->storage_bytes;
    size_t old_pool = old->guest_backed ? state->gb_surface_bytes : state->legacy_surface_bytes;
    // The old surface must be contained in both totals. If it is larger than either, the accounts
    // do not add up and the request is refused.
    if (state->surface_bytes < old_bytes || old_pool < old_bytes) {
        return false;
    }
    // Space freed in the other pool does not help, so replacing a legacy surface by a guest-backed
    // one gets no credit.
    size_t credit = old->guest_backed == surface->guest_backed ? old_bytes : 0;
    if (fresh > limit || used < credit) {
        return false;
    }
    return used - credit <= limit - fresh;
}

// ---- The layer table ----

namespace
{
// The renderer is looked up at each call, so the constant layer table does not have to hold a
// renderer pointer.
VMSVGA3DDxvk *layer_dxvk_create(uint32_t width, uint32_t height, bool debug, Error **errp)
{
    return vmsvga3d_get_renderer()->create(width, height, debug, errp);
}
void layer_dxvk_destroy(VMSVGA3DDxvk *renderer)
{
    vmsvga3d_get_renderer()->destroy(renderer);
}
void layer_dxvk_vb_ring_profile_capture(VMSVGA3DDxvk *renderer, bool enabled, bool detail)
{
    vmsvga3d_get_renderer()->vb_ring_profile_capture(renderer, enabled, detail);
}
// The renderer comes or goes: host queries it held are gone with it.
void renderer_bookkeeping_reset(vmsvga_state_s *s, const char *reason)
{
    vmsvga3d_gb_query_cancel_all(s, reason);
}

// One pointer for the whole process, shared by all devices. It is never null, which is why the
// forwarding functions below use it untested.
const VMSVGA3DLayerOps *current_layer = &vmsvga3d_layer;
} // namespace

// The build's layer: guest-backed objects, command buffers and screen
// targets on CPU surfaces, and the host renderer where there is one.
const VMSVGA3DLayerOps vmsvga3d_layer = {
    .guest_backed = true,
    .dxvk_create = layer_dxvk_create,
    .dxvk_destroy = layer_dxvk_destroy,
    .dxvk_vb_ring_profile_capture = layer_dxvk_vb_ring_profile_capture,
    .renderer_surface_renderer_set = vmsvga3d_layer_surface_renderer_set,
    .shader_native_reset_all = vmsvga3d_layer_shader_native_reset_all,
    .renderer_bookkeeping_reset = renderer_bookkeeping_reset,
    .reset = vmsvga3d_layer_reset,
    .command_buffer_discard = vmsvga3d_layer_command_buffer_discard,
    .command_buffer_drain = vmsvga3d_layer_command_buffer_drain,
    .command_buffer_submit = vmsvga3d_layer_command_buffer_submit,
    .command_buffer_bh = vmsvga3d_layer_command_buffer_bh,
    .command_buffer_retry_timer = vmsvga3d_layer_command_buffer_retry_timer,
    .legacy_present_mode_quiesce_live = vmsvga3d_layer_legacy_present_mode_quiesce_live,
    .legacy_present_reset_live = vmsvga3d_layer_legacy_present_reset_live,
    .get_devcap = vmsvga3d_layer_get_devcap,
    .devcap_name = vmsvga3d_layer_devcap_name,
    .fifo_command_impl = vmsvga3d_layer_fifo_command_impl,
    .screen_target_quiesce_live = vmsvga3d_layer_screen_target_quiesce_live,
    .screen_target_flush_live = vmsvga3d_layer_screen_target_flush_live,
    .screen_handoff_coverage_reset_live = vmsvga3d_layer_screen_handoff_coverage_reset_live,
    .legacy_present_flush_live = vmsvga3d_layer_legacy_present_flush_live,
    .legacy_present_snapshot_invalidate_live =
        vmsvga3d_layer_legacy_present_snapshot_invalidate_live,
    .process_pending_gb_queries = vmsvga3d_layer_process_pending_gb_queries,
    .gart_txn_flush = vmsvga3d_layer_gart_txn_flush,
    .mob_size = vmsvga3d_layer_mob_size,
    .mob_read = vmsvga3d_layer_mob_read,
    .commands = vmsvga3d_commands.data(),
    .command_count = VMSVGA3D_COMMAND_ROWS,
};

const VMSVGA3DLayerOps *vmsvga3d_get_layer(void)
{
    return current_layer;
}

// Null restores the build's layer. The table is kept by pointer, not copied, so it must stay valid
// while it is current. Existing renderers are not touched: one made through the old layer will be
// destroyed through the new one.
void vmsvga3d_set_layer(const VMSVGA3DLayerOps *ops)
{
    current_layer = ops ? ops : &vmsvga3d_layer;
}

VMSVGA3DDxvk *vmsvga3d_dxvk_create(uint32_t width, uint32_t height, bool debug, Error **errp)
{
    return current_layer->dxvk_create(width, height, debug, errp);
}
void vmsvga3d_dxvk_destroy(VMSVGA3DDxvk *renderer)
{
    // Null is a valid argument: a failed creation and a teardown without a renderer both come
    // through here.
    if (renderer) {
        current_layer->dxvk_destroy(renderer);
    }
}
void vmsvga3d_dxvk_vb_ring_profile_capture(VMSVGA3DDxvk *renderer, bool enabled, bool detail)
{
    if (renderer) {
        current_layer->dxvk_vb_ring_profile_capture(renderer, enabled, detail);
    }
}
void vmsvga3d_renderer_surface_renderer_set(vmsvga_state_s *s, VMSVGA3DDxvk *renderer, bool evict)
{
    current_layer->renderer_surface_renderer_set(s, renderer, evict);
}
void vmsvga3d_shader_native_reset_all(vmsvga_state_s *s)
{
    current_layer->shader_native_reset_all(s);
}
void vmsvga3d_reset(vmsvga_state_s *s)
{
    current_layer->reset(s);
}
void vmsvga3d_command_buffer_discard(vmsvga_state_s *s, bool publish_preempted, const char *reason)
{
    current_layer->command_buffer_discard(s, publish_preempted, reason);
}
void vmsvga3d_command_buffer_drain(vmsvga_state_s *s, const char *reason)
{
    current_layer->command_buffer_drain(s, reason);
}
void vmsvga3d_command_buffer_submit(vmsvga_state_s *s, uint32_t command_low, uint32_t command_high,
                                    bool prepend)
{
    current_layer->command_buffer_submit(s, command_low, command_high, prepend);
}
void vmsvga3d_command_buffer_bh(void *opaque)
{
    current_layer->command_buffer_bh(opaque);
}
void vmsvga3d_command_buffer_retry_timer(void *opaque)
{
    current_layer->command_buffer_retry_timer(opaque);
}
void vmsvga3d_legacy_present_mode_quiesce_live(vmsvga_state_s *s)
{
    current_layer->legacy_present_mode_quiesce_live(s);
}
void vmsvga3d_legacy_present_reset_live(vmsvga_state_s *s)
{
    current_layer->legacy_present_reset_live(s);
}
uint32_t vmsvga3d_get_devcap(vmsvga_state_s *s, uint32_t index)
{
    return current_layer->get_devcap(s, index);
}
const char *vmsvga3d_devcap_name(uint32_t index)
{
    // The index is bounded before the layer is asked, and the hook may be absent. Callers have to
    // be ready for null in either case.
    return index <= 261 && current_layer->devcap_name ? current_layer->devcap_name(index) : nullptr;
}
bool vmsvga3d_fifo_command_impl(vmsvga_state_s *s, uint32_t dx_context, uint32_t cmd, int32_t *len,
                                uint32_t fifo_start)
{
    return current_layer->fifo_command_impl(s, dx_context, cmd, len, fifo_start);
}
bool vmsvga3d_screen_target_quiesce_live(vmsvga_state_s *s)
{
    return current_layer->screen_target_quiesce_live(s);
}
bool vmsvga3d_screen_target_flush_live(vmsvga_state_s *s)
{
    return current_layer->screen_target_flush_live(s);
}
void vmsvga3d_screen_handoff_coverage_reset_live(vmsvga_state_s *s, uint32_t sid, bool valid)
{
    current_layer->screen_handoff_coverage_reset_live(s, sid, valid);
}
bool vmsvga3d_legacy_present_flush_live(vmsvga_state_s *s)
{
    return current_layer->legacy_present_flush_live(s);
}
void vmsvga3d_process_pending_gb_queries_live(vmsvga_state_s *s)
{
    // A layer may leave this hook out, in which case there are no queries to process and the call
    // does nothing.
    if (current_layer->process_pending_gb_queries) {
        current_layer->process_pending_gb_queries(s);
    }
}
void vmsvga3d_legacy_present_snapshot_invalidate_live(vmsvga_state_s *s)
{
    current_layer->legacy_present_snapshot_invalidate_live(s);
}
void vmsvga3d_gart_txn_flush(vmsvga_state_s *s)
{
    current_layer->gart_txn_flush(s);
}

bool vmsvga3d_mob_size(vmsvga_state_s *s, uint32_t mobid, uint32_t *size)
{
    // Without the hook the result is false and *size is not written, so callers must test the
    // result before using it.
    return current_layer->mob_size && current_layer->mob_size(s, mobid, size);
}

bool vmsvga3d_mob_read(vmsvga_state_s *s, uint32_t mobid, uint32_t offset, void *dst, uint32_t len)
{
    return current_layer->mob_read && current_layer->mob_read(s, mobid, offset, dst, len);
}

// Searches the table of the current layer, which a replacement must supply in ascending id order.
// A layer without a table gives null for each id.
const vmsvga3d_command_info_s *vmsvga3d_command_info(uint32_t cmd)
{
    const vmsvga3d_command_info_s *begin = current_layer->commands;
    if (!begin) {
        return nullptr;
    }
    const vmsvga3d_command_info_s *end = begin + current_layer->command_count;
    const vmsvga3d_command_info_s *it = std::lower_bound(
        begin, end, cmd, [](const vmsvga3d_command_info_s &e, uint32_t id) { return e.id < id; });
    // The search stops at the first row whose id is not below the one asked for, so it has to be
    // compared: 1266 lands on the row of 1267 and gives null.
    return it != end && it->id == cmd ? it : nullptr;
}

// The 3D start-up inside realize, and its tear-down.
namespace
{
// Takes the renderer away in an order that keeps it alive until nothing refers to it. It can be
// run with no renderer or 3D state present, as on the first realize. The 3D state itself is not
// freed here; that is the layer reset's part.
void renderer_teardown(vmsvga_state_s *s, const char *reason)
{
    if (s->svga3d) {
        current_layer->renderer_bookkeeping_reset(s, reason);
    }
    // With the flags down, the dispatch treats the device as 2D and applies the narrower command
    // filter.
    s->svga3d_capable = false;
    s->svga3d_dx_capable = false;
    // Surfaces and shaders are released from the renderer before it is destroyed, because what
    // they hold belongs to it.
    vmsvga3d_renderer_surface_renderer_set(s, nullptr, true);
    vmsvga3d_shader_native_reset_all(s);
    vmsvga3d_dxvk_destroy(s->dxvk);
    s->dxvk = nullptr;
}
} // namespace

void vmsvga3d_renderer_realize(vmsvga_state_s *s)
{
    // Starting from a clean slate lets realize run again without leaking the earlier renderer. It
    // also means that each early return below leaves the device without 3D.
    renderer_teardown(s, "renderer-realize");
    if (!s->enable_3d) {
        return;
    }
    // Without an active display backend, 3D is started only for debugging or when the variable is
    // set. Its mere presence counts, so an empty value is enough too.
    if (!display_backend_active && !s->debug && !g_getenv("OMBRIX_3D_HEADLESS")) {
        return;
    }
    uint32_t width = s->active_valid ? s->active_width : 0;
    uint32_t height = s->active_valid ? s->active_height : 0;
    Error *err = nullptr;
    VMSVGA3DDxvk *renderer = vmsvga3d_dxvk_create(width, height, s->debug, &err);
    // A renderer can be returned without being ready. That counts as a failure, and the object is
    // destroyed below.
    if (renderer && renderer->ready) {
        error_free(err);
        s->dxvk = renderer;
        renderer->d3d9_query_wait_limit_ms = s->query_wait_limit_ms;
        vmsvga3d_dxvk_vb_ring_profile_capture(renderer, s->debug_log, s->debug_detail);
        vmsvga3d_renderer_surface_renderer_set(s, renderer, false);
        // Set last, after the pointer and the surfaces' renderer are in place, so the device is
        // not marked capable before there is something to draw with.
        s->svga3d_capable = true;
        // Without a DX layer every DX command would stall the stream for
        // good, so DX is offered only with one.
        s->svga3d_dx_capable = renderer->d3d11_ready && vmsvga3d_dx_layer_available();
        return;
    }
    vmsvga3d_dxvk_destroy(renderer);
    vmsvga_trace_flush();
    fprintf(stderr,
            "VMVGA: warning: 3D acceleration was requested, but DXVK initialization failed: %s\n",
            err ? error_get_pretty(err) : "unknown error");
    error_free(err);
    // A second attempt is pointless if the first already ran with diagnostics.
    if (!s->debug) {
        fprintf(stderr, "VMVGA: retrying DXVK initialization with diagnostics enabled:\n");
        Error *retry_err = nullptr;
        // This attempt is made just for its diagnostics. The result is destroyed at once, so 3D
        // stays off even if it succeeds.
        vmsvga3d_dxvk_destroy(vmsvga3d_dxvk_create(width, height, true, &retry_err));
        error_free(retry_err);
    }
}

void vmsvga3d_renderer_unrealize(vmsvga_state_s *s)
{
    renderer_teardown(s, "renderer-unrealize");
}
