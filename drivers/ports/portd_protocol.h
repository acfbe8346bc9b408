// What the real-port library and its port helper say to each other over their socketpair
// (SOCK_SEQPACKET: one packet per message). Every request is one fixed-size packet and
// gets one fixed-size answer.
//
// The library first sends what its WinIo32.sys allows, one range a packet, then kStart.
// The helper answers kStart once it holds the ports, and from then on each kRead or kWrite.
// Anything else closes the channel.
#pragma once

#include <stdint.h>

namespace portd {

enum Op : uint8_t {
  kAllow = 'A',  // port: first, value: last (included); size 0
  kStart = 'S',  // value: 1 when allow ranges were sent (an empty list allows nothing)
  kRead = 'R',   // size 1, 2 or 4; value 0
  kWrite = 'W',  // size 1, 2 or 4; value within the size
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

static_assert(sizeof(Request) == 8 && sizeof(Reply) == 8, "fixed-size messages");

// What the library sends at most; the helper refuses more.
inline constexpr unsigned kMaxAllowRanges = 64;

// The helper finds its channel here; the library puts it there.
inline constexpr int kChannelFd = 3;

inline constexpr const char* kHelperName = "tillkick-portd";
inline constexpr const char* kGroupName = "tillkick";

}  // namespace portd
