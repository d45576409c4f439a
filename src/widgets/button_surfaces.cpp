/*
 * Gives ttk push buttons a style whose border is drawn from rounded pictures in the colours around
 * them. A <Map> event reaches the Tcl command made in the constructor, which queues one idle call
 * per widget; that call runs apply, which resolves a SurfaceKey and looks it up in assets, and
 * create builds the pictures, element and style on a miss. The colour parser and the hue
 * conversions turn style colours into the hex form used in keys. refresh walks the widget tree and
 * runs apply directly. markers remembers the style a button had before, so repeated conversions
 * start from it.
 */
#include "widgets/button_surfaces.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/sha256_stream.h"
#include "ui/photo.h"
#include "widgets/parent_surface.h"
#include "widgets/rounded_picture.h"
#include "widgets/widget_support.h"
#include "core/text.h"

namespace kestrune::widgets {

namespace {

using Rgb = std::array<std::uint8_t, 3>;

// The image library's colour names (those of CSS).
constexpr std::pair<std::string_view, std::uint32_t> kNamedColours[] = {
    {"aliceblue", 0xf0f8ff},
    {"antiquewhite", 0xfaebd7},
    {"aqua", 0x00ffff},
    {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff},
    {"beige", 0xf5f5dc},
    {"bisque", 0xffe4c4},
    {"black", 0x000000},
    {"blanchedalmond", 0xffebcd},
    {"blue", 0x0000ff},
    {"blueviolet", 0x8a2be2},
    {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887},
    {"cadetblue", 0x5f9ea0},
    {"chartreuse", 0x7fff00},
    {"chocolate", 0xd2691e},
    {"coral", 0xff7f50},
    {"cornflowerblue", 0x6495ed},
    {"cornsilk", 0xfff8dc},
    {"crimson", 0xdc143c},
    {"cyan", 0x00ffff},
    {"darkblue", 0x00008b},
    {"darkcyan", 0x008b8b},
    {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9},
    {"darkgrey", 0xa9a9a9},
    {"darkgreen", 0x006400},
    {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b},
    {"darkolivegreen", 0x556b2f},
    {"darkorange", 0xff8c00},
    {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000},
    {"darksalmon", 0xe9967a},
    {"darkseagreen", 0x8fbc8f},
    {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f},
    {"darkslategrey", 0x2f4f4f},
    {"darkturquoise", 0x00ced1},
    {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493},
    {"deepskyblue", 0x00bfff},
    {"dimgray", 0x696969},
    {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff},
    {"firebrick", 0xb22222},
    {"floralwhite", 0xfffaf0},
    {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff},
    {"gainsboro", 0xdcdcdc},
    {"ghostwhite", 0xf8f8ff},
    {"gold", 0xffd700},
    {"goldenrod", 0xdaa520},
    {"gray", 0x808080},
    {"grey", 0x808080},
    {"green", 0x008000},
    {"greenyellow", 0xadff2f},
    {"honeydew", 0xf0fff0},
    {"hotpink", 0xff69b4},
    {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082},
    {"ivory", 0xfffff0},
    {"khaki", 0xf0e68c},
    {"lavender", 0xe6e6fa},
    {"lavenderblush", 0xfff0f5},
    {"lawngreen", 0x7cfc00},
    {"lemonchiffon", 0xfffacd},
    {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080},
    {"lightcyan", 0xe0ffff},
    {"lightgoldenrodyellow", 0xfafad2},
    {"lightgreen", 0x90ee90},
    {"lightgray", 0xd3d3d3},
    {"lightgrey", 0xd3d3d3},
    {"lightpink", 0xffb6c1},
    {"lightsalmon", 0xffa07a},
    {"lightseagreen", 0x20b2aa},
    {"lightskyblue", 0x87cefa},
    {"lightslategray", 0x778899},
    {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de},
    {"lightyellow", 0xffffe0},
    {"lime", 0x00ff00},
    {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6},
    {"magenta", 0xff00ff},
    {"maroon", 0x800000},
    {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd},
    {"mediumorchid", 0xba55d3},
    {"mediumpurple", 0x9370db},
    {"mediumseagreen", 0x3cb371},
    {"mediumslateblue", 0x7b68ee},
    {"mediumspringgreen", 0x00fa9a},
    {"mediumturquoise", 0x48d1cc},
    {"mediumvioletred", 0xc71585},
    {"midnightblue", 0x191970},
    {"mintcream", 0xf5fffa},
    {"mistyrose", 0xffe4e1},
    {"moccasin", 0xffe4b5},
    {"navajowhite", 0xffdead},
    {"navy", 0x000080},
    {"oldlace", 0xfdf5e6},
    {"olive", 0x808000},
    {"olivedrab", 0x6b8e23},
    {"orange", 0xffa500},
    {"orangered", 0xff4500},
    {"orchid", 0xda70d6},
    {"palegoldenrod", 0xeee8aa},
    {"palegreen", 0x98fb98},
    {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093},
    {"papayawhip", 0xffefd5},
    {"peachpuff", 0xffdab9},
    {"peru", 0xcd853f},
    {"pink", 0xffc0cb},
    {"plum", 0xdda0dd},
    {"powderblue", 0xb0e0e6},
    {"purple", 0x800080},
    {"rebeccapurple", 0x663399},
    {"red", 0xff0000},
    {"rosybrown", 0xbc8f8f},
    {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513},
    {"salmon", 0xfa8072},
    {"sandybrown", 0xf4a460},
    {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee},
    {"sienna", 0xa0522d},
    {"silver", 0xc0c0c0},
    {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd},
    {"slategray", 0x708090},
    {"slategrey", 0x708090},
    {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f},
    {"steelblue", 0x4682b4},
    {"tan", 0xd2b48c},
    {"teal", 0x008080},
    {"thistle", 0xd8bfd8},
    {"tomato", 0xff6347},
    {"turquoise", 0x40e0d0},
    {"violet", 0xee82ee},
    {"wheat", 0xf5deb3},
    {"white", 0xffffff},
    {"whitesmoke", 0xf5f5f5},
    {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Knows lower-case letters only, so the text must have gone through ascii_lower. The -1 lets
// parse_image_colour reject bad digits before it computes with them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A reader of the functional notations: "name(" numbers separated by ","
// with blanks allowed around each, ")" and nothing after it.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  // Moves on only on a match, so another word can be tried after a failed one, as with "hsv(" and
  // "hsb(".
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  void blanks() {
    while (at_ < text_.size() && text::is_ascii_space(text_[at_])) ++at_;
  }
  // Digits, optionally with one "." and more digits when `decimal`.
  std::optional<double> number(bool decimal) {
    const size_t start = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    // A sign or a leading point fails here, since at least one digit must come first.
    if (at_ == start) return std::nullopt;
    if (decimal && at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    // Only digits and at most one point get here, and the 100-character limit in
    // parse_image_colour keeps the number far below the range where stod throws. "5." reads as 5.
    return std::stod(std::string(text_.substr(start, at_ - start)));
  }
  bool end() const { return at_ == text_.size(); }

  // `count` numbers; `percent[i]` asks for a "%" after the i-th.
  std::optional<std::vector<double>> arguments(size_t count, bool decimal, const std::vector<bool>& percent) {
    std::vector<double> values;
    for (size_t i = 0; i < count; ++i) {
      blanks();
      auto v = number(decimal);
      if (!v) return std::nullopt;
      // The percent sign must follow its number directly: "50 %" is refused, since blanks are
      // skipped only after the sign.
      if (percent[i] && !word("%")) return std::nullopt;
      blanks();
      if (!word(i + 1 < count ? "," : ")")) return std::nullopt;
      values.push_back(*v);
    }
    if (!end()) return std::nullopt;
    return values;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// Brings a hue into one turn. fmod keeps the sign of its argument, so -1/3 stays -1/3 until the
// added turn makes it 2/3.
double wrap_unit(double v) {
  double r = std::fmod(v, 1.0);
  return r < 0 ? r + 1.0 : r;
}

// One channel as a curve over the hue circle: it climbs from m1 to m2 in the first sixth, stays
// there to the half, falls back by two thirds and rests at m1.
double hls_channel(double m1, double m2, double hue) {
  hue = wrap_unit(hue);
  if (hue < 1.0 / 6.0) return m1 + (m2 - m1) * hue * 6.0;
  if (hue < 0.5) return m2;
  if (hue < 2.0 / 3.0) return m1 + (m2 - m1) * (2.0 / 3.0 - hue) * 6.0;
  return m1;
}

// The channels are the same curve read a third of a turn apart. For hsl(120, 100%, 50%), h is 1/3,
// m2 is 1 and m1 is 0, so red and blue read 0, green reads 1 and the colour is #00ff00.
std::array<double, 3> hls_to_rgb(double h, double l, double s) {
  if (s == 0.0) return {l, l, l};
  const double m2 = l <= 0.5 ? l * (1.0 + s) : l + s - l * s;
  const double m1 = 2.0 * l - m2;
  return {hls_channel(m1, m2, h + 1.0 / 3.0), hls_channel(m1, m2, h), hls_channel(m1, m2, h - 1.0 / 3.0)};
}

// Picks one of six hue sectors, with f the position inside it. For hsv(90, 100%, 100%), h * 6 is
// 1.5, so i is 1, f and q are 0.5 and p is 0; {q, v, p} is {0.5, 1, 0}, scaled to #80ff00.
std::array<double, 3> hsv_to_rgb(double h, double s, double v) {
  if (s == 0.0) return {v, v, v};
  const int i = static_cast<int>(h * 6.0);
  const double f = h * 6.0 - i;
  const double p = v * (1.0 - s), q = v * (1.0 - s * f), t = v * (1.0 - s * (1.0 - f));
  // A hue of 360 gives i = 6, which wraps to sector 0 and so equals a hue of 0.
  switch (((i % 6) + 6) % 6) {
    case 0:
      return {v, t, p};
    case 1:
      return {q, v, p};
    case 2:
      return {p, v, t};
    case 3:
      return {p, q, v};
    case 4:
      return {t, p, v};
    default:
      return {v, p, q};
  }
}

// Refuses an out-of-range channel rather than clamping it; the negated condition makes a NaN fail
// too. The cast loses nothing, as callers pass whole numbers: plain rgb arguments are read without
// decimals and the rest are floored.
std::optional<Rgb> channels(double r, double g, double b) {
  Rgb out{};
  const double values[3] = {r, g, b};
  for (int i = 0; i < 3; ++i) {
    if (!(values[i] >= 0 && values[i] <= 255)) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(values[i]);
  }
  return out;
}

std::optional<Rgb> scaled(const std::array<double, 3>& unit) {
  return channels(std::floor(unit[0] * 255 + 0.5), std::floor(unit[1] * 255 + 0.5), std::floor(unit[2] * 255 + 0.5));
}

std::string hex_colour(const Rgb& rgb) { return fmt::format("#{:02x}{:02x}{:02x}", rgb[0], rgb[1], rgb[2]); }

constexpr const char* kCornerFallback = "#292929";
constexpr const char* kNormalFallback = "#383838";

}  // namespace

// Tries the names, then the hex forms, then each functional notation with a fresh reader. Once a
// prefix has matched, a malformed argument list ends the search.
std::optional<Rgb> parse_image_colour(std::string_view text) {
  if (text.size() > 100) return std::nullopt;
  const std::string c = ascii_lower(text);
  for (const auto& [name, value] : kNamedColours)
    if (name == c)
      return Rgb{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                 static_cast<std::uint8_t>(value)};
  if (!c.empty() && c[0] == '#') {
    const std::string_view digits = std::string_view(c).substr(1);
    if (!std::all_of(digits.begin(), digits.end(), [](char d) { return hex_value(d) >= 0; })) return std::nullopt;
    auto at = [&](size_t i) { return hex_value(digits[i]); };
    // Multiplying by 17 doubles the digit: f gives 255, and 8 gives 136, the same as 88. A fourth
    // digit is alpha, checked as hex but otherwise ignored.
    if (digits.size() == 3 || digits.size() == 4)
      return Rgb{static_cast<std::uint8_t>(at(0) * 17), static_cast<std::uint8_t>(at(1) * 17),
                 static_cast<std::uint8_t>(at(2) * 17)};
    if (digits.size() == 6 || digits.size() == 8)
      return Rgb{static_cast<std::uint8_t>(at(0) * 16 + at(1)), static_cast<std::uint8_t>(at(2) * 16 + at(3)),
                 static_cast<std::uint8_t>(at(4) * 16 + at(5))};
    return std::nullopt;
  }
  {
    Reader r(c);
    if (r.word("rgb(")) {
      if (auto v = r.arguments(3, false, {false, false, false})) return channels((*v)[0], (*v)[1], (*v)[2]);
      // The first reader has moved past the prefix and perhaps a number, so the percent form
      // starts again with a new one. There, 50% gives floor(127.5 + 0.5) = 128.
      Reader p(c);
      p.word("rgb(");
      if (auto v = p.arguments(3, false, {true, true, true}))
        return channels(std::floor((*v)[0] * 255 / 100.0 + 0.5), std::floor((*v)[1] * 255 / 100.0 + 0.5),
                        std::floor((*v)[2] * 255 / 100.0 + 0.5));
      return std::nullopt;
    }
  }
  {
    Reader r(c);
    if (r.word("rgba(")) {
      if (auto v = r.arguments(4, false, {false, false, false, false})) {
        if ((*v)[3] > 255) return std::nullopt;
        return channels((*v)[0], (*v)[1], (*v)[2]);
      }
      return std::nullopt;
    }
  }
  {
    Reader r(c);
    if (r.word("hsl(")) {
      auto v = r.arguments(3, true, {false, true, true});
      if (!v) return std::nullopt;
      // The text order is hue, saturation, lightness, while hls_to_rgb takes lightness second,
      // hence the swapped indices.
      return scaled(hls_to_rgb((*v)[0] / 360.0, (*v)[2] / 100.0, (*v)[1] / 100.0));
    }
  }
  {
    Reader r(c);
    if (r.word("hsv(") || r.word("hsb(")) {
      auto v = r.arguments(3, true, {false, true, true});
      if (!v) return std::nullopt;
      return scaled(hsv_to_rgb((*v)[0] / 360.0, (*v)[1] / 100.0, (*v)[2] / 100.0));
    }
  }
  return std::nullopt;
}

// Equal keys give equal tokens, which ties a style and its element to their colours. Hex digits
// can stand in a Tcl style name without quoting.
std::string surface_token(const SurfaceKey& key) {
  std::string printed = "(";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) printed += ", ";
    printed += "'" + key[i] + "'";
  }
  printed += ")";
  Sha256Stream digest;
  digest.update(printed);
  return digest.hex_digest().substr(0, 18);
}

struct ButtonSurfaceManager::State {
  ui::Tk& tk;
  std::function<std::string()> panel;
  std::string command;
  struct Surface {
    std::string style;
    std::vector<ui::Photo> photos;  // normal, active, disabled face
  };
  // Entries are never removed, so going back to an earlier colour mode finds its style again
  // instead of drawing the pictures anew.
  std::map<SurfaceKey, Surface> assets;
  std::set<std::string> pending;
  // base is the style before conversion, applied the derived one. Comparing applied with the
  // widget's current style shows whether another has been set since.
  struct Markers {
    std::string base;
    std::string applied;
  };
  std::map<std::string, Markers> markers;

  std::string lookup(const std::string& style, const char* option, const char* state = nullptr) {
    if (state) return tk.eval({"ttk::style", "lookup", style, option, state});
    return tk.eval({"ttk::style", "lookup", style, option});
  }

  // A name in the table above takes its value from there even if Tk knows it too. Tk answers with
  // 16-bit channels: dividing by 257 maps 65535 to 255 and 32896 to 128.
  std::string image_color(const std::string& value, const std::string& fallback) {
    if (auto rgb = parse_image_colour(value)) return hex_colour(*rgb);
    try {
      const auto words = split_words(tk.eval({"winfo", "rgb", ".", value}));
      if (words.size() != 3) return fallback;
      Rgb rgb{};
      for (int i = 0; i < 3; ++i) rgb[i] = static_cast<std::uint8_t>(std::stoul(words[i]) / 257);
      return hex_colour(rgb);
    } catch (const ui::TclError&) {
      return fallback;
    } catch (const std::logic_error&) {
      return fallback;
    }
  }

  std::string parent_background(const std::string& widget) {
    // An empty result hands the choice to the panel callback, or to the constant when the manager
    // was built without one.
    const std::string found = parent_surface(tk, widget, "");
    return found.empty() ? (panel ? panel() : std::string(kCornerFallback)) : found;
  }

  void apply(const std::string& widget) {
    std::string current = tk.eval({widget, "cget", "-style"});
    if (current.empty()) current = "TButton";
    std::string base = current;
    // A button still wearing its derived style is traced back to the base; using the derived name
    // would nest one derived style in another at each colour change. A style set since then
    // becomes the new base.
    if (auto m = markers.find(widget); m != markers.end() && m->second.applied == current && !m->second.base.empty())
      base = m->second.base;

    const std::string corner = image_color(parent_background(widget), kCornerFallback);
    // normal comes first because the other faces and the outline fall back to it when the style
    // gives no usable colour.
    const std::string normal = image_color(lookup(base, "-background"), kNormalFallback);
    const std::string active = image_color(lookup(base, "-background", "active"), normal);
    const std::string disabled = image_color(lookup(base, "-background", "disabled"), normal);
    const std::string border = image_color(lookup(base, "-bordercolor"), normal);
    const SurfaceKey key{base, corner, normal, active, disabled, border};

    auto found = assets.find(key);
    // create finishes before the entry is inserted, so a Tk failure in it leaves no half-built
    // surface in assets.
    if (found == assets.end()) found = assets.emplace(key, create(key)).first;
    const std::string& name = found->second.style;
    markers[widget] = Markers{base, name};
    if (current != name) tk.eval({widget, "configure", "-style", name});
  }

  // The order matters: the element names the pictures and the layout names the element. The style
  // name ends in the base style's name, so ttk takes options not set here from the base.
  Surface create(const SurfaceKey& key) {
    const auto& [base, corner, normal, active, disabled, border] = key;
    const std::string token = surface_token(key);
    Surface surface{.style = "XWSurface" + token + "." + base};
    const std::string element = "XWSurface" + token + ".Button.border";
    for (const std::string* face : {&normal, &active, &disabled})
      surface.photos.push_back(
          rounded_picture_photo(tk, RoundedPicture{.radius = 8, .fill = *face, .border = border, .corner = corner}));
    const std::string& n = surface.photos[0].name();
    const std::string& a = surface.photos[1].name();
    const std::string& d = surface.photos[2].name();
    // ttk uses the first matching state, so disabled wins over pressed and active; a pressed
    // button shares the active picture. The border of 9 exceeds the corner radius of 8, so
    // stretching the picture to the button's size leaves the corners unscaled.
    tk.eval({"ttk::style", "element", "create", element, "image",
             ui::Obj::list({n, "disabled", d, "pressed", a, "active", a}), "-border", 9, "-sticky", "nsew"});
    // Each -children value is itself a layout: element name, then its options.
    const ui::Obj label = ui::Obj::list({"Button.label", "-sticky", "nswe"});
    const ui::Obj padding = ui::Obj::list({"Button.padding", "-sticky", "nswe", "-children", label});
    const ui::Obj focus = ui::Obj::list({"Button.focus", "-sticky", "nswe", "-children", padding});
    // Built from the inside out: the rounded border holds the focus ring, which holds the padding,
    // which holds the label.
    tk.eval({"ttk::style", "layout", surface.style, ui::Obj::list({element, "-sticky", "nswe", "-children", focus})});
    tk.eval({"ttk::style", "configure", surface.style, "-background", corner});
    // In ttk a state map wins over a plain option, so one inherited from the base could tint the
    // area around the corners. disabled and !disabled together cover every state.
    tk.eval({"ttk::style", "map", surface.style, "-background",
             ui::Obj::list({"disabled", corner, "active", corner, "!disabled", corner})});
    return surface;
  }

  // The insert succeeds only for a widget's first event; later ones return until done has removed
  // the entry.
  void mapped(const std::string& widget) {
    if (!pending.insert(widget).second) return;
    tk.eval({"after", "idle", ui::Obj::list({command, "done", widget})});
  }

  void done(const std::string& widget) {
    // Removed before the work, whatever its outcome, so a later map event can queue the widget
    // again.
    pending.erase(widget);
    try {
      if (tk.eval({"winfo", "exists", widget}) == "1") apply(widget);
    } catch (const ui::TclError&) {
      // Gone or refused: its next map event or the next refresh tries again.
    }
  }

  // `held`: the widget and every ancestor up to its toplevel are held by a
  // geometry manager, so it shows when its toplevel does. A button outside
  // that, never converted and not mapped, is a page not yet shown (a grid
  // maps the slaves of a master only once the master maps): its first <Map>
  // converts it in the colours of its time, so a refresh before then would
  // make its pictures for nothing (at start, the hidden pages' buttons).
  void walk(const std::string& widget, bool held) {
    try {
      // Once false, held stays false for the whole subtree.
      held = held && !tk.eval({"winfo", "manager", widget}).empty();
      if (tk.eval({"winfo", "class", widget}) == "TButton" &&
          (held || markers.contains(widget) || tk.eval({"winfo", "ismapped", widget}) == "1"))
        apply(widget);
      for (const std::string& child : split_words(tk.eval({"winfo", "children", widget}))) walk(child, held);
    } catch (const ui::TclError&) {
      // This widget, and its children not yet visited, are left as they are.
    }
  }
};

ButtonSurfaceManager::ButtonSurfaceManager(ui::Tk& tk, std::function<std::string()> panel)
    : state_(std::make_shared<State>(State{.tk = tk, .panel = std::move(panel)})) {
  state_->command = tk.unique_name("button_surfaces");
  // The weak pointer lets the command outlive the manager: with the state gone, events and queued
  // idle calls that still arrive do nothing.
  tk.create_command(state_->command, [weak = std::weak_ptr<State>(state_)](const std::vector<std::string>& args) {
    auto s = weak.lock();
    if (!s || args.size() != 2) return std::string();
    if (args[0] == "map") {
      s->mapped(args[1]);
    } else if (args[0] == "done") {
      s->done(args[1]);
    } else if (args[0] == "gone") {
      // A later widget of the same path starts unconverted.
      s->markers.erase(args[1]);
    }
    return std::string();
  });
  // The leading + adds to the class binding instead of replacing what is already there. Binding
  // the class covers buttons created later as well.
  tk.eval({"bind", "TButton", "<Map>", "+" + ui::Obj::list({state_->command, "map", "%W"}).str()});
  tk.eval({"bind", "TButton", "<Destroy>", "+" + ui::Obj::list({state_->command, "gone", "%W"}).str()});
}

ButtonSurfaceManager::~ButtonSurfaceManager() = default;

void ButtonSurfaceManager::mapped(const std::string& widget) { state_->mapped(widget); }
std::string ButtonSurfaceManager::parent_background(const std::string& widget) {
  return state_->parent_background(widget);
}
std::string ButtonSurfaceManager::image_color(const std::string& value, const std::string& fallback) {
  return state_->image_color(value, fallback);
}
void ButtonSurfaceManager::apply(const std::string& widget) { state_->apply(widget); }
// Starts with held true because the root has no ancestor that could be unmanaged.
void ButtonSurfaceManager::refresh() { state_->walk(".", true); }
size_t ButtonSurfaceManager::surface_count() const { return state_->assets.size(); }
bool ButtonSurfaceManager::pending(const std::string& widget) const { return state_->pending.count(widget) > 0; }
std::string ButtonSurfaceManager::base_of(const std::string& widget) const {
  auto it = state_->markers.find(widget);
  return it == state_->markers.end() ? std::string() : it->second.base;
}

}  // namespace kestrune::widgets
