/*
 * Reads and writes a thread's registers for two architectures through one set of functions. The pc
 * has its own field, while stack pointer, frame pointer and link register are slots of gpr chosen
 * by the context's architecture. The DWARF accessors map register numbers onto the same storage,
 * so a value restored by number is what the named accessors then return.
 */
#include "crash/CLSThreadContext.h"

#include "crash/CLSSDKLog.h"

namespace {

bool valid(const CLSThreadContext* context) {
  // Covers null as well as small values, such as a field offset added to a null pointer.
  return reinterpret_cast<uintptr_t>(context) >= 4096;
}

bool isARM(const CLSThreadContext* context) {
  return context->architecture == CLSArchitecture::ARM64;
}

}  // namespace

uint64_t CLSThreadContextGetPC(const CLSThreadContext* context) {
  return context ? context->pc : 0;
}

bool CLSThreadContextSetPC(CLSThreadContext* context, uint64_t value) {
  if (!context) return false;
  context->pc = value;
  return true;
}

uint64_t CLSThreadContextGetSP(const CLSThreadContext* context) {
  if (!context) return 0;
  return context->gpr[isARM(context) ? kCLSARM64RegisterSP : kCLSX86RegisterRSP];
}

bool CLSThreadContextSetSP(CLSThreadContext* context, uint64_t value) {
  if (!valid(context)) return false;
  context->gpr[isARM(context) ? kCLSARM64RegisterSP : kCLSX86RegisterRSP] = value;
  return true;
}

uint64_t CLSThreadContextGetFP(const CLSThreadContext* context) {
  if (!valid(context)) return 0;
  return context->gpr[isARM(context) ? kCLSARM64RegisterFP : kCLSX86RegisterRBP];
}

bool CLSThreadContextSetFP(CLSThreadContext* context, uint64_t value) {
  if (!valid(context)) return false;
  context->gpr[isARM(context) ? kCLSARM64RegisterFP : kCLSX86RegisterRBP] = value;
  return true;
}

uint64_t CLSThreadContextGetLR(const CLSThreadContext* context) {
  if (!valid(context) || !isARM(context)) return 0;
  return context->gpr[kCLSARM64RegisterLR];
}

bool CLSThreadContextSetLR(CLSThreadContext* context, uint64_t value) {
  if (!valid(context) || !isARM(context)) return false;
  context->gpr[kCLSARM64RegisterLR] = value;
  return true;
}

uint64_t CLSDwarfMaximumRegister(const CLSThreadContext* context) {
  // A null context gets the x86_64 limit, 16.
  return context && isARM(context) ? 31 : kCLSX86RegisterReturnAddress;
}

uint64_t CLSDwarfUnwindGetRegisterValue(const CLSThreadContext* context, uint64_t number) {
  if (!context) return 0;
  if (isARM(context)) {
    if (number <= 31) return context->gpr[number];
  } else {
    if (number < 16) return context->gpr[number];
    if (number == kCLSX86RegisterReturnAddress) return context->pc;
  }
  // A register may also hold 0, so a caller that must tell the two apart has to check the number
  // against CLSDwarfMaximumRegister first.
  CLS_LOG_WARN("Error: Unrecognized get register number %p\n", reinterpret_cast<void*>(number));
  return 0;
}

bool CLSDwarfUnwindSetRegisterValue(CLSThreadContext* context, uint64_t number, uint64_t value) {
  if (!context) return false;
  if (isARM(context)) {
    if (number <= 31) {
      context->gpr[number] = value;
      // Only this numbered write moves pc along; CLSThreadContextSetLR leaves pc alone.
      if (number == kCLSARM64RegisterLR) context->pc = value;
      return true;
    }
  } else {
    if (number < 16) {
      context->gpr[number] = value;
      return true;
    }
    if (number == kCLSX86RegisterReturnAddress) {
      context->pc = value;
      return true;
    }
  }
  CLS_LOG_WARN("Unrecognized set register number %p\n", reinterpret_cast<void*>(number));
  return false;
}
