// The pixel budget: how many decoded pixels the program holds at once, shared
// out in leases that wait for room.
#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "imaging/image_bytes.h"

namespace kestrune::imaging {

// The emptied source no longer points at a budget, so its reset does nothing and the share is
// given back once. The holder stays the thread that acquired the lease, even if another thread
// ends up with it.
PixelLease::PixelLease(PixelLease&& other) noexcept
    : budget_(other.budget_), pixels_(other.pixels_), holder_(other.holder_) {
  other.budget_ = nullptr;
  other.pixels_ = 0;
}

PixelLease& PixelLease::operator=(PixelLease&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = other.budget_;
    pixels_ = other.pixels_;
    holder_ = other.holder_;
    other.budget_ = nullptr;
    other.pixels_ = 0;
  }
  return *this;
}

void PixelLease::reset() noexcept {
  if (budget_) budget_->release(pixels_, holder_);
  budget_ = nullptr;
  pixels_ = 0;
}

PixelBudget::PixelBudget(long long capacity) : capacity_(std::max(1LL, capacity)) {}

// A request larger than the whole budget is cut to the capacity, or it would wait forever. With a
// capacity of 100, a request for 250 takes 100 and, for a thread holding nothing, waits until
// nothing is in use.
long long PixelBudget::share_of(long long pixels) const { return std::clamp(pixels, 0LL, capacity_); }

bool PixelBudget::may_take(long long share, std::thread::id thread) const {
  if (used_ + share <= capacity_) return true;
  // A thread already holding a lease may go over the capacity; making it wait could deadlock it on
  // its own pixels.
  return std::find(holders_.begin(), holders_.end(), thread) != holders_.end();
}

PixelLease PixelBudget::grant(long long share, std::thread::id thread) {
  used_ += share;
  holders_.push_back(thread);
  return PixelLease(this, share, thread);
}

PixelLease PixelBudget::acquire(long long pixels) {
  const long long share = share_of(pixels);
  const std::thread::id thread = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return may_take(share, thread); });
  return grant(share, thread);
}

std::optional<PixelLease> PixelBudget::try_acquire(long long pixels) {
  const long long share = share_of(pixels);
  const std::thread::id thread = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  if (!may_take(share, thread)) return std::nullopt;
  return grant(share, thread);
}

long long PixelBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void PixelBudget::release(long long pixels, std::thread::id holder) noexcept {
  {
    std::lock_guard lock(mutex_);
    used_ -= pixels;
    // `holders_` has one entry per lease, so just one is erased and a thread with two leases still
    // counts as a holder.
    auto it = std::find(holders_.begin(), holders_.end(), holder);
    if (it != holders_.end()) holders_.erase(it);
  }
  // Waiters want different shares, so all are woken: a single wake could reach one that still does
  // not fit while another would.
  freed_.notify_all();
}

PixelBudget& image_pixel_budget() {
  static PixelBudget budget(IMAGE_PIXELS_IN_FLIGHT);
  return budget;
}

}  // namespace kestrune::imaging
