# linux-model: n32
# Base integer, 64-bit, HI/LO, branch and load/store checks, each result stored as a doubleword from
# 0x00180000 up. The same source is built for Linux n32 and run under qemu as the outside model, so
# it keeps to what the R4000 and the R5900 share and to defined behaviour (no overflow traps, no
# division by zero, no alignment faults).
        .set noreorder

        .macro OUT reg
        sd      \reg, 0($4)
        addiu   $4, $4, 8
        .endm
        # Only the low word: the two CPUs differ in what a partial LWR leaves in bits 32-63.
        .macro OUTW reg
        sw      \reg, 0($4)
        sw      $0, 4($4)
        addiu   $4, $4, 8
        .endm

#ifndef LINUX_MODEL
        .section .text.start, "ax"
        .globl _start
_start:
        lui     $4, 0x0018
        jal     guest_test
        nop
        li      $8, 0x1010      # the idle address, as the C start-up goes
        jr      $8
        nop
#endif

        .text
        .globl guest_test
guest_test:
        move    $16, $31

        # 32-bit arithmetic: results are sign-extended.
        li      $8, 0x7FFFFFFF
        li      $9, 1
        addu    $10, $8, $9
        OUT     $10
        li      $11, -3
        add     $10, $9, $11
        OUT     $10
        subu    $10, $0, $9
        OUT     $10
        sub     $10, $11, $9
        OUT     $10
        addiu   $10, $8, 1
        OUT     $10
        addi    $10, $9, -0x8000
        OUT     $10
        li      $12, 0x80000000
        addiu   $10, $12, -1
        OUT     $10

        # Logic on all 64 bits; immediates zero-extended; lui sign-extends.
        dli     $12, 0xF0F0F0F00F0F0F0F
        dli     $13, 0x123456789ABCDEF0
        and     $10, $12, $13
        OUT     $10
        or      $10, $12, $13
        OUT     $10
        xor     $10, $12, $13
        OUT     $10
        nor     $10, $12, $13
        OUT     $10
        andi    $10, $12, 0xFFFF
        OUT     $10
        ori     $10, $12, 0x8001
        OUT     $10
        xori    $10, $13, 0xFFFF
        OUT     $10
        lui     $10, 0x8000
        OUT     $10
        lui     $10, 0x7FFF
        OUT     $10

        # Comparisons on 64 bits, signed and unsigned; sltiu sign-extends its immediate.
        slt     $10, $12, $13
        OUT     $10
        sltu    $10, $12, $13
        OUT     $10
        slti    $10, $11, -2
        OUT     $10
        slti    $10, $11, -4
        OUT     $10
        sltiu   $10, $11, -1
        OUT     $10
        sltiu   $10, $9, 2
        OUT     $10
        dli     $14, 0x100000000
        sltu    $10, $8, $14
        OUT     $10

        # 32-bit shifts, by sa and by a register (amount AND 31).
        li      $14, 0x87654321
        sll     $10, $14, 0
        OUT     $10
        sll     $10, $14, 4
        OUT     $10
        sll     $10, $9, 31
        OUT     $10
        srl     $10, $14, 0
        OUT     $10
        srl     $10, $14, 1
        OUT     $10
        srl     $10, $14, 31
        OUT     $10
        sra     $10, $14, 4
        OUT     $10
        sra     $10, $14, 31
        OUT     $10
        li      $15, 33
        sllv    $10, $14, $15
        OUT     $10
        srlv    $10, $14, $15
        OUT     $10
        srav    $10, $14, $15
        OUT     $10
        srav    $10, $14, $0
        OUT     $10

        # 64-bit arithmetic and shifts.
        dli     $14, 0x7FFFFFFFFFFFFFFF
        daddu   $10, $14, $9
        OUT     $10
        dsubu   $10, $0, $9
        OUT     $10
        daddiu  $10, $13, -1
        OUT     $10
        daddiu  $10, $8, 1
        OUT     $10
        dadd    $10, $12, $13
        OUT     $10
        dsub    $10, $13, $12
        OUT     $10
        dsll    $10, $13, 4
        OUT     $10
        dsrl    $10, $12, 4
        OUT     $10
        dsra    $10, $12, 4
        OUT     $10
        dsll32  $10, $13, 4
        OUT     $10
        dsrl32  $10, $12, 0
        OUT     $10
        dsra32  $10, $12, 31
        OUT     $10
        li      $15, 65
        dsllv   $10, $13, $15
        OUT     $10
        dsrlv   $10, $12, $15
        OUT     $10
        dsrav   $10, $12, $15
        OUT     $10
        li      $15, 63
        dsrav   $10, $12, $15
        OUT     $10

        # HI and LO.
        li      $14, -5
        li      $15, 0x40000003
        mult    $14, $15
        mflo    $10
        OUT     $10
        mfhi    $10
        OUT     $10
        multu   $14, $15
        mflo    $10
        OUT     $10
        mfhi    $10
        OUT     $10
        li      $14, -7
        li      $15, 2
        div     $0, $14, $15
        mflo    $10
        OUT     $10
        mfhi    $10
        OUT     $10
        divu    $0, $14, $15
        mflo    $10
        OUT     $10
        mfhi    $10
        OUT     $10
        li      $14, 0x80000000
        li      $15, -1
        div     $0, $14, $15    # the one overflowing quotient
        mflo    $10
        OUT     $10
        mfhi    $10
        OUT     $10
        mthi    $12
        mtlo    $13
        nop
        nop
        mfhi    $10
        OUT     $10
        mflo    $10
        OUT     $10

        # Branches: bit 0 from the delay slot, bit 1 from the fall-through path, bit 2 at the target.
        dli     $14, 0x8000000000000000   # negative on 64 bits, low word zero
        dli     $15, 0x0000000100000000   # positive, low word zero

        .macro BR op, a, b=
        li      $9, 0
        .ifb    \b
        \op     \a, 1f
        .else
        \op     \a, \b, 1f
        .endif
        ori     $9, $9, 1
        ori     $9, $9, 2
1:      ori     $9, $9, 4
        OUT     $9
        .endm

        BR      beq, $14, $14
        BR      beq, $15, $0
        BR      bne, $15, $0
        BR      bne, $12, $12
        BR      blez, $14
        BR      blez, $0
        BR      blez, $15
        BR      bgtz, $15
        BR      bgtz, $0
        BR      bltz, $14
        BR      bltz, $15
        BR      bgez, $0
        BR      bgez, $14
        BR      beql, $14, $14
        BR      beql, $15, $0
        BR      bnel, $15, $0
        BR      bnel, $0, $0
        BR      blezl, $0
        BR      blezl, $15
        BR      bgtzl, $15
        BR      bgtzl, $14
        BR      bltzl, $14
        BR      bltzl, $0
        BR      bgezl, $15
        BR      bgezl, $14

        # Linking branches: the link is pc + 8 whether taken or not; shown relative to a label.
        .macro LINK op, a
        li      $9, 0
        li      $31, 0
        \op     \a, 1f
        ori     $9, $9, 1
2:      ori     $9, $9, 2
1:      ori     $9, $9, 4
        OUT     $9
        la      $10, 2b
        dsubu   $10, $31, $10
        OUT     $10
        .endm

        LINK    bltzal, $14
        LINK    bltzal, $15
        LINK    bgezal, $15
        LINK    bgezal, $14
        LINK    bltzall, $14
        LINK    bltzall, $15
        LINK    bgezall, $0
        LINK    bgezall, $14

        # Jumps: j, jal, jr and jalr with their slots.
        li      $9, 0
        j       1f
        ori     $9, $9, 1
        ori     $9, $9, 2
1:      la      $24, 2f
        jal     3f
        ori     $9, $9, 4
2:      ori     $9, $9, 8
        la      $25, 4f
        jalr    $15, $25
        ori     $9, $9, 16
        b       5f
        nop
3:      dsubu   $10, $31, $24     # the link of jal: pc + 8, that is label 2
        OUT     $10
        jr      $31
        ori     $9, $9, 32
4:      la      $10, 2b
        dsubu   $10, $15, $10
        OUT     $10
        jr      $15
        ori     $9, $9, 64
5:      OUT     $9

        # A backward loop: the sum of 1..100 and its trip count.
        li      $10, 0
        li      $11, 0
        li      $12, 100
6:      addu    $10, $10, $12
        addiu   $12, $12, -1
        bne     $12, $0, 6b
        addiu   $11, $11, 1
        OUT     $10
        OUT     $11

        # Loads of every width, signed and unsigned.
        la      $24, data
        lb      $10, 0($24)
        OUT     $10
        lbu     $10, 0($24)
        OUT     $10
        lb      $10, 3($24)
        OUT     $10
        lh      $10, 0($24)
        OUT     $10
        lhu     $10, 2($24)
        OUT     $10
        lh      $10, 6($24)
        OUT     $10
        lw      $10, 0($24)
        OUT     $10
        lw      $10, 4($24)
        OUT     $10
        lwu     $10, 0($24)
        OUT     $10
        ld      $10, 0($24)
        OUT     $10
        ld      $10, 8($24)
        OUT     $10
        lw      $10, -4($24)    # a negative offset
        OUT     $10

        # Unaligned loads for every offset: pairs as compilers use them, and single halves that merge
        # into a register.
        dli     $13, 0x0123456789ABCDEF
        .irp    k, 0, 1, 2, 3, 4, 5, 6, 7
        ldr     $10, \k($24)
        ldl     $10, \k+7($24)
        OUT     $10
        lwr     $10, \k($24)
        lwl     $10, \k+3($24)
        OUT     $10
        move    $10, $13
        ldl     $10, \k($24)
        OUT     $10
        move    $10, $13
        ldr     $10, \k($24)
        OUT     $10
        move    $10, $13
        lwl     $10, \k($24)
        OUT     $10
        move    $10, $13
        lwr     $10, \k($24)
        OUTW    $10
        .endr

        # Stores of every width into a background pattern, aligned and unaligned.
        dli     $12, 0x1122334455667788
        dli     $13, 0xA5A5A5A5A5A5A5A5
        .macro STORE op, k
        sd      $13, 0($4)
        sd      $13, 8($4)
        \op     $12, \k($4)
        addiu   $4, $4, 16
        .endm
        STORE   sb, 0
        STORE   sb, 5
        STORE   sh, 2
        STORE   sh, 6
        STORE   sw, 4
        STORE   sw, 8
        STORE   sd, 8
        .irp    k, 0, 1, 2, 3, 4, 5, 6, 7
        STORE   swl, \k
        STORE   swr, \k
        STORE   sdl, \k
        STORE   sdr, \k
        .endr
        # A store then a load back of the same bytes.
        sw      $12, 0($4)
        lw      $10, 0($4)
        addiu   $4, $4, 8
        OUT     $10

        move    $2, $4
        move    $31, $16
        jr      $31
        nop

        .data
        .align  3
        .word   0x0BADF00D, 0xCAFEBABE
data:
        .byte   0x80, 0x91, 0x22, 0xF3, 0x44, 0x55, 0x66, 0x97
        .byte   0x08, 0x19, 0x2A, 0x3B, 0x4C, 0x5D, 0x6E, 0xFF
        .byte   0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87
