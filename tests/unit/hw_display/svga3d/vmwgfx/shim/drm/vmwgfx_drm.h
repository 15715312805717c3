/* See linux/kernel.h of this directory: the one record of the driver's
 * user interface that the surface size helpers take. */
#ifndef ZUVO_TEST_VMWGFX_SHIM_DRM_H
#define ZUVO_TEST_VMWGFX_SHIM_DRM_H
#include <linux/kernel.h>
#include <string.h>
#define DRM_VMW_MAX_MIP_LEVELS 24
#define VMW_DEBUG_USER(...) ((void)0)
struct drm_vmw_size {
    u32 width;
    u32 height;
    u32 depth;
    u32 pad64;
};
#endif
