// The engine that walks a device-state description against its state
// structure: versioned fields, fixed and variable arrays, pointers, nested
// descriptions and optional subsections, written to or read from a stream.
// Nothing in the stream names a field; both ends hold the same tables.
#include "util/osdep.h"
#include "migration/vmstate.h"
#include "io/channel-buffer.h"
#include "migration/zuvo-file.h"
#include "util/error.h"
#include "zobject/json-writer.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

static uint64_t vmstate_read_member(const void *opaque, const VMStateStructMember &m)
{
    const uint8_t *p = static_cast<const uint8_t *>(opaque) + m.offset;
    switch (m.size) {
    case 1:
        return *p;
    case 2: {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    case 4: {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    case 8: {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    default:
        fprintf(stderr, "vmstate_read_member: bad indirection width %u\n", m.size);
        abort();
    }
}

static bool vmstate_field_exists(const VMStateField *field, void *opaque, int version_id)
{
    if (field->field_exists) {
        return field->field_exists(opaque, version_id);
    }
    return version_id >= field->version_id;
}

// The element count; a variable count above the array's size fails before
// any element is touched.
static bool vmstate_n_elems(void *opaque, const VMStateDescription *vmsd, const VMStateField *field,
                            uint64_t *n, Error **errp)
{
    if (field->flags & VMS_ARRAY) {
        *n = (uint64_t)field->num;
        return true;
    }
    if (field->flags & VMS_VARRAY) {
        *n = vmstate_read_member(opaque, field->num_indirect);
        if (field->num > 0 && *n > (uint64_t)field->num) {
            error_setg(errp, "%s: VMState field '%s' count %llu exceeds %d", vmsd->name,
                       field->name, (unsigned long long)*n, field->num);
            return false;
        }
        return true;
    }
    *n = ((field->flags & VMS_MUST_EXIST) && (field->flags & VMS_NO_STATE)) ? 0 : 1;
    return true;
}

static bool vmstate_size(void *opaque, const VMStateField *field, size_t *size, Error **errp)
{
    if (field->flags & VMS_VBUFFER) {
        uint64_t s = vmstate_read_member(opaque, field->size_indirect);
        if (field->flags & VMS_MULTIPLY) {
            uint64_t product;
            if (__builtin_mul_overflow(s, (uint64_t)field->size, &product)) {
                error_setg(errp, "%s: VMState field '%s' multiply overflow", "vmstate_size",
                           field->name);
                return false;
            }
            s = product;
        }
        *size = (size_t)s;
        return true;
    }
    *size = (field->flags & VMS_ARRAY_OF_POINTER) ? sizeof(void *) : field->size;
    return true;
}

static uint8_t *vmstate_base(void *opaque, const VMStateField *field, uint64_t n, size_t size)
{
    uint8_t *base = static_cast<uint8_t *>(opaque) + field->offset;
    if (field->flags & VMS_POINTER) {
        base = *reinterpret_cast<uint8_t **>(base);
    }
    assert((base || n == 0 || size == 0) && "a field with data has storage");
    return base;
}

static bool vmstate_alloc(void *opaque, const VMStateField *field, uint64_t n, size_t size,
                          Error **errp)
{
    size_t total;
    if (__builtin_mul_overflow(n, size, &total)) {
        error_setg(errp, "%s: field '%s' multiply overflow", "vmstate_handle_alloc", field->name);
        return false;
    }
    if (total == 0) {
        return true;
    }
    void *p = g_try_malloc(total);
    if (!p) {
        error_setg(errp, "%s: Could not allocate memory for field '%s'", "vmstate_handle_alloc",
                   field->name);
        return false;
    }
    *reinterpret_cast<void **>(static_cast<uint8_t *>(opaque) + field->offset) = p;
    return true;
}

// ---- Arrays of plain elements ---------------------------------------------------------

// An array whose elements are plain integers, or structures of plain
// integers with no hooks, conditions or subsections, goes to and from the
// stream many elements at a time: each element's bytes are the same as the
// field-by-field walk writes, in the same order.
struct VMStatePlainMember {
    uint32_t offset; // within the element
    uint8_t width;   // bytes in the stream: an integer big-endian, else unused
    enum Kind : uint8_t { kInt, kBool, kUnused } kind;
};

struct VMStatePlainPlan {
    static constexpr int kMax = 16;
    VMStatePlainMember member[kMax];
    int count = 0;
    size_t stream_size = 0; // stream bytes of one element
};

// The stream width of a plain integer kind; 0 for any other kind.
static uint8_t vmstate_plain_width(const VMStateInfo *info)
{
    if (info == &vmstate_info_bool || info == &vmstate_info_uint8 || info == &vmstate_info_int8) {
        return 1;
    }
    if (info == &vmstate_info_uint16 || info == &vmstate_info_int16) {
        return 2;
    }
    if (info == &vmstate_info_uint32 || info == &vmstate_info_int32) {
        return 4;
    }
    if (info == &vmstate_info_uint64 || info == &vmstate_info_int64) {
        return 8;
    }
    return 0;
}

static bool vmstate_plain_add(VMStatePlainPlan *plan, size_t offset, uint8_t width,
                              VMStatePlainMember::Kind kind, size_t stride)
{
    if (!width || plan->count == VMStatePlainPlan::kMax ||
        (kind != VMStatePlainMember::kUnused && offset + width > stride)) {
        return false;
    }
    plan->member[plan->count++] = {(uint32_t)offset, width, kind};
    plan->stream_size += width;
    return true;
}

// Adds the members of FIELD, a row of a structure STRIDE bytes long: one
// plain integer, a short fixed array of them, or a few unused bytes.
static bool vmstate_plain_add_row(VMStatePlainPlan *plan, const VMStateField *f, size_t stride)
{
    if (f->info == &vmstate_info_unused_buffer && f->flags == VMS_BUFFER) {
        return f->size <= 8 &&
               vmstate_plain_add(plan, 0, (uint8_t)f->size, VMStatePlainMember::kUnused, stride);
    }
    uint8_t width = vmstate_plain_width(f->info);
    auto kind =
        f->info == &vmstate_info_bool ? VMStatePlainMember::kBool : VMStatePlainMember::kInt;
    if (f->flags == VMS_SINGLE) {
        return vmstate_plain_add(plan, f->offset, width, kind, stride);
    }
    if (f->flags != VMS_ARRAY || f->num <= 0 || f->size < width) {
        return false;
    }
    for (int i = 0; i < f->num; i++) {
        if (!vmstate_plain_add(plan, f->offset + f->size * (size_t)i, width, kind, stride)) {
            return false;
        }
    }
    return true;
}

// Whether FIELD's elements (STRIDE bytes apart) are plain; *PLAN then says
// how one element is laid out.
static bool vmstate_plain_plan(const VMStateField *field, size_t stride, VMStatePlainPlan *plan)
{
    if (!(field->flags & (VMS_ARRAY | VMS_VARRAY)) ||
        (field->flags & (VMS_ARRAY_OF_POINTER | VMS_VBUFFER | VMS_VSTRUCT | VMS_BUFFER))) {
        return false;
    }
    if (!(field->flags & VMS_STRUCT)) {
        auto kind = field->info == &vmstate_info_bool ? VMStatePlainMember::kBool
                                                      : VMStatePlainMember::kInt;
        return vmstate_plain_add(plan, 0, vmstate_plain_width(field->info), kind, stride);
    }
    const VMStateDescription *vmsd = field->vmsd;
    if (vmsd->pre_save || vmsd->pre_save_errp || vmsd->post_save || vmsd->pre_load ||
        vmsd->pre_load_errp || vmsd->post_load || vmsd->post_load_errp ||
        (vmsd->subsections && vmsd->subsections[0])) {
        return false;
    }
    for (const VMStateField *f = vmsd->fields; f && f->name; f++) {
        if (f->field_exists || f->version_id > vmsd->version_id ||
            !vmstate_plain_add_row(plan, f, stride)) {
            return false;
        }
    }
    return plan->count > 0;
}

template <typename T> static T vmstate_bswap(T v)
{
    if constexpr (sizeof(T) == 2) {
        return __builtin_bswap16(v);
    } else if constexpr (sizeof(T) == 4) {
        return __builtin_bswap32(v);
    } else {
        return __builtin_bswap64(v);
    }
}

// K integers of type T from SRC, SRC_STEP bytes apart, byte-swapped to DST,
// DST_STEP bytes apart: one member of K elements to or from its place in K
// stream records (the swap is its own inverse).
template <typename T>
static void vmstate_plain_column(const uint8_t *src, size_t src_step, uint8_t *dst, size_t dst_step,
                                 uint64_t k)
{
    for (uint64_t j = 0; j < k; j++, src += src_step, dst += dst_step) {
        T v;
        memcpy(&v, src, sizeof(T));
        if constexpr (sizeof(T) > 1) {
            v = vmstate_bswap(v);
        }
        memcpy(dst, &v, sizeof(T));
    }
}

// The member of width WIDTH (1, 2, 4 or 8) of K elements, as above.
static void vmstate_plain_column_any(uint8_t width, const uint8_t *src, size_t src_step,
                                     uint8_t *dst, size_t dst_step, uint64_t k)
{
    if (width == 1) {
        vmstate_plain_column<uint8_t>(src, src_step, dst, dst_step, k);
    } else if (width == 2) {
        vmstate_plain_column<uint16_t>(src, src_step, dst, dst_step, k);
    } else if (width == 4) {
        vmstate_plain_column<uint32_t>(src, src_step, dst, dst_step, k);
    } else {
        vmstate_plain_column<uint64_t>(src, src_step, dst, dst_step, k);
    }
}

// K elements from BASE, STRIDE bytes apart, as K stream records at OUT.
static void vmstate_plain_encode(const VMStatePlainPlan &plan, const uint8_t *base, size_t stride,
                                 uint64_t k, uint8_t *out)
{
    size_t ss = plan.stream_size;
    for (int m = 0; m < plan.count; m++) {
        const VMStatePlainMember &pm = plan.member[m];
        const uint8_t *elem = base + pm.offset;
        if (pm.kind == VMStatePlainMember::kUnused) {
            for (uint64_t j = 0; j < k; j++) {
                memset(out + ss * j, 0, pm.width);
            }
        } else {
            vmstate_plain_column_any(pm.width, elem, stride, out, ss, k);
        }
        out += pm.width;
    }
}

// K stream records at IN into K elements from BASE, STRIDE bytes apart.
static void vmstate_plain_decode(const VMStatePlainPlan &plan, const uint8_t *in, uint8_t *base,
                                 size_t stride, uint64_t k)
{
    size_t ss = plan.stream_size;
    for (int m = 0; m < plan.count; m++) {
        const VMStatePlainMember &pm = plan.member[m];
        uint8_t *elem = base + pm.offset;
        if (pm.kind == VMStatePlainMember::kBool) {
            for (uint64_t j = 0; j < k; j++) {
                elem[stride * j] = in[ss * j] != 0;
            }
        } else if (pm.kind != VMStatePlainMember::kUnused) {
            vmstate_plain_column_any(pm.width, in, ss, elem, stride, k);
        }
        in += pm.width;
    }
}

// Bytes of stream one chunk of plain elements takes at most.
static constexpr size_t kPlainChunk = 4096;

// Writes elements [FIRST, N) of an array of plain elements STRIDE bytes apart.
static void vmstate_plain_save(ZUVOFile *f, const VMStatePlainPlan &plan, const uint8_t *base,
                               size_t stride, uint64_t first, uint64_t n)
{
    uint8_t chunk[kPlainChunk];
    uint64_t per_chunk = MAX(kPlainChunk / plan.stream_size, (size_t)1);
    assert(plan.stream_size <= kPlainChunk && "a plain element fits a chunk");
    for (uint64_t i = first; i < n;) {
        uint64_t k = MIN(per_chunk, n - i);
        vmstate_plain_encode(plan, base + stride * i, stride, k, chunk);
        zuvo_put_buffer(f, chunk, (size_t)(k * plan.stream_size));
        i += k;
    }
}

// Reads elements from FIRST of an array of plain elements for as long as
// whole elements are buffered and the stream is sound, without reading the
// channel; the number read. The element-by-element walk reads the element
// that straddles the buffer's end, so the channel is read, and a short or
// failing stream found, at the same place with the same elements loaded.
static uint64_t vmstate_plain_load(ZUVOFile *f, const VMStatePlainPlan &plan, uint8_t *base,
                                   size_t stride, uint64_t first, uint64_t n)
{
    uint64_t per_chunk = MAX(kPlainChunk / plan.stream_size, (size_t)1);
    uint64_t i = first;
    while (i < n && !zuvo_file_get_error(f)) {
        uint64_t k = MIN(MIN(per_chunk, n - i), zuvo_file_buffered(f) / plan.stream_size);
        uint8_t *in = nullptr;
        if (k == 0 || zuvo_peek_buffer(f, &in, (size_t)k * plan.stream_size, 0) !=
                          (size_t)k * plan.stream_size) {
            break;
        }
        vmstate_plain_decode(plan, in, base + stride * i, stride, k);
        zuvo_file_skip(f, (int)(k * plan.stream_size));
        i += k;
    }
    return i - first;
}

// ---- The JSON description ------------------------------------------------------------

static bool vmsd_can_compress(const VMStateField *field);

static bool vmsd_desc_can_compress(const VMStateDescription *vmsd)
{
    if (vmsd->subsections && vmsd->subsections[0]) {
        return false;
    }
    for (const VMStateField *f = vmsd->fields; f && f->name; f++) {
        if (!vmsd_can_compress(f)) {
            return false;
        }
    }
    return true;
}

static bool vmsd_can_compress(const VMStateField *field)
{
    if (field->field_exists || (field->flags & VMS_ARRAY_OF_POINTER_AUTO_ALLOC)) {
        return false;
    }
    if (field->flags & VMS_STRUCT) {
        return vmsd_desc_can_compress(field->vmsd);
    }
    return true;
}

static const char *vmsd_field_type(const VMStateField *field, bool is_marker)
{
    if (is_marker) {
        return vmstate_info_ptr_marker.name;
    }
    if (field->flags & VMS_STRUCT) {
        return "struct";
    }
    if (field->flags & VMS_VSTRUCT) {
        return "vstruct";
    }
    return field->info && field->info->name ? field->info->name : "unknown";
}

// The name FIELD has in the description: with its rank among the fields of
// VMSD that share its name, when others do.
static std::string vmsd_desc_field_name(const VMStateDescription *vmsd,
                                        const VMStateField *field)
{
    int earlier = 0, total = 0;
    for (const VMStateField *f = vmsd->fields; f && f->name; f++) {
        if (strcmp(f->name, field->name) == 0) {
            total++;
            earlier += f < field;
        }
    }
    if (total > 1) {
        g_autofree char *name = g_strdup_printf("%s[%d]", field->name, earlier);
        return name;
    }
    return field->name;
}

// A device's description repeats at every save and, for arrays of
// structures, many times within one: the quoted "name" and "type" members of
// every field of a description are built once and kept, per description,
// for as long as its field table is the same (the same rows, names, types
// and flags).
struct VMSDescHeads {
    uint64_t signature = 0;
    std::vector<std::string> name, type, marker_type;
    // Per field, its name and type members together, as an element's
    // object opens with them when it is no run of several.
    std::vector<std::string> open, marker_open;
    // The "vmsd_name" member.
    std::string vmsd_name;
};

static uint64_t vmsd_fields_signature(const VMStateDescription *vmsd)
{
    uint64_t h = (uintptr_t)vmsd->fields;
    for (const VMStateField *f = vmsd->fields; f && f->name; f++) {
        for (uint64_t v : {(uint64_t)(uintptr_t)f->name, (uint64_t)(uintptr_t)f->info,
                           (uint64_t)f->flags}) {
            h = (h ^ v) * 0x100000001b3ull;
        }
    }
    return h;
}

static const VMSDescHeads &vmsd_desc_heads(const VMStateDescription *vmsd)
{
    // Never destroyed: an exit may come while another thread saves.
    static auto *lock = new std::mutex;
    static auto *heads = new std::unordered_map<const VMStateDescription *, VMSDescHeads>;
    std::lock_guard<std::mutex> guard(*lock);
    uint64_t signature = vmsd_fields_signature(vmsd);
    VMSDescHeads &h = (*heads)[vmsd];
    if (h.signature != signature || h.name.empty()) {
        h = {};
        h.signature = signature;
        for (const VMStateField *f = vmsd->fields; f && f->name; f++) {
            h.name.push_back(json_writer_quote_member("name", vmsd_desc_field_name(vmsd, f).c_str()));
            h.type.push_back(json_writer_quote_member("type", vmsd_field_type(f, false)));
            h.marker_type.push_back(json_writer_quote_member("type", vmsd_field_type(f, true)));
            h.open.push_back(h.name.back() + ", " + h.type.back());
            h.marker_open.push_back(h.name.back() + ", " + h.marker_type.back());
        }
        h.vmsd_name = json_writer_quote_member("vmsd_name", vmsd->name);
    }
    return h;
}

// Opens the object of one element (or run) of FIELD, a row of VMSD.
static void vmsd_desc_field_start(const VMStateDescription *vmsd, const VMSDescHeads &heads,
                                  JSONWriter *vmdesc, const VMStateField *field, bool is_marker,
                                  uint64_t run)
{
    size_t row = size_t(field - vmsd->fields);
    if (run <= 1 && row < heads.open.size() &&
        json_writer_start_object_raw(vmdesc,
                                     is_marker ? heads.marker_open[row] : heads.open[row])) {
        if ((field->flags & VMS_STRUCT) && !is_marker &&
            !json_writer_start_member_raw(vmdesc, "\"struct\": ", false)) {
            json_writer_start_object(vmdesc, "struct");
        }
        return;
    }
    json_writer_start_object(vmdesc, nullptr);
    if (row < heads.name.size() && json_writer_member_raw(vmdesc, heads.name[row])) {
        if (run > 1) {
            json_writer_int64(vmdesc, "array_len", (int64_t)run);
        }
        json_writer_member_raw(vmdesc, is_marker ? heads.marker_type[row] : heads.type[row]);
    } else {
        json_writer_str(vmdesc, "name", vmsd_desc_field_name(vmsd, field).c_str());
        if (run > 1) {
            json_writer_int64(vmdesc, "array_len", (int64_t)run);
        }
        json_writer_str(vmdesc, "type", vmsd_field_type(field, is_marker));
    }
    if ((field->flags & VMS_STRUCT) && !is_marker) {
        json_writer_start_object(vmdesc, "struct");
    }
}

static void vmsd_desc_field_end(const VMStateField *field, JSONWriter *vmdesc, bool is_marker,
                                uint64_t size)
{
    if ((field->flags & VMS_STRUCT) && !is_marker) {
        json_writer_end_object(vmdesc);
    }
    if (!json_writer_uint64_member_raw(vmdesc, "\"size\": ", size)) {
        json_writer_uint64(vmdesc, "size", size);
    }
    json_writer_end_object(vmdesc);
}

// ---- Saving --------------------------------------------------------------------------

static bool vmstate_save_element(ZUVOFile *f, const VMStateField *field, void *elem, size_t size,
                                 JSONWriter *vmdesc, Error **errp)
{
    if (field->flags & VMS_STRUCT) {
        return vmstate_save_vmsd(f, field->vmsd, elem, vmdesc, errp);
    }
    if (field->flags & VMS_VSTRUCT) {
        return vmstate_save_vmsd_v(f, field->vmsd, elem, vmdesc, field->struct_version_id, errp);
    }
    if (field->info->save) {
        return field->info->save(f, elem, size, field, vmdesc, errp);
    }
    if (field->info->put(f, elem, size, field, vmdesc) < 0) {
        error_setg(errp, "put failed");
        return false;
    }
    return true;
}

// How many slots from I on share slot I's null or present state.
static uint64_t vmstate_pointer_run(uint8_t *base, uint64_t i, uint64_t n)
{
    bool is_null = !*reinterpret_cast<void **>(base + sizeof(void *) * i);
    uint64_t run = 1;
    while (i + run < n &&
           !*reinterpret_cast<void **>(base + sizeof(void *) * (i + run)) == is_null) {
        run++;
    }
    return run;
}

// Saves FIELD's elements; false with *SIZE_ERROR when its size could not
// be computed (the save then ends without post_save).
// Reports a failed save of FIELD with its cause LOCAL; always false.
static bool vmstate_save_field_failed(const VMStateDescription *vmsd, const VMStateField *field,
                                      Error *local, Error **errp)
{
    error_propagate_prepend(errp, local, "Save of field %s/%s failed: ", vmsd->name, field->name);
    return false;
}

static bool vmstate_save_field(ZUVOFile *f, const VMStateDescription *vmsd,
                               const VMStateField *field, void *opaque, JSONWriter *vmdesc,
                               const VMSDescHeads *heads, bool *size_error, Error **errp)
{
    if (field->flags == VMS_SINGLE && !vmdesc) {
        // The common plain field: one element in place, nothing to describe.
        Error *local = nullptr;
        return vmstate_save_element(f, field, static_cast<uint8_t *>(opaque) + field->offset,
                                    field->size, nullptr, &local) ||
               vmstate_save_field_failed(vmsd, field, local, errp);
    }
    uint64_t n;
    size_t size;
    if (!vmstate_n_elems(opaque, vmsd, field, &n, errp) ||
        !vmstate_size(opaque, field, &size, errp)) {
        *size_error = true;
        return false;
    }
    uint8_t *base = vmstate_base(opaque, field, n, size);
    bool auto_alloc = field->flags & VMS_ARRAY_OF_POINTER_AUTO_ALLOC;
    assert((!auto_alloc || (field->flags & VMS_ARRAY_OF_POINTER)) &&
           "auto-allocation is for arrays of pointers");
    bool compress = vmdesc && vmsd_can_compress(field);
    // Plain elements go in bulk, after the first when it opens the
    // description of the whole run. Described one by one, they all have
    // the first one's description, which is then repeated.
    VMStatePlainPlan plan;
    bool plain = n > 1 && vmstate_plain_plan(field, size, &plan);
    size_t desc_mark = SIZE_MAX;
    if (plain && vmdesc && !compress) {
        desc_mark = json_writer_element_mark(vmdesc);
        plain = desc_mark != SIZE_MAX;
    }
    uint64_t walked = plain ? (vmdesc ? 1 : 0) : n;
    uint64_t run_left = 0; // elements of the current run still to come
    for (uint64_t i = 0; i < walked; i++) {
        void *elem = base + size * i;
        size_t elem_size = size;
        bool is_marker = false;
        if (field->flags & VMS_ARRAY_OF_POINTER) {
            elem = *static_cast<void **>(elem);
            is_marker = !elem || auto_alloc;
            if (elem && auto_alloc) {
                elem_size = field->size;
            }
        }
        JSONWriter *elem_desc = nullptr;
        if (vmdesc && run_left == 0) {
            uint64_t run = 1;
            if (compress) {
                run =
                    (field->flags & VMS_ARRAY_OF_POINTER) ? vmstate_pointer_run(base, i, n) : n - i;
            }
            run_left = run;
            elem_desc = vmdesc;
            vmsd_desc_field_start(vmsd, *heads, vmdesc, field, !elem, run);
        }
        run_left--;
        uint64_t before = elem_desc ? zuvo_file_transferred(f) : 0;
        bool ok = true;
        Error *local = nullptr;
        if (is_marker) {
            ok = vmstate_info_ptr_marker.save(f, elem, 1, field, nullptr, &local);
        }
        if (ok && elem) {
            ok = vmstate_save_element(f, field, elem, elem_size, elem_desc, &local);
        }
        if (elem_desc) {
            vmsd_desc_field_end(field, vmdesc, !elem, zuvo_file_transferred(f) - before);
        }
        if (!ok) {
            return vmstate_save_field_failed(vmsd, field, local, errp);
        }
    }
    if (plain) {
        vmstate_plain_save(f, plan, base, size, walked, n);
        if (desc_mark != SIZE_MAX) {
            json_writer_repeat_element(vmdesc, desc_mark, n - walked);
        }
    }
    return true;
}

static bool vmstate_save_subsections(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque,
                                     JSONWriter *vmdesc, Error **errp)
{
    bool opened = false;
    bool ok = true;
    for (const VMStateDescription *const *sub = vmsd->subsections; sub && *sub; sub++) {
        if (!vmstate_section_needed(*sub, opaque)) {
            continue;
        }
        if (vmdesc) {
            if (!opened) {
                json_writer_start_array(vmdesc, "subsections");
                opened = true;
            }
            json_writer_start_object(vmdesc, nullptr);
        }
        zuvo_put_byte(f, VMS_SUBSECTION_MARKER);
        zuvo_put_counted_string(f, (*sub)->name);
        zuvo_put_be32(f, (unsigned int)(*sub)->version_id);
        ok = vmstate_save_vmsd(f, *sub, opaque, vmdesc, errp);
        if (vmdesc) {
            json_writer_end_object(vmdesc);
        }
        if (!ok) {
            break;
        }
    }
    if (opened) {
        json_writer_end_array(vmdesc);
    }
    return ok;
}

bool vmstate_save_vmsd_v(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque,
                         JSONWriter *vmdesc, int version_id, Error **errp)
{
    if (vmsd->pre_save_errp) {
        Error *local = nullptr;
        if (!vmsd->pre_save_errp(opaque, &local)) {
            error_propagate_prepend(errp, local, "pre-save for %s failed: ", vmsd->name);
            return false;
        }
    } else if (vmsd->pre_save && vmsd->pre_save(opaque) < 0) {
        error_setg(errp, "pre-save failed: %s", vmsd->name);
        return false;
    }
    const VMSDescHeads *heads = nullptr;
    if (vmdesc) {
        heads = &vmsd_desc_heads(vmsd);
        if (!json_writer_member_raw(vmdesc, heads->vmsd_name)) {
            json_writer_str(vmdesc, "vmsd_name", vmsd->name);
        }
        if (!json_writer_int64_member_raw(vmdesc, "\"version\": ", version_id)) {
            json_writer_int64(vmdesc, "version", version_id);
        }
        if (!json_writer_start_member_raw(vmdesc, "\"fields\": ", true)) {
            json_writer_start_array(vmdesc, "fields");
        }
    }

    bool ok = true;
    bool size_error = false;
    for (const VMStateField *field = vmsd->fields; field && field->name; field++) {
        if (!vmstate_field_exists(field, opaque, version_id)) {
            if (field->flags & VMS_MUST_EXIST) {
                error_setg(errp, "Output state validation failed: %s/%s", vmsd->name, field->name);
                ok = false;
                break;
            }
            continue;
        }
        if (!vmstate_save_field(f, vmsd, field, opaque, vmdesc, heads, &size_error, errp)) {
            ok = false;
            break;
        }
    }
    if (vmdesc) {
        json_writer_end_array(vmdesc);
    }
    if (size_error) {
        return false;
    }
    if (ok) {
        ok = vmstate_save_subsections(f, vmsd, opaque, vmdesc, errp);
    }
    if (vmsd->post_save) {
        vmsd->post_save(opaque);
    }
    return ok;
}

bool vmstate_save_vmsd(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque,
                       JSONWriter *vmdesc, Error **errp)
{
    return vmstate_save_vmsd_v(f, vmsd, opaque, vmdesc, vmsd->version_id, errp);
}

int vmstate_save_state(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque,
                       JSONWriter *vmdesc, Error **errp)
{
    return vmstate_save_vmsd(f, vmsd, opaque, vmdesc, errp) ? 0 : -EINVAL;
}

bool vmstate_section_needed(const VMStateDescription *vmsd, void *opaque)
{
    return !vmsd->needed || vmsd->needed(opaque);
}

// ---- Loading -------------------------------------------------------------------------

namespace
{
// The plain values the outermost load of a state writes into the state's
// own memory, with the bytes they replace.  Put back after a failed load,
// they hold what loading the state's earlier image cannot restore: values
// of subsections that image does not carry, and values that later loads
// are checked against.  Memory reached through pointers is not noted: a
// hook of the failed load may have freed it.
class VMStateUndo
{
  public:
    VMStateUndo(void *opaque, size_t extent)
        : lo_(static_cast<uint8_t *>(opaque)), hi_(lo_ + extent)
    {
    }
    // PLAIN: the bytes are known to be data only (a whole array of plain
    // elements), whatever the field's kind.
    void note(const VMStateField *field, void *elem, size_t len, bool plain)
    {
        auto *p = static_cast<uint8_t *>(elem);
        if (!len || p < lo_ || p + len > hi_ || (!plain && !plain_kind(field))) {
            return;
        }
        entries_.push_back({p, len, bytes_.size()});
        bytes_.insert(bytes_.end(), p, p + len);
    }
    void undo() const
    {
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
            memcpy(it->at, bytes_.data() + it->pos, it->len);
        }
    }

  private:
    // Kinds that only store the bytes they read.
    static bool plain_kind(const VMStateField *field)
    {
        if (field->flags & (VMS_STRUCT | VMS_VSTRUCT | VMS_ARRAY_OF_POINTER)) {
            return false;
        }
        static const VMStateInfo *const kinds[] = {
            &vmstate_info_bool,         &vmstate_info_int8,         &vmstate_info_int16,
            &vmstate_info_int32,        &vmstate_info_int64,        &vmstate_info_uint8,
            &vmstate_info_uint16,       &vmstate_info_uint32,       &vmstate_info_uint64,
            &vmstate_info_int32_equal,  &vmstate_info_uint8_equal,  &vmstate_info_uint16_equal,
            &vmstate_info_uint32_equal, &vmstate_info_uint64_equal, &vmstate_info_int32_le,
            &vmstate_info_buffer,       &vmstate_info_cpudouble,
        };
        for (const VMStateInfo *k : kinds) {
            if (field->info == k) {
                return true;
            }
        }
        return false;
    }
    struct Entry {
        uint8_t *at;
        size_t len;
        size_t pos;
    };
    uint8_t *lo_, *hi_;
    std::vector<Entry> entries_;
    std::vector<uint8_t> bytes_;
};

// The bytes of the state's own memory that VMSD's rows (and its
// subsections') address directly; rows whose extent the description does
// not bound count only up to their start.
size_t vmstate_own_extent(const VMStateDescription *vmsd)
{
    size_t end = 0;
    for (const VMStateField *field = vmsd->fields; field && field->name; field++) {
        size_t at = field->offset;
        if (field->flags & VMS_POINTER) {
            at += sizeof(void *);
        } else if (field->flags & VMS_ARRAY) {
            size_t elem = (field->flags & VMS_ARRAY_OF_POINTER) ? sizeof(void *) : field->size;
            at += elem * (size_t)field->num;
        } else if (!(field->flags & (VMS_VARRAY | VMS_VBUFFER))) {
            at += field->size;
        }
        end = MAX(end, at);
    }
    for (const VMStateDescription *const *sub = vmsd->subsections; sub && *sub; sub++) {
        end = MAX(end, vmstate_own_extent(*sub));
    }
    return end;
}

void vmstate_note_write(ZUVOFile *f, const VMStateField *field, void *elem, size_t len,
                        bool plain = false)
{
    if (auto *undo = static_cast<VMStateUndo *>(zuvo_file_load_undo(f))) {
        undo->note(field, elem, len, plain);
    }
}
} // namespace

static bool vmstate_load_element(ZUVOFile *f, const VMStateField *field, void *elem, size_t size,
                                 Error **errp)
{
    if (field->flags & VMS_STRUCT) {
        return vmstate_load_vmsd(f, field->vmsd, elem, field->vmsd->version_id, errp);
    }
    if (field->flags & VMS_VSTRUCT) {
        return vmstate_load_vmsd(f, field->vmsd, elem, field->struct_version_id, errp);
    }
    if (field->info->load) {
        return field->info->load(f, elem, size, field, errp);
    }
    if (field->info->get(f, elem, size, field) < 0) {
        error_setg(errp, "Failed to load element of type %s for %s", field->info->name,
                   field->name);
        return false;
    }
    return true;
}

// The element of slot ELEM_SLOT of an array of pointers, reading its marker
// when the slot is empty; *SKIP when nothing is to be loaded.
static bool vmstate_load_pointer_slot(ZUVOFile *f, const VMStateField *field, void **slot,
                                      bool *skip, Error **errp)
{
    bool auto_alloc = field->flags & VMS_ARRAY_OF_POINTER_AUTO_ALLOC;
    assert((!auto_alloc || !*slot) && "auto-allocated slots are empty before a load");
    *skip = false;
    if (*slot) {
        return true;
    }
    int marker = zuvo_get_byte(f);
    if (marker == VMS_NULLPTR_MARKER) {
        *skip = true;
        return true;
    }
    if (marker == VMS_PTR_MARKER && auto_alloc) {
        *slot = g_malloc0(field->size);
        return true;
    }
    error_setg(errp, "Unexpected ptr marker: %d", marker);
    return false;
}

// Loads one element of FIELD and checks the stream afterwards.
static bool vmstate_load_one(ZUVOFile *f, const VMStateDescription *vmsd, const VMStateField *field,
                             void *elem, size_t size, Error **errp)
{
    vmstate_note_write(f, field, elem, size);
    if (!vmstate_load_element(f, field, elem, size, errp)) {
        zuvo_file_set_error(f, -EINVAL);
        return false;
    }
    if (zuvo_file_get_error(f)) {
        error_setg(errp, "Failed to load %s state: stream error: %d", vmsd->name,
                   zuvo_file_get_error(f));
        return false;
    }
    return true;
}

static bool vmstate_load_field(ZUVOFile *f, const VMStateDescription *vmsd,
                               const VMStateField *field, void *opaque, Error **errp)
{
    if (field->flags == VMS_SINGLE) {
        // The common plain field: one element in place.
        return vmstate_load_one(f, vmsd, field, static_cast<uint8_t *>(opaque) + field->offset,
                                field->size, errp);
    }
    uint64_t n;
    size_t size;
    if (!vmstate_n_elems(opaque, vmsd, field, &n, errp) ||
        !vmstate_size(opaque, field, &size, errp)) {
        return false;
    }
    if ((field->flags & VMS_POINTER) && (field->flags & VMS_ALLOC) &&
        !vmstate_alloc(opaque, field, n, size, errp)) {
        return false;
    }
    uint8_t *base = vmstate_base(opaque, field, n, size);
    VMStatePlainPlan plan;
    bool plain = n > 1 && vmstate_plain_plan(field, size, &plan);
    if (plain) {
        vmstate_note_write(f, field, base, size * n, true);
    }
    for (uint64_t i = 0; i < n; i++) {
        if (plain && (i += vmstate_plain_load(f, plan, base, size, i, n)) == n) {
            break;
        }
        void *elem = base + size * i;
        size_t elem_size = size;
        if (field->flags & VMS_ARRAY_OF_POINTER) {
            void **slot = static_cast<void **>(elem);
            bool skip;
            if (!vmstate_load_pointer_slot(f, field, slot, &skip, errp)) {
                return false;
            }
            if (skip) {
                continue;
            }
            elem = *slot;
            if (field->flags & VMS_ARRAY_OF_POINTER_AUTO_ALLOC) {
                elem_size = field->size;
            }
        }
        if (elem && !vmstate_load_one(f, vmsd, field, elem, elem_size, errp)) {
            return false;
        }
    }
    return true;
}

static const VMStateDescription *vmstate_find_subsection(const VMStateDescription *vmsd,
                                                         const char *name)
{
    for (const VMStateDescription *const *sub = vmsd->subsections; sub && *sub; sub++) {
        if (strcmp((*sub)->name, name) == 0) {
            return *sub;
        }
    }
    return nullptr;
}

static bool vmstate_load_subsections(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque,
                                     Error **errp)
{
    size_t own = 0;
    // A state may be the last thing in its stream: no subsection follows.
    while (!zuvo_file_at_end(f) && zuvo_peek_byte(f, 0) == VMS_SUBSECTION_MARKER) {
        own = own ? own : strlen(vmsd->name);
        size_t len = (size_t)zuvo_peek_byte(f, 1);
        if (len < own + 1) {
            return true; // an enclosing description's subsection
        }
        uint8_t *p = nullptr;
        if (zuvo_peek_buffer(f, &p, len, 2) != len) {
            return true;
        }
        char name[256];
        memcpy(name, p, len);
        name[len] = 0;
        if (strncmp(vmsd->name, name, own) != 0) {
            return true;
        }
        const VMStateDescription *sub = vmstate_find_subsection(vmsd, name);
        if (!sub) {
            error_setg(errp, "VM subsection '%s' in '%s' does not exist", name, vmsd->name);
            zuvo_file_set_error(f, -EINVAL);
            return false;
        }
        zuvo_file_skip(f, 1);
        zuvo_file_skip(f, 1);
        zuvo_file_skip(f, (int)len);
        int version = (int)zuvo_get_be32(f);
        Error *local = nullptr;
        if (!vmstate_load_vmsd(f, sub, opaque, version, &local)) {
            error_propagate_prepend(
                errp, local, "Loading VM subsection '%s' in '%s' failed: ", name, vmsd->name);
            zuvo_file_set_error(f, -EINVAL);
            return false;
        }
    }
    return true;
}

static bool vmstate_run_pre_load(const VMStateDescription *vmsd, void *opaque, Error **errp)
{
    if (vmsd->pre_load_errp) {
        Error *local = nullptr;
        if (!vmsd->pre_load_errp(opaque, &local)) {
            error_propagate_prepend(
                errp, local,
                "pre load hook failed for: '%s', version_id: %d, minimum version_id: %d: ",
                vmsd->name, vmsd->version_id, vmsd->minimum_version_id);
            return false;
        }
        return true;
    }
    int ret = vmsd->pre_load ? vmsd->pre_load(opaque) : 0;
    if (ret) {
        error_setg(errp,
                   "pre load hook failed for: '%s', version_id: %d, minimum version_id: %d, "
                   "ret: %d",
                   vmsd->name, vmsd->version_id, vmsd->minimum_version_id, ret);
        return false;
    }
    return true;
}

static bool vmstate_run_post_load(const VMStateDescription *vmsd, void *opaque, int version_id,
                                  Error **errp)
{
    if (vmsd->post_load_errp) {
        Error *local = nullptr;
        if (!vmsd->post_load_errp(opaque, version_id, &local)) {
            error_propagate_prepend(
                errp, local,
                "post load hook failed for: %s, version_id: %d, minimum_version: %d: ", vmsd->name,
                vmsd->version_id, vmsd->minimum_version_id);
            return false;
        }
        return true;
    }
    int ret = vmsd->post_load ? vmsd->post_load(opaque, version_id) : 0;
    if (ret < 0) {
        error_setg(errp,
                   "post load hook failed for: %s, version_id: %d, minimum_version: %d, ret: %d",
                   vmsd->name, vmsd->version_id, vmsd->minimum_version_id, ret);
        return false;
    }
    return true;
}

static bool vmstate_version_loads(const VMStateDescription *vmsd, int version_id, Error **errp)
{
    if (version_id > vmsd->version_id) {
        error_setg(errp, "%s: incoming version_id %d is too new for local version_id %d",
                   vmsd->name, version_id, vmsd->version_id);
        return false;
    }
    if (version_id < vmsd->minimum_version_id) {
        error_setg(errp, "%s: incoming version_id %d is too old for local minimum version_id %d",
                   vmsd->name, version_id, vmsd->minimum_version_id);
        return false;
    }
    return true;
}

bool vmstate_load_vmsd(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque, int version_id,
                       Error **errp)
{
    if (!vmstate_version_loads(vmsd, version_id, errp)) {
        return false;
    }
    if (!vmstate_run_pre_load(vmsd, opaque, errp)) {
        return false;
    }
    const VMStateField *field = vmsd->fields;
    for (; field && field->name; field++) {
        if (!vmstate_field_exists(field, opaque, version_id)) {
            if (field->flags & VMS_MUST_EXIST) {
                error_setg(errp, "Input validation failed: %s/%s version_id: %d", vmsd->name,
                           field->name, vmsd->version_id);
                return false;
            }
            continue;
        }
        if (!vmstate_load_field(f, vmsd, field, opaque, errp)) {
            return false;
        }
    }
    assert((!field || field->flags == VMS_END) && "a description ends with its end row");
    if (!vmstate_load_subsections(f, vmsd, opaque, errp)) {
        return false;
    }
    return vmstate_run_post_load(vmsd, opaque, version_id, errp);
}

// ---- A load that fails leaves the state as it was -------------------------------------

namespace
{
// What OPAQUE would save now, written to a buffer before a load: a load
// failing anywhere inside (a cut stream, a refused field, a hook) loads it
// back, through the same hooks, so that what the state drives outside
// itself (mappings, timers, interrupt levels) follows as well.
class VMStateKept
{
  public:
    VMStateKept(const VMStateDescription *vmsd, void *opaque) : vmsd_(vmsd), opaque_(opaque)
    {
        buffer_ = zio_channel_buffer_new(0);
        out_ = zuvo_file_new_output(ZIO_CHANNEL(buffer_));
        Error *err = nullptr;
        // A state that cannot be saved now (a descriptor that needs a
        // channel passing it, a hook refusing) loads as it always has.
        kept_ = vmstate_save_vmsd(out_, vmsd, opaque, nullptr, &err) && zuvo_fflush(out_) == 0 &&
                !zuvo_file_get_error(out_);
        error_free(err);
    }
    ~VMStateKept()
    {
        zuvo_fclose(out_);
        object_unref(OBJECT(buffer_));
    }
    VMStateKept(const VMStateKept &) = delete;
    VMStateKept &operator=(const VMStateKept &) = delete;

    void put_back()
    {
        if (!kept_) {
            return;
        }
        buffer_->offset = 0;
        ZUVOFile *in = zuvo_file_new_input(ZIO_CHANNEL(buffer_));
        zuvo_file_set_load_kept(in, true);
        zuvo_file_set_state_restore(in);
        Error *err = nullptr;
        if (!vmstate_load_vmsd(in, vmsd_, opaque_, vmsd_->version_id, &err)) {
            warn_reportf_err(
                err, "%s: the state before a failed load could not be put back: ", vmsd_->name);
        }
        zuvo_fclose(in);
    }

  private:
    const VMStateDescription *vmsd_;
    void *opaque_;
    ZIOChannelBuffer *buffer_;
    ZUVOFile *out_;
    bool kept_ = false;
};
} // namespace

int vmstate_load_state(ZUVOFile *f, const VMStateDescription *vmsd, void *opaque, int version_id,
                       Error **errp)
{
    if (zuvo_file_load_kept(f)) {
        // Inside a load that kept its state: that one puts it all back.
        return vmstate_load_vmsd(f, vmsd, opaque, version_id, errp) ? 0 : -EINVAL;
    }
    if (!vmstate_version_loads(vmsd, version_id, errp)) {
        return -EINVAL; // refused before anything changed
    }
    VMStateKept kept(vmsd, opaque);
    VMStateUndo undo(opaque, vmstate_own_extent(vmsd));
    zuvo_file_set_load_kept(f, true);
    zuvo_file_set_load_undo(f, &undo);
    bool ok = vmstate_load_vmsd(f, vmsd, opaque, version_id, errp);
    zuvo_file_set_load_undo(f, nullptr);
    zuvo_file_set_load_kept(f, false);
    // The look for a further subsection may be what met the stream's end
    // or failure: then the state did not arrive whole.
    int stream_error = zuvo_file_get_error(f);
    if (ok && stream_error) {
        error_setg(errp, "Failed to load %s state: stream error: %d", vmsd->name, stream_error);
        ok = false;
    }
    if (!ok) {
        undo.undo();
        kept.put_back();
    }
    return ok ? 0 : -EINVAL;
}

// ---- Description check ---------------------------------------------------------------

// A broken invariant of a description: names the row and aborts.
static void vmstate_check_row(bool ok, const VMStateDescription *vmsd, const VMStateField *field,
                              const char *rule)
{
    if (!ok) {
        fprintf(stderr, "vmstate_check: %s/%s: %s\n", vmsd->name, field->name, rule);
        abort();
    }
}

void vmstate_check(const VMStateDescription *vmsd)
{
    const VMStateField *field = vmsd->fields;
    for (; field && field->name; field++) {
        VMStateFlags flags = field->flags;
        bool arr_ptr = flags & VMS_ARRAY_OF_POINTER;
        bool auto_alloc = flags & VMS_ARRAY_OF_POINTER_AUTO_ALLOC;
        bool has_size_indirect = field->size_indirect.size != 0;
        bool has_num_indirect = field->num_indirect.size != 0;
        vmstate_check_row(!auto_alloc || arr_ptr, vmsd, field,
                          "auto-allocation needs an array of pointers");
        vmstate_check_row(!arr_ptr || auto_alloc || (field->size == 0 && !has_size_indirect), vmsd,
                          field, "an array of pointers has no element size");
        vmstate_check_row(!auto_alloc || field->size || has_size_indirect, vmsd, field,
                          "an auto-allocated array of pointers names its element size");
        vmstate_check_row(!arr_ptr || (flags & (VMS_ARRAY | VMS_VARRAY)), vmsd, field,
                          "an array of pointers is an array");
        if (flags & (VMS_ARRAY | VMS_VARRAY)) {
            vmstate_check_row(field->num > 0 || has_num_indirect, vmsd, field,
                              "an array has a count");
        } else {
            vmstate_check_row(field->num == 0 && !has_num_indirect, vmsd, field,
                              "only arrays have a count");
        }
        vmstate_check_row(((flags & VMS_VBUFFER) != 0) == has_size_indirect, vmsd, field,
                          (flags & VMS_VBUFFER) ? "a variable buffer has a size member"
                                                : "only variable buffers have a size member");
        if ((flags & (VMS_STRUCT | VMS_VSTRUCT)) && field->vmsd) {
            vmstate_check(field->vmsd);
        }
    }
    if (!field || field->flags != VMS_END) {
        fprintf(stderr, "VMSTATE not ending with VMS_END: %s\n", vmsd->name);
        abort();
    }
    size_t own = strlen(vmsd->name);
    for (const VMStateDescription *const *sub = vmsd->subsections; sub && *sub; sub++) {
        if (strncmp((*sub)->name, vmsd->name, own) != 0) {
            fprintf(stderr,
                    "vmstate_check: subsection %s of %s: a subsection's name begins with its "
                    "parent's\n",
                    (*sub)->name, vmsd->name);
            abort();
        }
        vmstate_check(*sub);
    }
}
