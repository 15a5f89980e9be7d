/* SIF RPC from the EE: binds to a native server (0xBEEF) and to the guest server of the rpc_server IOP
   module (0x5EED), calls each in both wait modes, then binds to a server nobody provides. Results at
   0x00190000: see the end-to-end test. */
#include "sif_client.h"

#define RESULT(n) GUEST_WORD(0x00190000 + 4 * (n))

static struct sif_client native, guest, absent;
static u32 send_words[8] __attribute__((aligned(16))) = {1, 2, 3, 4, 5, 6, 7, 8};
static u32 answer[4][4] __attribute__((aligned(16)));

static void keep(u32 at, const u32 *words, u32 count) {
    for (u32 i = 0; i < count; ++i) RESULT(at + i) = words[i];
}

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    sif_init();
    RESULT(0) = sif_sreg[0];

    sif_bind(&native, 0xBEEF, 0);
    RESULT(1) = native.server;
    RESULT(2) = native.buffer;
    RESULT(3) = native.second_buffer;
    sif_call(&native, 3, 0, send_words, 16, answer[0], 16);
    keep(4, answer[0], 4);
    sif_call(&native, 5, SIF_NO_WAIT, send_words, 16, answer[1], 16);
    RESULT(8) = native.busy;
    sif_wait(&native);
    keep(9, answer[1], 4);

    /* The module registers its server from its own thread: the bind may wait for it. */
    sif_bind(&guest, 0x5EED, 0);
    RESULT(13) = guest.server;
    sif_call(&guest, 1, 0, send_words, 32, answer[2], 12);
    keep(14, answer[2], 3);
    sif_call(&guest, 1, SIF_NO_WAIT, send_words, 8, answer[3], 12);
    sif_wait(&guest);
    keep(18, answer[3], 3);

    RESULT(24) = cop0_count();
    sif_bind(&absent, 0x0BAD, 0);
    RESULT(25) = cop0_count();
    RESULT(21) = absent.server;
    RESULT(22) = absent.busy;
    RESULT(23) = sif_packets_seen;
    RESULT(31) = 0xD0E;
    for (;;) SYS0(kSleepThread);
    return 0;
}
