/* Reads the disc as a game's modules do: files through ioman's descriptors, sectors through cdvdman with
   a wait in sceCdSync, and a module loaded from the disc. Sums stand for the bytes read. */
#include "irx.h"

/* A single pass through _start prints the result of one disc operation after another. File reads
   and sector reads fill the same buffer, so each sum must be taken before the next read. */
IRX_NAME("discio");
IRX_IMPORTS_BEGIN("sysmem");
IRX_STUB(Kprintf, 14);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("ioman");
IRX_STUB(io_open, 4);
IRX_STUB(io_close, 5);
IRX_STUB(io_read, 6);
IRX_STUB(io_write, 7);
IRX_STUB(io_lseek, 8);
IRX_STUB(io_getstat, 16);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("cdvdman");
IRX_STUB(sceCdRead, 6);
IRX_STUB(sceCdSearchFile, 10);
IRX_STUB(sceCdSync, 11);
IRX_STUB(sceCdStatus, 28);
IRX_IMPORTS_END();
IRX_IMPORTS_BEGIN("modload");
IRX_STUB(LoadStartModule, 7);
IRX_IMPORTS_END();

int io_open(const char* path, int flags);
int io_close(int fd);
int io_read(int fd, void* buffer, int length);
int io_write(int fd, const void* buffer, int length);
int io_lseek(int fd, int offset, int base);
int io_getstat(const char* path, void* stat);

/* The library fills this record by position, so field order and sizes must stay as they are, 32
   bytes in total. */
struct CdFile {
    unsigned lsn, size;
    char name[16];
    unsigned char date[8];
};
int sceCdRead(unsigned lsn, unsigned sectors, void* buffer, void* mode);
int sceCdSearchFile(struct CdFile* file, const char* path);
int sceCdSync(int mode);
int sceCdStatus(void);
int LoadStartModule(const char* path, int arg_length, const char* args, int* result);

static unsigned char buffer[4096];

/* Multiplying by 31 at each step makes the result depend on byte order: 1, 2 gives 33 but 2, 1
   gives 63. A zero or negative length gives 0. */
static unsigned sum(const unsigned char* p, int n) {
    unsigned s = 0;
    for (int i = 0; i < n; ++i) s = s * 31 + p[i];
    return s;
}

int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    const int fd = io_open("cdrom0:\\DATA\\FILE.BIN;1", 1);
    int n = io_read(fd, buffer, 10);
    Kprintf("open %d read %d sum %x\n", fd, n, sum(buffer, n));
    /* Starting at 2040, the ten-byte read takes 8 bytes from the first 2048-byte sector and 2 from
       the next. */
    Kprintf("seek %d\n", io_lseek(fd, 2040, 0));
    n = io_read(fd, buffer, 10);
    Kprintf("read %d sum %x\n", n, sum(buffer, n));
    const int end = io_lseek(fd, 100, 2);
    Kprintf("end %d, read %d\n", end, io_read(fd, buffer, 10));
    /* The first result is stored before printing because C does not fix the order in which
       arguments are evaluated. */
    const int closed = io_close(fd);
    Kprintf("close %d %d\n", closed, io_close(fd));
    Kprintf("missing %d\n", io_open("cdrom0:\\NONE.BIN;1", 1));

    unsigned stat[10];
    int found = io_getstat("cdrom0:\\DATA\\FILE.BIN;1", stat);
    Kprintf("stat %d mode %x size %d\n", found, stat[0], stat[2]);
    found = io_getstat("cdrom0:\\DATA", stat);
    Kprintf("stat %d mode %x\n", found, stat[0]);

    struct CdFile file;
    found = sceCdSearchFile(&file, "\\DATA\\FILE.BIN;1");
    Kprintf("search %d %s size %d\n", found, file.name, file.size);
    /* Skips the file's first sector and reads the next two, which fill the 4096-byte buffer
       exactly. The read only starts here, so the buffer must not be summed until sceCdSync(0) has
       returned. */
    const int started = sceCdRead(file.lsn + 1, 2, buffer, 0);
    Kprintf("cd read %d status %d\n", started, sceCdStatus());
    const int synced = sceCdSync(0);
    Kprintf("sync %d status %d sum %x\n", synced, sceCdStatus(), sum(buffer, 4096));

    /* 99 is a marker that shows whether the call stored the module's own return value. */
    int result = 99;
    const int id = LoadStartModule("cdrom0:\\MODULES\\HELLO.IRX;1", 0, 0, &result);
    Kprintf("module %d result %d\n", id > 0, result);
    io_write(1, "done\n", 5);
    return 1;
}
