// Measures the real-port library through the port service, built on the in-memory port
// space (tillkick-portd-mem): no port of this machine is touched. Prints key=value records.
//   portd_bench board                     writes portspace.mem and sysfs/ here: a healthy
//                                         KR50 board
//   portd_bench roundtrip LIBRARY N       N reads of the sense register through the library,
//                                         each timed, and N bare SOCK_SEQPACKET round trips
//                                         to an echoing process beside them
//   portd_bench wire                      the pulse and the poll ticks in portspace.mem's log
// The service is the one on the socket TILLKICK_PORTD_SOCKET names.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "drivers/portd/mem_port_space.h"

namespace {

// The KR50 wiring on a bank at 0x480: sense pin 1 in GP_LVL, kick pins 36 and 37 in GP_LVL2.
constexpr uint16_t kBase = 0x480;
constexpr uint16_t kSenseLevel = kBase + 0x0C;
constexpr uint16_t kKickLevel = kBase + 0x38;
constexpr uint32_t kKick36 = 1u << 4;

constexpr const char* kMemSpaceFile = "portspace.mem";

portd::MemSpace* Map(bool create) {
  const int fd = open(kMemSpaceFile, O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0644);
  if (fd < 0 || (create && ftruncate(fd, sizeof(portd::MemSpace)) != 0)) {
    std::perror(kMemSpaceFile);
    std::exit(1);
  }
  void* p = mmap(nullptr, sizeof(portd::MemSpace), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) std::exit(1);
  return static_cast<portd::MemSpace*>(p);
}

void Put(portd::MemSpace* s, uint16_t port, uint32_t v) { std::memcpy(&s->io[port], &v, 4); }

int Board() {
  portd::MemSpace* s = Map(true);
  s->magic = portd::kMemSpaceMagic;
  // The bridge as sysfs shows it to root: 256 bytes of configuration space.
  uint32_t config[64] = {};
  config[0x00 / 4] = 0x27B88086;
  config[0x48 / 4] = kBase | 1;
  config[0x4C / 4] = 0x10;
  for (const char* d : {"sysfs", "sysfs/bus", "sysfs/bus/pci", "sysfs/bus/pci/devices",
                        "sysfs/bus/pci/devices/0000:00:1f.0"}) {
    mkdir(d, 0755);
  }
  std::ofstream("sysfs/bus/pci/devices/0000:00:1f.0/config", std::ios::binary)
      .write(reinterpret_cast<const char*>(config), sizeof config);
  Put(s, kBase + 0x00, 1u << 1);  // GPIO_USE_SEL: pin 1
  Put(s, kBase + 0x04, 1u << 1);  // GP_IO_SEL: pin 1 an input
  Put(s, kBase + 0x30, 0x30);     // GPIO_USE_SEL2: pins 36, 37, outputs
  return 0;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
  return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

double NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The same exchange with nothing behind it: 8 bytes there and 8 back, to a process that
// echoes them, as the service's socket carries a request and its answer.
std::vector<double> BareRoundTrips(int n) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) std::exit(4);
  const pid_t echo = fork();
  if (echo == 0) {
    close(ends[0]);
    unsigned char packet[8];
    ssize_t got;
    while ((got = recv(ends[1], packet, sizeof packet, 0)) > 0) send(ends[1], packet, got, 0);
    _exit(0);
  }
  close(ends[1]);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  unsigned char packet[8] = {'R', 4};
  for (int i = 0; i < n + 1000; ++i) {
    const double t0 = NowUs();
    if (send(ends[0], packet, sizeof packet, 0) != sizeof packet ||
        recv(ends[0], packet, sizeof packet, 0) != sizeof packet) {
      std::exit(5);
    }
    if (i >= 1000) us.push_back(NowUs() - t0);
  }
  close(ends[0]);
  waitpid(echo, nullptr, 0);
  return us;
}

int RoundTrip(const char* library, int n) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 1;
  auto init = reinterpret_cast<bool (*)()>(dlsym(lib, "InitializeWinIo"));
  auto shutdown = reinterpret_cast<void (*)()>(dlsym(lib, "ShutdownWinIo"));
  auto get = reinterpret_cast<bool (*)(uint16_t, uint32_t*, uint8_t)>(dlsym(lib, "GetPortVal"));
  if (!init || !get || !shutdown || !init()) return 2;
  // Alternating blocks, so that both see the same load on this shared machine.
  std::vector<double> us, bare;
  us.reserve(static_cast<size_t>(n));
  uint32_t v = 0;
  const int block = n / 10 > 0 ? n / 10 : n;
  for (int done = 0; done < n; done += block) {
    for (int i = 0; i < block + (done == 0 ? 1000 : 0); ++i) {
      const double t0 = NowUs();
      if (!get(kSenseLevel, &v, 4)) return 3;
      if (done > 0 || i >= 1000) us.push_back(NowUs() - t0);  // the first thousand warm up
    }
    const std::vector<double> b = BareRoundTrips(block);
    bare.insert(bare.end(), b.begin(), b.end());
  }
  shutdown();
  const double median = Percentile(us, 50), bare_median = Percentile(bare, 50);
  std::printf(
      "roundtrip_n=%zu roundtrip_median_us=%.2f roundtrip_p99_us=%.2f roundtrip_max_us=%.2f "
      "bare_median_us=%.2f bare_p99_us=%.2f ratio=%.3f\n",
      us.size(), median, Percentile(us, 99), Percentile(us, 100), bare_median, Percentile(bare, 99),
      median / bare_median);
  return 0;
}

// From the log: the pulse's width (the write raising pin 36 to the one lowering it), its
// transfers (every one on GP_LVL2, with nothing else between the first and the last), and
// after it the poll ticks (groups of transfers less than 50 ms apart).
int Wire() {
  portd::MemSpace* s = Map(false);
  const uint32_t n = std::min(s->log_count, portd::kMemLogCapacity);
  int64_t raised = -1, lowered = -1;
  uint32_t first = n, last = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const portd::MemTransfer& t = s->log[i];
    if (t.port != kKickLevel) continue;
    first = std::min(first, i);
    last = i;
    if (!t.write) continue;
    if (raised < 0 && (t.value & kKick36)) raised = t.time_us;
    if (raised >= 0 && lowered < 0 && !(t.value & kKick36)) lowered = t.time_us;
  }
  if (raised < 0 || lowered < 0) {
    std::printf("pulse=none\n");
    return 1;
  }
  int between = 0;  // transfers inside the pulse that are not on GP_LVL2
  for (uint32_t i = first; i <= last; ++i) between += s->log[i].port != kKickLevel;
  int ticks = 0, tick_transfers = 0, other = 0;
  int64_t prev = -1;
  for (uint32_t i = last + 1; i < n; ++i) {
    const portd::MemTransfer& t = s->log[i];
    if (prev < 0 || t.time_us - prev >= 50000) ++ticks;
    prev = t.time_us;
    ++tick_transfers;
    if (t.write || t.port != kSenseLevel) ++other;
  }
  std::printf(
      "pulse_width_ms=%.3f pulse_transfers=%u pulse_interleaved=%d ticks=%d tick_transfers=%d "
      "other_transfers=%d\n",
      static_cast<double>(lowered - raised) / 1000.0, last - first + 1, between, ticks,
      tick_transfers, other);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "board" && argc == 2) return Board();
  if (what == "roundtrip" && argc == 4) return RoundTrip(argv[2], std::atoi(argv[3]));
  if (what == "wire" && argc == 2) return Wire();
  std::fprintf(stderr, "usage: portd_bench board | roundtrip LIBRARY N | wire\n");
  return 2;
}
