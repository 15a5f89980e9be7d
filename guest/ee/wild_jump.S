# A wild jump into zeroed EE RAM: the zero words run as NOPs, with no control transfer for millions
# of instructions.
        .section .text.start, "ax"
        .set noreorder
        .globl _start
_start:
        lui     $12, 0x0100
        jr      $12
        nop
