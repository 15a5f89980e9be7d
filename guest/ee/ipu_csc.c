/* The IPU driven by a guest: SETTH, a CSC of one white macroblock in by DMA channel 4 and out by channel
   3, then four 32-bit stores into the input FIFO read back by FDEC.
   Results at 0x00190000: +0 IPU_CTRL after the CSC, +4 the first output pixel, +8 channel 3's CHCR,
   +0xC I_STAT's IPU bit, +0x10 FDEC's word, +0x14 IPU_BP after it. */
#include "kernel.h"

#define IO(a) GUEST_WORD(0xB0000000 | (a))
#define IPU_CMD IO(0x10002000)
#define IPU_CTRL IO(0x10002010)
#define IPU_BP IO(0x10002020)
#define IPU_IN IO(0x10007010)
#define FROM_IPU(o) IO(0x1000B000 + (o))
#define TO_IPU(o) IO(0x1000B400 + (o))
#define I_STAT IO(0x1000F000)

#define RESULT(o) GUEST_WORD(0x00190000 + (o))
#define INPUT 0x00170000
#define OUTPUT 0x00180000

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    IPU_CTRL = 1u << 30;
    IPU_CMD = 0x90000000; /* SETTH 0, 0 */
    for (u32 i = 0; i < 256; i += 4) GUEST_WORD(INPUT + i) = 0xEBEBEBEB;
    for (u32 i = 256; i < 384; i += 4) GUEST_WORD(INPUT + i) = 0x80808080;
    FROM_IPU(0x10) = OUTPUT;
    FROM_IPU(0x20) = 64;
    FROM_IPU(0) = 0x100;
    IPU_CMD = 0x70000001; /* CSC of one macroblock to RGB32 */
    TO_IPU(0x10) = INPUT;
    TO_IPU(0x20) = 24;
    TO_IPU(0) = 0x101;
    for (int spin = 0; spin < 100000 && (IPU_CTRL & 0x80000000u) != 0; ++spin) {
    }
    RESULT(0) = IPU_CTRL;
    RESULT(4) = GUEST_WORD(OUTPUT);
    RESULT(8) = FROM_IPU(0);
    RESULT(0xC) = I_STAT & 0x100;

    IPU_CMD = 0x00000000; /* BCLR */
    IPU_IN = 0x44332211;
    IPU_IN = 0x88776655;
    IPU_IN = 0xCCBBAA99;
    IPU_IN = 0x00FFEEDD;
    IPU_CMD = 0x40000008; /* FDEC past one byte */
    RESULT(0x10) = IPU_CMD;
    RESULT(0x14) = IPU_BP;
    SYS0(kExit);
    return 0;
}
