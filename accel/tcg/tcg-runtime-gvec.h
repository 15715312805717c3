// The out-of-line helpers of the generic vector operations: element loops
// over host pointers into the CPU state, steered by the SIMD descriptor,
// with the tail up to the maximum size cleared; their call records, and
// the call stubs that emit a call of each into the IR.
#pragma once

#include <cstdint>

#include "tcg/helper-info.h"

// Every helper in the order of definition, with its argument shape:
// 2 (d, a, desc), 2I (d, a, 64-bit scalar, desc), 3 (d, a, b, desc),
// 4 (d, a, b, c, desc), DUP (d, desc, 32-bit value), DUP64 (d, desc,
// 64-bit value).
#define GVEC_HELPER_LIST(X)                                                                        \
    X(add8, 3)                                                                                     \
    X(add16, 3)                                                                                    \
    X(add32, 3)                                                                                    \
    X(add64, 3)                                                                                    \
    X(adds8, 2I)                                                                                   \
    X(adds16, 2I)                                                                                  \
    X(adds32, 2I)                                                                                  \
    X(adds64, 2I)                                                                                  \
    X(sub8, 3)                                                                                     \
    X(sub16, 3)                                                                                    \
    X(sub32, 3)                                                                                    \
    X(sub64, 3)                                                                                    \
    X(subs8, 2I)                                                                                   \
    X(subs16, 2I)                                                                                  \
    X(subs32, 2I)                                                                                  \
    X(subs64, 2I)                                                                                  \
    X(mul8, 3)                                                                                     \
    X(mul16, 3)                                                                                    \
    X(mul32, 3)                                                                                    \
    X(mul64, 3)                                                                                    \
    X(muls8, 2I)                                                                                   \
    X(muls16, 2I)                                                                                  \
    X(muls32, 2I)                                                                                  \
    X(muls64, 2I)                                                                                  \
    X(neg8, 2)                                                                                     \
    X(neg16, 2)                                                                                    \
    X(neg32, 2)                                                                                    \
    X(neg64, 2)                                                                                    \
    X(abs8, 2)                                                                                     \
    X(abs16, 2)                                                                                    \
    X(abs32, 2)                                                                                    \
    X(abs64, 2)                                                                                    \
    X(mov, 2)                                                                                      \
    X(dup64, DUP64)                                                                                \
    X(dup32, DUP)                                                                                  \
    X(dup16, DUP)                                                                                  \
    X(dup8, DUP)                                                                                   \
    X(not, 2)                                                                                      \
    X(and, 3)                                                                                      \
    X(or, 3)                                                                                       \
    X(xor, 3)                                                                                      \
    X(andc, 3)                                                                                     \
    X(orc, 3)                                                                                      \
    X(nand, 3)                                                                                     \
    X(nor, 3)                                                                                      \
    X(eqv, 3)                                                                                      \
    X(ands, 2I)                                                                                    \
    X(andcs, 2I)                                                                                   \
    X(xors, 2I)                                                                                    \
    X(ors, 2I)                                                                                     \
    X(shl8i, 2)                                                                                    \
    X(shl16i, 2)                                                                                   \
    X(shl32i, 2)                                                                                   \
    X(shl64i, 2)                                                                                   \
    X(shr8i, 2)                                                                                    \
    X(shr16i, 2)                                                                                   \
    X(shr32i, 2)                                                                                   \
    X(shr64i, 2)                                                                                   \
    X(sar8i, 2)                                                                                    \
    X(sar16i, 2)                                                                                   \
    X(sar32i, 2)                                                                                   \
    X(sar64i, 2)                                                                                   \
    X(rotl8i, 2)                                                                                   \
    X(rotl16i, 2)                                                                                  \
    X(rotl32i, 2)                                                                                  \
    X(rotl64i, 2)                                                                                  \
    X(shl8v, 3)                                                                                    \
    X(shl16v, 3)                                                                                   \
    X(shl32v, 3)                                                                                   \
    X(shl64v, 3)                                                                                   \
    X(shr8v, 3)                                                                                    \
    X(shr16v, 3)                                                                                   \
    X(shr32v, 3)                                                                                   \
    X(shr64v, 3)                                                                                   \
    X(sar8v, 3)                                                                                    \
    X(sar16v, 3)                                                                                   \
    X(sar32v, 3)                                                                                   \
    X(sar64v, 3)                                                                                   \
    X(rotl8v, 3)                                                                                   \
    X(rotl16v, 3)                                                                                  \
    X(rotl32v, 3)                                                                                  \
    X(rotl64v, 3)                                                                                  \
    X(rotr8v, 3)                                                                                   \
    X(rotr16v, 3)                                                                                  \
    X(rotr32v, 3)                                                                                  \
    X(rotr64v, 3)                                                                                  \
    X(eq8, 3)                                                                                      \
    X(ne8, 3)                                                                                      \
    X(lt8, 3)                                                                                      \
    X(le8, 3)                                                                                      \
    X(ltu8, 3)                                                                                     \
    X(leu8, 3)                                                                                     \
    X(eq16, 3)                                                                                     \
    X(ne16, 3)                                                                                     \
    X(lt16, 3)                                                                                     \
    X(le16, 3)                                                                                     \
    X(ltu16, 3)                                                                                    \
    X(leu16, 3)                                                                                    \
    X(eq32, 3)                                                                                     \
    X(ne32, 3)                                                                                     \
    X(lt32, 3)                                                                                     \
    X(le32, 3)                                                                                     \
    X(ltu32, 3)                                                                                    \
    X(leu32, 3)                                                                                    \
    X(eq64, 3)                                                                                     \
    X(ne64, 3)                                                                                     \
    X(lt64, 3)                                                                                     \
    X(le64, 3)                                                                                     \
    X(ltu64, 3)                                                                                    \
    X(leu64, 3)                                                                                    \
    X(eqs8, 2I)                                                                                    \
    X(lts8, 2I)                                                                                    \
    X(les8, 2I)                                                                                    \
    X(ltus8, 2I)                                                                                   \
    X(leus8, 2I)                                                                                   \
    X(eqs16, 2I)                                                                                   \
    X(lts16, 2I)                                                                                   \
    X(les16, 2I)                                                                                   \
    X(ltus16, 2I)                                                                                  \
    X(leus16, 2I)                                                                                  \
    X(eqs32, 2I)                                                                                   \
    X(lts32, 2I)                                                                                   \
    X(les32, 2I)                                                                                   \
    X(ltus32, 2I)                                                                                  \
    X(leus32, 2I)                                                                                  \
    X(eqs64, 2I)                                                                                   \
    X(lts64, 2I)                                                                                   \
    X(les64, 2I)                                                                                   \
    X(ltus64, 2I)                                                                                  \
    X(leus64, 2I)                                                                                  \
    X(ssadd8, 3)                                                                                   \
    X(ssadd16, 3)                                                                                  \
    X(ssadd32, 3)                                                                                  \
    X(ssadd64, 3)                                                                                  \
    X(sssub8, 3)                                                                                   \
    X(sssub16, 3)                                                                                  \
    X(sssub32, 3)                                                                                  \
    X(sssub64, 3)                                                                                  \
    X(usadd8, 3)                                                                                   \
    X(usadd16, 3)                                                                                  \
    X(usadd32, 3)                                                                                  \
    X(usadd64, 3)                                                                                  \
    X(ussub8, 3)                                                                                   \
    X(ussub16, 3)                                                                                  \
    X(ussub32, 3)                                                                                  \
    X(ussub64, 3)                                                                                  \
    X(smin8, 3)                                                                                    \
    X(smin16, 3)                                                                                   \
    X(smin32, 3)                                                                                   \
    X(smin64, 3)                                                                                   \
    X(smax8, 3)                                                                                    \
    X(smax16, 3)                                                                                   \
    X(smax32, 3)                                                                                   \
    X(smax64, 3)                                                                                   \
    X(umin8, 3)                                                                                    \
    X(umin16, 3)                                                                                   \
    X(umin32, 3)                                                                                   \
    X(umin64, 3)                                                                                   \
    X(umax8, 3)                                                                                    \
    X(umax16, 3)                                                                                   \
    X(umax32, 3)                                                                                   \
    X(umax64, 3)                                                                                   \
    X(bitsel, 4)

// The digit in a shape counts the pointer operands, with desc left out, so 2 means d and a. The
// list macros paste it on as a suffix, so these macro names must match the shape column of the
// list exactly. The immediate shifts such as shl8i use this shape too: there is no parameter for
// the count, so it has to travel inside desc. With an operation size of 16 and a maximum size of
// 32, neg32 computes four elements in bytes 0 to 15 and clears bytes 16 to 31, so d needs 32
// writable bytes.
#define GVEC_HELPER_ARGS_2 void *d, void *a, uint32_t desc
// The scalar is 64 bits wide for every element size, so adds8 and adds64 have the same prototype
// and the element width is known only from the helper's name. Likewise lts8 and ltus8 both get a
// uint64_t, so the type says nothing about signedness. The scalar comes before desc, the reverse
// of the DUP shapes. Integer conversions are implicit, so a direct C++ call with b and desc
// exchanged would still compile, cutting the scalar to 32 bits.
#define GVEC_HELPER_ARGS_2I void *d, void *a, uint64_t b, uint32_t desc
// The order of a and b matters for entries such as sub8, andc, the variable shifts and the ordered
// compares, and as both are void pointers the compiler can't catch a swap. The list has lt and le
// compares but no gt or ge: a > b is had by passing the operands as b < a. For 5 > 3 that means
// asking lt for 3 < 5. Compares return nothing; like the arithmetic, they leave their result in
// the vector at d.
#define GVEC_HELPER_ARGS_3 void *d, void *a, void *b, uint32_t desc
// Three source vectors and a destination, used by bitsel alone. Here c is a pointer to a vector,
// while in the two DUP shapes the same letter is the value itself. With desc this makes five
// arguments, the longest list among the shapes, and desc stays last as in the other shapes that
// read a vector.
#define GVEC_HELPER_ARGS_4 void *d, void *a, void *b, void *c, uint32_t desc
// There is no source vector, so d is the only pointer, and desc moves ahead of the value. Both
// integers are uint32_t, so exchanging them compiles without a warning and would make the helper
// take the value for its sizes. The value is 32 bits for dup8 and dup16 as well, hence wider than
// the element they store.
#define GVEC_HELPER_ARGS_DUP void *d, uint32_t desc, uint32_t c
// The same order as DUP with a wider value, used by dup64 alone. It needs a shape of its own
// because a uint32_t parameter would lose the upper half of the element: 0x100000002 would arrive
// as 2.
#define GVEC_HELPER_ARGS_DUP64 void *d, uint32_t desc, uint64_t c

// The stub lists mirror the helper lists position by position: void * becomes TCGv_ptr, uint32_t
// becomes TCGv_i32 and uint64_t becomes TCGv_i64. A change to one list must be made in the other,
// or the emitted call would pass arguments the helper doesn't expect. These are handles to IR
// values that exist while code is being translated; the pointers and integers they stand for exist
// only when the generated code runs. That holds for desc too, so a caller with a descriptor in a
// plain integer must first wrap it, for instance as a constant.
#define GVEC_STUB_ARGS_2 TCGv_ptr d, TCGv_ptr a, TCGv_i32 desc
// The scalar must already be a 64-bit IR value, so a 32-bit one has to be widened first, even for
// adds8. Unlike the plain integers of the helper prototype, TCGv_i64 and TCGv_i32 are separate
// handle types, so exchanging b and desc here is a compile error. The vector is always the left
// operand: the list has no greater-than compare with a scalar, and a > b has to be formed as the
// negation of a <= b.
#define GVEC_STUB_ARGS_2I TCGv_ptr d, TCGv_ptr a, TCGv_i64 b, TCGv_i32 desc
// The three pointers share one handle type, so the compiler accepts them in any order; the
// destination comes first, then the left and the right operand. For sub8 the result is a minus b,
// so with elements 7 and 2 a swap would give 251 instead of 5.
#define GVEC_STUB_ARGS_3 TCGv_ptr d, TCGv_ptr a, TCGv_ptr b, TCGv_i32 desc
// Counterpart of the five-argument helper list, so gen_helper_gvec_bitsel is the only stub with
// four pointer handles. As they all have the same type, a wrong order of a, b and c goes unnoticed
// until the generated code computes a wrong result.
#define GVEC_STUB_ARGS_4 TCGv_ptr d, TCGv_ptr a, TCGv_ptr b, TCGv_ptr c, TCGv_i32 desc
// Both trailing handles are TCGv_i32, so this is the stub list where the compiler can't tell desc
// from the value: desc comes first, as in the helper. There is no such list for DUP64, because its
// stub macro below expands to nothing and so doesn't refer to one.
#define GVEC_STUB_ARGS_DUP TCGv_ptr d, TCGv_i32 desc, TCGv_i32 c

// Entries in the list have no separators, so the macro supplies its own semicolons. For X(add8, 3)
// it yields helper_gvec_add8(void *d, void *a, void *b, uint32_t desc) and the record
// helper_info_gvec_add8. NAME is used only next to ##, which matters for the entries and, or, xor
// and not: these are operator tokens in C++, and pasting turns them into ordinary identifiers such
// as helper_gvec_and. With C linkage the helpers can't be overloaded, so listing one name with two
// shapes is an error. The record is outside the extern "C" and has C++ linkage.
#define GVEC_HELPER_DECL(NAME, SHAPE)                                                              \
    extern "C" void helper_gvec_##NAME(GVEC_HELPER_ARGS_##SHAPE);                                  \
    extern TCGHelperInfo helper_info_gvec_##NAME;
// Declares a function and a record for every entry, dup64 included, although that one gets no
// stub. Both are declarations only, so a new entry in the list also needs a definition of each
// wherever they are used, or linking fails. The whole expansion sits on this one line, so a
// mistake in an entry, such as an unknown shape, may be reported here and not just at the entry.
// The declaring macro is dropped right afterwards, while the list and the argument macros stay
// defined for files that include this header.
GVEC_HELPER_LIST(GVEC_HELPER_DECL)
#undef GVEC_HELPER_DECL

// The call stubs: every helper but the 64-bit broadcast, which the
// broadcast expansion calls itself.
#define GVEC_STUB_DECL(NAME, SHAPE) GVEC_STUB_DECL_##SHAPE(NAME)
#define GVEC_STUB_DECL_2(NAME) void gen_helper_gvec_##NAME(GVEC_STUB_ARGS_2);
#define GVEC_STUB_DECL_2I(NAME) void gen_helper_gvec_##NAME(GVEC_STUB_ARGS_2I);
#define GVEC_STUB_DECL_3(NAME) void gen_helper_gvec_##NAME(GVEC_STUB_ARGS_3);
#define GVEC_STUB_DECL_4(NAME) void gen_helper_gvec_##NAME(GVEC_STUB_ARGS_4);
#define GVEC_STUB_DECL_DUP(NAME) void gen_helper_gvec_##NAME(GVEC_STUB_ARGS_DUP);
#define GVEC_STUB_DECL_DUP64(NAME)
GVEC_HELPER_LIST(GVEC_STUB_DECL)
