/* The C library of the IOP as one module sees it: strings, memory blocks, character classes, number
   conversion, sprintf and vsprintf, setjmp and longjmp. Every result goes to the console. */
#include <stdarg.h>

#include "irx.h"

/* Five test groups run in a fixed order from _start, passing small fixed inputs to the sysclib
   imports and printing the return values or the memory they left. The groups share the static
   arrays buffer and text, so each one refills what it reads, usually with strcpy, before the call
   under test. The last group also depends on a static counter that must survive two jumps back
   into the same function. */
IRX_NAME("clib");
IRX_IMPORTS_BEGIN("stdio");
IRX_STUB(printf, 4);
IRX_IMPORTS_END();
/* The number in a stub is the function's position in the library's export table. It has to match
   that library, because the C name beside it only labels the stub for this module's own calls. */
IRX_IMPORTS_BEGIN("sysclib");
IRX_STUB(setjmp, 4);
IRX_STUB(longjmp, 5);
IRX_STUB(_toupper, 6);
IRX_STUB(look_ctype_table, 8);
IRX_STUB(memcmp, 11);
IRX_STUB(memmove, 13);
IRX_STUB(memset, 14);
IRX_STUB(sprintf, 19);
IRX_STUB(strcat, 20);
IRX_STUB(strchr, 21);
IRX_STUB(strcmp, 22);
IRX_STUB(strcpy, 23);
IRX_STUB(index, 25);
IRX_STUB(strlen, 27);
IRX_STUB(strncpy, 30);
IRX_STUB(strrchr, 32);
IRX_STUB(strstr, 34);
IRX_STUB(strtok, 35);
IRX_STUB(strtol, 36);
IRX_STUB(strtoul, 38);
IRX_STUB(_wmemset, 41);
IRX_STUB(vsprintf, 42);
IRX_IMPORTS_END();

typedef unsigned size_t;
/* returns_twice warns the compiler that control can come back here a second time, so it must not
   rely on register contents from before the call. */
int setjmp(unsigned* buffer) __attribute__((returns_twice));
void longjmp(unsigned* buffer, int value) __attribute__((noreturn));
int _toupper(int c);
int look_ctype_table(int c);
int memcmp(const void* a, const void* b, size_t n);
void* memmove(void* to, const void* from, size_t n);
void* memset(void* to, int c, size_t n);
int sprintf(char* out, const char* format, ...);
char* strcat(char* to, const char* from);
char* strchr(const char* s, int c);
int strcmp(const char* a, const char* b);
char* strcpy(char* to, const char* from);
char* index(const char* s, int c);
size_t strlen(const char* s);
char* strncpy(char* to, const char* from, size_t n);
char* strrchr(const char* s, int c);
char* strstr(const char* s, const char* sought);
char* strtok(char* s, const char* delimiters);
long strtol(const char* s, char** end, int base);
unsigned long strtoul(const char* s, char** end, int base);
void* _wmemset(void* to, unsigned word, size_t n);
int vsprintf(char* out, const char* format, va_list args);

static char buffer[64];
static char text[64];

/* Wraps the caller's variable arguments in a va_list, which is the only form vsprintf accepts, and
   passes its character count back. */
static int format_into(char* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsprintf(out, format, args);
    va_end(args);
    return n;
}

static void strings(void) {
    strcpy(text, "abcabc");
    /* Pointers are printed as offsets from text, so the output does not depend on the load
       address. In "abcabc" the first c is at +2, the terminator at +6, the last a at +3 and "ca"
       at +2. */
    printf("strchr +%d, of 0 +%d; index of 0 %x; strrchr +%d; strstr +%d; strlen %d\n", strchr(text, 'c') - text,
           strchr(text, 0) - text, (unsigned)index(text, 0), strrchr(text, 'a') - text, strstr(text, "ca") - text,
           strlen(text));
    strcpy(buffer, "12");
    strcat(buffer, "34");
    printf("strcat %s, strcmp %d %d %d\n", buffer, strcmp("abc", "abd"), strcmp("b", "a"), strcmp(buffer, "1234"));
    memset(buffer, 'o', 10);
    /* The earlier fill with 'o' makes the padding visible: bytes 3 to 7 become zero, while byte 8
       lies past the limit and is still 'o'. */
    strncpy(buffer, "abc", 8);
    printf("strncpy pads: %d %d %c\n", buffer[3], buffer[7], buffer[8]);
    /* strtok writes terminators into its input, so the string has to be in a writable array. The
       two adjacent commas count as one separator: the tokens start at +0 and +3, and the third
       call finds none and gives null. */
    strcpy(text, "a,,b");
    char* first = strtok(text, ",");
    char* second = strtok(0, ",");
    char* third = strtok(0, ",");
    printf("strtok +%d +%d %x\n", first - text, second - text, (unsigned)third);
}

static void numbers(void) {
    char* end = 0;
    const char* hex = "0x1F";
    long a = strtol(hex, &end, 0);
    /* Base 0 takes the base from the prefix, so 0x1F reads as 31 and end stops at +4. Eleven nines
       do not fit in a 32-bit long, so that value shows how the library handles overflow. */
    printf("strtol 0x1F %d end +%d; eleven nines %x; strtoul -1 %x\n", (int)a, end - hex,
           (unsigned)strtol("99999999999", 0, 10), (unsigned)strtoul("-1", 0, 10));
    printf("ctype a %x 5 %x space %x del %x e9 %x; toupper %c\n", look_ctype_table('a'), look_ctype_table('5'),
           look_ctype_table(' '), look_ctype_table(0x7F), look_ctype_table(0xE9), _toupper('q'));
}

static void blocks(void) {
    strcpy(text, "0123456789");
    /* Source and destination overlap, so the copy must act as if it read the source first: the
       result is 0101234589. The downward move below gives 3456786789. */
    memmove(text + 2, text, 6);
    printf("memmove up %s", text);
    strcpy(text, "0123456789");
    memmove(text, text + 3, 6);
    printf(", down %s; memcmp %d\n", text, memcmp("ab", "ac", 2));
    unsigned words[3] = {7, 7, 7};
    /* The size counts bytes, not words. Five is no multiple of four, so the printout shows what
       happens to the partial second word and that the third is left alone. */
    _wmemset(words, 0xABCD, 5);
    printf("_wmemset 5 bytes: %x %x %x\n", words[0], words[1], words[2]);
}

static void formatting(void) {
    int n = sprintf(buffer, "%d %s %08X %p %f|", -5, "abc", 0xBEEF, 0xBEEF, 7);
    printf("sprintf %d [%s]\n", n, buffer);
    /* The widths pad 42 on the right and ab on the left, giving "42   |   ab|ff%", 15 characters. */
    n = format_into(buffer, "%-5d|%5s|%x%%", 42, "ab", 255);
    printf("vsprintf %d [%s]\n", n, buffer);
}

static unsigned jump[12];
static volatile int jumps;

static void jump_back(int value) { longjmp(jump, value); }

/* The counter, not r, decides the next step, so the function ends whatever value a jump of 0
   delivers. It prints three times: after the direct call, after the jump with 0 and after the jump
   with 9. Both jumps happen while this function is still active, which keeps the saved stack frame
   valid. */
static void jumping(void) {
    int r = setjmp(jump);
    printf("setjmp returned %d\n", r);
    if (jumps++ == 0) jump_back(0);
    if (jumps == 2) jump_back(9);
}

int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    strings();
    numbers();
    blocks();
    formatting();
    jumping();
    printf("clib done\n");
    return 1;
}
