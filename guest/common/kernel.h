/* EE kernel calls for guest programs: the call number in v1, arguments in a0-a3, the result in v0. */
#pragma once
#include "guest.h"

/* Wraps the EE's syscall instruction so guest programs can reach the kernel without a library. The
   SYS macros fill unused arguments with zero and pass through here, and the thread and semaphore
   helpers first fill a static parameter block, then hand over its address. The log and counter
   helpers at the end make no kernel call. */
static inline int ee_syscall(int number, u32 a0, u32 a1, u32 a2, u32 a3) {
    register int v1 __asm__("$3") = number;
    register u32 r4 __asm__("$4") = a0;
    register u32 r5 __asm__("$5") = a1;
    register u32 r6 __asm__("$6") = a2;
    register u32 r7 __asm__("$7") = a3;
    register int v0 __asm__("$2");
    /* The memory clobber makes the compiler finish pending stores before the trap, so a parameter
       block is complete when the kernel reads it. */
    __asm__ volatile("syscall" : "=r"(v0) : "r"(v1), "r"(r4), "r"(r5), "r"(r6), "r"(r7) : "memory");
    return v0;
}

#define SYS0(n) ee_syscall((n), 0, 0, 0, 0)
#define SYS1(n, a) ee_syscall((n), (u32)(a), 0, 0, 0)
#define SYS2(n, a, b) ee_syscall((n), (u32)(a), (u32)(b), 0, 0)
#define SYS3(n, a, b, c) ee_syscall((n), (u32)(a), (u32)(b), (u32)(c), 0)
#define SYS4(n, a, b, c, d) ee_syscall((n), (u32)(a), (u32)(b), (u32)(c), (u32)(d))

/* The ki calls are the forms for interrupt handlers. */
enum {
    kGsSetCrt = 2, kExit = 4, kAddIntcHandler = 16, kRemoveIntcHandler = 17, kEnableIntc = 20, kDisableIntc = 21,
    kSetAlarm = 24, kReleaseAlarm = 25, kCreateThread = 32, kDeleteThread = 33, kStartThread = 34,
    kExitThread = 35, kExitDeleteThread = 36, kTerminateThread = 37, kChangeThreadPriority = 41, kRotateThreadReadyQueue = 43,
    kGetThreadId = 47, kReferThreadStatus = 48, kSleepThread = 50, kWakeupThread = 51, kiWakeupThread = 52,
    kSuspendThread = 55, kResumeThread = 57, kCreateSema = 64, kDeleteSema = 65, kSignalSema = 66,
    kiSignalSema = 67, kWaitSema = 68, kPollSema = 69, kiPollSema = 70, kReferSemaStatus = 71
};

static inline u32 addr(const volatile void *p) { return (u32)(unsigned long)p; }

/* CreateThread's parameter block: entry +4, stack +8, size +12, gp +16, priority +20. */
static inline int create_thread(void (*entry)(u32), void *stack, u32 size, int priority) {
    /* Being static, the words not set here stay zero. */
    static volatile u32 param[9];
    param[1] = addr((void *)entry);
    param[2] = addr(stack);
    param[3] = size;
    param[4] = 0;
    param[5] = (u32)priority;
    return SYS1(kCreateThread, addr(param));
}

/* CreateSema's parameter block: max count +4, initial count +8. */
static inline int create_sema(int initial, int max) {
    static volatile u32 param[6];
    /* The block holds max first, the reverse of the arguments: create_sema(0, 1) stores 1, then 0,
       and the first wait blocks until a signal. */
    param[1] = (u32)max;
    param[2] = (u32)initial;
    return SYS1(kCreateSema, addr(param));
}

/* A result log at 0x00180000: one word per event, the count at 0x0017FFFC. */
#define LOG_COUNT GUEST_WORD(0x0017FFFC)
static inline void note(u32 value) {
    u32 n = LOG_COUNT;
    /* With a count of 2 the value goes to 0x00180008, and the count becomes 3 only afterwards. */
    GUEST_WORD(0x00180000 + 4 * n) = value;
    LOG_COUNT = n + 1;
}

/* Count wraps at 32 bits, so compare two readings by unsigned subtraction. */
static inline u32 cop0_count(void) {
    u32 v;
    __asm__ volatile("mfc0 %0, $9" : "=r"(v));
    return v;
}
