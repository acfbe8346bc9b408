/*
 * Holds the program-wide access record and verdict countdown, and resets both to their start
 * values.
 */
#include "app/state.h"

HwAccess Hardware;
int32_t VerdictTicks = 0;

void ResetProgramState() {
  Hardware = {};
  VerdictTicks = 0;
}
