# Three GS packets stored to the GIF FIFO (PACKED with A+D, REGLIST, IMAGE), with GIF_STAT read after
# GIF_MODE is set (0x00190000) and after a GIF_CTRL reset (0x00190004).
        .set noreorder
        .set noat
        .section .text.start, "ax"
        .globl _start
_start:
        li      $16, 0xB0003000         # GIF registers
        li      $18, 0x00190000
        li      $8, 1
        sw      $8, 0x10($16)           # GIF_MODE bit 0
        lw      $9, 0x20($16)           # GIF_STAT
        sw      $9, 0($18)
        la      $17, packets
        li      $19, 0xB0006000         # GIF FIFO
        li      $20, 7
1:      lq      $8, 0($17)
        sq      $8, 0($19)
        addiu   $17, $17, 16
        addiu   $20, $20, -1
        bne     $20, $0, 1b
        nop
        li      $8, 1
        sw      $8, 0($16)              # GIF_CTRL: reset
        lw      $9, 0x20($16)
        sw      $9, 4($18)
        li      $3, 4                   # Exit
        move    $4, $0
        syscall
        nop
never:  b       never
        nop

        .section .data
        .align  4
packets:
        .dword  0x1000000000008001, 0xE         # PACKED, NLOOP 1, NREG 1 (A+D), EOP
        .dword  0, 0x3F                         # TEXFLUSH
        .dword  0x2400000000008001, 0x21        # REGLIST, NLOOP 1, NREG 2 (RGBAQ, ST), EOP
        .dword  0x80808080, 0
        .dword  0x0800000000008002, 0           # IMAGE, NLOOP 2, EOP
        .dword  1, 2
        .dword  3, 4
