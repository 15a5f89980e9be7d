/* DMA started by the guest, each transfer run inside its CHCR store: a GIF chain that calls a
   subchain and returns, a VIF1 chain of one end tag, two qwords copied into the scratchpad and back
   out into RAM, and channel 8's interrupt handler.
   Results at 0x00190000: +0 handler calls, +4 D_STAT after the GIF chain, +8 the GIF's CHCR after it,
   +0xC its TADR, +0x10 the handler's channel; 0x00190100: the eight words back from the scratchpad. */
#include "kernel.h"

#define DMA(a) GUEST_WORD(0xB0000000 | (a))
#define D_STAT DMA(0x1000E010)
#define GIF_CHCR DMA(0x1000A000)
#define GIF_TADR DMA(0x1000A030)
#define VIF1_CHCR DMA(0x10009000)
#define VIF1_TADR DMA(0x10009030)
#define FROM_SPR(o) DMA(0x1000D000 + (o))
#define TO_SPR(o) DMA(0x1000D400 + (o))

#define RESULT(o) GUEST_WORD(0x00190000 + (o))
#define CHAIN 0x00170000

enum { kAddDmacHandler = 18, kEnableDmac = 22 };

static void qword(u32 at, u32 w0, u32 w1, u32 w2, u32 w3) {
    GUEST_WORD(at) = w0;
    GUEST_WORD(at + 4) = w1;
    GUEST_WORD(at + 8) = w2;
    GUEST_WORD(at + 12) = w3;
}

static u32 tag(u32 id, u32 qwc) { return (id << 28) | qwc; }

/* A GIF tag that ends its packet at once: EOP, no loops. */
static void empty_packet(u32 at) { qword(at, 0x8000, 0, 0, 0); }

static int spr_handler(int channel) {
    RESULT(0) = RESULT(0) + 1;
    RESULT(0x10) = (u32)channel;
    return 0;
}

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    /* call (data after it) -> 0x100: cnt (data after it), then ret back to 0x20: end. */
    qword(CHAIN, tag(5, 1), CHAIN + 0x100, 0, 0);
    empty_packet(CHAIN + 0x10);
    qword(CHAIN + 0x100, tag(1, 1), 0, 0, 0);
    empty_packet(CHAIN + 0x110);
    qword(CHAIN + 0x120, tag(6, 0), 0, 0, 0);
    qword(CHAIN + 0x20, tag(7, 0), 0, 0, 0);
    GIF_TADR = CHAIN;
    GIF_CHCR = 0x105; /* DIR, chain mode, STR */
    RESULT(4) = D_STAT & 0x3FF;
    RESULT(8) = GIF_CHCR;
    RESULT(0xC) = GIF_TADR;
    D_STAT = 1u << 2;

    /* An end tag with one qword of VIF NOPs. */
    qword(CHAIN + 0x300, tag(7, 1), 0, 0, 0);
    qword(CHAIN + 0x310, 0, 0, 0, 0);
    VIF1_TADR = CHAIN + 0x300;
    VIF1_CHCR = 0x105;

    SYS4(kAddDmacHandler, 8, addr((void *)spr_handler), 0, 0);
    SYS1(kEnableDmac, 8);
    qword(CHAIN + 0x200, 0x11, 0x22, 0x33, 0x44);
    qword(CHAIN + 0x210, 0x55, 0x66, 0x77, 0x88);
    TO_SPR(0x10) = CHAIN + 0x200;
    TO_SPR(0x20) = 2;
    TO_SPR(0x80) = 0x100;
    TO_SPR(0) = 0x101;
    FROM_SPR(0x10) = 0x00190100;
    FROM_SPR(0x20) = 2;
    FROM_SPR(0x80) = 0x100;
    FROM_SPR(0) = 0x100;
    for (int spin = 0; spin < 100000 && RESULT(0) == 0; ++spin) {
    }
    SYS0(kExit);
    return 0;
}
