// The x86 emitters: each turns one decoded instruction into IR, with its
// operands loaded into T0/T1 by the driver and its result written back
// from T0 afterwards.
#include "target/i386/tcg/emit.h"

#include "target/i386/tcg/translate.h"

// The generic load and write-back around the emitter make the move.
void gen_MOV(DisasContext *, X86DecodedInsn *) {}

void gen_unbuilt(DisasContext *s, X86DecodedInsn *)
{
    gen_illegal_opcode(s);
}
