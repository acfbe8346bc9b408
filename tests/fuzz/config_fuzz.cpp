// Fuzz target: any bytes as CONFIG.INI, read by the KR50 configuration stage exactly as
// start-up runs it (a fresh window, LoadConfig in the current directory). All nine fields
// are checked against a reading of the file's rules of our own, written apart from the
// INI reader and the integer conversion and sharing no code with them.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/IOApp.h"
#include "profiles/profile.h"

namespace {

// ---- the oracle ---------------------------------------------------------------------
// The reader hands a value back through a 2048-byte buffer, NUL included.
constexpr size_t kCut = 2047;

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view Strip(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && Blank(s[a])) ++a;
  while (b > a && Blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Letter case does not count, for ASCII letters only: bytes are taken as they stand.
bool NameIs(std::string_view name, std::string_view want) {
  if (name.size() != want.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(name[i]), b = static_cast<unsigned char>(want[i]);
    if (a - 'a' < 26u) a = static_cast<unsigned char>(a - 32);
    if (b - 'a' < 26u) b = static_cast<unsigned char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// The raw text after the '=' of the first line of `section` naming `key`; nullopt when
// there is none.
std::optional<std::string_view> FindRaw(std::string_view file, std::string_view section,
                                        std::string_view key) {
  if (file.size() >= 3 && file.substr(0, 3) == "\xEF\xBB\xBF") file.remove_prefix(3);
  std::optional<std::string_view> current;  // no section before the first header
  size_t at = 0;
  while (at < file.size()) {
    size_t end = file.find('\n', at);
    if (end == std::string_view::npos) end = file.size();
    std::string_view line = file.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view body = Strip(line);
    if (body.empty() || body[0] == ';') continue;
    // A header runs to its last ']'; without one the line is an ordinary line.
    if (body[0] == '[' && body.find(']') != std::string_view::npos) {
      const size_t close = body.find_last_of(']');
      current = Strip(body.substr(1, close - 1));
      continue;
    }
    if (!current) continue;
    const size_t eq = body.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = Strip(body.substr(0, eq));
    if (!name.empty() && NameIs(*current, section) && NameIs(name, key)) {
      return body.substr(eq + 1);
    }
  }
  return std::nullopt;
}

std::string Text(std::string_view file, std::string_view section, std::string_view key) {
  const auto raw = FindRaw(file, section, key);
  if (!raw) return "";
  std::string_view v = Strip(*raw);
  // The quotes go before the cut: a long quoted value loses its first quote only.
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v[v.size() - 1] == v[0]) {
    v = v.substr(1, v.size() - 2);
  }
  if (v.size() > kCut) v = v.substr(0, kCut);
  return std::string(v);
}

bool AllOf(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// The decimal and hexadecimal rules, by comparing digit strings rather than by
// accumulating: a number fits when, without its leading zeros, it is short enough, or
// as long as the limit and not above it.
bool FitsUnder(std::string_view digits, std::string_view limit) {
  const size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string_view::npos ? std::string_view("0") : digits.substr(nz);
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

std::optional<int32_t> Integer(std::string t) {
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = "$" + t.substr(2);
  std::string_view s(t);
  s.remove_prefix(std::min(s.find_first_not_of(' '), s.size()));
  std::string_view hex;
  if (s.starts_with('$') || s.starts_with('x') || s.starts_with('X')) {
    hex = s.substr(1);
  } else if (s.starts_with("0x") || s.starts_with("0X")) {
    hex = s.substr(2);
  } else {
    bool negative = false;
    if (s.starts_with('+') || s.starts_with('-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    if (!AllOf(s, "0123456789") || !FitsUnder(s, negative ? "2147483648" : "2147483647")) {
      return std::nullopt;
    }
    const long long v =
        std::stoll(std::string(s.substr(std::min(s.find_first_not_of('0'), s.size() - 1))));
    return static_cast<int32_t>(negative ? -v : v);
  }
  std::string digits(hex);
  for (char& c : digits) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!AllOf(digits, "0123456789ABCDEF") || !FitsUnder(digits, "FFFFFFFF")) return std::nullopt;
  // The 32 bits are the value: FFFFFFFF is -1.
  return static_cast<int32_t>(static_cast<uint32_t>(std::stoull(digits, nullptr, 16)));
}

int32_t Int(std::string_view file, std::string_view section, std::string_view key) {
  return Integer(Text(file, section, key)).value_or(0);
}

// ---- the stage under test -----------------------------------------------------------
struct Fields {
  std::string model, project;
  int32_t auto_close, auto_run, create_log, log_for_sw, s1, s2, sense;
  bool operator==(const Fields&) const = default;
};

std::filesystem::path g_dir;
int g_dir_fd = -1;   // the scratch directory, current while the stage runs
int g_home_fd = -1;  // libFuzzer's own: its corpus and artifact paths are relative to it
bool g_on_tmpfs = false;
TForm1* g_form = nullptr;

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

void Enter(int fd) {
  if (fchdir(fd) != 0) {
    std::perror("config_fuzz: fchdir");
    std::abort();
  }
}

Fields LoadConfigOf(const uint8_t* data, size_t size) {
  Enter(g_dir_fd);
  // A new file each time: rewriting one in place makes ext4 flush it at every close.
  if (!g_on_tmpfs) std::remove("CONFIG.INI");
  FILE* f = std::fopen("CONFIG.INI", "wb");
  if (!f || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
    std::fprintf(stderr, "config_fuzz: cannot write CONFIG.INI\n");
    std::abort();
  }
  // One window for the whole run. Before each input its fields get a text longer than any
  // file can give and a number the file would have to spell out, so that a field the
  // stage leaves alone shows.
  TForm1& form = *g_form;
  form.ModelName = form.TestProjectName = std::string(kCut + 1, '?');
  form.AutoClose = form.AutoRun = form.isCreateLog = form.isLogForSW = 0x5EED;
  form.Signal1_GPIO = form.Signal2_GPIO = form.DrawStatus_GPIO = 0x5EED;
  form.LoadConfig();
  Enter(g_home_fd);
  return {form.ModelName,    form.TestProjectName, form.AutoClose,
          form.AutoRun,      form.isCreateLog,     form.isLogForSW,
          form.Signal1_GPIO, form.Signal2_GPIO,    form.DrawStatus_GPIO};
}

void Fail(const char* what, const Fields& got, const Fields& want) {
  std::fprintf(stderr,
               "config_fuzz: %s\n  got  %zu/%zu bytes, %d %d %d %d, pins %d %d %d\n"
               "  want %zu/%zu bytes, %d %d %d %d, pins %d %d %d\n",
               what, got.model.size(), got.project.size(), got.auto_close, got.auto_run,
               got.create_log, got.log_for_sw, got.s1, got.s2, got.sense, want.model.size(),
               want.project.size(), want.auto_close, want.auto_run, want.create_log,
               want.log_for_sw, want.s1, want.s2, want.sense);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One scratch directory for the whole run; the stage reads CONFIG.INI from the
  // current directory, as at start-up.
  std::string tmpl = (std::filesystem::temp_directory_path() / "config-fuzz-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("config_fuzz: scratch directory");
    std::abort();
  }
  g_dir = tmpl;
  std::atexit(RemoveDir);
  g_dir_fd = open(tmpl.c_str(), O_RDONLY | O_DIRECTORY);
  g_home_fd = open(".", O_RDONLY | O_DIRECTORY);
  if (g_dir_fd < 0 || g_home_fd < 0) {
    std::perror("config_fuzz: open directory");
    std::abort();
  }
  struct statfs fs {};
  g_on_tmpfs = fstatfs(g_dir_fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
  // No application owns it: the stage shows nothing and needs no window backend.
  g_form = new TForm1(nullptr, profiles::KR50());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const Fields got = LoadConfigOf(data, size);
  // The pin keys never take effect: the KR50 board's wiring stands.
  const Fields want{Text(file, "CONFIG", "ModelName"),
                    Text(file, "CONFIG", "TestProjectName"),
                    Int(file, "CONFIG", "AutoClose"),
                    Int(file, "CONFIG", "AutoRun"),
                    Int(file, "CONFIG", "isCreateLog"),
                    Int(file, "CONFIG", "isLogForSW"),
                    36,
                    37,
                    1};
  if (got.model.size() > kCut || got.project.size() > kCut)
    Fail("a text over 2047 bytes", got, want);
  if (!(got == want)) Fail("fields differ from the rules", got, want);
  return 0;
}
