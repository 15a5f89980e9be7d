# guest-base: 0x00400000
# Interpreter benchmark: multimedia operations, 2 million iterations of 8 of them and a 3-instruction
# loop step.
        .section .text.start, "ax"
        .set noreorder
        .globl _start
_start:
        lui     $8, 0x001E
        ori     $8, $8, 0x8480
        lui     $9, 0x1234
        ori     $9, $9, 0x5678
        pcpyld  $9, $9, $9
loop:
        paddw   $10, $10, $9
        psubsh  $11, $11, $9
        pmaxh   $12, $12, $10
        pextlw  $13, $10, $11
        pmulth  $14, $10, $11
        qfsrv   $15, $10, $11
        pand    $12, $12, $9
        pcpyld  $13, $13, $12
        addiu   $8, $8, -1
        bne     $8, $zero, loop
        nop
        jr      $ra
        nop
