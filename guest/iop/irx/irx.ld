/* IRX modules: linked at 0 with their relocations kept (ld -q), the module information in a segment
   of its own after the loaded image. The module's name comes from its .iopmod.name section. */
ENTRY(_start)
PHDRS {
  image PT_LOAD;
  iopmod 0x70000080;
}
SECTIONS {
  . = 0;
  .text : { *(.text .text.*) } :image
  .rodata : { *(.rodata .rodata.*) } :image
  .data : { *(.data .data.* .sdata .sdata.*) } :image
  _gp = ALIGN(16) + 0x7FF0;
  .bss : { *(.sbss .sbss.* .bss .bss.* COMMON) } :image
  .iopmod (INFO) : {
    LONG(0xFFFFFFFF) LONG(_start) LONG(_gp)
    LONG(SIZEOF(.text) + SIZEOF(.rodata)) LONG(SIZEOF(.data)) LONG(SIZEOF(.bss))
    SHORT(0x0101) KEEP(*(.iopmod.name)) BYTE(0)
  } :iopmod
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.comment) *(.pdr) *(.gnu.attributes) *(.note*) *(.mdebug*) }
}
