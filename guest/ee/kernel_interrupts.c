/* Interrupt handlers and alarms: vertical-blank start and end counted into memory, the handler's
   own stack and return address, an alarm's arguments, a released alarm that never runs, and a
   GsSetCrt that picks NTSC frame timing. The main thread sleeps while the frames go by. */
#include "kernel.h"

#define VBLANK_STARTS GUEST_WORD(0x00190000)
#define VBLANK_ENDS GUEST_WORD(0x00190004)
#define HANDLER_SP GUEST_WORD(0x00190008)
#define HANDLER_RA GUEST_WORD(0x0019000C)
#define ALARM_A0 GUEST_WORD(0x00190010)
#define ALARM_A1 GUEST_WORD(0x00190014)
#define ALARM_A2 GUEST_WORD(0x00190018)
#define ALARM_CALLS GUEST_WORD(0x0019001C)
#define RELEASED_CALLS GUEST_WORD(0x00190020)
#define ALARM_SET_AT GUEST_WORD(0x00190024)
#define ALARM_ID GUEST_WORD(0x00190028)

/* The first thing the handler does: keep sp and ra as the kernel passed them. */
__asm__(".set push\n.set noreorder\n"
        ".globl vblank_start_handler\n"
        "vblank_start_handler:\n"
        "  lui $8, 0x0019\n"
        "  sw $29, 8($8)\n"
        "  j vblank_start_count\n"
        "  sw $31, 12($8)\n"
        ".set pop\n");
int vblank_start_handler(int cause);

int vblank_start_count(int cause) {
    (void)cause;
    VBLANK_STARTS = VBLANK_STARTS + 1;
    return 0;
}

static int vblank_end_handler(int cause) {
    (void)cause;
    VBLANK_ENDS = VBLANK_ENDS + 1;
    return 0;
}

static void alarm_handler(u32 id, u32 scan_line, u32 arg) {
    ALARM_A0 = id;
    ALARM_A1 = scan_line;
    ALARM_A2 = arg;
    ALARM_CALLS = ALARM_CALLS + 1;
}

static void released_handler(u32 id, u32 scan_line, u32 arg) {
    (void)id;
    (void)scan_line;
    (void)arg;
    RELEASED_CALLS = RELEASED_CALLS + 1;
}

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    SYS3(kGsSetCrt, 1, 2, 1);
    SYS4(kAddIntcHandler, 2, addr((void *)vblank_start_handler), -1, 0);
    SYS4(kAddIntcHandler, 3, addr((void *)vblank_end_handler), -1, 0);
    SYS1(kEnableIntc, 2);
    SYS1(kEnableIntc, 3);
    ALARM_SET_AT = cop0_count();
    ALARM_ID = SYS3(kSetAlarm, 100, addr((void *)alarm_handler), 0x55);
    int released = SYS3(kSetAlarm, 50, addr((void *)released_handler), 0);
    SYS1(kReleaseAlarm, released);
    for (;;) SYS0(kSleepThread);
    return 0;
}
