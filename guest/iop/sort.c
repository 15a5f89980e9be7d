/* Sorts a table of pseudo-random words with insertion sort and returns a checksum of the sorted
   table mixed with a few divisions and shifts: compiled R3000 code for the interpreter to run. */
#define COUNT 64

static unsigned table[COUNT];

unsigned iop_main(unsigned seed, unsigned divisor) {
    unsigned x = seed;
    for (int i = 0; i < COUNT; ++i) {
        x = x * 1103515245u + 12345u;
        table[i] = x >> 7;
    }
    for (int i = 1; i < COUNT; ++i) {
        unsigned v = table[i];
        int j = i - 1;
        while (j >= 0 && table[j] > v) {
            table[j + 1] = table[j];
            --j;
        }
        table[j + 1] = v;
    }
    unsigned sum = 0;
    for (int i = 0; i < COUNT; ++i) {
        sum = (sum << 3 | sum >> 29) ^ table[i];
        sum += (unsigned)((int)table[i] / (int)divisor) + table[i] % divisor;
    }
    return sum;
}
