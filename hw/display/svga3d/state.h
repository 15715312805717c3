// The records through which the guest-backed objects of an adapter without
// 3D travel in its saved state (state.cc).
#pragma once

#include "hw/display/svga3d/svga3d.h"

struct vmsvga3d_gb_mob_record_s {
    uint32_t mobid = 0;
    uint32_t format = 0;
    uint64_t base = 0;
    uint32_t size = 0;
};

struct vmsvga3d_gb_otable_record_s {
    uint32_t format = 0;
    uint64_t base = 0;
    uint32_t size = 0;
};

// COUNT aperture pages from FIRST mapping MOBID's pages from MOB_PAGE on.
struct vmsvga3d_gb_gart_record_s {
    uint32_t first = 0;
    uint32_t count = 0;
    uint32_t mobid = 0;
    uint32_t mob_page = 0;
};

struct vmsvga3d_gb_surface_record_s {
    uint32_t sid = 0;
    uint64_t flags = 0;
    uint32_t format = 0;
    uint32_t mip_levels = 0;
    uint32_t array_size = 0;
    uint32_t multisample_count = 0;
    uint32_t multisample_pattern = 0;
    uint32_t multisample_quality = 0;
    uint32_t autogen_filter = 0;
    uint32_t buffer_byte_stride = 0;
    uint32_t width = 0, height = 0, depth = 0;
    uint32_t mobid = 0;
    bool mob_authoritative = false;
    bool content_valid = false;
    // The bytes of all its images, in image order.
    uint32_t shadow_size = 0;
};

struct vmsvga3d_gb_migration_s {
    uint32_t mob_count = 0;
    vmsvga3d_gb_mob_record_s *mobs = nullptr;
    vmsvga3d_gb_otable_record_s otables[VMSVGA3D_OTABLE_COUNT] = {};
    bool gart_enabled = false;
    uint32_t gart_mobid = 0;
    uint32_t gart_page_count = 0;
    uint32_t gart_run_count = 0;
    vmsvga3d_gb_gart_record_s *gart_runs = nullptr;
    uint32_t surface_count = 0;
    vmsvga3d_gb_surface_record_s *surfaces = nullptr;
    // The shadows of all surfaces, in record order.
    uint32_t shadow_size = 0;
    uint8_t *shadow = nullptr;
    uint32_t active_screen_target_sid = 0;
    uint32_t last_presented_sid = 0;
};
