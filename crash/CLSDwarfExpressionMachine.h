// CLSDwarfExpressionMachine: the DWARF expression machine of the
// call-frame information (CLSDwarf.h): a bounded stack machine over an
// expression block, run at crash time (no allocation, no locks; memory read
// only through CLSReadMemory()).
#pragma once

#include <cstdint>

#include "crash/CLSThreadContext.h"

struct CLSDwarfExpressionMachine {
  uint64_t stack[100];
  uint64_t* stackPointer;
  const uint8_t* cursor;
  const uint8_t* end;
  const CLSThreadContext* registers;
};

bool CLSDwarfEvalulateExpression(const uint8_t* block, const CLSThreadContext* registers,
                                 uint64_t initialValue, uint64_t* result);
bool CLSDwarfExpressionMachineInit(CLSDwarfExpressionMachine* machine, const uint8_t* block,
                                   const CLSThreadContext* registers, uint64_t initialValue);
bool CLSDwarfExpressionMachinePrepareForExecution(CLSDwarfExpressionMachine* machine);
bool CLSDwarfExpressionMachineIsFinished(const CLSDwarfExpressionMachine* machine);
bool CLSDwarfExpressionMachineExecuteNextOpcode(CLSDwarfExpressionMachine* machine);
bool CLSDwarfExpressionMachineGetResult(const CLSDwarfExpressionMachine* machine, uint64_t* result);
