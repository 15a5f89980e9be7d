/* The IOP benchmark loop: a0 rounds of ALU work, a load and a store and a taken branch;
   returns a checksum. 12 instructions per round. */
        .set noreorder
        .text
        .globl iop_main
iop_main:
        lui     $8, 0x0005          # scratch word at 0x50000
        move    $2, $0
        li      $9, 0x1234
1:      addu    $2, $2, $9
        sll     $10, $2, 3
        xor     $2, $2, $10
        lw      $11, 0($8)
        srl     $12, $2, 5
        addu    $11, $11, $12
        sw      $11, 0($8)
        andi    $13, $2, 0xFF
        or      $9, $9, $13
        addiu   $4, $4, -1
        bgtz    $4, 1b
        subu    $2, $2, $11
        jr      $31
        nop
