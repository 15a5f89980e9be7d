/* The pad as a game's EE code sees it: the pad and card module (guest/iop/irx/pad_card.c, built into
   this program) is copied to IOP memory and started by LOADFILE, and from then on it sends a record
   of every pad read to pad_record. pad_start starts a thread that does the loading, so the caller's
   own loop goes on meanwhile; pad_record.reads stays 0 until the first read arrives. */
#pragma once
#include "sif_client.h"

__asm__(".section .rodata\n.balign 16\npad_card_irx:\n.incbin \"pad_card.irx\"\npad_card_irx_end:\n.previous\n");
extern const unsigned char pad_card_irx[], pad_card_irx_end[];

#define PAD_SERVER 0x5AD0u
enum {
    kPadSelect = 1 << 0, kPadStart = 1 << 3, kPadUp = 1 << 4, kPadRight = 1 << 5, kPadDown = 1 << 6,
    kPadLeft = 1 << 7, kPadCross = 1 << 14, kPadCircle = 1 << 13, kPadSquare = 1 << 15
};

struct pad_record {
    u32 reads, buttons, axes, mode, port1, status, pad[2];
    unsigned short history[128];
};

static volatile struct pad_record pad_record __attribute__((aligned(64)));
static struct sif_client pad_server;
static u32 pad_block[64] __attribute__((aligned(16)));
static u32 pad_answer[8] __attribute__((aligned(16)));
static u8 pad_stack[0x2000] __attribute__((aligned(16)));
static volatile u32 pad_ready;

/* Starts the link and the module, and names pad_record as the place of the reads. */
static void pad_connect(void) {
    sif_init();
    sif_load_module_image(pad_card_irx, (u32)(pad_card_irx_end - pad_card_irx));
    sif_bind(&pad_server, PAD_SERVER, 0);
    pad_block[0] = addr(&pad_record);
    sif_call(&pad_server, 1, 0, pad_block, 16, pad_answer, 4);
    pad_ready = 1;
}

__attribute__((unused)) static void pad_loader(u32 arg) {
    (void)arg;
    pad_connect();
    SYS0(kSleepThread);
}

/* The loader runs below the caller's priority: it only gets the time the caller spends waiting. */
__attribute__((unused)) static void pad_start(int priority) {
    SYS1(kStartThread, create_thread(pad_loader, pad_stack, sizeof pad_stack, priority));
}

/* Saves (function 2) or loads (function 3) the first 16 bytes of a card page; 1 when the card
   acknowledged every step (and, for a load, the checksum matched). data is read and written. */
__attribute__((unused)) static u32 pad_card_page(u32 function, u32 page, u8 *data) {
    pad_block[0] = page;
    u8 *bytes = (u8 *)&pad_block[1];
    for (int i = 0; i < 16; ++i) bytes[i] = data[i];
    sif_call(&pad_server, function, 0, pad_block, 32, pad_answer, 20);
    const u8 *out = (const u8 *)&pad_answer[1];
    for (int i = 0; i < 16; ++i) data[i] = out[i];
    return pad_answer[0];
}

/* Read n's buttons; only the last 128 reads are kept. */
static u32 pad_buttons_of_read(u32 n) { return pad_record.history[(n - 1) % 128]; }

/* For the demo: how far the pad moved the scene since the last call, 2 pixels right or left per pad
   read with the d-pad held; reads older than the 128 kept are not counted. */
__attribute__((unused)) static int pad_scene_step(void) {
    static u32 seen;
    const u32 reads = pad_record.reads;
    if (reads - seen > 128) seen = reads - 128;
    int step = 0;
    for (; seen < reads; ++seen) {
        const u32 b = pad_buttons_of_read(seen + 1);
        if (b & kPadRight) step += 2;
        if (b & kPadLeft) step -= 2;
    }
    return step;
}

/* For the demo: the scene's x offset, moved by the reads since the last call. */
__attribute__((unused)) static int pad_scene_x(void) {
    static int x;
    x += pad_scene_step();
    GUEST_WORD(0x00190008) = (u32)x;
    return x;
}
