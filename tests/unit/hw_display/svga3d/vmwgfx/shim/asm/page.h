/* See linux/kernel.h of this directory. */
#ifndef ZUVO_TEST_VMWGFX_SHIM_PAGE_H
#define ZUVO_TEST_VMWGFX_SHIM_PAGE_H
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#endif
