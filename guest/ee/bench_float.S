# guest-base: 0x00400000
# Interpreter benchmark: single-precision adds and multiplies, 10 million iterations of 7 instructions.
        .section .text.start, "ax"
        .set noreorder
        .globl _start
_start:
        lui     $8, 0x0098
        ori     $8, $8, 0x9680
        lui     $9, 0x3F80              # 1.0
        mtc1    $9, $f1
        lui     $9, 0x3F00              # 0.5
        mtc1    $9, $f2
        mtc1    $zero, $f0
loop:
        add.s   $f0, $f0, $f1
        mul.s   $f3, $f0, $f2
        sub.s   $f0, $f3, $f2
        add.s   $f4, $f4, $f3
        addiu   $8, $8, -1
        bne     $8, $zero, loop
        nop
        jr      $ra
        nop
