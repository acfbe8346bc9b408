// Readable one-line forms of what a headless run showed, for comparing whole sequences.
#pragma once

#include <string>
#include <vector>

#include "framework/headless/headless.h"

namespace testing_support {

// "Plain|Tillkick|text", "Box|Alarm|text|topmost", "Error|Tillkick|text|stop".
inline std::string Describe(const vcl::BoxRequest& b) {
  std::string s = b.kind == vcl::BoxKind::PlainMessage ? "Plain"
                  : b.kind == vcl::BoxKind::MessageBox ? "Box"
                                                       : "Error";
  s += "|" + b.caption + "|" + b.text;
  if (b.topmost_normalized) s += "|topmost";
  if ((b.flags & vcl::MB_ICONMASK) == vcl::MB_ICONSTOP) s += "|stop";
  return s;
}

inline std::vector<std::string> Describe(const std::vector<vcl::HeadlessBackend::Box>& boxes) {
  std::vector<std::string> out;
  for (const auto& b : boxes) out.push_back(Describe(b.request));
  return out;
}

}  // namespace testing_support
