// The host 3D renderer's services as this build has them: there is no
// renderer, so creation fails with a clear error and the adapter runs as a
// 2D device.
#include "util/osdep.h"
#include "hw/display/vmware_vga.h"
#include "util/error.h"

vmsvga3d_dxvk_s *vmsvga3d_dxvk_seam_create(uint32_t, uint32_t, bool, Error **errp)
{
    error_setg(errp, "3D acceleration is not available in this build");
    return nullptr;
}

void vmsvga3d_dxvk_seam_destroy(vmsvga3d_dxvk_s *) {}

void vmsvga3d_dxvk_seam_vb_ring_profile_capture(vmsvga3d_dxvk_s *, bool, bool) {}
