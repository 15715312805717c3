// Page-discard batches of the source: the ranges of one RAM block that the
// destination must drop when postcopy starts, twelve to a command.
#include "util/osdep.h"
#include "migration/postcopy-ram.h"
#include "migration/migration.h"
#include "migration/savevm.h"
#include "exec/cpu-common.h"

#include <string>

namespace
{

struct PostcopyDiscardState {
    std::string ramblock_name;
    uint16_t cur_entry = 0;
    uint64_t start_list[kMaxDiscardsPerCommand] = {};
    uint64_t length_list[kMaxDiscardsPerCommand] = {};
    uint32_t nsentwords = 0;
    uint32_t nsentcmds = 0;
};

PostcopyDiscardState pds;

void send_buffered(MigrationState *ms)
{
    zuvo_savevm_send_postcopy_ram_discard(ms->to_dst_file, pds.ramblock_name.c_str(), pds.cur_entry,
                                          pds.start_list, pds.length_list);
    pds.nsentcmds++;
    pds.cur_entry = 0;
}

} // namespace

void postcopy_discard_send_init(MigrationState *, const char *name)
{
    pds.ramblock_name = name;
    pds.cur_entry = 0;
    pds.nsentwords = 0;
    pds.nsentcmds = 0;
}

void postcopy_discard_send_range(MigrationState *ms, unsigned long first, unsigned long count)
{
    pds.start_list[pds.cur_entry] = uint64_t(first) * TARGET_PAGE_SIZE;
    pds.length_list[pds.cur_entry] = uint64_t(count) * TARGET_PAGE_SIZE;
    pds.cur_entry++;
    pds.nsentwords++;
    if (pds.cur_entry == kMaxDiscardsPerCommand) {
        send_buffered(ms);
    }
}

void postcopy_discard_send_finish(MigrationState *ms)
{
    if (pds.cur_entry) {
        send_buffered(ms);
    }
}

void postcopy_discard_send_counts(uint32_t *nsentwords, uint32_t *nsentcmds)
{
    *nsentwords = pds.nsentwords;
    *nsentcmds = pds.nsentcmds;
}
