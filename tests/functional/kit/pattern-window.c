/* A host window of known content for the display harness's own test: the
 * eight colour bars the guest frame-buffer program draws, in a window
 * named "zuvo-kit-pattern".  Prints "ready" once drawn, "button N at X Y"
 * for a mouse button pressed; a key typed prints "key NAME" and ends it; it
 * ends by itself after 60 s. */
#include <SDL.h>
#include <stdio.h>

static const Uint8 BARS[8][3] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
};

static int draw(SDL_Window *win)
{
    SDL_Surface *s = SDL_GetWindowSurface(win);
    if (!s)
        return -1;
    for (int x = 0; x < s->w; x++) {
        int bar = x * 8 / s->w;
        SDL_Rect r = {x, 0, 1, s->h};
        SDL_FillRect(s, &r, SDL_MapRGB(s->format, BARS[bar][0], BARS[bar][1], BARS[bar][2]));
    }
    return SDL_UpdateWindowSurface(win);
}

int main(int argc, char **argv)
{
    int w = argc > 1 ? atoi(argv[1]) : 320, h = argc > 2 ? atoi(argv[2]) : 240;
    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Window *win = SDL_CreateWindow("zuvo-kit-pattern", 0, 0, w, h, SDL_WINDOW_SHOWN);
    if (!win || draw(win) < 0) {
        fprintf(stderr, "window: %s\n", SDL_GetError());
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    Uint32 end = SDL_GetTicks() + 60000;
    while (SDL_GetTicks() < end) {
        SDL_Event ev;
        if (!SDL_WaitEventTimeout(&ev, 100))
            continue;
        if (ev.type == SDL_QUIT)
            break;
        if (ev.type == SDL_WINDOWEVENT && (ev.window.event == SDL_WINDOWEVENT_EXPOSED ||
                                           ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED))
            draw(win);
        if (ev.type == SDL_MOUSEBUTTONDOWN) {
            printf("button %d at %d %d\n", ev.button.button, ev.button.x, ev.button.y);
            fflush(stdout);
        }
        if (ev.type == SDL_KEYUP) { /* after the release: the typist is done */
            printf("key %s\n", SDL_GetKeyName(ev.key.keysym.sym));
            fflush(stdout);
            break;
        }
    }
    SDL_DestroyWindow(win);
    SDL_Quit();
    return 0;
}
