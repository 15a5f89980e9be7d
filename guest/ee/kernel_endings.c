/* Ways a thread or a handler can end badly, chosen by the first argument: a thread that ends itself
   (ExitDeleteThread, ExitThread, DeleteThread of its own id) must never run on into the Exit after it,
   and a handler that never returns (an alarm or vertical-blank handler that jumps to itself, an
   alarm handler in zeroed RAM) must still let the run end at its frame limit. */
#include "kernel.h"

/* A handler that never returns. */
__asm__(".set push\n.set noreorder\n"
        ".globl spin_handler\n"
        "spin_handler:\n"
        "  b spin_handler\n"
        "  nop\n"
        ".set pop\n");
void spin_handler(void);

static int same(const char *a, const char *b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

int main(int argc, char **argv) {
    const char *how = argc > 1 ? argv[1] : "";
    note(1);
    if (same(how, "exit-delete")) {
        SYS0(kExitDeleteThread);
    } else if (same(how, "exit")) {
        SYS0(kExitThread);
    } else if (same(how, "delete-self")) {
        SYS1(kDeleteThread, SYS0(kGetThreadId));
    } else if (same(how, "alarm")) {
        SYS3(kSetAlarm, 1, addr((void *)spin_handler), 0);
        SYS0(kSleepThread);
    } else if (same(how, "alarm-zeroed")) {
        /* Zeroed RAM: a run of NOPs that never returns. */
        SYS3(kSetAlarm, 1, 0x00200000, 0);
        SYS0(kSleepThread);
    } else if (same(how, "interrupt")) {
        SYS4(kAddIntcHandler, 2, addr((void *)spin_handler), -1, 0);
        SYS1(kEnableIntc, 2);
        SYS0(kSleepThread);
    }
    /* Reached only by a thread that should have ended. */
    note(0xBAD);
    SYS0(kExit);
    return 0;
}
