// PCI configuration access through mechanism #1.
#pragma once

#include <cstdint>

class TForm1;

// The configuration address word for a bus, device and function, register field 0.
uint32_t PciConfigAddress(int bus, int device, int function);
uint32_t ReadPciConfig(TForm1& form, int bus, int device, int function, int reg);
