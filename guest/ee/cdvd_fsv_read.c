/* Reads a disc file through the CD/DVD file server: searches for \DATA\FILE.BIN with the 292-byte
   request, then reads its sectors into 0x00200000 with N command 1. Results at 0x00190000: search
   answer, first sector, size, N1 answer, the answer of a search for a missing file, 0xD0E at the end. */
#include "sif_client.h"

#define RESULT(n) GUEST_WORD(0x00190000 + 4 * (n))
#define FILE_DATA 0x00200000u

static struct sif_client search_server, read_server;
static u32 search_request[73] __attribute__((aligned(16)));
static u32 read_request[4] __attribute__((aligned(16)));
static u32 answer[4] __attribute__((aligned(16)));

static u32 search(const char *path) {
    char *name = (char *)search_request + 16;
    for (u32 i = 0; i < 73; ++i) search_request[i] = 0;
    for (u32 i = 0; path[i] != 0; ++i) name[i] = path[i];
    sif_call(&search_server, 0, 0, search_request, 292, answer, 4);
    return answer[0];
}

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    sif_init();
    sif_bind(&search_server, 0x80000597u, 0);
    sif_bind(&read_server, 0x80000595u, 0);

    RESULT(0) = search("\\DATA\\FILE.BIN;1");
    RESULT(1) = search_request[0];
    RESULT(2) = search_request[1];
    read_request[0] = search_request[0];
    read_request[1] = (search_request[1] + 2047) / 2048;
    read_request[2] = FILE_DATA;
    answer[0] = 0xFFFFFFFFu;
    sif_call(&read_server, 1, 0, read_request, 16, answer, 4);
    RESULT(3) = answer[0];
    RESULT(4) = search("\\MISSING.BIN;1");
    RESULT(31) = 0xD0E;
    for (;;) SYS0(kSleepThread);
    return 0;
}
