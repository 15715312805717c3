// The MC146818 real-time clock and CMOS memory.
#include "util/osdep.h"
#include "hw/rtc/mc146818rtc.h"
#include "trace/trace-hw_rtc.h"

// ---- Delivery counter -----------------------------------------------------------------------

// Whether the last interrupt raised reached a local APIC request bit that
// was clear; read back right after raising, in one call chain under the BZL.
static int kvm_irq_delivered;

void kvm_reset_irq_delivered(void)
{
    trace_kvm_reset_irq_delivered(kvm_irq_delivered);
    kvm_irq_delivered = 0;
}

void kvm_report_irq_delivered(int delivered)
{
    kvm_irq_delivered += delivered;
    trace_kvm_report_irq_delivered(kvm_irq_delivered);
}

int kvm_get_irq_delivered(void)
{
    trace_kvm_get_irq_delivered(kvm_irq_delivered);
    return kvm_irq_delivered;
}
