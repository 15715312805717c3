// The AML builder: byte-exact encodings of every constructor as one table,
// the package-length boundaries, range merging, and a DSDT that uses every
// constructor going through the host's ACPI disassembler and compiler.
#include "util/osdep.h"
#include "hw/acpi/aml-build.h"
#include "hw/acpi/acpi-tables.h"
#include "hw/acpi/peer-run.h"
#include "dsdt-table.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;

// Copies the array's bytes out, so the result stays usable after the array is emptied or freed.
// The length is counted in elements, so this holds for arrays of one-byte elements, which is how
// the tests here create theirs.
Bytes bytes_of(const GArray *a)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(a->data);
    return Bytes(p, p + a->len);
}

// The terminating zero is left out, because AML name segments have none. Rows whose encoding does
// end a string with a zero, such as the I2C resource source, add the 0x00 themselves.
Bytes text(const char *s)
{
    return Bytes(s, s + strlen(s));
}

// Joins the parts in the order given. It lets an expected encoding mix raw bytes with readable
// names: cat({{0x5B, 0x01}, text("MTX_"), {0x03}}) gives seven bytes.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes r;
    for (const Bytes &p : parts) {
        r.insert(r.end(), p.begin(), p.end());
    }
    return r;
}

// Gives each test a fresh allocator and a root node to append to. The two calls must stay paired:
// init_aml_allocator stops the process when a list already exists, as the "!alloc_list" row of the
// death test shows, so a test using this fixture must not call it again.
class AmlBuild : public testing::Test
{
  protected:
    void SetUp() override { root = init_aml_allocator(); }
    void TearDown() override { free_aml_allocator(); }
    // The bytes NODE contributes when it is closed into a parent.
    Bytes closed(Aml *node)
    {
        // The root is shared by the whole table, so it is emptied first; otherwise the bytes of
        // earlier rows would stand in front of this node's. Appending is what closes the node: its
        // opcode and package length, where it has them, are then in the root's buffer.
        g_array_set_size(root->buf, 0);
        aml_append(root, node);
        return bytes_of(root->buf);
    }
    // Belongs to the allocator's lifetime: set by SetUp, and not to be used once TearDown has run.
    Aml *root = nullptr;
};

// One row of the encoding table. The node is made by a function and not stored, so it is built
// only when its row is checked, at a time when the fixture's allocator exists. The name is printed
// when the bytes differ.
struct EncodingCase {
    const char *what;
    std::function<Aml *()> make;
    Bytes expected;
};

// Builds the table anew on each call. The expected bytes are written out by hand and not computed
// with the builder's own helpers, so an error in a helper cannot hide by appearing on both sides.
std::vector<EncodingCase> encoding_cases()
{
    // These arrays end with this function, while the rows are run later by the caller. The lambdas
    // that need them therefore capture copies; capturing by reference would leave them reading
    // dead stack memory.
    uint32_t irqs[] = {5, 0x20};
    uint32_t pins[] = {3, 7};
    // Integers take the shortest form that holds the value, low byte first: 1 is a single byte, 2
    // becomes 0A 02, 0x100 becomes 0B 00 01, and 2^32 needs the eight-byte form. The rows on both
    // sides of each switch pin the limits. Other rows depend on this too, since their operands are
    // integers encoded the same way.
    return {
        {"int 0", [] { return aml_int(0); }, {0x00}},
        {"int 1", [] { return aml_int(1); }, {0x01}},
        {"int 2", [] { return aml_int(2); }, {0x0A, 0x02}},
        {"int 0xFF", [] { return aml_int(0xFF); }, {0x0A, 0xFF}},
        {"int 0x100", [] { return aml_int(0x100); }, {0x0B, 0x00, 0x01}},
        {"int 0xFFFF", [] { return aml_int(0xFFFF); }, {0x0B, 0xFF, 0xFF}},
        {"int 0x10000", [] { return aml_int(0x10000); }, {0x0C, 0x00, 0x00, 0x01, 0x00}},
        {"int 0xFFFFFFFF", [] { return aml_int(0xFFFFFFFF); }, {0x0C, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"int 2^32",
         [] { return aml_int(0x100000000ULL); },
         {0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"root multi-name", [] { return aml_name("\\_SB.PCI0.S%02X", 8); },
         cat({{0x5C, 0x2F, 0x03}, text("_SB_PCI0S08_")})},
        {"parent dual-name", [] { return aml_name("^S10.PCNT"); },
         cat({{0x5E, 0x2E}, text("S10_PCNT")})},
        {"lone root", [] { return aml_name("\\"); }, {0x5C, 0x00}},
        {"short segment padded", [] { return aml_name("PCI"); }, text("PCI_")},
        {"string", [] { return aml_string("a%dc", 1); }, {0x0D, 'a', '1', 'c', 0x00}},
        {"name decl eisaid", [] { return aml_name_decl("_HID", aml_eisaid("PNP0B00")); },
         cat({{0x08}, text("_HID"), {0x0C, 0x41, 0xD0, 0x0B, 0x00}})},
        {"eisaid PNP0A06", [] { return aml_eisaid("PNP0A06"); }, {0x0C, 0x41, 0xD0, 0x0A, 0x06}},
        {"arg6", [] { return aml_arg(6); }, {0x6E}},
        {"local7", [] { return aml_local(7); }, {0x67}},
        {"debug", [] { return aml_debug(); }, {0x5B, 0x31}},
        {"return", [] { return aml_return(aml_int(0x0F)); }, {0xA4, 0x0A, 0x0F}},
        {"break", [] { return aml_break(); }, {0xA5}},
        {"store", [] { return aml_store(aml_local(0), aml_arg(1)); }, {0x70, 0x60, 0x69}},
        {"add no target",
         [] { return aml_add(aml_local(0), aml_int(1), nullptr); },
         {0x72, 0x60, 0x01, 0x00}},
        {"subtract",
         [] { return aml_subtract(aml_local(0), aml_int(1), aml_local(1)); },
         {0x74, 0x60, 0x01, 0x61}},
        {"and",
         [] { return aml_and(aml_arg(0), aml_int(2), nullptr); },
         {0x7B, 0x68, 0x0A, 0x02, 0x00}},
        {"or",
         [] { return aml_or(aml_arg(0), aml_int(2), aml_local(2)); },
         {0x7D, 0x68, 0x0A, 0x02, 0x62}},
        {"shiftright",
         [] { return aml_shiftright(aml_arg(0), aml_int(1), nullptr); },
         {0x7A, 0x68, 0x01, 0x00}},
        {"concatenate",
         [] { return aml_concatenate(aml_arg(0), aml_arg(1), aml_local(0)); },
         {0x73, 0x68, 0x69, 0x60}},
        {"shiftleft",
         [] { return aml_shiftleft(aml_arg(0), aml_int(1)); },
         {0x79, 0x68, 0x01, 0x00}},
        {"index", [] { return aml_index(aml_arg(0), aml_int(0)); }, {0x88, 0x68, 0x00, 0x00}},
        {"to integer", [] { return aml_to_integer(aml_arg(0)); }, {0x99, 0x68, 0x00}},
        {"to hexstring", [] { return aml_to_hexstring(aml_arg(0), nullptr); }, {0x98, 0x68, 0x00}},
        {"to buffer", [] { return aml_to_buffer(aml_arg(0), aml_local(0)); }, {0x96, 0x68, 0x60}},
        {"to decimal",
         [] { return aml_to_decimalstring(aml_arg(0), nullptr); },
         {0x97, 0x68, 0x00}},
        {"increment", [] { return aml_increment(aml_local(0)); }, {0x75, 0x60}},
        {"decrement", [] { return aml_decrement(aml_local(0)); }, {0x76, 0x60}},
        {"land", [] { return aml_land(aml_arg(0), aml_arg(1)); }, {0x90, 0x68, 0x69}},
        {"lor", [] { return aml_lor(aml_arg(0), aml_arg(1)); }, {0x91, 0x68, 0x69}},
        {"equal", [] { return aml_equal(aml_arg(0), aml_int(1)); }, {0x93, 0x68, 0x01}},
        {"lless", [] { return aml_lless(aml_arg(0), aml_arg(1)); }, {0x95, 0x68, 0x69}},
        {"lgreater", [] { return aml_lgreater(aml_arg(0), aml_arg(1)); }, {0x94, 0x68, 0x69}},
        {"lgreater equal is lnot lless",
         [] { return aml_lgreater_equal(aml_local(0), aml_local(1)); },
         {0x92, 0x95, 0x60, 0x61}},
        {"lnot", [] { return aml_lnot(aml_arg(0)); }, {0x92, 0x68}},
        {"notify", [] { return aml_notify(aml_name("CPU0"), aml_int(0x80)); },
         cat({{0x86}, text("CPU0"), {0x0A, 0x80}})},
        {"refof", [] { return aml_refof(aml_local(0)); }, {0x71, 0x60}},
        {"derefof", [] { return aml_derefof(aml_local(0)); }, {0x83, 0x60}},
        {"sizeof", [] { return aml_sizeof(aml_arg(0)); }, {0x87, 0x68}},
        {"object type", [] { return aml_object_type(aml_arg(0)); }, {0x8E, 0x68}},
        {"call0", [] { return aml_call0("M0"); }, text("M0__")},
        {"call2", [] { return aml_call2("FOO", aml_arg(0), aml_int(1)); },
         cat({text("FOO_"), {0x68, 0x01}})},
        {"call6",
         [] {
             // A call is just the padded name followed by its operands; no argument count is
             // written. A reader has to know the method's arity from its declaration, so a wrong
             // number of operands would shift the meaning of what follows.
             return aml_call6("M6", aml_int(0), aml_int(1), aml_int(2), aml_arg(0), aml_arg(1),
                              aml_local(0));
         },
         cat({text("M6__"), {0x00, 0x01, 0x0A, 0x02, 0x68, 0x69, 0x60}})},
        {"alias", [] { return aml_alias("PCI0", "PCIA"); }, cat({{0x06}, text("PCI0PCIA")})},
        {"sleep", [] { return aml_sleep(10); }, {0x5B, 0x22, 0x0A, 0x0A}},
        {"mutex", [] { return aml_mutex("MTX", 3); }, cat({{0x5B, 0x01}, text("MTX_"), {0x03}})},
        {"acquire", [] { return aml_acquire(aml_name("MTX"), 0xFFFF); },
         cat({{0x5B, 0x23}, text("MTX_"), {0xFF, 0xFF}})},
        {"release", [] { return aml_release(aml_name("MTX")); }, cat({{0x5B, 0x27}, text("MTX_")})},
        {"scope", [] { return aml_scope("\\_SB"); }, cat({{0x10, 0x06, 0x5C}, text("_SB_")})},
        {"device", [] { return aml_device("RTC"); }, cat({{0x5B, 0x82, 0x05}, text("RTC_")})},
        {"processor", [] { return aml_processor(1, 0xB010, 6, "CP%02X", 1); },
         cat({{0x5B, 0x83, 0x0B}, text("CP01"), {0x01, 0x10, 0xB0, 0x00, 0x00, 0x06}})},
        {"method with body",
         [] {
             // The length byte is known only once the body is complete. Here it is 9: the length
             // byte itself, four name characters, one flags byte and the three bytes of the return
             // statement.
             Aml *m = aml_method("_STA", 0, AML_NOTSERIALIZED);
             aml_append(m, aml_return(aml_int(0x0F)));
             return m;
         },
         cat({{0x14, 0x09}, text("_STA"), {0x00, 0xA4, 0x0A, 0x0F}})},
        {"serialized method flags", [] { return aml_method("M2", 2, AML_SERIALIZED); },
         cat({{0x14, 0x06}, text("M2__"), {0x0A}})},
        {"if", [] { return aml_if(aml_arg(0)); }, {0xA0, 0x02, 0x68}},
        {"else", [] { return aml_else(); }, {0xA1, 0x01}},
        {"while", [] { return aml_while(aml_int(1)); }, {0xA2, 0x02, 0x01}},
        {"package",
         [] {
             // The length byte 5 counts itself, the element count and the three bytes of the two
             // elements, since 1 takes one byte and 2 takes two. The declared count is an argument
             // of its own, apart from the number of elements appended.
             Aml *p = aml_package(2);
             aml_append(p, aml_int(1));
             aml_append(p, aml_int(2));
             return p;
         },
         {0x12, 0x05, 0x02, 0x01, 0x0A, 0x02}},
        {"varpackage", [] { return aml_varpackage(0x100); }, {0x13, 0x04, 0x0B, 0x00, 0x01}},
        {"empty buffer", [] { return aml_buffer(0, nullptr); }, {0x11, 0x02, 0x00}},
        {"zero buffer",
         [] { return aml_buffer(2, nullptr); },
         {0x11, 0x05, 0x0A, 0x02, 0x00, 0x00}},
        {"byte buffer",
         [] {
             // Static, so that the pointer handed to the builder stays valid after the lambda has
             // returned and the node is closed.
             static const uint8_t b[] = {0xDE, 0xAD};
             return aml_buffer(2, b);
         },
         {0x11, 0x05, 0x0A, 0x02, 0xDE, 0xAD}},
        {"empty resource template",
         [] { return aml_resource_template(); },
         {0x11, 0x05, 0x0A, 0x02, 0x79, 0x00}},
        {"unicode",
         [] { return aml_unicode("AB"); },
         {0x11, 0x09, 0x0A, 0x06, 0x41, 0x00, 0x42, 0x00, 0x00, 0x00}},
        {"touuid",
         [] { return aml_touuid("33DB4D5B-1FF7-401C-9657-7441C03DD766"); },
         {0x11, 0x13, 0x0A, 0x10, 0x5B, 0x4D, 0xDB, 0x33, 0xF7, 0x1F,
          0x1C, 0x40, 0x96, 0x57, 0x74, 0x41, 0xC0, 0x3D, 0xD7, 0x66}},
        {"operation region",
         [] { return aml_operation_region("P40C", AML_PCI_CONFIG, aml_int(0x60), 4); },
         cat({{0x5B, 0x80}, text("P40C"), {0x02, 0x0A, 0x60, 0x0A, 0x04}})},
        {"field with units",
         [] {
             // The three settings share one flags byte: 0x01 for byte access, 0x10 for the lock
             // and 0x40 for writing zeros give 0x51. The reserved gap is a zero byte in place of a
             // name, followed by its width of 16 bits.
             Aml *f = aml_field("P40C", AML_BYTE_ACC, AML_LOCK, AML_WRITE_AS_ZEROS);
             aml_append(f, aml_named_field("PRQ0", 8));
             aml_append(f, aml_reserved_field(16));
             return f;
         },
         cat({{0x5B, 0x81, 0x0D}, text("P40C"), {0x51}, text("PRQ0"), {0x08, 0x00, 0x10}})},
        {"named field long length", [] { return aml_named_field("BIG", 0x1234); },
         cat({text("BIG_"), {0x84, 0x23, 0x01}})},
        {"create field",
         [] { return aml_create_field(aml_arg(0), aml_int(8), aml_int(4), "CFLD"); },
         cat({{0x5B, 0x13, 0x68, 0x0A, 0x08, 0x0A, 0x04}, text("CFLD")})},
        {"create dword field", [] { return aml_create_dword_field(aml_arg(0), aml_int(4), "FOO"); },
         cat({{0x8A, 0x68, 0x0A, 0x04}, text("FOO_")})},
        {"create qword field", [] { return aml_create_qword_field(aml_arg(0), aml_int(8), "BAR"); },
         cat({{0x8F, 0x68, 0x0A, 0x08}, text("BAR_")})},
        {"io",
         [] { return aml_io(AML_DECODE16, 0x3F8, 0x3F8, 0, 8); },
         {0x47, 0x01, 0xF8, 0x03, 0xF8, 0x03, 0x00, 0x08}},
        {"irq no flags", [] { return aml_irq_no_flags(4); }, {0x22, 0x10, 0x00}},
        {"irq level low shared",
         [] { return aml_irq(9, AML_LEVEL, AML_ACTIVE_LOW, AML_SHARED); },
         {0x23, 0x00, 0x02, 0x18}},
        {"irq edge high",
         [] { return aml_irq(1, AML_EDGE, AML_ACTIVE_HIGH, AML_EXCLUSIVE); },
         {0x23, 0x02, 0x00, 0x01}},
        {"dma",
         [] { return aml_dma(AML_TYPEB, AML_BUSMASTER, AML_TRANSFER16, 2); },
         {0x2A, 0x04, 0x46}},
        {"memory32 fixed",
         [] { return aml_memory32_fixed(0xFED00000, 0x400, AML_READ_WRITE); },
         {0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xD0, 0xFE, 0x00, 0x04, 0x00, 0x00}},
        {"interrupt two",
         [irqs]() mutable {
             // The lambda is mutable because captured copies are const otherwise, and the
             // interrupt list is passed as a modifiable array. The flags byte adds up to 0x0F from
             // consumer 1, edge 2, active low 4 and shared 8; the length 0x0A is two bytes plus
             // two four-byte numbers.
             return aml_interrupt(AML_CONSUMER, AML_EDGE, AML_ACTIVE_LOW, AML_SHARED, irqs, 2);
         },
         {0x89, 0x0A, 0x00, 0x0F, 0x02, 0x05, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00}},
        {"word bus number",
         [] {
             // The last argument is the window's size and is passed in, not derived from the
             // limits: 0 to 0xFF inclusive is 0x100 buses. The descriptor length 0x0D is three
             // bytes of type and flags plus five two-byte values.
             return aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0, 0, 0xFF, 0,
                                        0x100);
         },
         {0x88, 0x0D, 0x00, 0x02, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00,
          0x01}},
        {"word io",
         [] {
             // Uses the opposite choices to the neighbouring rows, a maximum that is not fixed and
             // subtractive decoding, so that a swapped or ignored flag shows. Granularity 1 and
             // translation 2 are likewise non-zero to prove that each value lands in its own slot.
             return aml_word_io(AML_MIN_FIXED, AML_MAX_NOT_FIXED, AML_SUB_DECODE, AML_ISA_ONLY, 1,
                                0x10, 0x1F, 2, 0x10);
         },
         {0x88, 0x0D, 0x00, 0x01, 0x06, 0x01, 0x01, 0x00, 0x10, 0x00, 0x1F, 0x00, 0x02, 0x00, 0x10,
          0x00}},
        {"dword io",
         [] {
             // The same layout with four-byte values: 3 + 5 * 4 = 23, which is the length 0x17.
             // The size is 0xFFFF - 0xD00 + 1 = 0xF300.
             return aml_dword_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE, 0,
                                 0xD00, 0xFFFF, 0, 0xF300);
         },
         {0x87, 0x17, 0x00, 0x01, 0x0C, 0x03, 0, 0, 0, 0,    0x00, 0x0D, 0,
          0,    0xFF, 0xFF, 0,    0,    0,    0, 0, 0, 0x00, 0xF3, 0,    0}},
        {"dword memory",
         [] {
             // The memory builders take the decode setting first, while the bus and I/O builders
             // above take it third. Keep that in mind when copying a row from one kind to the
             // other.
             return aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_CACHEABLE,
                                     AML_READ_WRITE, 0, 0xA0000, 0xBFFFF, 0, 0x20000);
         },
         {0x87, 0x17, 0x00, 0x00, 0x0C, 0x03, 0, 0, 0, 0,    0x00, 0x00, 0x0A,
          0,    0xFF, 0xFF, 0x0B, 0,    0,    0, 0, 0, 0x00, 0x00, 0x02, 0}},
        {"qword memory",
         [] {
             // Minimum, maximum and size all need more than 32 bits here, so a value cut to four
             // bytes would fail the row. Prefetchable gives 6 in the type flags, and read-only
             // leaves the lowest bit clear.
             return aml_qword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_PREFETCHABLE,
                                     AML_READ_ONLY, 0, 0x100000000ULL, 0x1FFFFFFFFULL, 0,
                                     0x100000000ULL);
         },
         cat({{0x8A, 0x2B, 0x00, 0x00, 0x0C, 0x06},
              {0, 0, 0, 0, 0, 0, 0, 0},
              {0, 0, 0, 0, 1, 0, 0, 0},
              {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0},
              {0, 0, 0, 0, 0, 0, 0, 0},
              {0, 0, 0, 0, 1, 0, 0, 0}})},
        {"gpio interrupt two pins",
         [pins] {
             // The descriptor holds offsets from its own start, so the variable parts must line up
             // with them. The pins begin at 0x17 (23); two pins of two bytes put the name at 0x1B
             // (27); four characters and a zero put the vendor byte at 0x20 (32). The total is 33
             // bytes, and the length field holds 30 because it leaves out the first three.
             static const uint8_t vendor[] = {0xAA};
             return aml_gpio_int(AML_CONSUMER, AML_EDGE, AML_ACTIVE_HIGH, AML_EXCLUSIVE,
                                 AML_PULL_UP, 100, pins, 2, "GPO0", vendor, 1);
         },
         cat({{0x8C, 0x1E, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x64, 0x00,
               0x17, 0x00, 0x00, 0x1B, 0x00, 0x20, 0x00, 0x01, 0x00, 0x03, 0x00, 0x07, 0x00},
              text("GPO0"),
              {0x00, 0xAA}})},
        {"i2c serial bus", [] { return aml_i2c_serial_bus_device(0x50, "\\_SB.I2C0"); },
         cat({{0x8E, 0x19, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0xA0, 0x86,
               0x01, 0x00, 0x50, 0x00},
              text("\\_SB.I2C0"),
              {0x00}})},
        {"error device", [] { return aml_error_device(); },
         cat({{0x5B, 0x82, 0x19},
              text("GEDD"),
              {0x08},
              text("_HID"),
              {0x0D},
              text("PNP0C33"),
              {0x00, 0x08},
              text("_UID"),
              {0x00}})},
    };
}

// Closes one node per row into the emptied root and compares whole byte strings, so missing and
// surplus bytes fail as well. A mismatch does not stop the loop; the remaining rows are still
// checked.
TEST_F(AmlBuild, EveryConstructorEncodesByteExactly)
{
    for (const EncodingCase &c : encoding_cases()) {
        EXPECT_EQ(closed(c.make()), c.expected) << c.what;
    }
}

// The length counts its own bytes, so widening it also raises the value. A body of 62 gives 63,
// the most one byte can hold. A body of 63 needs two bytes and gives 65, written 41 04: the low
// four bits hold 1, the next byte holds 4 * 16, and the top two bits say that one byte follows.
// The rows at 4093 and 4094 and at 2^20 - 4 and 2^20 - 3 sit on the next two switches.
TEST_F(AmlBuild, PackageLengthBoundaries)
{
    // Body size, and the PkgLength bytes that must precede it.
    const struct {
        unsigned body;
        Bytes lead;
    } cases[] = {
        {0, {0x01}},
        {62, {0x3F}},
        {63, {0x41, 0x04}},
        {4093, {0x4F, 0xFF}},
        {4094, {0x81, 0x00, 0x01}},
        {(1u << 20) - 4, {0x8F, 0xFF, 0xFF}},
        {(1u << 20) - 3, {0xC1, 0x00, 0x00, 0x01}},
    };
    for (const auto &c : cases) {
        GArray *a = g_array_new(false, true, 1);
        g_array_set_size(a, c.body);
        build_prepend_package_length(a, c.body, true);
        Bytes got = bytes_of(a);
        // This has to stop the test on a mismatch: the next check takes the first bytes by
        // iterator and would run past the end of a result that is too short.
        ASSERT_EQ(got.size(), c.body + c.lead.size()) << c.body;
        EXPECT_EQ(Bytes(got.begin(), got.begin() + c.lead.size()), c.lead) << c.body;
        g_array_free(a, true);
    }
    // Field units do not count their own length bytes; the width still
    // switches at 63.
    GArray *a = g_array_new(false, true, 1);
    // The array stays empty here: the size argument alone decides the encoding, and no body has to
    // be present. 62 is written as it is, 0x3E.
    build_prepend_package_length(a, 62, false);
    EXPECT_EQ(bytes_of(a), (Bytes{0x3E}));
    // The bytes are put in front of what the array already holds, so the previous result has to go
    // first. 63 would fit in six bits, yet it is written as 4F 03, that is 15 + 3 * 16.
    g_array_set_size(a, 0);
    build_prepend_package_length(a, 63, false);
    EXPECT_EQ(bytes_of(a), (Bytes{0x4F, 0x03}));
    g_array_free(a, true);
}

TEST_F(AmlBuild, SharedEncoders)
{
    GArray *a = g_array_new(false, true, 1);
    // Three bytes are asked for, so the low three are kept, lowest first: 88 77 66. The upper part
    // of the value is dropped without complaint.
    build_append_int_noprefix(a, 0x1122334455667788ULL, 3);
    build_append_padded_str(a, "AB", 4, '\0');
    // Twelve bytes in all: address space, bit width 16, bit offset 0, access size 2, then the
    // address 0x604 as eight bytes, low byte first.
    build_append_gas(a, AML_AS_SYSTEM_IO, 16, 0, 2, 0x604);
    EXPECT_EQ(bytes_of(a), (Bytes{0x88, 0x77, 0x66, 'A', 'B', 0, 0, 0x01, 0x10, 0x00, 0x02, 0x04,
                                  0x06, 0, 0, 0, 0, 0, 0}));
    g_array_set_size(a, 0);
    // Returns where the four value bytes begin, so that a caller can patch them later. With an
    // empty array that is 6: one byte for the name opcode, four for VAL1 and one for the dword
    // prefix. The value itself starts out as zero.
    int off = build_append_named_dword(a, "VAL%d", 1);
    EXPECT_EQ(off, 6);
    EXPECT_EQ(bytes_of(a), cat({{0x08}, text("VAL1"), {0x0C, 0, 0, 0, 0}}));
    g_array_free(a, true);
    EXPECT_EQ(Hex2Byte("A5"), 0xA5);
}

// A plain test without the fixture, because the statement under test sets up the allocator itself.
// It runs in a child process, so neither the allocator nor the abort reaches the parent or the
// next row.
TEST(AmlBuildDeath, PreconditionsStopWithTheirCondition)
{
    // The condition is a regular expression searched for in the child's error output, not a plain
    // string. That is why the parentheses in the strlen rows are escaped. Matching the text of the
    // condition makes sure that the intended check fired and not some other one on the way.
    const struct {
        const char *condition;
        std::function<void()> misuse;
    } cases[] = {
        {"!alloc_list", [] { init_aml_allocator(); }},
        {"len <= 4", [] { aml_name("TOOLONG"); }},
        {"seg_count > 0", [] { aml_name("%s", ""); }},
        {"pos <= 6", [] { aml_arg(7); }},
        {"num <= 7", [] { aml_local(8); }},
        {"arg_count < 8", [] { aml_method("M", 8, AML_NOTSERIALIZED); }},
        {"sync_level & 0xF0", [] { aml_mutex("M", 0x10); }},
        {"irq < 16", [] { aml_irq_no_flags(16); }},
        {"AML_EDGE", [] { aml_irq(1, AML_EDGE, AML_ACTIVE_LOW, AML_EXCLUSIVE); }},
        {"channel < 8", [] { aml_dma(AML_COMPATIBILITY, AML_NOTBUSMASTER, AML_TRANSFER8, 8); }},
        {"irq_count > 0",
         [] { aml_interrupt(AML_CONSUMER, AML_EDGE, AML_ACTIVE_HIGH, AML_EXCLUSIVE, nullptr, 0); }},
        {"strlen\\(str\\) == 7", [] { aml_eisaid("PNP0A0"); }},
        {"strlen\\(uuid\\) == 36", [] { aml_touuid("33DB4D5B"); }},
        {"lo <= 15", [] { aml_touuid("33DB4D5b-1FF7-401C-9657-7441C03DD766"); }},
        {"resource_source_name",
         [] {
             // The pin is valid, which leaves the null source name as the one argument to be
             // refused.
             uint32_t pin = 1;
             aml_gpio_int(AML_CONSUMER, AML_EDGE, AML_ACTIVE_HIGH, AML_EXCLUSIVE, AML_PULL_DEFAULT,
                          0, &pin, 1, nullptr, nullptr, 0);
         }},
    };
    for (const auto &c : cases) {
        EXPECT_DEATH(
            {
                init_aml_allocator();
                c.misuse();
            },
            c.condition)
            << c.condition;
    }
}

// Range limits are inclusive throughout. Two ranges are joined when one starts right after the
// other ends, so 0x1000-0x1FFF and 0x2000-0x2FFF become 0x1000-0x2FFF. A range from 0x2800 is not
// at 0x3000 and is kept as it is.
TEST(CrsRanges, MergeAndFreeRanges)
{
    CrsRangeSet set;
    crs_range_set_init(&set);
    // Adjacent windows become one; an overlapping one stays separate.
    crs_range_insert(set.io_ranges, 0x2000, 0x2FFF);
    // Inserted after the higher range on purpose: the merged result must come out in address order
    // whatever the order of insertion.
    crs_range_insert(set.io_ranges, 0x1000, 0x1FFF);
    crs_range_insert(set.io_ranges, 0x2800, 0x37FF);
    crs_range_merge(set.io_ranges);
    ASSERT_EQ(set.io_ranges->len, 2u);
    // The pointer array stores untyped pointers and is indexed here without a bounds check. The
    // length assertions before its uses are what keep the index valid.
    auto at = [](GPtrArray *a, int i) { return static_cast<CrsRangeEntry *>(a->pdata[i]); };
    EXPECT_EQ(at(set.io_ranges, 0)->base, 0x1000u);
    EXPECT_EQ(at(set.io_ranges, 0)->limit, 0x2FFFu);
    EXPECT_EQ(at(set.io_ranges, 1)->base, 0x2800u);

    // Overlap without adjacency, the case on its own: 0x1800 lies inside the first range, so both
    // entries survive the merge.
    crs_range_insert(set.mem_ranges, 0x1000, 0x1FFF);
    crs_range_insert(set.mem_ranges, 0x1800, 0x27FF);
    crs_range_merge(set.mem_ranges);
    EXPECT_EQ(set.mem_ranges->len, 2u);

    // Free ranges between used ones inside [0, 0xFFFF].
    crs_range_insert(set.mem_64bit_ranges, 0x8000, 0x8FFF);
    // Also out of order, and starting exactly at the lower bound, so no empty range may appear in
    // front of it. The list is replaced in place: used 0-0xFFF and 0x8000-0x8FFF turn into free
    // 0x1000-0x7FFF and 0x9000-0xFFFF.
    crs_range_insert(set.mem_64bit_ranges, 0x0000, 0x0FFF);
    crs_replace_with_free_ranges(set.mem_64bit_ranges, 0, 0xFFFF);
    ASSERT_EQ(set.mem_64bit_ranges->len, 2u);
    EXPECT_EQ(at(set.mem_64bit_ranges, 0)->base, 0x1000u);
    EXPECT_EQ(at(set.mem_64bit_ranges, 0)->limit, 0x7FFFu);
    EXPECT_EQ(at(set.mem_64bit_ranges, 1)->base, 0x9000u);
    EXPECT_EQ(at(set.mem_64bit_ranges, 1)->limit, 0xFFFFu);
    crs_range_set_free(&set);
}

// A DSDT whose body uses every constructor, in shapes an ACPI compiler accepts.
Aml *dsdt_using_everything()
{
    // Children are filled before they are appended to their parent, here and throughout, because
    // appending writes the child's bytes into the parent. Anything added to a child afterwards
    // would not reach the table.
    Aml *sb = aml_scope("\\_SB");

    Aml *fwcf = aml_device("FWCF");
    aml_append(fwcf, aml_name_decl("_HID", aml_string("ZUVO0002")));
    aml_append(fwcf, aml_name_decl("_STA", aml_int(0xB)));
    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, 0x510, 0x510, 0x01, 0x0C));
    aml_append(fwcf, aml_name_decl("_CRS", crs));
    aml_append(sb, fwcf);

    Aml *isa = aml_device("ISA");
    aml_append(isa, aml_name_decl("_HID", aml_eisaid("PNP0A05")));
    // The variable can be reused because the previous template has already been written into its
    // name declaration.
    crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, 0x70, 0x70, 0x01, 0x08));
    aml_append(crs, aml_irq_no_flags(8));
    aml_append(crs, aml_irq(4, AML_LEVEL, AML_ACTIVE_LOW, AML_SHARED));
    aml_append(crs, aml_dma(AML_COMPATIBILITY, AML_NOTBUSMASTER, AML_TRANSFER8, 2));
    aml_append(crs, aml_memory32_fixed(0xFED00000, 0x400, AML_READ_ONLY));
    uint32_t irqs[] = {9, 10};
    aml_append(crs,
               aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_EXCLUSIVE, irqs, 2));
    aml_append(crs, aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0, 0, 0xFF, 0,
                                        0x100));
    // The size must equal maximum - minimum + 1, or the compiler objects to the descriptor: 0x0CF7
    // - 0 + 1 = 0x0CF8. The windows that follow keep the same rule.
    aml_append(crs, aml_word_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE, 0,
                                0x0000, 0x0CF7, 0, 0x0CF8));
    aml_append(crs, aml_dword_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE, 0,
                                 0x0D00, 0xFFFF, 0, 0xF300));
    aml_append(crs, aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_CACHEABLE,
                                     AML_READ_WRITE, 0, 0xA0000, 0xBFFFF, 0, 0x20000));
    aml_append(crs, aml_qword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED, AML_CACHEABLE,
                                     AML_READ_WRITE, 0, 0x100000000ULL, 0x17FFFFFFFULL, 0,
                                     0x80000000ULL));
    uint32_t pins[] = {3};
    aml_append(crs, aml_gpio_int(AML_CONSUMER, AML_EDGE, AML_ACTIVE_HIGH, AML_EXCLUSIVE,
                                 AML_PULL_UP, 0, pins, 1, "GPO0", nullptr, 0));
    // The four-character source name fixes this descriptor's length byte at 0x14, which the
    // round-trip test searches for. A name of another length has to be matched there.
    aml_append(crs, aml_i2c_serial_bus_device(0x50, "I2C0"));
    aml_append(isa, aml_name_decl("_CRS", crs));
    aml_append(sb, isa);

    aml_append(sb, aml_error_device());
    // Named CP00 by the format; the Notify in MTH refers to it by that name.
    aml_append(sb, aml_processor(0, 0xB010, 6, "CP%02X", 0));
    aml_append(sb, aml_mutex("MTX", 0));
    aml_append(sb, aml_operation_region("OPR", AML_SYSTEM_IO, aml_int(0x600), 16));
    Aml *field = aml_field("OPR", AML_BYTE_ACC, AML_NOLOCK, AML_PRESERVE);
    aml_append(field, aml_named_field("FLD0", 8));
    aml_append(field, aml_reserved_field(8));
    aml_append(field, aml_named_field("FLD1", 16));
    aml_append(sb, field);
    aml_append(sb, aml_name_decl("UUID", aml_touuid("33DB4D5B-1FF7-401C-9657-7441C03DD766")));
    aml_append(sb, aml_name_decl("UNIC", aml_unicode("ZUVO")));
    // Sixteen bytes are the least that will do: the qword field created in MTH starts at byte 8
    // and ends with byte 15.
    static const uint8_t raw[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    aml_append(sb, aml_name_decl("BUFF", aml_buffer(sizeof(raw), raw)));
    Aml *pkg = aml_package(2);
    aml_append(pkg, aml_int(0x100000000ULL));
    aml_append(pkg, aml_string("two"));
    aml_append(sb, aml_name_decl("PKG0", pkg));
    // More declared elements than a Package can count, so that the compiler
    // keeps the VarPackage.
    Aml *vpkg = aml_varpackage(0x100);
    aml_append(vpkg, aml_int(7));
    aml_append(sb, aml_name_decl("VPKG", vpkg));
    aml_append(sb, aml_alias("PKG0", "PKGA"));

    // Methods with 0 to 6 arguments, each returning something derived from them.
    for (int n = 0; n <= 6; n++) {
        char name[8];
        snprintf(name, sizeof(name), "M%d", n);
        Aml *m = aml_method(name, n, AML_NOTSERIALIZED);
        // The sum starts as the argument count and is wrapped in one more Add for each argument.
        // For M2 the result is Add(Add(2, Arg0), Arg1); M0 returns the constant 0. Thus each
        // declared argument is used.
        Aml *sum = aml_int(n);
        for (int i = 0; i < n; i++) {
            sum = aml_add(sum, aml_arg(i), nullptr);
        }
        aml_append(m, aml_return(sum));
        aml_append(sb, m);
    }

    // Comes after M0 to M6, since calls carry no argument count and are read by the methods'
    // declarations. Inside, each local is stored to before it is read, an order to keep when
    // statements are added: the test accepts no compiler warnings.
    Aml *m = aml_method("MTH", 2, AML_SERIALIZED);
    aml_append(m, aml_store(aml_call0("M0"), aml_local(0)));
    aml_append(m, aml_store(aml_call1("M1", aml_local(0)), aml_local(0)));
    aml_append(m, aml_store(aml_call2("M2", aml_local(0), aml_int(1)), aml_local(0)));
    aml_append(m, aml_store(aml_call3("M3", aml_local(0), aml_int(1), aml_int(2)), aml_local(0)));
    aml_append(m, aml_store(aml_call4("M4", aml_local(0), aml_int(1), aml_int(2), aml_int(3)),
                            aml_local(0)));
    aml_append(
        m, aml_store(aml_call5("M5", aml_local(0), aml_int(1), aml_int(2), aml_int(3), aml_int(4)),
                     aml_local(0)));
    aml_append(m, aml_store(aml_call6("M6", aml_local(0), aml_int(1), aml_int(2), aml_int(3),
                                      aml_int(4), aml_int(5)),
                            aml_local(0)));
    aml_append(m, aml_subtract(aml_local(0), aml_arg(0), aml_local(1)));
    aml_append(m, aml_and(aml_local(1), aml_int(0xFF), aml_local(1)));
    aml_append(m, aml_or(aml_local(1), aml_int(0x100), aml_local(1)));
    aml_append(m, aml_shiftright(aml_local(1), aml_int(2), aml_local(1)));
    // This builder takes no target operand, so the result is kept by an enclosing Store. Sizeof,
    // ObjectType and ToInteger below are wrapped for the same reason.
    aml_append(m, aml_store(aml_shiftleft(aml_local(1), aml_int(1)), aml_local(1)));
    aml_append(m, aml_increment(aml_local(1)));
    aml_append(m, aml_decrement(aml_local(1)));
    // Index yields a reference to the element, so DerefOf is needed to read the value, here 2^32.
    aml_append(m, aml_store(aml_derefof(aml_index(aml_name("PKG0"), aml_int(0))), aml_local(2)));
    aml_append(m, aml_store(aml_sizeof(aml_name("BUFF")), aml_local(3)));
    aml_append(m, aml_store(aml_object_type(aml_name("PKG0")), aml_local(3)));
    aml_append(m, aml_store(aml_refof(aml_name("BUFF")), aml_local(4)));
    aml_append(m, aml_store(aml_to_integer(aml_arg(1)), aml_local(7)));
    aml_append(m, aml_store(aml_add(aml_local(7), aml_local(2), nullptr), aml_local(7)));
    aml_append(m, aml_store(aml_derefof(aml_local(4)), aml_local(4)));
    aml_append(m, aml_store(aml_local(4), aml_debug()));
    aml_append(m, aml_store(aml_local(7), aml_debug()));
    aml_append(m, aml_to_hexstring(aml_local(1), aml_local(5)));
    aml_append(m, aml_to_decimalstring(aml_local(1), aml_local(5)));
    aml_append(m, aml_to_buffer(aml_local(5), aml_local(6)));
    aml_append(m, aml_concatenate(aml_local(5), aml_string("x"), aml_local(5)));
    // CreateField counts in bits, so this is the low half of byte 1. The dword and qword forms
    // after it count in bytes, 4 and 8. The fields must be created before the stores below can
    // name them.
    aml_append(m, aml_create_field(aml_name("BUFF"), aml_int(8), aml_int(4), "CFLD"));
    aml_append(m, aml_create_dword_field(aml_name("BUFF"), aml_int(4), "DFLD"));
    aml_append(m, aml_create_qword_field(aml_name("BUFF"), aml_int(8), "QFLD"));
    aml_append(m, aml_store(aml_int(1), aml_name("DFLD")));
    aml_append(m, aml_store(aml_name("QFLD"), aml_name("FLD1")));
    aml_append(m, aml_store(aml_name("CFLD"), aml_name("FLD0")));
    aml_append(m, aml_store(aml_local(6), aml_debug()));
    // 0xFFFF means waiting without a time limit, so the result of Acquire can be left unused. The
    // release follows directly, which keeps the pair balanced on both return paths.
    aml_append(m, aml_acquire(aml_name("MTX"), 0xFFFF));
    aml_append(m, aml_release(aml_name("MTX")));
    aml_append(m, aml_sleep(10));
    aml_append(m, aml_notify(aml_name("CP00"), aml_int(0x80)));
    // The local is raised before the break is tested, so the loop ends either at 5 or when the
    // value is no longer below 10.
    Aml *loop = aml_while(aml_lless(aml_local(1), aml_int(10)));
    aml_append(loop, aml_increment(aml_local(1)));
    Aml *brk = aml_if(aml_land(aml_equal(aml_local(1), aml_int(5)),
                               aml_lnot(aml_lgreater(aml_local(1), aml_int(6)))));
    aml_append(brk, aml_break());
    aml_append(loop, brk);
    aml_append(m, loop);
    Aml *cond = aml_if(aml_lor(aml_lgreater_equal(aml_local(1), aml_int(3)), aml_arg(1)));
    aml_append(cond, aml_return(aml_local(1)));
    aml_append(m, cond);
    // Else has to follow its If directly, with nothing appended between them. Both branches return
    // a value, so no path leaves the method without one.
    Aml *other = aml_else();
    aml_append(other, aml_return(aml_local(3)));
    aml_append(m, other);
    aml_append(sb, m);
    return sb;
}

// Checks the encodings against an independent reader: the table is disassembled, the text compiled
// again, and the two binaries compared byte for byte.
TEST_F(AmlBuild, DsdtUsingEveryConstructorRoundTripsThroughIasl)
{
    aml_append(root, dsdt_using_everything());
    GArray *table = dsdt_table_of(root);
    peer_write_file("dsdt.dat", table->data, table->len);

    // Legacy ASL output: the ASL+ operators would be compiled back into
    // different (equivalent) opcodes.
    PeerResult dis = peer_run({"iasl", "-dl", "dsdt.dat"});
    ASSERT_TRUE(dis.ran) << dis.out;
    ASSERT_EQ(dis.status, 0) << dis.out;
    // A successful exit status is not taken as proof; the tool's messages are searched as well.
    EXPECT_EQ(dis.out.find("Error"), std::string::npos) << dis.out;

    // Processor() is legacy since ACPI 6.0; the compiler's one warning for that
    // keyword (3168) is the only one allowed.
    PeerResult comp = peer_run({"iasl", "-oa", "-vw", "3168", "-p", "recompiled", "dsdt.dsl"});
    ASSERT_EQ(comp.status, 0) << comp.out;
    // The leading space matters: without it, a line reporting 10 errors would match too.
    EXPECT_NE(comp.out.find(" 0 Errors, 0 Warnings"), std::string::npos) << comp.out;

    // Without its optimisations, the compiler encodes the disassembled text
    // exactly as we did.
    Bytes ours = bytes_of(table);
    Bytes theirs = peer_read_file("recompiled.aml");
    // The first 36 bytes are the ACPI table header. A result no longer than that would leave
    // nothing to compare.
    ASSERT_GT(theirs.size(), 36u);
    ASSERT_EQ(theirs.size(), ours.size());
    // The compiler writes its newer I2C descriptor revision (2) for what it
    // read as our revision 1; that byte alone may differ.
    static const uint8_t i2c_head[] = {0x8E, 0x14, 0x00, 0x01, 0x00, 0x01};
    // The search finds the descriptor by its type, its length 0x14 and the bytes that follow. The
    // revision is the fourth byte, hence the offset of 3 below.
    auto i2c = std::search(ours.begin(), ours.end(), std::begin(i2c_head), std::end(i2c_head));
    ASSERT_NE(i2c, ours.end());
    size_t i2c_revision = i2c - ours.begin() + 3;
    EXPECT_EQ(theirs[i2c_revision], 2);
    // Once checked, the byte is set to ours, so that the comparison below needs no exception for
    // it.
    theirs[i2c_revision] = ours[i2c_revision];
    // Starts after the header, whose checksum and compiler identification depend on the tool that
    // wrote the table. Reaching the full size means that no difference was found; otherwise the
    // value is the offset to look up in the disassembly.
    size_t first_difference = 36;
    while (first_difference < ours.size() && first_difference < theirs.size() &&
           ours[first_difference] == theirs[first_difference]) {
        first_difference++;
    }
    EXPECT_EQ(first_difference, ours.size())
        << "compiled AML differs from ours at offset " << first_difference;
    g_array_free(table, true);
}

} // namespace
