// The service's test build: transfers go to a port space in a file of the test's, never
// to a port of the machine, and sysfs and the settings file are the test's too:
//   --port-space FILE   the MemSpace (drivers/portd/mem_port_space.h), required
//   --sysfs DIR         in place of /sys: DIR/bus/pci/devices/0000:00:1f.0/config ...
//   --settings FILE     in place of /etc/tillkick/portd.conf (none by default)
//   --user NAME, --group NAME   in place of tillkick-portd and tillkick, for a test run
//                       as root on a machine without them
//   --die-at STEP       ends with SIGKILL at that step of the start (port_io.h), as a
//                       kill at that moment would
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "drivers/portd/mem_port_space.h"
#include "drivers/portd/port_io.h"
#include "drivers/portd/setup.h"

namespace portd {
namespace {

MemSpace* space = nullptr;
const char* space_file = nullptr;
const char* die_at = nullptr;

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

void Log(uint16_t port, uint8_t size, bool write, uint32_t value) {
  const uint32_t n = __atomic_load_n(&space->log_count, __ATOMIC_RELAXED);
  if (n < kMemLogCapacity) {
    space->log[n] = MemTransfer{NowUs(), port, size, static_cast<uint8_t>(write), value};
  }
  __atomic_store_n(&space->log_count, n + 1, __ATOMIC_RELEASE);
}

bool Option(Paths* paths, const char* name, const char* value) {
  struct {
    const char* name;
    const char** to;
  } const kOptions[] = {{"--port-space", &space_file},    {"--sysfs", &paths->sysfs},
                        {"--settings", &paths->settings}, {"--user", &paths->user},
                        {"--group", &paths->group},       {"--die-at", &die_at}};
  for (const auto& o : kOptions) {
    if (strcmp(name, o.name) != 0) continue;
    if (value) *o.to = value;
    return true;
  }
  return false;
}

bool Prepare(const Paths&) {
  if (!space_file) return false;
  const int fd = open(space_file, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  void* p = mmap(nullptr, sizeof(MemSpace), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  space = static_cast<MemSpace*>(p);
  return space->magic == kMemSpaceMagic;
}

bool Open(uint16_t, uint32_t) {
  if (!space || space->deny_ports) {
    errno = EPERM;
    return false;
  }
  return true;
}

uint32_t In(uint16_t port, uint8_t size) {
  uint32_t v = 0;
  memcpy(&v, &space->io[port], port + size <= sizeof space->io ? size : 0);
  Log(port, size, false, v);
  return v;
}

void Out(uint16_t port, uint32_t value, uint8_t size) {
  if (port + size <= sizeof space->io) memcpy(&space->io[port], &value, size);
  Log(port, size, true, value);
}

void Passed(const char* step) {
  if (die_at && strcmp(step, die_at) == 0) raise(SIGKILL);
}

}  // namespace

PortIo Ports() {
  return {{nullptr, "/sys", "/run/tillkick-portd", "tillkick-portd", "tillkick", true},
          Option,
          Prepare,
          RefuseKernelDriver,  // as the machine's, on the test's sysfs
          Open,
          In,
          Out,
          Passed};
}

}  // namespace portd
