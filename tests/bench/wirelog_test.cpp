// The transfer log's reader, run as the scripts run it, on small logs: what it prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace {

using Record = std::map<std::string, std::string>;

// Runs wirelog on `log` and returns its records, split into their fields.
std::vector<Record> RunWirelog(const std::string& log, const std::string& options) {
  // wire.log is later passed to the command by its bare name, so the run depends on this scratch
  // directory being the one the child process resolves relative paths against.
  testing_support::ScratchDir dir;
  dir.Write("wire.log", log);
  // The command goes through popen's shell, so `options` is split into separate arguments there,
  // and the log file always comes last.
  const std::string command = std::string(WIRELOG) + " " + options + " wire.log";
  std::FILE* out = popen(command.c_str(), "r");
  // EXPECT rather than ASSERT: the failure is recorded, and the early return gives an empty list,
  // which the caller's size check then reports.
  EXPECT_NE(out, nullptr) << command;
  if (!out) return {};
  std::string text;
  char buffer[4096];
  // Reads in 4096-byte chunks until fread returns 0, at end of output or on error, so output of
  // any length is collected.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  // pclose gives the command's exit status; a nonzero status fails the test, but the output read
  // so far is still parsed.
  EXPECT_EQ(pclose(out), 0) << command;
  std::vector<Record> records;
  std::istringstream lines(text);
  // Every output line becomes one record, including a line with no key=value token, which yields
  // an empty record.
  for (std::string line; std::getline(lines, line);) {
    Record r;
    std::istringstream fields(line);
    // Tokens are split on whitespace and cut at their first '=', so a value may itself hold '='; a
    // token without '=' is dropped, and a repeated key keeps its last value.
    for (std::string field; fields >> field;) {
      const size_t eq = field.find('=');
      if (eq != std::string::npos) r[field.substr(0, eq)] = field.substr(eq + 1);
    }
    records.push_back(r);
  }
  return records;
}

// A KR50 pulse as the program makes it: read-write-read on the kick register, four times,
// with the 300 ms sleep between raising and lowering. The sense line is pin 1 (0x48C).
std::string Kr50Pulse(double t) {
  std::string s;
  const auto line = [&s](double ms, const char* rest) {
    char text[64];
    // With width 10, one space, an 18-character rest and the newline, each line is exactly 30
    // characters while the time stays below 1e6 ms; the cut-short case relies on this with
    // substr(0, 6 * 30).
    std::snprintf(text, sizeof text, "%10.3f %s\n", ms, rest);
    s += text;
  };
  line(t, "IN   04B8 00000000");
  line(t + 0.005, "OUT  04B8 00000010");
  line(t + 0.010, "IN   04B8 00000010");
  line(t + 0.015, "IN   04B8 00000010");
  line(t + 0.020, "OUT  04B8 00000030");
  line(t + 0.025, "IN   04B8 00000030");
  line(t + 300.100, "IN   04B8 00000030");
  line(t + 300.105, "OUT  04B8 00000020");
  line(t + 300.110, "IN   04B8 00000020");
  line(t + 300.115, "IN   04B8 00000020");
  line(t + 300.120, "OUT  04B8 00000000");
  line(t + 300.125, "IN   04B8 00000000");
  return s;
}

// A figure within a rounding of its last digit, any other field as it stands.
void Expect(const Record& got, const std::string& key, const std::string& want) {
  // ASSERT_NE here returns only from Expect, so a missing key is reported and the caller goes on
  // to the next key.
  const auto it = got.find(key);
  ASSERT_NE(it, got.end()) << key;
  char* end = nullptr;
  const double number = std::strtod(want.c_str(), &end);
  // The expected value counts as a number only if strtod consumes all of it: "1" and "-1.000" are
  // compared numerically, while "pulse" or the signature, whose first character stops strtod, are
  // compared as text.
  if (!want.empty() && *end == '\0') {
    // A tolerance of 0.0015 is just over one unit of the third decimal, so 300.100 matches
    // anything from 300.0985 to 300.1015.
    EXPECT_NEAR(std::strtod(it->second.c_str(), nullptr), number, 0.0015) << key;
  } else {
    EXPECT_EQ(it->second, want) << key;
  }
}

// A read of 0x48C returning 0, in the same 30-character layout as the pulse lines.
std::string Tick(double t) {
  char text[64];
  std::snprintf(text, sizeof text, "%10.3f IN   048C 00000000\n", t);
  return text;
}

TEST(Wirelog, PrintsThePulsesAndTheTicksOfALog) {
  // The order of the twelve transfers in Kr50Pulse: a read, a write and a read-back for each of
  // the four steps, with one extra read between steps.
  const char* const kSignature = "IN,OUT,IN,IN,OUT,IN,IN,OUT,IN,IN,OUT,IN";
  const struct {
    const char* name;
    std::string log;
    std::vector<Record> want;  // the fields that matter here, per record in order
  } cases[] = {
      {"a clean pulse between ticks",
       "     0.010 INIT ok\n" + Tick(0.5) + Tick(200.5) + Kr50Pulse(210) + Tick(510.2) +
           Tick(600.5) + Tick(800.5) + "   900.000 SHUTDOWN\n",
       {{{"what", "pulse"},
         {"line", "4"},
         {"end_line", "15"},
         {"complete", "1"},
         {"width_ms", "300.100"},
         {"width2_ms", "300.100"},
         {"both_high_ms", "300.085"},
         {"off_ms", "-1.000"},
         {"transfers", "12"},
         {"signature", kSignature}},
        {{"what", "wire"},
         {"pulses", "1"},
         {"kick_writes", "4"},
         {"ticks", "5"},
         {"others", "0"},
         {"per_tick", "1.0000"},
         {"period_ms", "200.000"},
         {"max_ms", "309.700"},
         {"lost", "0"},
         {"inits", "1"},
         {"shutdowns", "1"},
         {"last", "SHUTDOWN"}}}},
      {"a late tick folded into the next: two slots under a pulse, one slot idle",
       Tick(0) + Tick(200) + Tick(400) + Kr50Pulse(450) + Tick(751) + Tick(1000) + Tick(1400),
       {{{"what", "pulse"}, {"complete", "1"}},
        {{"what", "wire"},
         {"ticks", "6"},
         {"lost", "2"},
         {"lost_in_pulses", "1"},
         {"lost_outside", "1"},
         {"max_ms", "400.000"},
         {"quiet_p99_ms", "400.000"}}}},
      {"a tick after a pulse half a slot off, the grid caught up by an early one",
       Tick(0) + Tick(200) + Tick(400) + Kr50Pulse(450) + Tick(751) + Tick(901) + Tick(1000) +
           Tick(1200),
       {{{"what", "pulse"}, {"complete", "1"}},
        {{"what", "wire"}, {"ticks", "7"}, {"lost_in_pulses", "1"}, {"lost_outside", "0"}}}},
      {"a refused write: no pulse, one transfer besides the ticks",
       Tick(0) + "     0.100 OUT  04B8 00000010 rejected\n" + Tick(200),
       {{{"what", "wire"},
         {"pulses", "0"},
         {"kick_writes", "1"},
         {"rejected", "1"},
         {"ticks", "2"},
         {"others", "1"},
         {"last", "IN"}}}},
      {"a queued second pulse, one pulse width after the first",
       Tick(0) + Kr50Pulse(10) + Kr50Pulse(610.2) + Tick(1000),
       {{{"what", "pulse"}, {"n", "1"}, {"off_ms", "-1.000"}},
        {{"what", "pulse"}, {"n", "2"}, {"off_ms", "300.085"}, {"signature", kSignature}},
        {{"what", "wire"}, {"pulses", "2"}, {"kick_writes", "8"}, {"ticks", "2"}}}},
      {"a pulse cut short, and a half-written last line",
       Tick(0) + Kr50Pulse(10).substr(0, 6 * 30) + "   310.000 IN   04",
       {{{"what", "pulse"}, {"complete", "0"}, {"width_ms", "-1.000"}},
        {{"what", "wire"}, {"unreadable", "1"}, {"pulses", "1"}, {"ticks", "1"}}}},
  };
  // In the late-tick case, the 600 slot has no tick: 751 lies outside it, and the slot falls under
  // the pulse from 450 to 750. The 1200 slot is also empty, idle, which gives lost 2 split 1 and
  // 1. Adding 901 in the next case leaves only the slot under the pulse lost.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the kr50 profile, since the pulses are built on its kick register.
    const std::vector<Record> got = RunWirelog(c.log, "--profile kr50");
    // ASSERT returns from the whole test body, so a wrong record count here also skips the cases
    // after it.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      // Only the keys listed for a record are checked; the record's other fields are ignored.
      for (const auto& [key, value] : c.want[i]) Expect(got[i], key, value);
    }
  }
}

// The range the scripts pass: only lines FROM+1 to TO count, by the log's own numbers; and
// the wiring is the profile's.
TEST(Wirelog, ReadsOnlyTheRangeItIsGivenByTheProfilesWiring) {
  const std::string log = Tick(0) + Tick(200) + Kr50Pulse(300) + Tick(601) + Tick(800);
  const struct {
    const char* options;
    Record want;
  } cases[] = {
      {"--profile kr50 --from 14", {{"ticks", "2"}, {"pulses", "0"}, {"period_ms", "199.000"}}},
      {"--profile kr50 --to 2", {{"ticks", "2"}, {"pulses", "0"}, {"period_ms", "200.000"}}},
      {"--profile kr50", {{"ticks", "4"}, {"pulses", "1"}, {"others", "0"}}},
      // KR40's kick lines are 26 and 28 and its sense line 22, all in 0x48C: KR50's pulse
      // is other transfers to it.
      {"--profile kr40", {{"ticks", "4"}, {"pulses", "0"}, {"others", "12"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::vector<Record> got = RunWirelog(log, c.options);
    // Guards back(): the summary is expected to be the last record, and only it is checked.
    ASSERT_FALSE(got.empty());
    for (const auto& [key, value] : c.want) Expect(got.back(), key, value);
  }
}

}  // namespace
