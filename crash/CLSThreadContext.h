// CLSThreadContext: one thread's registers as the crash engine unwinds them,
// for this host (x86_64) and for arm64 images read from fixtures.
//
// `gpr` is indexed by DWARF register number: on x86_64 0 rax, 1 rdx, 2 rcx,
// 3 rbx, 4 rsi, 5 rdi, 6 rbp, 7 rsp, 8-15 r8-r15 (16, the return address, is
// `pc`); on arm64 0-28 x0-x28, 29 fp, 30 lr, 31 sp. The accessors answer 0 or
// false for a missing context (and for one below address 4096 where the
// crash engine's convention asks for that).
#pragma once

#include <cstdint>

enum class CLSArchitecture : uint32_t { X86_64 = 0, ARM64 = 1 };

struct CLSThreadContext {
  CLSArchitecture architecture;
  uint64_t gpr[32];
  uint64_t pc;
  uint64_t flags;  // rflags or cpsr
};

inline constexpr int kCLSX86RegisterRBP = 6;
inline constexpr int kCLSX86RegisterRSP = 7;
inline constexpr int kCLSX86RegisterReturnAddress = 16;
inline constexpr int kCLSARM64RegisterFP = 29;
inline constexpr int kCLSARM64RegisterLR = 30;
inline constexpr int kCLSARM64RegisterSP = 31;

uint64_t CLSThreadContextGetPC(const CLSThreadContext* context);
bool CLSThreadContextSetPC(CLSThreadContext* context, uint64_t value);
uint64_t CLSThreadContextGetSP(const CLSThreadContext* context);
bool CLSThreadContextSetSP(CLSThreadContext* context, uint64_t value);
uint64_t CLSThreadContextGetFP(const CLSThreadContext* context);
bool CLSThreadContextSetFP(CLSThreadContext* context, uint64_t value);
// arm64 only: x86_64 has no link register (0 and false).
uint64_t CLSThreadContextGetLR(const CLSThreadContext* context);
bool CLSThreadContextSetLR(CLSThreadContext* context, uint64_t value);

// DWARF register access. arm64: 0-31, and setting 30 sets pc too (the
// restored return address becomes the next frame's pc). x86_64: 0-15, and
// 16 is the return address, which is pc.
uint64_t CLSDwarfUnwindGetRegisterValue(const CLSThreadContext* context, uint64_t number);
bool CLSDwarfUnwindSetRegisterValue(CLSThreadContext* context, uint64_t number, uint64_t value);
// The highest register number a rule may name (31 on arm64, 16 on x86_64).
uint64_t CLSDwarfMaximumRegister(const CLSThreadContext* context);
