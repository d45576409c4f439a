/*
 * Holds the state of the results pane and brings work from other threads onto the window's UI
 * queue. A path given to the hook goes through the gate and the mailbox before it reaches add.
 * Cards, paths and photos are separate lists: reset empties all three, release_photos only the
 * photos.
 */
#include "mainwindow/preview/results_previews.h"

#include "mainwindow/preview/preview_runtime.h"
#include "mainwindow/product_image_app.h"

namespace kestrune {

ResultsPreviews::State::State(ProductImageApp& owner)
    : app(owner),
      mailbox([&owner](std::function<void()> fn) { owner.queues().queue_ui(std::move(fn)); }),
      gate(std::make_shared<PreviewGate>(*this, mailbox.sender())) {}

// The body runs before any member is destroyed, so the gate is shut while the state is still
// whole.
ResultsPreviews::State::~State() { gate->shut(); }

void PreviewGate::post(std::function<void(ResultsPreviews::State&)> fn) {
  // The closure shares ownership of the gate, which therefore outlives the state; whether it is
  // open is tested when the closure runs, not when it is posted.
  sender_.post([self = shared_from_this(), fn = std::move(fn)] {
    if (self->open_) fn(*self->state_);
  });
}

// Defined where State is a complete type, so code that sees only the header can still own the
// pointer.
void ResultsPreviews::StateEnd::operator()(State* state) const { delete state; }

ResultsPreviews::ResultsPreviews(ProductImageApp& app) : state_(new State(app)) {}

ResultsPreviews::~ResultsPreviews() = default;

void ResultsPreviews::set_cards_item(std::string item) { state_->cards_item = std::move(item); }
const std::string& ResultsPreviews::cards_item() const { return state_->cards_item; }

void ResultsPreviews::reset() {
  State& s = *state_;
  s.refs.clear();
  s.paths.clear();
  s.cards.clear();
  s.total = 0;
  s.revision = 0;
  // A limit set earlier is lost here, so set_card_limit has to follow reset.
  s.limit = 100;
}

std::function<void(const std::filesystem::path&)> ResultsPreviews::hook() {
  // Captures the gate rather than `this`, and copies the path because the caller's reference may
  // end before the post runs.
  return [gate = state_->gate](const std::filesystem::path& path) {
    gate->post([path](State& s) { s.app.results_previews().add(path); });
  };
}

const std::vector<ResultsPreviews::PreviewCard>& ResultsPreviews::cards() const { return state_->cards; }
const std::vector<std::filesystem::path>& ResultsPreviews::paths() const { return state_->paths; }

std::vector<std::string> ResultsPreviews::card_photos() const {
  std::vector<std::string> names;
  names.reserve(state_->refs.size());
  for (const ui::Photo& photo : state_->refs) names.push_back(photo.name());
  return names;
}

long long ResultsPreviews::total() const { return state_->total; }
long long ResultsPreviews::revision() const { return state_->revision; }
std::optional<int> ResultsPreviews::columns() const { return state_->columns; }
std::size_t ResultsPreviews::card_limit() const { return state_->limit; }
void ResultsPreviews::set_card_limit(std::size_t limit) { state_->limit = limit; }
bool ResultsPreviews::pictures_pending() const { return !state_->pending.empty(); }

void ResultsPreviews::drop_group_photos() { state_->group_photos = std::vector<ui::Photo>(); }

std::string ResultsPreviews::keep_group_photo(ui::Photo photo) {
  state_->group_photos.push_back(std::move(photo));
  return state_->group_photos.back().name();
}

std::size_t ResultsPreviews::group_photo_count() const { return state_->group_photos.size(); }

void ResultsPreviews::release_photos() {
  state_->refs.clear();
  state_->group_photos.clear();
}

}  // namespace kestrune
