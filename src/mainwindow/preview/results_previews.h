#pragma once
// The results and previews of the main window: the results pane's ring of
// cards, their pictures and the workers that make them, the group browser's
// photos and the media viewers.
// One per window, made with it; Tk thread unless a member says otherwise.

namespace kestrune {

class ProductImageApp;

class ResultsPreviews {
 public:
  explicit ResultsPreviews(ProductImageApp& app);
  ~ResultsPreviews();
  ResultsPreviews(const ResultsPreviews&) = delete;
  ResultsPreviews& operator=(const ResultsPreviews&) = delete;

 private:
  ProductImageApp& app_;
};

}  // namespace kestrune
