// What the desktop backends share, seen through drivers whose native calls only record
// what they were asked: the diffing of property writes, the timer schedule with its
// early-wake check, the turns of the event handlers that tell a text given again from one
// kept up, and the nesting of the topmost handling.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/application.h"
#include "framework/desktop_backend.h"

namespace {

using namespace std::chrono_literals;
using vcl::ControlKind;
using Clock = vcl::TimerDriver::Clock;

class RecordingForms : public vcl::FormDriver {
 public:
  using FormDriver::FormDriver;
  // Windows still open are discarded here, in the derived destructor, because the base destructor
  // would no longer reach the overrides that record them.
  ~RecordingForms() override { DiscardAll(); }
  std::vector<std::string> calls;

 protected:
  // Each override records one string before doing its minimal work, so a test compares whole call
  // sequences with EXPECT_EQ.
  std::unique_ptr<Window> NewWindow(vcl::TForm& form) override {
    calls.push_back("new window");
    return std::make_unique<Window>(*this, form);
  }
  std::unique_ptr<Widget> NewWidget(Window& window, vcl::TControl& control,
                                    const vcl::DeviceRect&) override {
    calls.push_back("new " + control.Name);
    return std::make_unique<Widget>(window, control);
  }
  // A first apply is recorded as "Name: all"; a later one lists only the changed parts, so a new
  // form caption is recorded as "Form: caption".
  void ApplyWindow(Window& window, const vcl::WindowChanges& c) override {
    calls.push_back(Parts(window.form.Name, c.first,
                          {{c.caption, "caption"},
                           {c.color, "color"},
                           {c.bounds, "bounds"},
                           {c.enabled, "enabled"}}));
  }
  void ApplyWidget(Widget& widget, const vcl::WidgetChanges& c) override {
    calls.push_back(Parts(widget.control.Name, c.first,
                          {{c.bounds, "bounds"},
                           {c.text, "text"},
                           {c.font, "font"},
                           {c.colors, "colors"},
                           {c.visible, "visible"},
                           {c.enabled, "enabled"},
                           {c.picture, "picture"}}));
  }
  // Recorded once after the window and widget applies of a batch, as the trailing "applied" in the
  // expected sequences shows.
  void Applied(Window&) override { calls.push_back("applied"); }
  // A text written again unchanged is recorded as "L: again", which the turn test looks for.
  void Rewritten(Widget& widget) override { calls.push_back(widget.control.Name + ": again"); }
  void Present(Window&) override { calls.push_back("present"); }
  void Discard(Window&) override { calls.push_back("discard"); }

 private:
  struct Part {
    bool changed;
    const char* name;
  };
  // Worked example: who "L", first false, only text changed gives "L: text"; with first true it
  // gives "L: all", whatever the flags say.
  static std::string Parts(const std::string& who, bool first, std::initializer_list<Part> parts) {
    std::string s = who + ":";
    if (first) return s + " all";
    for (const Part& p : parts) {
      if (p.changed) s += std::string(" ") + p.name;
    }
    return s;
  }
};

class RecordingTimers : public vcl::TimerDriver {
 public:
  using TimerDriver::TimerDriver;
  // Disarms what is left from the derived destructor, for the same reason as DiscardAll above.
  ~RecordingTimers() override { DisarmAll(); }
  struct Armed {
    uintptr_t id;
    Clock::duration wait;
  };
  std::vector<Armed> armed;
  std::vector<uintptr_t> disarmed;

 protected:
  // Only the arming's id and requested wait are kept; the tests find the arming again by id
  // through Find.
  void Arm(Arming& arming, Clock::duration wait) override { armed.push_back({arming.id, wait}); }
  void Disarm(Arming& arming) override { disarmed.push_back(arming.id); }
};

// Text measures chars × px wide and px high, so "abc" at 12 px is 36 by 12; every modal box
// answers IDOK.
class RecordingBackend : public vcl::DesktopBackend {
 public:
  RecordingForms forms{*this};
  RecordingTimers timers{*this};
  int normalized = 0, restored = 0;

  double ScreenDpi() override { return 96; }
  vcl::TextExtent MeasureText(const std::string& text, const vcl::TFont&, int px) override {
    return {static_cast<int>(text.size()) * px, px};
  }
  int ShowModalBox(const vcl::BoxRequest&) override { return vcl::IDOK; }
  void HandleMessage() override {}
  // The counters let the topmost test see how many nested calls reach the backend.
  void NormalizeTopMosts() override { ++normalized; }
  void RestoreTopMosts() override { ++restored; }

 protected:
  vcl::FormDriver& Forms() override { return forms; }
  vcl::TimerDriver& Timers() override { return timers; }
};

class TestForm : public vcl::TForm {
 public:
  explicit TestForm(vcl::TComponent* owner) : TForm(owner) {
    vcl::FormLayout f;
    f.name = "Form";
    f.client_width = 100;
    f.client_height = 50;
    vcl::ControlLayout label;
    label.kind = ControlKind::Label;
    label.name = "L";
    label.width = 40;
    label.height = 13;
    // The button copies the label's 40×13 size, then takes its own kind and name.
    vcl::ControlLayout button = label;
    button.kind = ControlKind::Button;
    button.name = "B";
    f.controls = {label, button};
    LoadLayout(f);
  }
  // These dereference Field's result unchecked, so they rely on the names given to the layout
  // above.
  vcl::TLabel& L() const { return *Field<vcl::TLabel>("L"); }
  vcl::TButton& B() const { return *Field<vcl::TButton>("B"); }
};

class Drivers : public ::testing::Test {
 protected:
  Drivers() { vcl::Application = &app; }
  ~Drivers() override { vcl::Application = nullptr; }
  // backend is declared before app, so it is built first and destroyed last, as app is given it at
  // construction.
  RecordingBackend backend;
  vcl::TApplication app{backend, "/opt/test/Test"};
};

// Each case uses a fresh form, so one write's effects never reach the next case.
TEST_F(Drivers, AWriteAppliesOnlyWhatItChangedOnTheControlItTouched) {
  struct Case {
    const char* name;
    void (*write)(TestForm&);
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"the same caption again", [](TestForm& f) { f.L().Caption = "x"; }, {}},
      {"another caption", [](TestForm& f) { f.L().Caption = "y"; }, {"L: text", "applied"}},
      {"hidden", [](TestForm& f) { f.L().Visible = false; }, {"L: visible", "applied"}},
      {"disabled", [](TestForm& f) { f.L().Enabled = false; }, {"L: enabled", "applied"}},
      {"moved", [](TestForm& f) { f.L().Left = 3; }, {"L: bounds", "applied"}},
      {"background", [](TestForm& f) { f.L().Color = vcl::clNavy; }, {"L: colors", "applied"}},
      {"bold",
       [](TestForm& f) {
         vcl::TFont font = f.L().Font;
         font.Bold = true;
         f.L().Font = font;
       },
       {"L: font", "applied"}},
      {"text colour",
       [](TestForm& f) {
         // A font colour is recorded under "colors", not "font".
         vcl::TFont font = f.L().Font;
         font.Color = vcl::clNavy;
         f.L().Font = font;
       },
       {"L: colors", "applied"}},
      {"a point size that keeps the pixel height",
       [](TestForm& f) {
         // At the backend's 96 dpi, 9 pt is 12 px (9 × 96 / 72); the empty expectation shows the
         // label already had that pixel height.
         vcl::TFont font = f.L().Font;
         font.Size = 9;
         f.L().Font = font;
       },
       {}},
      {"the form's caption", [](TestForm& f) { f.Caption = "T"; }, {"Form: caption", "applied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* form = new TestForm(&app);
    form->L().Caption = "x";  // before the window: nothing to put it on
    EXPECT_TRUE(backend.forms.calls.empty());
    form->Show();
    // Show creates the window and every widget, applies all of each in creation order, then
    // reports "applied" and "present".
    EXPECT_EQ(backend.forms.calls,
              (std::vector<std::string>{"new window", "new L", "new B", "Form: all", "L: all",
                                        "B: all", "applied", "present"}));
    backend.forms.calls.clear();
    c.write(*form);
    EXPECT_EQ(backend.forms.calls, c.calls);
    backend.forms.calls.clear();
    delete form;
    // Deleting a shown form records only the window's discard, with no call per widget.
    EXPECT_EQ(backend.forms.calls, std::vector<std::string>{"discard"});
    backend.forms.calls.clear();
  }
}

// A turn that writes the text it already shows reports nothing when the previous turn wrote it
// too, and "again" when a turn in between left it alone.
TEST_F(Drivers, ATextWrittenAgainAfterATurnThatLeftItAloneIsToldAgain) {
  // The window is shown in the turn of the first tick. Each turn is a tick writing the label's
  // caption, word by word ("-": a tick that writes nothing), a click writing nothing ("click"), or
  // a click on a greyed button ("refused").
  struct Case {
    const char* name;
    std::vector<std::string> turns;
    std::vector<std::string> told;  // per turn: "text", "again" or ""
  };
  const Case cases[] = {
      {"a verdict held for five ticks",
       {"PASS", "PASS", "PASS", "PASS", "PASS"},
       {"text", "", "", "", ""}},
      {"a status kept up on every tick", {"x", "x", "x"}, {"", "", ""}},
      {"the same verdict after ticks that left it alone",
       {"PASS", "PASS", "-", "-", "PASS"},
       {"text", "", "", "", "again"}},
      {"a click between two ticks", {"FAIL", "click", "FAIL", "FAIL"}, {"text", "", "again", ""}},
      {"a refused click is no turn", {"FAIL", "refused", "FAIL"}, {"text", "", ""}},
      {"written twice in one turn", {"-", "-", "x x"}, {"", "", "again"}},
      {"a change is told at once", {"PASS", "FAIL", "PASS"}, {"text", "text", "text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* form = new TestForm(&app);
    form->L().Caption = "x";
    form->Show();
    vcl::TButton& b = form->B();
    // A click handler is set so that a click on the enabled button is a turn, even though it
    // writes nothing.
    b.OnClick = [](vcl::TObject*) {};
    vcl::TTimer timer(&app);
    std::string words;
    timer.OnTimer = [&](vcl::TObject*) {
      std::istringstream in(words);
      // "x x" writes the caption twice within a single tick.
      for (std::string w; in >> w;) form->L().Caption = w;
    };
    std::vector<std::string> told;
    for (const std::string& turn : c.turns) {
      // Only a "refused" turn greys the button, so UserClick on it runs no handler and, per the
      // case, counts as no turn.
      b.Enabled = turn != "refused";
      backend.forms.calls.clear();
      if (turn == "click" || turn == "refused") {
        app.UserClick(b);
      } else {
        words = turn == "-" ? "" : turn;
        app.TimerTick(timer);
      }
      std::string t;
      // Turns are reduced to the label's text calls, so the caption of the form and other writes
      // do not affect the result.
      for (const std::string& call : backend.forms.calls) {
        if (call == "L: text") t += "text";
        if (call == "L: again") t += "again";
      }
      told.push_back(t);
    }
    EXPECT_EQ(told, c.told);
    delete form;
    backend.forms.calls.clear();
  }
}

// The timer's arming, from the id the driver last armed.
vcl::TimerDriver::Arming& Last(const RecordingTimers& timers) {
  // Finds the arming through the base class by the id last passed to Arm.
  vcl::TimerDriver::Arming* a = timers.Find(timers.armed.back().id);
  EXPECT_NE(a, nullptr);
  return *a;
}

TEST_F(Drivers, TimerTicksOnItsScheduleAndAnEarlyWakeOnlyWaitsForTheRest) {
  vcl::TTimer timer(&app);
  int ticks = 0;
  timer.OnTimer = [&ticks](vcl::TObject*) { ++ticks; };
  timer.Interval = 300;
  timer.Interval = 200;
  // Each Interval write arms again, and the previous arming is disarmed and no longer found.
  ASSERT_EQ(backend.timers.armed.size(), 2u) << "every change starts the period anew";
  EXPECT_EQ(backend.timers.armed.back().wait, 200ms);
  EXPECT_EQ(backend.timers.disarmed, std::vector<uintptr_t>{backend.timers.armed.front().id});
  EXPECT_EQ(backend.timers.Find(backend.timers.armed.front().id), nullptr);
  vcl::TimerDriver::Arming& arming = Last(backend.timers);
  const uintptr_t id = arming.id;

  // Elapsed ahead of due fires nothing and re-arms the same id for the time that remains.
  backend.timers.Elapsed(arming);  // long before it is due
  EXPECT_EQ(ticks, 0);
  EXPECT_EQ(backend.timers.armed.back().id, id);
  EXPECT_GT(backend.timers.armed.back().wait, 150ms);
  EXPECT_LE(backend.timers.armed.back().wait, 200ms);

  // 450 ms late: the two ticks missed collapse into this one, and the next keeps the
  // period's boundaries, 150 ms on.
  const Clock::time_point due = Clock::now() - 450ms;
  // 450 ms late at a 200 ms period: boundaries due+200 and due+400 are already past, so one tick
  // fires and the next is due+600, 150 ms from now.
  arming.due = due;
  backend.timers.Elapsed(arming);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(arming.due, due + 600ms);
  EXPECT_GT(backend.timers.armed.back().wait, 100ms);
  EXPECT_LE(backend.timers.armed.back().wait, 150ms);

  timer.Enabled = false;
  // Disabling disarms the current id, so a system tick that still arrives for it resolves to
  // nothing.
  EXPECT_EQ(backend.timers.disarmed.back(), id);
  EXPECT_EQ(backend.timers.Find(id), nullptr) << "a stale system tick finds nothing";
}

TEST_F(Drivers, ATickWhoseHandlerDisablesItsTimerEndsTheArming) {
  vcl::TTimer timer(&app);
  // The handler disables its own timer from inside Elapsed, which must then leave the arming
  // alone.
  timer.OnTimer = [&timer](vcl::TObject*) { timer.Enabled = false; };
  timer.Interval = 200;
  vcl::TimerDriver::Arming& arming = Last(backend.timers);
  const uintptr_t id = arming.id;
  arming.due = Clock::now();
  backend.timers.Elapsed(arming);  // the sanitizer build sees any touch of it after this
  EXPECT_EQ(backend.timers.Find(id), nullptr);
  EXPECT_EQ(backend.timers.disarmed.back(), id);
}

TEST_F(Drivers, TopmostWindowsAreHandledAtTheOutermostLevelOfNestingOnly) {
  // A normalise and restore nest like a counter: only the first normalise and the restore that
  // closes it reach the backend.
  app.RestoreTopMosts();  // without a normalise: nothing
  app.NormalizeTopMosts();
  app.NormalizeTopMosts();
  EXPECT_EQ(backend.normalized, 1);
  app.RestoreTopMosts();
  EXPECT_EQ(backend.restored, 0);
  app.RestoreTopMosts();
  // Two normalises need two restores; the second one brings the count to zero and calls the
  // backend once.
  EXPECT_EQ(backend.restored, 1);
  // An extra restore past zero is ignored instead of reaching the backend.
  app.RestoreTopMosts();
  EXPECT_EQ(backend.restored, 1);
}

}  // namespace
