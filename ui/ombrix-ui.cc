// The GUI overlay of console 0: Dear ImGui over the SDL renderer, drawn in
// the guest surface's logical coordinates.  It takes only the input it
// owns: while idle it sees nothing but pointer events on its menu bar, and
// in full screen with nothing open it is neither drawn nor fed.
#include "util/osdep.h"
#include "ui/ombrix-ui.h"
#include "ui/preferences.h"
#include "system/runstate.h"

#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>

#include <emmintrin.h>
#include <vector>

bool ombrix_ui_initialized;
bool ombrix_ui_idle_cache_enabled = true;
SDL_Renderer *ombrix_ui_renderer;
int ombrix_ui_logical_width;
int ombrix_ui_logical_height;
float ombrix_ui_menu_bar_height;

bool ombrix_ui_mouse_in_menu_bar;
bool ombrix_ui_pending_keyboard_capture;
bool ombrix_ui_pending_mouse_capture;
bool ombrix_ui_active_overlay;

bool ombrix_ui_show_system_settings;
bool ombrix_ui_show_display_settings;
bool ombrix_ui_show_usage_guide;
bool ombrix_ui_show_about;

bool ombrix_ui_show_hdd_browser;
bool ombrix_ui_show_missing_hdd_dialog;
bool ombrix_ui_show_cd_browser;
bool ombrix_ui_show_floppy_browser;
bool ombrix_ui_show_restart_warning;
bool ombrix_ui_show_diagnostic_restart_warning;

std::string ombrix_ui_hdd_image;
bool ombrix_ui_hdd_image_missing;
bool ombrix_ui_hdd_restart_required;
std::string ombrix_ui_browser_directory;
std::string ombrix_ui_browser_error;
std::string ombrix_ui_cd_directory;
std::string ombrix_ui_cd_error;
std::string ombrix_ui_floppy_directory;
std::string ombrix_ui_floppy_image;
std::string ombrix_ui_floppy_error;
bool ombrix_ui_floppy_image_missing;

int ombrix_ui_diagnostic_mode = 1;
std::string ombrix_ui_settings_error;
bool ombrix_ui_start_fullscreen;
std::string ombrix_ui_display_error;
bool ombrix_ui_hide_usage_guide;
bool ombrix_ui_usage_guide_save_error;

const OmbrixUiLink ombrix_ui_links[2] = {
    {"FAQ", "https://zuvo.example/faq"},
    {"Contribute", "https://zuvo.example/contribute"},
};

namespace
{
const Sdl2OverlayDouble *overlay_double;
unsigned forwarded;
// Whether a window or dialog of the overlay was open when the last frame
// ended.
bool windows_were_open;

// The idle overlay (the menu bar alone, nothing hovered, open or waiting)
// does not change from one present to the next: its last rendering is kept
// in a target texture, transparent where nothing is drawn, and composited at
// each present instead of building and rasterising the frame again.  Only
// at a scale of one, where the texture's pixels are the window's, and only
// once two frames in a row ended idle (the library settles after an
// interaction).  Any event the overlay takes, a size or full-screen change,
// or anything in use renders frames directly again.
struct IdleCache {
    SDL_Texture *target = nullptr;  // the frame is rasterised here
    SDL_Texture *texture = nullptr; // and composited from here
    SDL_Renderer *renderer = nullptr;
    int width = 0, height = 0;
    SDL_Rect drawn = {};            // what the frame covers, the texture's place
    std::vector<SDL_Rect> pieces;   // the parts of it composited, in window pixels
    std::vector<Uint32> pixels;     // the texture's pixels, drawn.w a row
    bool valid = false;
    bool fullscreen = false;
    unsigned forwarded = 0;
    bool previous_frame_idle = false;
};
IdleCache idle_cache;

// The draw data of the last frame, flattened. A frame with windows open
// and nothing moving draws exactly what the one before drew: then the
// cache's rendering of that frame is composited instead of rasterising the
// same geometry again (text-heavy windows cost the software renderer
// milliseconds a frame).
std::vector<unsigned char> last_draw;
// The cache texture holds the rendering of `last_draw`.
bool cache_holds_last_draw;

template <typename T> void flatten_append(std::vector<unsigned char> &out, const T *p, size_t n)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(p);
    out.insert(out.end(), b, b + n * sizeof(T));
}

// Whether DATA draws what the last frame drew; DATA becomes the last frame.
// A frame with a draw callback never counts as a repeat.
bool repeats_last_draw(const ImDrawData *data)
{
    std::vector<unsigned char> flat;
    flat.reserve(last_draw.size());
    bool callbacks = false;
    flatten_append(flat, &data->DisplayPos, 1);
    flatten_append(flat, &data->DisplaySize, 1);
    flatten_append(flat, &data->FramebufferScale, 1);
    for (int i = 0; i < data->CmdListsCount; i++) {
        const ImDrawList *l = data->CmdLists[i];
        int sizes[3] = {l->VtxBuffer.Size, l->IdxBuffer.Size, l->CmdBuffer.Size};
        flatten_append(flat, sizes, 3);
        flatten_append(flat, l->VtxBuffer.Data, size_t(l->VtxBuffer.Size));
        flatten_append(flat, l->IdxBuffer.Data, size_t(l->IdxBuffer.Size));
        for (const ImDrawCmd &c : l->CmdBuffer) {
            callbacks |= c.UserCallback != nullptr;
            flatten_append(flat, &c.ClipRect, 1);
            flatten_append(flat, &c.TextureId, 1);
            flatten_append(flat, &c.VtxOffset, 1);
            flatten_append(flat, &c.IdxOffset, 1);
            flatten_append(flat, &c.ElemCount, 1);
        }
    }
    const bool same = !callbacks && flat == last_draw;
    last_draw.swap(flat);
    return same;
}

void idle_cache_drop(void)
{
    if (idle_cache.texture) {
        SDL_DestroyTexture(idle_cache.texture);
    }
    if (idle_cache.target) {
        SDL_DestroyTexture(idle_cache.target);
    }
    idle_cache = {};
    cache_holds_last_draw = false;
    last_draw.clear();
}

// Blending into a transparent target leaves colours multiplied by their
// coverage; the renderer composites with plain alpha blending, so every
// partly covered pixel is divided back (rounded), which gives the colour
// the frame drawn directly would have, within the rounding of 8 bits.
void unpremultiply(std::vector<Uint32> &px)
{
    for (Uint32 &p : px) {
        Uint32 a = p >> 24;
        if (a == 0) {
            p = 0;
        } else if (a != 255) {
            auto channel = [a](Uint32 c) { return MIN((c * 255 + a / 2) / a, Uint32(255)); };
            p = (a << 24) | (channel((p >> 16) & 255) << 16) | (channel((p >> 8) & 255) << 8) |
                channel(p & 255);
        }
    }
}

// Whether RENDERER draws logical pixels one to one onto the window.
bool renders_at_unit_scale(SDL_Renderer *renderer)
{
    float sx = 0, sy = 0;
    SDL_RenderGetScale(renderer, &sx, &sy);
    SDL_Rect vp = {};
    SDL_RenderGetViewport(renderer, &vp);
    return sx == 1.0f && sy == 1.0f && vp.x == 0 && vp.y == 0;
}

// One pixel as SDL's blit blends it.
Uint32 blend_pixel(Uint32 s, Uint32 d)
{
    const Uint32 a = s >> 24;
    if (a == 0) {
        return d;
    }
    if (a == 255) {
        return s;
    }
    Uint32 out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const Uint32 ms = shift == 24 ? 255 : a;
        out |= ((((s >> shift) & 255) * ms >> 8) + (((d >> shift) & 255) * (255 - a) >> 8))
               << shift;
    }
    return out;
}

// Two pixels widened to 16 bits a channel, blended.
__m128i blend_wide(__m128i s, __m128i d)
{
    const __m128i alpha_lanes = _mm_set_epi16(255, 0, 0, 0, 255, 0, 0, 0);
    const __m128i all_255 = _mm_set1_epi16(255);
    __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, 0xff), 0xff);
    __m128i ms = _mm_or_si128(a, alpha_lanes);
    __m128i md = _mm_xor_si128(a, all_255);
    return _mm_add_epi16(_mm_srli_epi16(_mm_mullo_epi16(s, ms), 8),
                         _mm_srli_epi16(_mm_mullo_epi16(d, md), 8));
}
} // namespace

void ombrix_ui_blend_over(Uint32 *dst, int dst_pitch, const Uint32 *src, int src_pitch, int w,
                          int h)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha_mask = _mm_set1_epi32(int(0xff000000u));
    for (int y = 0; y < h; y++) {
        Uint32 *d = dst + ptrdiff_t(y) * dst_pitch;
        const Uint32 *s = src + ptrdiff_t(y) * src_pitch;
        int x = 0;
        for (; x + 4 <= w; x += 4) {
            __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + x));
            __m128i alpha = _mm_and_si128(sv, alpha_mask);
            __m128i clear = _mm_cmpeq_epi32(alpha, zero);
            __m128i solid = _mm_cmpeq_epi32(alpha, alpha_mask);
            if (_mm_movemask_epi8(clear) == 0xffff) {
                continue;
            }
            if (_mm_movemask_epi8(solid) == 0xffff) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), sv);
                continue;
            }
            __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + x));
            __m128i lo = blend_wide(_mm_unpacklo_epi8(sv, zero), _mm_unpacklo_epi8(dv, zero));
            __m128i hi = blend_wide(_mm_unpackhi_epi8(sv, zero), _mm_unpackhi_epi8(dv, zero));
            __m128i mixed = _mm_packus_epi16(lo, hi);
            __m128i out =
                _mm_or_si128(_mm_and_si128(solid, sv),
                             _mm_or_si128(_mm_and_si128(clear, dv),
                                          _mm_andnot_si128(_mm_or_si128(solid, clear), mixed)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), out);
        }
        for (; x < w; x++) {
            d[x] = blend_pixel(s[x], d[x]);
        }
    }
}

namespace
{
// The smallest rectangle holding every pixel of PX (WIDTH x HEIGHT) that is
// not wholly transparent; empty when there is none.
SDL_Rect covered_area(const std::vector<Uint32> &px, int width, int height)
{
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; y++) {
        const Uint32 *row = px.data() + size_t(y) * size_t(width);
        for (int x = 0; x < width; x++) {
            if (row[x] >> 24) {
                x0 = MIN(x0, x);
                x1 = MAX(x1, x);
                y0 = MIN(y0, y);
                y1 = MAX(y1, y);
            }
        }
    }
    return x1 < 0 ? SDL_Rect{} : SDL_Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Transparent gaps narrower than this within a row are blended along with
// their neighbours: a copy call costs more than a few transparent pixels.
constexpr int piece_gap = 32;
// Beyond this many pieces the whole covered area is composited at once.
constexpr size_t max_pieces = 64;

// The rectangles of AREA in PX (WIDTH pixels a row) that hold every pixel
// not wholly transparent: runs of each row, rows with the same runs joined.
// A frame of the menu bar and a window composites the two, not the
// transparent picture between them (the software renderer's blending costs
// per pixel, covered or not).
std::vector<SDL_Rect> covered_pieces(const std::vector<Uint32> &px, int width, SDL_Rect area)
{
    std::vector<SDL_Rect> pieces;
    std::vector<SDL_Rect> open; // the pieces the row above ended with
    std::vector<SDL_Rect> runs;
    for (int y = area.y; y <= area.y + area.h; y++) {
        runs.clear();
        if (y < area.y + area.h) {
            const Uint32 *row = px.data() + size_t(y) * size_t(width);
            for (int x = area.x; x < area.x + area.w; x++) {
                if (!(row[x] >> 24)) {
                    continue;
                }
                if (!runs.empty() && x - (runs.back().x + runs.back().w) < piece_gap) {
                    runs.back().w = x - runs.back().x + 1;
                } else {
                    runs.push_back({x, y, 1, 1});
                }
            }
        }
        // The row continues the pieces above it only where its runs are
        // the same; every other open piece ends here.
        bool same = runs.size() == open.size();
        for (size_t i = 0; same && i < runs.size(); i++) {
            same = runs[i].x == open[i].x && runs[i].w == open[i].w;
        }
        if (same) {
            for (SDL_Rect &r : open) {
                r.h++;
            }
            continue;
        }
        pieces.insert(pieces.end(), open.begin(), open.end());
        open = runs;
        if (pieces.size() + open.size() > max_pieces) {
            return {area};
        }
    }
    return pieces;
}

// The surface the software renderer draws RENDERER's window on, when the
// cache can be blended straight into it: SDL's own blit of a blended
// texture takes one pixel a step, the blend here four (a window over the
// guest picture is most of a frame's cost otherwise).  Null for any other
// renderer, a target texture, clipping or a surface of another layout.
SDL_Surface *direct_blend_surface(SDL_Renderer *renderer)
{
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(renderer, &info) != 0 || strcmp(info.name, "software") != 0 ||
        SDL_GetRenderTarget(renderer) || SDL_RenderIsClipEnabled(renderer) ||
        !renders_at_unit_scale(renderer)) {
        return nullptr;
    }
    SDL_Window *window = SDL_RenderGetWindow(renderer);
    SDL_Surface *surface = window ? SDL_GetWindowSurface(window) : nullptr;
    if (!surface || surface->format->BytesPerPixel != 4 || surface->format->Rmask != 0xff0000 ||
        surface->format->Gmask != 0xff00 || surface->format->Bmask != 0xff) {
        return nullptr;
    }
    return surface;
}

// Blends the cache's pieces into SURFACE after everything drawn before.
void idle_cache_blend_direct(SDL_Renderer *renderer, SDL_Surface *surface)
{
    SDL_RenderFlush(renderer);
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) {
        return;
    }
    for (const SDL_Rect &piece : idle_cache.pieces) {
        SDL_Rect r;
        const SDL_Rect bounds = {0, 0, surface->w, surface->h};
        if (!SDL_IntersectRect(&piece, &bounds, &r)) {
            continue;
        }
        Uint32 *dst = static_cast<Uint32 *>(surface->pixels) +
                      size_t(r.y) * size_t(surface->pitch / 4) + size_t(r.x);
        const Uint32 *src = idle_cache.pixels.data() +
                            size_t(r.y - idle_cache.drawn.y) * size_t(idle_cache.drawn.w) +
                            size_t(r.x - idle_cache.drawn.x);
        ombrix_ui_blend_over(dst, surface->pitch / 4, src, idle_cache.drawn.w, r.w, r.h);
    }
    if (SDL_MUSTLOCK(surface)) {
        SDL_UnlockSurface(surface);
    }
}

void idle_cache_composite(SDL_Renderer *renderer)
{
    if (!idle_cache.texture) {
        return;
    }
    if (SDL_Surface *surface = direct_blend_surface(renderer)) {
        idle_cache_blend_direct(renderer, surface);
        return;
    }
    for (const SDL_Rect &piece : idle_cache.pieces) {
        SDL_Rect src = {piece.x - idle_cache.drawn.x, piece.y - idle_cache.drawn.y, piece.w,
                        piece.h};
        SDL_RenderCopy(renderer, idle_cache.texture, &src, &piece);
    }
}

bool idle_cache_usable(SDL_Renderer *renderer, int width, int height, bool fullscreen)
{
    return idle_cache.valid && idle_cache.renderer == renderer && idle_cache.width == width &&
           idle_cache.height == height && idle_cache.fullscreen == fullscreen &&
           idle_cache.forwarded == forwarded && !ombrix_ui_mouse_in_menu_bar &&
           renders_at_unit_scale(renderer);
}

// Renders DATA into the cache texture and composites it; false when the
// renderer cannot (the frame is then drawn directly).
bool idle_cache_fill(SDL_Renderer *renderer, ImDrawData *data, int width, int height,
                     bool fullscreen)
{
    if (!SDL_RenderTargetSupported(renderer) || !renders_at_unit_scale(renderer)) {
        return false;
    }
    if (!idle_cache.target || idle_cache.renderer != renderer || idle_cache.width != width ||
        idle_cache.height != height) {
        idle_cache_drop();
        idle_cache.target = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                              SDL_TEXTUREACCESS_TARGET, width, height);
        if (!idle_cache.target) {
            return false;
        }
        idle_cache.renderer = renderer;
        idle_cache.width = width;
        idle_cache.height = height;
    }
    SDL_Texture *previous = SDL_GetRenderTarget(renderer);
    if (SDL_SetRenderTarget(renderer, idle_cache.target) != 0) {
        idle_cache_drop();
        return false;
    }
    Uint8 r, g, b, a;
    SDL_GetRenderDrawColor(renderer, &r, &g, &b, &a);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 0);
    SDL_RenderClear(renderer);
    SDL_SetRenderDrawColor(renderer, r, g, b, a);
    ImGui_ImplSDLRenderer_RenderDrawData(data);
    std::vector<Uint32> px(size_t(width) * size_t(height));
    bool read = SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(),
                                     width * 4) == 0;
    SDL_SetRenderTarget(renderer, previous);
    if (!read) {
        idle_cache_drop();
        return false;
    }
    unpremultiply(px);
    // Only the rows and columns the frame drew on are composited: blending a
    // whole transparent picture would cost more than drawing the bar.
    SDL_Rect drawn = covered_area(px, width, height);
    if (idle_cache.texture) {
        SDL_DestroyTexture(idle_cache.texture);
        idle_cache.texture = nullptr;
    }
    idle_cache.drawn = drawn;
    idle_cache.pieces = covered_pieces(px, width, drawn);
    idle_cache.pixels.resize(size_t(drawn.w) * size_t(drawn.h));
    for (int y = 0; y < drawn.h; y++) {
        const Uint32 *row = px.data() + size_t(drawn.y + y) * size_t(width) + size_t(drawn.x);
        std::copy(row, row + drawn.w, idle_cache.pixels.begin() + ptrdiff_t(y) * drawn.w);
    }
    if (drawn.w > 0) {
        idle_cache.texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                               SDL_TEXTUREACCESS_STATIC, drawn.w, drawn.h);
        if (!idle_cache.texture ||
            SDL_SetTextureBlendMode(idle_cache.texture, SDL_BLENDMODE_BLEND) != 0 ||
            SDL_UpdateTexture(idle_cache.texture, nullptr,
                              px.data() + size_t(drawn.y) * size_t(width) + size_t(drawn.x),
                              width * 4) != 0) {
            idle_cache_drop();
            return false;
        }
    }
    idle_cache.valid = true;
    idle_cache.fullscreen = fullscreen;
    idle_cache.forwarded = forwarded;
    idle_cache_composite(renderer);
    return true;
}

// Where "Alpha" stands, from the right edge of the menu bar.
constexpr float alpha_from_right = 96.0f;

// A preference path as a string, and whether it names no regular file.
bool load_image(char *path, std::string *out)
{
    *out = path ? path : "";
    g_free(path);
    return !out->empty() && !g_file_test(out->c_str(), G_FILE_TEST_IS_REGULAR);
}

bool window_is_fullscreen(SDL_Renderer *renderer)
{
    SDL_Window *window = SDL_RenderGetWindow(renderer);
    return window && (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN);
}

bool pending_capture(void)
{
    return ombrix_ui_pending_keyboard_capture || ombrix_ui_pending_mouse_capture;
}

bool in_use(void)
{
    return ombrix_ui_active_overlay || ombrix_ui_any_dialog_open() || pending_capture();
}

// The directory a media dialog opens in: the program's own.
std::string base_directory(void)
{
    char *base = ombrix_preferences_base_dir();
    std::string dir = base ? base : ".";
    g_free(base);
    return dir;
}

void draw_menu_bar(void)
{
    if (!ImGui::BeginMainMenuBar()) {
        return;
    }
    if (ImGui::BeginMenu("Machine")) {
        if (ImGui::MenuItem("Mount/Eject Disc Image")) {
            ombrix_ui_cd_directory = base_directory();
            ombrix_ui_cd_error.clear();
            ombrix_ui_show_cd_browser = true;
        }
        if (ImGui::MenuItem("Mount/Eject Floppy Image")) {
            ombrix_ui_floppy_directory = base_directory();
            ombrix_ui_floppy_error.clear();
            ombrix_ui_show_floppy_browser = true;
        }
        if (ImGui::MenuItem("Start Machine", nullptr, false, ombrix_ui_can_start_machine())) {
            vm_start();
        }
        if (ImGui::MenuItem("Pause Machine", nullptr, false, runstate_is_running())) {
            vm_stop(RUN_STATE_PAUSED);
        }
        if (ImGui::MenuItem("Stop and quit")) {
            zuvo_system_shutdown_request(SHUTDOWN_CAUSE_HOST_ZMP_QUIT);
        }
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Settings")) {
        if (ImGui::MenuItem("System")) {
            ombrix_ui_show_system_settings = true;
        }
        if (ImGui::MenuItem("Display")) {
            ombrix_ui_show_display_settings = true;
        }
        ImGui::MenuItem("Diagnostics", nullptr, false, false);
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Help")) {
        if (ImGui::MenuItem("Usage Guide")) {
            ombrix_ui_show_usage_guide = true;
        }
        for (const OmbrixUiLink &link : ombrix_ui_links) {
            if (ImGui::MenuItem(link.label)) {
                // Without a browser there is nothing to do about it.
                SDL_OpenURL(link.url);
            }
        }
        if (ImGui::MenuItem("About Ombrix")) {
            ombrix_ui_show_about = true;
        }
        ImGui::EndMenu();
    }
    ImGui::SetCursorPosX(float(ombrix_ui_logical_width) - alpha_from_right);
    ImGui::TextUnformatted("Alpha");
    ImGui::EndMainMenuBar();
}
} // namespace

void sdl2_overlay_set_double(const Sdl2OverlayDouble *d)
{
    overlay_double = d;
}

bool ombrix_ui_any_dialog_open(void)
{
    return ombrix_ui_show_system_settings || ombrix_ui_show_display_settings ||
           ombrix_ui_show_usage_guide || ombrix_ui_show_about || ombrix_ui_show_hdd_browser ||
           ombrix_ui_show_missing_hdd_dialog || ombrix_ui_show_cd_browser ||
           ombrix_ui_show_floppy_browser || ombrix_ui_show_restart_warning ||
           ombrix_ui_show_diagnostic_restart_warning;
}

bool ombrix_ui_can_start_machine(void)
{
    return !ombrix_ui_hdd_image.empty() && !ombrix_ui_hdd_image_missing &&
           !ombrix_ui_hdd_restart_required && !runstate_is_running();
}

unsigned ombrix_ui_forwarded_events(void)
{
    return forwarded;
}

bool ombrix_ui_init(SDL_Window *window, SDL_Renderer *renderer)
{
    if (overlay_double) {
        return overlay_double->init(window, renderer);
    }
    if (ombrix_ui_initialized) {
        return true;
    }
    if (!window || !renderer) {
        return false;
    }
    if (!IMGUI_CHECKVERSION()) {
        return false;
    }
    ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NoMouseCursorChange;
    ImGui::StyleColorsDark();
    ImFont *font = io.Fonts->AddFontDefault();
    io.Fonts->Build(); // the font's size is known once it is built
    if (!ImGui_ImplSDL2_InitForSDLRenderer(window)) {
        ImGui::DestroyContext();
        return false;
    }
    if (!ImGui_ImplSDLRenderer_Init(renderer)) {
        ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext();
        return false;
    }

    ombrix_ui_hdd_image_missing = ombrix_ui_show_missing_hdd_dialog =
        load_image(ombrix_preferences_get_hdd_image(), &ombrix_ui_hdd_image);
    ombrix_ui_floppy_image_missing =
        load_image(ombrix_preferences_get_floppy_image(), &ombrix_ui_floppy_image);
    ombrix_ui_diagnostic_mode = ombrix_preferences_get_diagnostic_mode();
    ombrix_ui_start_fullscreen = ombrix_preferences_get_start_fullscreen();
    ombrix_ui_hide_usage_guide = ombrix_preferences_get_hide_usage_guide();
    ombrix_ui_show_usage_guide = !ombrix_ui_hide_usage_guide;

    ombrix_ui_renderer = renderer;
    ombrix_ui_show_system_settings = ombrix_ui_show_display_settings = false;
    ombrix_ui_show_about = false;
    ombrix_ui_show_hdd_browser = ombrix_ui_show_cd_browser = false;
    ombrix_ui_show_floppy_browser = false;
    ombrix_ui_show_restart_warning = ombrix_ui_show_diagnostic_restart_warning = false;
    ombrix_ui_mouse_in_menu_bar = false;
    ombrix_ui_pending_keyboard_capture = ombrix_ui_pending_mouse_capture = false;
    ombrix_ui_active_overlay = false;
    ombrix_ui_logical_width = ombrix_ui_logical_height = 0;
    ombrix_ui_menu_bar_height = font->FontSize + ImGui::GetStyle().FramePadding.y * 2;
    ombrix_ui_initialized = true;
    return true;
}

void ombrix_ui_shutdown(void)
{
    if (overlay_double) {
        overlay_double->shutdown();
        return;
    }
    if (!ombrix_ui_initialized) {
        return;
    }
    idle_cache_drop();
    ImGui_ImplSDLRenderer_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    ombrix_ui_initialized = false;
    windows_were_open = false;
    ombrix_ui_show_about = ombrix_ui_show_system_settings = false;
    ombrix_ui_show_hdd_browser = false;
    ombrix_ui_show_restart_warning = false;
    ombrix_ui_mouse_in_menu_bar = false;
    ombrix_ui_pending_keyboard_capture = ombrix_ui_pending_mouse_capture = false;
    ombrix_ui_active_overlay = false;
    ombrix_ui_renderer = nullptr;
    ombrix_ui_logical_width = ombrix_ui_logical_height = 0;
    ombrix_ui_menu_bar_height = 0;
}

bool ombrix_ui_needs_render(SDL_Renderer *renderer)
{
    if (overlay_double) {
        return overlay_double->needs_render(renderer);
    }
    if (!ombrix_ui_initialized || !renderer) {
        return false;
    }
    if (!window_is_fullscreen(renderer)) {
        return true; // the menu bar is always there in a window
    }
    if (in_use()) {
        return true;
    }
    ombrix_ui_menu_bar_height = 0;
    ombrix_ui_mouse_in_menu_bar = false;
    ombrix_ui_pending_keyboard_capture = ombrix_ui_pending_mouse_capture = false;
    return false;
}

bool ombrix_ui_wants_capture_keyboard(void)
{
    if (overlay_double) {
        return overlay_double->wants_capture_keyboard();
    }
    return ombrix_ui_initialized &&
           (ImGui::GetIO().WantCaptureKeyboard || ombrix_ui_pending_keyboard_capture);
}

bool ombrix_ui_wants_capture_mouse(void)
{
    if (overlay_double) {
        return overlay_double->wants_capture_mouse();
    }
    return ombrix_ui_initialized &&
           (ImGui::GetIO().WantCaptureMouse || ombrix_ui_mouse_in_menu_bar ||
            ombrix_ui_pending_mouse_capture);
}

bool ombrix_ui_has_active_overlay(void)
{
    if (overlay_double) {
        return overlay_double->has_active_overlay();
    }
    return ombrix_ui_initialized && in_use();
}

void ombrix_ui_process_event(const SDL_Event *event)
{
    if (overlay_double) {
        overlay_double->process_event(event);
        return;
    }
    if (!ombrix_ui_initialized || !event || !ombrix_ui_needs_render(ombrix_ui_renderer)) {
        return;
    }
    const ImGuiIO &io = ImGui::GetIO();
    bool busy =
        in_use() || io.WantCaptureMouse || io.WantCaptureKeyboard || ombrix_ui_mouse_in_menu_bar;

    int x = 0, y = 0;
    bool pointer = false;
    if (event->type == SDL_MOUSEMOTION) {
        x = event->motion.x;
        y = event->motion.y;
        pointer = true;
    } else if (event->type == SDL_MOUSEBUTTONDOWN || event->type == SDL_MOUSEBUTTONUP) {
        x = event->button.x;
        y = event->button.y;
        pointer = true;
    }
    if (pointer && ombrix_ui_renderer && ombrix_ui_logical_width > 0 &&
        ombrix_ui_logical_height > 0) {
        float lx = 0, ly = 0;
        SDL_RenderWindowToLogical(ombrix_ui_renderer, x, y, &lx, &ly);
        bool inside = lx >= 0 && lx < float(ombrix_ui_logical_width) && ly >= 0 &&
                      ly < ombrix_ui_menu_bar_height;
        ombrix_ui_mouse_in_menu_bar = inside;
        if (inside && event->type == SDL_MOUSEBUTTONDOWN) {
            ombrix_ui_pending_keyboard_capture = ombrix_ui_pending_mouse_capture = true;
        }
    }
    if (busy || ombrix_ui_mouse_in_menu_bar) {
        ImGui_ImplSDL2_ProcessEvent(event);
        forwarded++;
    }
}

void ombrix_ui_render(SDL_Renderer *renderer, int logical_width, int logical_height)
{
    if (overlay_double) {
        overlay_double->render(renderer, logical_width, logical_height);
        return;
    }
    if (!ombrix_ui_initialized || !renderer || logical_width <= 0 || logical_height <= 0) {
        return;
    }
    const bool fullscreen = window_is_fullscreen(renderer);
    if (!in_use() && idle_cache_usable(renderer, logical_width, logical_height, fullscreen)) {
        idle_cache_composite(renderer);
        return;
    }
    idle_cache.valid = false;
    ImGui_ImplSDLRenderer_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    // The library's window-space geometry gives way to the guest surface's
    // logical one, whatever the window's scaling.
    ImGuiIO &io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(logical_width), float(logical_height));
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    int mx = 0, my = 0;
    SDL_GetMouseState(&mx, &my);
    float lx = 0, ly = 0;
    SDL_RenderWindowToLogical(renderer, mx, my, &lx, &ly);
    io.MousePos = ImVec2(lx, ly);
    ombrix_ui_logical_width = logical_width;
    ombrix_ui_logical_height = logical_height;
    ImGui::NewFrame();

    if (!fullscreen) {
        ombrix_ui_menu_bar_height = ImGui::GetFrameHeight();
        draw_menu_bar();
    } else {
        ombrix_ui_mouse_in_menu_bar = false;
        ombrix_ui_menu_bar_height = 0;
    }
    if (ombrix_ui_show_system_settings) {
        ombrix_ui_render_system_settings();
    }
    if (ombrix_ui_show_display_settings) {
        ombrix_ui_render_display_settings();
    }
    ombrix_ui_render_cdrom_dialog(ombrix_ui_show_cd_browser, ombrix_ui_cd_directory,
                                  ombrix_ui_cd_error);
    ombrix_ui_render_floppy_dialog(ombrix_ui_show_floppy_browser, ombrix_ui_floppy_directory,
                                   ombrix_ui_floppy_image, ombrix_ui_floppy_image_missing,
                                   ombrix_ui_floppy_error);
    ombrix_ui_render_missing_hdd_dialog();
    ombrix_ui_render_hdd_browser();
    ombrix_ui_render_help_dialogs(ombrix_ui_show_restart_warning,
                                  ombrix_ui_show_diagnostic_restart_warning,
                                  ombrix_ui_show_usage_guide, ombrix_ui_hide_usage_guide,
                                  ombrix_ui_usage_guide_save_error, ombrix_ui_show_about);
    // The last window or dialog closed in this frame: the library lets go
    // of the keyboard at once, so the next key reaches the guest without a
    // click on its area first.
    const bool windows_open =
        ombrix_ui_any_dialog_open() || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    if (windows_were_open && !windows_open) {
        ImGui::SetWindowFocus(nullptr);
    }
    windows_were_open = windows_open;

    ImGui::Render();
    ombrix_ui_active_overlay = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopup) ||
                               ImGui::IsAnyItemActive() || ImGui::IsAnyItemHovered() ||
                               io.WantCaptureMouse || io.WantCaptureKeyboard ||
                               ombrix_ui_any_dialog_open();
    const bool idle = !ombrix_ui_active_overlay && !pending_capture() && !ombrix_ui_mouse_in_menu_bar;
    ombrix_ui_pending_keyboard_capture = ombrix_ui_pending_mouse_capture = false;
    const bool settled = idle && idle_cache.previous_frame_idle;
    idle_cache.previous_frame_idle = idle;
    ImDrawData *data = ImGui::GetDrawData();
    const bool repeat = repeats_last_draw(data);
    if (settled && ombrix_ui_idle_cache_enabled &&
        idle_cache_fill(renderer, data, logical_width, logical_height, fullscreen)) {
        cache_holds_last_draw = true;
        return;
    }
    if (repeat && ombrix_ui_idle_cache_enabled) {
        if (cache_holds_last_draw && idle_cache.renderer == renderer &&
            idle_cache.width == logical_width && idle_cache.height == logical_height &&
            idle_cache.fullscreen == fullscreen && renders_at_unit_scale(renderer)) {
            idle_cache_composite(renderer);
            return;
        }
        if (idle_cache_fill(renderer, data, logical_width, logical_height, fullscreen)) {
            cache_holds_last_draw = true;
            return;
        }
    }
    cache_holds_last_draw = false;
    ImGui_ImplSDLRenderer_RenderDrawData(data);
}
