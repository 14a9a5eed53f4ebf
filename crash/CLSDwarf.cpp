/*
 * Unwinds one stack frame from its call-frame information. The init functions fill a
 * CLSDwarfFDEContext with an FDE and the CIE it points back to; CLSDwarfUnwindComputeRegisters()
 * then runs the CIE's instructions and the FDE's over one CLSDwarfState, whose row ends up holding
 * the rules for the pc. From that row the CFA is computed first, since saved registers are found
 * relative to it, and then the registers are replaced by the caller's. The parsed records and the
 * expression rules point into the section's own bytes, so these must stay mapped until the step is
 * done.
 */
#include "crash/CLSDwarf.h"

#include <cstring>

#include "crash/CLSContext.h"
#include "crash/CLSDwarfExpressionMachine.h"
#include "crash/CLSDwarfParse.h"
#include "crash/CLSSDKLog.h"

namespace {

bool isX86(const CLSDwarfState* state) {
  return state->architecture == CLSArchitecture::X86_64;
}

// The highest register number a rule may name. It bounds both the operand checks of the
// instruction machine and the loop that restores registers, so it must stay below
// kCLSDwarfMaxRegisters, the size of the rule array.
uint64_t maximumRegister(const CLSDwarfState* state) {
  return isX86(state) ? kCLSX86RegisterReturnAddress : 31;
}

// Skips a DWARF block (ULEB128 length, then the bytes); answers its start.
const uint8_t* skipBlock(const uint8_t** cursor) {
  // The answer points at the length prefix and not past it, because
  // CLSDwarfExpressionMachinePrepareForExecution() reads the length again. For the bytes 02 77 08
  // it is the address of the 02, while the cursor moves on by three.
  const uint8_t* block = *cursor;
  uint64_t length = CLSParseULEB128AndAdvance(cursor);
  *cursor += length;
  return block;
}

}  // namespace

// Reads the fields in their stored order, since the position of one depends on the size of those
// before it. On false the record may be partly filled and must not be used.
bool CLSDwarfParseCIERecord(CLSDwarfCIERecord* cie, const uint8_t* at) {
  if (!cie || !at) return false;
  memset(cie, 0, sizeof *cie);
  const uint8_t* cursor = at;
  cie->length = CLSParseRecordLengthAndAdvance(&cursor);
  if (cie->length == 0) {
    CLS_LOG_WARN("Error: CIE length invalid\n");
    return false;
  }
  const uint8_t* end = cursor + cie->length;
  if (CLSParseUint32AndAdvance(&cursor) != 0) CLS_LOG_WARN("Error: CIE flag not found\n");
  cie->version = CLSParseUint8AndAdvance(&cursor);
  const bool versionOK = cie->version == 1 || cie->version == 3;
  if (!versionOK) CLS_LOG_WARN("Error: CIE version %u unsupported\n", cie->version);
  cie->augmentation = CLSParseStringAndAdvance(&cursor);
  cie->codeAlignmentFactor = CLSParseULEB128AndAdvance(&cursor);
  cie->dataAlignmentFactor = CLSParseLEB128AndAdvance(&cursor);
  // Version 1 stores this register as a single byte, version 3 as a ULEB128; reading the wrong
  // form could shift everything after it.
  cie->returnAddressRegister =
      cie->version == 1 ? CLSParseUint8AndAdvance(&cursor) : CLSParseULEB128AndAdvance(&cursor);
  if (!versionOK) {
    CLS_LOG_WARN("Error: CIE version %u unsupported\n", cie->version);
    return false;
  }
  if (cie->augmentation[0] != 0) {
    // A leading 'z' promises a length in front of the augmentation data. Without it the start of
    // the instructions cannot be found reliably, so other strings are refused.
    if (cie->augmentation[0] != 'z') {
      CLS_LOG_WARN("Error: Unimplemented: augmentation string %s\n", cie->augmentation);
      return false;
    }
    uint64_t dataLength = CLSParseULEB128AndAdvance(&cursor);
    const uint8_t* dataEnd = cursor + dataLength;
    // The letters after 'z' say which data follow, and in which order. With "zR" and a data length
    // of 1, 'R' takes that byte as the pointer encoding and the cursor meets dataEnd. 'S' is a
    // mere flag and has no data.
    for (const char* a = cie->augmentation + 1; *a; ++a) {
      switch (*a) {
        case 'L':
          cie->lsdaEncoding = CLSParseUint8AndAdvance(&cursor);
          break;
        case 'P': {
          cie->personalityEncoding = CLSParseUint8AndAdvance(&cursor);
          cie->personality =
              CLSParseAddressWithEncodingAndAdvance(&cursor, cie->personalityEncoding);
          if (cie->personality == kCLSParseFailedAddress) {
            CLS_LOG_WARN("Error: Found an invalid start address\n");
            return false;
          }
          break;
        }
        case 'R':
          cie->pointerEncoding = CLSParseUint8AndAdvance(&cursor);
          break;
        case 'S':
          cie->signalFrame = true;
          break;
        default:
          CLS_LOG_WARN("Error: Unhandled augmentation string entry %s\n", a);
          return false;
      }
      if (cursor > dataEnd) return false;
    }
    cursor = dataEnd;
  }
  if (cursor > end) return false;
  cie->instructions = cursor;
  cie->instructionsLength = static_cast<uint32_t>(end - cursor);
  return true;
}

// With parseCIE false, cie must already hold the parsed CIE of this FDE, because its pointer
// encoding and augmentation decide how the fields here are read. With parseCIE true it is filled
// first.
bool CLSDwarfParseFDERecord(CLSDwarfFDERecord* fde, bool parseCIE, CLSDwarfCIERecord* cie,
                            const uint8_t* at) {
  if (!fde || !cie || !at) return false;
  memset(fde, 0, sizeof *fde);
  const uint8_t* cursor = at;
  fde->length = CLSParseRecordLengthAndAdvance(&cursor);
  if (fde->length == 0) {
    CLS_LOG_WARN("Error: FDE has zero length\n");
    return false;
  }
  const uint8_t* end = cursor + fde->length;
  // The CIE pointer is a distance back from its own field, not from the start of the record, so
  // the field's address is kept. A field at 0x2004 holding 0x24 leads to a CIE at 0x1fe0. Zero
  // there marks a CIE instead of an FDE.
  const uint8_t* pointerField = cursor;
  fde->ciePointer = CLSParseUint32AndAdvance(&cursor);
  if (fde->ciePointer == 0) {
    CLS_LOG_WARN("Error: CIE offset invalid\n");
    return false;
  }
  if (parseCIE && !CLSDwarfParseCIERecord(cie, pointerField - fde->ciePointer)) {
    CLS_LOG_WARN("Error: Unable to parse CIE record\n");
    return false;
  }
  if (cie->length == 0 || (cie->version != 1 && cie->version != 3)) {
    CLS_LOG_WARN("Error: CIE invalid\n");
    return false;
  }
  fde->pcBegin = CLSParseAddressWithEncodingAndAdvance(&cursor, cie->pointerEncoding);
  if (fde->pcBegin == kCLSParseFailedAddress) {
    CLS_LOG_WARN("Error: Found an invalid start address\n");
    return false;
  }
  // The range is a size, not an address: the mask keeps the low four bits, which give the value's
  // format, and drops those that would make it relative to a base. Encoding 0x1b (pc-relative,
  // signed 4 bytes) becomes 0x0b.
  fde->pcRange = CLSParseAddressWithEncodingAndAdvance(&cursor, cie->pointerEncoding & 0x0f);
  if (fde->pcRange == kCLSParseFailedAddress) {
    CLS_LOG_WARN("Error: Found an invalid address range\n");
    return false;
  }
  if (cie->augmentation && cie->augmentation[0] == 'z') {
    uint64_t skip = CLSParseULEB128AndAdvance(&cursor);
    cursor += skip;
  }
  if (cursor > end) return false;
  fde->instructions = cursor;
  fde->instructionsLength = static_cast<uint32_t>(end - cursor);
  return true;
}

bool CLSDwarfFDEInit(CLSDwarfFDEContext* context, uint64_t ehFrame, uint64_t offset) {
  if (!context || ehFrame == 0 || offset == 0 || ehFrame + offset == 0) return false;
  return CLSDwarfParseFDERecord(&context->fde, true, &context->cie,
                                reinterpret_cast<const uint8_t*>(ehFrame + offset));
}

bool CLSDwarfFDEInitAt(CLSDwarfFDEContext* context, const uint8_t* fde) {
  if (!context || reinterpret_cast<uintptr_t>(fde) < 4096) return false;
  return CLSDwarfParseFDERecord(&context->fde, true, &context->cie, fde);
}

// Runs instructions until the bytes end or location reaches pcLimit, and leaves the rules in
// state->row. The row is not reset here, so the FDE's run builds on the CIE's. On false the row
// may be half changed; a pcLimit below 1 runs nothing and succeeds.
bool CLSDwarfInstructionsEnumerate(const uint8_t* instructions, uint32_t length,
                                   const CLSDwarfCIERecord* cie, CLSDwarfState* state,
                                   int64_t pcLimit) {
  if (!instructions || !cie || !state) {
    CLS_LOG_WARN("Error: inputs invalid\n");
    return false;
  }
  if (pcLimit < 1) return true;
  const bool x86 = isX86(state);
  const uint64_t maxRegister = maximumRegister(state);
  const uint8_t* cursor = instructions;
  const uint8_t* end = instructions + length;
  int64_t location = 0;
  CLSDwarfRuleRow& row = state->row;
  auto setRule = [&](uint64_t reg, uint32_t kind, uint64_t value) {
    row.registers[reg].location = kind;
    row.registers[reg].value = value;
  };
  // Answers true when the register is out of range. It has to come before setRule() or any other
  // indexing with the operand, as those do not check the array's bounds.
  auto badRegister = [&](uint64_t reg, uint8_t opcode) {
    if (reg <= maxRegister) return false;
    CLS_LOG_WARN("Error: Found an invalid register number in instruction 0x%x\n", opcode);
    CLS_LOG_WARN("Error: Failed to execute dwarf instruction 0x%x\n", opcode);
    return true;
  };
  // location is checked before each instruction, so an advance that reaches pcLimit ends the run
  // before the rules after it apply. With pcLimit 5 and a code factor of 4, rules after an advance
  // of 1 (location 4) apply, but those after a second one (location 8) do not.
  while (cursor < end && location < pcLimit) {
    const uint8_t opcode = CLSParseUint8AndAdvance(&cursor);
    // The top two bits select three compact opcodes that carry an operand in the low six bits;
    // when they are 00 the whole byte is the opcode. 0x86 is 0x80 with operand 6, an offset rule
    // for register 6.
    const uint8_t high = opcode & 0xc0, operand = opcode & 0x3f;
    if (high == 0x40) {  // DW_CFA_advance_loc
      location += static_cast<int64_t>(operand * cie->codeAlignmentFactor);
      continue;
    }
    if (high == 0x80) {  // DW_CFA_offset
      uint64_t offset = CLSParseULEB128AndAdvance(&cursor);
      if (badRegister(operand, opcode)) return false;
      // The data factor is usually negative. The product is stored as unsigned, and adding it to
      // the CFA wraps to the right address: offset 2 with factor -8 gives -16, so the register is
      // saved at CFA - 16.
      setRule(operand, kCLSDwarfAtCFAOffset,
              static_cast<uint64_t>(static_cast<int64_t>(offset) * cie->dataAlignmentFactor));
      continue;
    }
    if (high == 0xc0) {  // DW_CFA_restore
      if (!x86) {
        CLS_LOG_WARN("Error: Unimplemented DWARF instruction with operand 0x%x\n", operand);
        CLS_LOG_WARN("Error: Failed to execute dwarf instruction 0x%x\n", opcode);
        return false;
      }
      if (badRegister(operand, opcode)) return false;
      row.registers[operand] = state->initial.registers[operand];
      continue;
    }
    switch (opcode) {
      case 0x00:  // DW_CFA_nop
        break;
      case 0x01:  // DW_CFA_set_loc
        location = static_cast<int64_t>(
            CLSParseAddressWithEncodingAndAdvance(&cursor, cie->pointerEncoding));
        break;
      case 0x02:
        location +=
            static_cast<int64_t>(CLSParseUint8AndAdvance(&cursor) * cie->codeAlignmentFactor);
        break;
      case 0x03:
        location +=
            static_cast<int64_t>(CLSParseUint16AndAdvance(&cursor) * cie->codeAlignmentFactor);
        break;
      case 0x04:
        location +=
            static_cast<int64_t>(CLSParseUint32AndAdvance(&cursor) * cie->codeAlignmentFactor);
        break;
      case 0x08: {  // DW_CFA_same_value
        uint64_t reg = CLSParseULEB128AndAdvance(&cursor);
        if (badRegister(reg, opcode)) return false;
        // This rule equals that of a zeroed row: CLSDwarfUnwindAssignRegisters() skips the
        // register, which keeps its present value.
        setRule(reg, kCLSDwarfUnchanged, 0);
        break;
      }
      case 0x09: {  // DW_CFA_register
        uint64_t reg = CLSParseULEB128AndAdvance(&cursor);
        uint64_t other = CLSParseULEB128AndAdvance(&cursor);
        if (badRegister(reg, opcode) || badRegister(other, opcode)) return false;
        setRule(reg, kCLSDwarfInRegister, other);
        break;
      }
      case 0x0c: {  // DW_CFA_def_cfa
        uint64_t reg = CLSParseULEB128AndAdvance(&cursor);
        uint64_t offset = CLSParseULEB128AndAdvance(&cursor);
        if (badRegister(reg, opcode)) return false;
        row.cfaRegister = reg;
        row.cfaOffset = static_cast<int64_t>(offset);
        row.cfaExpression = nullptr;
        break;
      }
      case 0x0d: {  // DW_CFA_def_cfa_register
        uint64_t reg = CLSParseULEB128AndAdvance(&cursor);
        if (badRegister(reg, opcode)) return false;
        row.cfaRegister = reg;
        if (x86) row.cfaExpression = nullptr;
        break;
      }
      case 0x0e:  // DW_CFA_def_cfa_offset
        row.cfaOffset = static_cast<int64_t>(CLSParseULEB128AndAdvance(&cursor));
        if (x86) row.cfaExpression = nullptr;
        break;
      case 0x0f:  // DW_CFA_def_cfa_expression
        row.cfaRegister = 32;
        row.cfaExpression = skipBlock(&cursor);
        break;
      case 0x10: {  // DW_CFA_expression
        uint64_t reg = CLSParseULEB128AndAdvance(&cursor);
        // Only the block's address is stored. The expression is evaluated when the register is
        // restored, because it starts with the CFA on its stack.
        const uint8_t* block = skipBlock(&cursor);
        if (badRegister(reg, opcode)) return false;
        setRule(reg, kCLSDwarfAtExpression, reinterpret_cast<uintptr_t>(block));
        break;
      }
      case 0x16: {  // DW_CFA_val_expression
        uint64_t reg = CLSParseULEB128AndAdvance(&cursor);
        const uint8_t* block = skipBlock(&cursor);
        if (badRegister(reg, opcode)) return false;
        setRule(reg, kCLSDwarfIsExpression, reinterpret_cast<uintptr_t>(block));
        break;
      }
      case 0x05:    // DW_CFA_offset_extended
      case 0x06:    // DW_CFA_restore_extended
      case 0x07:    // DW_CFA_undefined
      case 0x0a:    // DW_CFA_remember_state
      case 0x0b:    // DW_CFA_restore_state
      case 0x11:    // DW_CFA_offset_extended_sf
      case 0x12:    // DW_CFA_def_cfa_sf
      case 0x13:    // DW_CFA_def_cfa_offset_sf
      case 0x14:    // DW_CFA_val_offset
      case 0x15:    // DW_CFA_val_offset_sf
      case 0x2d:    // DW_CFA_GNU_window_save
      case 0x2e:    // DW_CFA_GNU_args_size
      case 0x2f: {  // DW_CFA_GNU_negative_offset_extended
        // Skipping an unsupported instruction would leave wrong rules in the row and run its
        // operands as opcodes, so the whole run fails instead.
        if (!x86 || opcode == 0x2d) {
          CLS_LOG_WARN("Error: Unimplemented DWARF instruction 0x%x\n", opcode);
          return false;
        }
        switch (opcode) {
          case 0x05: {
            uint64_t reg = CLSParseULEB128AndAdvance(&cursor);
            uint64_t offset = CLSParseULEB128AndAdvance(&cursor);
            if (badRegister(reg, opcode)) return false;
            setRule(reg, kCLSDwarfAtCFAOffset,
                    static_cast<uint64_t>(static_cast<int64_t>(offset) * cie->dataAlignmentFactor));
            break;
          }
          case 0x06: {
            uint64_t reg = CLSParseULEB128AndAdvance(&cursor);
            if (badRegister(reg, opcode)) return false;
            row.registers[reg] = state->initial.registers[reg];
            break;
          }
          case 0x07: {
            uint64_t reg = CLSParseULEB128AndAdvance(&cursor);
            if (badRegister(reg, opcode)) return false;
            setRule(reg, kCLSDwarfUndefined, 0);
            break;
          }
          case 0x0a:
            // The array holds 8 rows, so a ninth nested remember fails the run instead of being
            // dropped, which would pair later restores with the wrong row.
            if (state->rememberedCount >= 8) {
              CLS_LOG_WARN("Error: remembered states exceed the stack\n");
              return false;
            }
            state->remembered[state->rememberedCount++] = row;
            break;
          case 0x0b: {
            if (state->rememberedCount <= 0) {
              CLS_LOG_WARN("Error: restore without a remembered state\n");
              return false;
            }
            // The CFA stays as it is; the register rules come back.
            const CLSDwarfRuleRow& saved = state->remembered[--state->rememberedCount];
            // The three CFA fields are copied back along with the register rules, so the row is
            // again the one saved by the matching remember.
            memcpy(row.registers, saved.registers, sizeof row.registers);
            row.cfaRegister = saved.cfaRegister;
            row.cfaOffset = saved.cfaOffset;
            row.cfaExpression = saved.cfaExpression;
            break;
          }
          case 0x11:
          case 0x14:
          case 0x15: {
            uint64_t reg = CLSParseULEB128AndAdvance(&cursor);
            // 0x14 has an unsigned operand, the other two a signed one. 0x11 says where the
            // register is saved, while 0x14 and 0x15 give its value: operand -2 with factor -8
            // makes 0x15 mean the value CFA + 16.
            int64_t factored = opcode == 0x14
                                   ? static_cast<int64_t>(CLSParseULEB128AndAdvance(&cursor))
                                   : CLSParseLEB128AndAdvance(&cursor);
            if (badRegister(reg, opcode)) return false;
            setRule(reg, opcode == 0x11 ? kCLSDwarfAtCFAOffset : kCLSDwarfIsCFAOffset,
                    static_cast<uint64_t>(factored * cie->dataAlignmentFactor));
            break;
          }
          case 0x12: {
            uint64_t reg = CLSParseULEB128AndAdvance(&cursor);
            int64_t factored = CLSParseLEB128AndAdvance(&cursor);
            if (badRegister(reg, opcode)) return false;
            row.cfaRegister = reg;
            row.cfaOffset = factored * cie->dataAlignmentFactor;
            row.cfaExpression = nullptr;
            break;
          }
          case 0x13:
            row.cfaOffset = CLSParseLEB128AndAdvance(&cursor) * cie->dataAlignmentFactor;
            row.cfaExpression = nullptr;
            break;
          case 0x2e:
            // The size is not used, but it has to be read, or its bytes would run as instructions.
            CLSParseULEB128AndAdvance(&cursor);
            break;
          case 0x2f: {
            uint64_t reg = CLSParseULEB128AndAdvance(&cursor);
            uint64_t offset = CLSParseULEB128AndAdvance(&cursor);
            if (badRegister(reg, opcode)) return false;
            // The operand is negated before the factor applies: 2 with factor -8 gives +16, an
            // address above the CFA.
            setRule(
                reg, kCLSDwarfAtCFAOffset,
                static_cast<uint64_t>(-static_cast<int64_t>(offset) * cie->dataAlignmentFactor));
            break;
          }
        }
        break;
      }
      default:
        CLS_LOG_WARN("Error: Unrecognized DWARF instruction 0x%x\n", opcode);
        CLS_LOG_WARN("Error: Failed to execute dwarf instruction 0x%x\n", opcode);
        return false;
    }
  }
  return true;
}

bool CLSDwarfGetCFA(const CLSDwarfState* state, const CLSThreadContext* registers, uint64_t* cfa) {
  if (!state || !registers || !cfa) {
    CLS_LOG_WARN("Error: invalid input\n");
    return false;
  }
  if (!state->row.cfaExpression) {
    *cfa = CLSDwarfUnwindGetRegisterValue(registers, state->row.cfaRegister) +
           static_cast<uint64_t>(state->row.cfaOffset);
    return true;
  }
  // The machine starts with 0 because no CFA exists yet; the expressions of register rules start
  // with the CFA instead.
  if (!CLSDwarfEvalulateExpression(state->row.cfaExpression, registers, 0, cfa)) {
    CLS_LOG_WARN("Error: failed to compute CFA expression\n");
    return false;
  }
  return true;
}

// Works out the caller's value of one register from its rule. The value is 0 whenever this returns
// false, so a caller that goes on does not pick up stale data. An undefined register also gives 0,
// but counts as a success.
bool CLSDwarfGetSavedRegister(const CLSThreadContext* registers, uint64_t cfa,
                              const CLSDwarfRegisterRule& rule, uint64_t* value) {
  *value = 0;
  switch (rule.location) {
    case kCLSDwarfAtCFAOffset:
      if (!CLSReadMemory(reinterpret_cast<const void*>(cfa + rule.value), value, 8)) {
        CLS_LOG_WARN("Error: Unable to read CFA value\n");
        *value = 0;
        return false;
      }
      return true;
    case kCLSDwarfIsCFAOffset:
      if (registers->architecture != CLSArchitecture::X86_64) {
        CLS_LOG_WARN("Error: OffsetFromCFA unhandled\n");
        return false;
      }
      *value = cfa + rule.value;
      return true;
    case kCLSDwarfInRegister:
      *value = CLSDwarfUnwindGetRegisterValue(registers, rule.value);
      return true;
    case kCLSDwarfAtExpression: {
      uint64_t address = 0;
      if (!CLSDwarfEvalulateExpression(reinterpret_cast<const uint8_t*>(rule.value), registers, cfa,
                                       &address)) {
        CLS_LOG_WARN("Error: unable to evaluate expression\n");
        return false;
      }
      if (!CLSReadMemory(reinterpret_cast<const void*>(address), value, 8)) {
        CLS_LOG_WARN("Error: Unable to read memory computed from expression\n");
        *value = 0;
        return false;
      }
      return true;
    }
    case kCLSDwarfIsExpression:
      if (!CLSDwarfEvalulateExpression(reinterpret_cast<const uint8_t*>(rule.value), registers, cfa,
                                       value)) {
        CLS_LOG_WARN("Error: unable to evaluate expression\n");
        *value = 0;
        return false;
      }
      return true;
    case kCLSDwarfUndefined:
      return true;
    default:
      CLS_LOG_WARN("Error: Unrecognized register save location 0x%x\n", rule.location);
      return false;
  }
}

// Rules are evaluated against registers while results go to copy, so a rule that names another
// register sees its value from before the step, not one already restored. out may be the same
// object as registers, as in CLSDwarfUnwindComputeRegisters(), and is written only on success.
bool CLSDwarfUnwindAssignRegisters(const CLSDwarfState* state, const CLSThreadContext* registers,
                                   uint64_t cfa, CLSThreadContext* out) {
  if (!state || !registers || !out) {
    CLS_LOG_ERROR("Error: input invalid\n");
    return false;
  }
  CLSThreadContext copy = *registers;
  const bool x86 = registers->architecture == CLSArchitecture::X86_64;
  const uint64_t maxRegister = maximumRegister(state);
  for (uint64_t reg = 0; reg <= maxRegister; ++reg) {
    const CLSDwarfRegisterRule& rule = state->row.registers[reg];
    if (rule.location == kCLSDwarfUnchanged) continue;
    uint64_t value = 0;
    // A value that cannot be read leaves 0 here, so the register is set to 0 and the others are
    // still restored.
    CLSDwarfGetSavedRegister(registers, cfa, rule, &value);
    if (!CLSDwarfUnwindSetRegisterValue(&copy, reg, value)) {
      CLS_LOG_WARN("Error: Unable to restore register value\n");
    }
  }
  if (x86) {
    // The return address column decides the caller's pc: without a rule for
    // it the frame cannot be left.
    if (state->row.registers[kCLSX86RegisterReturnAddress].location == kCLSDwarfUnchanged) {
      CLS_LOG_WARN("Error: PC hasn't changed\n");
      return false;
    }
  }
  // The CFA is the caller's stack pointer. Setting it after the loop lets it override whatever a
  // rule for that register gave.
  if (!CLSThreadContextSetSP(&copy, cfa)) {
    CLS_LOG_WARN("Error: Unable to restore SP value\n");
    return false;
  }
  // An unchanged stack pointer means that the step made no progress; accepting it could yield the
  // same frame again and again.
  if (CLSThreadContextGetSP(&copy) == CLSThreadContextGetSP(registers)) {
    CLS_LOG_WARN("Error: Stack pointer hasn't changed\n");
    return false;
  }
  // On arm64 the link register stands for the caller's pc in this check, so it has to differ from
  // the one before the step.
  if (!x86 && CLSThreadContextGetLR(&copy) == CLSThreadContextGetLR(registers)) {
    CLS_LOG_WARN("Error: PC hasn't changed\n");
    return false;
  }
  *out = copy;
  return true;
}

// registers is both input and output: on success it holds the caller's registers, on failure it is
// left as it was.
bool CLSDwarfUnwindComputeRegisters(const CLSDwarfFDEContext* context, CLSThreadContext* registers,
                                    bool pcIsReturnAddress) {
  if (!context || !registers) return false;
  // Only the current row and the depth of the remembered rows need a clean
  // start (this runs once per frame).
  CLSDwarfState state;
  memset(&state.row, 0, sizeof state.row);
  state.rememberedCount = 0;
  state.architecture = registers->architecture;
  // INT64_MAX lets the CIE's instructions run to their end, as they apply from the function's
  // first byte on.
  if (!CLSDwarfInstructionsEnumerate(context->cie.instructions, context->cie.instructionsLength,
                                     &context->cie, &state, INT64_MAX)) {
    CLS_LOG_WARN("Error: Unable to run CIE instructions\n");
    return false;
  }
  // Has to be copied between the two runs, since DW_CFA_restore in the FDE goes back to exactly
  // these rules.
  state.initial = state.row;
  const uint64_t pc = CLSThreadContextGetPC(registers) - (pcIsReturnAddress ? 1 : 0);
  // A return address of 0x1010 in a function at 0x1000 gives pcOffset 0xf and a limit of 0x10, so
  // rules that start at 0x10 are left out; an interrupted pc of 0x1010 gives 0x10 and includes
  // them.
  const int64_t pcOffset = static_cast<int64_t>(pc - context->fde.pcBegin);
  if (pcOffset < 0) {
    CLS_LOG_WARN("Error: The FDE pcOffset value cannot be negative\n");
    return false;
  }
  // Rows apply from their location on: the row of pcOffset is the one after
  // every instruction at a location up to and including it.
  if (!CLSDwarfInstructionsEnumerate(context->fde.instructions, context->fde.instructionsLength,
                                     &context->cie, &state, pcOffset + 1)) {
    CLS_LOG_WARN("Error: Unable to run FDE instructions\n");
    return false;
  }
  uint64_t cfa = 0;
  if (!CLSDwarfGetCFA(&state, registers, &cfa)) {
    CLS_LOG_WARN("Error: failed to get CFA\n");
    return false;
  }
  if (!CLSDwarfUnwindAssignRegisters(&state, registers, cfa, registers)) {
    CLS_LOG_ERROR("Error: Unable to assign DWARF registers\n");
    return false;
  }
  return true;
}
