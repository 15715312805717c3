// SCSI command and sense utilities: CDB fields by group, sense formats and
// their conversion, the errno and host-status mappings, command names and
// the Block Limits page, with sg3-utils' sense decoder as the peer.
#include "scsi-fixture.h"

#include "scsi/pr-manager.h"
#include "scsi/utils.h"

namespace
{
// Builds 18 bytes of current sense in fixed format. The tests compare it whole with what the
// product code writes, so the bytes left at zero here are expectations too: a stray value in a
// reserved byte fails the comparison.
Bytes fixed_sense(uint8_t key, uint8_t asc, uint8_t ascq)
{
    Bytes b(18, 0);
    b[0] = 0x70;
    b[2] = key;
    // The additional length counts the bytes that follow byte 7: 18 - 8 = 10.
    b[7] = 10;
    b[12] = asc;
    b[13] = ascq;
    return b;
}

TEST(ScsiUtils, ConvertSense)
{
    // Larger than either sense form built below, and filled with 0xaa, so that a write past the
    // returned length shows up.
    uint8_t out[32];
    // Empty input: NO SENSE in the asked format, limited to the length.
    memset(out, 0xaa, sizeof(out));
    EXPECT_EQ(scsi_convert_sense(nullptr, 0, out, 14, true), 14);
    Bytes want(14, 0);
    want[0] = 0x70;
    // The length byte stays 10 although the result is cut to 14 bytes: it describes the full
    // 18-byte form, not what fitted.
    want[7] = 10;
    EXPECT_EQ(Bytes(out, out + 14), want);
    EXPECT_EQ(out[14], 0xaa);
    memset(out, 0xaa, sizeof(out));
    // With room for 32 bytes the result is still 8, the size of a descriptor header without
    // descriptors. The return value is the number of bytes written, not the space offered.
    EXPECT_EQ(scsi_convert_sense(nullptr, 0, out, 32, false), 8);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x72, 0, 0, 0, 0, 0, 0, 0}));

    // Fixed to descriptor and back.
    Bytes in = fixed_sense(5, 0x24, 0);
    EXPECT_EQ(scsi_convert_sense(in.data(), 18, out, 32, false), 8);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x72, 0x05, 0x24, 0, 0, 0, 0, 0}));
    // A copy is needed because the next call writes to out, which would otherwise be its input as
    // well.
    Bytes desc(out, out + 8);
    EXPECT_EQ(scsi_convert_sense(desc.data(), 8, out, 32, true), 18);
    EXPECT_EQ(Bytes(out, out + 18), in);
    // The same format is copied as it is, up to the length.
    in[15] = 0x77;
    // Byte 15 lies outside key, ASC and ASCQ, so a buffer rebuilt from the parsed codes would lose
    // the 0x77. Finding it in the output proves a plain copy, and the limit of 16 makes it the
    // last byte copied.
    EXPECT_EQ(scsi_convert_sense(in.data(), 18, out, 16, true), 16);
    EXPECT_EQ(out[15], 0x77);
}

TEST(ScsiUtils, ParseSenseLengths)
{
    Bytes f = fixed_sense(5, 0x24, 0);
    // The length is kept apart from the buffer so that the same bytes can be offered cut short. In
    // fixed format the ASCQ is at index 13, so 14 bytes are enough and 13 give IO ERROR. In
    // descriptor format it is at index 3, so 4 bytes are enough and 3 are not.
    struct Case {
        Bytes buf;
        int len;
        SCSISense want;
    } cases[] = {
        {f, 18, {5, 0x24, 0}},
        {f, 14, {5, 0x24, 0}},
        {f, 13, sense_code_IO_ERROR},
        {{0x72, 6, 0x29, 2}, 4, {6, 0x29, 2}},
        {{0x73, 6, 0x29, 2}, 4, {6, 0x29, 2}},
        {{0x72, 6, 0x29}, 3, sense_code_IO_ERROR},
    };
    for (const Case &c : cases) {
        SCSISense s = scsi_parse_sense_buf(c.buf.data(), c.len);
        EXPECT_EQ(sense_str(s), sense_str(c.want)) << "len " << c.len;
    }
    // The key is the whole byte 2 of a fixed buffer.
    f[2] = 0x25;
    // The result is 0x25, not 0x25 & 0xf = 5: the upper bits of the byte are not masked off, so a
    // caller that compares keys sees them too.
    EXPECT_EQ(scsi_parse_sense_buf(f.data(), 18).key, 0x25);
}

TEST(ScsiUtils, CdbLengthXferLbaByGroup)
{
    for (int op = 0; op < 256; op++) {
        uint8_t cdb[16] = {(uint8_t)op};
        int want;
        // Groups 6 and 7 have no entry in the table below. This branch also keeps op >> 5 at 5 or
        // less, inside the array.
        if (op > 0xbf) {
            want = -1;
        } else {
            // The top three bits of the opcode select the length: 0x28 >> 5 = 1 gives 10 bytes,
            // 0x88 >> 5 = 4 gives 16, 0xa8 >> 5 = 5 gives 12. Group 3 has no fixed length.
            static const int by_group[] = {6, 10, 10, -1, 16, 12};
            want = by_group[op >> 5];
        }
        EXPECT_EQ(scsi_cdb_length(cdb), want) << "opcode " << op;
    }
    uint8_t c7f[16] = {0x7f}, cc0[16] = {0xc0};
    EXPECT_EQ(scsi_cdb_length(c7f), -1);
    EXPECT_EQ(scsi_cdb_length(cc0), -1);

    uint8_t r6[16] = {READ_6, 0x1f, 0x12, 0x34, 0};
    // A length byte of 0 in a 6-byte CDB means 256 blocks for a data command. scsi_cdb_xfer
    // returns the raw byte, while scsi_data_cdb_xfer applies that rule.
    EXPECT_EQ(scsi_cdb_xfer(r6), 0u);
    EXPECT_EQ(scsi_data_cdb_xfer(r6), 256u);
    r6[4] = 9;
    EXPECT_EQ(scsi_data_cdb_xfer(r6), 9u);
    SCSICommand cmd;
    memcpy(cmd.buf, r6, 16);
    // The address is the low 5 bits of byte 1 followed by bytes 2 and 3: 0x1f, 0x12, 0x34.
    EXPECT_EQ(scsi_cmd_lba(&cmd), 0x1f1234u);
    cmd.buf[1] = 0xff; // only the low 21 bits
    EXPECT_EQ(scsi_cmd_lba(&cmd), 0x1f1234u);

    // The address is in bytes 2 to 5 and the length in bytes 7 and 8, so 0x01, 0x02 reads as
    // 0x102. Distinct byte values expose a wrong offset or byte order.
    uint8_t r10[16] = {READ_10, 0, 0x11, 0x22, 0x33, 0x44, 0, 0x01, 0x02};
    EXPECT_EQ(scsi_cdb_xfer(r10), 0x102u);
    EXPECT_EQ(scsi_data_cdb_xfer(r10), 0x102u);
    memcpy(cmd.buf, r10, 16);
    EXPECT_EQ(scsi_cmd_lba(&cmd), 0x11223344u);

    // Here the address takes the eight bytes 2 to 9 and the length bytes 10 to 13.
    uint8_t r16[16] = {READ_16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xa, 0xb, 0xc, 0xd};
    EXPECT_EQ(scsi_cdb_xfer(r16), 0x0a0b0c0du);
    memcpy(cmd.buf, r16, 16);
    EXPECT_EQ(scsi_cmd_lba(&cmd), 0x0102030405060708ull);

    // The length is the four bytes 6 to 9: 0, 0, 1, 0 is 256.
    uint8_t r12[16] = {READ_12, 0, 9, 8, 7, 6, 0, 0, 1, 0};
    EXPECT_EQ(scsi_cdb_xfer(r12), 256u);
    memcpy(cmd.buf, r12, 16);
    EXPECT_EQ(scsi_cmd_lba(&cmd), 0x09080706u);

    // Opcodes without a known layout do not all answer alike: 0x7e (group 3) and 0xc0 (group 6)
    // give all ones as the length, while 0xff (group 7) gives 0.
    uint8_t g3[16] = {0x7e}, ff[16] = {0xff};
    EXPECT_EQ(scsi_cdb_xfer(g3), 0xffffffffu);
    EXPECT_EQ(scsi_cdb_xfer(cc0), 0xffffffffu);
    EXPECT_EQ(scsi_cdb_xfer(ff), 0u);
    memcpy(cmd.buf, g3, 16);
    EXPECT_EQ(scsi_cmd_lba(&cmd), UINT64_MAX);
}

TEST(ScsiUtils, SenseToErrnoAndRecoverable)
{
    // The errno and the recoverable flag are separate results, and one does not follow from the
    // other: 5/0x21/4 and 2/4/0 both map to EIO, but the first is recoverable and the second is
    // not.
    struct Case {
        SCSISense s;
        int err;
        bool recoverable;
    } cases[] = {
        {{0, 0, 0}, EAGAIN, true},
        {{1, 0x17, 1}, EAGAIN, true},
        {{6, 0x29, 0}, EAGAIN, true},
        {{0xb, 0x47, 0}, ECANCELED, true},
        {{5, 0x25, 0}, ENOTSUP, false},
        {{5, 0x24, 0}, EINVAL, true},
        {{5, 0x20, 0}, EINVAL, true},
        {{5, 0x1a, 0}, EINVAL, true},
        {{5, 0x26, 0}, EINVAL, true},
        {{5, 0x21, 0}, ENOSPC, false},
        {{7, 0x27, 7}, ENOSPC, false},
        {{2, 0x3a, 0}, ENOMEDIUM, false},
        {{2, 0x3a, 1}, ENOMEDIUM, false},
        {{2, 0x3a, 2}, ENOMEDIUM, false},
        {{7, 0x27, 0}, EACCES, false},
        {{2, 4, 1}, EINPROGRESS, true},
        {{2, 4, 2}, ENOTCONN, true},
        {{5, 0x21, 4}, EIO, true},
        {{5, 0x55, 0xe}, EIO, true},
        {{2, 4, 0}, EIO, false},
        {{3, 0x11, 0}, EIO, false},
        {{4, 0x44, 0}, EIO, false},
    };
    for (const Case &c : cases) {
        // Each triple is checked directly and then again from a fixed buffer, so the parser and
        // the mapping have to agree.
        EXPECT_EQ(scsi_sense_to_errno(c.s.key, c.s.asc, c.s.ascq), c.err) << sense_str(c.s);
        Bytes f = fixed_sense(c.s.key, c.s.asc, c.s.ascq);
        EXPECT_EQ(scsi_sense_buf_to_errno(f.data(), f.size()), c.err) << sense_str(c.s);
        EXPECT_EQ(scsi_sense_buf_is_guest_recoverable(f.data(), f.size()), c.recoverable)
            << sense_str(c.s);
    }
    // No sense at all differs from sense that is too short: the empty buffer gives EIO and is not
    // recoverable, the 13-byte one below gives ECANCELED and is.
    EXPECT_EQ(scsi_sense_buf_to_errno(nullptr, 0), EIO);
    EXPECT_FALSE(scsi_sense_buf_is_guest_recoverable(nullptr, 0));
    // Too short to parse: IO ERROR, an aborted command, which is recoverable.
    Bytes shortf(13, 0);
    shortf[0] = 0x70;
    EXPECT_TRUE(scsi_sense_buf_is_guest_recoverable(shortf.data(), shortf.size()));
    EXPECT_EQ(scsi_sense_buf_to_errno(shortf.data(), shortf.size()), ECANCELED);
}

TEST(ScsiUtils, SenseFromErrno)
{
    // The rows that expect 0x77 in the sense are those whose status carries none: the function has
    // to leave the caller's structure alone there.
    struct Case {
        int err;
        int status;
        SCSISense sense;
    } cases[] = {
        {0, GOOD, {0x77, 0x77, 0x77}},
        {EDOM, TASK_SET_FULL, {0x77, 0x77, 0x77}},
        {ENOMEDIUM, CHECK_CONDITION, sense_code_NO_MEDIUM},
        {ENODEV, CHECK_CONDITION, sense_code_NO_MEDIUM},
        {ENOMEM, CHECK_CONDITION, sense_code_TARGET_FAILURE},
        {EINVAL, CHECK_CONDITION, sense_code_INVALID_FIELD},
        {ENOSPC, CHECK_CONDITION, sense_code_SPACE_ALLOC_FAILED},
        {EIO, CHECK_CONDITION, sense_code_IO_ERROR},
        {EPERM, CHECK_CONDITION, sense_code_IO_ERROR},
    };
    for (const Case &c : cases) {
        // Refilled for each row, so that a sense left from the previous row cannot pass for a
        // fresh one.
        SCSISense s = {0x77, 0x77, 0x77};
        EXPECT_EQ(scsi_sense_from_errno(c.err, &s), c.status) << c.err;
        EXPECT_EQ(sense_str(s), sense_str(c.sense)) << c.err;
    }
    // The way back names the medium, not the device.
    EXPECT_EQ(scsi_sense_to_errno(2, 0x3a, 0), ENOMEDIUM);
}

// Every host status, from a table written independently of the product's.
TEST(ScsiUtils, SenseFromEveryHostStatus)
{
    // With has_sense false the sense field is ignored and the 0x77 marker has to survive. The rows
    // with a bare number as host status expect GOOD without sense, as SCSI_HOST_ERROR and
    // SCSI_HOST__MAX do.
    struct Row {
        int host;
        int status;
        bool has_sense;
        SCSISense sense;
    };
    const Row rows[] = {
        {SCSI_HOST_OK, GOOD, false, {}},
        {SCSI_HOST_NO_LUN, CHECK_CONDITION, true, {0xb, 0x05, 0}},
        {SCSI_HOST_BUSY, BUSY, false, {}},
        {SCSI_HOST_TIME_OUT, CHECK_CONDITION, true, {0xb, 0x2e, 2}},
        {SCSI_HOST_BAD_RESPONSE, CHECK_CONDITION, true, {0xb, 0x08, 0}},
        {SCSI_HOST_ABORTED, CHECK_CONDITION, true, {0xb, 0x2f, 2}},
        {6, GOOD, false, {}},
        {SCSI_HOST_ERROR, GOOD, false, {}},
        {SCSI_HOST_RESET, CHECK_CONDITION, true, {6, 0x29, 0}},
        {9, GOOD, false, {}},
        {13, GOOD, false, {}},
        {SCSI_HOST_TRANSPORT_DISRUPTED, CHECK_CONDITION, true, {0xb, 0x29, 7}},
        {15, GOOD, false, {}},
        {SCSI_HOST_TARGET_FAILURE, CHECK_CONDITION, true, {4, 0x44, 0}},
        {SCSI_HOST_RESERVATION_ERROR, RESERVATION_CONFLICT, false, {}},
        {SCSI_HOST_ALLOCATION_FAILURE, CHECK_CONDITION, true, {7, 0x27, 7}},
        {SCSI_HOST_MEDIUM_ERROR, CHECK_CONDITION, true, {3, 0x11, 0}},
        {SCSI_HOST__MAX, GOOD, false, {}},
        {255, GOOD, false, {}},
    };
    for (const Row &r : rows) {
        SCSISense s = {0x77, 0x77, 0x77};
        EXPECT_EQ(scsi_sense_from_host_status((uint8_t)r.host, &s), r.status) << r.host;
        // Picks the expectation: the row's own triple, or the untouched marker.
        SCSISense want = r.has_sense ? r.sense : SCSISense{0x77, 0x77, 0x77};
        EXPECT_EQ(sense_str(s), sense_str(want)) << r.host;
    }
}

TEST(ScsiUtils, BuildSenseFormats)
{
    uint8_t buf[18];
    // The 0xee fill shows whether the reserved bytes are really written as zero and where the
    // output stops.
    memset(buf, 0xee, sizeof(buf));
    EXPECT_EQ(scsi_build_sense_buf(buf, 18, sense_code_LBA_OUT_OF_RANGE, true), 18);
    EXPECT_EQ(Bytes(buf, buf + 18), fixed_sense(5, 0x21, 0));
    memset(buf, 0xee, sizeof(buf));
    EXPECT_EQ(scsi_build_sense_buf(buf, 5, sense_code_LBA_OUT_OF_RANGE, false), 5);
    // A limit of 5 cuts the 8-byte header after its first reserved byte; the sixth byte keeps the
    // fill.
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0x72, 5, 0x21, 0, 0, 0xee}));
}

TEST(ScsiUtils, CommandNames)
{
    // Counts the opcodes below 0xc0 whose name is not the placeholder. The total is pinned, so
    // adding or removing a name means changing 106 too.
    int named = 0;
    for (int op = 0; op < 0xc0; op++) {
        named += strcmp(scsi_command_name((uint8_t)op), "*UNKNOWN*") != 0;
    }
    EXPECT_EQ(named, 106);
    EXPECT_STREQ(scsi_command_name(0x00), "TEST_UNIT_READY");
    EXPECT_STREQ(scsi_command_name(0x02), "*UNKNOWN*");
    EXPECT_STREQ(scsi_command_name(0x07), "REASSIGN_BLOCKS/INITIALIZE ELEMENT STATUS");
    EXPECT_STREQ(scsi_command_name(0xa6), "EXCHANGE MEDIUM");
    EXPECT_STREQ(scsi_command_name(0xbf), "SEND_DVD_STRUCTURE");
    EXPECT_STREQ(scsi_command_name(0xc0), "*UNKNOWN*");
    EXPECT_STREQ(scsi_command_name(0xff), "*UNKNOWN*");
}

TEST(ScsiUtils, BlockLimitsBody)
{
    // Four bytes more than the body, to catch a write past its end.
    uint8_t out[0x3c + 4];
    memset(out, 0xee, sizeof(out));
    SCSIBlockLimits bl;
    bl.wsnz = true;
    // Both 300 and 5000 exceed the maximum of 256 set below, so both have to come out as 256.
    bl.min_io_size = 300;
    bl.max_unmap_descr = 255;
    bl.opt_io_size = 5000;
    bl.max_unmap_sectors = 0x12345678;
    bl.unmap_sectors = 8;
    bl.max_io_sectors = 256;
    EXPECT_EQ(scsi_emulate_block_limits(out, &bl), 0x3c);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(scsi_be16(&out[2]), 256); // limited to the maximum transfer
    EXPECT_EQ(scsi_be32(&out[4]), 256u);
    EXPECT_EQ(scsi_be32(&out[8]), 256u);
    EXPECT_EQ(scsi_be32(&out[16]), 0x12345678u);
    EXPECT_EQ(scsi_be32(&out[20]), 255u);
    EXPECT_EQ(scsi_be32(&out[24]), 8u);
    // This field has to be written as 0, not left at the 0xee fill.
    EXPECT_EQ(scsi_be32(&out[32]), 0u);
    EXPECT_EQ(scsi_be32(&out[36]), 256u);
    EXPECT_EQ(out[0x3c], 0xee);
    // Without a maximum the optimal values stand.
    bl.max_io_sectors = 0;
    scsi_emulate_block_limits(out, &bl);
    EXPECT_EQ(scsi_be16(&out[2]), 300);
    EXPECT_EQ(scsi_be32(&out[8]), 5000u);
}

TEST(ScsiUtils, NoPersistentReservationManager)
{
    Error *err = nullptr;
    EXPECT_EQ(pr_manager_lookup("pr0", &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "No persistent reservation manager with id 'pr0'");
    // The lookup hands the error object to the caller, which has to free it.
    error_free(err);
}

// Every named sense constant in both formats as sg_decode_sense reads it:
// the same key and additional-sense text either way, and the key name it
// gives for the key byte.
TEST(ScsiUtils, SenseDecodedBySg3Utils)
{
    if (!scsi_test_have("sg_decode_sense")) {
        // Without the tool the test returns early and passes, having checked nothing.
        return;
    }
    // Indexed by the sense key, 0 to 0xb. A named constant with a higher key would read past the
    // end, so the table has to grow with it.
    static const char *const key_names[] = {
        "No Sense",    "Recovered Error", "Not Ready", "Medium Error", "Hardware Error",
        "Illegal Request", "Unit Attention", "Data Protect", "Blank Check", "Vendor specific",
        "Copy Aborted", "Aborted Command"};
    for (size_t i = 0; i < scsi_sense_names_count; i++) {
        SCSISense s = *scsi_sense_names[i].sense;
        uint8_t buf[18];
        int n = scsi_build_sense_buf(buf, sizeof(buf), s, true);
        std::string fixed = scsi_test_decode_sense(Bytes(buf, buf + n));
        n = scsi_build_sense_buf(buf, sizeof(buf), s, false);
        std::string desc = scsi_test_decode_sense(Bytes(buf, buf + n));
        const char *name = scsi_sense_names[i].name;
        EXPECT_NE(fixed.find("Fixed format"), std::string::npos) << name << fixed;
        EXPECT_NE(desc.find("Descriptor format"), std::string::npos) << name << desc;
        EXPECT_NE(fixed.find(std::string("Sense key: ") + key_names[s.key]), std::string::npos)
            << name << ": " << fixed;
        // Cuts out the additional-sense line so that the two formats can be compared without their
        // differing headers. If no newline follows, the count is still large enough for substr to
        // take the rest of the text.
        auto line = [](const std::string &t) {
            size_t p = t.find("Additional sense: ");
            return p == std::string::npos ? std::string("(none)") : t.substr(p, t.find('\n', p) - p);
        };
        EXPECT_EQ(line(fixed), line(desc)) << name;
        // A triple with ASC and ASCQ both 0 names no additional sense, so there is no text to look
        // for. For the others, a raw "ASC=" in the line means the decoder did not know the code.
        if (s.asc || s.ascq) {
            EXPECT_EQ(line(fixed).find("ASC="), std::string::npos)
                << name << " is not a known code: " << fixed;
        }
    }
    // These two compare the decoder's wording with literal text, independently of the names table
    // above.
    std::string t = scsi_test_decode_sense(fixed_sense(5, 0x25, 0));
    EXPECT_NE(t.find("Logical unit not supported"), std::string::npos) << t;
    t = scsi_test_decode_sense(fixed_sense(6, 0x29, 2));
    EXPECT_NE(t.find("SCSI bus reset occurred"), std::string::npos) << t;
}
} // namespace
