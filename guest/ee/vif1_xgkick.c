/* One DMA transfer to VIF1 carries a VU1 micro program (MPG), a GIF packet for VU1 data memory
 * (UNPACK), the double-buffer setup and an MSCAL; the program XGKICKs the packet, whose LABEL reaches
 * the GS. Results at 0x00180000: +0 VIF1 STAT, +4 MARK, +8 TOP, +0xC TOPS, +0x10 ITOP, +0x14 LBLID,
 * +0x18 the first word of VU1 data memory, +0x1C the VIF1 channel's CHCR. */
#include "guest.h"

#define HW(a) GUEST_WORD(0xB0000000 | (a))
#define VIF1(o) HW(0x10003C00 + (o))
#define RESULT(o) GUEST_WORD(0x00180000 + (o))
#define STREAM 0x00170000

static u32 at;

static void put(u32 w) {
    GUEST_WORD(STREAM + at) = w;
    at += 4;
}

static void qword(u32 w0, u32 w1, u32 w2, u32 w3) {
    put(w0);
    put(w1);
    put(w2);
    put(w3);
}

/* Lower word, upper word: XGKICK vi0, then the E bit and its delay slot. */
static const u32 program[] = {
    0x800006FC, 0x000002FF, /* xgkick vi0 | nop */
    0x8000033C, 0x400002FF, /* nop | nop[e] */
    0x8000033C, 0x000002FF, /* nop | nop */
};

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    qword(0, 0, 0, 0x4A030000); /* MPG of three 64-bit instructions to 0 */
    for (u32 i = 0; i < sizeof program / 4; ++i) put(program[i]);
    put(0); /* NOPs to the qword's end */
    put(0);
    qword(0x01000404, 0, 0, 0x6C020000); /* STCYCL CL 4 WL 4; UNPACK V4-32 of 2 vectors to 0 */
    qword(0x00008001, 0x10000000, 0x0000000E, 0); /* GIF tag: NLOOP 1, EOP, PACKED, one A+D register */
    qword(0x1234ABCD, 0xFFFFFFFF, 0x62, 0); /* LABEL 0x1234ABCD under a full mask */
    qword(0x03000020, 0x02000040, 0x04000007, 0x14000000); /* BASE 0x20, OFFSET 0x40, ITOP 7, MSCAL 0 */
    qword(0x07000077, 0, 0, 0); /* MARK 0x77 */
    HW(0x1000E000) = 1; /* DMAE */
    HW(0x10009010) = STREAM;
    HW(0x10009020) = at / 16;
    HW(0x10009000) = 0x101; /* from memory, normal mode, STR */
    RESULT(0) = VIF1(0x00);
    RESULT(4) = VIF1(0x30);
    RESULT(8) = VIF1(0xE0);
    RESULT(0xC) = VIF1(0xC0);
    RESULT(0x10) = VIF1(0xD0);
    RESULT(0x14) = HW(0x12001084);
    RESULT(0x18) = GUEST_WORD(0xB100C000);
    RESULT(0x1C) = HW(0x10009000);
    return 0;
}
