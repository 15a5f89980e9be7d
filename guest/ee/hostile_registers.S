# Ends the run with every general register holding a hostile value (the stack pointer 0xFFFFFFFC) and
# with four more threads, never run, whose saved stack pointers are hostile too: the end-of-run dump
# reads stacks from these values and must stay inside EE RAM.
        .set noreorder
        .set noat
        .section .text.start, "ax"
        .globl _start
_start:
        la      $16, params
        li      $17, 4
1:      move    $4, $16
        li      $3, 32          # CreateThread
        syscall
        nop
        move    $4, $2
        move    $5, $0
        li      $3, 34          # StartThread: priority 10 never runs ahead of the boot thread's 0
        syscall
        nop
        addiu   $16, $16, 36
        addiu   $17, $17, -1
        bne     $17, $0, 1b
        nop
        li      $1, 0xFFFFFFFC
        li      $2, 0x7FFFFFFF
        li      $3, 4           # Exit
        li      $4, 0x80000000
        li      $5, 0
        li      $6, 0xFFFFFFFC
        li      $7, 0x7FFFFFFF
        li      $8, 0x80000000
        li      $9, 0
        li      $10, 0xFFFFFFFC
        li      $11, 0x7FFFFFFF
        li      $12, 0x80000000
        li      $13, 0
        li      $14, 0xFFFFFFFC
        li      $15, 0x7FFFFFFF
        li      $16, 0x80000000
        li      $17, 0
        li      $18, 0xFFFFFFFC
        li      $19, 0x7FFFFFFF
        li      $20, 0x80000000
        li      $21, 0
        li      $22, 0xFFFFFFFC
        li      $23, 0x7FFFFFFF
        li      $24, 0x80000000
        li      $25, 0
        li      $26, 0xFFFFFFFC
        li      $27, 0x7FFFFFFF
        li      $28, 0x80000000
        li      $29, 0xFFFFFFFC
        li      $30, 0x7FFFFFFF
        li      $31, 0x80000000
        syscall
        nop
never:  b       never
        nop

# CreateThread blocks: entry +4, stack +8, size +12, gp +16, priority +20; the start-up sp is
# stack + size - 0x2A0, so a size of 0x2A0 makes the stack address the saved sp.
        .section .data
        .align  2
params:
        .word   0, never, 0xFFFFFFFF, 0x2A0, 0, 10, 0, 0, 0
        .word   0, never, 0x7FFFFFFF, 0x2A0, 0, 10, 0, 0, 0
        .word   0, never, 0x80000000, 0x2A0, 0, 10, 0, 0, 0
        .word   0, never, 0,          0x2A0, 0, 10, 0, 0, 0
