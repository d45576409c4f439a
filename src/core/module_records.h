#pragma once
// Values shared by the image client, the image-bytes functions and the page
// collector, and the process-wide limit on concurrent result downloads.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace kestrune {

// Byte budget of a temporary JPEG upload copy of a reference image.
inline constexpr std::size_t UPLOAD_IMAGE_MAX_BYTES = 204800;
// Lowest JPEG quality used for an upload copy.
inline constexpr int UPLOAD_IMAGE_MIN_QUALITY = 35;
// Longest side below which an upload copy is not shrunk further.
inline constexpr int UPLOAD_IMAGE_MIN_SIDE = 512;

// Background choices: transparent, normal, automatic.
inline constexpr std::array<std::string_view, 3> IMAGE_BACKGROUND_OPTIONS = {"透明背景", "正常", "自动"};

// Tag attributes that may hold an image address, for the web page collector's
// page parser.
inline constexpr std::array<std::string_view, 6> PAGE_IMAGE_PARSER_IMAGE_ATTRS = {
    "src", "data-src", "data-original", "data-lazy-src", "data-zoom-image", "data-image"};

// A bounded counting semaphore that knows how many slots are out: giving back a
// slot that nobody holds is a programming error and throws instead of silently
// raising the bound.
class BoundedSlots {
 public:
  explicit BoundedSlots(int capacity);
  BoundedSlots(const BoundedSlots&) = delete;
  BoundedSlots& operator=(const BoundedSlots&) = delete;

  // Waits until a slot is free.
  void acquire();
  // Waits at most `timeout`; false when no slot came free in time.
  bool try_acquire_for(std::chrono::steady_clock::duration timeout);
  // Never waits.
  bool try_acquire();
  // Gives a held slot back. Throws Error when no slot is held.
  void release();

  int capacity() const { return capacity_; }
  int held() const;

 private:
  const int capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int held_ = 0;
};

// Holds one slot for its lifetime.
class SlotLease {
 public:
  SlotLease() = default;
  // Takes over a slot the caller has already acquired.
  explicit SlotLease(BoundedSlots& slots) : slots_(&slots) {}
  SlotLease(SlotLease&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
  SlotLease& operator=(SlotLease&& other) noexcept;
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  ~SlotLease() { reset(); }

  bool holds() const { return slots_ != nullptr; }
  void reset() noexcept;

 private:
  BoundedSlots* slots_ = nullptr;
};

inline constexpr int RESULT_DOWNLOAD_SLOT_COUNT = 20;

// _RESULT_DOWNLOAD_SLOTS: every result download of every image client holds one
// of these while it streams, so at most RESULT_DOWNLOAD_SLOT_COUNT stream at once
// in the whole process.
BoundedSlots& result_download_slots();

}  // namespace kestrune
