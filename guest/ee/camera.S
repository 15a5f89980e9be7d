# guest-base: 0x001C9000
# The game's projection set-up in miniature: a0 names the main camera, f13 carries the horizontal scale
# and the view width word holds the 4:3 value when the block at 0x001C9420 runs, where translated code
# calls the camera hook. The block stores f13 at 0x00180000 and the program goes idle at 0x1010.
# Its translation is the hand-written unit in src/translated/, so the code below must not move.
# Temporaries are numbered: the o32 and n32 ABIs name registers 8-15 differently.
        .section .text.start, "ax"
        .set noreorder
        .globl _start
_start:                                 # 0x001C9000
        lui     $4, 0x005E
        ori     $4, $4, 0x2950
        lui     $8, 0x3FC0              # 1.5
        mtc1    $8, $f13
        lui     $9, 0xC3D5
        ori     $9, $9, 0x5555          # -426.66666
        lui     $10, 0x0037
        sw      $9, -0x7364($10)        # 0x00368C9C
        j       projection
        nop
        .org    0x420
projection:                             # 0x001C9420
        lui     $11, 0x0018
        swc1    $f13, 0($11)
        addiu   $12, $zero, 0x1010
        jr      $12
        nop
