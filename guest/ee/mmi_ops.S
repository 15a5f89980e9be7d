# The multimedia instructions, one group after another: each result quadword stored from 0x00180000
# up, checked against tables of the lane rules (tests/e2e/vu0_mmi_test.cpp).
        .set noreorder

        # rd = op rs, rt, then store rd
        .macro OUT reg
        sq      \reg, 0($4)
        addiu   $4, $4, 16
        .endm
        .macro OP3 op
        \op     $10, $8, $9
        OUT     $10
        .endm
        .macro HILO
        pmflo   $10
        OUT     $10
        pmfhi   $10
        OUT     $10
        .endm

        .section .text.start, "ax"
        .globl _start
_start:
        lui     $4, 0x0018
        la      $2, operands
        lq      $8, 0($2)               # S
        lq      $9, 16($2)              # T
        lq      $12, 32($2)             # V
        lq      $13, 48($2)             # W
        li      $11, -1

        # Arithmetic: saturating and wrapping lanes.
        OP3     paddsw
        OP3     paddh
        OP3     psubb
        OP3     paddub
        OP3     psubsh
        OP3     psubuw
        OP3     padsbh
        # Compare, maximum, minimum, absolute value.
        OP3     pcgtw
        OP3     pceqb
        OP3     pmaxh
        OP3     pminw
        pabsh   $10, $8
        OUT     $10
        pabsw   $10, $12
        OUT     $10
        # Logic.
        OP3     pnor
        OP3     pxor
        # Shifts and the leading-bit count.
        psrah   $10, $9, 17
        OUT     $10
        psraw   $10, $8, 4
        OUT     $10
        psllvw  $10, $9, $8
        OUT     $10
        por     $10, $9, $0
        plzcw   $10, $12
        OUT     $10
        # Pack and extend.
        OP3     ppach
        OP3     pextlb
        pext5   $10, $13
        OUT     $10
        ppac5   $10, $10
        OUT     $10
        OP3     pcpyud
        prevh   $10, $8
        OUT     $10
        pexcw   $10, $8
        OUT     $10

        # Pipeline 1 multiply and multiply-add, leaving pipeline 0 alone.
        pmthi   $0
        pmtlo   $0
        mult1   $10, $8, $9
        madd1   $10, $8, $9
        OUT     $10
        HILO
        # Divisions by zero and INT32_MIN / -1 in both pipelines.
        div     $0, $12, $0
        div1    $0, $12, $11
        HILO
        # Parallel word multiply, divide and halfword divide.
        pmultw  $10, $12, $9
        OUT     $10
        HILO
        pdivw   $8, $9
        HILO
        pdivbw  $8, $12
        HILO
        pdivbw  $12, $11
        HILO
        # Halfword multiplies and the horizontal multiply-add.
        pmulth  $10, $8, $9
        OUT     $10
        HILO
        phmadh  $10, $8, $9
        OUT     $10
        HILO
        # HI and LO word pairs.
        lq      $14, 64($2)
        lq      $15, 80($2)
        pmthi   $14
        pmtlo   $15
        pmfhl.slw $10
        OUT     $10
        pmfhl.sh $10
        OUT     $10
        pmthl.lw $8
        HILO

        # The funnel shift by SA.
        mtsab   $0, 4
        OP3     qfsrv
        mtsah   $0, 1
        OP3     qfsrv
        mfsa    $10
        sd      $10, 0($4)
        sd      $0, 8($4)
        addiu   $4, $4, 16
        mtsa    $0
        OP3     qfsrv

        li      $8, 0x1010              # the idle address
        jr      $8
        nop

        .section .rodata
        .align  4
operands:
        .word   0x7FFFFFFF, 0x80007FFF, 0x7F80FF01, 0x00000005      # S
        .word   0x00000001, 0xFFFF0001, 0x01807F02, 0xFFFFFFFB      # T
        .word   0x80000000, 0x00000000, 0xFFFFFFFF, 0x00008000      # V
        .word   0x0000FFFF, 0x00008000, 0x0000001F, 0x12347C00      # W
        .word   0x00000001, 0x00000000, 0xFFFFFFFF, 0xFFFF7FFF      # HI
        .word   0x00000000, 0x00012345, 0x7FFFFFFF, 0xFFFF0000      # LO
