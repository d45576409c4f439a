// Pixels reach a Tk photo unchanged, and the photo goes with its owner.
#include <gtest/gtest.h>
#include <tk.h>

#include "tk_fixture.h"
#include "ui/photo.h"
#include "ui/tk.h"

namespace kestrune::ui {
namespace {

using PhotoTest = BareTkTest;

TEST_F(PhotoTest, RgbaRowsArriveWhereTheyBelong) {
  // 2 x 2: red, green / blue, half-transparent white.
  const std::string rgba("\xff\x00\x00\xff" "\x00\xff\x00\xff" "\x00\x00\xff\xff" "\xff\xff\xff\x80", 16);
  auto photo = Photo::from_rgba(*tk_, 2, 2, rgba);
  EXPECT_EQ(tk_->eval({"image", "width", photo.name()}), "2");
  EXPECT_EQ(tk_->eval({"image", "height", photo.name()}), "2");
  EXPECT_EQ(tk_->eval({photo.name(), "get", 1, 0}), "0 255 0");
  EXPECT_EQ(tk_->eval({photo.name(), "get", 0, 1}), "0 0 255");
  EXPECT_EQ(tk_->eval({photo.name(), "transparency", "get", 1, 1}), "0") << "partly opaque is not transparent";

  photo.put_rgba(1, 1, std::string("\x01\x02\x03\x00", 4));
  EXPECT_EQ(tk_->eval({"image", "width", photo.name()}), "1") << "the size follows the new pixels";
  EXPECT_EQ(tk_->eval({photo.name(), "transparency", "get", 0, 0}), "1");
}

// A picture's first showing in a window looks up "white" and "black" for its
// drawing context and lets go of them at once; the interpreter holds both, so
// no showing asks the X server for them again, whether or not some widget
// happens to use those colours meanwhile.
TEST_F(PhotoTest, AShowingAsksTheServerForNoColourSomeWidgetCouldHaveHeld) {
  Display* display = Tk_Display(Tk_MainWindow(tk_->interp()));
  // The pictures stay, so that the colour table they share stays too.
  std::vector<Photo> photos;
  // The requests the first showing of a new 4 x 4 picture sends.
  auto show_one = [&] {
    photos.push_back(Photo::from_rgba(*tk_, 4, 4, std::string(64, '\x7f')));
    const unsigned long before = NextRequest(display);
    tk_->eval({"label", ".shown" + std::to_string(photos.size()), "-image", photos.back().name()});
    return NextRequest(display) - before;
  };
  show_one();  // the first picture also makes the colour table all pictures share
  tk_->eval({"frame", ".holder", "-background", "white", "-highlightcolor", "black"});
  const unsigned long held_by_a_widget = show_one();
  tk_->eval({"destroy", ".holder"});
  EXPECT_EQ(show_one(), held_by_a_widget);
}

TEST_F(PhotoTest, MismatchedBytesAreRefusedAndTheImageEndsWithItsOwner) {
  EXPECT_THROW(Photo::from_rgba(*tk_, 2, 2, std::string(15, '\0')), Error);
  EXPECT_THROW(Photo::from_rgba(*tk_, 0, 1, ""), Error);
  std::string name;
  {
    auto photo = Photo::from_rgba(*tk_, 1, 1, std::string(4, '\0'));
    name = photo.name();
    Photo moved = std::move(photo);
    EXPECT_NE(tk_->eval({"lsearch", "-exact", tk_->eval({"image", "names"}), name}), "-1");
  }
  EXPECT_EQ(tk_->eval({"lsearch", "-exact", tk_->eval({"image", "names"}), name}), "-1");
}

}  // namespace
}  // namespace kestrune::ui
