#pragma once
// The run control of the main window: whether a run is alive, stopping or
// paused, the run's stop event and id, how the last run ended, the start's
// preflight and runtime configuration, the background checks and update
// offer, the recovery of earlier results, the close request during a run.
// One per window, made with it; Tk thread unless a member says otherwise.

namespace kestrune {

class ProductImageApp;

class RunControl {
 public:
  explicit RunControl(ProductImageApp& app);
  ~RunControl();
  RunControl(const RunControl&) = delete;
  RunControl& operator=(const RunControl&) = delete;

 private:
  ProductImageApp& app_;
};

}  // namespace kestrune
