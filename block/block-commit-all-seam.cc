// Until the block layer's drives exist, committing them refuses: it says so
// instead of pretending that data reached the backing files.
#include "util/osdep.h"

#include "block/block-commit-all.h"
#include "util/error-report.h"

int blk_commit_all(void)
{
    error_report("commit: drives are not available in this build");
    return -ENOTSUP;
}
