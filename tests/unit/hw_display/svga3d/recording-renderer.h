// A host renderer for the SVGA3D layer's tests: it implements the renderer
// table, logs every call with its arguments, answers each function from a
// per-test script (by default as a working renderer does), keeps real bytes
// for host surfaces so that what the layer writes into them can be read
// back, and can fail any call. It rasterises nothing. Test-only: never
// linked into the product.
#pragma once

#include "hw/display/vmware_vga_renderer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The screen readback rings, scripted per test. A submit answers
// SUBMIT (the sequence is the ring's next); a poll answers POLL and, when
// that is ready, copies the rectangles READY_RECTS (or, when empty, the
// last submitted ones) out of READY_SOURCE (row pitch READY_PITCH) into
// the destination and reports READY_SEQUENCE (0: the last submitted).
// A poll that waits never blocks: it answers the same.
struct RecordingRings {
    VMSVGA3DDxvkScreenReadbackSubmitResult submit = VMSVGA3D_DXVK_SCREEN_READBACK_SUBMITTED;
    std::vector<VMSVGA3DDxvkScreenReadbackPollResult> polls;
    VMSVGA3DDxvkScreenReadbackPollResult poll = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_IDLE;
    std::vector<VMSVGA3DD3D9Rect> ready_rects;
    const uint8_t *ready_source = nullptr;
    uint32_t ready_pitch = 0;
    uint64_t ready_sequence = 0;
    uint64_t next_sequence = 1;
    std::vector<VMSVGA3DD3D9Rect> submitted;
    bool has_pending = false;
    VMSVGA3DDxvkScreenReadbackRetireResult retire = VMSVGA3D_DXVK_SCREEN_READBACK_RETIRED;
    bool d3d11_supported = true;
    // Retired mailboxes by API (9, 11): occupied, and the poll's answer.
    uint32_t retired[2] = {0, 0};
    VMSVGA3DDxvkScreenReadbackPollResult retired_poll = VMSVGA3D_DXVK_SCREEN_READBACK_POLL_READY;
    uint32_t retired_sid = 1;
    uint64_t retired_bytes = 64;
    // Called inside each poll (the lock hand-over tests).
    std::function<void()> during_poll;
};

// The legacy present surface the host copies fill: its size and Direct3D 9
// format (set by the copy that made it), BYTES_PER_PIXEL bytes a pixel,
// rows tightly packed; the copies read the host surface's bytes at
// SOURCE_PITCH a row (0: the present surface's row).
struct RecordingLegacyPresent {
    uint32_t width = 0, height = 0, format = 0;
    uint32_t bytes_per_pixel = 4, source_pitch = 0;
    std::vector<uint8_t> bytes;
};

// The DX pipeline's index binding and shader records (below).
struct RecordingIndexBinding {
    const void *buffer = nullptr;
    uint32_t format = 0, offset = 0;
};
struct RecordingShader {
    uint32_t type = 0;
    uint64_t generation = 0;
    std::shared_ptr<VMSVGA3DD3D10ShaderInfo> info; // a copy
};

class RecordingRenderer
{
  public:
    // Installs the table (and empties the log and the script); the fixture's
    // tear-down restores the build's table.
    static void install();

    // How the next renderer comes up.
    static inline bool d3d9_ready = true;
    static inline bool d3d11_ready = true;

    // Calls as "name(arg, arg, ...)", in order.
    static inline std::vector<std::string> log;
    // Calls whose name starts with PREFIX, in order.
    static std::vector<std::string> calls(const std::string &prefix);

    // Answers by function name from the call's integer arguments; without
    // one each function gives its default (ready, caps unchanged, success).
    static inline std::map<std::string, std::function<int64_t(const std::vector<int64_t> &)>>
        script;
    // Functions that fail (false, null, 0) whatever the script says.
    static inline std::set<std::string> failing;

    // The bytes written into a host surface.
    static std::vector<uint8_t> &bytes(VMSVGA3DDxvkSurface *host);
    // Live host surface records.
    static inline int live_surfaces = 0;
    static inline VMSVGA3DDxvk *last_created = nullptr;

    // The views the renderer reports on a host surface of SID.
    struct View {
        uint32_t sid;
        VMSVGA3DDxvkViewKind kind;
        uint32_t cid, view_id;
    };
    static inline std::vector<View> views;

    // The legacy draws that reached the renderer: the context, and the
    // declarations (9 words each), ranges (7 words each) and divisors as
    // the layer passed them.
    struct Draw {
        uint32_t cid;
        std::vector<uint32_t> decls, ranges, divisors;
    };
    static inline std::vector<Draw> draws;

    // The sample count a finished host query reports, and the token the
    // next ended guest-backed query gets.
    static inline uint32_t query_samples = 0;
    static inline uint64_t next_query_token = 1;

    // The data pointer of each Direct3D 11 subresource update, in order.
    static inline std::vector<const void *> upload_sources;

    using Rings = RecordingRings;
    static inline Rings rings;

    // The DX pipeline: the index buffer bound (a host surface's record or
    // a buffer the renderer made, as the opaque buffer pointer), the index
    // lists made, and the shader records by (cid, shader id) with their
    // type, parsed shader and generation; the variant keys realised (as
    // bytes), which an activation finds again.
    using IndexBinding = RecordingIndexBinding;
    static inline IndexBinding index_binding;
    static inline std::vector<std::vector<uint8_t>> index_lists;
    using Shader = RecordingShader;
    static inline std::map<std::pair<uint32_t, uint32_t>, Shader> shaders;
    static inline std::vector<std::vector<uint8_t>> variant_keys;

    using LegacyPresent = RecordingLegacyPresent;
    static inline LegacyPresent legacy_present;
    // The initial UA view counters of the last graphics and compute UA
    // bindings.
    static inline std::vector<uint32_t> uav_counters, cs_uav_counters;
};
