// The fixed answers for what this system lacks: the board's hot-plug
// handler refusing a virtio-based memory device at every step, and the
// virtio-mmio ACPI nodes as the host's ACPI disassembler reads them.
#include "util/osdep.h"
#include "hw/virtio/virtio-stubs.h"
#include "hw/acpi/aml-build.h"
#include "hw/acpi/dsdt-table.h"
#include "hw/acpi/peer-run.h"
#include "hw/core/hotplug.h"
#include "hw/core/zdev.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <string>

// Checks the answers the vhost stubs give when nothing backs them, and the ACPI device nodes that
// virtio_acpi_dsdt_add builds. The node test runs one way: nodes are appended to a scope, the tree
// becomes a table, the table goes to a file, iasl disassembles it, and the resulting text is
// searched one device at a time.
TEST(VirtioStubs, VhostAnswers)
{
    EXPECT_EQ(vhost_get_max_memslots(), UINT32_MAX);
    EXPECT_EQ(vhost_get_free_memslots(), UINT32_MAX);
    Error *err = nullptr;
    EXPECT_FALSE(vhost_user_init(nullptr, nullptr, &err));
    // The refusal is carried by the return value alone; err is still null, so a caller cannot look
    // for a message here.
    EXPECT_EQ(err, nullptr);
    EXPECT_FALSE(vhost_user_has_protocol_feature(nullptr, 0));
    VirtioStatus status = {};
    vhost_user_zmp_status(nullptr, &status);
    EXPECT_EQ(status.vhost_dev, nullptr);
}

TEST(VirtioStubs, MmioNodesDisassemble)
{
    Aml *root = init_aml_allocator();
    Aml *scope = aml_scope("\\_SB");
    virtio_acpi_dsdt_add(scope, 0x0a000000, 0x200, 0x30, 2, 3);
    virtio_acpi_dsdt_add(scope, 0x0b000000, 0x200, 0x40, 7, 0);
    // A count of zero and a count of minus one must both add no node, which the search for VR07
    // confirms at the end.
    virtio_acpi_dsdt_add(scope, 0x0b000000, 0x200, 0x40, 7, -1);
    aml_append(root, scope);
    GArray *table = dsdt_table_of(root);
    peer_write_file("virtio-mmio.dat", table->data, table->len);
    g_array_free(table, true);
    free_aml_allocator();
    PeerResult dis = peer_run({"iasl", "-d", "virtio-mmio.dat"});
    ASSERT_TRUE(dis.ran) << dis.out;
    ASSERT_EQ(dis.status, 0) << dis.out;
    std::vector<uint8_t> dsl = peer_read_file("virtio-mmio.dsl");
    const std::string text(dsl.begin(), dsl.end());
    size_t at = 0;
    // Three slots starting at number 2 give VR02, VR03 and VR04.
    for (unsigned i = 2; i <= 4; i++) {
        SCOPED_TRACE(i);
        char want[256];
        snprintf(want, sizeof(want), "Device (VR%02u)", i);
        size_t dev = text.find(want, at);
        ASSERT_NE(dev, std::string::npos) << want << "\n" << text;
        size_t next = text.find("Device (", dev + 1);
        // For the last device next is npos, and npos - dev is still larger than the rest of the
        // text, so substr runs to its end.
        const std::string node = text.substr(dev, next - dev);
        snprintf(want, sizeof(want), "Name (_UID, 0x%02X)", i);
        EXPECT_NE(node.find(want), std::string::npos) << want << "\n" << node;
        snprintf(want, sizeof(want), "Memory32Fixed (ReadWrite,\n");
        EXPECT_NE(node.find(want), std::string::npos) << node;
        // Slot 3, the second one, must show base 0x0a000200 and interrupt 0x31.
        snprintf(want, sizeof(want), "0x%08X,         // Address Base",
                 0x0a000000 + 0x200 * (i - 2));
        EXPECT_NE(node.find(want), std::string::npos) << want << "\n" << node;
        EXPECT_NE(node.find("0x00000200,         // Address Length"), std::string::npos) << node;
        EXPECT_NE(node.find("Interrupt (ResourceConsumer, Level, ActiveHigh, Exclusive, ,, )"),
                  std::string::npos)
            << node;
        snprintf(want, sizeof(want), "0x%08X,\n", 0x30 + (i - 2));
        EXPECT_NE(node.find(want), std::string::npos) << want << "\n" << node;
        for (const char *w : {"Name (_HID, \"LNRO0005\")", "Name (_CCA, One)"}) {
            EXPECT_NE(node.find(w), std::string::npos) << w << "\n" << node;
        }
        // Searching on from just past this device also requires the nodes to appear in ascending
        // order.
        at = dev + 1;
    }
    // Nothing for no slots.
    for (const char *absent : {"VR01", "VR05", "VR07"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    }
}
