/* Uploads a VU0 micro program and its input vectors, starts it with VCALLMS and stores what it left in
 * VU0 data memory and vi2 at 0x00180000. */
#include "guest.h"

#define VU0_MICRO 0x11000000
#define VU0_DATA 0x11004000
#define RESULTS 0x00180000

/* Lower word, upper word. */
static const u32 program[] = {
    0x10010000, 0x000002FF, /* iaddiu vi1, vi0, 0 | nop */
    0x81E10B7C, 0x000002FF, /* lqi.xyzw vf1, (vi1++) | nop */
    0x81E20B7C, 0x000002FF, /* lqi.xyzw vf2, (vi1++) | nop */
    0x80020BBC, 0x01E208E8, /* div q, vf1x, vf2x | add.xyzw vf3, vf1, vf2 */
    0x800003BF, 0x000002FF, /* waitq | nop */
    0x8000033C, 0x01E0091C, /* nop | mulq.xyzw vf4, vf1, q */
    0x81E11B7D, 0x000002FF, /* sqi.xyzw vf3, (vi1++) | nop */
    0x81E1237D, 0x400002FF, /* sqi.xyzw vf4, (vi1++) | nop[e] */
    0x10020077, 0x000002FF, /* iaddiu vi2, vi0, 0x77 | nop (the delay slot) */
};

/* (6, 2, 1, 1) and (2, 4, 8, 1). */
static const u32 input[] = {
    0x40C00000, 0x40000000, 0x3F800000, 0x3F800000,
    0x40000000, 0x40800000, 0x41000000, 0x3F800000,
};

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    for (u32 i = 0; i < sizeof program / 4; ++i) GUEST_WORD(VU0_MICRO + 4 * i) = program[i];
    for (u32 i = 0; i < sizeof input / 4; ++i) GUEST_WORD(VU0_DATA + 4 * i) = input[i];
    __asm__ volatile("vcallms 0" ::: "memory");
    for (u32 i = 0; i < 8; ++i) GUEST_WORD(RESULTS + 4 * i) = GUEST_WORD(VU0_DATA + 32 + 4 * i);
    u32 vi2;
    __asm__ volatile("cfc2 %0, $vi2" : "=r"(vi2));
    GUEST_WORD(RESULTS + 32) = vi2;
    return 0;
}
