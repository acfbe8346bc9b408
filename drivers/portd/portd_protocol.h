// What the real-port library and the port service say to each other over the service's
// socket (SOCK_SEQPACKET: one packet per message). Every request is one fixed-size packet
// and gets one fixed-size answer.
//
// On a connection the service speaks first: kHello with its protocol version when this
// client is served, or one Busy packet, and the end, while another is. The library then
// sends what its WinIo32.sys allows, one range a packet, then kStart with its own version,
// and from then on each kRead or kWrite. Anything else closes the connection, and so does
// a version the other side does not speak.
#pragma once

#include <stdint.h>

namespace portd {

enum Op : uint8_t {
  kAllow = 'A',  // port: first, value: last (included); size 0
  kStart = 'S',  // port: kProtocolVersion; value: 1 when allow ranges were sent (an empty
                 // list allows nothing)
  kRead = 'R',   // size 1, 2 or 4; value 0
  kWrite = 'W',  // size 1, 2 or 4; value within the size
  kHello = 'H',  // the service's first packet to a client it serves (a Reply, ok 1,
                 // value: kProtocolVersion)
  kBusy = 'B',   // the service's only packet to a client it refuses (a Busy)
};

struct Request {
  uint8_t op;
  uint8_t size;
  uint16_t port;
  uint32_t value;
};

struct Reply {
  uint8_t ok;  // 1: done (a read's value follows); 0: refused, nothing done
  uint8_t op;  // the request's, as a check
  uint16_t port;
  uint32_t value;
};

// Who holds the ports, as the kernel told the service when that client connected.
struct Busy {
  uint8_t op;  // kBusy
  uint8_t reserved[3];
  uint32_t pid;
  uint32_t uid;
};

static_assert(sizeof(Request) == 8 && sizeof(Reply) == 8 && sizeof(Busy) == 12,
              "fixed-size messages");

// Both sides' version of the messages; the first version carried none (0).
inline constexpr uint16_t kProtocolVersion = 2;

// What the library sends at most; the service refuses more.
inline constexpr unsigned kMaxAllowRanges = 64;

inline constexpr const char* kServiceName = "tillkick-portd";
inline constexpr const char* kSocketPath = "/run/tillkick/portd.sock";
inline constexpr const char* kSocketUnit = "tillkick-portd.socket";
// Members may use the socket.
inline constexpr const char* kGroupName = "tillkick";

}  // namespace portd
