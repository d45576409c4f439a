#pragma once
// What every direct use of libjpeg here needs: its error manager, which
// leaves a failure by longjmp and notes a warning instead of printing it.
// jpeglib.h needs the declarations of stdio.h before it.
#include <cstdio>

#include <csetjmp>
#include <cstring>
#include <jpeglib.h>
#include <string>

namespace kestrune::imaging {

// Rows decoded or encoded at a time: the decoder's largest output group.
constexpr int JPEG_STRIP_ROWS = 16;

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf failed;
  bool warned = false;
};

[[noreturn]] inline void on_jpeg_error(j_common_ptr codec) {
  std::longjmp(reinterpret_cast<JpegErrors*>(codec->err)->failed, 1);
}

inline void on_jpeg_message(j_common_ptr codec, int level) {
  if (level < 0) reinterpret_cast<JpegErrors*>(codec->err)->warned = true;
}

// Points `codec` at `errors`, its handlers installed.
template <typename Codec>
void use_jpeg_errors(Codec& codec, JpegErrors& errors) {
  codec.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = on_jpeg_error;
  errors.manager.emit_message = on_jpeg_message;
}

// The ICC profile a header read with APP2 markers saved carries (its pieces
// joined in order), empty when it has none.
inline std::string jpeg_icc_profile(const jpeg_decompress_struct& in) {
  std::string profile;
  for (jpeg_saved_marker_ptr marker = in.marker_list; marker; marker = marker->next)
    if (marker->marker == JPEG_APP0 + 2 && marker->data_length > 14 &&
        std::memcmp(marker->data, "ICC_PROFILE\0", 12) == 0)
      profile.append(reinterpret_cast<const char*>(marker->data) + 14, marker->data_length - 14);
  return profile;
}

}  // namespace kestrune::imaging
