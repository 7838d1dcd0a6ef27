#include "patchkit/project/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "common/platform/platform.h"
#include "common/util/numbers.h"

namespace patchkit {
namespace {

using namespace std::chrono_literals;

constexpr auto kShowAfter = 1s;       // a step shorter than this shows nothing
constexpr auto kRedrawEvery = 100ms;  // at most ten redraws a second
constexpr std::uint64_t kLooksPerStep = 1000;
constexpr std::size_t kWidest = 79;  // one line of the narrowest usual terminal
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

Progress* current = nullptr;

// Standard error is where the line goes and the last channel there is: a failed write has
// nowhere to be reported and changes nothing of the run.
void put(const std::string& text) {
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stderr));
  static_cast<void>(std::fflush(stderr));
}

}  // namespace

Progress::Progress(std::string what, std::uint64_t total, std::string_view unit)
    : what_(std::move(what)),
      total_(total),
      unit_(unit),
      step_(std::max<std::uint64_t>(1, total / kLooksPerStep)),
      next_check_(total > 0 && kit::stderr_is_terminal() ? 0 : kNever),
      start_(Clock::now()),
      outer_(current) {
  current = this;
}

Progress::~Progress() {
  wipe();
  current = outer_;
}

void Progress::wipe_current() {
  if (current != nullptr) current->wipe();
}

void Progress::check(std::uint64_t done) {
  next_check_ = done + step_;
  const Clock::time_point now = Clock::now();
  if (now - start_ < kShowAfter || now - last_draw_ < kRedrawEvery) return;
  if (outer_ != nullptr) outer_->wipe();
  draw(std::min(done, total_), now);
}

void Progress::draw(std::uint64_t done, Clock::time_point now) {
  last_draw_ = now;
  std::string how_far = kit::with_thousands(done) + " of " + kit::with_thousands(total_) + " " +
                        unit_ + " (" + std::to_string(done * 100 / total_) + "%)";
  if (done > 0 && done < total_) how_far += ", " + time_left(now - start_, done, total_);
  // The name of the step gives way first where the line would not fit.
  std::string what = what_;
  const std::size_t room = kWidest - std::min(kWidest, how_far.size() + 2);
  if (what.size() > room) what = room > 3 ? what.substr(0, room - 3) + "..." : "";
  std::string line = what.empty() ? how_far : what + ": " + how_far;
  const std::size_t width = line.size();
  if (width < shown_width_) line.append(shown_width_ - width, ' ');
  put("\r" + line);
  shown_width_ = width;
}

void Progress::wipe() {
  if (shown_width_ == 0) return;
  // CR, spaces over the shown line, CR (built in place: GCC 12 misreads "\r" + std::string&&).
  std::string blank(shown_width_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  put(blank);
  shown_width_ = 0;
  // Drawn again at the next look, whenever that is.
  last_draw_ = {};
}

std::function<void(std::uint32_t done, std::uint32_t total)> walk_progress(
    std::optional<Progress>& line, std::string what, std::string unit) {
  return [&line, what = std::move(what), unit = std::move(unit)](std::uint32_t done,
                                                                 std::uint32_t total) {
    if (!line) line.emplace(what, total, unit);
    line->advance(done);
  };
}

std::string time_left(std::chrono::duration<double> elapsed, std::uint64_t done,
                      std::uint64_t total) {
  if (done == 0) return {};
  const double seconds = elapsed.count() * static_cast<double>(total - std::min(done, total)) /
                         static_cast<double>(done);
  const auto whole = static_cast<std::uint64_t>(std::llround(seconds));
  if (whole < 60) return "about " + std::to_string(std::max<std::uint64_t>(whole, 1)) + " s left";
  if (whole < 3600) return "about " + std::to_string((whole + 30) / 60) + " min left";
  return "about " + std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) +
         " min left";
}

}  // namespace patchkit
