/* The outside model for the IOP interpreter: a static Linux o32 program for qemu-mipsel. It reads
   blocks from standard input and runs each natively at the address the interpreter runs it at:
     header word n (0 ends), n code words for 0x00180000, 34 words r0-r31 HI LO, 1024 data words
     for 0x001C0000;
   and writes back the 34 register words and the data area after each block. The block returns
   through k0 to the epilogue here; k0, k1 and sp belong to the runner. */
        .set noreorder
        .set noat
        .text
        .globl __start
__start:
next_block:
        la      $16, header
        jal     read_full
        li      $17, 4
        lw      $18, header
        beqz    $18, finish
        nop
        lui     $16, 0x0018
        jal     read_full
        sll     $17, $18, 2
        /* The way back: lui k0, %hi(epilogue); ori k0, k0, %lo(epilogue); jr k0; nop. */
        lui     $8, 0x0018
        sll     $9, $18, 2
        addu    $8, $8, $9
        la      $10, epilogue
        srl     $11, $10, 16
        lui     $12, 0x3C1A
        or      $11, $11, $12
        sw      $11, 0($8)
        andi    $11, $10, 0xFFFF
        lui     $12, 0x375A
        or      $11, $11, $12
        sw      $11, 4($8)
        lui     $11, 0x0340
        ori     $11, $11, 0x0008
        sw      $11, 8($8)
        sw      $0, 12($8)
        lui     $16, 0x001D
        jal     read_full
        li      $17, 136
        lui     $16, 0x001C
        jal     read_full
        li      $17, 4096
        jal     run_block
        nop
        li      $4, 1
        lui     $5, 0x001D
        li      $6, 136
        jal     write_full
        nop
        li      $4, 1
        lui     $5, 0x001C
        li      $6, 4096
        jal     write_full
        nop
        b       next_block
        nop
finish:
        li      $4, 0
        li      $2, 4001            # exit
        syscall
        nop

/* read_full: s1 bytes from standard input to s0; exits on end of input. */
read_full:
        move    $20, $31
1:      blez    $17, 2f
        nop
        li      $4, 0
        move    $5, $16
        move    $6, $17
        li      $2, 4003            # read
        syscall
        bnez    $7, finish
        nop
        blez    $2, finish
        nop
        addu    $16, $16, $2
        b       1b
        subu    $17, $17, $2
2:      jr      $20
        nop

/* write_full: a2 bytes from a1 to file a0. */
write_full:
        move    $20, $31
        move    $16, $5
        move    $17, $6
1:      blez    $17, 2f
        nop
        li      $4, 1
        move    $5, $16
        move    $6, $17
        li      $2, 4004            # write
        syscall
        bnez    $7, finish
        nop
        addu    $16, $16, $2
        b       1b
        subu    $17, $17, $2
2:      jr      $20
        nop

run_block:
        la      $26, saved
        sw      $29, 0($26)
        sw      $31, 4($26)
        sw      $16, 8($26)
        sw      $17, 12($26)
        sw      $18, 16($26)
        sw      $19, 20($26)
        sw      $20, 24($26)
        sw      $21, 28($26)
        sw      $22, 32($26)
        sw      $23, 36($26)
        sw      $28, 40($26)
        sw      $30, 44($26)
        lui     $27, 0x001D
        lw      $26, 128($27)
        mthi    $26
        lw      $26, 132($27)
        mtlo    $26
        lw      $1, 4($27)
        lw      $2, 8($27)
        lw      $3, 12($27)
        lw      $4, 16($27)
        lw      $5, 20($27)
        lw      $6, 24($27)
        lw      $7, 28($27)
        lw      $8, 32($27)
        lw      $9, 36($27)
        lw      $10, 40($27)
        lw      $11, 44($27)
        lw      $12, 48($27)
        lw      $13, 52($27)
        lw      $14, 56($27)
        lw      $15, 60($27)
        lw      $16, 64($27)
        lw      $17, 68($27)
        lw      $18, 72($27)
        lw      $19, 76($27)
        lw      $20, 80($27)
        lw      $21, 84($27)
        lw      $22, 88($27)
        lw      $23, 92($27)
        lw      $24, 96($27)
        lw      $25, 100($27)
        lw      $28, 112($27)
        lw      $30, 120($27)
        lw      $31, 124($27)
        lui     $26, 0x0018
        jr      $26
        nop
epilogue:
        lui     $27, 0x001D
        sw      $1, 4($27)
        sw      $2, 8($27)
        sw      $3, 12($27)
        sw      $4, 16($27)
        sw      $5, 20($27)
        sw      $6, 24($27)
        sw      $7, 28($27)
        sw      $8, 32($27)
        sw      $9, 36($27)
        sw      $10, 40($27)
        sw      $11, 44($27)
        sw      $12, 48($27)
        sw      $13, 52($27)
        sw      $14, 56($27)
        sw      $15, 60($27)
        sw      $16, 64($27)
        sw      $17, 68($27)
        sw      $18, 72($27)
        sw      $19, 76($27)
        sw      $20, 80($27)
        sw      $21, 84($27)
        sw      $22, 88($27)
        sw      $23, 92($27)
        sw      $24, 96($27)
        sw      $25, 100($27)
        sw      $28, 112($27)
        sw      $30, 120($27)
        sw      $31, 124($27)
        mfhi    $26
        sw      $26, 128($27)
        mflo    $26
        sw      $26, 132($27)
        la      $26, saved
        lw      $29, 0($26)
        lw      $31, 4($26)
        lw      $16, 8($26)
        lw      $17, 12($26)
        lw      $18, 16($26)
        lw      $19, 20($26)
        lw      $20, 24($26)
        lw      $21, 28($26)
        lw      $22, 32($26)
        lw      $23, 36($26)
        lw      $28, 40($26)
        lw      $30, 44($26)
        jr      $31
        nop

        .data
        .align  2
header: .word   0
saved:  .space  64
