/* The demo's sound: the sound module (guest/iop/irx/sound.irx, built beside the guest programs and
   carried inside this program) goes to IOP RAM over the SIF and LOADFILE starts it from there; it keys on
   its looping tone, which plays for the rest of the run.
   Result at 0x00190008: the module's id (negative when it did not load). */
#pragma once
#include "sif_client.h"

#define DEMO_SOUND_IOP_ADDRESS 0x001C0000u

__asm__(".section .rodata\n.balign 16\ndemo_sound_irx:\n.incbin \"sound.irx\"\ndemo_sound_irx_end:\n.balign 16\n.previous\n");
extern const char demo_sound_irx[], demo_sound_irx_end[];

static struct sif_client demo_sound_loadfile;
static u32 demo_sound_block[16] __attribute__((aligned(16)));
static u32 demo_sound_answer[4] __attribute__((aligned(16)));

static void demo_sound_start(void) {
    sif_init();
    const u32 size = ((u32)(demo_sound_irx_end - demo_sound_irx) + 15) & ~15u;
    /* A harmless packet (software register 31 = 0) carries the image as its extra data. */
    const u32 carrier[6] = {0x18, 0, SIF_CMD_SET_SREG, 0, 31, 0};
    for (int i = 0; i < 6; ++i) sif_packet[i] = carrier[i];
    sif_send(0x18, addr((void *)demo_sound_irx), DEMO_SOUND_IOP_ADDRESS, size);
    sif_bind(&demo_sound_loadfile, 0x80000006, 0);
    demo_sound_block[0] = DEMO_SOUND_IOP_ADDRESS;
    demo_sound_block[1] = 0;
    sif_call(&demo_sound_loadfile, 6, 0, demo_sound_block, 64, demo_sound_answer, 8);
    GUEST_WORD(0x00190008) = demo_sound_answer[0];
}
