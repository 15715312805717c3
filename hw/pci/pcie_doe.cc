// Data object exchange.  Both mailboxes are allocated once at the largest
// object size; the dwords at and past each mailbox's length are always
// zero, so emptying one clears only what was used.
#include "util/osdep.h"
#include "hw/pci/pcie_doe.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "util/bitops.h"
#include "util/log.h"

// Runs a request and response mailbox behind a few config registers. The guest writes a request
// dword by dword, then sets GO; pcie_doe_prepare_rsp picks the handler from the first dword and
// runs it inside that same config write. The handler answers through pcie_doe_set_rsp, and the
// guest reads each dword and writes the read register to step on. Taking the last dword or
// aborting empties both mailboxes. DOECap holds the state and needs pcie_doe_init first.
static uint32_t dw_header(uint16_t vendor_id, uint8_t type)
{
    return (uint32_t)vendor_id | ((uint32_t)type << 16);
}

uint32_t pcie_doe_build_protocol(DOEProtocol *prot)
{
    return dw_header(prot->vendor_id, prot->data_obj_type);
}

void *pcie_doe_get_write_mbox_ptr(DOECap *doe_cap)
{
    return doe_cap->write_mbox;
}

uint32_t pcie_doe_get_obj_len(const void *obj)
{
    if (!obj) {
        return 0;
    }
    // Counted in dwords, the two header dwords included. The field has 18 bits, so the largest
    // object, 0x40000 dwords, is encoded as 0.
    uint32_t len = static_cast<const uint32_t *>(obj)[1] & PCI_DOE_LEN_MASK;
    return len ? len : PCI_DOE_DW_SIZE_MAX;
}

void pcie_doe_set_rsp(DOECap *doe_cap, const void *rsp)
{
    uint32_t len = pcie_doe_get_obj_len(rsp);
    // Responses append, so a handler may send several objects. The check compares with the space
    // left rather than a sum that could wrap, and a refused object makes pcie_doe_prepare_rsp
    // discard the exchange even if the handler reports success.
    if (len > PCI_DOE_DW_SIZE_MAX - doe_cap->read_mbox_len) {
        doe_cap->rsp_refused = true;
        return;
    }
    memcpy(doe_cap->read_mbox + doe_cap->read_mbox_len, rsp, len * sizeof(uint32_t));
    doe_cap->read_mbox_len += len;
}

static void pcie_doe_reset_write_mbox(DOECap *st)
{
    memset(st->write_mbox, 0, st->write_mbox_len * sizeof(uint32_t));
    st->write_mbox_len = 0;
}

static void pcie_doe_reset_mbox(DOECap *st)
{
    memset(st->read_mbox, 0, st->read_mbox_len * sizeof(uint32_t));
    st->read_mbox_idx = 0;
    st->read_mbox_len = 0;
    pcie_doe_reset_write_mbox(st);
}

static void pcie_doe_irq_assert(DOECap *doe_cap)
{
    PCIDevice *dev = doe_cap->pdev;
    // status.intr also serves as a latch: while the guest has not cleared it, further events raise
    // no new interrupt.
    if (!doe_cap->cap.intr || !doe_cap->ctrl.intr || doe_cap->status.intr) {
        return;
    }
    doe_cap->status.intr = true;
    if (msix_enabled(dev)) {
        msix_notify(dev, doe_cap->cap.vec);
    } else if (msi_enabled(dev)) {
        msi_notify(dev, doe_cap->cap.vec);
    }
}

// The discovery protocol: which protocol sits at the requested index.
static bool pcie_doe_discovery(DOECap *doe_cap)
{
    const uint32_t *req = static_cast<const uint32_t *>(pcie_doe_get_write_mbox_ptr(doe_cap));
    if (pcie_doe_get_obj_len(req) < 3) {
        return false;
    }
    // Index 0 is discovery itself, which is not in the protocols array, hence the index - 1 below.
    // With two protocols protocol_num is 3: index 1 gives protocols[0] and next 2, index 2 gives
    // protocols[1] and next 0, which ends the list.
    uint8_t index = (uint8_t)(req[2] & 0xff);
    uint16_t vendor_id = 0xffff;
    uint8_t type = 0xff;
    if (index == 0) {
        vendor_id = PCI_VENDOR_ID_PCI_SIG;
        type = PCI_SIG_DOE_DISCOVERY;
    } else if (index < doe_cap->protocol_num) {
        vendor_id = doe_cap->protocols[index - 1].vendor_id;
        type = doe_cap->protocols[index - 1].data_obj_type;
    }
    uint8_t next = (uint8_t)(index + 1 == doe_cap->protocol_num ? 0 : index + 1);
    const uint32_t rsp[3] = {dw_header(PCI_VENDOR_ID_PCI_SIG, PCI_SIG_DOE_DISCOVERY), 3,
                             dw_header(vendor_id, type) | ((uint32_t)next << 24)};
    pcie_doe_set_rsp(doe_cap, rsp);
    return true;
}

static void pcie_doe_prepare_rsp(DOECap *doe_cap)
{
    bool (*handler)(DOECap *) = nullptr;
    uint32_t dw0 = doe_cap->write_mbox[0];
    if (dw0 == dw_header(PCI_VENDOR_ID_PCI_SIG, PCI_SIG_DOE_DISCOVERY)) {
        handler = pcie_doe_discovery;
    } else {
        for (int p = 0; p < doe_cap->protocol_num - 1; p++) {
            if (pcie_doe_build_protocol(&doe_cap->protocols[p]) == dw0) {
                handler = doe_cap->protocols[p].handle_request;
                break;
            }
        }
    }
    bool success = false;
    doe_cap->rsp_refused = false;
    // The length the request claims must equal the dwords written. An empty mailbox fails this
    // too, as its length field of 0 reads as the maximum.
    if (handler && pcie_doe_get_obj_len(doe_cap->write_mbox) == doe_cap->write_mbox_len) {
        success = handler(doe_cap) && !doe_cap->rsp_refused;
    }
    if (success) {
        doe_cap->status.ready = true;
        pcie_doe_irq_assert(doe_cap);
    } else {
        // A failed or unknown request is dropped without setting the error bit.
        pcie_doe_reset_mbox(doe_cap);
        if (doe_cap->rsp_refused) {
            // What was waiting went with the mailbox.
            doe_cap->status.ready = false;
        }
    }
}

bool pcie_doe_init(PCIDevice *dev, DOECap *doe_cap, uint16_t offset, DOEProtocol *protocols,
                   bool intr, uint16_t vec)
{
    pcie_add_capability(dev, PCI_EXT_CAP_ID_DOE, PCI_DOE_VER, offset, PCI_DOE_SIZEOF);
    doe_cap->pdev = dev;
    doe_cap->offset = offset;
    if (intr && (msi_present(dev) || msix_present(dev))) {
        doe_cap->cap.intr = true;
        doe_cap->cap.vec = vec;
    }
    doe_cap->write_mbox = g_new0(uint32_t, PCI_DOE_DW_SIZE_MAX);
    doe_cap->read_mbox = g_new0(uint32_t, PCI_DOE_DW_SIZE_MAX);
    doe_cap->read_mbox_idx = doe_cap->read_mbox_len = doe_cap->write_mbox_len = 0;
    doe_cap->protocols = protocols;
    int n = 0;
    // The table ends at an entry with vendor_id 0 and is kept by pointer, so it must outlive the
    // capability. One is added for discovery: 255 entries make protocol_num 256 and the last index
    // 255, the most eight bits hold.
    while (protocols && protocols[n].vendor_id) {
        n++;
    }
    assert(n < 256 && "the discovery index has eight bits");
    doe_cap->protocol_num = (uint16_t)(n + 1);
    return true;
}

// Frees doe_cap itself too, so it must come from the GLib allocator and the caller must drop its
// pointer.
void pcie_doe_fini(DOECap *doe_cap)
{
    g_free(doe_cap->read_mbox);
    g_free(doe_cap->write_mbox);
    g_free(doe_cap);
}

static bool pcie_doe_is_reg(DOECap *doe_cap, uint32_t addr)
{
    return addr >= (uint32_t)doe_cap->offset + PCI_EXP_DOE_CAP &&
           addr <= (uint32_t)doe_cap->offset + PCI_DOE_SIZEOF - 1;
}

bool pcie_doe_read_config(DOECap *doe_cap, uint32_t addr, int size, uint32_t *buf)
{
    if (!doe_cap || !pcie_doe_is_reg(doe_cap, addr)) {
        return false;
    }
    uint32_t shift = (addr & 3) * 8;
    // An access that runs past its dword is still claimed but reads 0: two bytes at offset 2 give
    // 16 + 16 = 32 and pass, four bytes there give 48.
    if (size <= 0 || shift + (uint32_t)size * 8 > 32) {
        *buf = 0;
        return true;
    }
    uint32_t v = 0;
    switch ((addr - doe_cap->offset) & ~3u) {
    case PCI_EXP_DOE_CAP:
        v = (doe_cap->cap.intr ? PCI_EXP_DOE_CAP_INTR_SUPP : 0) |
            ((uint32_t)(doe_cap->cap.vec & 0x7ff) << PCI_EXP_DOE_CAP_INTR_VEC_SHIFT);
        break;
    case PCI_EXP_DOE_CTRL:
        v = doe_cap->ctrl.intr ? PCI_EXP_DOE_CTRL_INTR_EN : 0;
        break;
    case PCI_EXP_DOE_STATUS:
        v = (doe_cap->status.busy ? PCI_EXP_DOE_STATUS_BUSY : 0) |
            (doe_cap->status.intr ? PCI_EXP_DOE_STATUS_INTR : 0) |
            (doe_cap->status.error ? PCI_EXP_DOE_STATUS_ERROR : 0) |
            (doe_cap->status.ready ? PCI_EXP_DOE_STATUS_READY : 0);
        break;
    case PCI_EXP_DOE_RD_DATA_MBOX:
        // Reading does not advance the index; the guest does that by writing the register.
        // Checking the error bit also keeps an index past the end from being used.
        if (size == 4 && doe_cap->status.ready && !doe_cap->status.error) {
            v = doe_cap->read_mbox[doe_cap->read_mbox_idx];
        }
        break;
    default: // the write mailbox reads 0
        break;
    }
    *buf = size >= 4 ? v >> shift : (v >> shift) & ((1u << (size * 8)) - 1);
    return true;
}

void pcie_doe_write_config(DOECap *doe_cap, uint32_t addr, uint32_t val, int size)
{
    if (!doe_cap || !pcie_doe_is_reg(doe_cap, addr)) {
        return;
    }
    uint32_t shift = (addr & 3) * 8;
    if (size <= 0 || shift + (uint32_t)size * 8 > 32) {
        // An access that crosses into the next register is not one of ours.
        return;
    }
    // The accessed bytes take the value at their position; the others keep
    // the value as written.
    val = deposit32(val, (int)shift, size * 8, val);
    switch ((addr - doe_cap->offset) & ~3u) {
    case PCI_EXP_DOE_CTRL:
        // Abort overrides everything else in the same write, and is the only step in this function
        // that clears an error; GO is ignored until then.
        if (val & PCI_EXP_DOE_CTRL_ABORT) {
            pcie_doe_reset_mbox(doe_cap);
            doe_cap->status.error = false;
            doe_cap->status.ready = false;
            return;
        }
        if ((val & PCI_EXP_DOE_CTRL_GO) && !doe_cap->status.error) {
            pcie_doe_prepare_rsp(doe_cap);
        }
        if (val & PCI_EXP_DOE_CTRL_INTR_EN) {
            doe_cap->ctrl.intr = true;
        } else if (shift == 0) {
            doe_cap->ctrl.intr = false;
        }
        break;
    case PCI_EXP_DOE_STATUS:
        if (val & PCI_EXP_DOE_STATUS_INTR) {
            doe_cap->status.intr = false;
        }
        break;
    case PCI_EXP_DOE_WR_DATA_MBOX:
        if (size != 4) {
            break;
        }
        if (doe_cap->write_mbox_len == PCI_DOE_DW_SIZE_MAX) {
            zuvo_log_mask(LOG_GUEST_ERROR, "Mailbox write length (%d) overflow\n",
                          (int)doe_cap->write_mbox_len);
            pcie_doe_reset_write_mbox(doe_cap);
            break;
        }
        doe_cap->write_mbox[doe_cap->write_mbox_len++] = val;
        break;
    case PCI_EXP_DOE_RD_DATA_MBOX:
        if (size != 4) {
            break;
        }
        // The value written is ignored. With three dwords waiting, two writes advance and the
        // third makes the index equal the length, which ends the exchange. With nothing waiting, a
        // write takes the index past the length and raises the error.
        doe_cap->read_mbox_idx++;
        if (doe_cap->read_mbox_idx == doe_cap->read_mbox_len) {
            pcie_doe_reset_mbox(doe_cap);
            doe_cap->status.ready = false;
        } else if (doe_cap->read_mbox_idx > doe_cap->read_mbox_len) {
            doe_cap->status.error = true;
            pcie_doe_irq_assert(doe_cap);
        }
        break;
    default: // the capabilities register is read-only
        break;
    }
}
