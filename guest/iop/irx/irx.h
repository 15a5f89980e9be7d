/* Module name, import tables and export tables of the IRX fixtures. */
#pragma once

#define IRX_NAME(text) __asm__(".section .iopmod.name,\"\"\n.ascii \"" text "\"\n.previous\n")

/* An import table: magic, link word, version, the name in 8 bytes, then 8-byte stubs, 0 0 at its end. */
#define IRX_IMPORTS_BEGIN(lib) \
    __asm__(".text\n.set push\n.set noreorder\n.balign 4\n1: .word 0x41E00000, 0, 0x101\n.ascii \"" lib "\"\n.org 1b + 20\n")
#define IRX_STUB(fn, number) \
    __asm__(".text\n.globl " #fn "\n.type " #fn ",@function\n" #fn ": jr $ra\naddiu $0, $0, " #number "\n")
#define IRX_IMPORTS_END() __asm__(".text\n.word 0, 0\n.set pop\n")

/* The thread and semaphore parameter blocks of the IOP kernel's thbase and thsemap. */
struct ThreadParam {
    unsigned attr, option;
    void (*entry)(void*);
    unsigned stack_size, priority;
};
struct SemaParam {
    unsigned attr, option;
    int initial, max;
};

int Kprintf(const char* format, ...);
int printf(const char* format, ...);
int RegisterLibraryEntries(void* table);
