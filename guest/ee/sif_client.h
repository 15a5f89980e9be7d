/* The EE end of SIF RPC for guest programs: initialise the link, bind to a server, call it, and wait for
   the answers, through the kernel's SIF syscalls and the channel-5 interrupt that each packet from the
   IOP raises. One packet arrives per armed receive buffer; the channel-5 handler reads it and re-arms. */
#pragma once
#include "kernel.h"

enum {
    kAddDmacHandler = 18, kEnableDmac = 22, kSifDmaStat = 118, kSifSetDma = 119, kiSifSetDChain = -120
};

#define SIF_IOP_COMMANDS 0x1E000u
#define SIF_CMD_SET_SREG 0x80000001u
#define SIF_CMD_INIT 0x80000002u
#define SIF_CMD_END 0x80000008u
#define SIF_CMD_BIND 0x80000009u
#define SIF_CMD_CALL 0x8000000Au
#define SIF_NO_WAIT 1u

struct sif_client {
    u32 server; /* the handle of the bind answer; 0 while unbound or when no server answered */
    u32 buffer; /* where the call data goes on the IOP */
    u32 second_buffer;
    volatile u32 busy;
};

static volatile u32 sif_receive[32] __attribute__((aligned(64)));
static volatile u32 sif_packet[16] __attribute__((aligned(16)));
static volatile u32 sif_list[8] __attribute__((aligned(16)));
static volatile u32 sif_sreg[32];
static volatile u32 sif_packets_seen;
static volatile u32 sif_init_answered;
static u32 sif_rpc_id;
static int sif_sema;

/* The channel-5 handler: one packet from the IOP sits in the receive buffer. */
static int sif_dmac_handler(int channel, u32 arg) {
    (void)channel;
    (void)arg;
    const u32 id = sif_receive[2];
    sif_packets_seen = sif_packets_seen + 1;
    if (id == SIF_CMD_SET_SREG) {
        sif_sreg[sif_receive[4] & 31] = sif_receive[5];
        sif_init_answered = 1;
    } else if (id == SIF_CMD_END) {
        struct sif_client *client = (struct sif_client *)(unsigned long)sif_receive[7];
        if (sif_receive[8] == SIF_CMD_BIND) {
            client->server = sif_receive[9];
            client->buffer = sif_receive[10];
            client->second_buffer = sif_receive[11];
        }
        client->busy = 0;
    }
    sif_receive[2] = 0;
    SYS0(kiSifSetDChain);
    SYS1(kiSignalSema, sif_sema);
    return 0;
}

/* Sends a command packet, after the extra data when there is some, and waits for the transfer. */
static void sif_send(u32 size, u32 extra, u32 extra_destination, u32 extra_size) {
    u32 n = 0;
    if (extra_size != 0) {
        sif_list[0] = extra;
        sif_list[1] = extra_destination;
        sif_list[2] = extra_size;
        sif_list[3] = 0;
        n = 1;
    }
    sif_list[4 * n] = addr(sif_packet);
    sif_list[4 * n + 1] = SIF_IOP_COMMANDS;
    sif_list[4 * n + 2] = size;
    sif_list[4 * n + 3] = 0;
    const int transfer = SYS2(kSifSetDma, addr(sif_list), n + 1);
    while (SYS1(kSifDmaStat, transfer) >= 0) {
    }
}

static void sif_wait(struct sif_client *client) {
    while (client->busy) SYS1(kWaitSema, sif_sema);
}

/* Names the receive buffer, then asks for the IOP's answer of software register 0; once per program,
   however many parts of it start the link. */
static void sif_init(void) {
    static int started;
    if (started) return;
    started = 1;
    sif_sema = create_sema(0, 0x7FFFFFFF);
    SYS4(kAddDmacHandler, 5, addr((void *)sif_dmac_handler), 0, 0);
    SYS1(kEnableDmac, 5);
    const u32 init[5] = {0x14, 0, SIF_CMD_INIT, 0, addr(sif_receive)};
    for (int i = 0; i < 5; ++i) sif_packet[i] = init[i];
    sif_send(0x14, 0, 0, 0);
    sif_packet[3] = 1;
    sif_send(0x14, 0, 0, 0);
    while (!sif_init_answered) SYS1(kWaitSema, sif_sema);
}

static void sif_bind(struct sif_client *client, u32 server_id, u32 mode) {
    client->server = 0;
    client->busy = 1;
    const u32 bind[9] = {0x24, 0, SIF_CMD_BIND, 0, 0, addr(sif_packet), ++sif_rpc_id, addr(client), server_id};
    for (int i = 0; i < 9; ++i) sif_packet[i] = bind[i];
    sif_send(0x24, 0, 0, 0);
    if (!(mode & SIF_NO_WAIT)) sif_wait(client);
}

static void sif_call(struct sif_client *client, u32 function, u32 mode, const void *send, u32 send_size,
                     void *receive, u32 receive_size) {
    client->busy = 1;
    const u32 call[14] = {0x38, 0, SIF_CMD_CALL, 0, 0, addr(sif_packet), ++sif_rpc_id, addr(client),
                          function, send_size, addr(receive), receive_size, mode, client->server};
    for (int i = 0; i < 14; ++i) sif_packet[i] = call[i];
    sif_send(0x38, addr(send), client->buffer, send_size);
    if (!(mode & SIF_NO_WAIT)) sif_wait(client);
}

/* An IRX image carried in EE memory to IOP memory the heap server gives, then LOADFILE's load from
   memory; the module's id, or a negative error. The link must be started. */
__attribute__((unused)) static int sif_load_module_image(const void *image, u32 size) {
    static struct sif_client heap, loadfile;
    static u32 block[64] __attribute__((aligned(16)));
    static u32 answer[8] __attribute__((aligned(16)));
    const u32 rounded = (size + 15) & ~15u;
    sif_bind(&heap, 0x80000003u, 0);
    block[0] = rounded;
    sif_call(&heap, 1, 0, block, 16, answer, 4);
    const u32 iop_address = answer[0];
    sif_list[0] = addr(image);
    sif_list[1] = iop_address;
    sif_list[2] = rounded;
    sif_list[3] = 0;
    const int transfer = SYS2(kSifSetDma, addr(sif_list), 1);
    while (SYS1(kSifDmaStat, transfer) >= 0) {
    }
    sif_bind(&loadfile, 0x80000006u, 0);
    for (int i = 0; i < 64; ++i) block[i] = 0;
    block[0] = iop_address;
    sif_call(&loadfile, 6, 0, block, 256, answer, 8);
    return (int)answer[0];
}
