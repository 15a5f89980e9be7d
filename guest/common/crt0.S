# C start-up for EE guest programs: a stack below 2 MiB, then main(argc, argv) with the kernel's
# a0/a1, then the idle address, where a thread that returns ends up.
        .section .text.start, "ax"
        .set noreorder
        .globl _start
_start:
        lui     $sp, 0x0020
        jal     main
        addiu   $sp, $sp, -16
        li      $t0, 0x1010
        jr      $t0
        nop
