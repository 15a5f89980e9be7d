/* The pad and card driver of the end-to-end tests, working the SIO2 the way a game's pad and memory card
   modules do. A thread puts pad 0 in analog mode, then reads both pads every vertical blank: port 0
   by DMA channels 11 and 12, port 1 through the byte FIFOs. Each read goes to the EE buffer that RPC
   server 0x5AD0's function 1 names, by SIF DMA. Functions 2 and 3 save and load one page of the card
   in slot 1; the same thread runs them, between two pad reads, so no two transfers interleave. */
#include "irx.h"

IRX_NAME("pad_card");
IRX_IMPORTS_BEGIN("thbase");
IRX_STUB(CreateThread, 4);
IRX_STUB(StartThread, 6);
IRX_STUB(GetThreadId, 20);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("thsemap");
IRX_STUB(CreateSema, 4);
IRX_STUB(SignalSema, 6);
IRX_STUB(WaitSema, 8);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("vblank");
IRX_STUB(WaitVblankStart, 4);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("sifman");
IRX_STUB(sceSifSetDma, 7);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("sifcmd");
IRX_STUB(sceSifInitRpc, 14);
IRX_STUB(sceSifRegisterRpc, 17);
IRX_STUB(sceSifSetRpcQueue, 19);
IRX_STUB(sceSifRpcLoop, 22);
IRX_IMPORTS_END();

struct ServerData {
    unsigned id, function, buffer, rest[16];
};
struct QueueData {
    unsigned words[8];
};
struct SifTransfer {
    void* source;
    unsigned destination;
    unsigned size;
    unsigned attributes;
};

int CreateThread(struct ThreadParam* param);
int StartThread(int id, void* arg);
int GetThreadId(void);
int CreateSema(struct SemaParam* param);
int SignalSema(int id);
int WaitSema(int id);
int WaitVblankStart(void);
unsigned sceSifSetDma(struct SifTransfer* list, int count);
void sceSifInitRpc(int mode);
int sceSifRegisterRpc(struct ServerData* sd, unsigned id, void* (*function)(int, void*, int), void* buffer,
                      void* cfunction, void* cbuffer, struct QueueData* qd);
int sceSifSetRpcQueue(struct QueueData* qd, int thread);
void sceSifRpcLoop(struct QueueData* qd);

#define REG(a) (*(volatile unsigned*)(a))
#define SIO2_DESCRIPTOR(n) REG(0xBF808200 + 4 * (n))
#define SIO2_CONTROL_A(k) REG(0xBF808240 + 8 * (k))
#define SIO2_CONTROL_B(k) REG(0xBF808244 + 8 * (k))
#define SIO2_FIFO_IN REG(0xBF808260)
#define SIO2_FIFO_OUT REG(0xBF808264)
#define SIO2_CONTROL REG(0xBF808268)
#define SIO2_STATUS REG(0xBF80826C)
#define DMA_MADR(ch) REG(0xBF801500 + 16 * ((ch) - 7))
#define DMA_BCR(ch) REG(0xBF801504 + 16 * ((ch) - 7))
#define DMA_CHCR(ch) REG(0xBF801508 + 16 * ((ch) - 7))

/* DMA reads and writes memory behind the compiler's back. */
#define MEMORY_BARRIER() __asm__ volatile("" ::: "memory")

static unsigned descriptor(unsigned port, unsigned in, unsigned out) { return port | in << 8 | out << 18; }

/* One transfer of n command bytes through the FIFOs; its reply of r bytes lands in reply. */
static void fifo_transfer(unsigned port, const unsigned char* cmd, unsigned n, unsigned char* reply, unsigned r) {
    SIO2_CONTROL = 0x0C;
    SIO2_DESCRIPTOR(0) = descriptor(port, n, r);
    SIO2_DESCRIPTOR(1) = 0;
    for (unsigned i = 0; i < n; ++i) SIO2_FIFO_IN = cmd[i];
    SIO2_CONTROL = 0x01;
    for (unsigned i = 0; i < r; ++i) reply[i] = (unsigned char)SIO2_FIFO_OUT;
}

/* What the EE sees of each read: the reads so far, the pressed buttons of port 0, its four axes, its
   mode byte, port 1's mode byte (0xFF while nothing answers), the SIO2 status after port 1, and the
   buttons of the last 128 reads by read number (read n at history[(n - 1) % 128]). */
struct PadRecord {
    unsigned reads, buttons, axes, mode, port1, status, pad[2];
    unsigned short history[128];
};

static struct PadRecord record __attribute__((aligned(16)));
static unsigned ee_record;
static unsigned char command[32] __attribute__((aligned(16)));
static unsigned char reply[32] __attribute__((aligned(16)));

static void analog_mode(void) {
    static const unsigned char enter[5] = {0x01, 0x43, 0x00, 0x01, 0x00};
    static const unsigned char mode[9] = {0x01, 0x44, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00};
    static const unsigned char motors[9] = {0x01, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    static const unsigned char leave[9] = {0x01, 0x43, 0x00, 0x00, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    unsigned char r[9];
    fifo_transfer(0, enter, 5, r, 5);
    fifo_transfer(0, mode, 9, r, 9);
    fifo_transfer(0, motors, 9, r, 9);
    fifo_transfer(0, leave, 9, r, 9);
}

/* Port 0 by DMA, as one block each way. */
static void read_pads(void) {
    SIO2_CONTROL = 0x0C;
    SIO2_CONTROL_B(0) = 0x000C0000;
    SIO2_DESCRIPTOR(0) = descriptor(0, 9, 9);
    for (unsigned i = 0; i < 9; ++i) command[i] = 0;
    command[0] = 0x01;
    command[1] = 0x42;
    for (unsigned i = 0; i < 12; ++i) reply[i] = 0xEE;
    MEMORY_BARRIER();
    DMA_MADR(11) = (unsigned)command;
    DMA_BCR(11) = 1u << 16 | 3;
    DMA_CHCR(11) = 1u << 24 | 1;
    DMA_MADR(12) = (unsigned)reply;
    DMA_BCR(12) = 1u << 16 | 3;
    DMA_CHCR(12) = 1u << 24;
    SIO2_CONTROL = 0x01;
    MEMORY_BARRIER();
    record.buttons = (unsigned)(unsigned short)~(reply[3] | reply[4] << 8);
    record.axes = reply[5] | reply[6] << 8 | reply[7] << 16 | (unsigned)reply[8] << 24;
    record.mode = reply[1];
    static const unsigned char read1[5] = {0x01, 0x42, 0x00, 0x00, 0x00};
    unsigned char r[5];
    fifo_transfer(1, read1, 5, r, 5);
    record.port1 = r[1];
    record.status = SIO2_STATUS;
    record.history[record.reads % 128] = (unsigned short)record.buttons;
    record.reads = record.reads + 1;
}

/* A card request of the EE, carried out by the pad thread. */
static volatile int request;  /* 0 none, 2 save, 3 load */
static unsigned request_page;
static unsigned char card_data[16];
static unsigned card_result;
static int done_sema;

static void card_command(const unsigned char* cmd, unsigned n, unsigned char* out, unsigned r) {
    fifo_transfer(2, cmd, n, out, r);
}

static void set_page(unsigned char which, unsigned page) {
    unsigned char cmd[9] = {0x81, which, page, page >> 8, page >> 16, page >> 24, 0, 0, 0};
    unsigned char r[9];
    card_command(cmd, 9, r, 9);
}

/* Erase the page's block, then write the 16 bytes to the page: 1 when every acknowledgement came. */
static unsigned card_save(void) {
    unsigned char cmd[32];
    unsigned char r[32];
    set_page(0x21, request_page);
    cmd[0] = 0x81;
    cmd[1] = 0x82;
    cmd[2] = cmd[3] = 0;
    card_command(cmd, 4, r, 4);
    unsigned ok = r[2] == 0x2B && r[3] == 0x55;
    set_page(0x22, request_page);
    cmd[1] = 0x42;
    cmd[2] = 16;
    for (unsigned i = 0; i < 16; ++i) cmd[3 + i] = card_data[i];
    cmd[19] = cmd[20] = 0;
    card_command(cmd, 21, r, 21);
    return ok && r[19] == 0x2B && r[20] == 0x55;
}

/* Read the page's first 16 bytes: 1 when the checksum matches. */
static unsigned card_load(void) {
    unsigned char cmd[32];
    unsigned char r[32];
    set_page(0x23, request_page);
    for (unsigned i = 0; i < 22; ++i) cmd[i] = 0;
    cmd[0] = 0x81;
    cmd[1] = 0x43;
    cmd[2] = 16;
    card_command(cmd, 22, r, 22);
    unsigned char sum = 0;
    for (unsigned i = 0; i < 16; ++i) {
        card_data[i] = r[4 + i];
        sum ^= r[4 + i];
    }
    return r[3] == 0x2B && r[20] == sum && r[21] == 0x55;
}

static void pad_thread(void* arg) {
    (void)arg;
    analog_mode();
    for (;;) {
        WaitVblankStart();
        read_pads();
        if (ee_record != 0) {
            struct SifTransfer t = {&record, ee_record, sizeof record, 0};
            MEMORY_BARRIER();
            sceSifSetDma(&t, 1);
        }
        if (request != 0) {
            card_result = request == 2 ? card_save() : card_load();
            request = 0;
            SignalSema(done_sema);
        }
    }
}

static struct ServerData server;
static struct QueueData queue;
static unsigned receive[16] __attribute__((aligned(16)));
static unsigned answer[8] __attribute__((aligned(16)));

static void* serve(int function, void* data, int size) {
    (void)size;
    const unsigned* words = data;
    if (function == 1) {
        ee_record = words[0];
        answer[0] = 1;
        return answer;
    }
    if (function == 2 || function == 3) {
        request_page = words[0];
        const unsigned char* bytes = (const unsigned char*)(words + 1);
        for (unsigned i = 0; i < 16; ++i) card_data[i] = bytes[i];
        request = function;
        WaitSema(done_sema);
        answer[0] = card_result;
        unsigned char* out = (unsigned char*)(answer + 1);
        for (unsigned i = 0; i < 16; ++i) out[i] = card_data[i];
        return answer;
    }
    return 0;
}

static void rpc_thread(void* arg) {
    (void)arg;
    sceSifInitRpc(0);
    sceSifSetRpcQueue(&queue, GetThreadId());
    sceSifRegisterRpc(&server, 0x5AD0, serve, receive, 0, 0, &queue);
    sceSifRpcLoop(&queue);
}

int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    struct SemaParam s = {0, 0, 0, 1};
    done_sema = CreateSema(&s);
    struct ThreadParam pad = {0x2000000, 0, pad_thread, 0x800, 30};
    StartThread(CreateThread(&pad), 0);
    struct ThreadParam rpc = {0x2000000, 0, rpc_thread, 0x800, 40};
    StartThread(CreateThread(&rpc), 0);
    return 0;
}
