# Enters at 0x00100000, where the build's table has no translated code.
        .section .text.start, "ax"
        .set noreorder
        .globl _start
_start:
        addiu   $12, $zero, 0x1010
        jr      $12
        nop
