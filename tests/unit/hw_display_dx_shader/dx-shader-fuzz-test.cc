// Mutated guest streams through parse, rewrite, container, the layer's
// validator and the peers: no abort anywhere, and every stream both checks
// accept compiles to SPIR-V that validates.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <random>

#include "hw/display/svga3d/dx/shader.h"
#include "hw_display_dx_shader/dx-shader-fixtures.h"

using namespace dxs;

namespace
{

// Positions of operand tokens of a given register type in a stream
// (first-level operands of every instruction).
std::vector<size_t> operand_positions(const Tokens &t, uint32_t type)
{
    std::vector<size_t> at;
    ShaderTokenReader r;
    r.base = t.data();
    r.token = t.data() + 2;
    r.remaining = uint32_t(t.size() - 2);
    ShaderOpcode op;
    while (r.remaining && shader_parse_opcode(&r, &op)) {
        if (op.opcode_type >= 88 && op.opcode_type <= 106) {
            continue; // declarations
        }
        for (uint32_t i = 0; i < op.operand_count; i++) {
            const ShaderOperand &o = op.operands[op.operand_index[i]];
            if (o.operand_type == type) {
                at.push_back(size_t(o.tokens - t.data()));
            }
        }
    }
    return at;
}

// One mutation of kind KIND.
Tokens mutate(const Tokens &in, uint32_t kind, std::mt19937 &rng)
{
    Tokens t = in;
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    size_t i = 2 + pick(t.size() - 2);
    switch (kind % 11) {
    case 0: // one bit
        t[i] ^= 1u << (rng() % 32);
        break;
    case 1: // a random token
        t[i] = rng();
        break;
    case 2: { // a field of an instruction or operand token
        static const uint32_t values[] = {0, 1, 2, 3, 0x7f, 0x80000000u, 0xffffffffu, 107, 112};
        t[i] = (t[i] & 0xffffff00u) | values[pick(9)];
        break;
    }
    case 3: // truncated, length token kept
        t.resize(2 + pick(t.size() - 2));
        break;
    case 4: // truncated with the length token following
        t.resize(2 + pick(t.size() - 2));
        t[1] = uint32_t(t.size());
        break;
    case 5: { // a temp past dcl_temps
        std::vector<size_t> at = operand_positions(t, TEMP);
        if (!at.empty()) {
            t[at[pick(at.size())] + 1] = 4 + (rng() % 5000);
        }
        break;
    }
    case 6: { // a relative index on an input
        std::vector<size_t> at = operand_positions(t, INPUT);
        if (!at.empty()) {
            size_t a = at[pick(at.size())];
            t[a] = (t[a] & ~(7u << 22)) | 3u << 22;
            t.insert(t.begin() + long(a) + 2, {0x0010000A, 0});
            t[1] = uint32_t(t.size());
        }
        break;
    }
    case 7: { // a second index on an output
        std::vector<size_t> at = operand_positions(t, OUTPUT);
        if (!at.empty()) {
            size_t a = at[pick(at.size())];
            t[a] = (t[a] & ~(3u << 20)) | 2u << 20;
            t.insert(t.begin() + long(a) + 2, 0u);
            t[1] = uint32_t(t.size());
        }
        break;
    }
    case 8: { // an empty write mask
        std::vector<size_t> at = operand_positions(t, rng() % 2 ? TEMP : OUTPUT);
        if (!at.empty()) {
            size_t a = at[pick(at.size())];
            if ((t[a] & 0xc) == 0) {
                t[a] &= ~0xf0u;
            }
        }
        break;
    }
    case 10: { // a guest signature appendix of small random entries
        uint32_t counts[3] = {uint32_t(rng() % 3), uint32_t(rng() % 3), uint32_t(rng() % 2)};
        t.insert(t.end(), {0x08A92D12, counts[0], counts[1], counts[2]});
        for (uint32_t k = 0; k < counts[0] + counts[1] + counts[2]; k++) {
            t.insert(t.end(), {uint32_t(rng() % 4), uint32_t(rng() % 12), uint32_t(rng() % 16),
                               uint32_t(rng() % 4), 0});
        }
        break;
    }
    default: // a token duplicated
        t.insert(t.begin() + long(i), t[i]);
        if (rng() % 2) {
            t[1] = uint32_t(t.size());
        }
        break;
    }
    return t;
}

} // namespace

TEST(DxShaderFuzz, MutatedFixturesNeverAbortAndAcceptedOnesCompile)
{
    uint32_t parsed = 0, contained = 0, validated = 0, compiled = 0;
    for (const Fixture &f : fixtures()) {
        SCOPED_TRACE(f.name);
        std::mt19937 rng(0x5eed0000u + uint32_t(f.tokens.size()));
        for (uint32_t n = 0; n < 300; n++) {
            Tokens t = mutate(f.tokens, n, rng);
            auto info = std::make_unique<VMSVGA3DD3D10ShaderInfo>();
            ShaderError err;
            uint32_t level =
                vmsvga3d_d3d10_shader_parse(t.data(), uint32_t(t.size() * 4), info.get(), &err);
            if (!level) {
                EXPECT_NE(err.reason, ShaderRefusal::NONE);
                EXPECT_TRUE(info->rewritten_bytecode.empty());
                continue;
            }
            parsed++;
            std::vector<uint8_t> c;
            if (!vmsvga3d_d3d10_shader_create_dxbc(info.get(), &c, &err)) {
                continue;
            }
            contained++;
            if (!layer_validate(c, info->program_type).empty()) {
                continue;
            }
            validated++;
            if (have_peer()) {
                std::string r = compile_with_peer(c);
                EXPECT_EQ(r, "") << "mutation " << n;
                compiled += r.empty();
            }
        }
    }
    // The mutations leave a share of streams both checks accept.
    EXPECT_GT(validated, 100u);
    printf("parsed %u, containers %u, validated %u, compiled %u\n", parsed, contained, validated,
           compiled);
}
