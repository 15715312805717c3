// The text form of an op list, one line per op, for the "op", "op_ind" and
// "op_opt" logs and for tests.
#include "tcg/tcg.h"

#include "tcg/helper-info.h"
#include "tcg/tcg-internal.h"

static const char *const cond_name[16] = {
    "never", "always", "lt",  "ge",  nullptr, nullptr, "gt",  "le",
    "eq",    "ne",     "ltu", "geu", "tsteq", "tstne", "gtu", "leu",
};

static const char *const bswap_flag_name[6] = {"", "iz", "oz", "iz,oz", "os", "iz,os"};

static const char *ldst_name(unsigned v)
{
    switch (v) {
    case 0:
        return "ub";
    case 1:
        return "leuw";
    case 2:
        return "leul";
    case 3:
        return "leq";
    case 4:
        return "leo";
    case 8:
        return "sb";
    case 9:
        return "lesw";
    case 10:
        return "lesl";
    case 17:
        return "beuw";
    case 18:
        return "beul";
    case 19:
        return "beq";
    case 20:
        return "beo";
    case 25:
        return "besw";
    case 26:
        return "besl";
    }
    return nullptr;
}

static const char *const alignment_name[8] = {"un+",   "al2+",  "al4+",  "al8+",
                                              "al16+", "al32+", "al64+", "al+"};
static const char *const atom_name[8] = {"",     "pair+", "w16+",  "w16p+",
                                         "sub+", "noat+", nullptr, nullptr};
static const char *const plugin_from_name[4] = {"from-tb", "from-insn", "after-insn", "after-tb"};
static const char *const barrier_name[16] = {
    "none", "rr",    "wr",    "rr+wr",    "rw",    "rr+rw",    "rw+wr",    "rr+rw+wr",
    "ww",   "rr+ww", "wr+ww", "rr+wr+ww", "rw+ww", "rr+rw+ww", "rw+wr+ww", "all",
};
static const char *const mb_order_name[4] = {"none", "acq", "rel", "seq"};

const char *tcg_get_arg_str(TCGContext *s, char *buf, int buf_size, TCGTemp *ts)
{
    int idx = ts - s->temps;
    switch (ts->kind) {
    case TEMP_FIXED:
    case TEMP_GLOBAL:
        g_strlcpy(buf, ts->name, buf_size);
        break;
    case TEMP_TB:
        snprintf(buf, buf_size, "loc%d", idx - s->nb_globals);
        break;
    case TEMP_EBB:
        snprintf(buf, buf_size, "tmp%d", idx - s->nb_globals);
        break;
    case TEMP_CONST:
        switch (ts->type) {
        case TCG_TYPE_I32:
            snprintf(buf, buf_size, "$0x%x", (int32_t)ts->val);
            break;
        case TCG_TYPE_I64:
            snprintf(buf, buf_size, "$0x%" PRIx64, ts->val);
            break;
        case TCG_TYPE_V64:
        case TCG_TYPE_V128:
        case TCG_TYPE_V256:
            snprintf(buf, buf_size, "v%d$0x%" PRIx64, 64 << (ts->type - TCG_TYPE_V64), ts->val);
            break;
        default:
            tcg_unreachable("constant of integer or vector type");
        }
        break;
    }
    return buf;
}

// Output with a column count; a failed write adds nothing.
struct DumpOut {
    FILE *f;
    int col = 0;
    G_GNUC_PRINTF_CHECK(2, 3) void put(const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        int n = vfprintf(f, fmt, ap);
        va_end(ap);
        if (n > 0) {
            col += n;
        }
    }
};

static void dump_regset(DumpOut &o, TCGRegSet set)
{
    if (set == 0) {
        o.put("none");
    } else if (set == UINT32_MAX) {
        o.put("all");
    } else {
        o.put("0x%x", set);
    }
}

// The first constant argument of ops that decode it; returns how many
// constant arguments it consumed.
static int dump_first_const(TCGContext *s, DumpOut &o, const TCGOp *op, int k, int i)
{
    TCGOpcode c = (TCGOpcode)op->opc;
    const char *sep = k ? "," : "";
    TCGArg a = op->args[k];
    (void)s;

    switch (c) {
    case INDEX_op_brcond:
    case INDEX_op_setcond:
    case INDEX_op_negsetcond:
    case INDEX_op_movcond:
    case INDEX_op_cmp_vec:
    case INDEX_op_cmpsel_vec:
        if (a < 16 && cond_name[a]) {
            o.put(",%s", cond_name[a]);
        } else {
            o.put(",$0x%" PRIx64, a);
        }
        return 1;
    case INDEX_op_bswap16:
    case INDEX_op_bswap32:
    case INDEX_op_bswap64:
    case INDEX_op_revbit32:
        if (a <= 5 && bswap_flag_name[a][0]) {
            o.put(",%s", bswap_flag_name[a]);
        } else {
            o.put(",$0x%" PRIx64, a);
        }
        return 1;
    case INDEX_op_zuvo_ld:
    case INDEX_op_zuvo_st:
    case INDEX_op_zuvo_ld2:
    case INDEX_op_zuvo_st2:
    case INDEX_op_zuvo_atomic:
    case INDEX_op_zuvo_ld_vec:
    case INDEX_op_zuvo_st_vec: {
        MemOpIdx oi = a;
        unsigned mop = get_memop(oi);
        unsigned ix = get_mmuidx(oi);
        const char *atom = atom_name[(mop >> MO_ATOM_SHIFT) & 7];
        const char *sz = ldst_name(mop & (MO_BSWAP | MO_SSIZE));
        if ((mop & ~(0xfffu | MO_RMW)) || !atom || !sz) {
            o.put(",$0x%x,%u", mop, ix);
        } else {
            o.put(",%s%s%s%s%s,%u", atom, alignment_name[(mop >> MO_ASHIFT) & 7],
                  (mop & MO_ALIGN_TLB_ONLY) ? "tlb+" : "", (mop & MO_RMW) ? "rmw+" : "", sz, ix);
        }
        return 1;
    }
    case INDEX_op_plugin_cb:
        if (a < 4) {
            o.put("%s", plugin_from_name[a]);
        } else {
            o.put("$0x%" PRIx64, a);
        }
        return 1;
    case INDEX_op_mb:
        o.put("%s%s:%s", sep, mb_order_name[(a >> 4) & 3], barrier_name[a & 15]);
        return 1;
    case INDEX_op_set_label:
    case INDEX_op_br:
        o.put("%s$L%d", sep, arg_label(a)->id);
        return 1;
    case INDEX_op_x86_frame_call:
        // What the call adds to the key's low word, its high word, then
        // the continuation.
        o.put("%s$0x%" PRIx64 ",$0x%" PRIx64 ",$L%d", sep, a, op->args[k + 1],
              arg_label(op->args[k + 2])->id);
        return 3;
    default:
        (void)i;
        return 0;
    }
}

void tcg_dump_ops(TCGContext *s, FILE *f, bool have_prefs)
{
    char buf[128];
    TCGOp *op;

    ZTAILQ_FOREACH(op, &s->ops, link)
    {
        TCGOpcode c = (TCGOpcode)op->opc;
        const TCGOpDef *def = &tcg_op_defs[c];
        DumpOut o{f};
        int nb_oargs, nb_iargs, nb_cargs, k;

        if (c == INDEX_op_insn_start) {
            nb_oargs = 0;
            o.put("\n ----");
            for (int i = 0; i < TCG_INSN_START_WORDS; i++) {
                o.put(" %016" PRIx64, op->args[i]);
            }
        } else if (c == INDEX_op_call) {
            nb_oargs = TCGOP_CALLO(op);
            nb_iargs = TCGOP_CALLI(op);
            // The temporaries are followed by the function and the descriptor.
            int n = nb_oargs + nb_iargs;
            void *func = (void *)op->args[n];
            const TCGHelperInfo *info = (const TCGHelperInfo *)op->args[n + 1];
            o.put(" %s ", def->name);
            if (func == info->func) {
                o.put("%s", info->name);
            } else {
                o.put("plugin(%p)", func);
            }
            o.put(",$0x%x,$%d", info->flags, nb_oargs);
            for (int i = 0; i < n; i++) {
                o.put(",%s", tcg_get_arg_str(s, buf, sizeof(buf), arg_temp(op->args[i])));
            }
        } else {
            if (def->flags & TCG_OPF_INT) {
                o.put(" %s_i%d ", def->name, TCGOP_TYPE(op) == TCG_TYPE_I32 ? 32 : 64);
            } else if (def->flags & TCG_OPF_VECTOR) {
                o.put("%s v%d,e%d,", def->name, 64 << (TCGOP_TYPE(op) - TCG_TYPE_V64),
                      8 << TCGOP_VECE(op));
            } else {
                o.put(" %s ", def->name);
            }
            nb_oargs = def->nb_oargs;
            nb_iargs = def->nb_iargs;
            nb_cargs = def->nb_cargs;

            k = 0;
            for (int i = 0; i < nb_oargs + nb_iargs; i++, k++) {
                o.put("%s%s", k ? "," : "",
                      tcg_get_arg_str(s, buf, sizeof(buf), arg_temp(op->args[k])));
            }
            int i = 0;
            if (nb_cargs) {
                i = dump_first_const(s, o, op, k, 0);
                k += i;
            }
            if (c == INDEX_op_brcond) {
                // The label follows the condition.
                o.put(",$L%d", arg_label(op->args[k])->id);
                k++;
                i++;
            }
            for (; i < nb_cargs; i++, k++) {
                o.put("%s$0x%" PRIx64, k ? "," : "", op->args[k]);
            }
        }

        if (have_prefs || op->life) {
            for (; o.col < 40; ++o.col) {
                putc(' ', f);
            }
        }
        if (op->life) {
            unsigned life = op->life;
            if (life & (SYNC_ARG * 3)) {
                o.put("  sync:");
                for (int i = 0; i < 2; ++i) {
                    if (life & (SYNC_ARG << i)) {
                        o.put(" %d", i);
                    }
                }
            }
            life /= DEAD_ARG;
            if (life) {
                o.put("  dead:");
                for (int i = 0; life; ++i, life >>= 1) {
                    if (life & 1) {
                        o.put(" %d", i);
                    }
                }
            }
        }
        if (have_prefs) {
            for (int i = 0; i < nb_oargs; ++i) {
                TCGRegSet set = i < 2 ? op->output_pref[i] : 0;
                o.put(i == 0 ? "  pref=" : ",");
                dump_regset(o, set);
            }
        }
        putc('\n', f);
    }
}
