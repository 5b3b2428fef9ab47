// Guest main memory as the recomp runtime maps it: 4 GiB of address space
// reserved with no access, of which the first 512 MiB (guest 0x80000000 to
// 0x9FFFFFFF) are readable and writable and start as zeros. Pages cost
// nothing until touched, and any access past the 512 MiB faults, so a test
// that runs clean proves the library read nothing beyond guest memory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

const size_t guest_memory_size = (size_t)512 * 1024 * 1024;
const uint64_t guest_reserve_size = (uint64_t)4096 * 1024 * 1024;

// Null when the address space cannot be had.
inline uint8_t *guest_memory_map()
{
#ifdef _WIN32
    void *base = VirtualAlloc(nullptr, (SIZE_T)guest_reserve_size, MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr)
        return nullptr;
    if (VirtualAlloc(base, guest_memory_size, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    return (uint8_t *)base;
#else
    void *base = mmap(nullptr, (size_t)guest_reserve_size, PROT_NONE,
                      MAP_ANONYMOUS | MAP_PRIVATE | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    if (mprotect(base, guest_memory_size, PROT_READ | PROT_WRITE) != 0) {
        munmap(base, (size_t)guest_reserve_size);
        return nullptr;
    }
    return (uint8_t *)base;
#endif
}

inline void guest_memory_unmap(uint8_t *memory)
{
    if (memory == nullptr)
        return;
#ifdef _WIN32
    VirtualFree(memory, 0, MEM_RELEASE);
#else
    munmap(memory, (size_t)guest_reserve_size);
#endif
}

// The offset into guest memory of a guest address (bit 31 dropped).
inline uint32_t guest_offset(uint32_t guest_address)
{
    return guest_address & 0x7FFFFFFFu;
}

// Guest memory holds 32-bit words in host byte order: the halfword at guest
// offset X lies at byte X ^ 2.
inline void guest_write_halfword(uint8_t *memory, uint32_t guest_address, int16_t value)
{
    memcpy(memory + (guest_offset(guest_address) ^ 2u), &value, sizeof value);
}

// An owner of one mapping.
struct guest_memory_block {
    uint8_t *bytes = guest_memory_map();

    guest_memory_block() = default;
    guest_memory_block(const guest_memory_block &) = delete;
    guest_memory_block &operator=(const guest_memory_block &) = delete;
    ~guest_memory_block() { guest_memory_unmap(bytes); }
};
