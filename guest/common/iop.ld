/* IOP guest programs: one loadable segment from 0x00040000, entry iop_main (called as a function). */
ENTRY(iop_main)
PHDRS { text PT_LOAD FLAGS(7); }
SECTIONS {
  . = 0x00040000;
  .text : { *(.text.start) *(.text*) } :text
  .rodata : { *(.rodata*) } :text
  .data : { *(.data*) *(.sdata*) } :text
  .bss : { *(.bss*) *(.sbss*) *(COMMON) } :text
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.note*) *(.comment) *(.pdr) *(.gnu.attributes)
                *(.interp) *(.dynamic) *(.hash) *(.dynsym) *(.dynstr) *(.eh_frame*) }
}
