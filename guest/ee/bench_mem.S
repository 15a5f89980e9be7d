# guest-base: 0x00400000
# Interpreter benchmark: loads and stores over a 4 KiB buffer, 10 million iterations of 7 instructions.
        .section .text.start, "ax"
        .set noreorder
        .globl _start
_start:
        lui     $8, 0x0098
        ori     $8, $8, 0x9680
        lui     $12, 0x0050             # buffer at 0x00500000
loop:
        andi    $13, $8, 0x0FFC
        addu    $13, $13, $12
        lw      $9, 0($13)
        addiu   $9, $9, 1
        sw      $9, 0($13)
        addiu   $8, $8, -1
        bne     $8, $zero, loop
        nop
        jr      $ra
        nop
