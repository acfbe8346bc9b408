// The line rules that the port libraries' own WinIo32.sys files share, the simulated
// board's and the real-port library's: sections in brackets, key=value lines, section and
// key names in any letter case, blanks around names and values dropped, and a comment from
// ';' or '#' at the start of a line or after a blank, so that a value such as "run#2.log"
// keeps its '#'. Each library reads its own keys. CONFIG.INI is another format on purpose
// (the Windows INI rules) and has its own reader, framework/inifiles.
#pragma once

#include <cctype>
#include <sstream>
#include <string>

namespace settings_lines {

inline std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string StripComment(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if ((line[i] == ';' || line[i] == '#') &&
        (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

// Calls take(key, value) for each key=value line of `section` (lower case), in file order,
// with the key in lower case and the value trimmed.
template <class Take>
void ForEachKey(const std::string& text, const std::string& section, Take&& take) {
  bool in_section = false;
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = Trim(StripComment(raw));
    if (line.empty()) continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      in_section = close != std::string::npos && Lower(Trim(line.substr(1, close - 1))) == section;
      continue;
    }
    const auto eq = line.find('=');
    if (!in_section || eq == std::string::npos) continue;
    take(Lower(Trim(line.substr(0, eq))), Trim(line.substr(eq + 1)));
  }
}

}  // namespace settings_lines
