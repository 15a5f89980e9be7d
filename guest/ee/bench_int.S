# guest-base: 0x00400000
# Interpreter benchmark: an integer loop of 7 instructions, 10 million times, then back to the caller.
        .section .text.start, "ax"
        .set noreorder
        .globl _start
_start:
        lui     $8, 0x0098
        ori     $8, $8, 0x9680          # 10,000,000
        addiu   $9, $zero, 0
loop:
        addu    $9, $9, $8
        xor     $10, $9, $8
        sll     $11, $10, 3
        subu    $9, $9, $11
        addiu   $8, $8, -1
        bne     $8, $zero, loop
        nop
        jr      $ra
        nop
