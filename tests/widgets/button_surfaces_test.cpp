// Rounded surfaces of the themed buttons: colour reading and the style token
// without a display; sharing, coalescing, mode switches and parent lookups
// under Xvfb.
#include "widgets/button_surfaces.h"

#include "tk_fixture.h"
#include "widgets/dark_tree_style.h"

namespace kestrune::widgets {
namespace {

// Checks the colour parser as a plain function, from a table of text and expected bytes, so no
// display is needed.
TEST(ImageColour, ReadsTheImageLibrarysForms) {
  struct Case {
    const char* text;
    // An empty optional means the text is refused as a whole; no partial colour comes back.
    std::optional<std::array<std::uint8_t, 3>> rgb;
  };
  using A = std::array<std::uint8_t, 3>;
  // Short hex doubles each digit, so #abc gives aa, bb, cc, and a fourth component is read but
  // dropped. Fractions round to the nearest byte: 50% of 255 is 127.5 and gives 128. For
  // hsl(30,40%,25%) the highest channel is 0.25 * 1.4 = 0.35, or 89, the lowest 0.15, or 38, and
  // the middle one 0.25, or 64.
  const Case cases[] = {
      {"#2b2b2b", A{0x2b, 0x2b, 0x2b}},
      {"#2B2B2B", A{0x2b, 0x2b, 0x2b}},
      {"#abc", A{0xaa, 0xbb, 0xcc}},
      {"#abcd", A{0xaa, 0xbb, 0xcc}},
      {"#31a8ff80", A{0x31, 0xa8, 0xff}},
      {"white", A{255, 255, 255}},
      {"Green", A{0, 0x80, 0}},  // the image library's green, not Tk's
      {"rebeccapurple", A{0x66, 0x33, 0x99}},
      {"rgb(1, 2,3)", A{1, 2, 3}},
      {"rgb( 50% ,100%,0%)", A{128, 255, 0}},
      {"rgba(10,20,30,40)", A{10, 20, 30}},
      {"hsl(120, 100%, 50%)", A{0, 255, 0}},
      {"hsl(30,40%,25%)", A{89, 64, 38}},
      {"hsv(200, 50%, 80%)", A{102, 170, 204}},
      {"hsb(200,50%,80%)", A{102, 170, 204}},
      {"", std::nullopt},
      {"#12345", std::nullopt},
      {"#ggg", std::nullopt},
      {"gray17", std::nullopt},  // a Tk name only
      {"rgb(300,0,0)", std::nullopt},
      {"rgb(1,2,3) ", std::nullopt},
      {"rgb(1.5,2,3)", std::nullopt},
      {"hsl(120,100,50%)", std::nullopt},
      {"not a colour", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_image_colour(c.text), c.rgb) << c.text;
}

// Pins the exact text that is hashed: the base style and five colours, quoted and separated as in
// the line below. A change of spacing or order there would change the token, and with it the name
// of each derived style.
TEST(SurfaceToken, IsTheDigestOfThePrintedKey) {
  // sha256("('TButton', '#2b2b2b', '#383838', '#464646', '#383838', '#383838')")
  EXPECT_EQ(surface_token({"TButton", "#2b2b2b", "#383838", "#464646", "#383838", "#383838"}), "1cbf307168bcf4d419");
  // One hex digit of the last colour differs, which shows that the end of the key counts too.
  EXPECT_NE(surface_token({"TButton", "#2b2b2b", "#383838", "#464646", "#383838", "#383839"}), "1cbf307168bcf4d419");
}

// Gives the tests a known theme and known button colours, so that they can work out the expected
// token themselves. The tests let a manager derive styles for real buttons and then read back
// style names, image counts and idle jobs from Tk.
class ButtonSurfacesTest : public TkFixture {
 protected:
  void SetUp() override {
    TkFixture::SetUp();
    if (IsSkipped()) return;
    // Style settings belong to the theme in use, so the theme is chosen before the colours are
    // set.
    eval({"ttk::style", "theme", "use", "clam"});
    dark();
  }
  void dark() {
    eval({"ttk::style", "configure", "TButton", "-background", "#383838", "-bordercolor", "#383838"});
    eval({"ttk::style", "map", "TButton", "-background", ui::Obj::list({"active", "#464646"})});
  }
  // Overwrites the same TButton settings that dark() writes. Tests call refresh() afterwards to
  // bring existing buttons over to the new colours.
  void light() {
    eval({"ttk::style", "configure", "TButton", "-background", "#e3e3e3", "-bordercolor", "#d2d2d2"});
    eval({"ttk::style", "map", "TButton", "-background", ui::Obj::list({"active", "#d7d7d7"})});
  }
  // Packing maps the button only once the event loop runs and only if its ancestors are shown, so
  // a caller must update or wait before expecting a surface.
  std::string button(const std::string& parent, const std::string& name) {
    const std::string path = parent + "." + name;
    eval({"ttk::button", path, "-text", name});
    eval({"pack", path});
    return path;
  }
  // Empty for a button that was never given a style, which is how the tests recognise an untouched
  // one.
  std::string style_of(const std::string& b) { return eval({b, "cget", "-style"}); }
  size_t images() { return words({"image", "names"}).size(); }
  size_t idle_jobs() {
    size_t n = 0;
    // For one id, Tcl answers a list of the script and its kind, "idle" or "timer", hence element
    // 1.
    for (const std::string& id : words({"after", "info"}))
      if (words({"after", "info", id}).at(1) == "idle") ++n;
    return n;
  }
  std::string panel = "#2b2b2b";
  // The manager is built directly in the caller's variable, without a copy or move. Its callback
  // reads panel through the fixture, which outlives the managers local to a test.
  ButtonSurfaceManager make() {
    return ButtonSurfaceManager(tk(), [this] { return panel; });
  }
};

TEST_F(ButtonSurfacesTest, EqualSurroundingsShareOneStyle) {
  ButtonSurfaceManager manager(tk(), [this] { return panel; });
  for (const char* f : {".w.a", ".w.b"}) eval({"frame", f, "-background", "#2b2b2b"});
  eval({"frame", ".w.c", "-background", "#f5f5f5"});
  for (const char* f : {".w.a", ".w.b", ".w.c"}) eval({"pack", f});
  // Only the difference is compared later, so pictures that exist already do not matter.
  const size_t before = images();
  const std::string a = button(".w.a", "x"), b = button(".w.b", "x"), c = button(".w.c", "x");
  // Waits for the last button made; the update after it lets whatever is still queued for the
  // other two run.
  ASSERT_TRUE(run_until([&] { return style_of(c).rfind("XWSurface", 0) == 0; }));
  update();
  EXPECT_EQ(style_of(a), style_of(b));
  EXPECT_NE(style_of(a), style_of(c));
  const std::string token = surface_token({"TButton", "#2b2b2b", "#383838", "#464646", "#383838", "#383838"});
  EXPECT_EQ(style_of(a), "XWSurface" + token + ".TButton");
  // The derived style's own background is the parent's, not the button's. That holds for the
  // active state as well, where the base style would answer #464646.
  EXPECT_EQ(eval({"ttk::style", "lookup", style_of(a), "-background"}), "#2b2b2b");
  EXPECT_EQ(eval({"ttk::style", "lookup", style_of(c), "-background", "active"}), "#f5f5f5");
  // The label, padding and focus ring of the base style stay inside the surface.
  const std::string layout = eval({"ttk::style", "layout", style_of(a)});
  EXPECT_EQ(layout, "XWSurface" + token +
                        ".Button.border -sticky nswe -children {Button.focus -sticky nswe -children "
                        "{Button.padding -sticky nswe -children {Button.label -sticky nswe}}}");
  // Width 0 on both buttons keeps a minimum width from the style from hiding the difference that
  // the text makes.
  eval({"ttk::button", ".w.a.same", "-text", "查看全部作品 →", "-width", 0, "-style", style_of(a)});
  eval({"ttk::button", ".w.a.empty", "-width", 0, "-style", style_of(a)});
  EXPECT_GT(std::stoi(eval({"winfo", "reqwidth", ".w.a.same"})),
            std::stoi(eval({"winfo", "reqwidth", ".w.a.empty"})) + 60)
      << "the text is laid out inside the surface";
  // Three buttons but two surroundings: a and b share one surface, c has its own. At three
  // pictures a surface that makes six.
  EXPECT_EQ(manager.surface_count(), 2u);
  EXPECT_EQ(images() - before, 6u);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(ButtonSurfacesTest, ABurstOfMapsGivesOneApplicationAndAGoneButtonNone) {
  ButtonSurfaceManager manager = make();
  // This button is never packed, so no map event of its own interferes and the calls to mapped()
  // below are the whole burst.
  eval({"ttk::button", ".w.b"});
  const size_t idle = idle_jobs();
  for (int i = 0; i < 5; ++i) manager.mapped(".w.b");
  EXPECT_TRUE(manager.pending(".w.b"));
  EXPECT_EQ(idle_jobs(), idle + 1);
  update();
  EXPECT_FALSE(manager.pending(".w.b"));
  EXPECT_EQ(manager.surface_count(), 1u);

  eval({"ttk::button", ".w.gone"});
  manager.mapped(".w.gone");
  // Destroyed between queueing and running: the job must find the window gone, clear its pending
  // entry, make no surface and report no failure.
  eval({"destroy", ".w.gone"});
  update();
  EXPECT_FALSE(manager.pending(".w.gone"));
  EXPECT_EQ(manager.surface_count(), 1u);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(ButtonSurfacesTest, SwitchingModesBackAndForthMakesNoNewPictures) {
  ButtonSurfaceManager manager = make();
  eval({"frame", ".w.f", "-background", "#2b2b2b"});
  eval({"pack", ".w.f"});
  const std::string b = button(".w.f", "b");
  update();
  manager.refresh();
  const std::string first = style_of(b);
  // Taken after the dark surface exists, so the counts below show only what the switches add.
  const size_t after_dark = images();
  light();
  eval({".w.f", "configure", "-background", "#f5f5f5"});
  manager.refresh();
  const std::string second = style_of(b);
  EXPECT_NE(second, first);
  // The base stays the original style. Taking the derived name as the base would wrap one surface
  // style in another at the next refresh.
  EXPECT_EQ(manager.base_of(b), "TButton");
  // One new surface for the light colours, again three pictures.
  EXPECT_EQ(images(), after_dark + 3);
  dark();
  eval({".w.f", "configure", "-background", "#2b2b2b"});
  manager.refresh();
  EXPECT_EQ(style_of(b), first);
  // Back in dark mode the key is the same as at first, so the kept style is found again and
  // nothing is drawn.
  EXPECT_EQ(images(), after_dark + 3);
  EXPECT_EQ(manager.surface_count(), 2u);
}

// A page not yet shown (a frame no geometry manager holds) keeps its buttons
// as they are through a refresh; its first showing converts them exactly as a
// refresh converts the buttons of a shown page, and from then on refreshes
// reach them also while the page is hidden again.
TEST_F(ButtonSurfacesTest, APageNotYetShownGetsItsSurfacesAtItsFirstShowing) {
  ButtonSurfaceManager manager = make();
  for (const char* f : {".w.shown", ".w.hidden"}) eval({"frame", f, "-background", "#2b2b2b"});
  eval({"pack", ".w.shown"});
  const std::string shown = button(".w.shown", "b");
  const std::string hidden = button(".w.hidden", "b");
  const std::string nested = ".w.hidden.inner";
  eval({"frame", nested, "-background", "#2b2b2b"});
  // The inner frame does have a geometry manager; it is its parent that has none. Checking just
  // the button's direct parent would wrongly take this page for a shown one.
  eval({"pack", nested});
  const std::string deep = button(nested, "b");
  const size_t before = images();
  manager.refresh();
  EXPECT_TRUE(style_of(shown).starts_with("XWSurface"));
  EXPECT_EQ(style_of(hidden), "");
  EXPECT_EQ(style_of(deep), "");
  EXPECT_EQ(images() - before, 3u) << "pictures only for the shown page";
  update();
  EXPECT_EQ(style_of(hidden), "") << "nothing maps a page no geometry manager holds";

  eval({"pack", ".w.hidden"});
  ASSERT_TRUE(run_until([&] { return style_of(deep).starts_with("XWSurface"); }));
  update();
  // Equal colours give an equal key, so the late page joins the style the shown page already uses.
  EXPECT_EQ(style_of(hidden), style_of(shown));
  EXPECT_EQ(style_of(deep), style_of(shown));

  // Hidden again, the page follows a change of the colours.
  const std::string dark_style = style_of(shown);
  // Unlike the state at the start, this page has been shown once, so the refresh below must reach
  // its buttons although they are not on screen.
  eval({"pack", "forget", ".w.hidden"});
  update();
  light();
  manager.refresh();
  EXPECT_NE(style_of(shown), dark_style);
  EXPECT_EQ(style_of(hidden), style_of(shown));
  EXPECT_EQ(style_of(deep), style_of(shown));
  EXPECT_TRUE(reported_.empty());
}

TEST_F(ButtonSurfacesTest, AReMapReconfiguresNothingAndAStyleSetElsewhereBecomesTheBase) {
  ButtonSurfaceManager manager = make();
  const std::string b = button(".w", "b");
  ASSERT_TRUE(run_until([&] { return style_of(b).rfind("XWSurface", 0) == 0; }));
  // Every configure of the button from here on is recorded.
  eval({"rename", b, "::real_button"});
  // Stands in for the widget command under the button's own path, notes each configure call and
  // passes every call on to the real one. The rename must come first, or defining the procedure
  // would replace the widget's command.
  tk().eval_script(R"(proc .w.b {args} {
    if {[lindex $args 0] eq "configure"} { lappend ::configured $args }
    uplevel 1 [list ::real_button {*}$args]
  })");
  eval({"set", "::configured", ""});
  eval({"pack", "forget", b});
  update();
  eval({"pack", b});
  update();
  // Besides the real map event, the entry point is called by hand; neither may configure a button
  // whose style is already right.
  manager.mapped(b);
  update();
  EXPECT_EQ(eval({"set", "::configured"}), "");
  // Removes the recording procedure first, since a rename onto a name still in use fails. The
  // widget itself is untouched, its command being ::real_button at this point.
  eval({"rename", b, ""});
  eval({"rename", "::real_button", b});

  eval({"ttk::style", "configure", "Accent.TButton", "-background", "#1684d8", "-bordercolor", "#31a8ff"});
  eval({b, "configure", "-style", "Accent.TButton"});
  // The button now carries a style the manager did not derive, so that style is taken as the new
  // base and a surface is made from it.
  manager.apply(b);
  EXPECT_EQ(manager.base_of(b), "Accent.TButton");
  EXPECT_TRUE(style_of(b).ends_with(".Accent.TButton"));
  manager.apply(b);
  EXPECT_EQ(manager.base_of(b), "Accent.TButton") << "its own derived style keeps the base";
}

TEST_F(ButtonSurfacesTest, ThemedParentsAndColourNamesOfTk) {
  ButtonSurfaceManager manager = make();
  eval({"ttk::style", "configure", "Card.TFrame", "-background", "#123456"});
  eval({"ttk::style", "configure", "TFrame", "-background", "#654321"});
  eval({"ttk::frame", ".w.styled", "-style", "Card.TFrame"});
  eval({"ttk::frame", ".w.plain"});
  eval({"frame", ".w.empty", "-background", ""});
  eval({"frame", ".w.empty.inner", "-background", ""});
  // The buttons named in these lookups are never created; the path alone leads to the parent. A
  // themed frame answers through its style, or through TFrame when it has none.
  EXPECT_EQ(manager.parent_background(".w.styled.b"), "#123456");
  EXPECT_EQ(manager.parent_background(".w.plain.b"), "#654321");
  // Both empty frames are skipped and the search goes on further up; the panel colour #2b2b2b is
  // not what comes back.
  EXPECT_EQ(manager.parent_background(".w.empty.inner.b"), "#1b1b1b") << "empty backgrounds are passed over";

  // The image parser refuses gray17, yet here it resolves as a Tk name: 17% of 255 is about 43, or
  // 2b. The second argument is the fallback, returned for unknown and empty text.
  EXPECT_EQ(manager.image_color("gray17", "#000000"), "#2b2b2b");
  EXPECT_EQ(manager.image_color("#31A8FF80", "#000000"), "#31a8ff");
  EXPECT_EQ(manager.image_color("no such colour", "#292929"), "#292929");
  EXPECT_EQ(manager.image_color("", "#383838"), "#383838");
}

TEST_F(ButtonSurfacesTest, DarkTreeStyleIsPlainColours) {
  // SetUp already chose clam, so another theme is set first to make the switch back visible.
  eval({"ttk::style", "theme", "use", "default"});
  dark_tree_style(tk(), "Admin.Treeview", {{"panel", "#1f2329"}, {"text", "#e6e6e6"}});
  EXPECT_EQ(eval({"ttk::style", "theme", "use"}), "clam");
  EXPECT_EQ(eval({"ttk::style", "lookup", "Admin.Treeview", "-background"}), "#1f2329");
  EXPECT_EQ(eval({"ttk::style", "lookup", "Admin.Treeview", "-fieldbackground", "disabled"}), "#1f2329");
  // The selection colours are fixed by the function; they are not among the entries passed in.
  EXPECT_EQ(eval({"ttk::style", "lookup", "Admin.Treeview", "-background", "selected"}), "#244d75");
  EXPECT_EQ(eval({"ttk::style", "lookup", "Admin.Treeview", "-foreground", "selected"}), "white");
  EXPECT_EQ(eval({"ttk::style", "lookup", "Admin.Treeview", "-foreground"}), "#e6e6e6");
  // The layout equals that of the plain Treeview, so the style changes no elements.
  EXPECT_EQ(eval({"ttk::style", "layout", "Admin.Treeview"}), eval({"ttk::style", "layout", "Treeview"}));
  // The same call also fills in the scrollbar style, whose trough takes the panel colour.
  EXPECT_EQ(eval({"ttk::style", "lookup", ADMIN_SCROLLBAR_STYLE, "-troughcolor"}), "#1f2329");
  EXPECT_EQ(eval({"ttk::style", "lookup", ADMIN_SCROLLBAR_STYLE, "-background", "pressed"}), "#8e9bab");
  EXPECT_EQ(eval({"ttk::style", "lookup", ADMIN_SCROLLBAR_STYLE, "-width"}), "12");
  // Without a "text" entry the call throws instead of choosing a colour by itself.
  EXPECT_THROW(dark_tree_style(tk(), "Admin.Treeview", {{"panel", "#000000"}}), Error);
}

}  // namespace
}  // namespace kestrune::widgets
