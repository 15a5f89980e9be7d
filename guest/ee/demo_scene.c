/* The demo scene: a 640x448 picture drawn by the GS every frame through DMA channel 2 source chains
   (cnt, ref and end tags) to PATH3. A Gouraud background, a flat bar, a Gouraud triangle that
   turns about (190, 170), a flat triangle that slides along the bottom, a 32x32 texture uploaded by
   an IMAGE transfer and drawn four times its size at (456, 60), and a half-transparent cyan
   rectangle over the bar. Two frame buffers: each frame is drawn into the hidden one, the GS
   reports FINISH, and the vertical blank shows it.
   The d-pad moves the sliding triangle (demo_pad.h); a looping tone plays (demo_sound.h); a short
   clip decoded by the IPU plays in the top left corner (demo_video.h).
   Results at 0x00190000: +0 frames drawn, +4 the frame buffer shown (0 or 1), +8 the pad's x offset,
   +0xC pictures decoded, +0x10 where the last decoded picture lies, +0x14 why the video stopped (0: it
   did not). */
#include "kernel.h"
#include "demo_pad.h"
#include "demo_sound.h"
#include "demo_vu1.h"

#define RESULT(o) GUEST_WORD(0x00190000 + (o))
#define GUEST_DWORD(address) (*(volatile u64 *)(address))

#define GS_PMODE GUEST_DWORD(0xB2000000)
#define GS_SMODE2 GUEST_DWORD(0xB2000020)
#define GS_DISPFB1 GUEST_DWORD(0xB2000070)
#define GS_DISPLAY1 GUEST_DWORD(0xB2000080)
#define GS_BGCOLOR GUEST_DWORD(0xB20000E0)
#define GS_CSR GUEST_DWORD(0xB2001000)
#define GIF_CHCR GUEST_WORD(0xB000A000)
#define GIF_QWC GUEST_WORD(0xB000A020)
#define GIF_TADR GUEST_WORD(0xB000A030)

enum { kGsSetCrtCall = 2, kGsPutImr = 113 };

/* GS registers written through A+D. */
enum {
    kPrim = 0x00, kRgbaq = 0x01, kUv = 0x03, kXyz2 = 0x05, kTex0 = 0x06, kClamp = 0x08, kTex1 = 0x14,
    kXyOffset = 0x18, kPrModeCont = 0x1A, kTexFlush = 0x3F, kScissor = 0x40, kAlpha = 0x42,
    kColClamp = 0x46, kTest = 0x47, kFrame = 0x4C, kBitBltBuf = 0x50, kTrxPos = 0x51,
    kTrxReg = 0x52, kTrxDir = 0x53, kFinish = 0x61
};

/* PRIM: type, IIP (Gouraud), TME (texture), ABE (blend), FST (U, V coordinates). */
enum { kTriangle = 3, kTriStrip = 4, kSprite = 6, kGouraud = 8, kTextured = 0x10, kBlend = 0x40, kUvCoords = 0x100 };

#define WIDTH 640
#define HEIGHT 448
#define PAGES_PER_FRAME 140 /* 640 x 448 x 4 bytes in 8 KiB pages */
#define TEXTURE_BLOCK (2 * PAGES_PER_FRAME * 32)
#define TEXTURE_SIZE 32

/* DMA tag IDs of the source chain. */
enum { kRef = 3, kCnt = 1, kEnd = 7 };

typedef struct {
    u64 lo, hi;
} qword_t;

static qword_t texture[TEXTURE_SIZE * TEXTURE_SIZE / 4] __attribute__((aligned(16)));
static qword_t setup[32] __attribute__((aligned(16)));
static qword_t scene[128] __attribute__((aligned(16)));
static qword_t chain[64] __attribute__((aligned(16)));
static int vblank_sema;

/* A quarter of a sine wave, 1024 = 1.0, in steps of 1/256 turn. */
static const short quarter_sine[65] = {
    0, 25, 50, 75, 100, 125, 150, 175, 200, 224, 249, 273, 297, 321, 345, 369, 392, 415, 438, 460, 483, 505,
    526, 548, 569, 590, 610, 630, 650, 669, 688, 706, 724, 742, 759, 775, 792, 807, 822, 837, 851, 865, 878, 891,
    903, 915, 926, 936, 946, 955, 964, 972, 980, 987, 993, 999, 1004, 1009, 1013, 1016, 1019, 1021, 1023, 1024, 1024};

static int sine(u32 angle) {
    angle &= 255;
    if (angle < 64) return quarter_sine[angle];
    if (angle < 128) return quarter_sine[128 - angle];
    if (angle < 192) return -quarter_sine[angle - 128];
    return -quarter_sine[256 - angle];
}

static int cosine(u32 angle) { return sine(angle + 64); }

/* The texel colour of (u, v): a red-green ramp with a blue checkerboard; the end-to-end test knows it. */
static u32 texel(u32 u, u32 v) { return (u * 8) | ((v * 8) << 8) | ((((u ^ v) >> 2) & 1 ? 0xF0u : 0x30u) << 16) | 0x80000000u; }

/* Packets are filled qword by qword; n counts the qwords written. */
typedef struct {
    qword_t *q;
    u32 n;
} packet_t;

static void put(packet_t *p, u64 lo, u64 hi) {
    p->q[p->n].lo = lo;
    p->q[p->n].hi = hi;
    p->n++;
}

static void ad(packet_t *p, u32 reg, u64 value) { put(p, value, reg); }

/* A PACKED GIF tag of A+D items; end_ad_tag sets its loop count to the items written since. */
static u32 ad_tag(packet_t *p) {
    put(p, 1ull << 60, 0xE);
    return p->n - 1;
}

static void end_ad_tag(packet_t *p, u32 tag, int eop) { p->q[tag].lo |= (p->n - tag - 1) | ((u64)eop << 15); }

static u64 rgba(u32 r, u32 g, u32 b, u32 a) { return r | (g << 8) | (b << 16) | ((u64)a << 24) | (0x3F800000ull << 32); }
static u64 xyz(int x, int y) { return (u64)(u32)(x * 16) | ((u64)(u32)(y * 16) << 16); }
static u64 uv(u32 u, u32 v) { return (u * 16) | ((u64)(v * 16) << 16); }

static u64 dma_tag(u32 id, u32 qwc, u32 address) { return qwc | ((u64)id << 28) | ((u64)address << 32); }

static void run_chain(u32 first) {
    GIF_QWC = 0;
    GIF_TADR = first;
    GIF_CHCR = 0x105; /* from memory, chain mode, start */
    while (GIF_CHCR & 0x100) {
    }
}

/* A picture goes in as an IMAGE transfer: the A+D set-up and the IMAGE tag in a cnt block, the pixels
   by reference where they lie, and an end tag with a texture flush. */
static void upload_image(u32 block, u32 width, u32 height, const qword_t *pixels) {
    const u32 qwords = width * height / 4;
    packet_t p = {setup, 0};
    put(&p, 0, 0); /* the cnt tag, written below */
    u32 tag = ad_tag(&p);
    ad(&p, kBitBltBuf, (u64)block << 32 | (u64)((width + 63) / 64) << 48);
    ad(&p, kTrxPos, 0);
    ad(&p, kTrxReg, width | (u64)height << 32);
    ad(&p, kTrxDir, 0);
    end_ad_tag(&p, tag, 1);
    put(&p, qwords | (1ull << 15) | (2ull << 58), 0); /* IMAGE */
    setup[0].lo = dma_tag(kCnt, p.n - 1, 0);
    put(&p, dma_tag(kRef, qwords, addr(pixels)), 0);
    put(&p, dma_tag(kEnd, 2, 0), 0);
    tag = ad_tag(&p);
    ad(&p, kTexFlush, 0);
    end_ad_tag(&p, tag, 1);
    run_chain(addr(setup));
}

static void upload_texture(void) {
    for (u32 v = 0; v < TEXTURE_SIZE; ++v) {
        for (u32 u = 0; u < TEXTURE_SIZE; u += 2) {
            u64 pair = texel(u, v) | ((u64)texel(u + 1, v) << 32);
            u32 i = v * TEXTURE_SIZE + u;
            if (i & 2)
                texture[i / 4].hi = pair;
            else
                texture[i / 4].lo = pair;
        }
    }
    upload_image(TEXTURE_BLOCK, TEXTURE_SIZE, TEXTURE_SIZE, texture);
}

static void flat_sprite(packet_t *p, u64 colour, int x0, int y0, int x1, int y1) {
    ad(p, kPrim, kSprite);
    ad(p, kRgbaq, colour);
    ad(p, kXyz2, xyz(x0, y0));
    ad(p, kXyz2, xyz(x1, y1));
}

#include "demo_video.h" /* after the packet helpers, which it uses */

/* The parts of the picture that stay: the background, the bar and the textured sprite, built once
   and sent each frame by a ref tag. */
static u32 build_still(void) {
    packet_t p = {scene, 0};
    u32 tag = ad_tag(&p);
    ad(&p, kPrim, kTriStrip | kGouraud);
    ad(&p, kRgbaq, rgba(10, 20, 70, 0x80));
    ad(&p, kXyz2, xyz(0, 0));
    ad(&p, kXyz2, xyz(WIDTH, 0));
    ad(&p, kRgbaq, rgba(70, 120, 180, 0x80));
    ad(&p, kXyz2, xyz(0, HEIGHT));
    ad(&p, kXyz2, xyz(WIDTH, HEIGHT));
    flat_sprite(&p, rgba(200, 40, 40, 0x80), 40, 300, 600, 340);
    /* A white border behind the textured sprite. */
    flat_sprite(&p, rgba(240, 240, 240, 0x80), 452, 56, 460 + 4 * TEXTURE_SIZE, 64 + 4 * TEXTURE_SIZE);
    ad(&p, kPrim, kSprite | kTextured | kUvCoords);
    ad(&p, kRgbaq, rgba(0x80, 0x80, 0x80, 0x80));
    ad(&p, kUv, uv(0, 0));
    ad(&p, kXyz2, xyz(456, 60));
    ad(&p, kUv, uv(TEXTURE_SIZE, TEXTURE_SIZE));
    ad(&p, kXyz2, xyz(456 + 4 * TEXTURE_SIZE, 60 + 4 * TEXTURE_SIZE));
    end_ad_tag(&p, tag, 0);
    return p.n;
}

/* The drawing state for the frame buffer at page fbp. */
static u32 build_state(qword_t *q, u32 fbp) {
    packet_t p = {q, 0};
    u32 tag = ad_tag(&p);
    ad(&p, kFrame, fbp | (u64)(WIDTH / 64) << 16);
    ad(&p, kXyOffset, 0);
    ad(&p, kScissor, (u64)(WIDTH - 1) << 16 | (u64)(HEIGHT - 1) << 48);
    ad(&p, kTest, 0); /* no tests: the scene is drawn back to front */
    ad(&p, kPrModeCont, 1);
    ad(&p, kColClamp, 1);
    ad(&p, kAlpha, 0x44); /* (Cs - Cd) x As / 128 + Cd */
    /* 32x32 32-bit texture, alpha from the texture, decal. */
    ad(&p, kTex0, TEXTURE_BLOCK | 1ull << 14 | 5ull << 26 | 5ull << 30 | 1ull << 34 | 1ull << 35);
    ad(&p, kTex1, 0);
    ad(&p, kClamp, 5); /* clamp both ways */
    ad(&p, kTexFlush, 0);
    end_ad_tag(&p, tag, 0);
    return p.n;
}

/* What moves: the turning Gouraud triangle, the sliding flat triangle, then the half-transparent
   rectangle over the bar and the FINISH that ends the frame. */
static u32 build_moving(qword_t *q, u32 frame) {
    packet_t p = {q, 0};
    u32 tag = ad_tag(&p);
    ad(&p, kPrim, kTriangle | kGouraud);
    static const u32 corner_colour[3][3] = {{255, 40, 40}, {40, 255, 40}, {60, 60, 255}};
    for (u32 i = 0; i < 3; ++i) {
        u32 angle = frame * 2 + i * 256 / 3;
        ad(&p, kRgbaq, rgba(corner_colour[i][0], corner_colour[i][1], corner_colour[i][2], 0x80));
        ad(&p, kXyz2, xyz(190 + cosine(angle) * 115 / 1024, 170 + sine(angle) * 115 / 1024));
    }
    /* Back and forth between x 20 and 300 over 256 frames. */
    u32 phase = frame & 255;
    int x = 20 + (int)(phase < 128 ? phase : 256 - phase) * 280 / 128 + pad_scene_x();
    ad(&p, kPrim, kTriangle);
    ad(&p, kRgbaq, rgba(250, 210, 40, 0x80));
    ad(&p, kXyz2, xyz(x, 436));
    ad(&p, kXyz2, xyz(x + 40, 366));
    ad(&p, kXyz2, xyz(x + 80, 436));
    ad(&p, kPrim, kSprite | kBlend);
    ad(&p, kRgbaq, rgba(0, 255, 255, 0x40));
    ad(&p, kXyz2, xyz(380, 260));
    ad(&p, kXyz2, xyz(620, 380));
    video_draw(&p);
    ad(&p, kFinish, 0);
    end_ad_tag(&p, tag, 1);
    return p.n;
}

/* One frame's chain: cnt (state), ref (the still parts), cnt (what moves), end. */
static void draw_frame(u32 frame, u32 fbp, u32 still_qwords) {
    u32 state = build_state(&chain[1], fbp);
    chain[0].lo = dma_tag(kCnt, state, 0);
    chain[0].hi = 0;
    u32 n = 1 + state;
    chain[n].lo = dma_tag(kRef, still_qwords, addr(scene));
    chain[n].hi = 0;
    ++n;
    u32 moving = build_moving(&chain[n + 1], frame);
    chain[n].lo = dma_tag(kCnt, moving, 0);
    chain[n].hi = 0;
    n += 1 + moving;
    chain[n].lo = dma_tag(kEnd, 0, 0);
    chain[n].hi = 0;
    GS_CSR = 2; /* clear FINISH */
    run_chain(addr(chain));
    while ((GS_CSR & 2) == 0) {
    }
}

static int vblank_handler(int cause) {
    (void)cause;
    SYS1(kiSignalSema, vblank_sema);
    return 0;
}

static void show(u32 buffer) {
    GS_DISPFB1 = (u64)(buffer * PAGES_PER_FRAME) | (u64)(WIDTH / 64) << 9;
    RESULT(4) = buffer;
}

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    /* Interlaced NTSC in field mode: all 448 lines of the buffer are shown. */
    SYS3(kGsSetCrtCall, 1, 2, 0);
    GS_PMODE = 0xFF25; /* circuit 1, alpha from ALP */
    GS_SMODE2 = 1;
    GS_DISPLAY1 = 636 | 50u << 12 | 3u << 23 | (u64)(WIDTH * 4 - 1) << 32 | (u64)(HEIGHT - 1) << 44;
    GS_BGCOLOR = 0;
    SYS1(kGsPutImr, 0xFF00); /* no GS interrupts: FINISH is polled */
    show(0);
    RESULT(0) = 0;
    demo_sound_start();

    vblank_sema = create_sema(0, 1);
    SYS4(kAddIntcHandler, 2, addr((void *)vblank_handler), -1, 0);
    SYS1(kEnableIntc, 2);

    pad_start(1);
    upload_texture();
    u32 still = build_still();
    vu1_object_start();
    for (u32 frame = 0;; ++frame) {
        u32 hidden = (frame & 1) ^ 1;
        draw_frame(frame, hidden * PAGES_PER_FRAME, still);
        vu1_object_draw(frame);
        video_next();
        RESULT(0) = frame + 1;
        SYS1(kWaitSema, vblank_sema);
        show(hidden);
    }
    return 0;
}
