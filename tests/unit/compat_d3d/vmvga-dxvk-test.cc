// The adapter's host renderer on the real layer (lavapipe): the creation
// sequence as the layer's call log sees it, each failure step injected in
// turn, the readiness of a renderer without Direct3D 11, and the resets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/d3d/test-hooks.h"
#include "compat/win32/window.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "util/error.h"

namespace
{

using zuvo_d3d_test::CallRecord;

// Fixture around one renderer held in dxvk. SetUp gives each test a reset layer with the call log
// on, and TearDown destroys whatever dxvk still holds. A test that destroys the renderer itself
// must therefore set dxvk back to null, or TearDown would destroy it a second time.
class VmvgaDxvkTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_d3d_test::reset();
        zuvo_d3d_test::call_log_enable(true);
    }
    void TearDown() override
    {
        // The renderer goes before the layer is reset. After a failed creation dxvk is null here,
        // which the destroy function accepts.
        vmsvga3d_dxvk_renderer_destroy(dxvk);
        zuvo_d3d_test::call_log_enable(false);
        zuvo_d3d_test::reset();
    }
    // Creates the renderer; on failure returns the error text.
    std::string create(uint32_t w = 0, uint32_t h = 0)
    {
        Error *err = nullptr;
        dxvk = vmsvga3d_dxvk_renderer_create(w, h, false, &err);
        // The text is copied into a string because the pretty pointer belongs to err, which is
        // freed next.
        std::string text = err ? error_get_pretty(err) : "";
        error_free(err);
        // Ties the two results together: a null renderer must come with a text and a live one
        // without. It is an EXPECT because the fatal ASSERT macros return without a value and
        // cannot be used in a function that returns a string.
        EXPECT_EQ(dxvk == nullptr, !text.empty());
        return text;
    }
    // The logged calls of INTERFACE::METHOD, as their argument texts.
    static std::vector<std::string> calls(const std::vector<CallRecord> &log, const char *iface,
                                          const char *method)
    {
        // Matches keep their order in the log, so comparing the result with a list checks the
        // number of calls and their order as well as the arguments.
        std::vector<std::string> out;
        for (const auto &c : log) {
            if (c.interface == iface && c.method == method) {
                out.push_back(c.arguments);
            }
        }
        return out;
    }
    // Drops the arguments and keeps every entry, so one comparison with a full list also catches
    // an extra call anywhere in between.
    static std::vector<std::string> sequence(const std::vector<CallRecord> &log)
    {
        std::vector<std::string> out;
        for (const auto &c : log) {
            out.push_back(c.interface + "::" + c.method);
        }
        return out;
    }

    VMSVGA3DDxvk *dxvk = nullptr;
};

// Three values are filled in, in this order: behaviour, width, height. The rest of the text is
// fixed, so a change to another presentation parameter fails the tests that compare against it.
const char *const kPresent = "adapter=0 type=1 behaviour=0x%x focus=set back=%ux%u format=22 "
                             "count=1 ms=0/0 swap=1 window=focus windowed=1 autodepth=0 flags=0x0 "
                             "refresh=0 interval=0x80000000";

std::string present(unsigned behaviour, unsigned w, unsigned h)
{
    // The filled text is about 160 characters long. A template that outgrew the buffer would be
    // cut short by snprintf and then no longer match the log.
    char buf[256];
    snprintf(buf, sizeof(buf), kPresent, behaviour, w, h);
    return buf;
}

TEST_F(VmvgaDxvkTest, CreatesBothDevicesInOrderOnLavapipe)
{
    ASSERT_EQ(create(), "");
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_ready(dxvk));
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_ready(dxvk));
    EXPECT_FALSE(dxvk->d3d9_software_vp);
    EXPECT_NE(dxvk->d3d9_pristine_state, nullptr);
    EXPECT_NE(dxvk->d3d11_context1, nullptr);
    // lavapipe reports a device name containing llvmpipe, so this also shows that the software
    // driver was picked and not a GPU of the host.
    EXPECT_NE(std::string(vmsvga3d_dxvk_device_name(dxvk)).find("llvmpipe"), std::string::npos)
        << vmsvga3d_dxvk_device_name(dxvk);
    // Taking the log also empties it. The readiness and name queries above ran before this point,
    // so the exact sequence below also proves that they add no logged call.
    auto log = zuvo_d3d_test::call_log_take();
    // The window comes first because CreateDevice is given it as its focus window. The Direct3D 11
    // steps start only once the Direct3D 9 state block exists.
    EXPECT_EQ(sequence(log),
              (std::vector<std::string>{"user32::CreateWindowExA", "kernel32::LoadLibraryA",
                                        "d3d9::Direct3DCreate9", "IDirect3D9::CreateDevice",
                                        "IDirect3DDevice9::CreateStateBlock",
                                        "kernel32::LoadLibraryA", "d3d11::D3D11CreateDevice",
                                        "ID3D11DeviceContext::QueryInterface"}));
    // A zero size is the 640 x 480 default, for the window and the back buffer.
    EXPECT_EQ(calls(log, "user32", "CreateWindowExA"), std::vector<std::string>{"size=640x480"});
    EXPECT_EQ(calls(log, "IDirect3D9", "CreateDevice"),
              std::vector<std::string>{present(0x44, 640, 480)});
    EXPECT_EQ(calls(log, "IDirect3DDevice9", "CreateStateBlock"),
              std::vector<std::string>{"type=1"});
    // The failure tests count on this order: the second LoadLibraryA is the one for d3d11.dll.
    EXPECT_EQ(calls(log, "kernel32", "LoadLibraryA"),
              (std::vector<std::string>{"name=d3d9.dll", "name=d3d11.dll"}));
    EXPECT_EQ(calls(log, "d3d11", "D3D11CreateDevice"),
              std::vector<std::string>{"driver=1 flags=0x0 levels=1"});
    uint32_t w = 0, h = 0;
    // Asks the window itself for its size, not the renderer's record of it.
    ASSERT_TRUE(zuvo_win32_window_size(vmsvga3d_dxvk_wsi_window(dxvk->wsi), &w, &h));
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 480u);
    EXPECT_STREQ(vmsvga3d_dxvk_wsi_driver(dxvk->wsi), "Win32");
    // Resizing keeps the record and the window in step (0 is the default).
    vmsvga3d_dxvk_wsi_resize(dxvk->wsi, 1024, 0);
    ASSERT_TRUE(zuvo_win32_window_size(vmsvga3d_dxvk_wsi_window(dxvk->wsi), &w, &h));
    EXPECT_EQ(w, 1024u);
    EXPECT_EQ(h, 480u);
    // The record holds the resolved height of 480, not the 0 that was passed in.
    EXPECT_EQ(dxvk->wsi->height, 480u);
}

TEST_F(VmvgaDxvkTest, GivenSizeReachesWindowAndBackBuffer)
{
    ASSERT_EQ(create(800, 600), "");
    auto log = zuvo_d3d_test::call_log_take();
    EXPECT_EQ(calls(log, "IDirect3D9", "CreateDevice"),
              std::vector<std::string>{present(0x44, 800, 600)});
}

TEST_F(VmvgaDxvkTest, RefusedHardwareVertexProcessingFallsBackToSoftware)
{
    // The fault hits the first CreateDevice only and is then spent, so the second attempt reaches
    // the real layer and succeeds.
    zuvo_d3d_test::fail_call("IDirect3D9", "CreateDevice", 1, D3DERR_NOTAVAILABLE);
    ASSERT_EQ(create(), "");
    EXPECT_TRUE(dxvk->d3d9_software_vp);
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_ready(dxvk));
    auto log = zuvo_d3d_test::call_log_take();
    // A refused call is logged too, hence two entries. They differ in the behaviour value alone;
    // size and presentation parameters are carried over to the retry.
    EXPECT_EQ(calls(log, "IDirect3D9", "CreateDevice"),
              (std::vector<std::string>{present(0x44, 640, 480), present(0x24, 640, 480)}));
    // The state block belongs to the accepted device, so the refused attempt adds none.
    EXPECT_EQ(calls(log, "IDirect3DDevice9", "CreateStateBlock").size(), 1u);
}

TEST_F(VmvgaDxvkTest, HardwareDriverRefusedTriesWarp)
{
    zuvo_d3d_test::fail_call("d3d11", "D3D11CreateDevice", 1, E_FAIL);
    ASSERT_EQ(create(), "");
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_d3d11_ready(dxvk));
    // The retry changes only the driver, from 1 to 5; flags and level count stay as they were.
    EXPECT_EQ(
        calls(zuvo_d3d_test::call_log_take(), "d3d11", "D3D11CreateDevice"),
        (std::vector<std::string>{"driver=1 flags=0x0 levels=1", "driver=5 flags=0x0 levels=1"}));
}

// Direct3D 11 is optional: whichever of its steps fails, the renderer is
// ready on Direct3D 9 and holds no Direct3D 11 interface or module.
TEST_F(VmvgaDxvkTest, Direct3D11FailuresLeaveADirect3D9Renderer)
{
    // nth is which matching call to refuse, and times is how many such faults are set up. For
    // LoadLibraryA nth is 2, so that d3d9.dll still loads and only d3d11.dll is missing.
    struct Row {
        const char *what;
        const char *iface, *method;
        unsigned nth, times;
    } rows[] = {
        {"d3d11.dll missing", "kernel32", "LoadLibraryA", 2, 1},
        {"neither driver", "d3d11", "D3D11CreateDevice", 1, 2},
        {"no ID3D11DeviceContext1", "ID3D11DeviceContext", "QueryInterface", 1, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        zuvo_d3d_test::reset();
        zuvo_d3d_test::call_log_enable(true);
        // Each pass adds one more fault. With times 2, both D3D11CreateDevice attempts are
        // refused; a single fault would be absorbed by the second driver.
        for (unsigned i = 0; i < r.times; i++) {
            zuvo_d3d_test::fail_call(r.iface, r.method, r.nth, HRESULT(0x8007007Eu));
        }
        ASSERT_EQ(create(), "");
        EXPECT_TRUE(vmsvga3d_dxvk_renderer_ready(dxvk));
        EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_ready(dxvk));
        // The field is checked besides the function above, because the function also depends on
        // Direct3D 9 readiness.
        EXPECT_FALSE(dxvk->d3d11_ready);
        EXPECT_EQ(dxvk->d3d11_device, nullptr);
        EXPECT_EQ(dxvk->d3d11_device1, nullptr);
        EXPECT_EQ(dxvk->d3d11_context, nullptr);
        EXPECT_EQ(dxvk->d3d11_context1, nullptr);
        EXPECT_EQ(dxvk->d3d11_library, nullptr);
        // Nothing of Direct3D 11 to clear.
        EXPECT_FALSE(vmsvga3d_dxvk_d3d11_device1_acquire(dxvk));
        EXPECT_EQ(vmsvga3d_dxvk_renderer_d3d11_max_forced_sample_count(dxvk), 0u);
        vmsvga3d_dxvk_renderer_destroy(dxvk);
        // Cleared so that a failed assertion in a later row does not make TearDown destroy this
        // renderer again.
        dxvk = nullptr;
    }
}

// Each step of the Direct3D 9 half failed in turn: creation stops there
// with its own text, and the half-built renderer is destroyed (the
// sanitizer runs of this test see no leak).
TEST_F(VmvgaDxvkTest, EachCreationFailureHasItsTextAndLeavesNothing)
{
    // times is 2 only for CreateDevice, since one refusal would just lead to the software attempt.
    // The low 16 bits of result are the Win32 error quoted in the text: 0x80070008 gives error 8,
    // and 0x8007007E gives 126.
    struct Row {
        const char *iface, *method;
        unsigned times;
        HRESULT result;
        const char *text;
    } rows[] = {
        {"user32", "CreateWindowExA", 1, HRESULT(0x80070008u),
         "failed to create hidden Win32 D3D device window (error 8)"},
        {"kernel32", "LoadLibraryA", 1, HRESULT(0x8007007Eu),
         "failed to load d3d9.dll (Win32 error 126)"},
        {"d3d9", "Direct3DCreate9", 1, E_FAIL, "DXVK Direct3DCreate9 failed"},
        {"IDirect3D9", "CreateDevice", 2, D3DERR_NOTAVAILABLE,
         "DXVK D3D9 device creation failed (HRESULT 0x8876086a): CreateDevice failed by fault "
         "injection (HRESULT 0x8876086a)"},
        {"IDirect3DDevice9", "CreateStateBlock", 1, E_OUTOFMEMORY,
         "DXVK D3D9 default state-block creation failed"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.iface) + "::" + r.method);
        zuvo_d3d_test::reset();
        zuvo_d3d_test::call_log_enable(true);
        for (unsigned i = 0; i < r.times; i++) {
            zuvo_d3d_test::fail_call(r.iface, r.method, 1, r.result);
        }
        // The whole text is compared, so the error numbers inside it are pinned as well.
        EXPECT_EQ(create(), r.text);
        EXPECT_EQ(dxvk, nullptr);
        // Nothing after the failed step was tried.
        auto log = zuvo_d3d_test::call_log_take();
        ASSERT_FALSE(log.empty());
        // The refused call is itself logged, so it has to be the last entry. A logged call made
        // while cleaning up would show here too.
        EXPECT_EQ(log.back().interface + "::" + log.back().method,
                  std::string(r.iface) + "::" + r.method);
        // The lock was given back: the next creation works.
        zuvo_d3d_test::reset();
        ASSERT_EQ(create(), "");
        vmsvga3d_dxvk_renderer_destroy(dxvk);
        dxvk = nullptr;
    }
    // Destroying nothing does nothing.
    vmsvga3d_dxvk_renderer_destroy(nullptr);
}

// A screen larger than the device's images: both device attempts fail with
// the layer's reason, and nothing is kept.
TEST_F(VmvgaDxvkTest, SizeAboveTheDeviceLimitsFailsCreation)
{
    // The text is that of the failure after the fallback, and the log below shows both attempts.
    // Since dxvk stays null, the second create overwrites nothing.
    EXPECT_EQ(create(100000, 480), "DXVK D3D9 device creation failed (HRESULT 0x8876086c): the "
                                   "back buffer could not be created");
    EXPECT_EQ(calls(zuvo_d3d_test::call_log_take(), "IDirect3D9", "CreateDevice").size(), 2u);
    // rfind with position 0 is a prefix test, so the reason that follows is left open here. The
    // height is the largest 32-bit value, which must not wrap round to a small size.
    EXPECT_EQ(create(640, 0xFFFFFFFFu).rfind("DXVK D3D9 device creation failed", 0), 0u);
}

TEST_F(VmvgaDxvkTest, GuestObjectResetTouchesDirect3D11OnlyWhenItWasUsed)
{
    ASSERT_EQ(create(), "");
    // Drops the calls of creation, among them a QueryInterface on ID3D11DeviceContext that the
    // filter below would otherwise count.
    zuvo_d3d_test::call_log_take();
    // Looks at the immediate context only; Direct3D 9 calls made by a reset are deliberately not
    // compared.
    auto d3d11_calls = [](const std::vector<CallRecord> &log) {
        std::vector<std::string> out;
        for (const auto &c : log) {
            if (c.interface == "ID3D11DeviceContext") {
                out.push_back(c.method);
            }
        }
        return out;
    };
    // No Direct3D 11 object, no binding, no DX context: untouched.
    vmsvga3d_dxvk_renderer_reset_guest_objects(dxvk, false);
    EXPECT_EQ(d3d11_calls(zuvo_d3d_test::call_log_take()), std::vector<std::string>{});
    // A DX context was defined: cleared, then flushed last.
    vmsvga3d_dxvk_renderer_reset_guest_objects(dxvk, true);
    // Order matters: a bound object is kept alive by the context, and Direct3D 11 may put off
    // destruction until a flush, so unbinding has to come before the flush.
    EXPECT_EQ(d3d11_calls(zuvo_d3d_test::call_log_take()),
              (std::vector<std::string>{"ClearState", "Flush"}));
    // A recorded binding alone is reason enough, and the caches are empty
    // afterwards.
    for (int which = 0; which < 3; which++) {
        // Each pass sets exactly one of the three Direct3D 11 flags and clears the other two. High
        // indexes are used so that a search looking only at the first slot would miss the binding.
        SCOPED_TRACE(which);
        dxvk->d3d11_bound_index_buffer_valid = which == 0;
        dxvk->d3d11_bound_constant_buffer_valid[5][15] = which == 1;
        dxvk->d3d11_bound_vertex_buffer_valid[31] = which == 2;
        // Set in every pass to show that the same reset also empties the Direct3D 9 cache.
        dxvk->d3d9_bound_render_target_valid[7] = true;
        vmsvga3d_dxvk_renderer_reset_guest_objects(dxvk, false);
        EXPECT_EQ(d3d11_calls(zuvo_d3d_test::call_log_take()),
                  (std::vector<std::string>{"ClearState", "Flush"}));
        EXPECT_FALSE(dxvk->d3d11_bound_index_buffer_valid);
        EXPECT_FALSE(dxvk->d3d11_bound_constant_buffer_valid[5][15]);
        EXPECT_FALSE(dxvk->d3d11_bound_vertex_buffer_valid[31]);
        EXPECT_FALSE(dxvk->d3d9_bound_render_target_valid[7]);
    }
    // The explicit clear resets the Direct3D 11 cache only.
    dxvk->d3d11_bound_vertex_buffer_valid[0] = true;
    dxvk->d3d9_bound_depth_stencil_valid = true;
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_clear_state(dxvk));
    // No Flush here, unlike the guest object reset.
    EXPECT_EQ(d3d11_calls(zuvo_d3d_test::call_log_take()), std::vector<std::string>{"ClearState"});
    EXPECT_FALSE(dxvk->d3d11_bound_vertex_buffer_valid[0]);
    EXPECT_TRUE(dxvk->d3d9_bound_depth_stencil_valid);
}

TEST_F(VmvgaDxvkTest, StateResetAppliesThePristineBlock)
{
    ASSERT_EQ(create(), "");
    zuvo_d3d_test::call_log_take();
    dxvk->d3d9_bound_stream_source_valid[31] = true;
    EXPECT_TRUE(vmsvga3d_dxvk_renderer_reset_state(dxvk));
    EXPECT_EQ(calls(zuvo_d3d_test::call_log_take(), "IDirect3DStateBlock9", "Apply").size(), 1u);
    EXPECT_FALSE(dxvk->d3d9_bound_stream_source_valid[31]);
    // A failed Apply is reported, and the cache is forgotten all the same.
    dxvk->d3d9_bound_vertex_declaration_valid = true;
    // After a failed Apply the device's bindings are unknown. A cache flag left set could make
    // later code skip a bind that is needed, so the flags must go on this path too.
    zuvo_d3d_test::fail_call("IDirect3DStateBlock9", "Apply", 1, D3DERR_INVALIDCALL);
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_reset_state(dxvk));
    EXPECT_FALSE(dxvk->d3d9_bound_vertex_declaration_valid);
    // Not ready: nothing is called.
    dxvk->ready = false;
    // Empties the log first, so that the emptiness checked below speaks for the two refused calls
    // alone.
    zuvo_d3d_test::call_log_take();
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_reset_state(dxvk));
    EXPECT_FALSE(vmsvga3d_dxvk_d3d11_clear_state(dxvk));
    EXPECT_TRUE(zuvo_d3d_test::call_log_take().empty());
    // Direct3D 11 readiness needs Direct3D 9 readiness.
    EXPECT_TRUE(dxvk->d3d11_ready);
    // The d3d11_ready field stays true while the function says no, so callers have to ask the
    // function and not read the field.
    EXPECT_FALSE(vmsvga3d_dxvk_renderer_d3d11_ready(dxvk));
    // Put back so that TearDown destroys the renderer in the state creation left it in.
    dxvk->ready = true;
}

TEST_F(VmvgaDxvkTest, InterfacesAreAcquiredOnceAndCallsNeedAnEntry)
{
    ASSERT_EQ(create(), "");
    zuvo_d3d_test::call_log_take();
    void *context1 = dxvk->d3d11_context1;
    // Creation already queried this interface, so the call answers from the kept pointer and logs
    // nothing.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_context1_acquire(dxvk));
    EXPECT_EQ(dxvk->d3d11_context1, context1);
    EXPECT_TRUE(zuvo_d3d_test::call_log_take().empty());
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_device1_acquire(dxvk));
    void *device1 = dxvk->d3d11_device1;
    ASSERT_NE(device1, nullptr);
    // A renewed query would take another COM reference, so the second acquire has to leave the
    // stored pointer as it is.
    EXPECT_TRUE(vmsvga3d_dxvk_d3d11_device1_acquire(dxvk));
    EXPECT_EQ(dxvk->d3d11_device1, device1);

    // The call wrappers: no object, no table or no entry is no call.
    VMSVGA3DDxvkRelease release = nullptr;
    // Index 2 is Release: the table of a COM object starts with QueryInterface, AddRef and
    // Release.
    EXPECT_FALSE(vmsvga3d_dxvk_get_method(nullptr, 2, &release, sizeof(release)));
    // A COM object begins with a pointer to its method table, so a one-element array is enough to
    // imitate an object whose table is null.
    void *no_table[1] = {nullptr};
    EXPECT_FALSE(vmsvga3d_dxvk_get_method(no_table, 2, &release, sizeof(release)));
    // Three entries, because the lookup reads index 2.
    void *empty_entries[3] = {nullptr, nullptr, nullptr};
    void *no_entry[1] = {empty_entries};
    EXPECT_FALSE(vmsvga3d_dxvk_get_method(no_entry, 2, &release, sizeof(release)));
    // The refused lookups must leave the caller's variable untouched.
    EXPECT_EQ(release, nullptr);
    EXPECT_TRUE(vmsvga3d_dxvk_get_method(dxvk->d3d9, 2, &release, sizeof(release)));
    EXPECT_NE(release, nullptr);
    // AddRef and Release through the table, the field cleared after.
    void *extra = dxvk->d3d9;
    ULONG once = vmsvga3d_dxvk_addref(extra);
    // At least 2: the reference the renderer holds plus the one just taken.
    EXPECT_GE(once, 2u);
    EXPECT_EQ(vmsvga3d_dxvk_addref(extra), once + 1);
    // Gives back one of the two references taken above and clears extra only; dxvk->d3d9 is a
    // separate copy of the pointer and stays valid.
    vmsvga3d_dxvk_release(&extra);
    EXPECT_EQ(extra, nullptr);
    EXPECT_NE(dxvk->d3d9, nullptr);
    extra = dxvk->d3d9;
    vmsvga3d_dxvk_release(&extra);
    // Getting the value of once again proves that both releases lowered the count. This reference
    // is itself returned just below.
    EXPECT_EQ(vmsvga3d_dxvk_addref(dxvk->d3d9), once);
    extra = dxvk->d3d9;
    vmsvga3d_dxvk_release(&extra);
    // extra is null by now, so this does nothing. Had the field kept its pointer, this call would
    // drop the renderer's own reference.
    vmsvga3d_dxvk_release(&extra);
    EXPECT_EQ(vmsvga3d_dxvk_addref(nullptr), 0u);
    // Success is not the same as S_OK: S_FALSE and D3DOK_NOAUTOGEN are nonzero success codes, and
    // only negative HRESULTs are failures.
    EXPECT_TRUE(vmsvga3d_dxvk_succeeded(S_FALSE));
    EXPECT_TRUE(vmsvga3d_dxvk_succeeded(D3DOK_NOAUTOGEN));
    EXPECT_FALSE(vmsvga3d_dxvk_succeeded(E_FAIL));
}

// The diagnostic line of a failed resource creation: only while device
// diagnostics are captured, and only for a named surface.
TEST_F(VmvgaDxvkTest, CreateFailureLineNeedsCaptureAndSurface)
{
    VMSVGA3DSurface surface;
    surface.sid = 42;
    VMSVGA3DD3D9CreateDesc desc = {};
    desc.resource_type = 3;
    desc.width = 64;
    desc.height = 32;
    desc.depth = 1;
    desc.levels = 7;
    desc.format = 21;
    desc.usage = 0x201;
    desc.multisample_type = 4;
    desc.multisample_quality = 2;
    testing::internal::CaptureStderr();
    // Of the three calls only the last may print: here capture is off, and the second call has no
    // surface.
    vmsvga3d_dxvk_trace_d3d9_create_failure("CreateTexture", &surface, &desc, E_OUTOFMEMORY);
    vmvga_trace_debug_capture_devices.store(1);
    vmsvga3d_dxvk_trace_d3d9_create_failure("CreateTexture", nullptr, &desc, E_OUTOFMEMORY);
    vmsvga3d_dxvk_trace_d3d9_create_failure("CreateTexture", &surface, &desc, E_OUTOFMEMORY);
    // Flushed before the captured output is read, so that the line has reached stderr by then.
    vmsvga_trace_flush();
    // The counter is global, so it is put back for the tests that follow.
    vmvga_trace_debug_capture_devices.store(0);
    // length and pool were never set and print as the zeros of the cleared description.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "VMVGA-D3D9-DXVK result=FAIL operation=CreateTexture sid=42 resource=3 size=64x32x1 "
              "levels=7 length=0 format=21 usage=0x00000201 pool=0 samples=4 quality=2 "
              "hr=0x8007000e\n");
}

TEST_F(VmvgaDxvkTest, BuildRendererIsTheRealOne)
{
    // Setting null selects the built-in table, which the next check identifies by its address.
    vmsvga3d_set_renderer(nullptr);
    EXPECT_EQ(vmsvga3d_get_renderer(), &vmsvga3d_dxvk_renderer);
    Error *err = nullptr;
    VMSVGA3DDxvk *r = vmsvga3d_get_renderer()->create(0, 0, false, &err);
    ASSERT_NE(r, nullptr) << (err ? error_get_pretty(err) : "");
    EXPECT_TRUE(vmsvga3d_get_renderer()->ready(r));
    EXPECT_TRUE(vmsvga3d_get_renderer()->d3d11_ready(r));
    vmsvga3d_get_renderer()->trace_sequence(r, 77);
    EXPECT_EQ(r->trace_sequence, 77u);
    // This renderer was never stored in dxvk, so TearDown does not know of it and it has to be
    // destroyed here.
    vmsvga3d_get_renderer()->destroy(r);
}

} // namespace
