// The AML byte-code builder: node constructors with their encodings, the
// closing rules applied by aml_append, the shared integer/name/GAS encoders
// and the host-bridge range helpers.  Misuse is a programming error and
// stops on an assertion; nothing here sees guest or user input.
#include "util/osdep.h"
#include "hw/acpi/aml-build.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/pci/pci_bridge.h"

static GPtrArray *alloc_list;

static Aml *aml_alloc(void)
{
    Aml *var = g_new0(Aml, 1);
    assert(alloc_list);
    g_ptr_array_add(alloc_list, var);
    var->block_flags = AML_NO_OPCODE;
    var->buf = g_array_new(false, false, 1);
    return var;
}

static Aml *aml_opcode(uint8_t op)
{
    Aml *var = aml_alloc();
    var->op = op;
    var->block_flags = AML_OPCODE;
    return var;
}

static Aml *aml_bundle(uint8_t op, AmlBlockFlags flags)
{
    Aml *var = aml_alloc();
    var->op = op;
    var->block_flags = flags;
    return var;
}

static void aml_free(gpointer data, gpointer)
{
    Aml *var = static_cast<Aml *>(data);
    g_array_free(var->buf, true);
    g_free(var);
}

Aml *init_aml_allocator(void)
{
    assert(!alloc_list);
    alloc_list = g_ptr_array_new();
    return aml_alloc();
}

void free_aml_allocator(void)
{
    g_ptr_array_foreach(alloc_list, aml_free, nullptr);
    g_ptr_array_free(alloc_list, true);
    alloc_list = nullptr;
}

// ---- low-level encoders ----

static void build_append_byte(GArray *array, uint8_t val)
{
    g_array_append_val(array, val);
}

static void build_append_array(GArray *array, GArray *val)
{
    g_array_append_vals(array, val->data, val->len);
}

static void build_prepend_byte(GArray *array, uint8_t val)
{
    g_array_prepend_val(array, val);
}

void build_append_int_noprefix(GArray *table, uint64_t value, int size)
{
    for (int i = 0; i < size; ++i) {
        build_append_byte(table, value & 0xFF);
        value >>= 8;
    }
}

void build_append_int(GArray *table, uint64_t value)
{
    if (value == 0x00) {
        build_append_byte(table, 0x00); // ZeroOp
    } else if (value == 0x01) {
        build_append_byte(table, 0x01); // OneOp
    } else if (value <= 0xFF) {
        build_append_byte(table, 0x0A); // BytePrefix
        build_append_int_noprefix(table, value, 1);
    } else if (value <= 0xFFFF) {
        build_append_byte(table, 0x0B); // WordPrefix
        build_append_int_noprefix(table, value, 2);
    } else if (value <= 0xFFFFFFFF) {
        build_append_byte(table, 0x0C); // DWordPrefix
        build_append_int_noprefix(table, value, 4);
    } else {
        build_append_byte(table, 0x0E); // QWordPrefix
        build_append_int_noprefix(table, value, 8);
    }
}

void build_prepend_package_length(GArray *package, unsigned length, bool incl_self)
{
    uint8_t byte;
    unsigned length_bytes;

    if (length + 1 < (1 << 6)) {
        length_bytes = 1;
    } else if (length + 2 < (1 << 12)) {
        length_bytes = 2;
    } else if (length + 3 < (1 << 20)) {
        length_bytes = 3;
    } else {
        length_bytes = 4;
    }
    if (incl_self) {
        length += length_bytes;
    }

    // Prepended back to front: the high bytes first, the lead byte last.
    switch (length_bytes) {
    case 1:
        byte = length;
        build_prepend_byte(package, byte);
        return;
    case 4:
        byte = length >> 20;
        build_prepend_byte(package, byte);
        length &= (1 << 20) - 1;
        [[fallthrough]];
    case 3:
        byte = length >> 12;
        build_prepend_byte(package, byte);
        length &= (1 << 12) - 1;
        [[fallthrough]];
    case 2:
        byte = length >> 4;
        build_prepend_byte(package, byte);
        length &= (1 << 4) - 1;
        break;
    }
    byte = ((length_bytes - 1) << 6) | length;
    build_prepend_byte(package, byte);
}

static void build_append_pkg_length(GArray *array, unsigned length, bool incl_self)
{
    GArray *tmp = g_array_new(false, false, 1);
    build_prepend_package_length(tmp, length, incl_self);
    build_append_array(array, tmp);
    g_array_free(tmp, true);
}

void build_append_nameseg(GArray *array, const char *seg)
{
    size_t len = strlen(seg);
    assert(len <= 4);
    g_array_append_vals(array, seg, len);
    g_array_append_vals(array, "____", 4 - len);
}

void build_append_namestringv(GArray *array, const char *format, va_list ap)
{
    char *s = g_strdup_vprintf(format, ap);
    char **segs = g_strsplit(s, ".", 0);
    int seg_count = g_strv_length(segs);
    assert(seg_count > 0 && seg_count <= 255);

    // Root and parent prefixes lead the first segment.
    char *first = segs[0];
    while (*first == '\\' || *first == '^') {
        build_append_byte(array, *first);
        ++first;
    }

    if (seg_count == 1) {
        if (*first == '\0') {
            build_append_byte(array, 0x00); // NullName
        } else {
            build_append_nameseg(array, first);
        }
    } else {
        if (seg_count == 2) {
            build_append_byte(array, 0x2E); // DualNamePrefix
        } else {
            build_append_byte(array, 0x2F); // MultiNamePrefix
            build_append_byte(array, seg_count);
        }
        build_append_nameseg(array, first);
        for (int i = 1; i < seg_count; ++i) {
            build_append_nameseg(array, segs[i]);
        }
    }
    g_strfreev(segs);
    g_free(s);
}

void build_append_namestring(GArray *array, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    build_append_namestringv(array, format, ap);
    va_end(ap);
}

void build_append_padded_str(GArray *array, const char *str, size_t maxlen, char pad)
{
    size_t len = strlen(str);
    assert(len <= maxlen);
    g_array_append_vals(array, str, len);
    for (size_t i = len; i < maxlen; ++i) {
        g_array_append_val(array, pad);
    }
}

int build_append_named_dword(GArray *array, const char *name_format, ...)
{
    va_list ap;
    build_append_byte(array, 0x08); // NameOp
    va_start(ap, name_format);
    build_append_namestringv(array, name_format, ap);
    va_end(ap);
    build_append_byte(array, 0x0C); // DWordPrefix
    unsigned offset = array->len;
    build_append_int_noprefix(array, 0x00000000, 4);
    assert(array->len == offset + 4);
    return offset;
}

void build_append_gas(GArray *table, AmlAddressSpace as, uint8_t bit_width, uint8_t bit_offset,
                      uint8_t access_width, uint64_t address)
{
    build_append_int_noprefix(table, as, 1);
    build_append_int_noprefix(table, bit_width, 1);
    build_append_int_noprefix(table, bit_offset, 1);
    build_append_int_noprefix(table, access_width, 1);
    build_append_int_noprefix(table, address, 8);
}

static uint8_t Hex2Digit(char c)
{
    if (c >= 'A') {
        return c - 'A' + 10;
    }
    return c - '0';
}

uint8_t Hex2Byte(const char *src)
{
    int hi = Hex2Digit(src[0]);
    assert(hi <= 15);
    int lo = Hex2Digit(src[1]);
    assert(lo <= 15);
    return (hi << 4) | lo;
}

// ---- closing a child into its parent ----

void aml_append(Aml *parent_ctx, Aml *child)
{
    GArray *buf = g_array_new(false, false, 1);
    build_append_array(buf, child->buf);

    switch (child->block_flags) {
    case AML_OPCODE:
        build_append_byte(parent_ctx->buf, child->op);
        break;
    case AML_EXT_PACKAGE:
        build_prepend_package_length(buf, buf->len, true);
        build_prepend_byte(buf, child->op);
        build_prepend_byte(buf, 0x5B); // ExtOpPrefix
        break;
    case AML_PACKAGE:
        build_prepend_package_length(buf, buf->len, true);
        build_prepend_byte(buf, child->op);
        break;
    case AML_RES_TEMPLATE:
        build_append_byte(buf, 0x79); // EndTag
        // Checksum zero: the interpreter treats the template as checksummed.
        build_append_byte(buf, 0);
        [[fallthrough]];
    case AML_BUFFER: {
        GArray *count = g_array_new(false, false, 1);
        build_append_int(count, buf->len);
        g_array_prepend_vals(buf, count->data, count->len);
        g_array_free(count, true);
        build_prepend_package_length(buf, buf->len, true);
        build_prepend_byte(buf, child->op);
        break;
    }
    case AML_NO_OPCODE:
        break;
    default:
        assert(0 && "unknown block kind");
    }
    build_append_array(parent_ctx->buf, buf);
    g_array_free(buf, true);
}

// ---- terms ----

Aml *aml_int(uint64_t val)
{
    Aml *var = aml_alloc();
    build_append_int(var->buf, val);
    return var;
}

Aml *aml_string(const char *format, ...)
{
    Aml *var = aml_opcode(0x0D); // StringPrefix
    va_list ap;
    va_start(ap, format);
    char *s = g_strdup_vprintf(format, ap);
    va_end(ap);
    g_array_append_vals(var->buf, s, strlen(s) + 1);
    g_free(s);
    return var;
}

Aml *aml_name(const char *format, ...)
{
    Aml *var = aml_alloc();
    va_list ap;
    va_start(ap, format);
    build_append_namestringv(var->buf, format, ap);
    va_end(ap);
    return var;
}

Aml *aml_name_decl(const char *name, Aml *val)
{
    Aml *var = aml_opcode(0x08); // NameOp
    build_append_namestring(var->buf, "%s", name);
    aml_append(var, val);
    return var;
}

Aml *aml_arg(int pos)
{
    assert(pos <= 6);
    return aml_opcode(0x68 + pos); // Arg0Op
}

Aml *aml_local(int num)
{
    assert(num <= 7);
    return aml_opcode(0x60 + num); // Local0Op
}

Aml *aml_debug(void)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, 0x5B); // ExtOpPrefix
    build_append_byte(var->buf, 0x31); // DebugOp
    return var;
}

Aml *aml_return(Aml *val)
{
    Aml *var = aml_opcode(0xA4); // ReturnOp
    aml_append(var, val);
    return var;
}

Aml *aml_break(void)
{
    return aml_opcode(0xA5); // BreakOp
}

Aml *aml_store(Aml *val, Aml *target)
{
    Aml *var = aml_opcode(0x70); // StoreOp
    aml_append(var, val);
    aml_append(var, target);
    return var;
}

static void build_opt_target(Aml *var, Aml *target)
{
    if (target) {
        aml_append(var, target);
    } else {
        build_append_byte(var->buf, 0x00); // NullName
    }
}

static Aml *build_binary_op(uint8_t op, Aml *arg1, Aml *arg2, Aml *dst)
{
    Aml *var = aml_opcode(op);
    aml_append(var, arg1);
    aml_append(var, arg2);
    build_opt_target(var, dst);
    return var;
}

static Aml *build_unary_target_op(uint8_t op, Aml *src, Aml *dst)
{
    Aml *var = aml_opcode(op);
    aml_append(var, src);
    build_opt_target(var, dst);
    return var;
}

static Aml *build_operand_op(uint8_t op, Aml *arg1, Aml *arg2)
{
    Aml *var = aml_opcode(op);
    aml_append(var, arg1);
    if (arg2) {
        aml_append(var, arg2);
    }
    return var;
}

Aml *aml_add(Aml *arg1, Aml *arg2, Aml *dst)
{
    return build_binary_op(0x72, arg1, arg2, dst); // AddOp
}

Aml *aml_subtract(Aml *arg1, Aml *arg2, Aml *dst)
{
    return build_binary_op(0x74, arg1, arg2, dst); // SubtractOp
}

Aml *aml_and(Aml *arg1, Aml *arg2, Aml *dst)
{
    return build_binary_op(0x7B, arg1, arg2, dst); // AndOp
}

Aml *aml_or(Aml *arg1, Aml *arg2, Aml *dst)
{
    return build_binary_op(0x7D, arg1, arg2, dst); // OrOp
}

Aml *aml_shiftright(Aml *arg1, Aml *count, Aml *dst)
{
    return build_binary_op(0x7A, arg1, count, dst); // ShiftRightOp
}

Aml *aml_concatenate(Aml *source1, Aml *source2, Aml *target)
{
    return build_binary_op(0x73, source1, source2, target); // ConcatOp
}

Aml *aml_shiftleft(Aml *arg1, Aml *count)
{
    return build_binary_op(0x79, arg1, count, nullptr); // ShiftLeftOp
}

Aml *aml_index(Aml *arg1, Aml *idx)
{
    return build_binary_op(0x88, arg1, idx, nullptr); // IndexOp
}

Aml *aml_to_integer(Aml *arg)
{
    return build_unary_target_op(0x99, arg, nullptr); // ToIntegerOp
}

Aml *aml_to_hexstring(Aml *src, Aml *dst)
{
    return build_unary_target_op(0x98, src, dst); // ToHexStringOp
}

Aml *aml_to_buffer(Aml *src, Aml *dst)
{
    return build_unary_target_op(0x96, src, dst); // ToBufferOp
}

Aml *aml_to_decimalstring(Aml *src, Aml *dst)
{
    return build_unary_target_op(0x97, src, dst); // ToDecimalStringOp
}

Aml *aml_increment(Aml *arg)
{
    return build_operand_op(0x75, arg, nullptr); // IncrementOp
}

Aml *aml_decrement(Aml *arg)
{
    return build_operand_op(0x76, arg, nullptr); // DecrementOp
}

Aml *aml_land(Aml *arg1, Aml *arg2)
{
    return build_operand_op(0x90, arg1, arg2); // LandOp
}

Aml *aml_lor(Aml *arg1, Aml *arg2)
{
    return build_operand_op(0x91, arg1, arg2); // LOrOp
}

Aml *aml_equal(Aml *arg1, Aml *arg2)
{
    return build_operand_op(0x93, arg1, arg2); // LequalOp
}

Aml *aml_lless(Aml *arg1, Aml *arg2)
{
    return build_operand_op(0x95, arg1, arg2); // LLessOp
}

Aml *aml_lgreater(Aml *arg1, Aml *arg2)
{
    return build_operand_op(0x94, arg1, arg2); // LGreaterOp
}

Aml *aml_lgreater_equal(Aml *arg1, Aml *arg2)
{
    // LGreaterEqual is encoded as LNot(LLess(a, b)).
    Aml *var = aml_opcode(0x92);       // LNotOp
    build_append_byte(var->buf, 0x95); // LLessOp
    aml_append(var, arg1);
    aml_append(var, arg2);
    return var;
}

Aml *aml_lnot(Aml *arg)
{
    return build_operand_op(0x92, arg, nullptr); // LNotOp
}

Aml *aml_notify(Aml *arg1, Aml *arg2)
{
    return build_operand_op(0x86, arg1, arg2); // NotifyOp
}

Aml *aml_refof(Aml *arg)
{
    return build_operand_op(0x71, arg, nullptr); // RefOfOp
}

Aml *aml_derefof(Aml *arg)
{
    return build_operand_op(0x83, arg, nullptr); // DerefOfOp
}

Aml *aml_sizeof(Aml *arg)
{
    return build_operand_op(0x87, arg, nullptr); // SizeOfOp
}

Aml *aml_object_type(Aml *object)
{
    return build_operand_op(0x8E, object, nullptr); // ObjectTypeOp
}

static Aml *build_call(const char *method, Aml *const args[], int nargs)
{
    Aml *var = aml_alloc();
    build_append_namestring(var->buf, "%s", method);
    for (int i = 0; i < nargs; ++i) {
        aml_append(var, args[i]);
    }
    return var;
}

Aml *aml_call0(const char *method)
{
    return build_call(method, nullptr, 0);
}

Aml *aml_call1(const char *method, Aml *arg1)
{
    Aml *args[] = {arg1};
    return build_call(method, args, 1);
}

Aml *aml_call2(const char *method, Aml *arg1, Aml *arg2)
{
    Aml *args[] = {arg1, arg2};
    return build_call(method, args, 2);
}

Aml *aml_call3(const char *method, Aml *arg1, Aml *arg2, Aml *arg3)
{
    Aml *args[] = {arg1, arg2, arg3};
    return build_call(method, args, 3);
}

Aml *aml_call4(const char *method, Aml *arg1, Aml *arg2, Aml *arg3, Aml *arg4)
{
    Aml *args[] = {arg1, arg2, arg3, arg4};
    return build_call(method, args, 4);
}

Aml *aml_call5(const char *method, Aml *arg1, Aml *arg2, Aml *arg3, Aml *arg4, Aml *arg5)
{
    Aml *args[] = {arg1, arg2, arg3, arg4, arg5};
    return build_call(method, args, 5);
}

Aml *aml_call6(const char *method, Aml *arg1, Aml *arg2, Aml *arg3, Aml *arg4, Aml *arg5, Aml *arg6)
{
    Aml *args[] = {arg1, arg2, arg3, arg4, arg5, arg6};
    return build_call(method, args, 6);
}

Aml *aml_alias(const char *source_object, const char *alias_object)
{
    Aml *var = aml_opcode(0x06); // AliasOp
    aml_append(var, aml_name("%s", source_object));
    aml_append(var, aml_name("%s", alias_object));
    return var;
}

Aml *aml_sleep(uint64_t msec)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, 0x5B); // ExtOpPrefix
    build_append_byte(var->buf, 0x22); // SleepOp
    aml_append(var, aml_int(msec));
    return var;
}

Aml *aml_mutex(const char *name, uint8_t sync_level)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, 0x5B); // ExtOpPrefix
    build_append_byte(var->buf, 0x01); // MutexOp
    build_append_namestring(var->buf, "%s", name);
    assert(!(sync_level & 0xF0));
    build_append_byte(var->buf, sync_level);
    return var;
}

Aml *aml_acquire(Aml *mutex, uint16_t timeout)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, 0x5B); // ExtOpPrefix
    build_append_byte(var->buf, 0x23); // AcquireOp
    aml_append(var, mutex);
    build_append_int_noprefix(var->buf, timeout, sizeof(timeout));
    return var;
}

Aml *aml_release(Aml *mutex)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, 0x5B); // ExtOpPrefix
    build_append_byte(var->buf, 0x27); // ReleaseOp
    aml_append(var, mutex);
    return var;
}

// ---- blocks ----

Aml *aml_scope(const char *name_format, ...)
{
    Aml *var = aml_bundle(0x10, AML_PACKAGE); // ScopeOp
    va_list ap;
    va_start(ap, name_format);
    build_append_namestringv(var->buf, name_format, ap);
    va_end(ap);
    return var;
}

Aml *aml_device(const char *name_format, ...)
{
    Aml *var = aml_bundle(0x82, AML_EXT_PACKAGE); // DeviceOp
    va_list ap;
    va_start(ap, name_format);
    build_append_namestringv(var->buf, name_format, ap);
    va_end(ap);
    return var;
}

Aml *aml_processor(uint8_t proc_id, uint32_t pblk_addr, uint8_t pblk_len, const char *name_format,
                   ...)
{
    Aml *var = aml_bundle(0x83, AML_EXT_PACKAGE); // ProcessorOp
    va_list ap;
    va_start(ap, name_format);
    build_append_namestringv(var->buf, name_format, ap);
    va_end(ap);
    build_append_byte(var->buf, proc_id);
    build_append_int_noprefix(var->buf, pblk_addr, sizeof(pblk_addr));
    build_append_byte(var->buf, pblk_len);
    return var;
}

Aml *aml_method(const char *name, int arg_count, AmlSerializeFlag sflag)
{
    Aml *var = aml_bundle(0x14, AML_PACKAGE); // MethodOp
    assert(arg_count < 8);
    build_append_namestring(var->buf, "%s", name);
    // Sync level 0 in bits 4-7.
    build_append_byte(var->buf, arg_count | (sflag << 3));
    return var;
}

Aml *aml_if(Aml *predicate)
{
    Aml *var = aml_bundle(0xA0, AML_PACKAGE); // IfOp
    aml_append(var, predicate);
    return var;
}

Aml *aml_else(void)
{
    return aml_bundle(0xA1, AML_PACKAGE); // ElseOp
}

Aml *aml_while(Aml *predicate)
{
    Aml *var = aml_bundle(0xA2, AML_PACKAGE); // WhileOp
    aml_append(var, predicate);
    return var;
}

Aml *aml_package(uint8_t num_elements)
{
    Aml *var = aml_bundle(0x12, AML_PACKAGE); // PackageOp
    build_append_byte(var->buf, num_elements);
    return var;
}

Aml *aml_varpackage(uint32_t num_elements)
{
    Aml *var = aml_bundle(0x13, AML_PACKAGE); // VarPackageOp
    build_append_int(var->buf, num_elements);
    return var;
}

Aml *aml_buffer(int buffer_size, const uint8_t *byte_list)
{
    Aml *var = aml_bundle(0x11, AML_BUFFER); // BufferOp
    for (int i = 0; i < buffer_size; ++i) {
        build_append_byte(var->buf, byte_list ? byte_list[i] : 0x00);
    }
    return var;
}

Aml *aml_resource_template(void)
{
    // ResourceTemplate is a buffer whose body ends with the end tag.
    return aml_bundle(0x11, AML_RES_TEMPLATE); // BufferOp
}

Aml *aml_touuid(const char *uuid)
{
    Aml *var = aml_bundle(0x11, AML_BUFFER); // BufferOp
    // The first three fields are stored little-endian, the rest in text order.
    static constexpr int pair_start[16] = {6,  4,  2,  0,  11, 9,  16, 14,
                                           19, 21, 24, 26, 28, 30, 32, 34};

    assert(strlen(uuid) == 36);
    assert(uuid[8] == '-');
    assert(uuid[13] == '-');
    assert(uuid[18] == '-');
    assert(uuid[23] == '-');
    for (int start : pair_start) {
        build_append_byte(var->buf, Hex2Byte(uuid + start));
    }
    return var;
}

Aml *aml_unicode(const char *str)
{
    Aml *var = aml_bundle(0x11, AML_BUFFER); // BufferOp
    int i = 0;
    do {
        build_append_byte(var->buf, str[i]);
        build_append_byte(var->buf, 0);
        i++;
    } while (i <= (int)strlen(str));
    return var;
}

Aml *aml_eisaid(const char *str)
{
    Aml *var = aml_alloc();
    assert(strlen(str) == 7);
    uint32_t id = (uint32_t)(str[0] - 0x40) << 26 | (uint32_t)(str[1] - 0x40) << 21 |
                  (uint32_t)(str[2] - 0x40) << 16 | (uint32_t)Hex2Digit(str[3]) << 12 |
                  (uint32_t)Hex2Digit(str[4]) << 8 | (uint32_t)Hex2Digit(str[5]) << 4 |
                  (uint32_t)Hex2Digit(str[6]);
    build_append_byte(var->buf, 0x0C); // DWordPrefix
    build_append_int_noprefix(var->buf, GUINT32_SWAP_LE_BE(id), sizeof(id));
    return var;
}

Aml *aml_operation_region(const char *name, AmlRegionSpace rs, Aml *offset, uint32_t len)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, 0x5B); // ExtOpPrefix
    build_append_byte(var->buf, 0x80); // OpRegionOp
    build_append_namestring(var->buf, "%s", name);
    build_append_byte(var->buf, rs);
    aml_append(var, offset);
    build_append_int(var->buf, len);
    return var;
}

Aml *aml_field(const char *name, AmlAccessType type, AmlLockRule lock, AmlUpdateRule rule)
{
    Aml *var = aml_bundle(0x81, AML_EXT_PACKAGE); // FieldOp
    uint8_t flags = rule << 5 | type;
    flags |= lock << 4;
    build_append_namestring(var->buf, "%s", name);
    build_append_byte(var->buf, flags);
    return var;
}

Aml *aml_named_field(const char *name, unsigned length)
{
    Aml *var = aml_alloc();
    build_append_nameseg(var->buf, name);
    build_append_pkg_length(var->buf, length, false);
    return var;
}

Aml *aml_reserved_field(unsigned length)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, 0x00); // ReservedField
    build_append_pkg_length(var->buf, length, false);
    return var;
}

Aml *aml_create_field(Aml *srcbuf, Aml *bit_index, Aml *num_bits, const char *name)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, 0x5B); // ExtOpPrefix
    build_append_byte(var->buf, 0x13); // CreateFieldOp
    aml_append(var, srcbuf);
    aml_append(var, bit_index);
    aml_append(var, num_bits);
    build_append_namestring(var->buf, "%s", name);
    return var;
}

static Aml *build_create_sized_field(uint8_t op, Aml *srcbuf, Aml *index, const char *name)
{
    Aml *var = aml_opcode(op);
    aml_append(var, srcbuf);
    aml_append(var, index);
    build_append_namestring(var->buf, "%s", name);
    return var;
}

Aml *aml_create_dword_field(Aml *srcbuf, Aml *index, const char *name)
{
    return build_create_sized_field(0x8A, srcbuf, index, name); // CreateDWordFieldOp
}

Aml *aml_create_qword_field(Aml *srcbuf, Aml *index, const char *name)
{
    return build_create_sized_field(0x8F, srcbuf, index, name); // CreateQWordFieldOp
}

// ---- resource descriptors ----

Aml *aml_io(AmlIODecode dec, uint16_t min_base, uint16_t max_base, uint8_t aln, uint8_t len)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, 0x47); // IO port descriptor
    build_append_byte(var->buf, dec);
    build_append_int_noprefix(var->buf, min_base, 2);
    build_append_int_noprefix(var->buf, max_base, 2);
    build_append_byte(var->buf, aln);
    build_append_byte(var->buf, len);
    return var;
}

Aml *aml_irq_no_flags(uint8_t irq)
{
    Aml *var = aml_alloc();
    assert(irq < 16);
    build_append_byte(var->buf, 0x22); // IRQ descriptor, 2 bytes
    build_append_int_noprefix(var->buf, 1U << irq, 2);
    return var;
}

Aml *aml_irq(uint8_t irq, AmlLevelAndEdge level_and_edge, AmlActiveHighAndLow high_and_low,
             AmlShared shared)
{
    Aml *var = aml_alloc();
    // The short IRQ descriptor can only express these two combinations.
    assert((level_and_edge == AML_EDGE && high_and_low == AML_ACTIVE_HIGH) ||
           (level_and_edge == AML_LEVEL && high_and_low == AML_ACTIVE_LOW));
    assert(irq < 16);
    build_append_byte(var->buf, 0x23); // IRQ descriptor, 3 bytes
    build_append_int_noprefix(var->buf, 1U << irq, 2);
    uint8_t flags = level_and_edge | (high_and_low << 3) | (shared << 4);
    build_append_byte(var->buf, flags);
    return var;
}

Aml *aml_dma(AmlDmaType typ, AmlDmaBusMaster bm, AmlTransferSize sz, uint8_t channel)
{
    Aml *var = aml_alloc();
    assert(channel < 8);
    build_append_byte(var->buf, 0x2A); // DMA descriptor
    build_append_byte(var->buf, 1U << channel);
    build_append_byte(var->buf, sz | (bm << 2) | (typ << 5));
    return var;
}

Aml *aml_memory32_fixed(uint32_t addr, uint32_t size, AmlReadAndWrite read_and_write)
{
    Aml *var = aml_alloc();
    build_append_byte(var->buf, 0x86); // Memory32Fixed descriptor
    build_append_byte(var->buf, 9);    // length of the rest, low byte
    build_append_byte(var->buf, 0);    // length, high byte
    build_append_byte(var->buf, read_and_write);
    build_append_int_noprefix(var->buf, addr, 4);
    build_append_int_noprefix(var->buf, size, 4);
    return var;
}

Aml *aml_interrupt(AmlConsumerAndProducer con_and_pro, AmlLevelAndEdge level_and_edge,
                   AmlActiveHighAndLow high_and_low, AmlShared shared, uint32_t *irq_list,
                   uint8_t irq_count)
{
    Aml *var = aml_alloc();
    uint8_t irq_flags = con_and_pro | (level_and_edge << 1) | (high_and_low << 2) | (shared << 3);
    assert(irq_count > 0);
    build_append_byte(var->buf, 0x89); // Extended interrupt descriptor
    build_append_int_noprefix(var->buf, 2 + 4 * irq_count, 2);
    build_append_byte(var->buf, irq_flags);
    build_append_byte(var->buf, irq_count);
    for (int i = 0; i < irq_count; i++) {
        build_append_int_noprefix(var->buf, irq_list[i], 4);
    }
    return var;
}

static GArray *aml_as_desc_header(AmlResourceType type, AmlMinFixed min_fixed,
                                  AmlMaxFixed max_fixed, AmlDecode dec, uint8_t type_flags)
{
    GArray *var = g_array_new(false, false, 1);
    uint8_t flags = unsigned(max_fixed) | unsigned(min_fixed) | unsigned(dec);
    build_append_byte(var, type);
    build_append_byte(var, flags);
    build_append_byte(var, type_flags);
    return var;
}

// One layout for the Word, DWord and QWord address-space descriptors.
static Aml *aml_as_desc(AmlResourceType type, AmlMinFixed min_fixed, AmlMaxFixed max_fixed,
                        AmlDecode dec, uint8_t type_flags, uint64_t addr_gran, uint64_t addr_min,
                        uint64_t addr_max, uint64_t addr_trans, uint64_t len, int width)
{
    uint8_t tag;
    uint16_t length;
    switch (width) {
    case 2:
        tag = 0x88, length = 13;
        break;
    case 4:
        tag = 0x87, length = 23;
        break;
    case 8:
        tag = 0x8A, length = 43;
        break;
    default:
        assert(0 && "address-space descriptor width");
    }
    Aml *var = aml_alloc();
    build_append_byte(var->buf, tag);
    build_append_int_noprefix(var->buf, length, 2);
    GArray *hdr = aml_as_desc_header(type, min_fixed, max_fixed, dec, type_flags);
    build_append_array(var->buf, hdr);
    g_array_free(hdr, true);
    build_append_int_noprefix(var->buf, addr_gran, width);
    build_append_int_noprefix(var->buf, addr_min, width);
    build_append_int_noprefix(var->buf, addr_max, width);
    build_append_int_noprefix(var->buf, addr_trans, width);
    build_append_int_noprefix(var->buf, len, width);
    return var;
}

Aml *aml_word_io(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                 AmlISARanges isa_ranges, uint16_t addr_gran, uint16_t addr_min, uint16_t addr_max,
                 uint16_t addr_trans, uint16_t len)
{
    return aml_as_desc(AML_IO_RANGE, min_fixed, max_fixed, dec, isa_ranges, addr_gran, addr_min,
                       addr_max, addr_trans, len, 2);
}

Aml *aml_word_bus_number(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                         uint16_t addr_gran, uint16_t addr_min, uint16_t addr_max,
                         uint16_t addr_trans, uint16_t len)
{
    return aml_as_desc(AML_BUS_NUMBER_RANGE, min_fixed, max_fixed, dec, 0, addr_gran, addr_min,
                       addr_max, addr_trans, len, 2);
}

Aml *aml_dword_io(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                  AmlISARanges isa_ranges, uint32_t addr_gran, uint32_t addr_min, uint32_t addr_max,
                  uint32_t addr_trans, uint32_t len)
{
    return aml_as_desc(AML_IO_RANGE, min_fixed, max_fixed, dec, isa_ranges, addr_gran, addr_min,
                       addr_max, addr_trans, len, 4);
}

Aml *aml_dword_memory(AmlDecode dec, AmlMinFixed min_fixed, AmlMaxFixed max_fixed,
                      AmlCacheable cacheable, AmlReadAndWrite read_and_write, uint32_t addr_gran,
                      uint32_t addr_min, uint32_t addr_max, uint32_t addr_trans, uint32_t len)
{
    uint8_t flags = read_and_write | (cacheable << 1);
    return aml_as_desc(AML_MEMORY_RANGE, min_fixed, max_fixed, dec, flags, addr_gran, addr_min,
                       addr_max, addr_trans, len, 4);
}

Aml *aml_qword_memory(AmlDecode dec, AmlMinFixed min_fixed, AmlMaxFixed max_fixed,
                      AmlCacheable cacheable, AmlReadAndWrite read_and_write, uint64_t addr_gran,
                      uint64_t addr_min, uint64_t addr_max, uint64_t addr_trans, uint64_t len)
{
    uint8_t flags = read_and_write | (cacheable << 1);
    return aml_as_desc(AML_MEMORY_RANGE, min_fixed, max_fixed, dec, flags, addr_gran, addr_min,
                       addr_max, addr_trans, len, 8);
}

Aml *aml_gpio_int(AmlConsumerAndProducer con_and_pro, AmlLevelAndEdge edge_level,
                  AmlActiveHighAndLow active_level, AmlShared shared, AmlPinConfig pin_config,
                  uint16_t debounce_timeout, const uint32_t pin_list[], uint32_t pin_count,
                  const char *resource_source_name, const uint8_t *vendor_data,
                  uint16_t vendor_data_len)
{
    Aml *var = aml_alloc();
    const uint16_t min_desc_len = 0x16;
    assert(resource_source_name);
    uint16_t resource_source_name_len = strlen(resource_source_name) + 1;
    // The fixed part is 23 bytes; the pin table follows it.
    uint16_t length =
        (min_desc_len - 2) + pin_count * 2 + resource_source_name_len + vendor_data_len;
    uint16_t pin_table_offset = 0x17;
    uint16_t resource_source_name_offset = pin_table_offset + pin_count * 2;
    uint16_t vendor_data_offset = resource_source_name_offset + resource_source_name_len;

    build_append_byte(var->buf, 0x8C); // GPIO connection descriptor
    build_append_int_noprefix(var->buf, length, 2);
    build_append_byte(var->buf, 1); // revision
    build_append_byte(var->buf, 0); // connection type: interrupt
    build_append_int_noprefix(var->buf, con_and_pro, 2);
    uint16_t flags = edge_level | (active_level << 1) | (shared << 3);
    build_append_int_noprefix(var->buf, flags, 2);
    build_append_byte(var->buf, pin_config);
    build_append_int_noprefix(var->buf, 0, 2); // output drive strength
    build_append_int_noprefix(var->buf, debounce_timeout, 2);
    build_append_int_noprefix(var->buf, pin_table_offset, 2);
    build_append_byte(var->buf, 0); // resource source index
    build_append_int_noprefix(var->buf, resource_source_name_offset, 2);
    build_append_int_noprefix(var->buf, vendor_data_offset, 2);
    build_append_int_noprefix(var->buf, vendor_data_len, 2);
    for (uint32_t i = 0; i < pin_count; i++) {
        build_append_int_noprefix(var->buf, pin_list[i], 2);
    }
    build_append_namestring(var->buf, "%s", resource_source_name);
    build_append_byte(var->buf, '\0');
    if (vendor_data != nullptr) {
        g_array_append_vals(var->buf, vendor_data, vendor_data_len);
    }
    return var;
}

Aml *aml_i2c_serial_bus_device(uint16_t address, const char *resource_source)
{
    Aml *var = aml_alloc();
    uint16_t resource_source_len = strlen(resource_source) + 1;
    build_append_byte(var->buf, 0x8E); // serial bus connection descriptor
    build_append_int_noprefix(var->buf, resource_source_len + 15, 2);
    build_append_byte(var->buf, 1);                 // revision
    build_append_byte(var->buf, 0);                 // resource source index
    build_append_byte(var->buf, 1);                 // serial bus type: I2C
    build_append_byte(var->buf, 0);                 // general flags
    build_append_int_noprefix(var->buf, 0, 2);      // type-specific flags
    build_append_byte(var->buf, 1);                 // type-specific revision
    build_append_int_noprefix(var->buf, 6, 2);      // type data length
    build_append_int_noprefix(var->buf, 100000, 4); // connection speed
    build_append_int_noprefix(var->buf, address, 2);
    g_array_append_vals(var->buf, resource_source, resource_source_len);
    return var;
}

Aml *aml_error_device(void)
{
    Aml *dev = aml_device("GEDD");
    aml_append(dev, aml_name_decl("_HID", aml_string("PNP0C33")));
    aml_append(dev, aml_name_decl("_UID", aml_int(0)));
    return dev;
}

// ---- host-bridge ranges ----

static void crs_range_free(gpointer data)
{
    g_free(data);
}

void crs_range_set_init(CrsRangeSet *range_set)
{
    range_set->io_ranges = g_ptr_array_new_with_free_func(crs_range_free);
    range_set->mem_ranges = g_ptr_array_new_with_free_func(crs_range_free);
    range_set->mem_64bit_ranges = g_ptr_array_new_with_free_func(crs_range_free);
}

void crs_range_set_free(CrsRangeSet *range_set)
{
    g_ptr_array_free(range_set->io_ranges, true);
    g_ptr_array_free(range_set->mem_ranges, true);
    g_ptr_array_free(range_set->mem_64bit_ranges, true);
}

void crs_range_insert(GPtrArray *ranges, uint64_t base, uint64_t limit)
{
    CrsRangeEntry *entry = g_new0(CrsRangeEntry, 1);
    entry->base = base;
    entry->limit = limit;
    g_ptr_array_add(ranges, entry);
}

gint crs_range_compare(gconstpointer a, gconstpointer b)
{
    const CrsRangeEntry *entry_a = *static_cast<CrsRangeEntry *const *>(a);
    const CrsRangeEntry *entry_b = *static_cast<CrsRangeEntry *const *>(b);
    if (entry_a->base < entry_b->base) {
        return -1;
    }
    if (entry_a->base > entry_b->base) {
        return 1;
    }
    return 0;
}

static void crs_replace_contents(GPtrArray *ranges, GPtrArray *replacement)
{
    g_ptr_array_set_size(ranges, 0);
    for (guint i = 0; i < replacement->len; i++) {
        CrsRangeEntry *entry = static_cast<CrsRangeEntry *>(g_ptr_array_index(replacement, i));
        crs_range_insert(ranges, entry->base, entry->limit);
    }
}

void crs_range_merge(GPtrArray *range)
{
    if (!range->len) {
        return;
    }
    GPtrArray *tmp = g_ptr_array_new_with_free_func(crs_range_free);
    g_ptr_array_sort(range, crs_range_compare);

    CrsRangeEntry *entry = static_cast<CrsRangeEntry *>(g_ptr_array_index(range, 0));
    uint64_t range_base = entry->base;
    uint64_t range_limit = entry->limit;
    for (guint i = 1; i < range->len; i++) {
        entry = static_cast<CrsRangeEntry *>(g_ptr_array_index(range, i));
        if (range_limit != UINT64_MAX && entry->base == range_limit + 1) {
            range_limit = entry->limit;
        } else {
            crs_range_insert(tmp, range_base, range_limit);
            range_base = entry->base;
            range_limit = entry->limit;
        }
    }
    crs_range_insert(tmp, range_base, range_limit);
    crs_replace_contents(range, tmp);
    g_ptr_array_free(tmp, true);
}

void crs_replace_with_free_ranges(GPtrArray *ranges, uint64_t start, uint64_t end)
{
    GPtrArray *free_ranges = g_ptr_array_new_with_free_func(crs_range_free);
    uint64_t free_base = start;

    g_ptr_array_sort(ranges, crs_range_compare);
    for (guint i = 0; i < ranges->len; i++) {
        CrsRangeEntry *used = static_cast<CrsRangeEntry *>(g_ptr_array_index(ranges, i));
        if (free_base < used->base) {
            crs_range_insert(free_ranges, free_base, used->base - 1);
        }
        free_base = used->limit + 1;
    }
    if (free_base < end) {
        crs_range_insert(free_ranges, free_base, end);
    }
    crs_replace_contents(ranges, free_ranges);
    g_ptr_array_free(free_ranges, true);
}

// ---- device AML and the PCI host bridge ----

void call_dev_aml_func(DeviceState *dev, Aml *scope)
{
    if (!object_dynamic_cast(OBJECT(dev), TYPE_ACPI_DEV_AML_IF)) {
        return;
    }
    AcpiDevAmlIfClass *klass = ACPI_DEV_AML_IF_CLASS(
        object_class_dynamic_cast(object_get_class(OBJECT(dev)), TYPE_ACPI_DEV_AML_IF));
    if (klass->build_dev_aml) {
        klass->build_dev_aml(reinterpret_cast<AcpiDevAmlIf *>(dev), scope);
    }
}

void zbus_build_aml(BusState *bus, Aml *scope)
{
    BusChild *kid;
    ZTAILQ_FOREACH(kid, &bus->children, sibling)
    {
        call_dev_aml_func(kid->child, scope);
    }
}

// A memory range goes to the 32-bit set when both its limit and its length
// fit in 32 bits.
static void crs_insert_memory(CrsRangeSet *set, uint64_t base, uint64_t limit)
{
    uint64_t length = limit - base + 1;
    GPtrArray *ranges =
        (limit <= UINT32_MAX && length <= UINT32_MAX) ? set->mem_ranges : set->mem_64bit_ranges;
    crs_range_insert(ranges, base, limit);
}

// A zero base, or a window whose limit lies below its base, decodes nothing.
static bool crs_range_used(uint64_t base, uint64_t limit)
{
    return base && base <= limit;
}

static void crs_insert_bridge_windows(CrsRangeSet *set, const PCIDevice *dev)
{
    uint64_t base = pci_bridge_get_base(dev, PCI_BASE_ADDRESS_SPACE_IO);
    uint64_t limit = pci_bridge_get_limit(dev, PCI_BASE_ADDRESS_SPACE_IO);
    if (crs_range_used(base, limit)) {
        crs_range_insert(set->io_ranges, base, limit);
    }
    for (uint8_t type : {(uint8_t)0, (uint8_t)PCI_BASE_ADDRESS_MEM_PREFETCH}) {
        base = pci_bridge_get_base(dev, type);
        limit = pci_bridge_get_limit(dev, type);
        if (crs_range_used(base, limit)) {
            crs_insert_memory(set, base, limit);
        }
    }
}

Aml *build_crs(PCIHostState *host, CrsRangeSet *range_set, uint32_t io_offset,
               uint32_t mmio32_offset, uint64_t mmio64_offset, uint16_t bus_nr_offset)
{
    static constexpr uint8_t kHeaderTypeBridge = 1; // PCI-to-PCI bridge
    Aml *crs = aml_resource_template();
    CrsRangeSet temp;
    const uint8_t host_bus = pci_bus_num(host->bus);
    uint8_t max_bus = host_bus;

    crs_range_set_init(&temp);
    for (PCIDevice *dev : host->bus->devices) {
        if (!dev) {
            continue;
        }
        for (const PCIIORegion &r : dev->io_regions) {
            uint64_t base = r.addr, limit = r.addr + r.size - 1;
            // Unmapped BARs (all ones) wrap and are skipped with empty ones.
            if (!crs_range_used(base, limit)) {
                continue;
            }
            if (r.type & PCI_BASE_ADDRESS_SPACE_IO) {
                crs_range_insert(temp.io_ranges, base, limit);
            } else {
                crs_insert_memory(&temp, base, limit);
            }
        }
        if ((dev->config[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION) == kHeaderTypeBridge) {
            max_bus = MAX(max_bus, dev->config[PCI_SUBORDINATE_BUS]);
            crs_insert_bridge_windows(&temp, dev);
        }
    }

    crs_range_merge(temp.io_ranges);
    for (guint i = 0; i < temp.io_ranges->len; i++) {
        const CrsRangeEntry *e = static_cast<CrsRangeEntry *>(g_ptr_array_index(temp.io_ranges, i));
        aml_append(crs, aml_dword_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE,
                                     0, e->base, e->limit, io_offset, e->limit - e->base + 1));
        crs_range_insert(range_set->io_ranges, e->base, e->limit);
    }
    crs_range_merge(temp.mem_ranges);
    for (guint i = 0; i < temp.mem_ranges->len; i++) {
        const CrsRangeEntry *e =
            static_cast<CrsRangeEntry *>(g_ptr_array_index(temp.mem_ranges, i));
        assert(e->limit <= UINT32_MAX && (e->limit - e->base + 1) <= UINT32_MAX);
        aml_append(crs, aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                         AML_NON_CACHEABLE, AML_READ_WRITE, 0, e->base, e->limit,
                                         mmio32_offset, e->limit - e->base + 1));
        crs_range_insert(range_set->mem_ranges, e->base, e->limit);
    }
    crs_range_merge(temp.mem_64bit_ranges);
    for (guint i = 0; i < temp.mem_64bit_ranges->len; i++) {
        const CrsRangeEntry *e =
            static_cast<CrsRangeEntry *>(g_ptr_array_index(temp.mem_64bit_ranges, i));
        aml_append(crs, aml_qword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                         AML_NON_CACHEABLE, AML_READ_WRITE, 0, e->base, e->limit,
                                         mmio64_offset, e->limit - e->base + 1));
        crs_range_insert(range_set->mem_64bit_ranges, e->base, e->limit);
    }
    crs_range_set_free(&temp);

    aml_append(crs, aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0, host_bus,
                                        max_bus, bus_nr_offset, max_bus - host_bus + 1));
    return crs;
}
