// CLSDwarf: call-frame information (the CIE and FDE records of an
// `.eh_frame` section) and its instruction machine, over the DWARF
// expression machine (CLSDwarfExpressionMachine.h) and the record readers
// (CLSDwarfParse.h), run at crash time: no allocation, no locks, records
// read in place from the loaded image, stack memory read only through
// CLSReadMemory().
//
// The register context says which rule set applies:
//  - arm64 runs exactly the documented subset: DW_CFA_restore, the
//    remember/restore-state pair, the extended and signed-factor forms,
//    val_offset, undefined and the GNU extensions fail the step (the caller
//    then falls back to the frame pointer).
//  - x86_64 frames all come through CFI, so the machine also runs what
//    compilers emit in ordinary code there: restore (to the CIE's rule),
//    remember/restore state (8 deep), offset_extended(_sf), def_cfa(_offset)_sf,
//    val_offset(_sf), undefined (an undefined return address ends the stack)
//    and GNU_args_size; and the expression machine knows the constant,
//    arithmetic and comparison operators of the PLT's CFA expressions.
#pragma once

#include <cstdint>

#include "crash/CLSThreadContext.h"

inline constexpr int kCLSDwarfMaxRegisters = 33;

struct CLSDwarfCIERecord {
  uint64_t length;
  uint8_t version;
  uint8_t pointerEncoding;
  uint8_t lsdaEncoding;
  uint8_t personalityEncoding;
  uint64_t personality;
  const char* augmentation;
  uint64_t codeAlignmentFactor;
  int64_t dataAlignmentFactor;
  uint64_t returnAddressRegister;
  bool signalFrame;
  uint32_t instructionsLength;
  const uint8_t* instructions;
};

struct CLSDwarfFDERecord {
  uint64_t length;
  uint64_t ciePointer;
  uint64_t pcBegin;
  uint64_t pcRange;
  uint32_t instructionsLength;
  const uint8_t* instructions;
};

struct CLSDwarfFDEContext {
  CLSDwarfCIERecord cie;
  CLSDwarfFDERecord fde;
};

enum CLSDwarfRegisterLocation : uint32_t {
  kCLSDwarfUnchanged = 0,
  kCLSDwarfAtCFAOffset = 1,
  kCLSDwarfIsCFAOffset = 2,
  kCLSDwarfInRegister = 3,
  kCLSDwarfAtExpression = 4,
  kCLSDwarfIsExpression = 5,
  kCLSDwarfUndefined = 6,
};

struct CLSDwarfRegisterRule {
  uint32_t location;
  uint64_t value;
};

struct CLSDwarfRuleRow {
  uint64_t cfaRegister;
  int64_t cfaOffset;
  const uint8_t* cfaExpression;
  CLSDwarfRegisterRule registers[kCLSDwarfMaxRegisters];
};

struct CLSDwarfState {
  CLSDwarfRuleRow row;
  CLSDwarfRuleRow initial;  // after the CIE's instructions (for DW_CFA_restore)
  CLSDwarfRuleRow remembered[8];
  int rememberedCount;
  CLSArchitecture architecture;
};

bool CLSDwarfParseCIERecord(CLSDwarfCIERecord* cie, const uint8_t* at);
bool CLSDwarfParseFDERecord(CLSDwarfFDERecord* fde, bool parseCIE, CLSDwarfCIERecord* cie,
                            const uint8_t* at);
bool CLSDwarfFDEInit(CLSDwarfFDEContext* context, uint64_t ehFrame, uint64_t offset);
// Parses the FDE whose length field is at `fde` (x86_64 lookups).
bool CLSDwarfFDEInitAt(CLSDwarfFDEContext* context, const uint8_t* fde);

bool CLSDwarfInstructionsEnumerate(const uint8_t* instructions, uint32_t length,
                                   const CLSDwarfCIERecord* cie, CLSDwarfState* state,
                                   int64_t pcLimit);
// `pcIsReturnAddress`: look the pc up as pc - 1 (a return address points
// after its call); an interrupted pc is looked up as it stands.
bool CLSDwarfUnwindComputeRegisters(const CLSDwarfFDEContext* context, CLSThreadContext* registers,
                                    bool pcIsReturnAddress);
bool CLSDwarfGetCFA(const CLSDwarfState* state, const CLSThreadContext* registers, uint64_t* cfa);
bool CLSDwarfUnwindAssignRegisters(const CLSDwarfState* state, const CLSThreadContext* registers,
                                   uint64_t cfa, CLSThreadContext* out);
bool CLSDwarfGetSavedRegister(const CLSThreadContext* registers, uint64_t cfa,
                              const CLSDwarfRegisterRule& rule, uint64_t* value);

