// The executable code region: buffer set-up, per-context regions, block
// headers and the trees that map a host code address to its block.
#pragma once

#include "tcg/tcg.h"

#define TCG_DEFAULT_CODE_GEN_BUFFER_SIZE 0x40000000ul
#define TCG_MIN_CODE_GEN_BUFFER_SIZE 0x100000ul
#define TCG_MAX_CODE_GEN_BUFFER_SIZE 0x80000000ul

// Distance between the writable and the executable view (0 here).
extern ptrdiff_t tcg_splitwx_diff;

static inline const void *tcg_splitwx_to_rx(void *rw)
{
    return rw ? (const char *)rw + tcg_splitwx_diff : nullptr;
}
static inline void *tcg_splitwx_to_rw(const void *rx)
{
    return rx ? (char *)rx - tcg_splitwx_diff : nullptr;
}

void tcg_region_init(size_t tb_size, int splitwx, unsigned max_threads);
void tcg_region_prologue_set(TCGContext *s);
void tcg_region_thread_initial_alloc(TCGContext *s);
bool tcg_region_alloc(TCGContext *s);
TranslationBlock *tcg_tb_alloc(TCGContext *s);
void tcg_region_reset_all(void);

void tcg_tb_insert(TranslationBlock *tb);
void tcg_tb_remove(TranslationBlock *tb);
TranslationBlock *tcg_tb_lookup(uintptr_t tc_ptr);
void tcg_tb_foreach(GTraverseFunc func, gpointer user_data);
size_t tcg_nb_tbs(void);

bool in_code_gen_buffer(const void *p);
size_t tcg_code_size(void);
size_t tcg_code_capacity(void);

// The sizing rules of the buffer: the size for a request (0 chooses from the
// host's memory, PHYSMEM 0 when unknown) and the number of regions.
size_t tcg_region_size_for(size_t tb_size, uint64_t physmem, size_t page_size);
size_t tcg_n_regions(size_t tb_size, unsigned max_threads);

// The buffer's geometry, for statistics and tests.
struct TCGRegionGeometry {
    void *start = nullptr;
    void *after_prologue = nullptr;
    size_t n = 0, size = 0, stride = 0, total_size = 0;
};
TCGRegionGeometry tcg_region_geometry(void);
