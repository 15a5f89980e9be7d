# Ten million computed jumps: each jr goes through a register other than r31, so in interpreted code
# every one goes back through the dispatcher. The count ends up at 0x00180000.
        .set noreorder
        .section .text.start, "ax"
        .globl _start
_start:
        lui     $8, 0x0098
        ori     $8, $8, 0x9680  # 10,000,000
        li      $10, 0
        la      $9, 1f
loop:
        jr      $9
        addiu   $10, $10, 1
1:      addiu   $8, $8, -1
        bne     $8, $0, loop
        nop
        lui     $11, 0x0018
        sw      $10, 0($11)
        li      $8, 0x1010      # the idle address
        jr      $8
        nop
