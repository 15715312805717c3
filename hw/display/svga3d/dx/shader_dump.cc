// The shader dump of the "x-dx-shader-dump" debug property: each distinct
// DX shader a guest binds is written, byte for byte as the guest gave it
// (tokens and signature appendix), to a file of its own in the directory
// the property names, so that its tokens can be checked off line. File
// names come from counters and the shader's numbers only; at most
// kMaxDumps files are written per adapter.
#include "util/osdep.h"
#include "hw/display/svga3d/dx/pipeline.h"
#include "util/error-report.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

struct VMSVGA3DShaderDump {
    std::unordered_set<uint64_t> seen;
    uint32_t written = 0;
    bool full_reported = false;
};

namespace
{
constexpr uint32_t kMaxDumps = 4096;

uint64_t fnv1a64(const uint8_t *p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h = (h ^ p[i]) * 0x100000001b3ull;
    }
    return h ^ n;
}
} // namespace

void vmsvga3d_dx_shader_dump(vmsvga_state_s *s, uint32_t cid, uint32_t shid, uint32_t type,
                             const void *bytes, uint32_t size)
{
    if (!s || !s->dx_shader_dump_dir || !*s->dx_shader_dump_dir || !bytes || !size) {
        return;
    }
    if (!s->dx_shader_dump) {
        s->dx_shader_dump = new VMSVGA3DShaderDump();
    }
    VMSVGA3DShaderDump *d = s->dx_shader_dump;
    uint64_t hash = fnv1a64(static_cast<const uint8_t *>(bytes), size);
    if (d->seen.count(hash)) {
        return;
    }
    if (d->written >= kMaxDumps) {
        if (!d->full_reported) {
            d->full_reported = true;
            warn_report("vmvga: x-dx-shader-dump: %u shaders written, no more", kMaxDumps);
        }
        return;
    }
    g_autofree char *name = g_strdup_printf("shader-%05u-cid%u-shid%u-type%u.bin", d->written,
                                            cid, shid, type);
    g_autofree char *path = g_build_filename(s->dx_shader_dump_dir, name, nullptr);
    GError *err = nullptr;
    if (!g_file_set_contents(path, static_cast<const char *>(bytes), size, &err)) {
        warn_report("vmvga: x-dx-shader-dump: %s", err->message);
        g_error_free(err);
        return;
    }
    d->seen.insert(hash);
    d->written++;
}

void vmsvga3d_dx_shader_dump_free(vmsvga_state_s *s)
{
    delete s->dx_shader_dump;
    s->dx_shader_dump = nullptr;
}
