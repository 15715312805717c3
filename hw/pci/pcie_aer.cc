// Advanced error reporting.  A function records an error in its status
// registers and header log (queueing further headers under Multiple Header
// Recording), then an error message travels up: each bridge and function
// on the way may stop it, and a root port collects it in Root Error Status
// and interrupts the host.  Errors come only from injection.
#include "util/osdep.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie.h"
#include "util/host-utils.h"
#include "util/error.h"

// Emulates a device's error reporting registers, which live in dev->config at exp.aer_cap, with
// the queue of further headers kept apart in exp.aer_log. pcie_aer_inject_error sets status bits,
// logs the header and, if an injector agrees, hands a PCIEAERMsg to pcie_aer_msg, which climbs
// from parent to parent. The two write-config hooks expect the guest's write to be in the
// registers already, and bring the queue and the interrupt into line with it. pcie_aer_init has to
// come first, as it sets aer_cap and allocates the queue.
static uint8_t *aer_reg(PCIDevice *dev, uint32_t reg)
{
    return dev->config + dev->exp.aer_cap + reg;
}

static const VMStateField vmstate_pcie_aer_err_fields[] = {
    VMSTATE_UINT32(status, PCIEAERErr),          VMSTATE_UINT16(source_id, PCIEAERErr),
    VMSTATE_UINT16(flags, PCIEAERErr),           VMSTATE_UINT32_ARRAY(header, PCIEAERErr, 4),
    VMSTATE_UINT32_ARRAY(prefix, PCIEAERErr, 4), VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_pcie_aer_err = {
    .name = "PCIE_AER_ERROR",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_pcie_aer_err_fields,
};

// Runs after the two counts and before the array in the field list below, because log_num then
// tells how many records are loaded. A count equal to log_max passes: that is a full queue.
static bool pcie_aer_state_log_num_valid(void *opaque, int)
{
    PCIEAERLog *s = static_cast<PCIEAERLog *>(opaque);
    return s->log_num <= s->log_max;
}

static const VMStateField vmstate_pcie_aer_log_fields[] = {
    VMSTATE_UINT16(log_num, PCIEAERLog),
    VMSTATE_UINT16_EQUAL(log_max, PCIEAERLog),
    VMSTATE_VALIDATE("log_num <= log_max", pcie_aer_state_log_num_valid),
    VMSTATE_STRUCT_VARRAY_POINTER(log, PCIEAERLog, log_num, 0, vmstate_pcie_aer_err, PCIEAERErr),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_pcie_aer_log = {
    .name = "PCIE_AER_ERROR_LOG",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_pcie_aer_log_fields,
};

// ---- The capability --------------------------------------------------------------------

int pcie_aer_init(PCIDevice *dev, uint8_t cap_ver, uint16_t offset, uint16_t size, Error **errp)
{
    pcie_add_capability(dev, PCI_EXT_CAP_ID_ERR, cap_ver, offset, size);
    dev->exp.aer_cap = offset;
    PCIEAERLog *log = &dev->exp.aer_log;
    // log_max is set before this call and bounds the allocation below. A value of 0 is valid:
    // g_new0 then returns null, and Multiple Header Recording is neither advertised nor writable,
    // so pcie_aer_record_error does not queue.
    if (log->log_max > PCIE_AER_LOG_MAX_LIMIT) {
        error_setg(errp, "Invalid aer_log_max %d. The max number of aer log is %d", log->log_max,
                   PCIE_AER_LOG_MAX_LIMIT);
        return -EINVAL;
    }
    log->log_num = 0;
    log->log = g_new0(PCIEAERErr, log->log_max);

    // config holds the value, wmask the bits a guest write can change and w1cmask the bits it
    // clears by writing 1, which is how the guest acknowledges an error.
    pci_set_long(dev->w1cmask + offset + PCI_ERR_UNCOR_STATUS, PCI_ERR_UNC_SUPPORTED);
    if (dev->cap_present & ZUVO_PCIE_ERR_UNC_MASK) {
        pci_set_long(dev->config + offset + PCI_ERR_UNCOR_MASK, PCI_ERR_UNC_MASK_DEFAULT);
        pci_set_long(dev->wmask + offset + PCI_ERR_UNCOR_MASK, PCI_ERR_UNC_SUPPORTED);
    }
    pci_set_long(dev->config + offset + PCI_ERR_UNCOR_SEVER, PCI_ERR_UNC_SEVERITY_DEFAULT);
    pci_set_long(dev->wmask + offset + PCI_ERR_UNCOR_SEVER, PCI_ERR_UNC_SUPPORTED);
    pci_set_long(dev->w1cmask + offset + PCI_ERR_COR_STATUS,
                 pci_get_long(dev->w1cmask + offset + PCI_ERR_COR_STATUS) | PCI_ERR_COR_SUPPORTED);
    pci_set_long(dev->config + offset + PCI_ERR_COR_MASK, PCI_ERR_COR_MASK_DEFAULT);
    pci_set_long(dev->wmask + offset + PCI_ERR_COR_MASK, PCI_ERR_COR_SUPPORTED);
    uint32_t cap = PCI_ERR_CAP_ECRC_GENC | PCI_ERR_CAP_ECRC_CHKC;
    uint32_t cap_w = PCI_ERR_CAP_ECRC_GENE | PCI_ERR_CAP_ECRC_CHKE;
    if (log->log_max) {
        cap |= PCI_ERR_CAP_MHRC;
        cap_w |= PCI_ERR_CAP_MHRE;
    }
    pci_set_long(dev->config + offset + PCI_ERR_CAP, cap);
    pci_set_long(dev->wmask + offset + PCI_ERR_CAP, cap_w);

    // Ports forward messages only while SERR is set in Bridge Control, so the guest must be able
    // to set it. Signaled System Error is set by pcie_aer_msg_alldev and needs a way to be
    // cleared.
    switch (pcie_cap_get_type(dev)) {
    case PCI_EXP_TYPE_ROOT_PORT:
    case PCI_EXP_TYPE_UPSTREAM:
    case PCI_EXP_TYPE_DOWNSTREAM:
        pci_set_word(dev->wmask + PCI_BRIDGE_CONTROL,
                     pci_get_word(dev->wmask + PCI_BRIDGE_CONTROL) | PCI_BRIDGE_CTL_SERR);
        pci_set_word(dev->w1cmask + PCI_STATUS,
                     pci_get_word(dev->w1cmask + PCI_STATUS) | PCI_STATUS_SIG_SYSTEM_ERROR);
        break;
    default:
        break;
    }
    return 0;
}

void pcie_aer_exit(PCIDevice *dev)
{
    g_free(dev->exp.aer_log.log);
    dev->exp.aer_log.log = nullptr;
    dev->exp.aer_log.log_num = 0;
}

// ---- The header log and its queue -------------------------------------------------------

static void pcie_aer_update_log(PCIDevice *dev, const PCIEAERErr *err)
{
    // Replaces the logged error as a whole: pointer, header and prefix are each written or
    // cleared, so nothing of the previous error remains beside the new one.
    uint8_t *cap = aer_reg(dev, 0);
    // The First Error Pointer is a bit number, not a mask: status 0x00100000 has 20 trailing
    // zeros, so 20 is stored, and pcie_aer_first_error_pending turns it back into 1 << 20.
    uint8_t first_bit = (uint8_t)ctz32(err->status);
    uint32_t errcap = pci_get_long(cap + PCI_ERR_CAP);
    errcap = (errcap & ~PCI_ERR_CAP_FEP_MASK) | first_bit;

    if (err->flags & PCIE_AER_ERR_HEADER_VALID) {
        // pci_set_long stores little-endian, so the swap puts the most significant byte first: a
        // header word of 0x01020304 lies in config space as the bytes 01 02 03 04.
        for (int i = 0; i < 4; ++i) {
            pci_set_long(cap + PCI_ERR_HEADER_LOG + 4 * i, __builtin_bswap32(err->header[i]));
        }
    } else {
        assert(!(err->flags & PCIE_AER_ERR_TLP_PREFIX_PRESENT) &&
               "a TLP prefix comes with a valid header");
        memset(cap + PCI_ERR_HEADER_LOG, 0, PCI_ERR_HEADER_LOG_SIZE);
    }
    // The prefix is logged only if Device Capabilities 2 declares end-to-end TLP prefixes;
    // otherwise the prefix log is zeroed and its present bit dropped, even if the error carries
    // one.
    uint32_t devcap2 = pci_get_long(dev->config + dev->exp.exp_cap + PCI_EXP_DEVCAP2);
    if ((err->flags & PCIE_AER_ERR_TLP_PREFIX_PRESENT) && (devcap2 & PCI_EXP_DEVCAP2_EE_PREFIX)) {
        for (int i = 0; i < 4; ++i) {
            pci_set_long(cap + PCI_ERR_TLP_PREFIX_LOG + 4 * i, __builtin_bswap32(err->prefix[i]));
        }
        errcap |= PCI_ERR_CAP_TLP;
    } else {
        memset(cap + PCI_ERR_TLP_PREFIX_LOG, 0, PCI_ERR_TLP_PREFIX_LOG_SIZE);
        errcap &= ~PCI_ERR_CAP_TLP;
    }
    pci_set_long(cap + PCI_ERR_CAP, errcap);
}

static void pcie_aer_clear_log(PCIDevice *dev)
{
    uint8_t *cap = aer_reg(dev, 0);
    // The pointer falls back to 0, so pcie_aer_first_error_pending then tests bit 0 of the status,
    // which no uncorrectable entry of pcie_aer_error_list uses.
    pci_set_long(cap + PCI_ERR_CAP,
                 pci_get_long(cap + PCI_ERR_CAP) & ~(PCI_ERR_CAP_FEP_MASK | PCI_ERR_CAP_TLP));
    memset(cap + PCI_ERR_HEADER_LOG, 0, PCI_ERR_HEADER_LOG_SIZE);
    memset(cap + PCI_ERR_TLP_PREFIX_LOG, 0, PCI_ERR_TLP_PREFIX_LOG_SIZE);
}

// Whether the logged error (the bit at the First Error Pointer) is still uncleared.
static bool pcie_aer_first_error_pending(PCIDevice *dev)
{
    uint32_t errcap = pci_get_long(aer_reg(dev, PCI_ERR_CAP));
    uint32_t first = 1u << (errcap & PCI_ERR_CAP_FEP_MASK);
    return pci_get_long(aer_reg(dev, PCI_ERR_UNCOR_STATUS)) & first;
}

// The records queued.  A load refused for a count above the capacity has
// already stored that count: the records beyond the capacity do not exist.
static uint16_t pcie_aer_log_count(PCIEAERLog *log)
{
    if (log->log_num > log->log_max) {
        log->log_num = log->log_max;
    }
    return log->log_num;
}

// 0, or -1 when the queue is full.
static int pcie_aer_record_error(PCIDevice *dev, const PCIEAERErr *err)
{
    uint32_t errcap = pci_get_long(aer_reg(dev, PCI_ERR_CAP));
    // Only an error that arrives while the logged one is uncleared is queued. With recording off,
    // or the logged error already cleared, the new one goes straight to the header log.
    if ((errcap & PCI_ERR_CAP_MHRE) && pcie_aer_first_error_pending(dev)) {
        PCIEAERLog *log = &dev->exp.aer_log;
        if (pcie_aer_log_count(log) == log->log_max) {
            return -1;
        }
        log->log[log->log_num++] = *err;
        return 0;
    }
    pcie_aer_update_log(dev, err);
    return 0;
}

// Sets every queued error's bit again: the guest cannot clear a queued error.
static void pcie_aer_requeue_status(PCIDevice *dev)
{
    PCIEAERLog *log = &dev->exp.aer_log;
    uint8_t *sta = aer_reg(dev, PCI_ERR_UNCOR_STATUS);
    for (uint16_t i = 0; i < pcie_aer_log_count(log); ++i) {
        pci_set_long(sta, pci_get_long(sta) | log->log[i].status);
    }
}

void pcie_aer_write_config(PCIDevice *dev, uint32_t, uint32_t, int)
{
    // Reconciles the log after a guest write, whatever register it touched: the arguments are
    // ignored and the registers read afresh. An uncleared first error keeps the header log, a
    // cleared one gives way to the oldest queued error, and otherwise the log is emptied. At most
    // one queued error is taken per write.
    if (!dev->exp.aer_cap) {
        return;
    }
    PCIEAERLog *log = &dev->exp.aer_log;
    // Called for its clamp alone: log_num is read directly below, where it sizes the memmove.
    pcie_aer_log_count(log);
    bool mhre = pci_get_long(aer_reg(dev, PCI_ERR_CAP)) & PCI_ERR_CAP_MHRE;
    if (pcie_aer_first_error_pending(dev)) {
        if (mhre) {
            pcie_aer_requeue_status(dev);
        } else {
            log->log_num = 0;
        }
        return;
    }
    if (mhre && log->log_num) {
        // This has to run while entry 0 is still queued, so that its bit is set too. With bit 12
        // logged and bit 20 queued, a guest that writes 1 to both leaves them clear; bit 20 is set
        // again here and the pointer becomes 20. Otherwise the next config write would take this
        // error for cleared and drop its header.
        pcie_aer_requeue_status(dev);
        PCIEAERErr next = log->log[0];
        memmove(log->log, log->log + 1, (log->log_num - 1) * sizeof(PCIEAERErr));
        log->log_num--;
        pcie_aer_update_log(dev, &next);
        return;
    }
    pcie_aer_clear_log(dev);
}

// ---- Root ports ------------------------------------------------------------------------

void pcie_aer_root_init(PCIDevice *dev)
{
    uint16_t pos = dev->exp.aer_cap;
    pci_set_long(dev->wmask + pos + PCI_ERR_ROOT_COMMAND, PCI_ERR_ROOT_CMD_EN_MASK);
    pci_set_long(dev->w1cmask + pos + PCI_ERR_ROOT_STATUS, PCI_ERR_ROOT_STATUS_REPORT_MASK);
    // The interrupt message number is not the guest's to check against.
    pci_set_long(dev->cmask + pos + PCI_ERR_ROOT_STATUS, ~PCI_ERR_ROOT_IRQ);
}

void pcie_aer_root_reset(PCIDevice *dev)
{
    pci_set_long(aer_reg(dev, PCI_ERR_ROOT_COMMAND), 0);
}

void pcie_aer_root_set_vector(PCIDevice *dev, unsigned int vector)
{
    // The number shares Root Error Status with the received-message bits, so only its field is
    // replaced. It occupies the top five bits: vector 3 is stored as 0x18000000.
    assert(vector < 32 && "the message number has five bits");
    uint8_t *sta = aer_reg(dev, PCI_ERR_ROOT_STATUS);
    pci_set_long(sta, (pci_get_long(sta) & ~PCI_ERR_ROOT_IRQ) | (vector << PCI_ERR_ROOT_IRQ_SHIFT));
}

static unsigned int pcie_aer_root_get_vector(PCIDevice *dev)
{
    return (pci_get_long(aer_reg(dev, PCI_ERR_ROOT_STATUS)) & PCI_ERR_ROOT_IRQ) >>
           PCI_ERR_ROOT_IRQ_SHIFT;
}

// The Root Error Command enables that the received messages in STATUS ask for.
static uint32_t pcie_aer_status_to_cmd(uint32_t status)
{
    uint32_t cmd = 0;
    if (status & PCI_ERR_ROOT_COR_RCV) {
        cmd |= PCI_ERR_ROOT_CMD_COR_EN;
    }
    if (status & PCI_ERR_ROOT_NONFATAL_RCV) {
        cmd |= PCI_ERR_ROOT_CMD_NONFATAL_EN;
    }
    if (status & PCI_ERR_ROOT_FATAL_RCV) {
        cmd |= PCI_ERR_ROOT_CMD_FATAL_EN;
    }
    return cmd;
}

static void pcie_aer_root_notify(PCIDevice *dev)
{
    // Prefers MSI-X, then MSI, then the interrupt pin; a port with none of them stays silent. The
    // pin is a level that remains up until pcie_aer_root_write_config lowers it.
    if (msix_enabled(dev)) {
        msix_notify(dev, pcie_aer_root_get_vector(dev));
    } else if (msi_enabled(dev)) {
        msi_notify(dev, pcie_aer_root_get_vector(dev));
    } else if (dev->config[PCI_INTERRUPT_PIN]) {
        pci_set_irq(dev, 1);
    }
}

void pcie_aer_root_write_config(PCIDevice *dev, uint32_t, uint32_t, int, uint32_t root_cmd_prev)
{
    uint32_t pending = pcie_aer_status_to_cmd(pci_get_long(aer_reg(dev, PCI_ERR_ROOT_STATUS)));
    uint32_t root_cmd = pci_get_long(aer_reg(dev, PCI_ERR_ROOT_COMMAND));
    if (!msix_enabled(dev) && !msi_enabled(dev)) {
        if (dev->config[PCI_INTERRUPT_PIN]) {
            pci_set_irq(dev, (root_cmd & pending) != 0);
        }
        return;
    }
    // A message goes out only when the write takes the port from no enabled pending error to at
    // least one. With only a correctable error pending, enabling correctable reports sends one;
    // enabling fatal reports afterwards sends none.
    if (!(root_cmd_prev & pending) && (root_cmd & pending)) {
        pcie_aer_root_notify(dev);
    }
}

// ---- The message walk ------------------------------------------------------------------

static bool pcie_aer_msg_is_uncor(const PCIEAERMsg *msg)
{
    return msg->severity == PCI_ERR_ROOT_CMD_NONFATAL_EN ||
           msg->severity == PCI_ERR_ROOT_CMD_FATAL_EN;
}

// At a port: false when the message goes no further.
static bool pcie_aer_msg_vbridge(PCIDevice *dev, const PCIEAERMsg *msg)
{
    // The received bit is recorded before the forwarding test, so the guest finds it in Secondary
    // Status even when SERR is clear and the message ends here. Correctable messages leave no mark
    // but are stopped just the same.
    if (pcie_aer_msg_is_uncor(msg)) {
        uint8_t *sec = dev->config + PCI_SEC_STATUS;
        pci_set_word(sec, pci_get_word(sec) | PCI_SEC_STATUS_RCV_SYSTEM_ERROR);
    }
    return pci_get_word(dev->config + PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_SERR;
}

// At every function: false when the message goes no further.
static bool pcie_aer_msg_alldev(PCIDevice *dev, const PCIEAERMsg *msg)
{
    uint16_t devctl = pci_get_word(dev->config + dev->exp.exp_cap + PCI_EXP_DEVCTL);
    bool serr = pci_get_word(dev->config + PCI_COMMAND) & PCI_COMMAND_SERR;
    // severity can be tested against Device Control directly because the Root Error Command
    // enables and the Device Control reporting enables use the same bits: 1 correctable, 2
    // non-fatal, 4 fatal.
    if (!(pcie_aer_msg_is_uncor(msg) && serr) && !(devctl & msg->severity)) {
        return false;
    }
    // SERR in the command register is enough to mark an uncorrectable message as signaled, but not
    // to pass it on: if the matching Device Control bit is clear, the walk ends after this mark.
    uint8_t *status = dev->config + PCI_STATUS;
    pci_set_word(status, pci_get_word(status) | PCI_STATUS_SIG_SYSTEM_ERROR);
    return devctl & msg->severity;
}

// Error Source holds the first correctable requester in its low half and the first uncorrectable
// one in its high half; later messages set the multiple bits and leave the source alone until the
// guest clears the received bit.
static void pcie_aer_msg_root_port(PCIDevice *dev, const PCIEAERMsg *msg)
{
    uint32_t cmd = pci_get_long(aer_reg(dev, PCI_ERR_ROOT_COMMAND));
    uint8_t *sta_reg = aer_reg(dev, PCI_ERR_ROOT_STATUS);
    uint8_t *src_reg = aer_reg(dev, PCI_ERR_ROOT_ERR_SRC);
    uint32_t before = pci_get_long(sta_reg);
    uint32_t sta = before;
    uint32_t src = pci_get_long(src_reg);

    switch (msg->severity) {
    case PCI_ERR_ROOT_CMD_COR_EN:
        if (sta & PCI_ERR_ROOT_COR_RCV) {
            sta |= PCI_ERR_ROOT_MULTI_COR_RCV;
        } else {
            src = (src & 0xffff0000u) | msg->source_id;
        }
        sta |= PCI_ERR_ROOT_COR_RCV;
        break;
    case PCI_ERR_ROOT_CMD_NONFATAL_EN:
        sta |= PCI_ERR_ROOT_NONFATAL_RCV;
        break;
    case PCI_ERR_ROOT_CMD_FATAL_EN:
        // First Fatal is decided before the uncorrectable summary bit is set further down. A
        // non-fatal message followed by a fatal one therefore gives both received bits and the
        // multiple bit, but not First Fatal.
        if (!(sta & PCI_ERR_ROOT_UNCOR_RCV)) {
            sta |= PCI_ERR_ROOT_FIRST_FATAL;
        }
        sta |= PCI_ERR_ROOT_FATAL_RCV;
        break;
    default:
        g_assert_not_reached();
    }
    if (pcie_aer_msg_is_uncor(msg)) {
        if (sta & PCI_ERR_ROOT_UNCOR_RCV) {
            sta |= PCI_ERR_ROOT_MULTI_UNCOR_RCV;
        } else {
            // Source 0x0100 over a stored correctable source 0x0208 gives 0x01000208.
            src = (src & 0xffffu) | ((uint32_t)msg->source_id << PCI_ERR_ROOT_ERR_SRC_UNCOR_SHIFT);
        }
        sta |= PCI_ERR_ROOT_UNCOR_RCV;
    }
    pci_set_long(sta_reg, sta);
    pci_set_long(src_reg, src);
    // Interrupts only when no enabled error was pending before: until the guest clears it, further
    // messages of any severity add status bits without a new interrupt. The registers are written
    // first so that the handler finds this message in them.
    if ((cmd & msg->severity) && !(pcie_aer_status_to_cmd(before) & cmd)) {
        pcie_aer_root_notify(dev);
    }
}

static void pcie_aer_msg(PCIDevice *dev, const PCIEAERMsg *msg)
{
    while (dev) {
        // The walk starts at the reporting function itself, so its own enables apply first, and a
        // port that reports an error also has to pass its own bridge check.
        if (!pci_is_express(dev) || !dev->exp.exp_cap) {
            return;
        }
        uint8_t type = pcie_cap_get_type(dev);
        bool port = type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM ||
                    type == PCI_EXP_TYPE_DOWNSTREAM;
        if (port && !pcie_aer_msg_vbridge(dev, msg)) {
            return;
        }
        if (!pcie_aer_msg_alldev(dev, msg)) {
            return;
        }
        if (type == PCI_EXP_TYPE_ROOT_PORT) {
            if (dev->exp.aer_cap) {
                pcie_aer_msg_root_port(dev, msg);
            }
            return;
        }
        // A bus with no parent device ends the loop, so a function directly on the root bus, other
        // than a root port, reports to nobody.
        dev = pci_get_bus(dev)->parent_dev;
    }
}

// ---- Injection -------------------------------------------------------------------------

typedef struct PCIEAERInject {
    PCIDevice *dev;
    uint8_t *aer_cap; // null without the capability
    const PCIEAERErr *err;
    uint16_t devctl;
    uint16_t devsta;
    uint32_t error_status;
    bool unsupported_request;
    bool log_overflow;
    // source_id is filled in at the start, severity only by an injector that returns true.
    PCIEAERMsg msg;
} PCIEAERInject;

// Device Status gets BIT (and Unsupported Request Detected for one), written back.
static void pcie_aer_inject_devsta(PCIEAERInject *inj, uint16_t bit)
{
    inj->devsta |= bit;
    if (inj->unsupported_request) {
        inj->devsta |= PCI_EXP_DEVSTA_URD;
    }
    pci_set_word(inj->dev->config + inj->dev->exp.exp_cap + PCI_EXP_DEVSTA, inj->devsta);
}

static void pcie_aer_set_status(uint8_t *reg, uint32_t bits)
{
    pci_set_long(reg, pci_get_long(reg) | bits);
}

// Whether Device Control lets a correctable message out; makes it one then.
static bool pcie_aer_inject_cor_msg(PCIEAERInject *inj)
{
    if (inj->unsupported_request && !(inj->devctl & PCI_EXP_DEVCTL_URRE)) {
        return false;
    }
    if (!(inj->devctl & PCI_EXP_DEVCTL_CERE)) {
        return false;
    }
    inj->msg.severity = PCI_ERR_ROOT_CMD_COR_EN;
    return true;
}

static void pcie_aer_inject_record(PCIEAERInject *inj)
{
    if (pcie_aer_record_error(inj->dev, inj->err) < 0) {
        inj->log_overflow = true;
    }
}

// The injectors return whether a message goes out.
static bool pcie_aer_inject_cor_error(PCIEAERInject *inj)
{
    // The mask holds back the message but not the status: a masked error still shows in
    // Correctable Error Status and Device Status. No header is logged for a correctable error.
    pcie_aer_inject_devsta(inj, PCI_EXP_DEVSTA_CED);
    if (inj->aer_cap) {
        pcie_aer_set_status(inj->aer_cap + PCI_ERR_COR_STATUS, inj->error_status);
        if (pci_get_long(inj->aer_cap + PCI_ERR_COR_MASK) & inj->error_status) {
            return false;
        }
    }
    return pcie_aer_inject_cor_msg(inj);
}

// An uncorrectable non-fatal error that may be reported as advisory.
static bool pcie_aer_inject_advisory_error(PCIEAERInject *inj)
{
    pcie_aer_inject_devsta(inj, PCI_EXP_DEVSTA_CED);
    if (inj->aer_cap) {
        pcie_aer_set_status(inj->aer_cap + PCI_ERR_COR_STATUS, PCI_ERR_COR_ADV_NONFATAL);
        if (pci_get_long(inj->aer_cap + PCI_ERR_COR_MASK) & PCI_ERR_COR_ADV_NONFATAL) {
            return false;
        }
        // The uncorrectable mask withholds only the header here; the status bit is set and the
        // correctable message may still go out.
        if (!(pci_get_long(inj->aer_cap + PCI_ERR_UNCOR_MASK) & inj->error_status)) {
            pcie_aer_inject_record(inj);
        }
        pcie_aer_set_status(inj->aer_cap + PCI_ERR_UNCOR_STATUS, inj->error_status);
    }
    return pcie_aer_inject_cor_msg(inj);
}

static bool pcie_aer_inject_uncor_error(PCIEAERInject *inj, bool is_fatal)
{
    bool serr = pci_get_word(inj->dev->config + PCI_COMMAND) & PCI_COMMAND_SERR;
    pcie_aer_inject_devsta(inj, is_fatal ? PCI_EXP_DEVSTA_FED : PCI_EXP_DEVSTA_NFED);
    if (inj->aer_cap) {
        bool masked = pci_get_long(inj->aer_cap + PCI_ERR_UNCOR_MASK) & inj->error_status;
        if (!masked) {
            pcie_aer_inject_record(inj);
        }
        pcie_aer_set_status(inj->aer_cap + PCI_ERR_UNCOR_STATUS, inj->error_status);
        if (masked) {
            return false;
        }
    }
    // SERR in the command register stands in for both Device Control enables. pcie_aer_msg_alldev
    // tests the severity enable again, so a message let out without it goes no further than this
    // function.
    if (inj->unsupported_request && !(inj->devctl & PCI_EXP_DEVCTL_URRE) && !serr) {
        return false;
    }
    uint16_t enable = is_fatal ? PCI_EXP_DEVCTL_FERE : PCI_EXP_DEVCTL_NFERE;
    if (!serr && !(inj->devctl & enable)) {
        return false;
    }
    inj->msg.severity = is_fatal ? PCI_ERR_ROOT_CMD_FATAL_EN : PCI_ERR_ROOT_CMD_NONFATAL_EN;
    return true;
}

// Returns -ENOSYS for a function without an Express capability and -EINVAL unless exactly one
// supported bit is given. 0 means the error was taken in, not that a message was sent: masks and
// disabled reporting also end in 0.
int pcie_aer_inject_error(PCIDevice *dev, const PCIEAERErr *err)
{
    if (!pci_is_express(dev) || !dev->exp.exp_cap) {
        return -ENOSYS;
    }
    bool correctable = err->flags & PCIE_AER_ERR_IS_CORRECTABLE;
    uint32_t error_status =
        err->status & (correctable ? PCI_ERR_COR_SUPPORTED : PCI_ERR_UNC_SUPPORTED);
    // The AND drops the lowest set bit: 0x1000 & 0x0fff is 0 and passes, 0x3000 & 0x2fff leaves
    // 0x2000 and is refused.
    if (!error_status || (error_status & (error_status - 1))) {
        return -EINVAL;
    }
    PCIEAERInject inj = {};
    inj.dev = dev;
    inj.err = err;
    inj.error_status = error_status;
    inj.msg.source_id = err->source_id;
    if (dev->exp.aer_cap) {
        inj.aer_cap = dev->config + dev->exp.aer_cap;
        uint8_t *exp_cap = dev->config + dev->exp.exp_cap;
        inj.devctl = pci_get_word(exp_cap + PCI_EXP_DEVCTL);
        inj.devsta = pci_get_word(exp_cap + PCI_EXP_DEVSTA);
    }
    inj.unsupported_request = !correctable && error_status == PCI_ERR_UNC_UNSUP;

    bool send;
    if (correctable) {
        send = pcie_aer_inject_cor_error(&inj);
    } else {
        // The guest chooses fatal or not through the severity register; without the capability the
        // default severities decide. A fatal error ignores the advisory flag.
        bool is_fatal = inj.aer_cap
                            ? (pci_get_long(inj.aer_cap + PCI_ERR_UNCOR_SEVER) & error_status) != 0
                            : (PCI_ERR_UNC_SEVERITY_DEFAULT & error_status) != 0;
        if (!is_fatal && (err->flags & PCIE_AER_ERR_MAYBE_ADVISORY)) {
            send = pcie_aer_inject_advisory_error(&inj);
        } else {
            send = pcie_aer_inject_uncor_error(&inj, is_fatal);
        }
    }
    if (send) {
        pcie_aer_msg(dev, &inj.msg);
    }
    // Comes after the first error's message, so a root port sees the two in order. The nested call
    // is correctable and records no header, so it cannot overflow again and the recursion ends
    // after one level.
    if (inj.log_overflow) {
        PCIEAERErr header_log_overflow = {};
        header_log_overflow.status = PCI_ERR_COR_HL_OVERFLOW;
        header_log_overflow.source_id = err->source_id;
        header_log_overflow.flags = PCIE_AER_ERR_IS_CORRECTABLE;
        int ret = pcie_aer_inject_error(dev, &header_log_overflow);
        assert(!ret && "a header log overflow is always injectable");
        (void)ret;
    }
    return 0;
}

// ---- Error names -----------------------------------------------------------------------

typedef struct PCIEAERErrorName {
    const char *name;
    uint32_t val;
    // Tells which status register val belongs to, which the value alone does not: POISON_TLP and
    // REP_TIMER are both bit 12.
    bool correctable;
} PCIEAERErrorName;

static const PCIEAERErrorName pcie_aer_error_list[] = {
    {"DLP", PCI_ERR_UNC_DLP, false},
    {"SDN", PCI_ERR_UNC_SDN, false},
    {"POISON_TLP", PCI_ERR_UNC_POISON_TLP, false},
    {"FCP", PCI_ERR_UNC_FCP, false},
    {"COMP_TIME", PCI_ERR_UNC_COMP_TIME, false},
    {"COMP_ABORT", PCI_ERR_UNC_COMP_ABORT, false},
    {"UNX_COMP", PCI_ERR_UNC_UNX_COMP, false},
    {"RX_OVER", PCI_ERR_UNC_RX_OVER, false},
    {"MALF_TLP", PCI_ERR_UNC_MALF_TLP, false},
    {"ECRC", PCI_ERR_UNC_ECRC, false},
    {"UNSUP", PCI_ERR_UNC_UNSUP, false},
    {"ACSV", PCI_ERR_UNC_ACSV, false},
    {"INTN", PCI_ERR_UNC_INTN, false},
    {"MCBTLP", PCI_ERR_UNC_MCBTLP, false},
    {"ATOP_EBLOCKED", PCI_ERR_UNC_ATOP_EBLOCKED, false},
    {"TLP_PRF_BLOCKED", PCI_ERR_UNC_TLP_PRF_BLOCKED, false},
    {"RCVR", PCI_ERR_COR_RCVR, true},
    {"BAD_TLP", PCI_ERR_COR_BAD_TLP, true},
    {"BAD_DLLP", PCI_ERR_COR_BAD_DLLP, true},
    {"REP_ROLL", PCI_ERR_COR_REP_ROLL, true},
    {"REP_TIMER", PCI_ERR_COR_REP_TIMER, true},
    {"ADV_NONFATAL", PCI_ERR_COR_ADV_NONFATAL, true},
    {"INTERNAL", PCI_ERR_COR_INTERNAL, true},
    {"HL_OVERFLOW", PCI_ERR_COR_HL_OVERFLOW, true},
};

// Matches the whole name, case included. An unknown name returns -EINVAL and leaves both outputs
// untouched.
int pcie_aer_parse_error_string(const char *name, uint32_t *status, bool *correctable)
{
    for (const PCIEAERErrorName &e : pcie_aer_error_list) {
        if (!strcmp(name, e.name)) {
            *status = e.val;
            *correctable = e.correctable;
            return 0;
        }
    }
    return -EINVAL;
}
