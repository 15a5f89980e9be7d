# A host-to-local transfer of five 24-bit pixels through the GIF FIFO, then a local-to-host transfer
# of the same pixels read as 32-bit ones through the VIF1 FIFO, stored at 0x00190000 for the peek.
        .set noreorder
        .set noat
        .section .text.start, "ax"
        .globl _start
_start:
        la      $17, packets
        li      $19, 0xB0006000         # GIF FIFO
        li      $20, 12
1:      lq      $8, 0($17)
        sq      $8, 0($19)
        addiu   $17, $17, 16
        addiu   $20, $20, -1
        bne     $20, $0, 1b
        nop
        li      $19, 0xB0005000         # VIF1 FIFO: local-to-host data
        li      $18, 0x00190000
        lq      $8, 0($19)
        sq      $8, 0($18)
        lq      $8, 0($19)
        sq      $8, 16($18)
        li      $3, 4                   # Exit
        move    $4, $0
        syscall
        nop
never:  b       never
        nop

        .section .data
        .align  4
packets:
        .dword  0x1000000000008004, 0xE         # PACKED A+D, NLOOP 4, EOP
        .dword  0x0101000000000000, 0x50        # BITBLTBUF: DBP 0, DBW 1, DPSM PSMCT24
        .dword  0, 0x51                         # TRXPOS
        .dword  0x0000000100000005, 0x52        # TRXREG: 5 x 1
        .dword  0, 0x53                         # TRXDIR: host to local
        .dword  0x0800000000008001, 0           # IMAGE, NLOOP 1, EOP
        .dword  0x0807060504030201, 0xFF0F0E0D0C0B0A09  # 15 bytes of pixels; the last byte is past the end
        .dword  0x1000000000008004, 0xE
        .dword  0x0000000000010000, 0x50        # BITBLTBUF: SBP 0, SBW 1, SPSM PSMCT32
        .dword  0, 0x51
        .dword  0x0000000100000005, 0x52
        .dword  1, 0x53                         # TRXDIR: local to host
