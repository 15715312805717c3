// CXL type 3 memory and the Hyper-V balloon are not part of this system.
// Their commands keep answering: the three event injections succeed
// without effect, everything else reports the missing device.
#include "util/osdep.h"
#include "util/error.h"
#include "zapi/zapi-commands-cxl.h"
#include "zapi/zapi-commands-machine.h"

namespace
{

void no_cxl(Error **errp)
{
    error_setg(errp, "CXL Type 3 support is not compiled in");
}

} // namespace

void zmp_cxl_inject_general_media_event(const char *, CxlEventLog, uint32_t, bool, uint8_t, bool,
                                        uint8_t, bool, uint16_t, bool, uint8_t, uint64_t, uint8_t,
                                        uint8_t, uint8_t, bool, uint8_t, bool, uint8_t, bool,
                                        uint32_t, const char *, bool, bool, bool, uint8_t, bool,
                                        uint32_t, uint8_t, Error **)
{
}

void zmp_cxl_inject_dram_event(const char *, CxlEventLog, uint32_t, bool, uint8_t, bool, uint8_t,
                               bool, uint16_t, bool, uint8_t, uint64_t, uint8_t, uint8_t, uint8_t,
                               bool, uint8_t, bool, uint8_t, bool, uint32_t, bool, uint8_t, bool,
                               uint8_t, bool, uint32_t, bool, uint16_t, bool, uint64List *,
                               const char *, bool, bool, bool, uint8_t, bool, uint8_t, bool,
                               uint32_t, uint8_t, Error **)
{
}

void zmp_cxl_inject_memory_module_event(const char *, CxlEventLog, uint32_t, bool, uint8_t, bool,
                                        uint8_t, bool, uint16_t, bool, uint8_t, uint8_t, uint8_t,
                                        uint8_t, uint8_t, uint8_t, int16_t, uint32_t, uint32_t,
                                        uint32_t, const char *, bool, bool, uint8_t, Error **)
{
}

void zmp_cxl_inject_poison(const char *, uint64_t, uint64_t, Error **errp)
{
    no_cxl(errp);
}

void zmp_cxl_inject_uncorrectable_errors(const char *, CXLUncorErrorRecordList *, Error **errp)
{
    no_cxl(errp);
}

void zmp_cxl_inject_correctable_error(const char *, CxlCorErrorType, Error **errp)
{
    no_cxl(errp);
}

void zmp_cxl_add_dynamic_capacity(const char *, uint16_t, CxlExtentSelectionPolicy, uint8_t,
                                  const char *, CxlDynamicCapacityExtentList *, Error **errp)
{
    no_cxl(errp);
}

void zmp_cxl_release_dynamic_capacity(const char *, uint16_t, CxlExtentRemovalPolicy, bool, bool,
                                      bool, bool, uint8_t, const char *,
                                      CxlDynamicCapacityExtentList *, Error **errp)
{
    no_cxl(errp);
}

HvBalloonInfo *zmp_query_hv_balloon_status_report(Error **errp)
{
    error_setg(errp, "hv-balloon device not enabled in this build");
    return nullptr;
}
