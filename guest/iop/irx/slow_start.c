/* A module whose start routine waits 20 ms of IOP time before it returns 0x100 times its argument count,
   so a loader that answers before the routine has ended shows. */
#include "irx.h"

IRX_NAME("slow_start");
IRX_IMPORTS_BEGIN("thbase");
IRX_STUB(DelayThread, 33);
IRX_IMPORTS_END();

int DelayThread(unsigned usec);

int _start(int argc, char** argv) {
    (void)argv;
    DelayThread(20000);
    return 0x100 * argc;
}
