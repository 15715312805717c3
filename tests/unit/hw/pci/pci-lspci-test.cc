// The configuration spaces of the test functions and of a bridge, written in
// the hex format of "lspci -x" and decoded by an independent decoder,
// "lspci -F" from pciutils, with the capability chains as built.
#include "pci-fixture.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge_dev.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_doe.h"
#include "hw/pci/pcie_port.h"
#include "hw/pci/pcie_sriov.h"
#include "test-util.h"

#include <fstream>

// Turns the configuration space of a live test function into a text dump, feeds it to the external
// lspci program and looks for expected fragments in what comes back. Each test creates its
// devices, programs registers as a guest would, then goes through dump, lspci and expect_lines in
// that order. A dump is a snapshot, so a test has to take a new one after every change it wants
// decoded. Registers below 256 are read by bus number, which means that a device behind a bridge
// can be dumped only once the bridge's bus numbers are programmed.
class PciLspciTest : public PciTest
{
  protected:
    // Numeric output (-n): the decoder's name database plays no part.
    // "BB:SS.F Class CCCC: VVVV:DDDD" and 16 lines of 16 bytes, read through 0xCF8/0xCFC.
    // Bytes above 0xff (SIZE 4096) come through the host's common path as an
    // mmconfig window would deliver them.
    static std::string dump(int bus, int devfn, int size = 256, PCIDevice *d = nullptr)
    {
        // Both access paths meet here. From offset 256 on the bus number plays no part and the
        // read goes straight to d, so d must be given whenever size exceeds 256.
        auto dword = [&](int reg) {
            if (reg >= 256) {
                return pci_host_config_read_common(d, reg, PCIE_CONFIG_SPACE_SIZE, 4);
            }
            out(0xcf8, cfg_addr(bus, devfn, reg), 4);
            return in(0xcfc, 4);
        };
        // Dword 0 holds the vendor id in its low half and the device id in its high half. The
        // upper 16 bits of dword 8 are the class; the shift drops the programming interface and
        // the revision.
        uint32_t id = dword(0), cls = dword(8);
        g_autofree char *header =
            g_strdup_printf("%02x:%02x.%x Class %04x: %04x:%04x\n", bus, PCI_SLOT(devfn),
                            PCI_FUNC(devfn), cls >> 16, id & 0xffff, id >> 16);
        std::string text = header;
        for (int row = 0; row < size; row += 16) {
            // The large dump needs three digits, as its last row starts at ff0.
            g_autofree char *line = g_strdup_printf(size > 256 ? "%03x:" : "%02x:", row);
            text += line;
            for (int i = 0; i < 16; i += 4) {
                uint32_t v = dword(row + i);
                for (int b = 0; b < 4; b++) {
                    // Lowest byte first, the order of the bytes in configuration space: 0x11e81234
                    // is printed as 34 12 e8 11.
                    g_autofree char *byte = g_strdup_printf(" %02x", (v >> (8 * b)) & 0xff);
                    text += byte;
                }
            }
            text += "\n";
        }
        return text;
    }
    static std::string lspci(const std::string &dump_text, const char *verbosity = "-vvn")
    {
        std::string path = zuvo_test_tmpdir() + "/lspci.txt";
        // The temporary stream is closed at the end of this statement, so the whole dump is in the
        // file before lspci opens it. A second call overwrites the first dump.
        std::ofstream(path) << dump_text;
        const char *argv[] = {"lspci", "-F", path.c_str(), verbosity, nullptr};
        g_autofree char *out_text = nullptr;
        gint status = 0;
        GError *err = nullptr;
        bool ran = g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr,
                                (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &out_text, nullptr, &status, &err);
        EXPECT_TRUE(ran) << "lspci (Debian pciutils, scripts/install-deps) could not run: "
                         << (err ? err->message : "");
        if (err) {
            g_error_free(err);
        }
        // If the program could not be started there is no output; the empty string then makes the
        // callers' line checks fail as well.
        return out_text ? out_text : "";
    }
    static void expect_lines(const std::string &text, std::initializer_list<const char *> lines)
    {
        // A plain substring search: the order of the lines is not checked, and each missing
        // fragment is reported together with the full decoded text.
        for (const char *l : lines) {
            EXPECT_NE(text.find(l), std::string::npos) << "missing: " << l << "\n" << text;
        }
    }
};

TEST_F(PciLspciTest, MsiAndMsixFunction)
{
    // Has to be set before the function is created, because msi_init returns -ENOTSUP while it is
    // false. It is a global, so the test puts it back at the end.
    msi_nonbroken = true;
    const int devfn = PCI_DEVFN(4, 0);
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN_MSI, devfn);
    cfg_write(devfn, PCI_BASE_ADDRESS_0 + 4, 0xfeb40000, 4);
    cfg_write(devfn, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
    cfg_write(devfn, d->msi_cap + 4, 0xfee00000, 4);
    // The data register sits at +12 because the capability has a 64-bit address; the upper address
    // half at +8 is left alone and decodes as zero.
    cfg_write(devfn, d->msi_cap + 12, 0x4120, 2);
    // 0x21 is the enable bit plus 2 in bits 6-4, a grant of 2^2 = 4 vectors, hence Count=4/4.
    cfg_write(devfn, d->msi_cap + 2, 0x21, 2);
    // Bit 15 of the MSI-X control word is its enable bit.
    cfg_write(devfn, d->msix_cap + 2, 0x8000, 2);
    std::string text = lspci(dump(0, devfn));
    expect_lines(text, {
                           "00:04.0 00ff: 1234:11e8 (rev 02)",
                           "Control: I/O- Mem+ BusMaster+",
                           "Status: Cap+",
                           "Interrupt: pin A",
                           "Region 1: Memory at feb40000 (32-bit, non-prefetchable)",
                           "Capabilities: [58] MSI-X: Enable+ Count=3 Masked-",
                           "Vector table: BAR=1 offset=00000000",
                           "PBA: BAR=1 offset=00000800",
                           "Capabilities: [40] MSI: Enable+ Count=4/4 Maskable+ 64bit+",
                           "Address: 00000000fee00000  Data: 4120",
                       });
    // Capabilities are linked in at the head of the list, so the one added last is decoded first
    // although its offset is higher.
    EXPECT_LT(text.find("[58] MSI-X"), text.find("[40] MSI:")) << "newest capability first";
    remove(d);
    msi_nonbroken = false;
}

TEST_F(PciLspciTest, BarsAndPowerManagement)
{
    const int devfn = PCI_DEVFN(3, 0);
    PCIDevice *d = add_ok(TYPE_TEST_PCI_FN_BARS, devfn);
    cfg_write(devfn, PCI_BASE_ADDRESS_0, 0xfebf1000, 4);
    // Bit 0 marks an I/O BAR and is no part of the address, so 0xc001 decodes as port c000.
    cfg_write(devfn, PCI_BASE_ADDRESS_0 + 4, 0xc001, 4);
    // The low four bits, 0xc, are the type bits of a 64-bit prefetchable BAR. Together with the 8
    // written to the next register, the upper half, the address is 0x800100000.
    cfg_write(devfn, PCI_BASE_ADDRESS_0 + 8, 0x0010000c, 4);
    cfg_write(devfn, PCI_BASE_ADDRESS_0 + 12, 8, 4);
    // Bit 0, the ROM enable, stays clear, which is why the decoder adds [disabled] even with
    // memory decoding on.
    cfg_write(devfn, PCI_ROM_ADDRESS, 0xfeb00000, 4);
    cfg_write(devfn, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_IO, 2);
    std::string text = lspci(dump(0, devfn));
    expect_lines(text, {
                           "Region 0: Memory at febf1000 (32-bit, non-prefetchable)",
                           "Region 1: I/O ports at c000",
                           "Region 2: Memory at 800100000 (64-bit, prefetchable)",
                           "Expansion ROM at feb00000 [disabled]",
                           "Capabilities: [40] Power Management version 3",
                           "Flags: PMEClk- DSI- D1+ D2-",
                           "Status: D0",
                       });
    remove(d);
}

TEST_F(PciLspciTest, BridgeHeaderAndReservation)
{
    const int devfn = PCI_DEVFN(0x1e, 0);
    PCIDevice *b = add_ok(TYPE_TEST_PCI_BRIDGE_FN, devfn);
    // Added after realize, so it must come before the dump for the vendor specific capability to
    // show up.
    ASSERT_EQ(pci_bridge_zuvo_reserve_cap_init(b, 0, PCIResReserve{.bus = 3}, &error_abort), 0);
    // One dword covers four byte registers, lowest first: primary 00, secondary 01, subordinate
    // 01, latency 00.
    cfg_write(devfn, PCI_PRIMARY_BUS, 0x00010100, 4);
    // Base byte 0x20 and limit byte 0x30. The high nibble gives address bits 15-12 and a limit
    // includes its whole 4K block, so the window is 2000-3fff.
    cfg_write(devfn, PCI_IO_BASE, 0x3020, 2);
    // The low half is the base, 0xfe00, and the high half the limit, 0xfe1f. Only their upper 12
    // bits count, in 1 MB steps, so the window ends at fe1fffff.
    cfg_write(devfn, PCI_MEMORY_BASE, 0xfe1ffe00, 4);
    cfg_write(devfn, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_IO, 2);
    std::string text = lspci(dump(0, devfn));
    expect_lines(text, {
                           "00:1e.0 0604: 1b36:0001",
                           "Bus: primary=00, secondary=01, subordinate=01, sec-latency=0",
                           "I/O behind bridge: 2000-3fff",
                           "Memory behind bridge: fe000000-fe1fffff",
                           "Capabilities: [40] Vendor Specific Information: Len=20",
                       });
    remove(b);
}

TEST_F(PciLspciTest, StandardBridgeWithHotplugController)
{
    msi_nonbroken = true;
    const int devfn = PCI_DEVFN(0x1e, 0);
    // Built by hand and not with add_ok, since the chassis number and the reservation are
    // properties that must be set before realize.
    DeviceState *dev = zdev_new(TYPE_PCI_BRIDGE_DEV);
    object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort);
    object_property_set_uint(OBJECT(dev), "chassis_nr", 3, &error_abort);
    object_property_parse(OBJECT(dev), "io-reserve", "4K", &error_abort);
    ASSERT_TRUE(zdev_realize_and_unref(dev, BUS(host->bus), &error_abort));
    cfg_write(devfn, PCI_PRIMARY_BUS, 0x00020200, 4);
    // Only the lower half of the 64-bit BAR is written; the upper half stays zero and the region
    // decodes at fe800000.
    cfg_write(devfn, PCI_BASE_ADDRESS_0, 0xfe800000, 4);
    cfg_write(devfn, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
    std::string text = lspci(dump(0, devfn));
    expect_lines(text, {
                           "00:1e.0 0604: 1b36:0001",
                           "Interrupt: pin A",
                           "Region 0: Memory at fe800000 (64-bit, non-prefetchable)",
                           "Bus: primary=00, secondary=02, subordinate=02",
                           "Capabilities: [40] Hot-plug capable",
                           "Capabilities: [48] Slot ID: 0 slots, First+, chassis 03",
                           "Capabilities: [4c] MSI: Enable- Count=1/1 Maskable+ 64bit+",
                           "Capabilities: [64] Vendor Specific Information: Len=20",
                       });
    object_unparent(OBJECT(dev));
    msi_nonbroken = false;
}

class PcieLspciTest : public PciLspciTest
{
  protected:
    // The inherited SetUp asks for this type when it creates the host, so the tests below get a
    // PCI Express root bus without a SetUp of their own.
    const char *root_bus_type() override { return TYPE_PCIE_BUS; }
};

TEST_F(PcieLspciTest, RootPortAndEndpointWithExtendedCapabilities)
{
    const int port_devfn = PCI_DEVFN(2, 0);
    PCIDevice *port = add_ok(TYPE_TEST_PCIE_ROOT_PORT, port_devfn);
    // Gives the port secondary bus 1. Without it the later dump of bus 1 would not reach the
    // endpoint through the configuration ports.
    cfg_write(port_devfn, PCI_PRIMARY_BUS, 0x00010100, 4);
    std::string text = lspci(dump(0, port_devfn, 4096, port));
    expect_lines(text, {
                           "00:02.0 0604: 1b36:000c",
                           "Capabilities: [40] Express (v2) Root Port (Slot+)",
                           "LnkCap:\tPort #1, Speed 8GT/s, Width x4",
                           "SltCap:\tAttnBtn+ PwrCtrl+ MRL- AttnInd+ PwrInd+ HotPlug+ Surprise+",
                           "Slot #5",
                       });

    DeviceState *dev = zdev_new(TYPE_TEST_PCIE_EP);
    object_property_set_int(OBJECT(dev), "addr", 0, &error_abort);
    // The endpoint goes on the port's secondary bus. The fixture's add cannot do this, as it
    // realizes on the host's root bus.
    ASSERT_TRUE(zdev_realize_and_unref(dev, BUS(&PCI_BRIDGE(port)->sec_bus), &error_abort));
    PCIDevice *ep = PCI_DEVICE(dev);
    // Both capabilities lie at or above 0x100, in the extended space that only the 4096-byte dump
    // covers.
    pcie_dev_ser_num_init(ep, 0x100, 0x0123456789abcdefull);
    pcie_ari_init(ep, 0x140);
    text = lspci(dump(1, 0, 4096, ep));
    expect_lines(text, {
                           "01:00.0 00ff: 1234:11e9",
                           "Capabilities: [40] Express (v2) Endpoint",
                           "DevCap:\tMaxPayload 128 bytes",
                           "FLReset+",
                           "Capabilities: [100 v1] Device Serial Number 01-23-45-67-89-ab-cd-ef",
                           "Capabilities: [140 v1] Alternative Routing-ID Interpretation (ARI)",
                       });
    // The endpoint sits on the port's bus, so it goes first while that bus still exists.
    remove(ep);
    remove(port);
}

// Error reporting as the decoder reads it after each injection: the
// endpoint's status and log, the root port's collected messages.
TEST_F(PcieLspciTest, ErrorReportingAfterEachInjection)
{
    msi_nonbroken = true;
    const int port_devfn = PCI_DEVFN(2, 0);
    PCIDevice *port = add_ok(TYPE_TEST_PCIE_AER_ROOT_PORT, port_devfn);
    cfg_write(port_devfn, PCI_PRIMARY_BUS, 0x00010100, 4);
    DeviceState *dev = zdev_new(TYPE_TEST_PCIE_AER_EP);
    object_property_set_int(OBJECT(dev), "addr", 0, &error_abort);
    ASSERT_TRUE(zdev_realize_and_unref(dev, BUS(&PCI_BRIDGE(port)->sec_bus), &error_abort));
    PCIDevice *ep = PCI_DEVICE(dev);
    // An error message has to pass several gates on its way up. The first is Device Control, where
    // 0xf sets the four reporting enables for correctable, non-fatal, fatal and
    // unsupported-request errors on both devices.
    for (PCIDevice *d : {ep, port}) {
        pci_host_config_write_common(d, d->exp.exp_cap + PCI_EXP_DEVCTL, PCIE_CONFIG_SPACE_SIZE,
                                     0xf, 2);
    }
    // The SERR enable in Bridge Control lets the port forward error messages that arrive from its
    // secondary side.
    pci_host_config_write_common(port, PCI_BRIDGE_CONTROL, PCIE_CONFIG_SPACE_SIZE,
                                 PCI_BRIDGE_CTL_SERR, 2);
    // 7 enables root reporting for all three message classes: correctable, non-fatal and fatal.
    pci_host_config_write_common(port, TEST_PCIE_AER_CAP + PCI_ERR_ROOT_COMMAND,
                                 PCIE_CONFIG_SPACE_SIZE, 7, 4);
    // Clears the endpoint's correctable error mask, so no correctable error is held back there.
    pci_host_config_write_common(ep, TEST_PCIE_AER_CAP + PCI_ERR_COR_MASK, PCIE_CONFIG_SPACE_SIZE,
                                 0, 4);
    // The steps build on each other, as no status is cleared between them: DLP+ from the first
    // step is still expected in the later ones, and the second uncorrectable error is what turns
    // MultUERcvd on. Reordering the entries would change the expected lines. The source 0100 is
    // bus 1, devfn 0.
    struct {
        const char *name;
        uint16_t flags;
        std::initializer_list<const char *> ep_lines, port_lines;
    } const steps[] = {
        {"DLP",
         PCIE_AER_ERR_HEADER_VALID,
         {"UESta:\tDLP+ SDES- TLP-", "First Error Pointer: 04", "HeaderLog: 04030201"},
         {"RootSta: CERcvd- MultCERcvd- UERcvd+ MultUERcvd-", "FirstFatal+ NonFatalMsg- FatalMsg+",
          "ERR_FATAL/NONFATAL: 0100"}},
        {"BAD_TLP",
         0,
         {"CESta:\tRxErr- BadTLP+ BadDLLP-", "UESta:\tDLP+"},
         {"RootSta: CERcvd+ MultCERcvd- UERcvd+",
          "ErrorSrc: ERR_COR: 0100 ERR_FATAL/NONFATAL: 0100"}},
        {"COMP_TIME",
         0,
         {"UESta:\tDLP+ SDES- TLP- FCP- CmpltTO+"},
         {"UERcvd+ MultUERcvd+", "FirstFatal+ NonFatalMsg+ FatalMsg+"}},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        PCIEAERErr err = {};
        bool cor = false;
        ASSERT_EQ(pcie_aer_parse_error_string(step.name, &err.status, &cor), 0);
        // The name alone decides the class: BAD_TLP parses as correctable and gets the flag here,
        // while DLP and COMP_TIME keep just the flags from the table.
        err.flags = (uint16_t)(step.flags | (cor ? PCIE_AER_ERR_IS_CORRECTABLE : 0));
        // Depends on the bus number programmed above; with secondary bus 1 the id is 0x0100.
        err.source_id = pci_requester_id(ep);
        // The log holds the bytes 01 02 03 04 in that order, and the decoder reads them as a
        // little-endian dword, so it prints 04030201. Only the first step marks the header as
        // valid.
        err.header[0] = 0x01020304;
        ASSERT_EQ(pcie_aer_inject_error(ep, &err), 0);
        std::string text = lspci(dump(1, 0, 4096, ep), "-vvvn");
        expect_lines(text, {"Capabilities: [100 v2] Advanced Error Reporting"});
        expect_lines(text, step.ep_lines);
        text = lspci(dump(0, port_devfn, 4096, port), "-vvvn");
        expect_lines(text, step.port_lines);
    }
    remove(ep);
    remove(port);
    msi_nonbroken = false;
}

TEST_F(PcieLspciTest, MailboxControlAndStatus)
{
    msi_nonbroken = true;
    const int devfn = PCI_DEVFN(4, 0);
    PCIDevice *d = add_ok(TYPE_TEST_PCIE_DOE_EP, devfn);
    // Writes one whole dword at an offset within the mailbox capability.
    auto w = [&](uint32_t reg, uint32_t v) {
        pci_host_config_write_common(d, TEST_PCIE_DOE_CAP + reg, PCIE_CONFIG_SPACE_SIZE, v, 4);
    };
    std::string text = lspci(dump(0, devfn, 4096, d), "-vvvn");
    expect_lines(text, {"Capabilities: [148 v1] Data Object Exchange", "DOECap: IntSup+",
                        "DOECtl: IntEn-", "DOESta: Busy- IntSta- Error- ObjectReady-"});
    w(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_INTR_EN);
    // These three writes form one request. The second dword is its length in dwords, 3, which
    // counts the two header dwords as well.
    w(PCI_EXP_DOE_WR_DATA_MBOX, 1);
    w(PCI_EXP_DOE_WR_DATA_MBOX, 3);
    w(PCI_EXP_DOE_WR_DATA_MBOX, 0);
    // The control register is written as a whole, so the interrupt enable is repeated next to GO;
    // leaving it out would turn the interrupt off.
    w(PCI_EXP_DOE_CTRL, PCI_EXP_DOE_CTRL_GO | PCI_EXP_DOE_CTRL_INTR_EN);
    // The response is ready and the interrupt status set (no MSI is enabled
    // to carry it).  This decoder's Error flag follows bit 1, the interrupt
    // status, rather than bit 2, so the error bit is checked in the dword.
    text = lspci(dump(0, devfn, 4096, d), "-vvvn");
    expect_lines(text, {"DOECtl: IntEn+", "DOESta: Busy- IntSta+", "ObjectReady+"});
    auto status = [&] {
        return pci_host_config_read_common(d, TEST_PCIE_DOE_CAP + PCI_EXP_DOE_STATUS,
                                           PCIE_CONFIG_SPACE_SIZE, 4);
    };
    // An exact comparison, so it also proves that neither the busy nor the error bit is set.
    EXPECT_EQ(status(), PCI_EXP_DOE_STATUS_READY | PCI_EXP_DOE_STATUS_INTR);
    // Read past the end after clearing the interrupt status: DOE Error and a new interrupt.
    w(PCI_EXP_DOE_STATUS, PCI_EXP_DOE_STATUS_INTR);
    // The interrupt status must be seen clear here, otherwise IntSta+ further down could be left
    // over from the first response.
    text = lspci(dump(0, devfn, 4096, d), "-vvvn");
    expect_lines(text, {"DOESta: Busy- IntSta-", "ObjectReady+"});
    // Each write to the read mailbox moves on by one dword. The response has three, so the fourth
    // write finds nothing left and raises the error.
    for (int i = 0; i < 4; i++) {
        w(PCI_EXP_DOE_RD_DATA_MBOX, 0);
    }
    text = lspci(dump(0, devfn, 4096, d), "-vvvn");
    expect_lines(text, {"DOESta: Busy- IntSta+", "ObjectReady-"});
    EXPECT_EQ(status(), PCI_EXP_DOE_STATUS_ERROR | PCI_EXP_DOE_STATUS_INTR);
    remove(d);
    msi_nonbroken = false;
}

TEST_F(PcieLspciTest, PhysicalFunctionWithEnabledVfs)
{
    const int devfn = PCI_DEVFN(5, 0);
    DeviceState *dev = zdev_new(TYPE_TEST_PCIE_PF);
    // The VF offset and stride are fixed by properties before realize, which is why add_ok is not
    // used here.
    object_property_set_int(OBJECT(dev), "addr", devfn, &error_abort);
    object_property_set_uint(OBJECT(dev), "vf-offset", 2, &error_abort);
    object_property_set_uint(OBJECT(dev), "vf-stride", 1, &error_abort);
    ASSERT_TRUE(zdev_realize_and_unref(dev, BUS(host->bus), &error_abort));
    PCIDevice *pf = PCI_DEVICE(dev);
    auto w = [&](uint32_t reg, uint32_t v, int len) {
        pci_host_config_write_common(pf, pf->exp.sriov_cap + reg, PCIE_CONFIG_SPACE_SIZE, v, len);
    };
    w(PCI_SRIOV_BAR, 0xfe000000, 4);
    // The number of VFs is written before VF Enable, since the SR-IOV rules do not allow it to
    // change while VFs are enabled.
    w(PCI_SRIOV_NUM_VF, 3, 2);
    // With the function at devfn 0x28, offset 2 and stride 1, the three VFs take devfns 0x2a, 0x2b
    // and 0x2c, that is 05.2 to 05.4.
    w(PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE, 2);
    std::string text = lspci(dump(0, devfn, 4096, pf), "-vvvn");
    // Three of four possible VFs are on. Region 2 decodes at address zero because only the first
    // VF BAR was programmed.
    expect_lines(text, {"Capabilities: [100 v1] Single Root I/O Virtualization (SR-IOV)",
                        "IOVCap:\tMigration- 10BitTagReq- Interrupt Message Number: 000",
                        "IOVCtl:\tEnable+ Migration- Interrupt- MSE+ ARIHierarchy-",
                        "Initial VFs: 4, Total VFs: 4, Number of VFs: 3",
                        "VF offset: 2, stride: 1, Device ID: 11f0",
                        "Supported Page Size: 00000553, System Page Size: 00000001",
                        "Region 0: Memory at fe000000 (32-bit, non-prefetchable)",
                        "Region 2: Memory at 0000000000000000 (64-bit, prefetchable)"});
    remove(pf);
}
