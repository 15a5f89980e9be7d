/* A guest RPC server as a game's module runs one: a thread registers server 0x5EED on its own queue and
   serves it in sceSifRpcLoop. Function 1 answers the sum and count of the words it was sent, function 2
   answers nothing. */
#include "irx.h"

IRX_NAME("rpc_server");
IRX_IMPORTS_BEGIN("thbase");
IRX_STUB(CreateThread, 4);
IRX_STUB(StartThread, 6);
IRX_STUB(GetThreadId, 20);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("sifcmd");
IRX_STUB(sceSifInitRpc, 14);
IRX_STUB(sceSifRegisterRpc, 17);
IRX_STUB(sceSifSetRpcQueue, 19);
IRX_STUB(sceSifRpcLoop, 22);
IRX_IMPORTS_END();

/* Only the words the SIF touches are named; the rest is the guest's own. */
struct ServerData {
    unsigned id, function, buffer, rest[16];
};
struct QueueData {
    unsigned words[8];
};

int CreateThread(struct ThreadParam* param);
int StartThread(int id, void* arg);
int GetThreadId(void);
void sceSifInitRpc(int mode);
int sceSifRegisterRpc(struct ServerData* sd, unsigned id, void* (*function)(int, void*, int), void* buffer,
                      void* cfunction, void* cbuffer, struct QueueData* qd);
int sceSifSetRpcQueue(struct QueueData* qd, int thread);
void sceSifRpcLoop(struct QueueData* qd);

static struct ServerData server;
static struct QueueData queue;
static unsigned receive[64] __attribute__((aligned(16)));
static unsigned answer[4];

static void* serve(int function, void* data, int size) {
    if (function != 1) return 0;
    const unsigned* words = data;
    unsigned sum = 0;
    for (int i = 0; i < size / 4; ++i) sum += words[i];
    answer[0] = sum;
    answer[1] = (unsigned)size;
    answer[2] = 0x5EED0000u | (unsigned)function;
    return answer;
}

static void loop(void* arg) {
    (void)arg;
    sceSifInitRpc(0);
    sceSifSetRpcQueue(&queue, GetThreadId());
    sceSifRegisterRpc(&server, 0x5EED, serve, receive, 0, 0, &queue);
    sceSifRpcLoop(&queue);
}

int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    struct ThreadParam p = {0x2000000, 0, loop, 0x800, 40};
    StartThread(CreateThread(&p), 0);
    return 0;
}
