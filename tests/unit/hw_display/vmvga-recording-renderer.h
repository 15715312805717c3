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
#include <set>
#include <string>
#include <vector>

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
};
