/*
 * Parses a SPIR-V module into one word vector per instruction, edits that copy, and writes the
 * words back only once the whole edit has succeeded, so a refusal at any step leaves the caller's
 * vector alone. Both edits first check the module's shape, then add types, constants, variables
 * and decorations, and last insert code into the entry function. That order matters: global
 * insertions shift instruction indices and invalidate pointers into the list, so function ranges
 * are looked up after them. One edit clamps a vertex output into a point size before returns; the
 * other fills private copies of chosen pixel inputs at the start of the entry function.
 */
#include "compat/d3d/spirv-edit.h"

#include <string.h>

#include <algorithm>

namespace zuvo_d3d
{

namespace
{

// Opcodes, decorations, built-ins and storage classes the edits use.
enum : uint32_t {
    op_entry_point = 15,
    op_type_bool = 20,
    op_type_float = 22,
    op_type_vector = 23,
    op_type_pointer = 32,
    op_constant = 43,
    op_function = 54,
    op_function_end = 56,
    op_variable = 59,
    op_load = 61,
    op_store = 62,
    op_access_chain = 65,
    op_in_bounds_access_chain = 66,
    op_decorate = 71,
    op_member_decorate = 72,
    op_composite_construct = 80,
    op_composite_extract = 81,
    op_select = 169,
    op_ford_less_than_equal = 188,
    op_ford_greater_than_equal = 190,
    op_label = 248,
    op_return = 253,
    decoration_builtin = 11,
    decoration_location = 30,
    builtin_point_size = 1,
    builtin_point_coord = 16,
    storage_input = 1,
    storage_output = 3,
    storage_private = 6,
    model_vertex = 0,
    model_fragment = 4,
};

using Instruction = std::vector<uint32_t>;

// The module as its five header words and a list of instructions, each with its own opcode word
// first. Any insertion into code may move the instructions, so a pointer from entry or defining
// must not be used after declare, variable or decorate.
struct Module {
    uint32_t header[5] = {};
    std::vector<Instruction> code;

    bool parse(const std::vector<uint32_t> &w)
    {
        // The first word must be the SPIR-V magic number in host byte order; a module stored the
        // other way round is refused.
        if (w.size() < 5 || w[0] != 0x07230203) {
            return false;
        }
        std::copy_n(w.begin(), 5, header);
        for (size_t i = 5; i < w.size();) {
            // The high half of an instruction's first word is its length in words, that word
            // included. A length of 0 would keep the loop in place, and one past the end would
            // read outside the vector, so both are refused.
            uint32_t n = w[i] >> 16;
            if (n == 0 || i + n > w.size()) {
                return false;
            }
            code.emplace_back(w.begin() + long(i), w.begin() + long(i + n));
            i += n;
        }
        return true;
    }
    std::vector<uint32_t> words() const
    {
        std::vector<uint32_t> w(header, header + 5);
        for (const Instruction &in : code) {
            w.insert(w.end(), in.begin(), in.end());
        }
        return w;
    }
    static uint32_t op(const Instruction &in) { return in[0] & 0xffff; }
    // Header word 3 is the id bound: ids in use are below it. Handing out the old bound and
    // raising it gives an unused id and keeps the header right for words().
    uint32_t fresh() { return header[3]++; }
    size_t first_function() const
    {
        for (size_t i = 0; i < code.size(); i++) {
            if (op(code[i]) == op_function) {
                return i;
            }
        }
        return code.size();
    }
    // The result of a global instruction OP with OPERANDS (the result id
    // at RESULT among them, left 0 in OPERANDS): an existing one, or one
    // declared before the first function.
    uint32_t declare(uint32_t opcode, Instruction operands, size_t result)
    {
        for (const Instruction &in : code) {
            if (op(in) != opcode || in.size() != operands.size() + 1) {
                continue;
            }
            bool same = true;
            for (size_t k = 0; k < operands.size() && same; k++) {
                same = k == result || in[k + 1] == operands[k];
            }
            if (same) {
                return in[result + 1];
            }
        }
        uint32_t id = fresh();
        operands[result] = id;
        Instruction in = {uint32_t(operands.size() + 1) << 16 | opcode};
        in.insert(in.end(), operands.begin(), operands.end());
        code.insert(code.begin() + long(first_function()), in);
        return id;
    }
    uint32_t constant(uint32_t float_type, float value)
    {
        // Compared and stored by bit pattern, so 1.0f is looked up as 0x3f800000, and 0 and -0
        // stay different constants.
        uint32_t bits;
        memcpy(&bits, &value, 4);
        return declare(op_constant, {float_type, 0, bits}, 1);
    }
    // Unlike declare, this makes a new variable on each call, without an initializer; a value must
    // be stored before it is read.
    uint32_t variable(uint32_t pointer_type, uint32_t storage)
    {
        uint32_t id = fresh();
        code.insert(code.begin() + long(first_function()),
                    {4u << 16 | op_variable, pointer_type, id, storage});
        return id;
    }
    void decorate(uint32_t id, uint32_t decoration, uint32_t value)
    {
        // Decorations must stay in their own section, ahead of types, so the new one follows the
        // last existing one. Both callers have already found a variable by its location
        // decoration, so there is one to follow.
        size_t at = 0;
        for (size_t i = 0; i < code.size(); i++) {
            uint32_t o = op(code[i]);
            if (o == op_decorate || o == op_member_decorate) {
                at = i + 1;
            }
        }
        code.insert(code.begin() + long(at), {4u << 16 | op_decorate, id, decoration, value});
    }
    // The entry point of MODEL, or null.
    Instruction *entry(uint32_t model)
    {
        for (Instruction &in : code) {
            if (op(in) == op_entry_point && in.size() >= 4 && in[1] == model) {
                return &in;
            }
        }
        return nullptr;
    }
    // The interface ids are the last operands of OpEntryPoint, so appending is enough, but the
    // length in the first word has to be rewritten to match. The entry point must exist: the
    // result of entry is not tested here, and both callers test it beforehand.
    void add_interface(uint32_t model, uint32_t id)
    {
        Instruction *e = entry(model);
        e->push_back(id);
        (*e)[0] = uint32_t(e->size()) << 16 | op_entry_point;
    }
    // Whether an OpDecorate gives ID DECORATION (with VALUE unless ~0u).
    bool decorated(uint32_t id, uint32_t decoration, uint32_t value = ~0u) const
    {
        for (const Instruction &in : code) {
            if (op(in) == op_decorate && in.size() >= 4 && in[1] == id && in[2] == decoration &&
                (value == ~0u || in[3] == value)) {
                return true;
            }
        }
        return false;
    }
    // Looks at plain variables and at members of blocks, since a built-in may be declared either
    // way. Member decorations carry a member index, which moves the built-in's number from word 3
    // to word 4.
    bool builtin_declared(uint32_t builtin) const
    {
        for (const Instruction &in : code) {
            if ((op(in) == op_decorate && in.size() >= 4 && in[2] == decoration_builtin &&
                 in[3] == builtin) ||
                (op(in) == op_member_decorate && in.size() >= 5 && in[3] == decoration_builtin &&
                 in[4] == builtin)) {
                return true;
            }
        }
        return false;
    }
    // Knows just the few kinds of instruction that float_components and the edits need. Types hold
    // their result id in word 1, variables and constants in word 2 after their type. Any other id
    // gives null, which float_components turns into 0.
    const Instruction *defining(uint32_t id) const
    {
        for (const Instruction &in : code) {
            uint32_t o = op(in);
            if ((o == op_type_float || o == op_type_vector || o == op_type_pointer ||
                 o == op_type_bool) &&
                in.size() >= 2 && in[1] == id) {
                return &in;
            }
            if ((o == op_variable || o == op_constant) && in.size() >= 3 && in[2] == id) {
                return &in;
            }
        }
        return nullptr;
    }
    uint32_t float_type() { return declare(op_type_float, {0, 32}, 0); }
    // The global variable of STORAGE decorated with LOCATION, or 0.
    uint32_t at_location(uint32_t storage, uint32_t location) const
    {
        for (const Instruction &in : code) {
            if (op(in) != op_variable || in.size() < 4 || in[3] != storage) {
                continue;
            }
            if (decorated(in[2], decoration_location, location)) {
                return in[2];
            }
        }
        return 0;
    }
    // The components of VARIABLE's type when it is a float or a vector of
    // floats (its pointee type in *POINTEE), else 0.
    uint32_t float_components(uint32_t variable, uint32_t *pointee) const
    {
        // Follows variable, pointer type, pointee type and, for a vector, component type. A vec4
        // of 32-bit floats gives 4 and a lone float 1; integers, other widths, arrays and
        // structures give 0. POINTEE may be set even when the result is 0, so test the count
        // first.
        const Instruction *v = defining(variable);
        const Instruction *p = v ? defining((*v)[1]) : nullptr;
        const Instruction *t = p && op(*p) == op_type_pointer ? defining((*p)[3]) : nullptr;
        if (!t) {
            return 0;
        }
        *pointee = (*t)[1];
        if (op(*t) == op_type_float && (*t)[2] == 32) {
            return 1;
        }
        const Instruction *c = op(*t) == op_type_vector ? defining((*t)[2]) : nullptr;
        return c && op(*c) == op_type_float && (*c)[2] == 32 ? (*t)[3] : 0;
    }
    // The range [begin, end) of the instructions of function ID.
    bool function(uint32_t id, size_t *begin, size_t *end) const
    {
        for (size_t i = 0; i < code.size(); i++) {
            if (op(code[i]) == op_function && code[i].size() >= 3 && code[i][2] == id) {
                *begin = i;
                for (size_t j = i; j < code.size(); j++) {
                    if (op(code[j]) == op_function_end) {
                        *end = j;
                        return true;
                    }
                }
            }
        }
        return false;
    }
};

} // namespace

bool spirv_point_size_from_output(std::vector<uint32_t> *spirv, uint32_t location, float min,
                                  float max)
{
    Module m;
    // A second PointSize in the same entry point would be invalid, so a module that declares one
    // at all is refused, even if it is never written.
    if (!m.parse(*spirv) || m.builtin_declared(builtin_point_size)) {
        return false;
    }
    Instruction *e = m.entry(model_vertex);
    // No SPIR-V id is 0, so 0 can stand for an output that was not found.
    uint32_t out = m.at_location(storage_output, location), pointee = 0;
    uint32_t n = out ? m.float_components(out, &pointee) : 0;
    if (!e || !n) {
        return false;
    }
    // Copied out now because the declarations below may move the entry point instruction that E
    // points to.
    const uint32_t entry_id = (*e)[2];
    const uint32_t f = m.float_type(), b = m.declare(op_type_bool, {0}, 0);
    const uint32_t lo = m.constant(f, min), hi = m.constant(f, max);
    const uint32_t size =
        m.variable(m.declare(op_type_pointer, {0, storage_output, f}, 0), storage_output);
    m.decorate(size, decoration_builtin, builtin_point_size);
    // Input and output variables must be listed in the entry point's interface in every SPIR-V
    // version.
    m.add_interface(model_vertex, size);
    size_t begin, end;
    if (!m.function(entry_id, &begin, &end)) {
        return false;
    }
    // Before each return: size = x >= lo ? (x <= hi ? x : hi) : lo, with x
    // that of the first component at the end.
    for (size_t i = end; i-- > begin;) {
        if (Module::op(m.code[i]) != op_return) {
            continue;
        }
        std::vector<Instruction> set;
        // Each return gets its own ids, because an id may be defined only once in a module.
        uint32_t loaded = m.fresh(), x = loaded;
        set.push_back({4u << 16 | op_load, pointee, loaded, out});
        // A scalar output is already the value wanted; OpCompositeExtract needs a composite.
        if (n > 1) {
            x = m.fresh();
            set.push_back({5u << 16 | op_composite_extract, f, x, loaded, 0});
        }
        // With limits 1 and 64, x = 100 gives low = 100, then value = 64; x = 0.25 gives low = 1,
        // then value = 1. Ordered comparisons are false for a NaN, so the first select already
        // picks the lower limit and the second sees a plain number.
        const uint32_t ge = m.fresh(), low = m.fresh(), le = m.fresh(), value = m.fresh();
        set.push_back({5u << 16 | op_ford_greater_than_equal, b, ge, x, lo});
        set.push_back({6u << 16 | op_select, f, low, ge, x, lo});
        set.push_back({5u << 16 | op_ford_less_than_equal, b, le, low, hi});
        set.push_back({6u << 16 | op_select, f, value, le, low, hi});
        set.push_back({3u << 16 | op_store, size, value});
        m.code.insert(m.code.begin() + long(i), set.begin(), set.end());
    }
    *spirv = m.words();
    return true;
}

bool spirv_point_coordinates(std::vector<uint32_t> *spirv, uint32_t locations)
{
    Module m;
    if (!m.parse(*spirv) || m.builtin_declared(builtin_point_coord)) {
        return false;
    }
    Instruction *e = m.entry(model_fragment);
    if (!e) {
        return false;
    }
    const uint32_t entry_id = (*e)[2];
    // One input to be replaced: its variable id, the type id it holds, its component count, and
    // the private variable standing in for it, 0 until that is made.
    struct Replaced {
        uint32_t input, pointee, components, copy;
    };
    std::vector<Replaced> replaced;
    for (uint32_t l = 0; l < 32; l++) {
        uint32_t in = locations >> l & 1 ? m.at_location(storage_input, l) : 0, pointee = 0;
        if (!in) {
            continue; // the program does not read that input
        }
        uint32_t n = m.float_components(in, &pointee);
        if (!n) {
            return false;
        }
        replaced.push_back({in, pointee, n, 0});
    }
    // None of the chosen inputs exists, so the module is already as wanted and stays untouched.
    if (replaced.empty()) {
        return true;
    }
    // Every use of an input is a load or an access chain in a function.
    const size_t functions = m.first_function();
    for (size_t i = 0; i < m.code.size(); i++) {
        const Instruction &in = m.code[i];
        for (const Replaced &r : replaced) {
            for (size_t k = 1; k < in.size(); k++) {
                if (in[k] != r.input || i < functions) {
                    continue;
                }
                // Uses ahead of the functions, such as names, decorations and the interface list,
                // may stay, because the old input remains declared. Inside functions the input may
                // appear only as the pointer of a load or the base of an access chain, both in
                // word 3; a pointer passed to a call, for one, makes the edit refuse.
                uint32_t o = Module::op(in);
                bool pointer_use =
                    (o == op_load && k == 3) ||
                    ((o == op_access_chain || o == op_in_bounds_access_chain) && k == 3);
                if (!pointer_use) {
                    return false;
                }
            }
        }
    }
    const uint32_t f = m.float_type();
    const uint32_t v2 = m.declare(op_type_vector, {0, f, 2}, 0);
    const uint32_t coord =
        m.variable(m.declare(op_type_pointer, {0, storage_input, v2}, 0), storage_input);
    m.decorate(coord, decoration_builtin, builtin_point_coord);
    m.add_interface(model_fragment, coord);
    const uint32_t zero = m.constant(f, 0), one = m.constant(f, 1);
    // Header word 1 is the version, 0x10400 being 1.4. From there on the interface must list every
    // global variable the entry point uses; before it, only inputs and outputs are allowed there.
    const bool private_in_interface = m.header[1] >= 0x10400;
    for (Replaced &r : replaced) {
        r.copy = m.variable(m.declare(op_type_pointer, {0, storage_private, r.pointee}, 0),
                            storage_private);
        if (private_in_interface) {
            m.add_interface(model_fragment, r.copy);
        }
    }
    // Access chains into a copy point at private storage.
    for (size_t i = m.first_function(); i < m.code.size(); i++) {
        Instruction &in = m.code[i];
        for (const Replaced &r : replaced) {
            uint32_t o = Module::op(in);
            if ((o == op_access_chain || o == op_in_bounds_access_chain) && in[3] == r.input) {
                const Instruction *p = m.defining(in[1]);
                if (!p || Module::op(*p) != op_type_pointer) {
                    return false;
                }
                uint32_t target = (*p)[3];
                in[1] = m.declare(op_type_pointer, {0, storage_private, target}, 0);
                in[3] = r.copy;
            } else if (o == op_load && in[3] == r.input) {
                in[3] = r.copy;
            }
        }
    }
    size_t begin, end;
    if (!m.function(entry_id, &begin, &end)) {
        return false;
    }
    // The copies are written first thing, after the entry's variables.
    size_t at = begin;
    // SPIR-V wants a function's variables at the head of its first block, so the stores go after
    // the label and those variables. That block cannot be branched back to, so they run once,
    // ahead of the entry's own code and any function it calls.
    while (at < end && Module::op(m.code[at]) != op_label) {
        at++;
    }
    at++;
    while (at < end && Module::op(m.code[at]) == op_variable) {
        at++;
    }
    std::vector<Instruction> set;
    const uint32_t pc = m.fresh(), u = m.fresh(), v = m.fresh();
    set.push_back({4u << 16 | op_load, v2, pc, coord});
    set.push_back({5u << 16 | op_composite_extract, f, u, pc, 0});
    set.push_back({5u << 16 | op_composite_extract, f, v, pc, 1});
    const uint32_t parts[4] = {u, v, zero, one};
    for (const Replaced &r : replaced) {
        uint32_t value = u;
        // A scalar takes u as it is, since OpCompositeConstruct builds only composites. A vec2
        // becomes (u, v) and a vec3 (u, v, 0), with a length of 3 + 3 = 6 words.
        if (r.components > 1) {
            value = m.fresh();
            Instruction c = {uint32_t(3 + r.components) << 16 | op_composite_construct, r.pointee,
                             value};
            for (uint32_t k = 0; k < r.components && k < 4; k++) {
                c.push_back(parts[k]);
            }
            // Vectors of 8 or 16 components exist for kernels; there are only four parts to give,
            // so the edit is dropped with the caller's words unchanged.
            if (r.components > 4) {
                return false;
            }
            set.push_back(c);
        }
        set.push_back({3u << 16 | op_store, r.copy, value});
    }
    // AT is still right because nothing was inserted since it was found; a new declaration in
    // between would shift it.
    m.code.insert(m.code.begin() + long(at), set.begin(), set.end());
    *spirv = m.words();
    return true;
}

} // namespace zuvo_d3d
