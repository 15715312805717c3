// Direct3D 11.1 over Vulkan: the device with its resource and view
// creation and capability queries, and the immediate context's maps,
// copies, updates, resolves, mip generation, clears, target and viewport
// state and queries.  Shaders, state objects and draws come with the
// pipeline.
//
// Quirks kept from Direct3D 11: Map with DO_NOT_WAIT never blocks and
// answers DXGI_ERROR_WAS_STILL_DRAWING while a copy into the resource is
// pending; WRITE_DISCARD renames; methods without a result ignore invalid
// arguments and write nothing.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "compat/d3d/d3d.h"
#include "compat/d3d/d3d11-draw.h"
#include "compat/d3d/d3d11-states.h"
#include "compat/d3d/objects.h"
#include "compat/win32/d3d11.h"

namespace zuvo_d3d
{

namespace
{

constexpr HRESULT stub_failure = E_NOTIMPL;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
// Each call defines a class named after the interface with Stubs appended, covering its own and
// its inherited methods. The classes below derive from these bases and override what they
// implement, so supporting another method means overriding it there. The unused-parameter warning
// is off for this block because the generated bodies don't use their arguments.
ZUVO_D3D_STUBS(ID3D11Device1,
               ZUVO_ID3D11Device_METHODS(ZUVO_D3D_STUB) ZUVO_ID3D11Device1_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11DeviceContext1, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB)
                                         ZUVO_ID3D11DeviceContext_METHODS(ZUVO_D3D_STUB)
                                             ZUVO_ID3D11DeviceContext1_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11Buffer, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB)
                                 ZUVO_ID3D11Resource_METHODS(ZUVO_D3D_STUB)
                                     ZUVO_ID3D11Buffer_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11Texture1D, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB)
                                    ZUVO_ID3D11Resource_METHODS(ZUVO_D3D_STUB)
                                        ZUVO_ID3D11Texture1D_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11Texture2D, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB)
                                    ZUVO_ID3D11Resource_METHODS(ZUVO_D3D_STUB)
                                        ZUVO_ID3D11Texture2D_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11Texture3D, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB)
                                    ZUVO_ID3D11Resource_METHODS(ZUVO_D3D_STUB)
                                        ZUVO_ID3D11Texture3D_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11RenderTargetView,
               ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB) ZUVO_ID3D11View_METHODS(ZUVO_D3D_STUB)
                   ZUVO_ID3D11RenderTargetView_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11DepthStencilView,
               ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB) ZUVO_ID3D11View_METHODS(ZUVO_D3D_STUB)
                   ZUVO_ID3D11DepthStencilView_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11UnorderedAccessView,
               ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB) ZUVO_ID3D11View_METHODS(ZUVO_D3D_STUB)
                   ZUVO_ID3D11UnorderedAccessView_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11ShaderResourceView,
               ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB) ZUVO_ID3D11View_METHODS(ZUVO_D3D_STUB)
                   ZUVO_ID3D11ShaderResourceView_METHODS(ZUVO_D3D_STUB))
ZUVO_D3D_STUBS(ID3D11Predicate, ZUVO_ID3D11DeviceChild_METHODS(ZUVO_D3D_STUB)
                                    ZUVO_ID3D11Asynchronous_METHODS(ZUVO_D3D_STUB)
                                        ZUVO_ID3D11Query_METHODS(ZUVO_D3D_STUB))
#pragma GCC diagnostic pop

class Device11;

// What every Direct3D 11 resource of this layer has.
struct Resource11 {
    // Tells which concrete class stands behind an ID3D11Resource pointer. Copies compare it first,
    // since a copy between, say, a 2D and a 3D texture is refused.
    D3D11_RESOURCE_DIMENSION dimension;
    // Decides, together with cpu, which kinds of Map are accepted. It also bars immutable
    // resources from being copy destinations and lets UpdateSubresource write to default resources
    // alone.
    D3D11_USAGE usage;
    // The flags exactly as given at creation. View creation and the binding methods test bind. Raw
    // views, mip generation, cube views and indirect arguments each depend on a bit of misc.
    UINT bind, cpu, misc;
    // Exactly one of buffer and texture is set, and methods tell the two sorts apart by testing
    // one of them for null. Both point at storage owned by the object that holds this record, so
    // they are valid for as long as that object is.
    Buffer *buffer;   // buffers
    Texture *texture; // textures
    // Zero for a buffer created without the structured flag, whatever stride its description
    // carried, and for textures.
    UINT stride;      // structured buffers: the bytes of one element
};

// Declared ahead because the definition casts to the buffer and texture classes and so must follow
// them.
Resource11 *resource_of(ID3D11Resource *r);

// A Direct3D 11 buffer: the creation description, the storage and the record that resource_of
// hands out. Construction can't report a failure, so create() must be called and must succeed
// before the object is given to anyone; CreateBuffer releases it otherwise. The record points at
// the storage member, so an object must stay where it was built.
class Buffer11 final : public Counted<ID3D11BufferStubs>
{
  public:
    // core_ is declared before storage_, so it is already set when the storage is built from
    // core_.get(), although the core parameter itself has been moved from by then.
    Buffer11(std::shared_ptr<VkCore> core, const D3D11_BUFFER_DESC &desc)
        : core_(std::move(core)), storage_(core_.get()), desc_(desc)
    {
        info_ = {D3D11_RESOURCE_DIMENSION_BUFFER,
                 desc.Usage,
                 desc.BindFlags,
                 desc.CPUAccessFlags,
                 desc.MiscFlags,
                 &storage_,
                 nullptr,
                 desc.MiscFlags & D3D11_RESOURCE_MISC_BUFFER_STRUCTURED ? desc.StructureByteStride
                                                                        : 0};
    }
    // Allocates the ByteWidth bytes. False means there is no storage, which CreateBuffer turns
    // into E_OUTOFMEMORY.
    bool create() { return storage_.create(desc_.ByteWidth); }
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {&IID_ID3D11Resource, &IID_ID3D11Buffer});
    }
    void GetType(D3D11_RESOURCE_DIMENSION *d) override
    {
        if (d) {
            *d = D3D11_RESOURCE_DIMENSION_BUFFER;
        }
    }
    void GetDesc(D3D11_BUFFER_DESC *desc) override
    {
        if (desc) {
            *desc = desc_;
        }
    }
    Resource11 info_;
    // Shared ownership keeps the Vulkan device open while the buffer exists, even after the
    // application has released the Direct3D device. Members are destroyed in reverse order, so the
    // storage goes first, while the device is still there.
    std::shared_ptr<VkCore> core_;
    Buffer storage_;
    D3D11_BUFFER_DESC desc_;
    // Maps not yet undone by Unmap. Several maps may be open at once, and an Unmap without a Map
    // leaves the count at zero.
    unsigned maps = 0;
};

// One class body for the three texture dimensions, which differ in the stub base, the description
// type and the dimension code. The storage arrives already created and filled from
// Device11::texture, so nothing here can fail. As with buffers, the record in info_ is what the
// rest of the layer works with.
template <class Stubs, class Desc, D3D11_RESOURCE_DIMENSION Dim>
class Texture11 final : public Counted<Stubs>
{
  public:
    Texture11(std::shared_ptr<VkCore> core, std::unique_ptr<Texture> storage, const Desc &desc)
        : core_(std::move(core)), storage_(std::move(storage)), desc_(desc)
    {
        // The level count comes from the storage rather than from the request, so GetDesc reports
        // the number of mip levels that really exist.
        desc_.MipLevels = storage_->levels();
        info_ = {Dim,
                 desc.Usage,
                 desc.BindFlags,
                 desc.CPUAccessFlags,
                 desc.MiscFlags,
                 nullptr,
                 storage_.get(),
                 0};
        // One lock record for each subresource, indexed by the Direct3D subresource number. Map
        // and Unmap must therefore check the number against subresources() before indexing.
        maps.resize(storage_->subresources());
    }
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        if (Dim == D3D11_RESOURCE_DIMENSION_TEXTURE2D) {
            return answer_iid(this, iid, out, {&IID_ID3D11Resource, &IID_ID3D11Texture2D});
        }
        return answer_iid(this, iid, out, {&IID_ID3D11Resource});
    }
    void GetType(D3D11_RESOURCE_DIMENSION *d) override
    {
        if (d) {
            *d = Dim;
        }
    }
    void GetDesc(Desc *desc) override
    {
        if (desc) {
            *desc = desc_;
        }
    }
    Resource11 info_;
    // The state of open maps: texture_lock fills an entry in Map, and the same entry goes to
    // texture_unlock in Unmap. Different subresources can be mapped at the same time because none
    // share an entry.
    std::vector<TextureLock> maps;
    // Declared before storage_ so that the texture is destroyed first, while the Vulkan core it
    // was made from still exists.
    std::shared_ptr<VkCore> core_;
    std::unique_ptr<Texture> storage_;
    Desc desc_;
};

using Texture1D11 =
    Texture11<ID3D11Texture1DStubs, D3D11_TEXTURE1D_DESC, D3D11_RESOURCE_DIMENSION_TEXTURE1D>;
using Texture2D11 =
    Texture11<ID3D11Texture2DStubs, D3D11_TEXTURE2D_DESC, D3D11_RESOURCE_DIMENSION_TEXTURE2D>;
using Texture3D11 =
    Texture11<ID3D11Texture3DStubs, D3D11_TEXTURE3D_DESC, D3D11_RESOURCE_DIMENSION_TEXTURE3D>;

// Finds the common record of a resource from its interface pointer. GetType gives the dimension,
// and the dimension selects the one class the pointer can be cast to. This relies on each resource
// passed in having been made by this layer, as the casts are unchecked. Null, or a dimension not
// listed, gives null, so callers need a single test for both.
Resource11 *resource_of(ID3D11Resource *r)
{
    if (!r) {
        return nullptr;
    }
    D3D11_RESOURCE_DIMENSION d = D3D11_RESOURCE_DIMENSION_UNKNOWN;
    r->GetType(&d);
    switch (d) {
    case D3D11_RESOURCE_DIMENSION_BUFFER:
        // Two casts are needed: first down to the interface of the dimension, then to the class
        // implementing it. The record is a member, so the returned pointer holds no reference and
        // lasts only as long as the resource.
        return &static_cast<Buffer11 *>(static_cast<ID3D11Buffer *>(r))->info_;
    case D3D11_RESOURCE_DIMENSION_TEXTURE1D:
        return &static_cast<Texture1D11 *>(static_cast<ID3D11Texture1D *>(r))->info_;
    case D3D11_RESOURCE_DIMENSION_TEXTURE2D:
        return &static_cast<Texture2D11 *>(static_cast<ID3D11Texture2D *>(r))->info_;
    case D3D11_RESOURCE_DIMENSION_TEXTURE3D:
        return &static_cast<Texture3D11 *>(static_cast<ID3D11Texture3D *>(r))->info_;
    default:
        return nullptr;
    }
}

// The lock records of a texture, chosen by dimension in the same way as resource_of. Unlike there,
// the pointer must not be null. A buffer gives null, so callers handle buffers before they come
// here.
std::vector<TextureLock> *maps_of(ID3D11Resource *r)
{
    D3D11_RESOURCE_DIMENSION d = D3D11_RESOURCE_DIMENSION_UNKNOWN;
    r->GetType(&d);
    switch (d) {
    case D3D11_RESOURCE_DIMENSION_TEXTURE1D:
        return &static_cast<Texture1D11 *>(static_cast<ID3D11Texture1D *>(r))->maps;
    case D3D11_RESOURCE_DIMENSION_TEXTURE2D:
        return &static_cast<Texture2D11 *>(static_cast<ID3D11Texture2D *>(r))->maps;
    case D3D11_RESOURCE_DIMENSION_TEXTURE3D:
        return &static_cast<Texture3D11 *>(static_cast<ID3D11Texture3D *>(r))->maps;
    default:
        return nullptr;
    }
}

// A view: the resource (referenced) and the subresources it covers.
struct ViewRange {
    // Levels and layers as half-open runs: level 2 with a count of 3 covers levels 2, 3 and 4. For
    // a 3D texture the layers are depth slices. The counts are already resolved, with no value
    // left that means all the rest.
    uint32_t level = 0, level_count = 1, layer = 0, layer_count = 1;
    // The format the description asked for, or UNKNOWN when the view was made without a
    // description or left the format to the resource.
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    // Despite their names these hold bytes, not elements; buffer_view_range does the
    // multiplication. They stay zero for texture views, and views_overlap relies on that to tell
    // the two sorts apart.
    uint64_t first_element = 0, element_count = 0;
};

// The body shared by the four view kinds. A view keeps a reference on its resource from
// construction to destruction, so code that holds a view may use the resource without a reference
// of its own. The description is kept for GetDesc, while range is the checked form that clears,
// draws and overlap tests use.
template <class Stubs, class Desc> class View11 final : public Counted<Stubs>
{
  public:
    View11(ID3D11Resource *resource, const Desc &desc, const ViewRange &range)
        : resource_(resource), desc_(desc), range(range)
    {
        resource_->AddRef();
    }
    ~View11() override { resource_->Release(); }
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {});
    }
    // The caller receives a reference of its own and must release it. Internal code calls
    // resource() instead, which adds none.
    void GetResource(ID3D11Resource **out) override
    {
        if (out) {
            resource_->AddRef();
            *out = resource_;
        }
    }
    void GetDesc(Desc *out) override
    {
        if (out) {
            *out = desc_;
        }
    }
    ID3D11Resource *resource() const { return resource_; }

  private:
    ID3D11Resource *resource_;
    Desc desc_;

  public:
    ViewRange range;
    // Null for every view without a hidden counter, which is how set_counters and
    // CopyStructureCount recognise views they must leave alone. It belongs to the view, so two
    // views of one buffer count separately.
    std::shared_ptr<UavCounter> counter; // UAVs with the append or counter flag
};

using RenderTargetView11 = View11<ID3D11RenderTargetViewStubs, D3D11_RENDER_TARGET_VIEW_DESC>;
using DepthStencilView11 = View11<ID3D11DepthStencilViewStubs, D3D11_DEPTH_STENCIL_VIEW_DESC>;
using UnorderedAccessView11 =
    View11<ID3D11UnorderedAccessViewStubs, D3D11_UNORDERED_ACCESS_VIEW_DESC>;
using ShaderResourceView11 = View11<ID3D11ShaderResourceViewStubs, D3D11_SHADER_RESOURCE_VIEW_DESC>;

// The subresources a view binds for output.
struct ViewOutput {
    // Neither pointer is counted, and range points into the view itself. An entry is valid only
    // while that view stays alive, so lists of outputs are built, used and dropped within one
    // call.
    ID3D11Resource *resource;
    const ViewRange *range;
};

// Queries and predicates are the same class: it derives from the predicate interface, which itself
// extends the query interface, so one object can be handed out as either. The counting is done by
// query_; this class translates the Direct3D query type into a kind, a set of streams and the size
// of the result.
class Query11 final : public Counted<ID3D11PredicateStubs>
{
  public:
    // The stream mask is cut to the streams the device has. A query of all streams on a device
    // with one stream gives 0xf & 1 = 1 and counts that one. A mask that would become 0 is refused
    // earlier, in make_query.
    Query11(std::shared_ptr<VkCore> core, const D3D11_QUERY_DESC &desc)
        : core_(core),
          query_(core, kind_of(desc.Query), streams_of(desc.Query) & device_streams(core.get())),
          desc_(desc)
    {
    }
    // The streams the device counts; all of them make the record of "all
    // streams".
    static uint32_t device_streams(VkCore *core)
    {
        // With a limit of 4 or more streams this is (1 << 4) - 1 = 15, with 1 it is 1, and with 0
        // it is 0. The cap at 4 matches the number of streams Direct3D 11 has.
        return (1u << std::min(core->xfb_properties.maxTransformFeedbackStreams, 4u)) - 1;
    }
    // The stream-output kinds: statistics 6 and 8 to 14 even, overflow
    // predicates 7 and 9 to 15 odd, of all streams (6, 7) or one.
    static bool streamed(D3D11_QUERY q)
    {
        return q >= D3D11_QUERY_SO_STATISTICS && q <= D3D11_QUERY_SO_OVERFLOW_PREDICATE_STREAM3;
    }
    // The odd numbers among the stream-output kinds are the predicates, so 9 is one and 8 is not.
    // The range test comes first because other query types can be odd too.
    static bool overflow_predicate(D3D11_QUERY q) { return streamed(q) && q % 2; }
    static uint32_t streams_of(D3D11_QUERY q)
    {
        if (!streamed(q)) {
            return 0;
        }
        // Statistics and overflow kinds of one stream sit next to each other, so halving the
        // distance from 8 gives the stream. Types 8 and 9 give 1 << 0, and types 14 and 15 give 1
        // << 3 = 8. Types 6 and 7 take all four bits.
        return q < D3D11_QUERY_SO_STATISTICS_STREAM0 ? 0xf : 1u << (q - 8) / 2;
    }
    static QueryCore::Kind kind_of(D3D11_QUERY q)
    {
        switch (q) {
        case D3D11_QUERY_OCCLUSION:
        case D3D11_QUERY_OCCLUSION_PREDICATE:
            return QueryCore::Kind::occlusion;
        case D3D11_QUERY_TIMESTAMP:
            return QueryCore::Kind::timestamp;
        case D3D11_QUERY_PIPELINE_STATISTICS:
            return QueryCore::Kind::statistics;
        // Types without a counter of their own, the timestamp-disjoint query among them, are
        // tracked as events: they are ready once the device reaches their end, and GetData builds
        // the answer itself.
        default:
            return streamed(q) ? QueryCore::Kind::streams : QueryCore::Kind::event;
        }
    }
    // Counted between Begin and End.
    bool counted() const
    {
        // Begin acts on these types only. Events and timestamps have just an End, so a Begin on
        // them is ignored.
        return desc_.Query == D3D11_QUERY_OCCLUSION ||
               desc_.Query == D3D11_QUERY_OCCLUSION_PREDICATE ||
               desc_.Query == D3D11_QUERY_PIPELINE_STATISTICS || streamed(desc_.Query);
    }
    bool create() { return query_.create(); }
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {});
    }
    // GetData demands exactly this size whenever it is given a buffer, so each size here must
    // match what GetData copies out. A type added to one switch needs its case in the other.
    UINT GetDataSize() override
    {
        if (streamed(desc_.Query)) {
            return overflow_predicate(desc_.Query) ? sizeof(BOOL)
                                                   : sizeof(D3D11_QUERY_DATA_SO_STATISTICS);
        }
        switch (desc_.Query) {
        case D3D11_QUERY_EVENT:
        case D3D11_QUERY_OCCLUSION_PREDICATE:
            return sizeof(BOOL);
        case D3D11_QUERY_TIMESTAMP_DISJOINT:
            return sizeof(D3D11_QUERY_DATA_TIMESTAMP_DISJOINT);
        case D3D11_QUERY_PIPELINE_STATISTICS:
            return sizeof(D3D11_QUERY_DATA_PIPELINE_STATISTICS);
        // Occlusion and timestamp queries answer with one 64-bit number.
        default:
            return sizeof(UINT64);
        }
    }
    void GetDesc(D3D11_QUERY_DESC *desc) override
    {
        if (desc) {
            *desc = desc_;
        }
    }
    std::shared_ptr<VkCore> core_;
    QueryCore query_;
    D3D11_QUERY_DESC desc_;
};

// ---- The immediate context -------------------------------------------------

class Context11 final : public ID3D11DeviceContext1Stubs
{
  public:
    // Runs while the device that contains the context is still being built, so the device pointer
    // is stored and must not be used here. pipelines_ borrows the core as a plain pointer, which
    // core_ keeps alive.
    Context11(Device11 *device, std::shared_ptr<VkCore> core)
        : device_(device), core_(core), pipelines_(core_.get())
    {
    }
    // Drops every reference the bindings still hold. The bound objects keep the Vulkan core alive
    // themselves and hold no reference on this device, so bindings left in place can't stop the
    // device from being destroyed.
    ~Context11() { clear_state(); }
    HRESULT QueryInterface(REFIID iid, void **out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    void GetDevice(ID3D11Device **device) override;

    HRESULT Map(ID3D11Resource *resource, UINT subresource, D3D11_MAP type, UINT flags,
                D3D11_MAPPED_SUBRESOURCE *mapped) override;
    void Unmap(ID3D11Resource *resource, UINT subresource) override;
    void Begin(ID3D11Asynchronous *async) override;
    void End(ID3D11Asynchronous *async) override;
    HRESULT GetData(ID3D11Asynchronous *async, void *data, UINT size, UINT flags) override;
    void OMSetRenderTargets(UINT count, ID3D11RenderTargetView *const *views,
                            ID3D11DepthStencilView *depth) override;
    void OMGetRenderTargets(UINT count, ID3D11RenderTargetView **views,
                            ID3D11DepthStencilView **depth) override;
    void RSSetViewports(UINT count, const D3D11_VIEWPORT *viewports) override;
    void RSGetViewports(UINT *count, D3D11_VIEWPORT *viewports) override;
    void RSSetScissorRects(UINT count, const D3D11_RECT *rects) override;
    void CopySubresourceRegion(ID3D11Resource *dest, UINT dest_subresource, UINT x, UINT y, UINT z,
                               ID3D11Resource *source, UINT source_subresource,
                               const D3D11_BOX *box) override;
    void CopyResource(ID3D11Resource *dest, ID3D11Resource *source) override;
    void UpdateSubresource(ID3D11Resource *dest, UINT subresource, const D3D11_BOX *box,
                           const void *data, UINT row_pitch, UINT depth_pitch) override;
    void ResolveSubresource(ID3D11Resource *dest, UINT dest_subresource, ID3D11Resource *source,
                            UINT source_subresource, DXGI_FORMAT format) override;
    void GenerateMips(ID3D11ShaderResourceView *view) override;
    void ClearRenderTargetView(ID3D11RenderTargetView *view, const FLOAT color[4]) override;
    void ClearDepthStencilView(ID3D11DepthStencilView *view, UINT flags, FLOAT depth,
                               UINT8 stencil) override;
    void ClearUnorderedAccessViewUint(ID3D11UnorderedAccessView *view,
                                      const UINT values[4]) override;
    void ClearUnorderedAccessViewFloat(ID3D11UnorderedAccessView *view,
                                       const FLOAT values[4]) override;
    void ClearState() override;
    void clear_state();

    // Input assembly, shaders and draws.
    void VSSetShader(ID3D11VertexShader *shader, ID3D11ClassInstance *const *, UINT) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "VSSetShader", "%p", (void *)shader);
        // The class instance arguments are ignored in all shader setters, and nothing checks the
        // shader here. It is looked at when a draw collects the bound state in draw_call.
        hold(&vs_, shader);
    }
    void PSSetShader(ID3D11PixelShader *shader, ID3D11ClassInstance *const *, UINT) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "PSSetShader", "%p", (void *)shader);
        hold(&ps_, shader);
    }
    void GSSetShader(ID3D11GeometryShader *shader, ID3D11ClassInstance *const *, UINT) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "GSSetShader", "%p", (void *)shader);
        hold(&gs_, shader);
    }
    void HSSetShader(ID3D11HullShader *shader, ID3D11ClassInstance *const *, UINT) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "HSSetShader", "%p", (void *)shader);
        hold(&hs_, shader);
    }
    void DSSetShader(ID3D11DomainShader *shader, ID3D11ClassInstance *const *, UINT) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "DSSetShader", "%p", (void *)shader);
        hold(&ds_, shader);
    }
    void GSGetShader(ID3D11GeometryShader **shader, ID3D11ClassInstance **, UINT *count) override
    {
        // The getter adds a reference for the caller and writes null if no shader is bound. The
        // count of class instances is reported as 0, because the setters keep none.
        give(gs_, shader);
        if (count) {
            *count = 0;
        }
    }
    void SetPredication(ID3D11Predicate *predicate, BOOL value) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "SetPredication", "%p %d", (void *)predicate,
                            int(value));
        // Stored only. Nothing is waited for until a draw, dispatch or clear asks predicated_off,
        // so a predicate may be set before its query has finished.
        hold(&predicate_, predicate);
        predicate_value_ = value;
    }
    void GetPredication(ID3D11Predicate **predicate, BOOL *value) override
    {
        give(predicate_, predicate);
        if (value) {
            *value = predicate_value_;
        }
    }
    void SOSetTargets(UINT count, ID3D11Buffer *const *targets, const UINT *offsets) override;
    void SOGetTargets(UINT count, ID3D11Buffer **targets) override
    {
        // Entries past the fourth are left as the caller had them, since there are only four
        // stream-output slots.
        for (UINT i = 0; targets && i < count && i < 4; i++) {
            give(so_targets_[i], &targets[i]);
        }
    }
    void DrawAuto() override;
    void DrawInstancedIndirect(ID3D11Buffer *arguments, UINT offset) override;
    void DrawIndexedInstancedIndirect(ID3D11Buffer *arguments, UINT offset) override;
    void DispatchIndirect(ID3D11Buffer *arguments, UINT offset) override;
    void VSGetShader(ID3D11VertexShader **shader, ID3D11ClassInstance **, UINT *count) override
    {
        give(vs_, shader);
        if (count) {
            *count = 0;
        }
    }
    void PSGetShader(ID3D11PixelShader **shader, ID3D11ClassInstance **, UINT *count) override
    {
        give(ps_, shader);
        if (count) {
            *count = 0;
        }
    }
    void IASetInputLayout(ID3D11InputLayout *layout) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "IASetInputLayout", "%p", (void *)layout);
        hold(&layout_, layout);
    }
    void IAGetInputLayout(ID3D11InputLayout **layout) override { give(layout_, layout); }
    void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "IASetPrimitiveTopology", "%u", topology);
        topology_ = topology;
    }
    void IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY *topology) override
    {
        if (topology) {
            *topology = topology_;
        }
    }
    void IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers,
                            const UINT *strides, const UINT *offsets) override;
    void IAGetVertexBuffers(UINT start, UINT count, ID3D11Buffer **buffers, UINT *strides,
                            UINT *offsets) override;
    void Draw(UINT vertex_count, UINT start_vertex) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "Draw", "%u %u", vertex_count, start_vertex);
        draw(vertex_count, 1, start_vertex, 0);
    }
    void IASetIndexBuffer(ID3D11Buffer *buffer, DXGI_FORMAT format, UINT offset) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "IASetIndexBuffer", "format=%u offset=%u",
                            unsigned(format), offset);
        // The buffer is dropped if it lacks the index bind flag or if the format is neither 16-bit
        // nor 32-bit indices. UNKNOWN is accepted together with a null buffer, the usual way to
        // unbind. In each case the call still replaces the old binding, and the format and offset
        // are stored as given.
        Resource11 *r = buffer ? resource_of(buffer) : nullptr;
        if ((buffer && (!r || !(r->bind & D3D11_BIND_INDEX_BUFFER))) ||
            (format != DXGI_FORMAT_R16_UINT && format != DXGI_FORMAT_R32_UINT &&
             (buffer || format != DXGI_FORMAT_UNKNOWN))) {
            buffer = nullptr;
        }
        hold(&index_buffer_, buffer);
        index_format_ = format;
        index_offset_ = offset;
    }
    void IAGetIndexBuffer(ID3D11Buffer **buffer, DXGI_FORMAT *format, UINT *offset) override
    {
        give(index_buffer_, buffer);
        if (format) {
            *format = index_format_;
        }
        if (offset) {
            *offset = index_offset_;
        }
    }
    void DrawIndexed(UINT index_count, UINT start_index, INT base_vertex) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "DrawIndexed", "%u %u %d", index_count,
                            start_index, base_vertex);
        draw_indexed(index_count, 1, start_index, base_vertex, 0);
    }
    void DrawIndexedInstanced(UINT index_count, UINT instance_count, UINT start_index,
                              INT base_vertex, UINT start_instance) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "DrawIndexedInstanced", "%u %u %u %d %u",
                            index_count, instance_count, start_index, base_vertex, start_instance);
        draw_indexed(index_count, instance_count, start_index, base_vertex, start_instance);
    }
    void DrawInstanced(UINT vertex_count, UINT instance_count, UINT start_vertex,
                       UINT start_instance) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "DrawInstanced", "%u %u %u %u", vertex_count,
                            instance_count, start_vertex, start_instance);
        draw(vertex_count, instance_count, start_vertex, start_instance);
    }
    // A read-only look at the cache, so callers can inspect it without being able to build
    // pipelines or draw.
    const PipelineCache &pipelines() const { return pipelines_; }

    // Rasterizer and output-merger state.
    void RSSetState(ID3D11RasterizerState *state) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "RSSetState", "%p", (void *)state);
        hold(&raster_, state);
    }
    void RSGetState(ID3D11RasterizerState **state) override { give(raster_, state); }
    void OMSetBlendState(ID3D11BlendState *state, const FLOAT factor[4], UINT mask) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "OMSetBlendState", "%p mask=0x%x", (void *)state,
                            mask);
        hold(&blend_, state);
        // No factor means all ones.
        for (int i = 0; i < 4; i++) {
            // The state and the mask are taken as they are; a null state leaves it to
            // blend_desc_of, at draw time, to say what applies.
            blend_factor_[i] = factor ? factor[i] : 1.0f;
        }
        sample_mask_ = mask;
    }
    void OMGetBlendState(ID3D11BlendState **state, FLOAT factor[4], UINT *mask) override
    {
        give(blend_, state);
        if (factor) {
            std::copy_n(blend_factor_, 4, factor);
        }
        if (mask) {
            *mask = sample_mask_;
        }
    }

    void OMSetDepthStencilState(ID3D11DepthStencilState *state, UINT ref) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "OMSetDepthStencilState", "%p ref=%u",
                            (void *)state, ref);
        hold(&depth_stencil_, state);
        stencil_ref_ = ref;
    }
    void OMGetDepthStencilState(ID3D11DepthStencilState **state, UINT *ref) override
    {
        give(depth_stencil_, state);
        if (ref) {
            *ref = stencil_ref_;
        }
    }

    // Compute.
    void CSSetShader(ID3D11ComputeShader *shader, ID3D11ClassInstance *const *, UINT) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "CSSetShader", "%p", (void *)shader);
        hold(&cs_, shader);
    }
    void CSGetShader(ID3D11ComputeShader **shader, ID3D11ClassInstance **, UINT *count) override
    {
        give(cs_, shader);
        if (count) {
            *count = 0;
        }
    }
    void CSSetUnorderedAccessViews(UINT start, UINT count, ID3D11UnorderedAccessView *const *uavs,
                                   const UINT *initial_counts) override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "CSSetUnorderedAccessViews", "start=%u count=%u",
                            start, count);
        // The range is tested here although set_slots tests it again: set_counters reads the same
        // array afterwards and would run over a range that set_slots had refused.
        if (start >= 64 || count > 64 - start || (count && !uavs)) {
            return;
        }
        // The order matters. The views are bound first, then their counters are set, and last the
        // shader-resource slots are checked, because that check collects its outputs from the
        // slots just filled.
        set_slots(cs_uavs_, 64, start, count, uavs);
        set_counters(uavs, count, initial_counts);
        unbind_outputs_from_shader_resources();
    }
    void CopyStructureCount(ID3D11Buffer *dest, UINT offset,
                            ID3D11UnorderedAccessView *source) override;
    void CSGetUnorderedAccessViews(UINT start, UINT count,
                                   ID3D11UnorderedAccessView **uavs) override
    {
        // Each view written carries a new reference for the caller. Empty slots are written as
        // null.
        get_slots(cs_uavs_, 64, start, count, uavs);
    }
    void Dispatch(UINT x, UINT y, UINT z) override;

    // Constant buffers of the six stages (ShaderStage order), whole or as
    // windows of 16-constant units.
#define ZUVO_D3D11_CONSTANTS(S, Stage)                                                             \
    void S##SetConstantBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers) override      \
    {                                                                                              \
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", #S "SetConstantBuffers", "start=%u count=%u",   \
                            start, count);                                                         \
        set_constants(Stage, start, count, buffers, nullptr, nullptr);                             \
    }                                                                                              \
    void S##SetConstantBuffers1(UINT start, UINT count, ID3D11Buffer *const *buffers,              \
                                const UINT *first, const UINT *counts) override                    \
    {                                                                                              \
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext1", #S "SetConstantBuffers1", "start=%u count=%u", \
                            start, count);                                                         \
        set_constants(Stage, start, count, buffers, first, counts);                                \
    }                                                                                              \
    void S##GetConstantBuffers(UINT start, UINT count, ID3D11Buffer **buffers) override            \
    {                                                                                              \
        get_constants(Stage, start, count, buffers);                                               \
    }
// The six stages: method prefix and stage.
#define ZUVO_D3D11_STAGES(M)                                                                       \
    M(VS, ShaderStage::vertex)                                                                     \
    M(PS, ShaderStage::pixel)                                                                      \
    M(GS, ShaderStage::geometry)                                                                   \
    M(HS, ShaderStage::hull)                                                                       \
    M(DS, ShaderStage::domain)                                                                     \
    M(CS, ShaderStage::compute)
    // Expands to three methods for each of the six stages, eighteen in all. They share
    // set_constants and get_constants, so a rule changed there holds for every stage. The plain
    // setter passes no windows, which means whole buffers.
    ZUVO_D3D11_STAGES(ZUVO_D3D11_CONSTANTS)
#undef ZUVO_D3D11_CONSTANTS

    // Shader resources and samplers of the six stages.
#define ZUVO_D3D11_VIEWS(S, Stage)                                                                 \
    void S##SetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView *const *views)     \
        override                                                                                   \
    {                                                                                              \
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", #S "SetShaderResources", "start=%u count=%u",   \
                            start, count);                                                         \
        set_shader_resources(srvs_[unsigned(Stage)], start, count, views);                         \
    }                                                                                              \
    void S##GetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView **views) override  \
    {                                                                                              \
        get_slots(srvs_[unsigned(Stage)], 128, start, count, views);                               \
    }                                                                                              \
    void S##SetSamplers(UINT start, UINT count, ID3D11SamplerState *const *samplers) override      \
    {                                                                                              \
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", #S "SetSamplers", "start=%u count=%u", start,   \
                            count);                                                                \
        set_slots(samplers_[unsigned(Stage)], 16, start, count, samplers);                         \
    }                                                                                              \
    void S##GetSamplers(UINT start, UINT count, ID3D11SamplerState **samplers) override            \
    {                                                                                              \
        get_slots(samplers_[unsigned(Stage)], 16, start, count, samplers);                         \
    }
    ZUVO_D3D11_STAGES(ZUVO_D3D11_VIEWS)
#undef ZUVO_D3D11_VIEWS
#undef ZUVO_D3D11_STAGES

    void OMSetRenderTargetsAndUnorderedAccessViews(UINT count, ID3D11RenderTargetView *const *views,
                                                   ID3D11DepthStencilView *depth, UINT uav_start,
                                                   UINT uav_count,
                                                   ID3D11UnorderedAccessView *const *uavs,
                                                   const UINT *initial_counts) override;
    void OMGetRenderTargetsAndUnorderedAccessViews(UINT count, ID3D11RenderTargetView **views,
                                                   ID3D11DepthStencilView **depth, UINT uav_start,
                                                   UINT uav_count,
                                                   ID3D11UnorderedAccessView **uavs) override
    {
        // With no targets and no depth requested, the target half is skipped and only the
        // unordered-access views are written. These are the output merger's; compute has its own
        // array and its own getter.
        if (count || depth) {
            OMGetRenderTargets(count, views, depth);
        }
        get_slots(ps_uavs_, 64, uav_start, uav_count, uavs);
    }

    void Flush() override
    {
        ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "Flush", "%s", "");
        // Submits what has been recorded so far, so that the device starts on it. Without it,
        // recorded work can wait until something else needs it done.
        core_->flush();
    }
    D3D11_DEVICE_CONTEXT_TYPE GetType() override
    {
        // The one context this device has, so state and recording order are shared by all holders
        // of its pointer.
        return D3D11_DEVICE_CONTEXT_IMMEDIATE;
    }
    UINT GetContextFlags() override
    {
        return 0;
    }

  private:
    // The checks and the recording of a single copy, used by both copy methods. False means the
    // arguments were refused or the texture copy failed; the callers report it, as the Direct3D
    // methods have no result.
    bool copy_subresource(Resource11 *d, UINT dsub, UINT x, UINT y, UINT z, Resource11 *s,
                          UINT ssub, const D3D11_BOX *box);
    // One of the two value arrays must be given. The float clear passes null for uvalues and the
    // integer clear passes null for fvalues, and a non-null uvalues wins.
    void clear_uav(ID3D11UnorderedAccessView *view, const float fvalues[4], const UINT *uvalues);
    // The common end of the direct and indirect draws. It tests the predicate itself, so its
    // callers must not.
    void draw(UINT vertex_count, UINT instance_count, UINT start_vertex, UINT start_instance);
    // The N 32-bit arguments at OFFSET of an argument buffer, once the
    // device's writes to it are done; false (logged) for a buffer that is
    // not one or a range past its end.
    bool indirect_arguments(ID3D11Buffer *buffer, UINT offset, uint32_t *out, UINT n);
    // Shared by Dispatch and DispatchIndirect, so the predicate and the limits on group counts
    // hold for both.
    void dispatch(UINT x, UINT y, UINT z);
    // Whether the bound predicate skips draws, dispatches and clears now.
    bool predicated_off();
    void draw_indexed(UINT index_count, UINT instance_count, UINT start_index, INT base_vertex,
                      UINT start_instance);
    // The draw of the bound state, not yet recorded.
    void draw_call(DrawCall *c);
    // The counters of UAVS that have one start at their initial counts
    // (0xFFFFFFFF, or no counts: they keep theirs).
    void set_counters(ID3D11UnorderedAccessView *const *uavs, UINT count,
                      const UINT *initial_counts);
    // With first and counts null each buffer is bound whole. Otherwise both must be given, in
    // units of constants of 16 bytes.
    void set_constants(ShaderStage stage, UINT start, UINT count, ID3D11Buffer *const *buffers,
                       const UINT *first, const UINT *counts);
    void get_constants(ShaderStage stage, UINT start, UINT count, ID3D11Buffer **buffers);
    void constants_of(ShaderStage stage, ConstantBinding out[14]);
    // Everything bound to STAGE, for a draw or dispatch.
    void bindings_of(ShaderStage stage, StageBindings *out);
    // Direct3D's rule for a subresource bound for output (a render target,
    // a depth-stencil view that writes, an unordered-access view of either
    // bind point): no shader-resource slot reads it meanwhile.
    using Output = ViewOutput;
    // The outputs bound now (at most 8 + 1 + 64 + 64).
    UINT bound_outputs(Output *out) const;
    void unbind_outputs_from_shader_resources();
    // Views set as shader resources while their subresources are bound for
    // output are not bound (the slots are emptied instead).
    void set_shader_resources(ID3D11ShaderResourceView **slots, UINT start, UINT count,
                              ID3D11ShaderResourceView *const *views);
    // Slots [START, START + COUNT) of an array of N, each holding a
    // reference; a range past the end changes nothing.
    template <class T>
    static void set_slots(T **slots, UINT n, UINT start, UINT count, T *const *objects)
    {
        // Written as a subtraction so that a huge count can't wrap: for 128 slots, start 120 with
        // count 10 is refused because 10 > 8, while start + count could overflow for a count near
        // the 32-bit limit. The test of start must come first, or n - start itself would wrap.
        if (start >= n || count > n - start || (count && !objects)) {
            return;
        }
        for (UINT i = 0; i < count; i++) {
            // Null entries are allowed and empty their slot. Slots outside the range keep what
            // they had.
            hold(&slots[start + i], objects[i]);
        }
    }
    template <class T> static void get_slots(T **slots, UINT n, UINT start, UINT count, T **out)
    {
        if (!out || start >= n || count > n - start) {
            return;
        }
        for (UINT i = 0; i < count; i++) {
            give(slots[start + i], &out[i]);
        }
    }
    // A binding of an object: referenced while bound.
    template <class T> static void hold(T **slot, T *object)
    {
        // The new object is referenced before the old one is released. If both are the same and
        // the slot holds the last reference, releasing first would destroy the object that is
        // about to be stored.
        if (object) {
            object->AddRef();
        }
        safe_release(*slot);
        *slot = object;
    }
    template <class T> static void give(T *object, T **out)
    {
        // Null is written for an empty slot, so the caller's pointer is defined in either case.
        // Only a real object gains a reference, which the caller then owns.
        if (out) {
            *out = object;
            if (object) {
                object->AddRef();
            }
        }
    }

    // Not counted: the context is a member of the device and forwards its own reference counting
    // to it, so a counted pointer would keep the device alive for ever.
    Device11 *device_;
    std::shared_ptr<VkCore> core_;
    // Every interface pointer in the fields below owns one reference while it is bound. Replace
    // them through hold, or with the same order of AddRef before release, and add any new one to
    // clear_state, or its reference is lost.
    ID3D11RenderTargetView *targets_[8] = {};
    ID3D11DepthStencilView *depth_ = nullptr;
    D3D11_VIEWPORT viewports_[16] = {};
    // How many entries of viewports_ are in force. Entries beyond it may hold values from earlier
    // calls and must not be read as state.
    UINT viewport_count_ = 0;
    D3D11_RECT scissors_[16] = {};
    UINT scissor_count_ = 0;
    ID3D11VertexShader *vs_ = nullptr;
    ID3D11PixelShader *ps_ = nullptr;
    ID3D11GeometryShader *gs_ = nullptr;
    ID3D11HullShader *hs_ = nullptr;
    ID3D11DomainShader *ds_ = nullptr;
    ID3D11InputLayout *layout_ = nullptr;
    ID3D11Predicate *predicate_ = nullptr;
    // The predicate result that suppresses work, compared in predicated_off. It has no effect
    // while no predicate is bound.
    BOOL predicate_value_ = FALSE;
    D3D11_PRIMITIVE_TOPOLOGY topology_ = 0;
    ID3D11Buffer *vertex_buffers_[32] = {};
    // Stored even when the buffer of the slot was refused, and checked against the buffer when a
    // draw is put together, since the stride and offset matter only then.
    UINT vertex_strides_[32] = {}, vertex_offsets_[32] = {};
    ID3D11Buffer *so_targets_[4] = {};
    struct ConstantSlot {
        // Referenced through hold like the other bindings, though it sits in a struct; clear_state
        // therefore walks these slots one by one.
        ID3D11Buffer *buffer = nullptr;
        UINT first = 0, count = 0; // in constants; count 0: the whole buffer
    };
    // The first index is the numeric value of ShaderStage and the second is the slot. srvs_ and
    // samplers_ use the same first index.
    ConstantSlot constants_[6][14];
    ID3D11Buffer *index_buffer_ = nullptr;
    DXGI_FORMAT index_format_ = DXGI_FORMAT_UNKNOWN;
    UINT index_offset_ = 0;
    ID3D11RasterizerState *raster_ = nullptr;
    ID3D11DepthStencilState *depth_stencil_ = nullptr;
    UINT stencil_ref_ = 0;
    ID3D11BlendState *blend_ = nullptr;
    FLOAT blend_factor_[4] = {1, 1, 1, 1};
    UINT sample_mask_ = 0xffffffffu;
    ID3D11ComputeShader *cs_ = nullptr;
    ID3D11UnorderedAccessView *cs_uavs_[64] = {};
    ID3D11UnorderedAccessView *ps_uavs_[64] = {}; // the output merger's
    // A view in here shares no subresource with a bound output that bound_outputs lists.
    // set_shader_resources keeps that true when views are set, and
    // unbind_outputs_from_shader_resources when outputs are.
    ID3D11ShaderResourceView *srvs_[6][128] = {};
    ID3D11SamplerState *samplers_[6][16] = {};
    // Built from core_.get(), so it must stay declared after core_. It turns the collected calls
    // into recorded Vulkan work.
    PipelineCache pipelines_;
};

// ---- The device ------------------------------------------------------------

class Device11 final : public Counted<ID3D11Device1Stubs>
{
  public:
    // The context gets this pointer before the device is complete and only stores it. As a later
    // member, context_ is also destroyed before core_, and its destructor still has to release
    // bindings.
    Device11(std::shared_ptr<VkCore> core) : core_(core), context_(this, core) {}
    HRESULT QueryInterface(REFIID iid, void **out) override
    {
        return answer_iid(this, iid, out, {&IID_ID3D11Device, &IID_ID3D11Device1});
    }
    HRESULT CreateBuffer(const D3D11_BUFFER_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial,
                         ID3D11Buffer **buffer) override;
    HRESULT CreateTexture1D(const D3D11_TEXTURE1D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial,
                            ID3D11Texture1D **texture) override;
    HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial,
                            ID3D11Texture2D **texture) override;
    HRESULT CreateTexture3D(const D3D11_TEXTURE3D_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial,
                            ID3D11Texture3D **texture) override;
    HRESULT CreateRenderTargetView(ID3D11Resource *resource,
                                   const D3D11_RENDER_TARGET_VIEW_DESC *desc,
                                   ID3D11RenderTargetView **view) override;
    HRESULT CreateDepthStencilView(ID3D11Resource *resource,
                                   const D3D11_DEPTH_STENCIL_VIEW_DESC *desc,
                                   ID3D11DepthStencilView **view) override;
    HRESULT CreateUnorderedAccessView(ID3D11Resource *resource,
                                      const D3D11_UNORDERED_ACCESS_VIEW_DESC *desc,
                                      ID3D11UnorderedAccessView **view) override;
    HRESULT CreateShaderResourceView(ID3D11Resource *resource,
                                     const D3D11_SHADER_RESOURCE_VIEW_DESC *desc,
                                     ID3D11ShaderResourceView **view) override;
    HRESULT CreateQuery(const D3D11_QUERY_DESC *desc, ID3D11Query **query) override;
    HRESULT CreatePredicate(const D3D11_QUERY_DESC *desc, ID3D11Predicate **predicate) override;
    // The part that CreateQuery and CreatePredicate share once each has checked the types it
    // accepts. A null query pointer asks for the checks only and gives S_FALSE.
    HRESULT make_query(const D3D11_QUERY_DESC &desc, ID3D11Query **query);

    // Shaders and state objects (d3d11-states.cc).
#define ZUVO_D3D11_CREATE_SHADER(Name, Iface, Stage)                                               \
    HRESULT Create##Name##Shader(const void *bytecode, SIZE_T length, ID3D11ClassLinkage *,        \
                                 Iface **shader) override                                          \
    {                                                                                              \
        ZUVO_D3D_ENTER("ID3D11Device", "Create" #Name "Shader", "length=%zu", size_t(length));     \
        ZUVO_D3D_RETURN(create_shader11(Stage, bytecode, length, nullptr, nullptr,                 \
                                        reinterpret_cast<void **>(shader)));                       \
    }
    // Each expansion hands the bytecode to create_shader11 with the stage it is meant for. The two
    // null arguments belong to extras that the plain creation methods don't have, and the class
    // linkage is ignored.
    ZUVO_D3D11_CREATE_SHADER(Vertex, ID3D11VertexShader, ShaderStage::vertex)
    ZUVO_D3D11_CREATE_SHADER(Hull, ID3D11HullShader, ShaderStage::hull)
    ZUVO_D3D11_CREATE_SHADER(Domain, ID3D11DomainShader, ShaderStage::domain)
    ZUVO_D3D11_CREATE_SHADER(Geometry, ID3D11GeometryShader, ShaderStage::geometry)
    ZUVO_D3D11_CREATE_SHADER(Pixel, ID3D11PixelShader, ShaderStage::pixel)
    ZUVO_D3D11_CREATE_SHADER(Compute, ID3D11ComputeShader, ShaderStage::compute)
#undef ZUVO_D3D11_CREATE_SHADER
    HRESULT CreateGeometryShaderWithStreamOutput(const void *bytecode, SIZE_T length,
                                                 const D3D11_SO_DECLARATION_ENTRY *entries,
                                                 UINT count, const UINT *strides, UINT stride_count,
                                                 UINT rasterized, ID3D11ClassLinkage *,
                                                 ID3D11GeometryShader **shader) override
    {
        ZUVO_D3D_ENTER("ID3D11Device", "CreateGeometryShaderWithStreamOutput",
                       "length=%zu entries=%u strides=%u rasterized=%u", size_t(length), count,
                       stride_count, rasterized);
        ZUVO_D3D_RETURN(create_geometry_shader_with_so11(bytecode, length, entries, count, strides,
                                                         stride_count, rasterized, shader));
    }
    HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC *elements, UINT count,
                              const void *bytecode, SIZE_T length,
                              ID3D11InputLayout **layout) override
    {
        ZUVO_D3D_ENTER("ID3D11Device", "CreateInputLayout", "count=%u", count);
        ZUVO_D3D_RETURN(create_input_layout11(elements, count, bytecode, length, layout));
    }
    HRESULT CreateBlendState(const D3D11_BLEND_DESC *desc, ID3D11BlendState **state) override
    {
        ZUVO_D3D_ENTER("ID3D11Device", "CreateBlendState", "%s", desc ? "" : "null");
        if (!desc) {
            ZUVO_D3D_RETURN(E_INVALIDARG);
        }
        // The older description is widened to the 11.1 one so that a single function creates both.
        // Each target gets its logic operation switched off and set to COPY, which is the
        // behaviour the older description implies.
        D3D11_BLEND_DESC1 d1 = {desc->AlphaToCoverageEnable, desc->IndependentBlendEnable, {}};
        for (int i = 0; i < 8; i++) {
            const D3D11_RENDER_TARGET_BLEND_DESC &t = desc->RenderTarget[i];
            d1.RenderTarget[i] = {t.BlendEnable,       FALSE,
                                  t.SrcBlend,          t.DestBlend,
                                  t.BlendOp,           t.SrcBlendAlpha,
                                  t.DestBlendAlpha,    t.BlendOpAlpha,
                                  D3D11_LOGIC_OP_COPY, t.RenderTargetWriteMask};
        }
        // A null state pointer is passed on as null, so a call that only wants its description
        // checked still works. On failure the caller's pointer receives what s1 holds, which is
        // null unless the function set it.
        ID3D11BlendState1 *s1 = nullptr;
        HRESULT hr = create_blend_state11(d1, false, state ? &s1 : nullptr);
        if (state) {
            *state = s1;
        }
        ZUVO_D3D_RETURN(hr);
    }
    HRESULT CreateBlendState1(const D3D11_BLEND_DESC1 *desc, ID3D11BlendState1 **state) override
    {
        ZUVO_D3D_ENTER("ID3D11Device1", "CreateBlendState1", "%s", desc ? "" : "null");
        // The true here, against false in the older method, tells the shared function that the
        // description came in its 11.1 form.
        ZUVO_D3D_RETURN(desc ? create_blend_state11(*desc, true, state) : E_INVALIDARG);
    }
    HRESULT CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC *desc,
                                    ID3D11DepthStencilState **state) override
    {
        ZUVO_D3D_ENTER("ID3D11Device", "CreateDepthStencilState", "%s", desc ? "" : "null");
        ZUVO_D3D_RETURN(create_depth_stencil_state11(desc, state));
    }
    HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC *desc,
                                  ID3D11RasterizerState **state) override
    {
        ZUVO_D3D_ENTER("ID3D11Device", "CreateRasterizerState", "%s", desc ? "" : "null");
        if (!desc) {
            ZUVO_D3D_RETURN(E_INVALIDARG);
        }
        // The 11.1 rasterizer description begins with all the fields of the older one and adds the
        // forced sample count at its end. Copying the shorter struct over the front fills the
        // shared fields and leaves the added one at zero.
        D3D11_RASTERIZER_DESC1 d1 = {};
        memcpy(&d1, desc, sizeof(*desc));
        ID3D11RasterizerState1 *s1 = nullptr;
        HRESULT hr = create_rasterizer_state11(d1, false, state ? &s1 : nullptr);
        if (state) {
            *state = s1;
        }
        ZUVO_D3D_RETURN(hr);
    }
    HRESULT CreateRasterizerState1(const D3D11_RASTERIZER_DESC1 *desc,
                                   ID3D11RasterizerState1 **state) override
    {
        ZUVO_D3D_ENTER("ID3D11Device1", "CreateRasterizerState1", "%s", desc ? "" : "null");
        ZUVO_D3D_RETURN(desc ? create_rasterizer_state11(*desc, true, state) : E_INVALIDARG);
    }
    HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC *desc, ID3D11SamplerState **state) override
    {
        ZUVO_D3D_ENTER("ID3D11Device", "CreateSamplerState", "%s", desc ? "" : "null");
        ZUVO_D3D_RETURN(create_sampler_state11(desc, state));
    }

    HRESULT CheckFormatSupport(DXGI_FORMAT format, UINT *support) override;
    HRESULT CheckMultisampleQualityLevels(DXGI_FORMAT format, UINT count, UINT *levels) override;
    HRESULT CheckFeatureSupport(D3D11_FEATURE feature, void *data, UINT size) override;
    D3D_FEATURE_LEVEL GetFeatureLevel() override
    {
        return D3D_FEATURE_LEVEL_11_0;
    }
    UINT GetCreationFlags() override
    {
        return 0;
    }
    HRESULT GetDeviceRemovedReason() override
    {
        return S_OK;
    }
    void GetImmediateContext(ID3D11DeviceContext **out) override
    {
        if (out) {
            // The context has no count of its own, so the reference handed out is one on the
            // device. Releasing the returned context releases the device, and holding only the
            // context keeps the device alive.
            AddRef();
            *out = &context_;
        }
    }
    void GetImmediateContext1(ID3D11DeviceContext1 **out) override
    {
        if (out) {
            AddRef();
            *out = &context_;
        }
    }
    Context11 *context()
    {
        return &context_;
    }

  private:
    // Checks and creates the storage for all three texture dimensions. The public methods pass 1
    // for the sizes they lack and wrap the result. out is written on S_OK only.
    HRESULT texture(const FormatInfo *f, TextureKind kind, UINT w, UINT h, UINT d, UINT levels,
                    UINT layers, UINT samples, UINT quality, D3D11_USAGE usage, UINT bind, UINT cpu,
                    UINT misc, const D3D11_SUBRESOURCE_DATA *initial,
                    std::unique_ptr<Texture> *out);

    std::shared_ptr<VkCore> core_;
    Context11 context_;
};

// The context lives in the device and shares its reference count.
HRESULT Context11::QueryInterface(REFIID iid, void **out)
{
    ZUVO_D3D_ENTER("ID3D11DeviceContext", "QueryInterface", "%s", "");
    ZUVO_D3D_RETURN(
        answer_iid(this, iid, out, {&IID_ID3D11DeviceContext, &IID_ID3D11DeviceContext1}));
}
ULONG Context11::AddRef()
{
    // Every pointer to the context counts as a pointer to the device. Either may be released last,
    // and the device, with the context inside it, goes when both are gone.
    return device_->AddRef();
}
ULONG Context11::Release()
{
    return device_->Release();
}
void Context11::GetDevice(ID3D11Device **device)
{
    if (device) {
        device_->AddRef();
        *device = device_;
    }
}

// Which bind and CPU flags each usage allows. Default and immutable resources have no CPU access.
// Immutable ones need initial data, because nothing can write them later. Dynamic ones are written
// by the CPU alone, so neither may be bound as an output. Staging resources can't be bound at all
// and must allow reads, writes or both.
bool usage_valid(D3D11_USAGE usage, UINT bind, UINT cpu, bool initial)
{
    switch (usage) {
    case D3D11_USAGE_DEFAULT:
        return cpu == 0;
    case D3D11_USAGE_IMMUTABLE:
        return cpu == 0 && initial &&
               !(bind & (D3D11_BIND_RENDER_TARGET | D3D11_BIND_DEPTH_STENCIL |
                         D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_STREAM_OUTPUT));
    case D3D11_USAGE_DYNAMIC:
        return cpu == D3D11_CPU_ACCESS_WRITE &&
               !(bind & (D3D11_BIND_RENDER_TARGET | D3D11_BIND_DEPTH_STENCIL |
                         D3D11_BIND_UNORDERED_ACCESS | D3D11_BIND_STREAM_OUTPUT));
    case D3D11_USAGE_STAGING:
        // The mask refuses any CPU flag other than read and write, and cpu != 0 refuses a staging
        // resource that nothing could map.
        return bind == 0 && cpu != 0 && !(cpu & ~(D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE));
    default:
        return false;
    }
}

HRESULT Device11::CreateBuffer(const D3D11_BUFFER_DESC *desc, const D3D11_SUBRESOURCE_DATA *initial,
                               ID3D11Buffer **buffer)
{
    ZUVO_D3D_ENTER("ID3D11Device", "CreateBuffer", "size=%u usage=%u bind=0x%x cpu=0x%x misc=0x%x",
                   desc ? desc->ByteWidth : 0, desc ? unsigned(desc->Usage) : 0,
                   desc ? desc->BindFlags : 0, desc ? desc->CPUAccessFlags : 0,
                   desc ? desc->MiscFlags : 0);
    // A structured buffer must hold a whole number of elements: 64 bytes with a stride of 16 is
    // accepted, 60 is not. A constant buffer must be a multiple of 16 bytes, the size of one
    // constant. Since the stride is tested for zero first, the remainder can't divide by zero.
    if (!desc || desc->ByteWidth == 0 ||
        !usage_valid(desc->Usage, desc->BindFlags, desc->CPUAccessFlags, initial) ||
        (initial && !initial->pSysMem) ||
        ((desc->MiscFlags & D3D11_RESOURCE_MISC_BUFFER_STRUCTURED) &&
         (desc->StructureByteStride == 0 || desc->ByteWidth % desc->StructureByteStride)) ||
        ((desc->BindFlags & D3D11_BIND_CONSTANT_BUFFER) && desc->ByteWidth % 16)) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    // A null output asks for validation only. The arguments passed the checks above, so the answer
    // is S_FALSE and nothing is allocated.
    if (!buffer) {
        ZUVO_D3D_RETURN(S_FALSE);
    }
    auto *b = new (std::nothrow) Buffer11(core_, *desc);
    // The object exists before its storage does, so a failed create() still has to be released.
    // The caller's pointer is set to null and doesn't keep an old value.
    if (!b || !b->create()) {
        safe_release(b);
        *buffer = nullptr;
        ZUVO_D3D_RETURN(E_OUTOFMEMORY);
    }
    if (initial) {
        // Written straight into the storage's mapped memory. That is correct without any ordering,
        // since no command can refer to a buffer that hasn't been returned yet.
        memcpy(b->storage_.storage().data, initial->pSysMem, desc->ByteWidth);
    }
    *buffer = b;
    ZUVO_D3D_RETURN(S_OK);
}

HRESULT Device11::texture(const FormatInfo *f, TextureKind kind, UINT w, UINT h, UINT d,
                          UINT levels, UINT layers, UINT samples, UINT quality, D3D11_USAGE usage,
                          UINT bind, UINT cpu, UINT misc, const D3D11_SUBRESOURCE_DATA *initial,
                          std::unique_ptr<Texture> *out)
{
    // Quality 0, or the standard pattern of a multisampled count: Vulkan's
    // standard sample locations are Direct3D's.
    const bool standard = samples > 1 && quality == D3D11_STANDARD_MULTISAMPLE_PATTERN &&
                          core_->properties.limits.standardSampleLocations;
    // Rules by group: a known format that isn't YUV, flags that suit the usage, and a supported
    // quality. Multisampled textures have one level and no staging form. Generating mips renders
    // into one level while reading another, so both bind flags are needed. Cubes are square with
    // faces in sixes: 12 layers of 64x64 pass, 8 layers don't.
    if (!f || (f->flags & FORMAT_YUV) || !usage_valid(usage, bind, cpu, initial) || samples == 0 ||
        (quality != 0 && !standard) ||
        (samples > 1 && (usage == D3D11_USAGE_STAGING || levels != 1)) ||
        ((misc & D3D11_RESOURCE_MISC_GENERATE_MIPS) &&
         (!(bind & D3D11_BIND_RENDER_TARGET) || !(bind & D3D11_BIND_SHADER_RESOURCE))) ||
        ((misc & D3D11_RESOURCE_MISC_TEXTURECUBE) && (layers % 6 || w != h))) {
        return E_INVALIDARG;
    }
    // The request in the layer's own terms. Only staging usage asks for host storage; a dynamic
    // texture is created like a default one and its maps go through texture_lock.
    TextureDesc desc;
    desc.format = f;
    desc.kind = kind;
    desc.width = w;
    desc.height = h;
    desc.depth = d;
    desc.levels = levels;
    desc.layers = layers;
    desc.samples = samples;
    desc.cube = misc & D3D11_RESOURCE_MISC_TEXTURECUBE;
    desc.host = usage == D3D11_USAGE_STAGING;
    desc.render_target = bind & D3D11_BIND_RENDER_TARGET;
    desc.depth_stencil = bind & D3D11_BIND_DEPTH_STENCIL;
    desc.unordered_access = bind & D3D11_BIND_UNORDERED_ACCESS;
    // Owned by the smart pointer until the last line, so every early return below frees the
    // texture.
    auto t = std::make_unique<Texture>(core_.get());
    HRESULT hr = t->create(desc);
    if (hr != S_OK) {
        return hr;
    }
    if (initial) {
        for (uint32_t layer = 0; layer < t->layers(); layer++) {
            for (uint32_t level = 0; level < t->levels(); level++) {
                // Direct3D orders initial data by layer, with the levels of a layer together. With
                // 3 levels, layer 1 level 2 is entry 1 * 3 + 2 = 5. The array must have an entry
                // for each subresource, as its length isn't known here.
                const D3D11_SUBRESOURCE_DATA &sd = initial[layer * t->levels() + level];
                // Rows as they lie in memory, which for block-compressed formats are rows of
                // blocks rather than of texels.
                uint32_t rows = uint32_t(format_rows(f, t->height(level)));
                // A pitch matters only if there is a second row, and a slice pitch only if there
                // is a second slice, so callers may leave them at zero otherwise. The product is
                // taken in 64 bits: two large 32-bit numbers could wrap and let a slice pitch pass
                // that is too small.
                if (!sd.pSysMem || (rows > 1 && sd.SysMemPitch < t->row_pitch(level)) ||
                    (t->depth(level) > 1 &&
                     sd.SysMemSlicePitch < uint64_t(sd.SysMemPitch) * rows)) {
                    return E_INVALIDARG;
                }
                if (!t->write(level, layer, t->whole(level),
                              static_cast<const uint8_t *>(sd.pSysMem), sd.SysMemPitch,
                              sd.SysMemSlicePitch)) {
                    return E_OUTOFMEMORY;
                }
            }
        }
    }
    *out = std::move(t);
    return S_OK;
}

HRESULT Device11::CreateTexture1D(const D3D11_TEXTURE1D_DESC *desc,
                                  const D3D11_SUBRESOURCE_DATA *initial, ID3D11Texture1D **out)
{
    ZUVO_D3D_ENTER("ID3D11Device", "CreateTexture1D", "width=%u format=%u", desc ? desc->Width : 0,
                   desc ? unsigned(desc->Format) : 0);
    if (!desc) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    std::unique_ptr<Texture> t;
    HRESULT hr = texture(format_dxgi(desc->Format), TextureKind::tex1d, desc->Width, 1, 1,
                         desc->MipLevels, desc->ArraySize, 1, 0, desc->Usage, desc->BindFlags,
                         desc->CPUAccessFlags, desc->MiscFlags, initial, &t);
    // The texture is created even if the caller gave no pointer, since that is how its description
    // is checked. It is then freed on return and the answer becomes S_FALSE.
    if (hr != S_OK || !out) {
        ZUVO_D3D_RETURN(hr == S_OK ? S_FALSE : hr);
    }
    *out = new (std::nothrow) Texture1D11(core_, std::move(t), *desc);
    ZUVO_D3D_RETURN(*out ? S_OK : E_OUTOFMEMORY);
}

HRESULT Device11::CreateTexture2D(const D3D11_TEXTURE2D_DESC *desc,
                                  const D3D11_SUBRESOURCE_DATA *initial, ID3D11Texture2D **out)
{
    ZUVO_D3D_ENTER(
        "ID3D11Device", "CreateTexture2D",
        "%ux%u levels=%u layers=%u format=%u samples=%u usage=%u bind=0x%x cpu=0x%x misc=0x%x",
        desc ? desc->Width : 0, desc ? desc->Height : 0, desc ? desc->MipLevels : 0,
        desc ? desc->ArraySize : 0, desc ? unsigned(desc->Format) : 0,
        desc ? desc->SampleDesc.Count : 0, desc ? unsigned(desc->Usage) : 0,
        desc ? desc->BindFlags : 0, desc ? desc->CPUAccessFlags : 0, desc ? desc->MiscFlags : 0);
    if (!desc) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    std::unique_ptr<Texture> t;
    // The sample count and quality come from the description here, whereas the 1D and 3D methods
    // pass a fixed count of 1 and quality 0.
    HRESULT hr =
        texture(format_dxgi(desc->Format), TextureKind::tex2d, desc->Width, desc->Height, 1,
                desc->MipLevels, desc->ArraySize, desc->SampleDesc.Count, desc->SampleDesc.Quality,
                desc->Usage, desc->BindFlags, desc->CPUAccessFlags, desc->MiscFlags, initial, &t);
    if (hr != S_OK || !out) {
        ZUVO_D3D_RETURN(hr == S_OK ? S_FALSE : hr);
    }
    *out = new (std::nothrow) Texture2D11(core_, std::move(t), *desc);
    ZUVO_D3D_RETURN(*out ? S_OK : E_OUTOFMEMORY);
}

HRESULT Device11::CreateTexture3D(const D3D11_TEXTURE3D_DESC *desc,
                                  const D3D11_SUBRESOURCE_DATA *initial, ID3D11Texture3D **out)
{
    ZUVO_D3D_ENTER("ID3D11Device", "CreateTexture3D", "%ux%ux%u format=%u", desc ? desc->Width : 0,
                   desc ? desc->Height : 0, desc ? desc->Depth : 0,
                   desc ? unsigned(desc->Format) : 0);
    if (!desc) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    std::unique_ptr<Texture> t;
    // A 3D texture has a single layer; its depth isn't part of the subresource number. Views
    // address the depth slices as layers, which view_range takes care of.
    HRESULT hr = texture(format_dxgi(desc->Format), TextureKind::tex3d, desc->Width, desc->Height,
                         desc->Depth, desc->MipLevels, 1, 1, 0, desc->Usage, desc->BindFlags,
                         desc->CPUAccessFlags, desc->MiscFlags, initial, &t);
    if (hr != S_OK || !out) {
        ZUVO_D3D_RETURN(hr == S_OK ? S_FALSE : hr);
    }
    *out = new (std::nothrow) Texture3D11(core_, std::move(t), *desc);
    ZUVO_D3D_RETURN(*out ? S_OK : E_OUTOFMEMORY);
}

// The subresources a view's description names, checked against the texture.
bool view_range(Resource11 *r, uint32_t level, uint32_t level_count, uint32_t layer,
                uint32_t layer_count, ViewRange *out)
{
    Texture *t = r->texture;
    if (!t) {
        return false;
    }
    // In a 3D texture the depth slices of the chosen level play the part of layers. A depth of 8
    // has 8 slices at level 0 but 4 at level 1, so the count has to be taken for the view's own
    // level.
    uint32_t layers = t->desc().kind == TextureKind::tex3d ? t->depth(level) : t->layers();
    // All ones means everything from the first layer on. With 6 layers and a start of 2 it becomes
    // 4. A start past the end becomes 0, which the test below refuses.
    if (layer_count == UINT32_MAX) {
        layer_count = layer < layers ? layers - layer : 0;
    }
    if (level_count == UINT32_MAX) {
        level_count = level < t->levels() ? t->levels() - level : 0;
    }
    // The sums are taken in 64 bits, because a first layer of 1 with a count just under the 32-bit
    // limit could wrap and look valid. Empty runs are refused, so a stored range covers at least
    // one subresource.
    if (level >= t->levels() || level_count == 0 || uint64_t(level) + level_count > t->levels() ||
        layer_count == 0 || uint64_t(layer) + layer_count > layers) {
        return false;
    }
    *out = {level, level_count, layer, layer_count, DXGI_FORMAT_UNKNOWN, 0, 0};
    return true;
}

// The bytes of a buffer view of `count` elements from `first`, an element
// being one structure of a structured buffer (whose views have no format),
// else one texel of the view's format (4 bytes for raw and unformatted
// views), checked against the buffer.
bool buffer_view_range(Resource11 *r, DXGI_FORMAT format, UINT first, UINT count, ViewRange *out)
{
    // A structured view takes its element size from the buffer, so a format in the description
    // would contradict it and is refused.
    const bool structured = r->misc & D3D11_RESOURCE_MISC_BUFFER_STRUCTURED;
    if (structured && (format != DXGI_FORMAT_UNKNOWN || r->stride == 0)) {
        return false;
    }
    const FormatInfo *f = format != DXGI_FORMAT_UNKNOWN ? format_dxgi(format) : nullptr;
    // Bytes for one element. With a stride of 16, first 2 and count 3, the view needs (2 + 3) * 16
    // = 80 bytes of buffer, starts at byte 32 and is 48 bytes long.
    uint64_t stride = structured ? r->stride : f ? f->block_bytes : 4;
    if (!r->buffer || count == 0 || (uint64_t(first) + count) * stride > r->buffer->size()) {
        return false;
    }
    // The range keeps bytes from here on, so code that clears, binds or compares buffer views
    // needs to know nothing about the format or the stride.
    out->first_element = first * stride;
    out->element_count = count * stride;
    return true;
}

// The dimension codes of one view kind: each kind numbers the same few
// description shapes differently and lacks some of them (0).
struct ViewDimensions {
    UINT buffer, tex1d, tex1d_array, tex2d, tex2d_array, tex2d_ms, tex2d_ms_array, tex3d, cube,
        cube_array, buffer_ex;
    // Mip levels of a view made without a description: one for targets and
    // unordered access, all for shader resources.
    uint32_t default_levels;
};
// The general form is all zeros, and the four specialisations below fill in the real codes. The
// order of the numbers follows the members of ViewDimensions, with the default level count last.
template <class Desc> constexpr ViewDimensions view_dimensions{};
template <>
constexpr ViewDimensions view_dimensions<D3D11_RENDER_TARGET_VIEW_DESC>{1, 2, 3, 4, 5, 6,
                                                                        7, 8, 0, 0, 0, 1};
template <>
constexpr ViewDimensions view_dimensions<D3D11_DEPTH_STENCIL_VIEW_DESC>{0, 1, 2, 3, 4, 5,
                                                                        6, 0, 0, 0, 0, 1};
template <>
constexpr ViewDimensions view_dimensions<D3D11_UNORDERED_ACCESS_VIEW_DESC>{1, 2, 3, 4, 5, 0,
                                                                           0, 8, 0, 0, 0, 1};
// Shader-resource views have every shape, and all ones as their default level count, which
// view_range turns into the levels the texture has.
template <>
constexpr ViewDimensions view_dimensions<D3D11_SHADER_RESOURCE_VIEW_DESC>{
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, UINT32_MAX};

// The mip levels of one description member: one slice for targets and
// unordered access, a run for shader resources.
struct MipRun {
    uint32_t first, count;
};
// The four kinds of description use different struct types for the same shapes. Overloading on the
// type lets describe_view call one name for all of them and get a first level and a count.
MipRun mips_of(const D3D11_VIEW_MIP &m)
{
    return {m.MipSlice, 1};
}
MipRun mips_of(const D3D11_VIEW_MIP_SLICES &m)
{
    return {m.MipSlice, 1};
}
MipRun mips_of(const D3D11_VIEW_MIP_W &m)
{
    return {m.MipSlice, 1};
}
MipRun mips_of(const D3D11_VIEW_MIPS &m)
{
    // The count may be all ones, meaning every level from the first one down; view_range resolves
    // it.
    return {m.MostDetailedMip, m.MipLevels};
}
MipRun mips_of(const D3D11_VIEW_MIPS_SLICES &m)
{
    return {m.MostDetailedMip, m.MipLevels};
}

// The subresources (or buffer bytes) that a view description of any of the
// four kinds covers, checked against the resource; no description means the
// whole resource as the kind's default.  The view's dimension must be one
// the resource has: a 3D view of a 2D texture, a buffer view of a texture
// or a cube view of a texture without six faces are refused.
template <class Desc> bool describe_view(Resource11 *r, const Desc *desc, ViewRange *out)
{
    constexpr ViewDimensions k = view_dimensions<Desc>;
    // Without a description a texture view starts at level 0 and covers all layers, with the
    // number of levels its kind defaults to. A buffer has no default here, so its views need a
    // description.
    if (!desc) {
        return !r->buffer && view_range(r, 0, k.default_levels, 0, UINT32_MAX, out);
    }
    const UINT d = desc->ViewDimension;
    // This must come before the comparisons below. Shapes that a view kind lacks are 0 in its
    // table, and a dimension of 0 would otherwise match one of them.
    if (d == 0) {
        return false;
    }
    if (r->buffer) {
        // Not every description has every member, so each optional one is tested at compile time.
        // Depth-stencil descriptions have no buffer member, and for them this block is left out
        // instead of failing to compile.
        if constexpr (requires { desc->Buffer.FirstElement; }) {
            if (d == k.buffer) {
                return buffer_view_range(r, desc->Format, desc->Buffer.FirstElement,
                                         desc->Buffer.NumElements, out);
            }
        }
        // The second way to describe a buffer, which only shader-resource views have. It carries
        // the raw flag that CreateShaderResourceView has checked already.
        if constexpr (requires { desc->BufferEx; }) {
            if (d == k.buffer_ex) {
                return buffer_view_range(r, desc->Format, desc->BufferEx.FirstElement,
                                         desc->BufferEx.NumElements, out);
            }
        }
        return false;
    }
    // From here on the resource is a texture, as the buffer case has returned on every path.
    const TextureKind kind = r->texture->desc().kind;
    const bool is1d = kind == TextureKind::tex1d, is2d = kind == TextureKind::tex2d;
    // A plain, non-array shape covers the first layer alone, even if the texture has more of them.
    if (is1d && d == k.tex1d) {
        MipRun m = mips_of(desc->Texture1D);
        return view_range(r, m.first, m.count, 0, 1, out);
    }
    if (is1d && d == k.tex1d_array) {
        MipRun m = mips_of(desc->Texture1DArray);
        return view_range(r, m.first, m.count, desc->Texture1DArray.FirstArraySlice,
                          desc->Texture1DArray.ArraySize, out);
    }
    if (is2d && d == k.tex2d) {
        MipRun m = mips_of(desc->Texture2D);
        return view_range(r, m.first, m.count, 0, 1, out);
    }
    if (is2d && d == k.tex2d_array) {
        MipRun m = mips_of(desc->Texture2DArray);
        return view_range(r, m.first, m.count, desc->Texture2DArray.FirstArraySlice,
                          desc->Texture2DArray.ArraySize, out);
    }
    // Multisampled textures have one level, so these shapes carry no level and use level 0 with a
    // count of 1. Unordered-access descriptions lack the member and skip the block.
    if constexpr (requires { desc->Texture2DMSArray; }) {
        if (is2d && d == k.tex2d_ms) {
            return view_range(r, 0, 1, 0, 1, out);
        }
        if (is2d && d == k.tex2d_ms_array) {
            return view_range(r, 0, 1, desc->Texture2DMSArray.FirstArraySlice,
                              desc->Texture2DMSArray.ArraySize, out);
        }
    }
    if constexpr (requires { desc->Texture3D; }) {
        if (kind == TextureKind::tex3d && d == k.tex3d) {
            MipRun m = mips_of(desc->Texture3D);
            // Target and unordered-access views may pick a run of depth slices. Shader-resource
            // views have no such fields and see the whole depth of their levels.
            if constexpr (requires { desc->Texture3D.FirstWSlice; }) {
                return view_range(r, m.first, m.count, desc->Texture3D.FirstWSlice,
                                  desc->Texture3D.WSize, out);
            } else {
                return view_range(r, m.first, m.count, 0, UINT32_MAX, out);
            }
        }
    }
    // A cube view is a view of six layers of a 2D texture. view_range refuses it when the texture
    // has fewer.
    if constexpr (requires { desc->TextureCubeArray; }) {
        if (is2d && d == k.cube) {
            MipRun m = mips_of(desc->TextureCube);
            return view_range(r, m.first, m.count, 0, 6, out);
        }
        if (is2d && d == k.cube_array) {
            MipRun m = mips_of(desc->TextureCubeArray);
            // The array size counts cubes while layers count faces, so 2 cubes become 12 layers.
            // The limit is checked before the multiplication, which could otherwise wrap to a
            // small number and pass.
            return desc->TextureCubeArray.ArraySize < UINT32_MAX / 6 &&
                   view_range(r, m.first, m.count, desc->TextureCubeArray.FirstArraySlice,
                              desc->TextureCubeArray.ArraySize * 6, out);
        }
    }
    return false;
}

// A view format must have the resource's block size (typeless families).
bool view_format_fits(Resource11 *r, DXGI_FORMAT format)
{
    if (format == DXGI_FORMAT_UNKNOWN) {
        return true;
    }
    // Textures: a typed texture's own format; for a typeless one, one of
    // the same texel size: a depth texture's views read its own format, a
    // colour texture's are made in theirs, which Vulkan must lay out as
    // Direct3D does.
    const FormatInfo *f = format_dxgi(format);
    const FormatInfo *rf = r->texture ? r->texture->format() : nullptr;
    // Covers three cases in one result: an unknown format fails, a buffer accepts any known
    // format, and a texture accepts its own. f converts to false only if it is null.
    if (!f || !rf || f == rf) {
        return f;
    }
    // Compared by block, not by texel, so that compressed and plain formats can't be mixed: a 4x4
    // block of 8 bytes doesn't fit a single texel of 8 bytes.
    const bool same_size = f->block_bytes == rf->block_bytes && f->block_width == rf->block_width &&
                           f->block_height == rf->block_height;
    // A typed texture accepts another format only if its storage was made for it. A typeless one
    // has no format of its own and goes on to the size tests.
    if (!(rf->flags & FORMAT_TYPELESS) && !r->texture->desc().mutable_format) {
        return false;
    }
    // An image that can't be viewed in other formats is read in its own one whatever the view
    // says, so equal size is the only requirement.
    if (!r->texture->views_other_formats()) {
        return same_size;
    }
    // The view will be a real Vulkan view in the other format. It therefore needs a Vulkan format
    // of the same size in Vulkan terms, on both sides one that isn't kept on the CPU, and a plain
    // colour layout.
    return same_size && f->vk != VK_FORMAT_UNDEFINED && f->vk_bytes == rf->vk_bytes &&
           !format_cpu_authoritative(f) && !format_cpu_authoritative(rf) &&
           !(f->flags & (FORMAT_DEPTH | FORMAT_YUV | FORMAT_PLANAR));
}

// The creation common to the four view kinds: the resource must be bound
// for the kind and the description must fit it.
template <class View, class Desc, class Out>
HRESULT create_view(ID3D11Resource *resource, UINT bind, const Desc *desc, Out **view)
{
    // The tests run from left to right and depend on it: the record is checked for null before its
    // bind flags are read, and the format before the dimension. Nothing is allocated until all
    // have passed.
    Resource11 *r = resource_of(resource);
    ViewRange range;
    if (!r || !(r->bind & bind) || (desc && !view_format_fits(r, desc->Format)) ||
        !describe_view(r, desc, &range)) {
        return E_INVALIDARG;
    }
    // Valid arguments without a place for the view. Callers that go on to use the new view must
    // test for S_OK, because S_FALSE means none was made.
    if (!view) {
        return S_FALSE;
    }
    // describe_view leaves the format unset, so it is added here, after the range has been filled.
    range.format = desc ? desc->Format : DXGI_FORMAT_UNKNOWN;
    // A view made without a description keeps an all-zero one. Its dimension of 0 is what
    // binding_of_view later takes as the sign to derive the shape from the resource.
    Desc d = desc ? *desc : Desc{};
    *view = new (std::nothrow) View(resource, d, range);
    return *view ? S_OK : E_OUTOFMEMORY;
}

HRESULT Device11::CreateRenderTargetView(ID3D11Resource *resource,
                                         const D3D11_RENDER_TARGET_VIEW_DESC *desc,
                                         ID3D11RenderTargetView **view)
{
    ZUVO_D3D_ENTER("ID3D11Device", "CreateRenderTargetView", "dimension=%u",
                   desc ? unsigned(desc->ViewDimension) : 0);
    Resource11 *r = resource_of(resource);
    // Targets are textures here, although the description type has a shape for buffers.
    // ClearRenderTargetView counts on this and uses the texture without testing it.
    if (r && r->buffer) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    ZUVO_D3D_RETURN(
        create_view<RenderTargetView11>(resource, D3D11_BIND_RENDER_TARGET, desc, view));
}

HRESULT Device11::CreateDepthStencilView(ID3D11Resource *resource,
                                         const D3D11_DEPTH_STENCIL_VIEW_DESC *desc,
                                         ID3D11DepthStencilView **view)
{
    ZUVO_D3D_ENTER("ID3D11Device", "CreateDepthStencilView", "dimension=%u",
                   desc ? unsigned(desc->ViewDimension) : 0);
    // Flags other than the two read-only ones are refused. The two that remain are read again when
    // a draw is collected and when the bound outputs are listed.
    if (desc && (desc->Flags & ~UINT(D3D11_DSV_READ_ONLY_DEPTH | D3D11_DSV_READ_ONLY_STENCIL))) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    ZUVO_D3D_RETURN(
        create_view<DepthStencilView11>(resource, D3D11_BIND_DEPTH_STENCIL, desc, view));
}

HRESULT Device11::CreateUnorderedAccessView(ID3D11Resource *resource,
                                            const D3D11_UNORDERED_ACCESS_VIEW_DESC *desc,
                                            ID3D11UnorderedAccessView **view)
{
    ZUVO_D3D_ENTER("ID3D11Device", "CreateUnorderedAccessView", "dimension=%u",
                   desc ? unsigned(desc->ViewDimension) : 0);
    // The lookup is repeated inside create_view, which also reports a null or unsuitable resource.
    // Here it only decides whether the buffer flags need checking.
    Resource11 *r = resource_of(resource);
    if (r && r->buffer && desc) {
        // A raw view is an R32_TYPELESS view of a buffer that allows raw
        // views; append and counter buffers are structured.
        UINT flags = desc->Buffer.Flags;
        if ((flags & ~UINT(D3D11_BUFFER_UAV_FLAG_RAW | D3D11_BUFFER_UAV_FLAG_APPEND |
                           D3D11_BUFFER_UAV_FLAG_COUNTER)) ||
            ((flags & D3D11_BUFFER_UAV_FLAG_RAW) &&
             (desc->Format != DXGI_FORMAT_R32_TYPELESS ||
              !(r->misc & D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS))) ||
            ((flags & D3D11_BUFFER_UAV_FLAG_APPEND) && (flags & D3D11_BUFFER_UAV_FLAG_COUNTER)) ||
            ((flags & (D3D11_BUFFER_UAV_FLAG_APPEND | D3D11_BUFFER_UAV_FLAG_COUNTER)) &&
             !(r->misc & D3D11_RESOURCE_MISC_BUFFER_STRUCTURED))) {
            ZUVO_D3D_RETURN(E_INVALIDARG);
        }
    }
    HRESULT hr =
        create_view<UnorderedAccessView11>(resource, D3D11_BIND_UNORDERED_ACCESS, desc, view);
    // S_OK rather than mere success is required, as S_FALSE leaves no view to attach a counter to.
    // Views of textures, and buffer views without one of the two flags, keep a null counter.
    if (hr == S_OK && r && r->buffer && desc &&
        (desc->Buffer.Flags & (D3D11_BUFFER_UAV_FLAG_APPEND | D3D11_BUFFER_UAV_FLAG_COUNTER))) {
        // The hidden counter, starting at zero.
        auto *v = static_cast<UnorderedAccessView11 *>(*view);
        v->counter = std::make_shared<UavCounter>(core_.get());
        // Four bytes, one 32-bit count. It is usable as a texel buffer by shaders, and as source
        // and target of transfers, since CopyStructureCount reads it and initial counts are
        // written into it.
        if (!core_->create_host_buffer(4,
                                       VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT |
                                           VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                           VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                       &v->counter->storage)) {
            // The storage is reset before the release below destroys the view and, with it, the
            // counter. The caller's pointer is then cleared, because create_view had already
            // filled it in.
            v->counter->storage = {};
            v->Release();
            *view = nullptr;
            ZUVO_D3D_RETURN(E_OUTOFMEMORY);
        }
        // Set by the CPU directly. No command can use the counter before the view is returned.
        memset(v->counter->storage.data, 0, 4);
    }
    ZUVO_D3D_RETURN(hr);
}

HRESULT Device11::CreateShaderResourceView(ID3D11Resource *resource,
                                           const D3D11_SHADER_RESOURCE_VIEW_DESC *desc,
                                           ID3D11ShaderResourceView **view)
{
    ZUVO_D3D_ENTER("ID3D11Device", "CreateShaderResourceView", "dimension=%u",
                   desc ? unsigned(desc->ViewDimension) : 0);
    Resource11 *r = resource_of(resource);
    // Only the extended buffer shape has flags to check. A raw view must be in R32_TYPELESS and
    // the buffer must have been created to allow raw views. Every other shape goes directly to the
    // common path.
    if (r && r->buffer && desc && desc->ViewDimension == D3D11_SRV_DIMENSION_BUFFEREX) {
        UINT flags = desc->BufferEx.Flags;
        if ((flags & ~UINT(D3D11_BUFFEREX_SRV_FLAG_RAW)) ||
            ((flags & D3D11_BUFFEREX_SRV_FLAG_RAW) &&
             (desc->Format != DXGI_FORMAT_R32_TYPELESS ||
              !(r->misc & D3D11_RESOURCE_MISC_BUFFER_ALLOW_RAW_VIEWS)))) {
            ZUVO_D3D_RETURN(E_INVALIDARG);
        }
    }
    ZUVO_D3D_RETURN(
        create_view<ShaderResourceView11>(resource, D3D11_BIND_SHADER_RESOURCE, desc, view));
}

HRESULT Device11::CreateQuery(const D3D11_QUERY_DESC *desc, ID3D11Query **query)
{
    ZUVO_D3D_ENTER("ID3D11Device", "CreateQuery", "type=%u", desc ? unsigned(desc->Query) : 0);
    // A plain query takes no flags at all, while CreatePredicate accepts the predicate hint.
    if (!desc || desc->MiscFlags) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    if (desc->Query > D3D11_QUERY_SO_OVERFLOW_PREDICATE_STREAM3) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    // Pipeline statistics exist only if the Vulkan device has the feature. This is answered at
    // creation, so that a program can do without them, instead of handing out a query that could
    // not count.
    if (desc->Query == D3D11_QUERY_PIPELINE_STATISTICS &&
        !core_->features.pipelineStatisticsQuery) {
        ZUVO_D3D_RETURN(E_NOTIMPL);
    }
    ZUVO_D3D_RETURN(make_query(*desc, query));
}

HRESULT Device11::CreatePredicate(const D3D11_QUERY_DESC *desc, ID3D11Predicate **predicate)
{
    ZUVO_D3D_ENTER("ID3D11Device", "CreatePredicate", "type=%u", desc ? unsigned(desc->Query) : 0);
    if (!desc || desc->MiscFlags & ~D3D11_QUERY_MISC_PREDICATEHINT) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    // Only queries with a yes-or-no result can steer drawing: the occlusion predicate and the five
    // stream-output overflow kinds.
    if (desc->Query != D3D11_QUERY_OCCLUSION_PREDICATE &&
        !Query11::overflow_predicate(desc->Query)) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    // make_query returns the query interface, and the predicate interface is another step along
    // the same object, hence the cast through the class. If no pointer was given, null is passed
    // on and only the checks are made.
    ID3D11Query *q = nullptr;
    HRESULT hr = make_query(*desc, predicate ? &q : nullptr);
    if (predicate) {
        *predicate = static_cast<Query11 *>(q);
    }
    ZUVO_D3D_RETURN(hr);
}

HRESULT Device11::make_query(const D3D11_QUERY_DESC &desc, ID3D11Query **query)
{
    // Stream output counted on streams the device has, or not at all.
    if (Query11::streamed(desc.Query) &&
        (!core_->xfb_properties.transformFeedbackQueries ||
         !(Query11::streams_of(desc.Query) & Query11::device_streams(core_.get())))) {
        // Refused if the device can't count stream output at all, or has none of the streams asked
        // for. With one stream, a query of stream 3 gives 8 & 1 = 0 and is refused, while a query
        // of all streams is accepted.
        return E_NOTIMPL;
    }
    if (!query) {
        return S_FALSE;
    }
    auto *q = new (std::nothrow) Query11(core_, desc);
    // Both failures end the same way: the object, if there is one, is released, the caller's
    // pointer is cleared, and the answer is out of memory.
    if (!q || !q->create()) {
        safe_release(q);
        *query = nullptr;
        return E_OUTOFMEMORY;
    }
    *query = q;
    return S_OK;
}

// Whether an optimal-tiling 2D image of a format can be an attachment with the given number of
// samples. count is also used as a bit of Vulkan's sample mask, which works because there the bit
// for 4 samples has the value 4. It must therefore be a power of two.
bool samples_supported(VkCore *core, const FormatInfo *f, uint32_t count)
{
    VkImageFormatProperties p;
    VkImageUsageFlags use = (f->flags & FORMAT_DEPTH) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                                      : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // A format with a depth form is tested in that form, and the usage below then changes to
    // depth-stencil to match.
    VkFormat vk = f->depth_vk != VK_FORMAT_UNDEFINED ? f->depth_vk : f->vk;
    VkFormatFeatureFlags feat = format_features(core, vk);
    // Formats that can't be attachments at all stop here, which avoids asking about an image that
    // couldn't exist.
    if (!(feat & (VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT |
                  VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))) {
        return false;
    }
    if (f->depth_vk != VK_FORMAT_UNDEFINED) {
        use = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    }
    return vkGetPhysicalDeviceImageFormatProperties(core->physical, vk, VK_IMAGE_TYPE_2D,
                                                    VK_IMAGE_TILING_OPTIMAL, use, 0,
                                                    &p) == VK_SUCCESS &&
           (p.sampleCounts & count);
}

// Builds the Direct3D capability bits from what Vulkan reports for the format. A caller gets
// E_FAIL both for an unknown format and for one with no capability at all. The output is zeroed
// first, so it is defined in either case.
HRESULT Device11::CheckFormatSupport(DXGI_FORMAT format, UINT *support)
{
    ZUVO_D3D_ENTER("ID3D11Device", "CheckFormatSupport", "format=%u", unsigned(format));
    if (!support) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    *support = 0;
    const FormatInfo *f = format_dxgi(format);
    if (!f) {
        ZUVO_D3D_RETURN(E_FAIL);
    }
    if (f->flags & FORMAT_YUV) {
        // Converted on the CPU: no device use of its own.
        ZUVO_D3D_RETURN(E_FAIL);
    }
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(core_->physical, f->vk, &p);
    VkFormatFeatureFlags img = p.optimalTilingFeatures;
    // The features of the depth form are added to those of the plain form, because a texture of
    // this format may be created as either.
    if (f->depth_vk != VK_FORMAT_UNDEFINED) {
        img |= format_features(core_.get(), f->depth_vk);
    }
    UINT s = 0;
    if (p.bufferFeatures & VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT) {
        s |= D3D11_FORMAT_SUPPORT_BUFFER;
    }
    if (p.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) {
        s |= D3D11_FORMAT_SUPPORT_IA_VERTEX_BUFFER;
    }
    // The same two formats that IASetIndexBuffer accepts. Vulkan has no feature bit for them, so
    // they are named directly.
    if (format == DXGI_FORMAT_R16_UINT || format == DXGI_FORMAT_R32_UINT) {
        s |= D3D11_FORMAT_SUPPORT_IA_INDEX_BUFFER;
    }
    // Being a transfer destination is the minimum for a texture, as its contents have to be
    // uploaded. The texture shapes, mip levels and CPU access follow from it.
    if (img & VK_FORMAT_FEATURE_TRANSFER_DST_BIT) {
        s |= D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_MIP |
             D3D11_FORMAT_SUPPORT_CPU_LOCKABLE;
        if (!(f->flags & FORMAT_DEPTH)) {
            s |= D3D11_FORMAT_SUPPORT_TEXTURE1D | D3D11_FORMAT_SUPPORT_TEXTURECUBE;
            // Compressed formats support 3D textures only where the device handles BC compression
            // natively.
            if (!(f->flags & FORMAT_COMPRESSED) || core_->features.textureCompressionBC) {
                s |= D3D11_FORMAT_SUPPORT_TEXTURE3D;
            }
        } else {
            s |= D3D11_FORMAT_SUPPORT_TEXTURECUBE;
        }
    }
    if (img & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) {
        s |= D3D11_FORMAT_SUPPORT_SHADER_LOAD | D3D11_FORMAT_SUPPORT_SHADER_GATHER;
        // The views that read a depth image's depth as a colour are sampled
        // like any texture, though a Vulkan driver may not advertise linear
        // filtering of depth formats (lavapipe does not).
        bool depth_view = format == DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS ||
                          format == DXGI_FORMAT_R24_UNORM_X8_TYPELESS;
        if ((img & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) || depth_view) {
            s |= D3D11_FORMAT_SUPPORT_SHADER_SAMPLE;
        }
        // Comparison sampling is offered for depth formats alone.
        if (f->flags & FORMAT_DEPTH) {
            s |= D3D11_FORMAT_SUPPORT_SHADER_SAMPLE_COMPARISON;
        }
    }
    // A depth format is not offered as a colour target even if one of its forms could be a colour
    // attachment.
    if ((img & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT) && !(f->flags & FORMAT_DEPTH)) {
        s |= D3D11_FORMAT_SUPPORT_RENDER_TARGET;
        if (img & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT) {
            s |= D3D11_FORMAT_SUPPORT_BLENDABLE;
        }
        // Automatic mip generation scales one level into the next with linear filtering, so the
        // format must be a blit source, a blit destination and linearly filterable.
        if ((img & VK_FORMAT_FEATURE_BLIT_SRC_BIT) && (img & VK_FORMAT_FEATURE_BLIT_DST_BIT) &&
            (img & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT)) {
            s |= D3D11_FORMAT_SUPPORT_MIP_AUTOGEN;
        }
        // Four samples is the one multisampled count on offer, as CheckMultisampleQualityLevels
        // also answers. It is asked about here once for each of the colour and depth cases.
        if (samples_supported(core_.get(), f, 4)) {
            s |= D3D11_FORMAT_SUPPORT_MULTISAMPLE_RENDERTARGET |
                 D3D11_FORMAT_SUPPORT_MULTISAMPLE_LOAD;
            // A resolve averages samples, which has no meaning for integer formats.
            if (!(f->flags & FORMAT_INTEGER)) {
                s |= D3D11_FORMAT_SUPPORT_MULTISAMPLE_RESOLVE;
            }
        }
    }
    if (img & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) {
        s |= D3D11_FORMAT_SUPPORT_DEPTH_STENCIL;
        if (samples_supported(core_.get(), f, 4)) {
            s |= D3D11_FORMAT_SUPPORT_MULTISAMPLE_RENDERTARGET;
        }
    }
    if (img & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) {
        s |= D3D11_FORMAT_SUPPORT_TYPED_UNORDERED_ACCESS_VIEW;
    }
    *support = s;
    ZUVO_D3D_RETURN(s ? S_OK : E_FAIL);
}

HRESULT Device11::CheckMultisampleQualityLevels(DXGI_FORMAT format, UINT count, UINT *levels)
{
    ZUVO_D3D_ENTER("ID3D11Device", "CheckMultisampleQualityLevels", "format=%u count=%u",
                   unsigned(format), count);
    if (!levels) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    *levels = 0;
    const FormatInfo *f = format_dxgi(format);
    // Counts of 0 or above 32 are errors, while a count that is merely unsupported succeeds with
    // zero levels. Asking for 2 samples gives S_OK and 0, asking for 33 gives E_FAIL.
    if (!f || count == 0 || count > 32) {
        ZUVO_D3D_RETURN(E_FAIL);
    }
    if (count == 1) {
        *levels = 1;
    } else if ((count == 4) && !(f->flags & (FORMAT_YUV | FORMAT_COMPRESSED)) &&
               samples_supported(core_.get(), f, count)) {
        // Four samples in one fixed pattern; two and eight do not exist here.
        *levels = 1;
    }
    ZUVO_D3D_RETURN(S_OK);
}

HRESULT Device11::CheckFeatureSupport(D3D11_FEATURE feature, void *data, UINT size)
{
    ZUVO_D3D_ENTER("ID3D11Device", "CheckFeatureSupport", "feature=%u size=%u", unsigned(feature),
                   size);
    if (!data) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    switch (feature) {
    case D3D11_FEATURE_D3D11_OPTIONS: {
        // The size has to match exactly in every case of this switch, because the answer is copied
        // over the whole of the caller's struct.
        if (size != sizeof(D3D11_FEATURE_DATA_D3D11_OPTIONS)) {
            ZUVO_D3D_RETURN(E_INVALIDARG);
        }
        D3D11_FEATURE_DATA_D3D11_OPTIONS o = {};
        // What the layer does: no-overwrite maps of any dynamic buffer,
        // constant-buffer windows (SetConstantBuffers1); not partial
        // constant-buffer updates.
        o.ConstantBufferOffsetting = TRUE;
        o.OutputMergerLogicOp = core_->features.logicOp;
        o.MapNoOverwriteOnDynamicConstantBuffer = TRUE;
        o.MapNoOverwriteOnDynamicBufferSRV = TRUE;
        memcpy(data, &o, sizeof(o));
        ZUVO_D3D_RETURN(S_OK);
    }
    case D3D11_FEATURE_THREADING:
    case D3D11_FEATURE_DOUBLES:
    case D3D11_FEATURE_D3D10_X_HARDWARE_OPTIONS: {
        // The threading answer is two BOOLs and the other two are one BOOL each, so 8 or 4 bytes.
        // The same two-element array serves all three, cut to that length.
        UINT want = feature == D3D11_FEATURE_THREADING ? 8 : 4;
        if (size != want) {
            ZUVO_D3D_RETURN(E_INVALIDARG);
        }
        BOOL v[2] = {FALSE, FALSE};
        // Doubles: off, whatever the device, as the shader compiler reads
        // none of the double-precision instructions.
        if (feature == D3D11_FEATURE_DOUBLES) {
            v[0] = FALSE;
        } else if (feature == D3D11_FEATURE_D3D10_X_HARDWARE_OPTIONS) {
            // Says that compute shaders with raw and structured buffers are available to shader
            // model 4 programs too.
            v[0] = TRUE;
        }
        memcpy(data, v, want);
        ZUVO_D3D_RETURN(S_OK);
    }
    case D3D11_FEATURE_FORMAT_SUPPORT: {
        if (size != 8) {
            ZUVO_D3D_RETURN(E_INVALIDARG);
        }
        // The caller's struct is the format followed by room for the answer. It is copied in and
        // out rather than used in place, so the pointer needs no particular alignment. It is
        // copied back on failure as well, with the support bits at zero.
        UINT in[2];
        memcpy(in, data, 8);
        HRESULT hr = CheckFormatSupport(DXGI_FORMAT(in[0]), &in[1]);
        memcpy(data, in, 8);
        ZUVO_D3D_RETURN(hr);
    }
    default:
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
}

// ---- Context methods -------------------------------------------------------

uint32_t subresource_level(Texture *t, UINT sub)
{
    return sub % t->levels();
}
uint32_t subresource_layer(Texture *t, UINT sub)
{
    return sub / t->levels();
}

HRESULT Context11::Map(ID3D11Resource *resource, UINT sub, D3D11_MAP type, UINT flags,
                       D3D11_MAPPED_SUBRESOURCE *mapped)
{
    ZUVO_D3D_ENTER("ID3D11DeviceContext", "Map", "subresource=%u type=%u flags=0x%x", sub,
                   unsigned(type), flags);
    // Checks run from the general to the particular: arguments, usage, access flags, and then the
    // rules for buffers or textures. The output struct is cleared as soon as it is known to be
    // there, so every later failure leaves a null data pointer.
    Resource11 *r = resource_of(resource);
    if (!r || !mapped || type < D3D11_MAP_READ || type > D3D11_MAP_WRITE_NO_OVERWRITE ||
        (flags & ~D3D11_MAP_FLAG_DO_NOT_WAIT)) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    *mapped = {};
    bool reads = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
    bool writes = type != D3D11_MAP_READ;
    bool do_not_wait = flags & D3D11_MAP_FLAG_DO_NOT_WAIT;
    // These resources have no memory the CPU may see. The attempt is also reported through
    // hook_contract, since it is a mistake in the calling program rather than a condition it
    // should handle.
    if (r->usage == D3D11_USAGE_DEFAULT || r->usage == D3D11_USAGE_IMMUTABLE) {
        hook_contract("Map of a Direct3D 11 resource with no CPU side (usage " +
                      std::to_string(unsigned(r->usage)) + ")");
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    // Discard and no-overwrite belong to dynamic resources, and dynamic resources accept nothing
    // else. Plain reads and writes are therefore left to staging resources, each needing its CPU
    // access flag.
    if ((reads && !(r->cpu & D3D11_CPU_ACCESS_READ)) ||
        (writes && !(r->cpu & D3D11_CPU_ACCESS_WRITE)) ||
        ((type == D3D11_MAP_WRITE_DISCARD || type == D3D11_MAP_WRITE_NO_OVERWRITE) &&
         r->usage != D3D11_USAGE_DYNAMIC) ||
        (r->usage == D3D11_USAGE_DYNAMIC && type != D3D11_MAP_WRITE_DISCARD &&
         type != D3D11_MAP_WRITE_NO_OVERWRITE)) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    bool discard = type == D3D11_MAP_WRITE_DISCARD;
    bool no_overwrite = type == D3D11_MAP_WRITE_NO_OVERWRITE;
    if (r->buffer) {
        auto *b = static_cast<Buffer11 *>(static_cast<ID3D11Buffer *>(resource));
        if (sub != 0) {
            ZUVO_D3D_RETURN(E_INVALIDARG);
        }
        // Discard and no-overwrite don't wait for the device, so pending work concerns only the
        // plain maps. The recorded work is flushed before giving up: a program that keeps asking
        // with this flag would otherwise wait for a copy that was never submitted.
        if (do_not_wait && !discard && !no_overwrite &&
            (hook_take_pending(resource) || r->buffer->pending())) {
            core_->flush();
            ZUVO_D3D_RETURN(DXGI_ERROR_WAS_STILL_DRAWING);
        }
        // Discard asks for fresh memory and no-overwrite for the current memory without waiting.
        // With neither, the lock has to wait for the device's use of the buffer to finish.
        uint8_t *p = r->buffer->lock(discard, no_overwrite);
        if (!p) {
            ZUVO_D3D_RETURN(E_OUTOFMEMORY);
        }
        b->maps++;
        mapped->pData = p;
        // A buffer has one row, so both pitches are its full size.
        mapped->RowPitch = UINT(r->buffer->size());
        mapped->DepthPitch = UINT(r->buffer->size());
        ZUVO_D3D_RETURN(S_OK);
    }
    Texture *t = r->texture;
    // No-overwrite is for buffers. A dynamic texture can thus be mapped with discard only.
    if (sub >= t->subresources() || no_overwrite) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    if (do_not_wait && hook_take_pending(resource)) {
        core_->flush();
        ZUVO_D3D_RETURN(DXGI_ERROR_WAS_STILL_DRAWING);
    }
    uint32_t level = subresource_level(t, sub), layer = subresource_layer(t, sub);
    // The record lives in the texture, because Unmap gets no more than the resource and the number
    // and must find the same lock again.
    TextureLock &lock = (*maps_of(resource))[sub];
    void *bits = nullptr;
    // The whole level is locked, as Map has no box. The lock is read-only if the map doesn't
    // write, and it may wait unless the caller asked not to.
    LockResult lr = texture_lock(core_.get(), t, level, layer, t->whole(level), discard, !writes,
                                 !do_not_wait, &lock, &bits);
    if (lr == LockResult::busy) {
        ZUVO_D3D_RETURN(DXGI_ERROR_WAS_STILL_DRAWING);
    }
    if (lr != LockResult::ok) {
        ZUVO_D3D_RETURN(lr == LockResult::out_of_memory ? E_OUTOFMEMORY : E_INVALIDARG);
    }
    // The pitches come from the lock and can be larger than a row of texels needs, so programs
    // must step by them.
    mapped->pData = bits;
    mapped->RowPitch = UINT(lock.row_pitch);
    mapped->DepthPitch = UINT(lock.slice_pitch);
    ZUVO_D3D_RETURN(S_OK);
}

void Context11::Unmap(ID3D11Resource *resource, UINT sub)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "Unmap", "subresource=%u", sub);
    Resource11 *r = resource_of(resource);
    if (!r) {
        return;
    }
    if (r->buffer) {
        auto *b = static_cast<Buffer11 *>(static_cast<ID3D11Buffer *>(resource));
        // Buffers need nothing else: their memory stays mapped and the device sees the writes. The
        // guard stops an unmatched Unmap from taking the count below zero.
        if (b->maps) {
            b->maps--;
        }
        return;
    }
    // A number out of range is ignored, as Unmap can't report an error. For a texture this call is
    // where the written texels are passed on, so each successful Map needs it.
    if (sub < r->texture->subresources()) {
        texture_unlock(r->texture, &(*maps_of(resource))[sub]);
    }
}

Query11 *query_of(ID3D11Asynchronous *a)
{
    // Every asynchronous object of this layer is a query.
    return a ? static_cast<Query11 *>(static_cast<ID3D11Predicate *>(a)) : nullptr;
}

void Context11::Begin(ID3D11Asynchronous *async)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "Begin", "%s", "");
    Query11 *q = query_of(async);
    // The query types that have no beginning are passed over here, and End alone marks them.
    if (q && q->counted()) {
        q->query_.begin();
    }
}

void Context11::End(ID3D11Asynchronous *async)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "End", "%s", "");
    Query11 *q = query_of(async);
    // Every type is ended, counted or not. For events and timestamps this is the only call that
    // places them in the command stream.
    if (q) {
        q->query_.end();
    }
}

HRESULT Context11::GetData(ID3D11Asynchronous *async, void *data, UINT size, UINT flags)
{
    ZUVO_D3D_ENTER("ID3D11DeviceContext", "GetData", "size=%u flags=0x%x", size, flags);
    Query11 *q = query_of(async);
    // Either a buffer of exactly the right size or neither buffer nor size. The second form asks
    // whether the result is ready without fetching it.
    if (!q || (data && size != q->GetDataSize()) || (!data && size) ||
        (flags & ~D3D11_ASYNC_GETDATA_DONOTFLUSH)) {
        ZUVO_D3D_RETURN(E_INVALIDARG);
    }
    // A query that was never ended has no result to wait for, which is an error and not a reason
    // to say not yet.
    if (!q->query_.issued()) {
        ZUVO_D3D_RETURN(DXGI_ERROR_INVALID_CALL);
    }
    uint64_t value = 0, counters[QueryCore::statistics_count];
    D3D11_QUERY_DATA_SO_STATISTICS so = {};
    bool overflow = false;
    const bool flush = !(flags & D3D11_ASYNC_GETDATA_DONOTFLUSH);
    const bool streamed = Query11::streamed(q->desc_.Query);
    // One of the three polls runs, by query type, and fills the matching variables. S_FALSE means
    // the result isn't there yet and the program should ask again. Unless the caller forbids it,
    // the poll may flush, so that repeated asking ends.
    if (hook_take_pending(async) ||
        !(q->desc_.Query == D3D11_QUERY_PIPELINE_STATISTICS
              ? q->query_.poll_statistics(flush, counters)
          : streamed ? q->query_.poll_streams(flush, &so.NumPrimitivesWritten,
                                              &so.PrimitivesStorageNeeded, &overflow)
                     : q->query_.poll(flush, &value))) {
        ZUVO_D3D_RETURN(S_FALSE);
    }
    // The one poll fills both the statistics and the overflow flag; the type decides which of them
    // is the answer. All results are copied with memcpy, since the caller's buffer has no known
    // alignment.
    if (data && streamed) {
        BOOL b = overflow;
        if (Query11::overflow_predicate(q->desc_.Query)) {
            memcpy(data, &b, sizeof(b));
        } else {
            memcpy(data, &so, sizeof(so));
        }
    } else if (data) {
        switch (q->desc_.Query) {
        case D3D11_QUERY_EVENT: {
            // Reaching this point means the event has been passed, so the answer is TRUE.
            BOOL done = TRUE;
            memcpy(data, &done, sizeof(done));
            break;
        }
        case D3D11_QUERY_PIPELINE_STATISTICS:
            // The counters are copied out as one block, so the build must stop if the two sizes
            // ever differ.
            static_assert(sizeof(counters) == sizeof(D3D11_QUERY_DATA_PIPELINE_STATISTICS));
            memcpy(data, counters, sizeof(counters));
            break;
        case D3D11_QUERY_OCCLUSION_PREDICATE: {
            BOOL passed = value != 0;
            memcpy(data, &passed, sizeof(passed));
            break;
        }
        case D3D11_QUERY_TIMESTAMP_DISJOINT: {
            // Timestamps count nanoseconds.
            D3D11_QUERY_DATA_TIMESTAMP_DISJOINT d = {1000000000ull, FALSE};
            memcpy(data, &d, sizeof(d));
            break;
        }
        // Occlusion counts and timestamps, both a single 64-bit value as GetDataSize promises.
        default:
            memcpy(data, &value, sizeof(value));
            break;
        }
    }
    ZUVO_D3D_RETURN(S_OK);
}

void Context11::OMSetRenderTargets(UINT count, ID3D11RenderTargetView *const *views,
                                   ID3D11DepthStencilView *depth)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "OMSetRenderTargets", "count=%u", count);
    // An invalid call changes nothing. A valid one replaces all eight targets and the depth view,
    // so slots from count on are emptied.
    if (count > 8 || (count && !views)) {
        return;
    }
    for (UINT i = 0; i < 8; i++) {
        ID3D11RenderTargetView *v = i < count ? views[i] : nullptr;
        if (v) {
            // Referenced before the old view is released, so setting the same view again can't
            // destroy it in between.
            v->AddRef();
        }
        safe_release(targets_[i]);
        targets_[i] = v;
    }
    if (depth) {
        depth->AddRef();
    }
    safe_release(depth_);
    depth_ = depth;
    // Comes last, as it reads the targets just stored. Any shader-resource slot that sees one of
    // them is emptied.
    unbind_outputs_from_shader_resources();
}

namespace
{
// Whether two views name a common subresource of one resource (common
// bytes, for views of a buffer).
bool views_overlap(ID3D11Resource *ra, const ViewRange &a, ID3D11Resource *rb, const ViewRange &b)
{
    // Views of different resources can't share anything, and past this test both views are of the
    // same sort, either buffer or texture.
    if (ra != rb) {
        return false;
    }
    if (a.element_count || b.element_count) {
        // Two half-open ranges meet when each starts before the other ends. Bytes 0 to 16 and 16
        // to 32 don't overlap, since 16 < 0 + 16 is false.
        return a.first_element < b.first_element + b.element_count &&
               b.first_element < a.first_element + a.element_count;
    }
    // Levels and layers must both meet. A target on level 1 and a shader view on level 0 of the
    // same texture are separate, which lets a program render each level from the one above it.
    return a.level < b.level + b.level_count && b.level < a.level + a.level_count &&
           a.layer < b.layer + b.layer_count && b.layer < a.layer + a.layer_count;
}

template <class V, class I> ViewOutput output_of(I *view)
{
    // The class V must be the real class of the view, as the cast isn't checked. The result points
    // into the view, so it is good for as long as the view is.
    auto *v = static_cast<V *>(view);
    return {v->resource(), &v->range};
}

bool overlaps_any(const ViewOutput &o, const ViewOutput *list, UINT n)
{
    for (UINT i = 0; i < n; i++) {
        if (views_overlap(o.resource, *o.range, list[i].resource, *list[i].range)) {
            return true;
        }
    }
    return false;
}
} // namespace

// Fills out without gaps and returns how many entries it wrote; callers supply room for 137. A
// depth view opened with a read-only flag isn't listed, so the same texture can be sampled while
// it is bound for testing.
UINT Context11::bound_outputs(Output *out) const
{
    UINT n = 0;
    for (ID3D11RenderTargetView *t : targets_) {
        if (t) {
            out[n++] = output_of<RenderTargetView11>(t);
        }
    }
    if (depth_) {
        D3D11_DEPTH_STENCIL_VIEW_DESC d;
        depth_->GetDesc(&d);
        if (!(d.Flags & (D3D11_DSV_READ_ONLY_DEPTH | D3D11_DSV_READ_ONLY_STENCIL))) {
            out[n++] = output_of<DepthStencilView11>(depth_);
        }
    }
    // Both bind points are included, so a view bound for compute also keeps its subresources out
    // of the graphics stages, and the other way round.
    for (ID3D11UnorderedAccessView *const *uavs : {ps_uavs_, cs_uavs_}) {
        for (UINT i = 0; i < 64; i++) {
            if (uavs[i]) {
                out[n++] = output_of<UnorderedAccessView11>(uavs[i]);
            }
        }
    }
    return n;
}

// Every shader-resource slot of any stage whose view shares a subresource
// with an output is emptied (a view of other levels or layers of the
// resource stays, as mip generation by rendering needs).
void Context11::unbind_outputs_from_shader_resources()
{
    // Room for 8 targets, 1 depth view and twice 64 unordered-access views: 8 + 1 + 64 + 64 = 137.
    // It must grow with any of those arrays.
    Output outputs[137];
    const UINT n = bound_outputs(outputs);
    for (auto &stage : srvs_) {
        for (ID3D11ShaderResourceView *&slot : stage) {
            if (slot && overlaps_any(output_of<ShaderResourceView11>(slot), outputs, n)) {
                // The cast gives hold a typed null, from which it can deduce its type. Taking the
                // slot by reference in the loop is what makes the change reach srvs_.
                hold(&slot, static_cast<ID3D11ShaderResourceView *>(nullptr));
            }
        }
    }
}

void Context11::set_shader_resources(ID3D11ShaderResourceView **slots, UINT start, UINT count,
                                     ID3D11ShaderResourceView *const *views)
{
    if (start >= 128 || count > 128 - start || (count && !views)) {
        return;
    }
    // The outputs are collected once for the whole call, as setting shader resources doesn't
    // change them. When nothing is bound for output, n is 0 and the comparisons are skipped.
    Output outputs[137];
    const UINT n = bound_outputs(outputs);
    for (UINT i = 0; i < count; i++) {
        ID3D11ShaderResourceView *v = views[i];
        if (v && n && overlaps_any(output_of<ShaderResourceView11>(v), outputs, n)) {
            // Only the conflicting view becomes null. The slot is still written, so whatever was
            // bound there before goes, and the other views of the call are bound as asked.
            v = nullptr;
        }
        hold(&slots[start + i], v);
    }
}

void Context11::OMGetRenderTargets(UINT count, ID3D11RenderTargetView **views,
                                   ID3D11DepthStencilView **depth)
{
    if (views) {
        // Entries beyond the eighth aren't touched. Each view returned has a reference that the
        // caller must release.
        for (UINT i = 0; i < count && i < 8; i++) {
            views[i] = targets_[i];
            if (views[i]) {
                views[i]->AddRef();
            }
        }
    }
    if (depth) {
        *depth = depth_;
        if (depth_) {
            depth_->AddRef();
        }
    }
}

// The targets as OMSetRenderTargets sets them (unless COUNT keeps them),
// and UAVs in slots from UAV_START up (unless UAV_COUNT keeps them), which
// may not overlap the targets' slots or subresources: the call is then
// ignored.  Slots of the other views are unbound.
void Context11::OMSetRenderTargetsAndUnorderedAccessViews(
    UINT count, ID3D11RenderTargetView *const *views, ID3D11DepthStencilView *depth, UINT uav_start,
    UINT uav_count, ID3D11UnorderedAccessView *const *uavs, const UINT *initial_counts)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext1", "OMSetRenderTargetsAndUnorderedAccessViews",
                        "count=%u uav_start=%u uav_count=%u", count, uav_start, uav_count);
    // The two special counts mean leave this half alone. They are tested first because as ordinary
    // numbers they would fail the limits below.
    const bool keep_targets = count == D3D11_KEEP_RENDER_TARGETS_AND_DEPTH_STENCIL;
    const bool keep_uavs = uav_count == D3D11_KEEP_UNORDERED_ACCESS_VIEWS;
    // Targets and unordered-access views share one numbering, so with 2 targets the first view
    // slot may be 2 or higher. That test is skipped if the targets are kept, as their count isn't
    // given then. All checks come before any change, so a refused call leaves both halves as they
    // were.
    if ((!keep_targets && (count > 8 || (count && !views))) ||
        (!keep_uavs && (uav_start >= 64 || uav_count > 64 - uav_start || (uav_count && !uavs) ||
                        (!keep_targets && uav_count && uav_start < count)))) {
        return;
    }
    // ... nor share a subresource with them (those given, or those kept).
    ID3D11RenderTargetView *const *targets = keep_targets ? targets_ : views;
    // Kept targets are compared over all eight slots, with empty ones skipped.
    const UINT target_count = keep_targets ? 8 : count;
    for (UINT u = 0; !keep_uavs && u < uav_count; u++) {
        for (UINT t = 0; uavs[u] && t < target_count; t++) {
            const ViewOutput target = targets[t] ? output_of<RenderTargetView11>(targets[t])
                                                 : ViewOutput{nullptr, nullptr};
            if (target.resource &&
                overlaps_any(output_of<UnorderedAccessView11>(uavs[u]), &target, 1)) {
                return;
            }
        }
    }
    if (!keep_targets) {
        // Runs before the views are bound, and empties conflicting shader-resource slots on its
        // own. The second check further down then covers the new unordered-access views.
        OMSetRenderTargets(count, views, depth);
    }
    if (!keep_uavs) {
        // All 64 slots are walked, so those outside the given range are emptied. With a start of 3
        // and a count of 2, slots 3 and 4 are set and slot 5 isn't, as 5 - 3 = 2. The test of i >=
        // uav_start comes first because the unsigned difference would wrap.
        for (UINT i = 0; i < 64; i++) {
            bool in = i >= uav_start && i - uav_start < uav_count;
            hold(&ps_uavs_[i], in ? uavs[i - uav_start] : nullptr);
        }
        set_counters(uavs, uav_count, initial_counts);
        unbind_outputs_from_shader_resources();
    }
}

void Context11::set_counters(ID3D11UnorderedAccessView *const *uavs, UINT count,
                             const UINT *initial_counts)
{
    // Null initial counts skip the loop entirely. Views without a counter, empty entries and a
    // count of all ones are passed over, so such counters go on from where they were.
    for (UINT i = 0; initial_counts && i < count; i++) {
        auto *v = static_cast<UnorderedAccessView11 *>(uavs[i]);
        if (v && v->counter && initial_counts[i] != UINT32_MAX) {
            pipelines_.fill_counter(v->counter->storage.buffer, initial_counts[i]);
            // The fill is recorded work, so the counter must be kept until that work is done.
            // Marking it with the current serial is what says so.
            v->counter->last_use = core_->recording_serial();
        }
    }
}

void Context11::CopyStructureCount(ID3D11Buffer *dest, UINT offset,
                                   ID3D11UnorderedAccessView *source)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "CopyStructureCount", "%p %u %p", (void *)dest,
                        offset, (void *)source);
    // An address of 4 bytes is worked out in 64 bits, since an offset near the 32-bit limit would
    // otherwise wrap and pass the size test.
    Resource11 *r = dest ? resource_of(dest) : nullptr;
    auto *v = static_cast<UnorderedAccessView11 *>(source);
    // Four bytes at a 4-aligned offset inside the buffer, from a view with
    // a counter; anything else copies nothing.
    if (!r || !r->buffer || !v || !v->counter || offset % 4 ||
        uint64_t(offset) + 4 > r->buffer->size()) {
        return;
    }
    VkCommandBuffer cb = core_->commands();
    // Shaders recorded earlier may still be changing the counter, so the copy has to wait for
    // them. The second barrier makes later commands, such as an indirect draw reading the count,
    // wait for the copy.
    core_->barrier();
    const VkBufferCopy region = {0, offset, 4};
    vkCmdCopyBuffer(cb, v->counter->storage.buffer, r->buffer->storage().buffer, 1, &region);
    core_->barrier();
    // Both buffers are in use until this batch of commands finishes. Without the marks a later Map
    // could hand out memory that the copy is about to write.
    v->counter->last_use = r->buffer->last_use = core_->recording_serial();
}

void Context11::RSSetViewports(UINT count, const D3D11_VIEWPORT *viewports)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "RSSetViewports", "count=%u", count);
    // A refused call keeps the old viewports. A count of 0 is valid and leaves none in force.
    if (count > 16 || (count && !viewports)) {
        return;
    }
    std::copy_n(viewports, count, viewports_);
    viewport_count_ = count;
}

void Context11::RSGetViewports(UINT *count, D3D11_VIEWPORT *viewports)
{
    if (!count) {
        return;
    }
    // Without an array the call only reports how many viewports are set. With one, it fills as
    // many entries as both sides have and clears the rest, up to 16. With 2 set and room for 4,
    // entries 2 and 3 become zero and the count stays as the caller gave it.
    if (viewports) {
        UINT n = std::min(*count, viewport_count_);
        std::copy_n(viewports_, n, viewports);
        for (UINT i = n; i < *count && i < 16; i++) {
            viewports[i] = {};
        }
    } else {
        *count = viewport_count_;
    }
}

void Context11::RSSetScissorRects(UINT count, const D3D11_RECT *rects)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "RSSetScissorRects", "count=%u", count);
    if (count > 16 || (count && !rects)) {
        return;
    }
    std::copy_n(rects, count, scissors_);
    scissor_count_ = count;
}

bool Context11::copy_subresource(Resource11 *d, UINT dsub, UINT x, UINT y, UINT z, Resource11 *s,
                                 UINT ssub, const D3D11_BOX *box)
{
    // Buffers copy to buffers and textures to textures of the same dimension. Passing this test
    // also means that both sides have the same storage pointer set, so looking at one side is
    // enough below.
    if (d->dimension != s->dimension || d->usage == D3D11_USAGE_IMMUTABLE) {
        return false;
    }
    if (d->buffer) {
        // Of the box only left and right count for a buffer, as byte offsets. No box means the
        // whole source.
        uint64_t begin = box ? box->left : 0, end = box ? box->right : s->buffer->size();
        // A copy within one buffer is refused if the ranges meet, as Vulkan doesn't allow that.
        // Bytes 0 to 16 copied to offset 8 would overlap, while a copy to offset 16 is fine
        // because the source ends where the destination starts. The sums are in 64 bits so that
        // they can't wrap.
        if (dsub || ssub || begin >= end || end > s->buffer->size() ||
            uint64_t(x) + (end - begin) > d->buffer->size() ||
            (d->buffer == s->buffer && !(uint64_t(x) + (end - begin) <= begin || end <= x))) {
            return false;
        }
        VkBufferCopy c = {begin, x, end - begin};
        vkCmdCopyBuffer(core_->commands(), s->buffer->storage().buffer, d->buffer->storage().buffer,
                        1, &c);
        // Makes later commands wait for the copy. The serials then tell Map that neither buffer is
        // free until this batch has finished.
        core_->barrier();
        s->buffer->last_use = d->buffer->last_use = core_->recording_serial();
        return true;
    }
    Texture *dt = d->texture, *st = s->texture;
    // Multisampled textures can only be copied between equal sample counts, and the formats must
    // be ones whose texels can be carried over bit for bit.
    if (dsub >= dt->subresources() || ssub >= st->subresources() ||
        !format_copy_compatible(dt->format(), st->format()) ||
        dt->desc().samples != st->desc().samples) {
        return false;
    }
    uint32_t sl = subresource_level(st, ssub), dl = subresource_level(dt, dsub);
    Box b = st->whole(sl);
    if (box) {
        b = {box->left, box->top, box->front, box->right, box->bottom, box->back};
    }
    if (!st->box_valid(sl, b)) {
        return false;
    }
    // The box the source lands on in the destination. The casts may cut a large sum, so the 64-bit
    // comparisons that follow, not this box, decide whether it fits.
    Box db = {x,
              y,
              z,
              uint32_t(uint64_t(x) + (b.x1 - b.x0)),
              uint32_t(uint64_t(y) + (b.y1 - b.y0)),
              uint32_t(uint64_t(z) + (b.z1 - b.z0))};
    if (uint64_t(x) + (b.x1 - b.x0) > dt->width(dl) ||
        uint64_t(y) + (b.y1 - b.y0) > dt->height(dl) ||
        uint64_t(z) + (b.z1 - b.z0) > dt->depth(dl) || !dt->box_valid(dl, db)) {
        return false;
    }
    // A subresource can't be copied onto itself, even between regions that don't meet.
    if (dt == st && dsub == ssub) {
        return false;
    }
    return texture_copy(core_.get(), dt, dl, subresource_layer(dt, dsub), x, y, z, st, sl,
                        subresource_layer(st, ssub), b);
}

void Context11::CopySubresourceRegion(ID3D11Resource *dest, UINT dsub, UINT x, UINT y, UINT z,
                                      ID3D11Resource *source, UINT ssub, const D3D11_BOX *box)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "CopySubresourceRegion",
                        "dst_sub=%u at %u,%u,%u src_sub=%u box=%s", dsub, x, y, z, ssub,
                        box ? "set" : "null");
    Resource11 *d = resource_of(dest), *s = resource_of(source);
    if (d && s) {
        // The method has no return value, so a refused copy is only visible through hook_result.
        hook_result(copy_subresource(d, dsub, x, y, z, s, ssub, box) ? S_OK : E_INVALIDARG);
    }
}

void Context11::CopyResource(ID3D11Resource *dest, ID3D11Resource *source)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "CopyResource", "%s", "");
    Resource11 *d = resource_of(dest), *s = resource_of(source);
    // Copying a resource onto itself is an error. The records are compared, and as each resource
    // has exactly one, that compares the resources.
    if (!d || !s || d == s || d->dimension != s->dimension) {
        hook_result(E_INVALIDARG);
        return;
    }
    bool ok = true;
    if (d->buffer) {
        ok = d->buffer->size() == s->buffer->size() &&
             copy_subresource(d, 0, 0, 0, 0, s, 0, nullptr);
    } else {
        Texture *dt = d->texture, *st = s->texture;
        // The shapes must agree in every respect before the first copy is recorded. Formats and
        // sample counts are left to copy_subresource, which checks them each time.
        ok = dt->subresources() == st->subresources() && dt->levels() == st->levels() &&
             dt->width(0) == st->width(0) && dt->height(0) == st->height(0) &&
             dt->depth(0) == st->depth(0);
        // Both sides have the same levels and layers, so one number names the matching subresource
        // in each. The loop ends at the first failure.
        for (UINT sub = 0; ok && sub < dt->subresources(); sub++) {
            ok = copy_subresource(d, sub, 0, 0, 0, s, sub, nullptr);
        }
    }
    hook_result(ok ? S_OK : E_INVALIDARG);
}

void Context11::UpdateSubresource(ID3D11Resource *dest, UINT sub, const D3D11_BOX *box,
                                  const void *data, UINT row_pitch, UINT depth_pitch)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "UpdateSubresource",
                        "sub=%u box=%u,%u,%u-%u,%u,%u pitch=%u depth_pitch=%u", sub,
                        box ? box->left : 0, box ? box->top : 0, box ? box->front : 0,
                        box ? box->right : 0, box ? box->bottom : 0, box ? box->back : 0, row_pitch,
                        depth_pitch);
    Resource11 *r = resource_of(dest);
    // Only default resources can be updated this way. Dynamic and staging ones are written through
    // Map, and immutable ones not at all.
    if (!r || !data || r->usage != D3D11_USAGE_DEFAULT) {
        hook_result(E_INVALIDARG);
        return;
    }
    if (r->buffer) {
        uint64_t begin = box ? box->left : 0, end = box ? box->right : r->buffer->size();
        if (sub || begin >= end || end > r->buffer->size()) {
            hook_result(E_INVALIDARG);
            return;
        }
        // Through a staging copy, ordered after earlier work.
        VkHostBuffer staging;
        // The data is copied at once, so the caller may reuse its memory as soon as the call
        // returns, while the buffer itself changes in command order. Writing the buffer directly
        // would also change what earlier, unfinished draws read.
        if (!core_->create_host_buffer(end - begin, 0, &staging)) {
            hook_result(E_OUTOFMEMORY);
            return;
        }
        // The data starts at the first byte of the box, not at the start of the buffer. For a box
        // from 32 to 48, 16 bytes are read from data and written at offset 32.
        memcpy(staging.data, data, end - begin);
        VkBufferCopy c = {0, begin, end - begin};
        vkCmdCopyBuffer(core_->commands(), staging.buffer, r->buffer->storage().buffer, 1, &c);
        core_->barrier();
        r->buffer->last_use = core_->recording_serial();
        // The staging buffer is handed over for freeing once this batch is finished. Freeing it
        // here would take it away before the device has read it.
        core_->retire_host_buffer(staging, core_->recording_serial());
        return;
    }
    Texture *t = r->texture;
    if (sub >= t->subresources()) {
        hook_result(E_INVALIDARG);
        return;
    }
    uint32_t level = subresource_level(t, sub);
    Box b = t->whole(level);
    if (box) {
        b = {box->left, box->top, box->front, box->right, box->bottom, box->back};
    }
    if (!t->box_valid(level, b)) {
        hook_result(E_INVALIDARG);
        return;
    }
    const FormatInfo *f = t->format();
    uint64_t row_bytes = format_pitch(f, b.x1 - b.x0);
    uint64_t rows = format_rows(f, b.y1 - b.y0);
    // As with initial data, a pitch is needed only when there is more than one row, and a slice
    // pitch only when there is more than one slice. rows counts rows of blocks for compressed
    // formats.
    if ((rows > 1 && row_pitch < row_bytes) ||
        (b.z1 - b.z0 > 1 && uint64_t(depth_pitch) < uint64_t(row_pitch) * rows)) {
        hook_result(E_INVALIDARG);
        return;
    }
    if (!t->write(level, subresource_layer(t, sub), b, static_cast<const uint8_t *>(data),
                  row_pitch, depth_pitch)) {
        hook_result(E_INVALIDARG);
    }
}

// Resolves layer SLAYER of multisampled ST into level DL, layer DLAYER of
// DT (of its size there) as format F: through a rendering over the whole
// source whose colour target, a view of the source in F, resolves at its
// end into a view of the destination in F.  A resolve of the images
// themselves would average in their own formats, which for a typeless
// texture is an integer one (a resolve that picks one sample).
static bool resolve_as(VkCore *core, Texture *dt, uint32_t dl, uint32_t dlayer, Texture *st,
                       uint32_t slayer, const FormatInfo *f)
{
    // The source must be multisampled and the destination a single-sampled 2D texture, neither in
    // host memory. Both must be viewable in exactly the format wanted, and that format must be a
    // colour attachment, because the work is done by rendering.
    if (dt->desc().host || st->desc().host || st->desc().samples <= 1 || dt->desc().samples != 1 ||
        dt->desc().kind != TextureKind::tex2d || !format_resolves_as(st->format(), f) ||
        !format_resolves_as(dt->format(), f) || st->view_vk_format(f) != f->vk ||
        dt->view_vk_format(f) != f->vk ||
        !(format_features(core, f->vk) & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT)) {
        return false;
    }
    VkImageView views[2] = {};
    const struct {
        Texture *t;
        // The source side uses level 0, the only one a multisampled texture has.
        uint32_t level, layer;
    } sides[2] = {{st, 0, slayer}, {dt, dl, dlayer}};
    for (int i = 0; i < 2; i++) {
        VkImageViewCreateInfo vi =
            vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = sides[i].t->image();
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = f->vk;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, sides[i].level, 1, sides[i].layer, 1};
        VkImageViewUsageCreateInfo usage;
        // Chains a usage onto the view so that it is asked to be a colour attachment and nothing
        // more. The image may have uses that the other format doesn't support.
        vk_view_usage(&vi, &usage, sides[i].t->vk_format(), VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
        if (vkCreateImageView(core->device, &vi, nullptr, &views[i]) != VK_SUCCESS) {
            // No command refers to the first view yet, so it can be destroyed immediately when the
            // second one fails.
            if (i) {
                vkDestroyImageView(core->device, views[0], nullptr);
            }
            return false;
        }
    }
    VkRenderingAttachmentInfo att =
        vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    att.imageView = views[0];
    att.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    // Loading keeps the samples that are to be averaged, and storing leaves the source as it was.
    // Nothing is drawn between begin and end; the resolve happens as the rendering ends.
    att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
    att.resolveImageView = views[1];
    att.resolveImageLayout = VK_IMAGE_LAYOUT_GENERAL;
    VkRenderingInfo ri = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    ri.renderArea = {{0, 0}, {st->width(0), st->height(0)}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    VkCommandBuffer cb = core->commands();
    vkCmdBeginRendering(cb, &ri);
    vkCmdEndRendering(cb);
    core->barrier();
    for (VkImageView v : views) {
        // The recorded rendering still refers to both views, so they are handed over for
        // destruction after this batch. Only views are given up; the null handles stand for the
        // image and memory, which stay with the textures.
        core->retire_image(VK_NULL_HANDLE, VK_NULL_HANDLE, v, core->recording_serial());
    }
    st->use();
    dt->use();
    return true;
}

void Context11::ResolveSubresource(ID3D11Resource *dest, UINT dsub, ID3D11Resource *source,
                                   UINT ssub, DXGI_FORMAT format)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "ResolveSubresource",
                        "dst_sub=%u src_sub=%u format=%u", dsub, ssub, unsigned(format));
    Resource11 *d = resource_of(dest), *s = resource_of(source);
    // The format a resolve averages in, which both textures are or may be
    // viewed as (resolve_as).
    const FormatInfo *f = format_dxgi(format);
    if (!d || !s || !d->texture || !s->texture || dsub >= d->texture->subresources() ||
        ssub >= s->texture->subresources() || !f) {
        hook_result(E_INVALIDARG);
        return;
    }
    Texture *dt = d->texture, *st = s->texture;
    uint32_t dl = subresource_level(dt, dsub);
    // The source must be as large as the chosen destination level, because a resolve can't scale.
    // resolve_as covers the rest of the conditions.
    if (dt->width(dl) != st->width(0) || dt->height(dl) != st->height(0) ||
        !resolve_as(core_.get(), dt, dl, subresource_layer(dt, dsub), st,
                    subresource_layer(st, ssub), f)) {
        hook_result(E_INVALIDARG);
    }
}

void Context11::GenerateMips(ID3D11ShaderResourceView *view)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "GenerateMips", "%s", "");
    if (!view) {
        return;
    }
    auto *v = static_cast<ShaderResourceView11 *>(view);
    Resource11 *r = resource_of(v->resource());
    D3D11_SHADER_RESOURCE_VIEW_DESC d = {};
    v->GetDesc(&d);
    // Mips are generated only for a texture created for it, which also guarantees the target and
    // shader-resource bind flags. The levels are those the view covers, and the format is the
    // view's, so a typeless texture is filtered in a real one.
    if (!r || !r->texture || !(r->misc & D3D11_RESOURCE_MISC_GENERATE_MIPS) ||
        !r->texture->generate_mips(v->range.level, v->range.level_count, true,
                                   format_dxgi(d.Format))) {
        hook_result(E_INVALIDARG);
    }
}

void Context11::ClearRenderTargetView(ID3D11RenderTargetView *view, const FLOAT color[4])
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "ClearRenderTargetView", "color=%g,%g,%g,%g",
                        color ? double(color[0]) : 0.0, color ? double(color[1]) : 0.0,
                        color ? double(color[2]) : 0.0, color ? double(color[3]) : 0.0);
    // The predicate is tested last because it may wait for the device, which an invalid call
    // shouldn't do.
    if (!view || !color || predicated_off()) {
        return;
    }
    auto *v = static_cast<RenderTargetView11 *>(view);
    Resource11 *r = resource_of(v->resource());
    const ViewRange &g = v->range;
    // Clears each layer of the view's one level. The view's format goes along so that the colour
    // is converted for it and not for a typeless texture; null means the texture's own.
    if (!r->texture->clear_color(g.level, g.layer, g.layer_count, color, nullptr, 0,
                                 g.format != DXGI_FORMAT_UNKNOWN ? format_dxgi(g.format)
                                                                 : nullptr)) {
        hook_result(E_INVALIDARG);
    }
}

void Context11::ClearDepthStencilView(ID3D11DepthStencilView *view, UINT flags, FLOAT depth,
                                      UINT8 stencil)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "ClearDepthStencilView",
                        "flags=0x%x depth=%g stencil=%u", flags, double(depth), unsigned(stencil));
    if (!view || predicated_off()) {
        return;
    }
    // The depth is clamped to [0, 1]; a NaN clears to 0.
    depth = !(depth > 0.0f) ? 0.0f : depth > 1.0f ? 1.0f : depth;
    auto *v = static_cast<DepthStencilView11 *>(view);
    Resource11 *r = resource_of(v->resource());
    const ViewRange &g = v->range;
    VkImageAspectFlags aspects = ((flags & D3D11_CLEAR_DEPTH) ? VK_IMAGE_ASPECT_DEPTH_BIT : 0) |
                                 ((flags & D3D11_CLEAR_STENCIL) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    // With neither flag set there is nothing to clear, and that isn't an error. Flags other than
    // the two are ignored.
    if (aspects && !r->texture->clear_depth_stencil(g.level, g.layer, g.layer_count, aspects, depth,
                                                    stencil, nullptr, 0)) {
        hook_result(E_INVALIDARG);
    }
}

void Context11::clear_uav(ID3D11UnorderedAccessView *view, const float fvalues[4],
                          const UINT *uvalues)
{
    auto *v = static_cast<UnorderedAccessView11 *>(view);
    Resource11 *r = resource_of(v->resource());
    if (r->buffer) {
        // Buffers fill with the first value, a 32-bit word at a time.
        uint32_t word;
        if (uvalues) {
            word = uvalues[0];
        } else {
            // The bits of the float are stored, not its value as an integer: 1.0 fills the buffer
            // with 0x3f800000.
            memcpy(&word, &fvalues[0], 4);
        }
        // vkCmdFillBuffer works on multiples of 4 bytes, so the size and the offset are rounded
        // down: a view of 10 bytes clears 8. A size of zero is skipped, as Vulkan doesn't accept
        // it.
        uint64_t size = v->range.element_count & ~uint64_t(3);
        if (size) {
            vkCmdFillBuffer(core_->commands(), r->buffer->storage().buffer,
                            v->range.first_element & ~uint64_t(3), size, word);
            core_->barrier();
            r->buffer->last_use = core_->recording_serial();
        }
        return;
    }
    float as_float[4];
    for (int i = 0; i < 4; i++) {
        // The integers are converted and also passed on unchanged, since a float can't hold every
        // 32-bit integer: 16777217 would become 16777216. The exact values let integer formats be
        // cleared correctly.
        as_float[i] = uvalues ? float(uvalues[i]) : fvalues[i];
    }
    const ViewRange &g = v->range;
    if (!r->texture->clear_color(g.level, g.layer, g.layer_count, as_float, nullptr, 0,
                                 g.format != DXGI_FORMAT_UNKNOWN ? format_dxgi(g.format) : nullptr,
                                 uvalues)) {
        hook_result(E_INVALIDARG);
    }
}

void Context11::ClearUnorderedAccessViewUint(ID3D11UnorderedAccessView *view, const UINT values[4])
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "ClearUnorderedAccessViewUint", "%s", "");
    // The null tests matter here, because clear_uav takes a null array to mean that the other kind
    // of value was given.
    if (view && values && !predicated_off()) {
        clear_uav(view, nullptr, values);
    }
}

void Context11::ClearUnorderedAccessViewFloat(ID3D11UnorderedAccessView *view,
                                              const FLOAT values[4])
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "ClearUnorderedAccessViewFloat", "%s", "");
    if (view && values && !predicated_off()) {
        clear_uav(view, values, nullptr);
    }
}

void Context11::ClearState()
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "ClearState", "%s", "");
    clear_state();
}

// Returns every binding to its initial state and drops the references. It is used by ClearState
// and by the destructor, and is kept free of the logging entry macro for the second use. A new
// piece of state has to be reset here as well as declared.
void Context11::clear_state()
{
    for (auto *&t : targets_) {
        safe_release(t);
        t = nullptr;
    }
    safe_release(depth_);
    depth_ = nullptr;
    // Only the counts are reset. The old rectangles stay in the arrays but are out of force.
    viewport_count_ = scissor_count_ = 0;
    // The type is spelled out since nullptr alone gives the template nothing to deduce it from.
    hold<ID3D11VertexShader>(&vs_, nullptr);
    hold<ID3D11PixelShader>(&ps_, nullptr);
    hold<ID3D11GeometryShader>(&gs_, nullptr);
    hold<ID3D11HullShader>(&hs_, nullptr);
    hold<ID3D11DomainShader>(&ds_, nullptr);
    for (auto *&b : so_targets_) {
        hold<ID3D11Buffer>(&b, nullptr);
    }
    hold<ID3D11Predicate>(&predicate_, nullptr);
    predicate_value_ = FALSE;
    hold<ID3D11InputLayout>(&layout_, nullptr);
    topology_ = 0;
    hold<ID3D11ComputeShader>(&cs_, nullptr);
    hold<ID3D11RasterizerState>(&raster_, nullptr);
    hold<ID3D11DepthStencilState>(&depth_stencil_, nullptr);
    stencil_ref_ = 0;
    hold<ID3D11BlendState>(&blend_, nullptr);
    // The initial blend factor is one in each channel and the initial mask covers all samples, so
    // zeros would be wrong here.
    std::fill_n(blend_factor_, 4, 1.0f);
    sample_mask_ = 0xffffffffu;
    hold<ID3D11Buffer>(&index_buffer_, nullptr);
    index_format_ = DXGI_FORMAT_UNKNOWN;
    index_offset_ = 0;
    for (auto *&u : cs_uavs_) {
        hold<ID3D11UnorderedAccessView>(&u, nullptr);
    }
    for (auto *&u : ps_uavs_) {
        hold<ID3D11UnorderedAccessView>(&u, nullptr);
    }
    for (auto &stage : srvs_) {
        for (auto *&v : stage) {
            hold<ID3D11ShaderResourceView>(&v, nullptr);
        }
    }
    for (auto &stage : samplers_) {
        for (auto *&v : stage) {
            hold<ID3D11SamplerState>(&v, nullptr);
        }
    }
    for (auto &stage : constants_) {
        for (ConstantSlot &k : stage) {
            hold<ID3D11Buffer>(&k.buffer, nullptr);
            // A count of 0 marks a whole buffer, so an emptied slot carries no old window over to
            // the next binding.
            k.first = k.count = 0;
        }
    }
    for (UINT i = 0; i < 32; i++) {
        hold<ID3D11Buffer>(&vertex_buffers_[i], nullptr);
        vertex_strides_[i] = vertex_offsets_[i] = 0;
    }
}

void Context11::IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer *const *buffers,
                                   const UINT *strides, const UINT *offsets)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "IASetVertexBuffers", "start=%u count=%u", start,
                        count);
    // The three arrays must all be present if anything is to be set; a call that lacks one is
    // ignored as a whole.
    if (start >= 32 || count > 32 - start || (count && (!buffers || !strides || !offsets))) {
        return;
    }
    for (UINT i = 0; i < count; i++) {
        ID3D11Buffer *b = buffers[i];
        Resource11 *r = b ? resource_of(b) : nullptr;
        // A buffer made without the vertex bind flag is replaced by null. The slot is still taken
        // over with its stride and offset, so the earlier buffer doesn't stay bound.
        if (b && (!r || !(r->bind & D3D11_BIND_VERTEX_BUFFER))) {
            b = nullptr;
        }
        hold(&vertex_buffers_[start + i], b);
        vertex_strides_[start + i] = strides[i];
        vertex_offsets_[start + i] = offsets[i];
    }
}

void Context11::IAGetVertexBuffers(UINT start, UINT count, ID3D11Buffer **buffers, UINT *strides,
                                   UINT *offsets)
{
    if (start >= 32 || count > 32 - start) {
        return;
    }
    for (UINT i = 0; i < count; i++) {
        // Each of the three outputs may be left out on its own.
        give(vertex_buffers_[start + i], buffers ? &buffers[i] : nullptr);
        if (strides) {
            strides[i] = vertex_strides_[start + i];
        }
        if (offsets) {
            offsets[i] = vertex_offsets_[start + i];
        }
    }
}

void Context11::set_constants(ShaderStage stage, UINT start, UINT count,
                              ID3D11Buffer *const *buffers, const UINT *first, const UINT *counts)
{
    // The last part demands that first and counts are given together or not at all, as one without
    // the other doesn't describe a window.
    if (start >= 14 || count > 14 - start || (count && !buffers) || (!first != !counts)) {
        return;
    }
    // Windows start on a multiple of 16 constants and span 16 to 4096.
    for (UINT i = 0; first && i < count; i++) {
        // Every window is checked before any slot changes, so one bad entry leaves all slots as
        // they were. A start of 32 with a count of 48 is accepted; a start of 8 or a count of 4112
        // isn't.
        if (first[i] % 16 || counts[i] % 16 || counts[i] < 16 || counts[i] > 4096) {
            return;
        }
    }
    for (UINT i = 0; i < count; i++) {
        ID3D11Buffer *b = buffers[i];
        Resource11 *r = b ? resource_of(b) : nullptr;
        if (b && (!r || !(r->bind & D3D11_BIND_CONSTANT_BUFFER))) {
            b = nullptr;
        }
        ConstantSlot &k = constants_[unsigned(stage)][start + i];
        hold(&k.buffer, b);
        // Without windows both fields become 0, which constants_of reads as the whole buffer.
        // Binding plainly after a window therefore removes the window.
        k.first = first ? first[i] : 0;
        k.count = counts ? counts[i] : 0;
    }
}

void Context11::get_constants(ShaderStage stage, UINT start, UINT count, ID3D11Buffer **buffers)
{
    if (!buffers || start >= 14 || count > 14 - start) {
        return;
    }
    for (UINT i = 0; i < count; i++) {
        give(constants_[unsigned(stage)][start + i].buffer, &buffers[i]);
    }
}

// The bytes each bound window covers, cut at the buffer's end and at 4096
// constants; a window past the end binds nothing.
void Context11::constants_of(ShaderStage stage, ConstantBinding out[14])
{
    for (UINT i = 0; i < 14; i++) {
        const ConstantSlot &k = constants_[unsigned(stage)][i];
        Resource11 *r = k.buffer ? resource_of(k.buffer) : nullptr;
        // Slots are cleared first, so each way of skipping one below leaves it unbound rather than
        // holding stale data.
        out[i] = {};
        if (!r || !r->buffer) {
            continue;
        }
        // A constant is 16 bytes. In a buffer of 400 bytes, a window of 16 constants starting at
        // constant 16 begins at byte 256 and asks for 256 bytes; 144 are left, so 144 are bound. A
        // slot without a window asks for 65536 bytes, which is 4096 constants.
        uint64_t size = r->buffer->size(), offset = uint64_t(k.first) * 16;
        uint64_t want = k.count ? uint64_t(k.count) * 16 : 65536;
        if (offset >= size) {
            continue;
        }
        out[i] = {r->buffer, uint32_t(offset), uint32_t(std::min<uint64_t>(want, size - offset))};
    }
}

// The declaration kind (DxbcProgram::resource_kinds) a view fits: from
// its description's dimension, or from the resource for a view made
// without one.  A structured buffer's shader-resource view is read as
// 32-bit words (the shader's own stride addresses them), and so is its
// unordered access view, with the view's counter.
ViewBinding binding_of_view(ID3D11View *view, bool uav)
{
    ViewBinding b;
    ID3D11Resource *res = nullptr;
    const ViewRange *range = nullptr;
    UINT dim = 0;
    bool raw = false;
    if (uav) {
        auto *v = static_cast<UnorderedAccessView11 *>(view);
        D3D11_UNORDERED_ACCESS_VIEW_DESC d;
        v->GetDesc(&d);
        // Borrowed from the view, which stays bound, and so alive, while the call is put together.
        b.counter = v->counter.get();
        res = v->resource();
        range = &v->range;
        // UAV dimensions as shader-resource ones: buffer, 1D, 1D array, 2D,
        // 2D array, 3D.
        static const UINT srv_dim[9] = {0, 1, 2, 3, 4, 5, 0, 0, 8};
        dim = d.ViewDimension < 9 ? srv_dim[d.ViewDimension] : 0;
        raw = dim == 1 && (d.Buffer.Flags & D3D11_BUFFER_UAV_FLAG_RAW);
        // A dimension was given but has no counterpart here, so nothing is bound. A dimension of 0
        // is different: it means the view had no description, and the shape is worked out further
        // down.
        if (d.ViewDimension && !dim) {
            return b;
        }
    } else {
        auto *v = static_cast<ShaderResourceView11 *>(view);
        D3D11_SHADER_RESOURCE_VIEW_DESC d;
        v->GetDesc(&d);
        res = v->resource();
        range = &v->range;
        dim = d.ViewDimension;
        // Only the extended buffer shape can be raw. Its flags share memory with other shapes in
        // the description, so the dimension has to be tested before they are read.
        raw = dim == 11 && (d.BufferEx.Flags & D3D11_BUFFEREX_SRV_FLAG_RAW);
    }
    Resource11 *r = resource_of(res);
    if (!r) {
        return b;
    }
    b.view = range->format != DXGI_FORMAT_UNKNOWN ? format_dxgi(range->format) : nullptr;
    b.level = range->level;
    b.levels = range->level_count;
    b.layer = range->layer;
    b.layers = range->layer_count;
    if (r->buffer) {
        const bool structured = r->misc & D3D11_RESOURCE_MISC_BUFFER_STRUCTURED;
        // Buffers take one of the two buffer shapes. A raw view of a structured buffer is refused
        // as well. The return is a fresh, empty binding, which also drops the counter and the
        // format set above.
        if ((dim != 1 && dim != 11) || (structured && raw)) {
            return ViewBinding{};
        }
        const FormatInfo *f =
            range->format != DXGI_FORMAT_UNKNOWN ? format_dxgi(range->format) : nullptr;
        const bool words = raw || structured;
        b.kind = structured ? dxbc_kind_structured : raw ? dxbc_kind_raw : dxbc_kind_buffer;
        // Raw and structured views are bound as 32-bit words with 4-byte texels. A typed view uses
        // its own format and size, and one without a known format is left undefined.
        b.format = words ? VK_FORMAT_R32_UINT : f ? f->vk : VK_FORMAT_UNDEFINED;
        b.texel_bytes = words ? 4 : f ? f->vk_bytes : 0;
        b.buffer = r->buffer;
        // Already in bytes, from buffer_view_range, so no stride is applied here.
        b.offset = range->first_element;
        b.size = range->element_count;
        return b;
    }
    const TextureDesc &t = r->texture->desc();
    // Shader-resource dimensions 2-10 as declaration kinds.
    static const uint8_t kind_of_dim[11] = {0, 0, 2, 7, 3, 8, 4, 9, 5, 6, 10};
    // A view without a description covers all layers of its texture, so whether it is an array
    // follows from the layer count. A cube texture counts as a cube with 6 layers and as an array
    // of cubes with more, but for unordered access it is an array of 2D layers.
    if (dim == 0) {
        bool array = range->layer_count > 1;
        if (t.kind == TextureKind::tex1d) {
            b.kind = array ? 7 : 2;
        } else if (t.kind == TextureKind::tex3d) {
            b.kind = 5;
        } else if (!uav && (r->misc & D3D11_RESOURCE_MISC_TEXTURECUBE)) {
            b.kind = range->layer_count > 6 ? 10 : 6;
        } else if (t.samples > 1) {
            b.kind = array ? 9 : 4;
        } else {
            b.kind = array ? 8 : 3;
        }
    } else if (dim <= 10) {
        b.kind = kind_of_dim[dim];
    }
    // A view format other than the texture's own needs an image made for
    // several formats (a typeless or mutable colour texture, whose views
    // are made in their own formats); on any other such a view reads as
    // unbound.
    const FormatInfo *vf =
        range->format != DXGI_FORMAT_UNKNOWN ? format_dxgi(range->format) : nullptr;
    // The texture is attached last and only if the kind is known and the format can be served. A
    // binding with a kind but no texture is what reads as unbound.
    if (b.kind && (!vf || vf->vk == r->texture->vk_format() || r->texture->views_other_formats())) {
        b.texture = r->texture;
    }
    return b;
}

// Writes only the entries whose slot is filled, so the caller must pass freshly built bindings.
// draw_call and dispatch do, as each makes a new call object.
void Context11::bindings_of(ShaderStage stage, StageBindings *out)
{
    const unsigned s = unsigned(stage);
    constants_of(stage, out->constants);
    for (UINT i = 0; i < 128; i++) {
        if (srvs_[s][i]) {
            out->resources[i] = binding_of_view(srvs_[s][i], false);
        }
    }
    for (UINT i = 0; i < 16; i++) {
        // Done for empty slots too, so sampler_desc_of has to accept null.
        out->samplers[i] = sampler_desc_of(samplers_[s][i]);
    }
    // Unordered access exists for two stages, and each has its own array. For the other stages the
    // pointer is null and the loop doesn't run.
    ID3D11UnorderedAccessView *const *uavs = stage == ShaderStage::compute ? cs_uavs_
                                             : stage == ShaderStage::pixel ? ps_uavs_
                                                                           : nullptr;
    for (UINT i = 0; uavs && i < 64; i++) {
        if (uavs[i]) {
            out->uavs[i] = binding_of_view(uavs[i], true);
        }
    }
}

// Indirect arguments are read here rather than by the device, so that
// they are checked as the direct calls' are: counts beyond the limits are
// refused and index counts cut at the index buffer's end.
bool Context11::indirect_arguments(ID3D11Buffer *buffer, UINT offset, uint32_t *out, UINT n)
{
    Resource11 *r = buffer ? resource_of(buffer) : nullptr;
    // Five arguments at offset 8 need 8 + 5 * 4 = 28 bytes. The buffer must have been created for
    // indirect arguments, and the offset must be a multiple of 4.
    if (!r || !r->buffer || !(r->misc & D3D11_RESOURCE_MISC_DRAWINDIRECT_ARGS) || offset % 4 ||
        uint64_t(offset) + n * 4 > r->buffer->size()) {
        fprintf(stderr, "d3d11: indirect call skipped: no argument buffer, or arguments past "
                        "its end\n");
        return false;
    }
    // A plain lock, neither discarding nor skipping the wait, so it returns once the device has
    // finished with the buffer. That makes arguments written by an earlier dispatch readable, at
    // the price of stalling here.
    const uint8_t *p = r->buffer->lock(false, false);
    if (!p) {
        return false;
    }
    memcpy(out, p + offset, n * 4);
    return true;
}

void Context11::SOSetTargets(UINT count, ID3D11Buffer *const *targets, const UINT *offsets)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "SOSetTargets", "count=%u", count);
    if (count > 4 || (count && !targets)) {
        return;
    }
    for (UINT i = 0; i < 4; i++) {
        // All four slots are rewritten, so those from count on are emptied.
        ID3D11Buffer *b = i < count ? targets[i] : nullptr;
        Resource11 *r = b ? resource_of(b) : nullptr;
        // Only buffers made for stream output are targets.
        if (!r || !r->buffer || !(r->bind & D3D11_BIND_STREAM_OUTPUT)) {
            b = nullptr;
        }
        hold(&so_targets_[i], b);
        // 0xFFFFFFFF: writes go on where the last ended; no offsets: 0.
        const UINT offset = offsets && i < count ? offsets[i] : 0;
        // The offset belongs to the buffer's counter and not to the slot, so it is set as soon as
        // the buffer is bound. If that fails the buffer stays bound and only a message is written.
        if (b && offset != UINT32_MAX && !pipelines_.restart_stream_target(r->buffer, offset)) {
            fprintf(stderr, "d3d11: SOSetTargets: no counter for the buffer of slot %u\n", i);
        }
    }
}

void Context11::DrawAuto()
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "DrawAuto", "%s", "");
    if (predicated_off()) {
        return;
    }
    DrawCall c;
    draw_call(&c);
    // The number of vertices isn't known here: it comes from what stream output wrote into the
    // buffer, so the other draw parameters are left at their defaults.
    c.draw_auto = true;
    pipelines_.draw(c);
}

void Context11::DrawInstancedIndirect(ID3D11Buffer *arguments, UINT offset)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "DrawInstancedIndirect", "%p %u", (void *)arguments,
                        offset);
    uint32_t a[4];
    // The arguments are read back even if a predicate will skip the draw, since that test is made
    // in draw.
    if (indirect_arguments(arguments, offset, a, 4)) {
        draw(a[0], a[1], a[2], a[3]);
    }
}

void Context11::DrawIndexedInstancedIndirect(ID3D11Buffer *arguments, UINT offset)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "DrawIndexedInstancedIndirect", "%p %u",
                        (void *)arguments, offset);
    uint32_t a[5];
    if (indirect_arguments(arguments, offset, a, 5)) {
        // The fourth argument is signed, a base vertex that may be negative, while the rest are
        // unsigned counts and starts.
        draw_indexed(a[0], a[1], a[2], INT(a[3]), a[4]);
    }
}

void Context11::DispatchIndirect(ID3D11Buffer *arguments, UINT offset)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "DispatchIndirect", "%p %u", (void *)arguments,
                        offset);
    uint32_t a[3];
    if (indirect_arguments(arguments, offset, a, 3)) {
        dispatch(a[0], a[1], a[2]);
    }
}

void Context11::Dispatch(UINT x, UINT y, UINT z)
{
    ZUVO_D3D_ENTER_VOID("ID3D11DeviceContext", "Dispatch", "%u %u %u", x, y, z);
    dispatch(x, y, z);
}

// The predicate's result is waited for here, and a draw, dispatch or
// clear is skipped when it equals the predication value (any samples
// passed is TRUE).  A predicate never ended does not skip.
bool Context11::predicated_off()
{
    Query11 *q = predicate_ ? static_cast<Query11 *>(predicate_) : nullptr;
    // Work goes ahead if there is no predicate, if its query was never ended, or if it has been
    // begun again and is still counting.
    if (!q || !q->query_.issued() || q->query_.active()) {
        return false;
    }
    uint64_t samples = 0;
    // If the wait fails there is no result to go by, and the work is carried out.
    if (!q->query_.wait(&samples)) {
        return false;
    }
    // Overflow predicates are true when a stream overflowed.
    if (Query11::overflow_predicate(q->desc_.Query)) {
        uint64_t written, needed;
        bool overflow = false;
        q->query_.poll_streams(false, &written, &needed, &overflow);
        // From here samples is only a truth value, 1 when a stream overflowed and 0 otherwise.
        samples = overflow;
    }
    // With a value of FALSE and no samples passed, both sides are false and the work is skipped.
    // With a value of FALSE and 10 samples, true differs from false and the work is done.
    // Comparing with FALSE makes any non-zero BOOL count as TRUE.
    return (samples != 0) == (predicate_value_ != FALSE);
}

void Context11::dispatch(UINT x, UINT y, UINT z)
{
    // The predicate and the limits are checked before the bindings are gathered, because gathering
    // walks every slot of the stage.
    if (predicated_off()) {
        return;
    }
    // At most 65535 groups in each dimension.
    if (x > 65535 || y > 65535 || z > 65535) {
        return;
    }
    DispatchCall c;
    c.cs = shader_code_of(cs_);
    bindings_of(ShaderStage::compute, &c.bind);
    c.x = x;
    c.y = y;
    c.z = z;
    pipelines_.dispatch(c);
}

void Context11::draw_call(DrawCall *out)
{
    DrawCall &c = *out;
    // Reads the bound state into the call without changing the context. The caller adds its vertex
    // or index counts and hands the call to pipelines_. Nothing here takes a reference, so the
    // call must be used before a binding changes.
    bindings_of(ShaderStage::vertex, &c.vs_bind);
    bindings_of(ShaderStage::pixel, &c.ps_bind);
    bindings_of(ShaderStage::geometry, &c.gs_bind);
    bindings_of(ShaderStage::hull, &c.hs_bind);
    bindings_of(ShaderStage::domain, &c.ds_bind);
    c.gs = shader_code_of(gs_);
    c.hs = shader_code_of(hs_);
    c.ds = shader_code_of(ds_);
    // The stream-output layout belongs to the geometry shader, so without one there is nothing to
    // write, even if target buffers are bound.
    c.so = gs_ ? shader_stream_output_of(gs_) : nullptr;
    for (UINT i = 0; i < 4; i++) {
        Resource11 *r = so_targets_[i] ? resource_of(so_targets_[i]) : nullptr;
        c.so_targets[i] = r ? r->buffer : nullptr;
    }
    c.vs = shader_code_of(vs_);
    c.ps = shader_code_of(ps_);
    c.layout = input_layout_elements_of(layout_);
    c.topology = topology_;
    for (UINT i = 0; i < 32; i++) {
        Resource11 *r = vertex_buffers_[i] ? resource_of(vertex_buffers_[i]) : nullptr;
        // An offset at or past the end binds nothing (reads give zeros
        // under robust access only inside the buffer).
        if (r && r->buffer && vertex_offsets_[i] < r->buffer->size() &&
            vertex_strides_[i] <= 2048) {
            c.vertex[i] = {r->buffer, vertex_strides_[i], vertex_offsets_[i]};
        }
    }
    for (UINT i = 0; i < 8; i++) {
        if (!targets_[i]) {
            continue;
        }
        auto *v = static_cast<RenderTargetView11 *>(targets_[i]);
        Resource11 *r = resource_of(v->resource());
        if (r && r->texture) {
            // The view's level and first layer name the part to draw into. Its format is passed on
            // for typeless textures, and null means the texture's own. Empty slots keep their
            // default, so the position in the array stays the target number the shader uses.
            c.targets[i] = {r->texture, v->range.level, v->range.layer,
                            v->range.format != DXGI_FORMAT_UNKNOWN ? format_dxgi(v->range.format)
                                                                   : nullptr};
        }
    }
    c.viewports = viewports_;
    c.viewport_count = viewport_count_;
    c.scissors = scissors_;
    c.scissor_count = scissor_count_;
    c.raster = rasterizer_desc_of(raster_);
    c.depth_stencil = depth_stencil_desc_of(depth_stencil_);
    c.stencil_ref = stencil_ref_;
    if (depth_) {
        auto *v = static_cast<DepthStencilView11 *>(depth_);
        Resource11 *r = resource_of(v->resource());
        D3D11_DEPTH_STENCIL_VIEW_DESC d;
        v->GetDesc(&d);
        if (r && r->texture) {
            // The two read-only flags are carried separately, so one aspect can be tested without
            // writes while the other is written.
            c.depth = {r->texture, v->range.level, v->range.layer};
            c.depth_read_only = d.Flags & D3D11_DSV_READ_ONLY_DEPTH;
            c.stencil_read_only = d.Flags & D3D11_DSV_READ_ONLY_STENCIL;
        }
    }
    c.blend = blend_desc_of(blend_);
    std::copy_n(blend_factor_, 4, c.blend_factor);
    c.sample_mask = sample_mask_;
    // Runs last because it gets the whole call and needs the targets and the blend state to be
    // filled in already.
    fill_alpha_of_x_targets(&c);
}

void Context11::draw(UINT vertex_count, UINT instance_count, UINT start_vertex, UINT start_instance)
{
    if (predicated_off()) {
        return;
    }
    DrawCall c;
    draw_call(&c);
    // Set after draw_call, which knows the bound state but not the size of the draw.
    c.vertex_count = vertex_count;
    c.instance_count = instance_count;
    c.first_vertex = start_vertex;
    c.first_instance = start_instance;
    pipelines_.draw(c);
}

void Context11::draw_indexed(UINT index_count, UINT instance_count, UINT start_index,
                             INT base_vertex, UINT start_instance)
{
    if (predicated_off()) {
        return;
    }
    DrawCall c;
    draw_call(&c);
    // A missing index buffer is passed on as null rather than refused here, so pipelines_ has to
    // deal with it.
    Resource11 *r = index_buffer_ ? resource_of(index_buffer_) : nullptr;
    c.indexed = true;
    c.index_buffer = r ? r->buffer : nullptr;
    // 2 bytes for 16-bit indices and 4 for any other format, including the UNKNOWN that stands
    // while no buffer is bound.
    c.index_bytes = index_format_ == DXGI_FORMAT_R16_UINT ? 2 : 4;
    c.index_offset = index_offset_;
    // An indexed draw puts its index count in the same field as a vertex count; the indexed flag
    // says how to read it.
    c.vertex_count = index_count;
    c.instance_count = instance_count;
    c.first_index = start_index;
    c.base_vertex = base_vertex;
    c.first_instance = start_instance;
    pipelines_.draw(c);
}

} // namespace

} // namespace zuvo_d3d

HRESULT D3D11CreateDevice(IDXGIAdapter *adapter, D3D_DRIVER_TYPE driver_type,
                          HMODULE_D3D11 software, UINT flags, const D3D_FEATURE_LEVEL *levels,
                          UINT level_count, UINT sdk_version, ID3D11Device **device,
                          D3D_FEATURE_LEVEL *level, ID3D11DeviceContext **context)
{
    using namespace zuvo_d3d;
    // The entry hook can answer with a failure of its own, which is then returned in place of a
    // device. The outputs are still cleared first, so the caller never sees old pointers next to
    // an error.
    HRESULT injected = hook_enter("d3d11", "D3D11CreateDevice", "driver=%u flags=0x%x levels=%u",
                                  unsigned(driver_type), flags, level_count);
    if (device) {
        *device = nullptr;
    }
    if (context) {
        *context = nullptr;
    }
    if (injected != S_OK) {
        char buf[96];
        snprintf(buf, sizeof(buf), "D3D11CreateDevice failed by fault injection (HRESULT 0x%08x)",
                 unsigned(injected));
        set_creation_error(buf);
        return injected;
    }
    // No adapter and no software module can be chosen. Hardware and WARP are both accepted and
    // lead to the same device, and a level count without a list is an error.
    if (adapter || software || sdk_version != D3D11_SDK_VERSION ||
        (driver_type != D3D_DRIVER_TYPE_HARDWARE && driver_type != D3D_DRIVER_TYPE_WARP) ||
        (level_count && !levels)) {
        set_creation_error("invalid D3D11CreateDevice arguments");
        return hook_result(E_INVALIDARG);
    }
    // A null list means the caller takes whatever is offered. Otherwise 11_0 must be somewhere in
    // it: a list of 11_1 and 11_0 succeeds with 11_0, and a list of 10_1 alone fails.
    bool wants_11_0 = !levels;
    for (UINT i = 0; levels && i < level_count; i++) {
        wants_11_0 |= levels[i] == D3D_FEATURE_LEVEL_11_0;
    }
    if (!wants_11_0) {
        set_creation_error("only feature level 11_0 is offered");
        return hook_result(E_FAIL);
    }
    auto core = std::make_shared<VkCore>();
    VkDeviceReport report;
    // The Vulkan device is opened before the null outputs are looked at, so a call that only asks
    // which level is supported fails on a machine where no device could be made.
    if (!core->open(&report)) {
        set_creation_error(report.reason);
        return hook_result(E_FAIL);
    }
    // Clears the message of an earlier failure, so that a text that is set belongs to the latest
    // attempt.
    set_creation_error("");
    if (level) {
        *level = D3D_FEATURE_LEVEL_11_0;
    }
    // The caller only wanted to know whether creation would work and at which level. The core is
    // closed again when its last owner goes at the end of this function.
    if (!device && !context) {
        return hook_result(S_FALSE);
    }
    auto *d = new (std::nothrow) Device11(std::move(core));
    if (!d) {
        return hook_result(E_OUTOFMEMORY);
    }
    if (context) {
        // Adds a reference to the device's own, making two. If the caller takes both pointers,
        // each has one.
        d->GetImmediateContext(context);
    }
    if (device) {
        *device = d;
    } else {
        // The device wasn't asked for, so its first reference is given up. The context's reference
        // remains and keeps the device alive behind it. Releasing before the context was fetched
        // would have destroyed both.
        d->Release();
    }
    return hook_result(S_OK);
}
