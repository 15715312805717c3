#include "compat/d3d/shaders.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <map>

#include <spirv-tools/libspirv.h>
#include <vkd3d/vkd3d_shader.h>

namespace zuvo_d3d
{

namespace
{

#ifdef NDEBUG
std::atomic<bool> validate_spirv{false};
#else
std::atomic<bool> validate_spirv{true};
#endif

vkd3d_shader_visibility visibility_of(ShaderStage s)
{
    switch (s) {
    case ShaderStage::vertex:
        return VKD3D_SHADER_VISIBILITY_VERTEX;
    case ShaderStage::hull:
        return VKD3D_SHADER_VISIBILITY_HULL;
    case ShaderStage::domain:
        return VKD3D_SHADER_VISIBILITY_DOMAIN;
    case ShaderStage::geometry:
        return VKD3D_SHADER_VISIBILITY_GEOMETRY;
    case ShaderStage::pixel:
        return VKD3D_SHADER_VISIBILITY_PIXEL;
    case ShaderStage::compute:
        return VKD3D_SHADER_VISIBILITY_COMPUTE;
    }
    return VKD3D_SHADER_VISIBILITY_ALL;
}

void add_binding(std::vector<vkd3d_shader_resource_binding> *v, vkd3d_shader_descriptor_type type,
                 uint32_t slot, uint32_t set, uint32_t binding, vkd3d_shader_visibility vis,
                 uint32_t flags = VKD3D_SHADER_BINDING_FLAG_BUFFER |
                                  VKD3D_SHADER_BINDING_FLAG_IMAGE)
{
    vkd3d_shader_resource_binding b = {};
    b.type = type;
    b.register_space = 0;
    b.register_index = slot;
    b.shader_visibility = vis;
    b.flags = flags;
    b.binding.set = set;
    b.binding.binding = binding;
    b.binding.count = 1;
    v->push_back(b);
}

// The compiler places each streamed output after every element listed
// before it, whatever buffer those feed: an element of buffer 1 listed
// after one of buffer 0 lands past the first one's bytes.  Each output's
// byte offset is set again to what the elements before it in its own
// buffer take.  The compiler's offset of element I (the bytes of the
// elements before it) and its buffer pick it out, as those offsets rise
// through the list.
void place_stream_outputs(const StreamOutputDesc &so, std::vector<uint32_t> *spirv)
{
    constexpr uint32_t op_decorate = 71, op_member_decorate = 72;
    constexpr uint32_t offset_decoration = 35, buffer_decoration = 36;
    std::map<uint32_t, uint32_t> placed; // (buffer << 16 | compiler's offset) -> offset
    uint32_t listed = 0, in_buffer[4] = {};
    for (const StreamOutputElement &e : so.elements) {
        if (e.output_slot < 4) {
            placed[uint32_t(e.output_slot) << 16 | listed] = in_buffer[e.output_slot];
            in_buffer[e.output_slot] += 4u * e.component_count;
        }
        listed += 4u * e.component_count;
    }
    // The buffer of each decorated target (variable, or block member).
    std::map<uint64_t, uint32_t> buffer_of;
    std::vector<std::pair<uint64_t, size_t>> offsets; // target, word of the offset
    std::vector<uint32_t> &w = *spirv;
    for (size_t at = 5; at < w.size();) {
        const uint32_t count = w[at] >> 16, op = w[at] & 0xFFFF;
        if (count == 0 || at + count > w.size()) {
            return; // malformed: left as it is (validation catches it)
        }
        if (op == op_decorate && count == 4) {
            const uint64_t target = uint64_t(w[at + 1]) << 32 | 0xFFFFFFFFu;
            if (w[at + 2] == buffer_decoration) {
                buffer_of[target] = w[at + 3];
            } else if (w[at + 2] == offset_decoration) {
                offsets.emplace_back(target, at + 3);
            }
        } else if (op == op_member_decorate && count == 5) {
            const uint64_t target = uint64_t(w[at + 1]) << 32 | w[at + 2];
            if (w[at + 3] == buffer_decoration) {
                buffer_of[target] = w[at + 4];
            } else if (w[at + 3] == offset_decoration) {
                offsets.emplace_back(target, at + 4);
            }
        }
        at += count;
    }
    for (const auto &[target, word] : offsets) {
        auto b = buffer_of.find(target);
        if (b == buffer_of.end() || b->second >= 4 || w[word] >= 0x10000) {
            continue; // not a streamed output
        }
        auto p = placed.find(b->second << 16 | w[word]);
        if (p != placed.end()) {
            w[word] = p->second;
        }
    }
}

} // namespace

uint32_t descriptor_set_of(ShaderStage stage)
{
    switch (stage) {
    case ShaderStage::vertex:
    case ShaderStage::compute:
        return 0;
    case ShaderStage::pixel:
        return 1;
    case ShaderStage::geometry:
        return 2;
    case ShaderStage::hull:
        return 3;
    case ShaderStage::domain:
        return 4;
    }
    return 0;
}

void set_spirv_validation(bool on)
{
    validate_spirv = on;
}

bool spirv_valid(const std::vector<uint32_t> &spirv, std::string *why)
{
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_0);
    // Without friendly names: a table of names made for every id costs
    // most of the validation, and the compiler's ids have no names to show.
    spv_validator_options options = spvValidatorOptionsCreate();
    spvValidatorOptionsSetFriendlyNames(options, false);
    spv_diagnostic diag = nullptr;
    spv_const_binary_t bin = {spirv.data(), spirv.size()};
    spv_result_t r = spvValidateWithOptions(ctx, options, &bin, &diag);
    if (r != SPV_SUCCESS && why) {
        *why = diag && diag->error ? diag->error : "invalid";
    }
    spvDiagnosticDestroy(diag);
    spvValidatorOptionsDestroy(options);
    spvContextDestroy(ctx);
    return r == SPV_SUCCESS;
}

DxbcVerdict compile_shader(const void *bytecode, size_t length, ShaderStage stage,
                           const StreamOutputDesc *so, CompiledShader *out)
{
    *out = CompiledShader{};
    if (!bytecode || length < 32 || length > 16u << 20) {
        fprintf(stderr, "d3d11: shader refused: %s at byte 0\n",
                dxbc_reason_name(DxbcReason::TOO_SMALL));
        return {length > 16u << 20 ? DxbcReason::BAD_TOTAL_SIZE : DxbcReason::TOO_SMALL, 0};
    }
    // An aligned copy of our own: the guest's buffer may change or go away.
    out->container.resize((length + 3) / 4);
    memcpy(out->container.data(), bytecode, length);
    DxbcVerdict v = dxbc_validate(out->container.data(), length, stage, &out->program);
    if (!v.ok()) {
        fprintf(stderr, "d3d11: shader refused: %s at %s %u\n", dxbc_reason_name(v.reason),
                v.in_program ? "token" : "byte", v.offset);
        return v;
    }

    const DxbcProgram &p = out->program;
    const uint32_t set = descriptor_set_of(stage);
    const vkd3d_shader_visibility vis = visibility_of(stage);
    std::vector<vkd3d_shader_resource_binding> bindings;
    for (uint32_t i = 0; i < shader_constant_buffer_slots; i++) {
        if (p.constant_buffers >> i & 1) {
            add_binding(&bindings, VKD3D_SHADER_DESCRIPTOR_TYPE_CBV, i, set,
                        binding_of_constant_buffer(i), vis);
        }
    }
    for (uint32_t i = 0; i < shader_resource_slots; i++) {
        if (p.resources[i / 64] >> (i % 64) & 1) {
            bool buffer = dxbc_kind_is_buffer(p.resource_kinds[i]);
            add_binding(&bindings, VKD3D_SHADER_DESCRIPTOR_TYPE_SRV, i, set,
                        buffer ? binding_of_buffer_resource(i) : binding_of_resource(i), vis,
                        buffer ? VKD3D_SHADER_BINDING_FLAG_BUFFER
                               : VKD3D_SHADER_BINDING_FLAG_IMAGE);
        }
    }
    for (uint32_t i = 0; i < shader_sampler_slots; i++) {
        if (p.samplers >> i & 1) {
            add_binding(&bindings, VKD3D_SHADER_DESCRIPTOR_TYPE_SAMPLER, i, set,
                        binding_of_sampler(i), vis);
        }
    }
    for (uint32_t i = 0; i < shader_uav_slots; i++) {
        if (p.uavs >> i & 1) {
            bool buffer = dxbc_kind_is_buffer(p.uav_kinds[i]);
            add_binding(&bindings, VKD3D_SHADER_DESCRIPTOR_TYPE_UAV, i, set,
                        buffer ? binding_of_buffer_uav(i) : binding_of_uav(i), vis,
                        buffer ? VKD3D_SHADER_BINDING_FLAG_BUFFER
                               : VKD3D_SHADER_BINDING_FLAG_IMAGE);
        }
    }

    // The counters of structured UAVs declared with one: a texel buffer of
    // one 32-bit word each.
    std::vector<vkd3d_shader_uav_counter_binding> counters;
    for (uint32_t i = 0; i < shader_uav_slots; i++) {
        if (p.uav_counters >> i & 1) {
            counters.push_back({0, i, vis, {set, binding_of_uav_counter(i), 1}, 0});
        }
    }
    std::vector<vkd3d_shader_transform_feedback_element> xfb;
    vkd3d_shader_transform_feedback_info xfb_info = {};
    if (so) {
        for (const StreamOutputElement &e : so->elements) {
            xfb.push_back({e.stream, e.semantic.empty() ? nullptr : e.semantic.c_str(),
                           e.semantic_index, e.start_component, e.component_count, e.output_slot});
        }
        xfb_info.type = VKD3D_SHADER_STRUCTURE_TYPE_TRANSFORM_FEEDBACK_INFO;
        xfb_info.elements = xfb.data();
        xfb_info.element_count = unsigned(xfb.size());
        xfb_info.buffer_strides = so->strides.data();
        xfb_info.buffer_stride_count = unsigned(so->strides.size());
    }
    vkd3d_shader_interface_info iface = {};
    iface.type = VKD3D_SHADER_STRUCTURE_TYPE_INTERFACE_INFO;
    iface.next = so ? &xfb_info : nullptr;
    iface.bindings = bindings.data();
    iface.binding_count = unsigned(bindings.size());
    iface.uav_counters = counters.data();
    iface.uav_counter_count = unsigned(counters.size());
    vkd3d_shader_spirv_target_info target = {};
    target.type = VKD3D_SHADER_STRUCTURE_TYPE_SPIRV_TARGET_INFO;
    target.next = &iface;
    target.environment = VKD3D_SHADER_SPIRV_ENVIRONMENT_VULKAN_1_0;
    vkd3d_shader_compile_info info = {};
    info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
    info.next = &target;
    info.source.code = out->container.data();
    info.source.size = length;
    info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
    info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
    info.log_level = VKD3D_SHADER_LOG_ERROR;
    vkd3d_shader_code spirv = {};
    char *messages = nullptr;
    int rc = vkd3d_shader_compile(&info, &spirv, &messages);
    if (rc < 0) {
        fprintf(stderr, "d3d11: shader refused: %s (%d)%s%s",
                dxbc_reason_name(DxbcReason::COMPILE_FAILED), rc, messages ? ": " : "\n",
                messages ? messages : "");
        vkd3d_shader_free_messages(messages);
        return {DxbcReason::COMPILE_FAILED, 0};
    }
    vkd3d_shader_free_messages(messages);
    out->spirv.resize(spirv.size / 4);
    memcpy(out->spirv.data(), spirv.code, out->spirv.size() * 4);
    vkd3d_shader_free_shader_code(&spirv);
    if (so) {
        place_stream_outputs(*so, &out->spirv);
    }
    std::string why;
    if (validate_spirv && !spirv_valid(out->spirv, &why)) {
        fprintf(stderr, "d3d11: shader refused: %s: %s\n",
                dxbc_reason_name(DxbcReason::INVALID_SPIRV), why.c_str());
        return {DxbcReason::INVALID_SPIRV, 0};
    }
    static std::atomic<uint64_t> next_id{1};
    out->id = next_id.fetch_add(1, std::memory_order_relaxed);
    return {};
}

} // namespace zuvo_d3d
