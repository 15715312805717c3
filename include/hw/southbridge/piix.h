// The PIIX3/PIIX4 south bridge's PCI-to-ISA function: the ISA bus, the PCI
// interrupt routing of PIRQA-D, the reset control register at 0xcf9 and the
// legacy devices it assembles; and the APM control/status port pair.
#pragma once

#include "hw/pci/pci.h"
#include "hw/isa/isa.h"
#include "hw/rtc/mc146818rtc.h"

#define TYPE_PIIX_PCI_DEVICE "pci-piix"
#define TYPE_PIIX3_PCI_DEVICE "PIIX3"
#define TYPE_PIIX4_PCI_DEVICE "piix4-isa"
#define TYPE_PIIX3_IDE "piix3-ide"
#define TYPE_PIIX4_IDE "piix4-ide"
#define TYPE_PIIX3_USB_UHCI "piix3-usb-uhci"
#define TYPE_PIIX4_USB_UHCI "piix4-usb-uhci"
#define TYPE_PIIX4_PM "PIIX4_PM"

#define PIIX_NUM_PIRQS 4
#define PIIX_PIRQCA 0x60
#define PIIX_RCR_IOPORT 0xcf9
#define APM_CNT_IOPORT 0xb2

// Reset control: bit 1 the reset type (stored only), bit 2 starts a reset.
#define PIIX_RCR_SRST 0x02
#define PIIX_RCR_RCPU 0x04

typedef void (*apm_ctrl_changed_t)(uint32_t val, void *arg);

typedef struct APMState {
    uint8_t apmc = 0;
    uint8_t apms = 0;
    apm_ctrl_changed_t callback = nullptr;
    void *arg = nullptr;
    MemoryRegion io = {};
} APMState;

extern const VMStateDescription vmstate_apm;

// Maps the pair "apm-io" at 0xb2 of DEV's PCI I/O space; CALLBACK (may be
// null) sees every write of the control port.
void apm_init(PCIDevice *dev, APMState *apm, apm_ctrl_changed_t callback, void *arg);

typedef struct PIIXState {
    PCIDevice dev = {};
    // Bit (ISA IRQ * 4 + PIRQ): that PIRQ is asserted and routed to that IRQ.
    uint64_t pic_levels = 0;
    zuvo_irq cpu_intr = nullptr;
    zuvo_irq isa_irqs_in[ISA_NUM_IRQS] = {};
    IRQState i8259_irq = {};
    int32_t pci_irq_levels_vmstate[PIIX_NUM_PIRQS] = {};
    MC146818RtcState rtc = {};
    DeviceState *ide = nullptr;
    DeviceState *uhci = nullptr;
    DeviceState *pm = nullptr;
    uint32_t smb_io_base = 0;
    uint8_t rcr = 0;
    MemoryRegion rcr_mem = {};
    bool has_acpi = true;
    bool has_pic = true;
    bool has_pit = true;
    bool has_usb = true;
    bool smm_enabled = false;
} PIIXState;

DECLARE_INSTANCE_CHECKER(PIIXState, PIIX_PCI_DEVICE, TYPE_PIIX_PCI_DEVICE)

// The PCI bus's interrupt setter: PIRQ (0-3) to LEVEL.
void piix_set_pci_irq(void *opaque, int pirq, int level);
// The ISA IRQ PIRQ reaches; disabled while its route register is 16 or more.
PCIINTxRoute piix_route_intx_pin_to_irq(void *opaque, int pirq);
