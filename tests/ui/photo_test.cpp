// Pixels reach a Tk photo unchanged, and the photo goes with its owner.
#include <gtest/gtest.h>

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
