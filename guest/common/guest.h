/* Small helpers for EE guest programs: no libc, no libgcc. */
#pragma once

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

#define GUEST_WORD(address) (*(volatile u32 *)(address))
