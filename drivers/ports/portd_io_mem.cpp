// The helper's test build: transfers go to a port space in a shared file, never to a
// port of the machine.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "drivers/ports/grant.h"
#include "drivers/ports/portd_io.h"
#include "drivers/ports/portd_mem_space.h"

namespace portd {

const char* const kLockFile = "portd.lock";
const char* const kSettingsFile = "portd.conf";

namespace {

// Stays null until PreparePorts maps the file. PortIn and PortOut read it without checking, so
// they rely on that mapping.
MemSpace* space = nullptr;

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// The count grows on every transfer, including those past capacity, but only the first
// kMemLogCapacity are stored. The release store orders each entry's write before its count.
void Log(uint16_t port, uint8_t size, bool write, uint32_t value) {
  const uint32_t n = __atomic_load_n(&space->log_count, __ATOMIC_RELAXED);
  if (n < kMemLogCapacity) {
    space->log[n] = MemTransfer{NowUs(), port, size, static_cast<uint8_t>(write), value};
  }
  __atomic_store_n(&space->log_count, n + 1, __ATOMIC_RELEASE);
}

// The bridge answers only at its own address; an empty slot reads as all ones.
bool AtBridge(uint32_t address) {
  return (address & ports::kConfigFunctionMask) == ports::kBridgeAddress;
}

}  // namespace

bool SettingsOwnerTrusted(unsigned uid) { return uid == 0 || uid == getuid(); }

bool PreparePorts() {
  // O_NOFOLLOW refuses a symbolic link. The mapping outlives the descriptor, so fd is closed at
  // once.
  const int fd = open(kMemSpaceFile, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  void* p = mmap(nullptr, sizeof(MemSpace), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  space = static_cast<MemSpace*>(p);
  return space->magic == kMemSpaceMagic;
}

// The range is ignored; only the file's deny_ports flag can refuse. It sets EPERM, as a refusing
// kernel would.
bool OpenPorts(uint16_t, uint32_t) {
  if (!space || space->deny_ports) {
    errno = EPERM;
    return false;
  }
  return true;
}

uint32_t PortIn(uint16_t port, uint8_t size) {
  uint32_t v = 0;
  // Unsigned, so ports below the data port wrap to large offsets and fall to the io array. For
  // data port + 1 with size 1, the value is (word >> 8) & 0xFF.
  const uint32_t offset = port - ports::kConfigDataPort;
  if (offset < ports::kConfigDataLength) {
    const uint32_t a = space->config_address;
    const uint32_t word = AtBridge(a)
                              ? space->bridge[(a & ports::kConfigRegisterMask) / sizeof(uint32_t)]
                              : 0xFFFFFFFF;
    v = word >> (8 * offset);
  } else {
    // An access past the end of io copies nothing and reads 0.
    memcpy(&v, &space->io[port], port + size <= sizeof space->io ? size : 0);
  }
  if (size < 4) v &= (1u << (8 * size)) - 1;
  Log(port, size, false, v);
  return v;
}

void PortOut(uint16_t port, uint32_t value, uint8_t size) {
  // Only a 4-byte write to the address port selects a register; data-port writes land in io and
  // leave the bridge unchanged. Dropped writes are still logged.
  if (port == ports::kConfigAddressPort && size == 4) {
    space->config_address = value;
  } else if (port + size <= sizeof space->io) {
    memcpy(&space->io[port], &value, size);
  }
  Log(port, size, true, value);
}

}  // namespace portd
