// The guest page size: requested during start-up, then decided once.
#include "util/osdep.h"
#include "accel/target-info.h"
#include "exec/cpu-common.h"

TargetPageBits target_page;

bool set_preferred_target_page_bits(int bits)
{
    assert(bits >= 9 && "bits >= 9");
    if (!target_info()->page_bits_vary) {
        return true;
    }
    if (target_page.bits == 0 || target_page.bits > bits) {
        if (target_page.decided) {
            return false;
        }
        target_page.bits = bits;
    }
    return true;
}

void finalize_target_page_bits(void)
{
    if (target_page.bits == 0) {
        target_page.bits = int(target_info()->page_bits_init);
    }
    assert(target_page.bits != 0 && "bits != 0");
    target_page.decided = true;
    target_page.mask = int64_t(~uint64_t(0) << target_page.bits);
}

int migration_legacy_page_bits(void)
{
    const TargetInfo *ti = target_info();
    assert(ti->page_bits_init >= 9 && "ti->page_bits_init >= 9");
    return int(ti->page_bits_init);
}
