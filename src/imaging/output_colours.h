#pragma once
// The one colour rule of every picture the program writes or shows: 8-bit
// sRGB (or 8-bit grey), converted through the picture's embedded ICC profile
// where it has one that is not sRGB's, a CMYK picture without one through
// libvips' default CMYK profile (the one vips_icc_import falls back on, as
// `vips_colourspace` does). Every decoder the program reads pictures through
// hands its pixels to this rule, so no output sees CMYK samples, 16 bits or
// another profile's numbers.
#include <vips/vips8>

#include <string_view>

namespace kestrune::imaging {

// Whether an ICC profile is an sRGB profile, by the name it gives itself
// (its description tag). Pixels under such a profile are sRGB already.
bool icc_profile_is_srgb(std::string_view profile);

// The picture under the rule: CMYK (any alpha kept) and RGB under another
// profile converted to 8-bit sRGB, other colour spaces and 16-bit or float
// samples to 8-bit sRGB or grey; the profile is dropped once applied. An
// 8-bit sRGB or grey picture comes back as it is.
vips::VImage in_output_colours(const vips::VImage& image);

}  // namespace kestrune::imaging
