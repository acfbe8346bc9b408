/*
 * Keeps a set of port numbers as sorted, disjoint ranges and reads the allow lines of the grant
 * file into such a set. Add merges each new range into the stored ones, Intersect builds its
 * result through Add, and ParseGrantFile parses items into ranges and then intersects the sets of
 * successive lines. The parsed set only narrows: a missing allow line means no limit, and an empty
 * one allows nothing.
 */
#include "drivers/ports/grant.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include "drivers/settings_lines.h"

namespace ports {

PortSet::PortSet(std::initializer_list<PortRange> ranges) {
  for (const PortRange& r : ranges) Add(r);
}

// Ranges that overlap or merely touch are joined; for example, adding [0x20,0x30) to [0x10,0x20)
// leaves one range, [0x10,0x30).
void PortSet::Add(PortRange range) {
  range.end = std::min(range.end, kPortCount);
  if (range.first >= range.end) return;
  // Merge with every range it overlaps or touches, keeping the list sorted.
  std::vector<PortRange> merged;
  for (const PortRange& r : ranges_) {
    if (r.end < range.first || range.end < r.first) {
      merged.push_back(r);
    } else {
      range = {std::min(r.first, range.first), std::max(r.end, range.end)};
    }
  }
  merged.push_back(range);
  std::sort(merged.begin(), merged.end(),
            [](const PortRange& a, const PortRange& b) { return a.first < b.first; });
  ranges_ = std::move(merged);
}

// Each pair of ranges is cut to its overlap, and Add drops the empty ones; for example,
// [0x480,0x500) with [0x4C0,0x600) gives [0x4C0,0x500).
PortSet PortSet::Intersect(const PortSet& other) const {
  PortSet out;
  for (const PortRange& a : ranges_) {
    for (const PortRange& b : other.ranges_) {
      out.Add({std::max(a.first, b.first), std::min(a.end, b.end)});
    }
  }
  return out;
}

namespace {

using settings_lines::Lower;
using settings_lines::Trim;

std::optional<uint32_t> ParsePort(const std::string& text) {
  std::string s = Lower(Trim(text));
  int base = 10;
  // A bare "0x" stays decimal and fails at the 'x'. A sign, trailing text, overflow or a value of
  // kPortCount or more all give nullopt.
  if (s.size() > 2 && s.starts_with("0x")) {
    s = s.substr(2);
    base = 16;
  }
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v >= kPortCount) {
    return std::nullopt;
  }
  return v;
}

// "0x480" or "0x480-0x4FF", the last port included.
std::optional<PortRange> ParseRange(const std::string& item) {
  const auto dash = item.find('-');
  const auto first = ParsePort(item.substr(0, dash));
  const auto last = dash == std::string::npos ? first : ParsePort(item.substr(dash + 1));
  if (!first || !last || *last < *first) return std::nullopt;
  // The last port is inclusive, so it becomes the exclusive end: "0x480-0x4FF" gives
  // [0x480,0x500).
  return PortRange{*first, *last + 1};
}

}  // namespace

GrantFile ParseGrantFile(const std::string& text) {
  GrantFile file;
  settings_lines::ForEachKey(text, "ports", [&](const std::string& key, const std::string& value) {
    if (key != "allow") return;
    // A second allow line narrows further rather than replacing the first.
    PortSet allow;
    std::istringstream items(value);
    for (std::string item; std::getline(items, item, ',');) {
      // An item that fails to parse is skipped, so a line of bad items allows nothing.
      if (auto range = ParseRange(item)) allow.Add(*range);
    }
    file.allow = file.allow ? file.allow->Intersect(allow) : allow;
  });
  return file;
}

}  // namespace ports
