/* Start-up for the Linux n32 build of a guest test (the outside model under qemu): runs guest_test
   with the results area in a0, then writes the area it filled (up to the end pointer it returns in
   v0) to standard output. n32 system calls are numbered 6000 + n. */
        .set noreorder
        .text
        .globl __start
__start:
        la      $4, results
        jal     guest_test
        nop
        la      $5, results
        subu    $6, $2, $5
        li      $4, 1
        li      $2, 6001        # write
        syscall
        li      $4, 0
        li      $2, 6058        # exit
        syscall
        nop

        .bss
        .align  4
        .globl  results
results:
        .space  0x4000
