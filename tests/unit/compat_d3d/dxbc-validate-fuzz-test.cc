// Mutations aimed at what the validator matches against declarations: the
// components an input read names (v#, and the control points, patch
// constants and domain location of the tessellation stages), the mask and
// system value of each input and output declaration (the tessellation
// factors' names among them), register indices, write masks,
// interpolation modes and the program length.  Every mutated container goes through the
// creation path in a child process, so a compiler abort is reported with
// its fixture, seed and mutation instead of ending the run; whatever the
// validator accepts must compile to SPIR-V that validates.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>

#include "compat/d3d/shaders.h"
#include "dxbc-asm.h"
#include "dxbc-fixtures.h"

using namespace zuvo_d3d;

namespace
{

// Where a mutation may aim, by what the token is.
enum SpotKind {
    INPUT_READ, // a source operand token of type v#
    IO_DECL,    // the operand token of an input or output declaration
    SV_NAME,    // the system value a declaration names
    PS_INPUT,   // the opcode token of a pixel shader input declaration
    REG_INDEX,  // the first index token of a t#/v#/o#/r# operand
    DEST,       // a destination operand token in mask form
    SPOT_KINDS
};

struct Spots {
    std::vector<size_t> at[SPOT_KINDS];
};

// Reads one operand at *I (below END), noting its spots; false when the
// tokens do not parse.
bool operand(const std::vector<uint32_t> &p, size_t *i, size_t end, bool source, bool decl,
             Spots *s)
{
    if (*i >= end) {
        return false;
    }
    size_t at = *i;
    uint32_t t = p[(*i)++];
    uint32_t comps = t & 3, type = (t >> 12) & 0xff, dims = (t >> 20) & 3;
    for (uint32_t e = t; e & 0x80000000u;) {
        if (*i >= end) {
            return false;
        }
        e = p[(*i)++];
    }
    if (decl) {
        s->at[IO_DECL].push_back(at);
    } else if (source && (type == 1 || (type >= 25 && type <= 28))) {
        s->at[INPUT_READ].push_back(at);
    } else if (!source && comps == 2 && ((t >> 2) & 3) == 0) {
        s->at[DEST].push_back(at);
    }
    if (type == 4) { // immediates
        *i += comps == 2 ? 4 : comps;
        return *i <= end;
    }
    for (uint32_t d = 0; d < dims; d++) {
        uint32_t rep = (t >> (22 + 3 * d)) & 7;
        if (d == 0 && (rep == 0 || rep == 3) && (type <= 2 || (type >= 25 && type <= 27))) {
            s->at[REG_INDEX].push_back(*i);
        }
        if (rep == 0 || rep == 3) {
            ++*i;
        } else if (rep == 1) {
            *i += 2;
        }
        if ((rep == 2 || rep == 3) && !operand(p, i, end, true, false, s)) {
            return false;
        }
    }
    return *i <= end;
}

Spots find_spots(const std::vector<uint32_t> &p)
{
    Spots s;
    size_t i = 2;
    while (i < p.size()) {
        uint32_t t = p[i], op = t & 0x7ff;
        size_t len = op == 0x35 && i + 1 < p.size() ? p[i + 1] : (t >> 24) & 0x7f;
        if (len == 0 || i + len > p.size()) {
            break;
        }
        size_t end = i + len, j = i + 1;
        for (uint32_t e = t; e & 0x80000000u && j < end;) {
            e = p[j++];
        }
        if (op >= 95 && op <= 103) {
            if (op >= 98 && op <= 100) {
                s.at[PS_INPUT].push_back(i);
            }
            if (operand(p, &j, end, false, true, &s) && j < end) {
                s.at[SV_NAME].push_back(j);
            }
        } else if (op != 0x35 && !(op >= 88 && op <= 106) && !(op >= 143 && op <= 163)) {
            bool source = false;
            while (j < end && operand(p, &j, end, source, false, &s)) {
                source = true;
            }
        }
        i = end;
    }
    return s;
}

// Sets the system value and mask of every element of register REG in the
// input (or output and patch-constant) signature of container C.
void follow_in_signature(std::vector<uint8_t> *c, bool output, uint32_t reg, uint32_t name,
                         uint8_t mask)
{
    auto rd = [&](size_t at) {
        uint32_t v;
        memcpy(&v, c->data() + at, 4);
        return v;
    };
    const uint32_t want = output ? 0x4e47534fu : 0x4e475349u; // OSGN, ISGN
    // Outputs may be patch constants too, where a tessellation factor's
    // name (11-22) has the code of its kind.
    static const uint32_t codes[] = {11, 11, 11, 11, 12, 12, 13, 13, 13, 14, 15, 16};
    const uint32_t code = name >= 11 && name <= 22 ? codes[name - 11] : name;
    for (uint32_t i = 0; i < rd(28); i++) {
        size_t off = rd(32 + 4 * i);
        const bool patch = output && rd(off) == 0x47534350u; // PCSG
        if (rd(off) != want && !patch) {
            continue;
        }
        size_t body = off + 8;
        for (uint32_t k = 0; k < rd(body); k++) {
            size_t e = body + rd(body + 4) + 24 * k;
            if (rd(e + 16) == reg) {
                memcpy(c->data() + e + 8, patch ? &code : &name, 4);
                (*c)[e + 20] = mask;
            }
        }
    }
}

// One mutation of kind KIND of program P (in place, same length); a few
// change the signatures of container C to follow.
void mutate(std::vector<uint32_t> *p, std::vector<uint8_t> *c, uint32_t kind, std::mt19937 &rng)
{
    Spots s = find_spots(*p);
    auto pick = [&](SpotKind k, size_t *at) {
        if (s.at[k].empty()) {
            return false;
        }
        *at = s.at[k][rng() % s.at[k].size()];
        return true;
    };
    size_t at;
    switch (kind % 10) {
    case 0: // an input read names other components (swizzle or select)
        if (pick(INPUT_READ, &at)) {
            uint32_t sel = rng() % 3;
            (*p)[at] = ((*p)[at] & ~0xffcu) | sel << 2 | (rng() & (sel == 2 ? 3 : 0xff)) << 4;
            return;
        }
        break;
    case 1: // a declaration covers other components
        if (pick(IO_DECL, &at)) {
            (*p)[at] = ((*p)[at] & ~0xf0u) | (1 + rng() % 15) << 4;
            return;
        }
        break;
    case 2: // a declaration names another system value (or factor)
        if (pick(SV_NAME, &at)) {
            (*p)[at] = rng() % 24;
            return;
        }
        break;
    case 3: // another system value over other components, in the
            // signature too
        if (pick(SV_NAME, &at)) {
            uint32_t name = rng() % 24, mask = 1 + rng() % 15;
            size_t o = at - 2;
            while (o > 0 && !(((*p)[o] >> 12 & 0xff) == 1 || ((*p)[o] >> 12 & 0xff) == 2)) {
                o--;
            }
            (*p)[at] = name;
            (*p)[o] = ((*p)[o] & ~0xf0u) | mask << 4;
            follow_in_signature(c, (((*p)[o] >> 12) & 0xff) == 2, (*p)[at - 1], name,
                                uint8_t(mask));
            return;
        }
        break;
    case 4: // a register index a little off
        if (pick(REG_INDEX, &at)) {
            (*p)[at] = rng() % 8;
            return;
        }
        break;
    case 5: // a destination writes other components
        if (pick(DEST, &at)) {
            (*p)[at] = ((*p)[at] & ~0xf0u) | (rng() % 16) << 4;
            return;
        }
        break;
    case 6: // another interpolation mode
        if (pick(PS_INPUT, &at)) {
            (*p)[at] = ((*p)[at] & ~(0xfu << 11)) | (rng() % 9) << 11;
            return;
        }
        break;
    case 7: // the program ends early
        (*p)[1] = uint32_t(2 + rng() % (p->size() - 2));
        return;
    case 8: // an input read swaps for another register type
        if (pick(INPUT_READ, &at)) {
            static const uint32_t types[] = {0, 1, 2, 25, 26, 27, 28};
            (*p)[at] = ((*p)[at] & ~(0xffu << 12)) | types[rng() % 7] << 12;
            return;
        }
        break;
    }
    // One bit anywhere past the header.
    (*p)[2 + rng() % (p->size() - 2)] ^= 1u << (rng() % 32);
}

// How the creation path answered in a child: 0 accepted with valid SPIR-V,
// 1 refused, 2 accepted with invalid SPIR-V, 3 the validator and the path
// disagree; 128 + signal when the child died.
int create_in_child(const std::vector<uint8_t> &c, ShaderStage stage, bool validator_ok)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        CompiledShader s;
        DxbcVerdict v = compile_shader(c.data(), c.size(), stage, nullptr, &s);
        int code = v.ok() ? 0 : v.reason == DxbcReason::INVALID_SPIRV ? 2 : 1;
        if (v.ok() != validator_ok && code != 2) {
            code = 3;
        }
        _exit(code);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) {
        return 255;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(DxbcValidatorFuzz, DeclarationMutationsNeverAbortAndAcceptedOnesValidate)
{
    set_spirv_validation(true);
    // ZUVO_DXBC_FUZZ_ROUNDS runs more mutations per fixture and seed.
    const char *env = getenv("ZUVO_DXBC_FUZZ_ROUNDS");
    const int rounds = env ? std::max(1, atoi(env)) : 40;
    const uint32_t seeds[] = {7, 11, 19, 23};
    int accepted = 0, refused = 0;
    const char *keep = getenv("ZUVO_DXBC_FUZZ_KEEP");
    for (uint32_t seed : seeds) {
        for (const DxbcFixture &f : dxbc_fixtures()) {
            std::mt19937 rng(seed * 7919u + uint32_t(f.dxbc.size()));
            const size_t prog = dxbc_asm::program_offset(f.dxbc);
            std::vector<uint32_t> tokens((f.dxbc.size() - prog) / 4);
            memcpy(tokens.data(), f.dxbc.data() + prog, tokens.size() * 4);
            for (int n = 0; n < rounds; n++) {
                std::vector<uint32_t> t = tokens;
                std::vector<uint8_t> c = f.dxbc;
                for (int k = 1 + int(rng() % 2); k > 0; k--) {
                    mutate(&t, &c, rng(), rng);
                }
                memcpy(c.data() + prog, t.data(), t.size() * 4);
                dxbc_asm::reseal(&c);
                bool ok = dxbc_validate(c.data(), c.size(), f.stage, nullptr).ok();
                int r = create_in_child(c, f.stage, ok);
                if (r > 1 && keep) {
                    // ZUVO_DXBC_FUZZ_KEEP=FILE keeps the failing container.
                    FILE *k = fopen(keep, "wb");
                    if (k) {
                        fwrite(c.data(), 1, c.size(), k);
                        fclose(k);
                    }
                }
                ASSERT_LE(r, 1) << f.name << " seed " << seed << " mutation " << n
                                << (r == 2   ? ": accepted, invalid SPIR-V"
                                    : r == 3 ? ": the validator and the creation path disagree"
                                             : ": the creation path died");
                (r == 0 ? accepted : refused)++;
            }
        }
    }
    printf("declaration mutations: %d accepted with valid SPIR-V, %d refused\n", accepted, refused);
    RecordProperty("accepted", accepted);
    RecordProperty("refused", refused);
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
