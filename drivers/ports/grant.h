// The real-port library's side of what the program may reach: the ports its WinIo32.sys
// allows, as a set of port ranges that the library hands to the port service, which
// intersects it with its own rules (drivers/portd) and alone decides.
//
// Plain data and arithmetic, no port access, so that it is tested on any machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ports {

inline constexpr uint32_t kPortCount = 0x10000;  // the whole of I/O space

// Half-open range of port numbers, [first, end).
struct PortRange {
  uint32_t first = 0;
  uint32_t end = 0;
  bool operator==(const PortRange&) const = default;
};

// A set of ports kept as sorted, disjoint, non-adjacent ranges.
class PortSet {
 public:
  PortSet() = default;
  PortSet(std::initializer_list<PortRange> ranges);

  void Add(PortRange range);  // empty or out-of-space parts are dropped
  PortSet Intersect(const PortSet& other) const;
  bool Empty() const { return ranges_.empty(); }
  const std::vector<PortRange>& Ranges() const { return ranges_; }
  bool operator==(const PortSet&) const = default;

 private:
  std::vector<PortRange> ranges_;
};

// What the library's WinIo32.sys says. It can only narrow what the service grants.
struct GrantFile {
  std::optional<PortSet> allow;  // none: no limit
};

// Parses the text of this library's WinIo32.sys (section [ports], key allow: a list of
// ports and first-last ranges, decimal or 0x hexadecimal), by the line rules it shares with
// the simulated board's file (drivers/settings_lines.h); the keys are its own. An item that
// does not parse allows nothing, so a typing error narrows and never widens.
GrantFile ParseGrantFile(const std::string& text);

}  // namespace ports
