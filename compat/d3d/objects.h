// Shared pieces of the Direct3D 9 and 11 objects: reference counting, the
// "not implemented" entries of unused methods, and the lock of a texture
// subresource that both APIs' Lock and Map calls use.
#pragma once

#include <atomic>
#include <initializer_list>
#include <memory>
#include <vector>

#include "compat/d3d/resources.h"
#include "compat/d3d/test-hooks.h"
#include "compat/win32/com-interface.h"

namespace zuvo_d3d
{

// Unused methods: logged once, answering FAILURE (or zero).
#define ZUVO_D3D_STUB(ret, name, params)                                                           \
    ret name params override                                                                       \
    {                                                                                              \
        return zuvo_com_unimplemented<ret>(stub_interface, #name, stub_failure);                   \
    }

// A class implementing every method of interface NAME (the method lists
// given) as an unused one.
#define ZUVO_D3D_STUBS(NAME, ...)                                                                  \
    struct NAME##Stubs : NAME {                                                                    \
        static constexpr const char *stub_interface = #NAME;                                       \
        __VA_ARGS__                                                                                \
    };

// The start of an implemented method: logged, and failed at once when a
// failure is injected.  ZUVO_D3D_ENTER_VOID is for methods without a
// result; ZUVO_D3D_RETURN logs the result.
#define ZUVO_D3D_ENTER(iface, method, ...)                                                         \
    do {                                                                                           \
        HRESULT injected_ = hook_armed() ? hook_enter(iface, method, __VA_ARGS__) : S_OK;          \
        if (injected_ != S_OK) {                                                                   \
            return injected_;                                                                      \
        }                                                                                          \
    } while (0)
#define ZUVO_D3D_ENTER_VOID(iface, method, ...)                                                    \
    do {                                                                                           \
        if (hook_armed() && hook_enter(iface, method, __VA_ARGS__) != S_OK) {                      \
            return;                                                                                \
        }                                                                                          \
    } while (0)
#define ZUVO_D3D_RETURN(hr) return hook_armed() ? hook_result(hr) : (hr)

inline constexpr GUID iid_unknown = {0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

// QueryInterface of an object answering IUnknown and MINE (or the others
// given).
template <class T>
HRESULT answer_iid(T *self, REFIID iid, void **out, std::initializer_list<const GUID *> mine)
{
    if (!out) {
        return E_INVALIDARG;
    }
    bool match = IsEqualGUID(iid, iid_unknown);
    for (const GUID *g : mine) {
        match |= IsEqualGUID(iid, *g);
    }
    if (!match) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    self->AddRef();
    *out = self;
    return S_OK;
}

// Reference counting; DESTROY deletes the object when the count reaches 0.
template <class Base> class Counted : public Base
{
  public:
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override
    {
        ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    virtual ~Counted() = default;

  private:
    std::atomic<ULONG> refs_{1};
};

inline void safe_release(IUnknown *object)
{
    if (object) {
        object->Release();
    }
}

// An open lock of one subresource.
struct TextureLock {
    bool active = false;
    bool write_back = false;
    bool direct = false; // the caller writes the storage itself
    bool shadow = false; // ... which is the CPU-authoritative copy
    uint32_t level = 0, layer = 0;
    Box box = {};
    std::vector<uint8_t> data;
    uint64_t row_pitch = 0, slice_pitch = 0;
};

enum class LockResult { ok, invalid, busy, out_of_memory };

// Opens a lock of BOX.  READ: the caller sees the current contents
// (waiting for pending writes); DISCARD: fresh contents at once; WAIT false:
// busy instead of waiting.
LockResult texture_lock(VkCore *core, Texture *t, uint32_t level, uint32_t layer, const Box &box,
                        bool discard, bool read_only, bool wait, TextureLock *lock, void **bits);
// Closes it, scheduling the upload of written bytes.
bool texture_unlock(Texture *t, TextureLock *lock);

} // namespace zuvo_d3d

namespace zuvo_d3d
{

// Slots of one query pool, handed out in order and never reused; the pool
// goes to the core's retired objects after the last batch that wrote it,
// once no query reads it any more.
struct QueryChunk {
    static constexpr uint32_t slots = 64;
    VkCore *core = nullptr;
    VkQueryPool pool = VK_NULL_HANDLE;
    uint64_t serial = 0; // the last batch that wrote a slot
    ~QueryChunk();
};

// One stretch of counting: a slot that was active while the queries that
// hold it were open.
struct QuerySegment {
    std::shared_ptr<QueryChunk> chunk;
    uint32_t slot;
    uint64_t serial; // the batch it was counted in (segments never span two)
};

class QueryCore;

// The counting of one query type (occlusion or pipeline statistics) for
// every query of that type open at once: Vulkan lets one query of a type
// be active in a command buffer, Direct3D lets several be open over the
// same draws. A begin or end of any of them, and each batch boundary,
// closes the running segment and opens the next one for the queries then
// open; each query sums the segments it holds.
class QuerySegments final : public SplitQuery
{
  public:
    QuerySegments(VkCore *core, VkQueryType type) : core_(core), type_(type) {}
    ~QuerySegments();
    // Whether a pool of slots is there (made now if not): a query of a
    // device that cannot make one is refused at its creation.
    bool ready() { return chunk_ || new_chunk(); }
    void open(QueryCore *query);
    void close(QueryCore *query);
    void suspend(VkCommandBuffer commands) override;
    void resume(VkCommandBuffer commands) override;

  private:
    bool new_chunk();
    // Room for the next segment of every open query (see
    // QueryCore::make_room), made before a segment ends.
    void make_room();
    VkCore *core_;
    VkQueryType type_;
    std::vector<QueryCore *> open_;
    std::shared_ptr<QueryChunk> chunk_;
    uint32_t next_slot_ = 0;
    bool running_ = false;
};

// The device side of a query: an event (done when the batch it was ended
// in is), an occlusion count (summed over the batches it spans) or a
// timestamp.
class QueryCore final : public StreamQuery
{
  public:
    // Occlusion counts samples, statistics the eleven pipeline counters,
    // streams the primitives stream output wrote and would have written
    // (had the buffers room) on the streams of a mask.
    enum class Kind { event, occlusion, timestamp, statistics, streams };
    static constexpr uint32_t statistics_count = 11;
    QueryCore(std::shared_ptr<VkCore> core, Kind kind, uint32_t streams = 0)
        : core_(std::move(core)), kind_(kind), streams_(streams)
    {
    }
    ~QueryCore();
    [[nodiscard]] bool create();
    void begin();
    void end();
    bool issued() const { return issued_; }
    bool active() const { return active_; }
    // Done: the result is in VALUE (the sample count or the timestamp in
    // nanoseconds).  FLUSH submits the batch holding the end first.
    bool poll(bool flush, uint64_t *value);
    // The same for statistics: VALUES holds statistics_count counters.
    bool poll_statistics(bool flush, uint64_t *values);
    // The same for streams: the primitives written and needed, summed over
    // the streams, and whether any stream needed more than it wrote.
    bool poll_streams(bool flush, uint64_t *written, uint64_t *needed, bool *overflow);
    // The result, waiting for it (false when the device is lost).
    bool wait(uint64_t *value);

    void count_draw(VkCommandBuffer commands, VkQueryPool pool, uint32_t first,
                    uint32_t streams) override;

  private:
    friend class QuerySegments;
    // Kinds counted between a begin and an end, over segments.
    bool counted() const { return kind_ == Kind::occlusion || kind_ == Kind::statistics; }
    // Streams: the counts of each draw measured, four pairs of 64-bit
    // counters per draw, at most max_draws (later draws are not counted).
    static constexpr uint32_t max_draws = 256;
    VkHostBuffer draws_;
    uint32_t draws_counted_ = 0;
    // The counters summed over the segments held and those folded (N per
    // segment).
    void sum_segments(uint64_t *values, uint32_t n);
    // Moves the counts of the held segments whose batches are done into
    // folded_, letting their slots go.
    void fold_done_segments();
    // Room for one more segment: the done ones folded, else (a segment of
    // a submitted batch still held) that batch waited for and folded; with
    // FLUSH also the batch being recorded submitted for it.  False when
    // nothing could be folded.
    bool make_room(bool flush);
    // The segments held at once; older ones are folded to make room, so
    // a query counts over any number of segments in bounded memory.
    static constexpr uint32_t max_segments = 64;
    uint64_t folded_[statistics_count] = {};
    std::shared_ptr<VkCore> core_;
    Kind kind_;
    uint32_t streams_;
    QuerySegments *segments_ = nullptr;
    std::vector<QuerySegment> held_;
    VkQueryPool pool_ = VK_NULL_HANDLE; // a timestamp's
    uint64_t serial_ = 0;
    bool issued_ = false;
    bool active_ = false;
    bool overflow_ = false;
    bool written_ = false; // a timestamp's slot
};

} // namespace zuvo_d3d
