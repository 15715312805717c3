// The debug log: item masks, the log stream, and address-range filters.
#pragma once

#include "util/osdep.h"
#include "util/atomic.h"

typedef struct Error Error;

extern uint32_t zuvo_loglevel;

#define CPU_LOG_TB_OUT_ASM (1 << 0)
#define CPU_LOG_TB_IN_ASM (1 << 1)
#define CPU_LOG_TB_OP (1 << 2)
#define CPU_LOG_TB_OP_OPT (1 << 3)
#define CPU_LOG_INT (1 << 4)
#define CPU_LOG_EXEC (1 << 5)
#define CPU_LOG_PCALL (1 << 6)
#define CPU_LOG_TB_CPU (1 << 8)
#define CPU_LOG_RESET (1 << 9)
#define LOG_UNIMP (1 << 10)
#define LOG_GUEST_ERROR (1 << 11)
#define CPU_LOG_MMU (1 << 12)
#define CPU_LOG_TB_NOCHAIN (1 << 13)
#define CPU_LOG_PAGE (1 << 14)
#define LOG_TRACE (1 << 15)
#define CPU_LOG_TB_OP_IND (1 << 16)
#define CPU_LOG_TB_FPU (1 << 17)
#define CPU_LOG_PLUGIN (1 << 18)
#define LOG_STRACE (1 << 19)
#define LOG_PER_THREAD (1 << 20)
#define CPU_LOG_TB_VPU (1 << 21)
#define LOG_TB_OP_PLUGIN (1 << 22)
#define LOG_INVALID_MEM (1 << 23)

// Read on vCPU threads while the monitor may change the mask.
static inline bool zuvo_loglevel_mask(uint32_t mask)
{
    return (zatomic_read(&zuvo_loglevel) & mask) != 0;
}

void zuvo_log(const char *fmt, ...) G_GNUC_PRINTF_CHECK(1, 2);

// Log only when one of MASK's items is selected.
#define zuvo_log_mask(MASK, FMT, ...)                                              \
    do {                                                                           \
        if (unlikely(zuvo_loglevel_mask(MASK))) {                                  \
            zuvo_log(FMT, ##__VA_ARGS__);                                          \
        }                                                                          \
    } while (0)

// One "-d" item.  The table ends with an entry of mask 0.
typedef struct ZUVOLogItem {
    int32_t mask = 0;
    const char *name = nullptr;
    const char *help = nullptr;
} ZUVOLogItem;

extern const ZUVOLogItem zuvo_log_items[];

// Mask and file setters; on failure the earlier mask, name and stream stay.
bool zuvo_set_log(int32_t log_flags, Error **errp);
bool zuvo_set_log_filename(const char *filename, Error **errp);
bool zuvo_set_log_filename_flags(const char *name, int32_t flags, Error **errp);

// The stream to write one message to, locked; null when there is none.
// Every non-null result is released with zuvo_log_unlock, which flushes.
FILE *zuvo_log_trylock(void);
// As zuvo_log_trylock; the outermost lock of a thread also writes the
// "-msg timestamp=on" time stamp.
FILE *zuvo_log_trylock_with_context(void);
void zuvo_log_unlock(FILE *fd);

bool zuvo_log_enabled(void);
bool zuvo_log_separate(void);

typedef void (*ZUVOLogChangeCB)(void);
void zuvo_log_register_change_cb(ZUVOLogChangeCB cb);

// "-dfilter": comma-separated a-b, a+b or a..b address ranges.
void zuvo_set_dfilter_ranges(const char *filter_spec, Error **errp);
bool zuvo_log_in_addr_range(uint64_t addr);

// Mask of a comma-separated item list; 0 when a word is no item name.
int32_t zuvo_str_to_log_mask(const char *str);
void zuvo_print_log_usage(FILE *f);
