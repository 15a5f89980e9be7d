/* The demo's sound: the sound module (guest/iop/irx/sound.c, built into this program) goes to IOP
   memory and LOADFILE starts it; it keys on its looping tone, which plays for the rest of the run. */
#pragma once
#include "sif_client.h"

__asm__(".section .rodata\n.balign 16\nsound_irx:\n.incbin \"sound.irx\"\nsound_irx_end:\n.previous\n");
extern const unsigned char sound_irx[], sound_irx_end[];

static void demo_sound_start(void) {
    sif_init();
    sif_load_module_image(sound_irx, (u32)(sound_irx_end - sound_irx));
}
