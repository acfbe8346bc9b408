// The framework's layout rules, seen through the headless backend's fixed-advance font:
// density scaling, labels that size themselves to their text, docking to the bottom edge;
// and the application as the one way in for a user's click.
#include "framework/layout.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/application.h"
#include "framework/headless/headless.h"

namespace {

using vcl::ControlKind;
using vcl::ControlLayout;
using vcl::FormLayout;
using vcl::TAlign;

// Counts what the layout asks of the backend.
class CountingBackend : public vcl::HeadlessBackend {
 public:
  // Each MeasureText call is counted and then passed to the headless backend, so results are
  // unchanged and tests can see exactly when the layout measures text.
  int measured = 0;
  vcl::TextExtent MeasureText(const std::string& text, const vcl::TFont& font,
                              int pixel_height) override {
    ++measured;
    return HeadlessBackend::MeasureText(text, font, pixel_height);
  }
};

// Builds its controls from the given layout in the constructor. It publishes Clicked under the
// name "Clicked", which is the name the button test's layout gives as its event.
class TestForm : public vcl::TForm {
 public:
  TestForm(vcl::TComponent* owner, const FormLayout& layout) : TForm(owner) { LoadLayout(layout); }
  template <class C>
  C& Get(const std::string& name) const {
    return *Field<C>(name);
  }
  const std::vector<vcl::PublishedMethod>& MethodTable() const override {
    // Built once and shared by every TestForm.
    static const std::vector<vcl::PublishedMethod> table = {
        vcl::Publish("Clicked", &TestForm::Clicked)};
    return table;
  }
  void Clicked(vcl::TObject*) { ++clicks; }
  // Each Make builds a new form, so this count starts at 0 in each case.
  int clicks = 0;
};

ControlLayout Label(const char* name, int left, int top, int width, int height) {
  ControlLayout c;
  c.kind = ControlKind::Label;
  c.name = name;
  c.left = left;
  c.top = top;
  c.width = width;
  c.height = height;
  return c;
}

// The designed bounds (10, 10, 6 by 27) are what the tests expect to get back when the caption is
// empty.
ControlLayout AutoLabel(const char* name, int font_height) {
  ControlLayout c = Label(name, 10, 10, 6, 27);
  c.auto_size = true;
  c.font = vcl::TFont{};
  c.font->Height = font_height;
  return c;
}

FormLayout Form(std::vector<ControlLayout> controls) {
  FormLayout f;
  f.name = "Test";
  f.client_width = 100;
  f.client_height = 50;
  f.controls = std::move(controls);
  return f;
}

class Layout : public ::testing::Test {
 protected:
  // The application is destroyed before the global is cleared, so no later test finds the global
  // pointing at a freed application.
  ~Layout() override {
    app_.reset();
    vcl::Application = nullptr;
  }
  TestForm& Make(const FormLayout& layout) {
    // The old application is dropped before the new one is built, so two never exist at once.
    app_.reset();
    app_ = std::make_unique<vcl::TApplication>(backend, "/opt/test/Test");
    vcl::Application = app_.get();
    TestForm* form = nullptr;
    app_->CreateForm(form, layout);
    return *form;
  }
  // Public so tests can set dpi and read measured. It is declared before app_, so it is destroyed
  // after it.
  CountingBackend backend;

 private:
  std::unique_ptr<vcl::TApplication> app_;
};

// Factors step in quarters of 96 dpi: 120/96 = 1.25 and 144/96 = 1.5. Anything below 96, including
// 0, stays at 1.0, and 100 dpi (about 1.04) also gives 1.0.
TEST(Scaling, QuarterStepsOfTheDensityNeverBelowFullSize) {
  struct Case {
    double dpi;
    double factor;
  };
  for (const Case& c : {Case{96, 1.0}, Case{100, 1.0}, Case{72, 1.0}, Case{0, 1.0}, Case{120, 1.25},
                        Case{144, 1.5}, Case{168, 1.75}, Case{192, 2.0}}) {
    EXPECT_EQ(vcl::Scaling::ForDpi(c.dpi).Factor(), c.factor) << c.dpi << " dpi";
  }
}

// At 1.25 the shared edge at 4 becomes 5 px. Each rectangle must end exactly at its scaled right
// edge (Px(7) for the right one), not at its scaled x plus a separately scaled width of 3.75.
TEST(Scaling, EdgesAreScaledSoThatNeighboursStayFlush) {
  const vcl::Scaling s(1.25);
  vcl::TLabel left(nullptr), right(nullptr);
  left.Left.Load(1);
  left.Width.Load(3);
  right.Left.Load(4);
  right.Width.Load(3);
  const vcl::DeviceRect a = s.Bounds(left), b = s.Bounds(right);
  EXPECT_EQ(a.x + a.w, b.x);
  EXPECT_EQ(b.x + b.w, s.Px(7));
  EXPECT_EQ(s.FontPx(vcl::TFont{.Height = 0}), 1) << "a font is never zero pixels high";
}

TEST_F(Layout, AutoSizedLabelFitsItsShownTextAtEveryDensity) {
  struct Case {
    double dpi;
    std::string caption;
    int width, height;  // layout units
  };
  // Font 19 px at 96 dpi: 10 px a character. At 144 dpi it is drawn 29 px high, 15 px a
  // character; at 120 dpi 24 px high, 12 px a character.
  const std::vector<Case> cases = {
      {96, "Draw Open", 90, 19}, {144, "Draw Open", 90, 19}, {120, "Draw Open", 86, 19},
      {96, "&Open", 40, 19},     {96, "A&&B", 30, 19},       {96, "two\nlines", 50, 38},
      {96, "", 6, 27},  // no text: the designed size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption + " at " + std::to_string(c.dpi) + " dpi");
    // Set before Make, so the application and form of this case are built at this density.
    backend.dpi = c.dpi;
    TestForm& form = Make(Form({AutoLabel("L", 19)}));
    auto& label = form.Get<vcl::TLabel>("L");
    label.Caption = c.caption;
    form.Show();
    // Worked values: "Draw Open" is 9 characters, so 90 px at 96 dpi. At 144 dpi it is 135 px /
    // 1.5 = 90 units, and at 120 dpi 108 px / 1.25 = 86.4, giving 86. "&Open" shows 4 characters
    // (40), "A&&B" shows "A&B" (30), and "two\nlines" is 5 wide (50) and two lines high (38).
    EXPECT_EQ(label.Width, c.width);
    EXPECT_EQ(label.Height, c.height);
    EXPECT_EQ(label.Left, 10);
    EXPECT_EQ(label.Top, 10);
  }
}

TEST_F(Layout, NothingMovesBeforeTheFormIsShownAndEveryChangeAfterIsLaidOut) {
  TestForm& form = Make(Form({AutoLabel("L", 11)}));
  auto& label = form.Get<vcl::TLabel>("L");
  label.Caption = "abc";
  // Before Show the caption changes nothing and nothing is measured.
  EXPECT_EQ(label.Width, 6);
  EXPECT_EQ(backend.measured, 0);
  form.Show();
  // Three characters give 18, so 6 per character at this font. Every caption set after Show is
  // laid out at once.
  EXPECT_EQ(label.Width, 18);
  label.Caption = "abcdef";
  EXPECT_EQ(label.Width, 36);
  label.Caption = "";
  EXPECT_EQ(label.Width, 6) << "back to the designed size";
  EXPECT_EQ(label.Height, 27);
}

// Show measures once. Setting the same caption again measures nothing, while a new font or a new
// caption measures once each.
TEST_F(Layout, MeasuresOnlyWhenTheTextOrTheFontChanged) {
  TestForm& form = Make(Form({AutoLabel("L", 11)}));
  auto& label = form.Get<vcl::TLabel>("L");
  label.Caption = "Draw Close";
  form.Show();
  const int after_show = backend.measured;
  EXPECT_EQ(after_show, 1);
  for (int i = 0; i < 5; ++i) label.Caption = "Draw Close";  // the poll, tick after tick
  EXPECT_EQ(backend.measured, after_show);
  vcl::TFont bold = label.Font;
  bold.Bold = true;
  label.Font = bold;
  EXPECT_EQ(backend.measured, after_show + 1);
  label.Caption = "Draw Open";
  EXPECT_EQ(backend.measured, after_show + 2);
}

TEST_F(Layout, TheDockedLabelTakesTheBottomEdgeAcrossTheFormWhileItIsVisible) {
  ControlLayout docked = AutoLabel("Docked", 11);  // sized to its text first, then docked
  docked.align = TAlign::alBottom;
  docked.caption = "x";
  docked.visible = false;
  ControlLayout free = Label("Free", 5, 5, 20, 5);
  TestForm& form = Make(Form({docked, free}));
  form.Show();
  auto& label = form.Get<vcl::TLabel>("Docked");

  struct Want {
    const char* step;
    int left, top, width, height;
  };
  auto expect = [&label](const Want& w) {
    SCOPED_TRACE(w.step);
    EXPECT_EQ(label.Left, w.left);
    EXPECT_EQ(label.Top, w.top);
    EXPECT_EQ(label.Width, w.width);
    EXPECT_EQ(label.Height, w.height);
  };
  // While hidden, the label is only sized: "x" gives width 6 and height 11 at its designed place.
  expect({"hidden: where the layout put it, sized", 10, 10, 6, 11});
  label.Visible = true;
  // Once visible it spans the 100-wide client area, with top 50 - 11 = 39. With the empty caption,
  // top is 50 - 27 = 23; with two lines, 50 - 22 = 28.
  expect({"shown", 0, 39, 100, 11});
  label.Caption = "";
  expect({"the designed height, still at the bottom", 0, 23, 100, 27});
  label.Caption = "two\nlines";
  expect({"taller", 0, 28, 100, 22});
  // The undocked label keeps its own bounds whatever the docked one does.
  const auto& other = form.Get<vcl::TLabel>("Free");
  EXPECT_EQ(other.Left, 5);
  EXPECT_EQ(other.Top, 5);
  EXPECT_EQ(other.Width, 20);
  EXPECT_EQ(other.Height, 5);
}

TEST_F(Layout, UserClickReachesTheHandlerOnlyOnAnEnabledVisibleButtonOfAShowingForm) {
  struct Case {
    bool enabled, visible, shown;
  };
  // Each case turns off one condition, so only the first may deliver the click. UserClick's result
  // and the handler count must agree.
  for (const Case& c : {Case{true, true, true}, Case{false, true, true}, Case{true, false, true},
                        Case{true, true, false}}) {
    SCOPED_TRACE(::testing::Message()
                 << "enabled " << c.enabled << ", visible " << c.visible << ", shown " << c.shown);
    ControlLayout b;
    b.kind = ControlKind::Button;
    b.name = "B";
    b.enabled = c.enabled;
    b.visible = c.visible;
    b.event = "Clicked";
    TestForm& form = Make(Form({b}));
    if (c.shown) form.Show();
    const bool ok = c.enabled && c.visible && c.shown;
    EXPECT_EQ(backend.UserClick(form.Get<vcl::TButton>("B")), ok);
    EXPECT_EQ(form.clicks, ok ? 1 : 0);
  }
}

}  // namespace
