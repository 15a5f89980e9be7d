/* The console's file services from the EE: LOADFILE's version, two modules loaded from the disc (one
   whose start routine waits before it returns, one that serves RPC 0x5EED, which is then called), and a
   disc file read through FILEIO. Results at 0x00190000 (see the end-to-end test); the file's bytes from
   offset 100 on are read to 0x00180000. */
#include "sif_client.h"

#define RESULT(n) GUEST_WORD(0x00190000 + 4 * (n))
#define FILE_DATA 0x00180000u

static struct sif_client loadfile, fileio, module;
static u32 block[256] __attribute__((aligned(16)));
static u32 answer[16] __attribute__((aligned(16)));
static u32 stat_record[10] __attribute__((aligned(16)));
static u32 send_words[4] __attribute__((aligned(16))) = {10, 20, 30, 40};

static void text_at(void *to, const char *text) {
    char *p = to;
    while ((*p++ = *text++) != 0) {
    }
}

static void clear_block(void) {
    for (int i = 0; i < 256; ++i) block[i] = 0;
    for (int i = 0; i < 16; ++i) answer[i] = 0;
}

/* Load by path; results at n (id, start result, EE cycles taken). The argument length claims 1000 bytes
   and strings "x" fill the block past its 252 argument bytes: only those 126 strings are the module's. */
static void load(const char *path, u32 n) {
    clear_block();
    block[0] = 1000;
    text_at((char *)block + 8, path);
    for (int at = 260; at < 1024; at += 2) text_at((char *)block + at, "x");
    const u32 before = cop0_count();
    sif_call(&loadfile, 0, 0, block, 512, answer, 8);
    RESULT(n + 2) = cop0_count() - before;
    RESULT(n) = answer[0];
    RESULT(n + 1) = answer[1];
}

/* One synchronous FILEIO call; its answer word. */
static u32 file_call(u32 function, u32 w0, u32 w1, u32 w2, const char *path) {
    clear_block();
    block[0] = w0;
    block[1] = w1;
    block[2] = w2;
    if (path) text_at((char *)block + 4, path);
    sif_call(&fileio, function, 0, block, 512, answer, 4);
    return answer[0];
}

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    sif_init();
    sif_bind(&loadfile, 0x80000006, 0);
    sif_call(&loadfile, 255, 0, block, 0, answer, 4);
    RESULT(0) = answer[0];

    load("cdrom0:\\SLOW.IRX;1", 1);
    load("cdrom0:\\RPC.IRX;1", 4);
    load("cdrom0:\\NONE.IRX;1", 7);

    sif_bind(&module, 0x5EED, 0);
    sif_call(&module, 1, 0, send_words, 16, answer, 12);
    RESULT(10) = answer[0];
    RESULT(11) = answer[2];

    sif_bind(&fileio, 0x80000001, 0);
    const u32 fd = file_call(0, 1, 0, 0, "cdrom0:\\DATA\\FILE.BIN;1");
    RESULT(12) = fd;
    RESULT(13) = file_call(4, fd, 100, 0, 0);
    /* A count far past the file reads what the file holds from the position on. */
    RESULT(14) = file_call(2, fd, FILE_DATA, 0xFFFFFFF0u, 0);
    RESULT(15) = file_call(4, fd, 0, 2, 0);
    RESULT(16) = file_call(12, addr(stat_record), 0, 0, "cdrom0:\\DATA\\FILE.BIN;1");
    RESULT(17) = stat_record[0];
    RESULT(18) = stat_record[2];
    RESULT(19) = file_call(1, fd, 0, 0, 0);
    RESULT(20) = file_call(0, 1, 0, 0, "cdrom0:\\DATA\\MISSING.BIN;1");
    RESULT(21) = file_call(12, addr(stat_record), 0, 0, "cdrom0:\\DATA");
    RESULT(22) = stat_record[0];
    RESULT(31) = 0xD0E;
    for (;;) SYS0(kSleepThread);
    return 0;
}
