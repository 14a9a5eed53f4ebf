/*
 * Evaluates one DWARF expression block on a small stack machine. CLSDwarfEvalulateExpression()
 * drives it: init pushes the initial value, preparation reads the block's length and sets the end,
 * then opcodes run one at a time until the cursor reaches the end, and the top of the stack is the
 * result. A null stackPointer is the shared error mark: push() and pop() set it on overflow or
 * underflow and fail from then on, so opcodes need not check every operand.
 */
#include "crash/CLSDwarfExpressionMachine.h"

#include <cstring>

#include "crash/CLSContext.h"
#include "crash/CLSDwarfParse.h"
#include "crash/CLSSDKLog.h"

namespace {

// The stack holds at most 100 values; one more sets stackPointer to null, and later pushes then
// fail as well.
bool push(CLSDwarfExpressionMachine* m, uint64_t value) {
  if (!m->stackPointer || m->stackPointer >= m->stack + 100) {
    m->stackPointer = nullptr;
    return false;
  }
  *m->stackPointer++ = value;
  return true;
}

// The 0 for an empty stack is not an operand: stackPointer is null by then, so the push that
// follows fails.
uint64_t pop(CLSDwarfExpressionMachine* m) {
  if (!m->stackPointer || m->stackPointer <= m->stack) {
    m->stackPointer = nullptr;
    return 0;
  }
  return *--m->stackPointer;
}

}  // namespace

bool CLSDwarfExpressionMachineInit(CLSDwarfExpressionMachine* machine, const uint8_t* block,
                                   const CLSThreadContext* registers, uint64_t initialValue) {
  if (reinterpret_cast<uintptr_t>(machine) < 4096 || reinterpret_cast<uintptr_t>(block) < 4096) {
    return false;
  }
  memset(machine, 0, sizeof *machine);
  machine->cursor = block;
  machine->registers = registers;
  machine->stackPointer = machine->stack;
  // The first entry is the CFA for register rules and 0 for a CFA rule, so an expression can use
  // it as an operand.
  return push(machine, initialValue);
}

bool CLSDwarfExpressionMachinePrepareForExecution(CLSDwarfExpressionMachine* machine) {
  // Reading the length moves the cursor to the first opcode, from which end is measured. This has
  // to run once, after init and before the first opcode.
  uint64_t length = CLSParseULEB128AndAdvance(&machine->cursor);
  if (length == 0) {
    CLS_LOG_WARN("Error: DWARF expression length is zero\n");
    return false;
  }
  machine->end = machine->cursor + length;
  return true;
}

// Also answers true for a broken machine, so that the loop stops;
// CLSDwarfExpressionMachineGetResult() then tells success from failure.
bool CLSDwarfExpressionMachineIsFinished(const CLSDwarfExpressionMachine* machine) {
  if (reinterpret_cast<uintptr_t>(machine) < 4096) {
    CLS_LOG_WARN("Error: invalid inputs\n");
    return true;
  }
  if (reinterpret_cast<uintptr_t>(machine->cursor) < 4096 ||
      reinterpret_cast<uintptr_t>(machine->end) < 4096) {
    CLS_LOG_WARN("Error: DWARF machine pointers invalid\n");
    return true;
  }
  if (!machine->stackPointer || machine->stackPointer < machine->stack ||
      machine->stackPointer > machine->stack + 100) {
    CLS_LOG_WARN("Error: DWARF machine stack invalid\n");
    return true;
  }
  return machine->cursor >= machine->end;
}

bool CLSDwarfExpressionMachineExecuteNextOpcode(CLSDwarfExpressionMachine* m) {
  const uint8_t opcode = CLSParseUint8AndAdvance(&m->cursor);
  const bool x86 = m->registers && m->registers->architecture == CLSArchitecture::X86_64;
  if (opcode >= 0x30 && opcode <= 0x4f) return push(m, opcode - 0x30u);  // DW_OP_lit
  if (opcode >= 0x70 && opcode <= 0x8f) {                                // DW_OP_breg
    // Opcode 0x77 with operand 8 pushes the value of register 7 plus 8.
    int64_t offset = CLSParseLEB128AndAdvance(&m->cursor);
    uint64_t reg = CLSDwarfUnwindGetRegisterValue(m->registers, opcode - 0x70u);
    return push(m, reg + static_cast<uint64_t>(offset));
  }
  switch (opcode) {
    case 0x06: {  // DW_OP_deref
      uint64_t address = pop(m), value = 0;
      // Checked before the read, since an underflow would otherwise be taken as address 0.
      if (!m->stackPointer) return false;
      if (!CLSReadMemory(reinterpret_cast<const void*>(address), &value, 8)) {
        CLS_LOG_WARN("Error: DW_OP_deref failed to read memory\n");
        return false;
      }
      return push(m, value);
    }
    case 0x12: {  // DW_OP_dup
      uint64_t top = pop(m);
      return push(m, top) && push(m, top);
    }
    case 0x16: {  // DW_OP_swap
      // a was on top and goes back first, so b ends up on top.
      uint64_t a = pop(m), b = pop(m);
      return push(m, a) && push(m, b);
    }
    case 0x1a: {  // DW_OP_and
      uint64_t a = pop(m), b = pop(m);
      return push(m, b & a);
    }
    case 0x22: {  // DW_OP_plus
      uint64_t a = pop(m), b = pop(m);
      return push(m, a + b);
    }
    case 0x23: {  // DW_OP_plus_uconst
      uint64_t a = pop(m);
      return push(m, a + CLSParseULEB128AndAdvance(&m->cursor));
    }
    case 0x2e: {  // DW_OP_ne
      uint64_t a = pop(m), b = pop(m);
      return push(m, a != b ? 1 : 0);
    }
    case 0x94: {  // DW_OP_deref_size
      uint64_t address = pop(m);
      uint8_t size = CLSParseUint8AndAdvance(&m->cursor);
      if (!m->stackPointer) return false;
      if (size != 1 && size != 2 && size != 4 && size != 8) {
        CLS_LOG_WARN("Error: unrecognized DW_OP_deref_size argument %x\n", size);
        return false;
      }
      // Starting from 0 makes a shorter read zero-extended on these little-endian hosts: a single
      // byte 0xff gives 255.
      uint64_t value = 0;
      if (!CLSReadMemory(reinterpret_cast<const void*>(address), &value, size)) {
        CLS_LOG_WARN("Error: DW_OP_deref failed to read memory\n");
        return false;
      }
      return push(m, value);
    }
    default:
      break;
  }
  if (x86) {
    // What compilers and linkers emit for this host (the PLT's CFA rule).
    switch (opcode) {
      case 0x08:
        return push(m, CLSParseUint8AndAdvance(&m->cursor));
      case 0x09:
        // The cast through int8_t extends the sign: byte 0xf8 is pushed as -8, not 248.
        return push(
            m, static_cast<uint64_t>(static_cast<int8_t>(CLSParseUint8AndAdvance(&m->cursor))));
      case 0x0a:
        return push(m, CLSParseUint16AndAdvance(&m->cursor));
      case 0x0b:
        return push(
            m, static_cast<uint64_t>(static_cast<int16_t>(CLSParseUint16AndAdvance(&m->cursor))));
      case 0x0c:
        return push(m, CLSParseUint32AndAdvance(&m->cursor));
      case 0x0d:
        return push(
            m, static_cast<uint64_t>(static_cast<int32_t>(CLSParseUint32AndAdvance(&m->cursor))));
      case 0x0e:
      case 0x0f:
        return push(m, CLSParseUint64AndAdvance(&m->cursor));
      case 0x10:
        return push(m, CLSParseULEB128AndAdvance(&m->cursor));
      case 0x11:
        return push(m, static_cast<uint64_t>(CLSParseLEB128AndAdvance(&m->cursor)));
      case 0x1c: {  // DW_OP_minus
        // The top of the stack is the right-hand operand: 10 pushed before 3 gives 7.
        uint64_t a = pop(m), b = pop(m);
        return push(m, b - a);
      }
      case 0x21: {  // DW_OP_or
        uint64_t a = pop(m), b = pop(m);
        return push(m, b | a);
      }
      case 0x24: {  // DW_OP_shl
        uint64_t a = pop(m), b = pop(m);
        // C++ leaves a shift of a 64-bit value by 64 or more undefined, so such a count is
        // answered with 0.
        return push(m, a >= 64 ? 0 : b << a);
      }
      case 0x25: {  // DW_OP_shr
        uint64_t a = pop(m), b = pop(m);
        return push(m, a >= 64 ? 0 : b >> a);
      }
      case 0x29:
      case 0x2a:
      case 0x2b:
      case 0x2c:
      case 0x2d: {  // DW_OP_eq, ge, gt, le, lt (signed)
        // The second entry is compared with the top. The usual PLT rule adds 8 to the CFA when (pc
        // & 15) >= 11: with a low nibble of 11 both b and a are 11, so 1 is pushed, and a shift by
        // 3 makes it 8.
        auto a = static_cast<int64_t>(pop(m)), b = static_cast<int64_t>(pop(m));
        bool r = opcode == 0x29   ? b == a
                 : opcode == 0x2a ? b >= a
                 : opcode == 0x2b ? b > a
                 : opcode == 0x2c ? b <= a
                                  : b < a;
        return push(m, r ? 1 : 0);
      }
      default:
        break;
    }
  }
  CLS_LOG_WARN("Error: Unrecognized DWARF expression opcode 0x%x\n", opcode);
  return false;
}

bool CLSDwarfExpressionMachineGetResult(const CLSDwarfExpressionMachine* machine,
                                        uint64_t* result) {
  if (!machine || !result) return false;
  // An operand that runs past the end leaves the cursor beyond it. The machine then counts as
  // finished, and this test is what rejects its result.
  if (machine->cursor != machine->end) {
    CLS_LOG_WARN("Error: DWARF expression hasn't completed execution\n");
    return false;
  }
  if (!machine->stackPointer || machine->stackPointer <= machine->stack) return false;
  *result = *(machine->stackPointer - 1);
  return true;
}

// result is written only on success. Values left below the top of the stack are ignored.
bool CLSDwarfEvalulateExpression(const uint8_t* block, const CLSThreadContext* registers,
                                 uint64_t initialValue, uint64_t* result) {
  if (reinterpret_cast<uintptr_t>(block) < 4096 || reinterpret_cast<uintptr_t>(result) < 4096) {
    CLS_LOG_WARN("Error: inputs invalid\n");
    return false;
  }
  CLSDwarfExpressionMachine machine;
  if (!CLSDwarfExpressionMachineInit(&machine, block, registers, initialValue)) {
    CLS_LOG_WARN("Error: unable to init DWARF expression machine\n");
    return false;
  }
  if (!CLSDwarfExpressionMachinePrepareForExecution(&machine)) {
    CLS_LOG_WARN("Error: unable to prepare for execution\n");
    return false;
  }
  for (;;) {
    if (CLSDwarfExpressionMachineIsFinished(&machine)) {
      if (!CLSDwarfExpressionMachineGetResult(&machine, result)) {
        CLS_LOG_WARN("Error: failed to get DWARF expression result\n");
        return false;
      }
      return true;
    }
    if (!CLSDwarfExpressionMachineExecuteNextOpcode(&machine)) {
      CLS_LOG_WARN("Error: failed to execute DWARF machine opcode\n");
      return false;
    }
  }
}
