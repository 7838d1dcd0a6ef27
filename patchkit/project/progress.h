// The progress line of a long step: on a terminal, once a step has run for about a second, one
// line on standard error says what it does, how far it is and how long is left, redrawn in place
// and wiped when the step ends:
//
//   insert fonts ui.res: 1,200 of 4,000 entries (30%), about 12 s left
//
// Where standard error is a file or a pipe nothing of it is written. A step makes one Progress
// and tells it how far it is as often as it likes: most calls cost one comparison, the clock is
// read about a thousand times per step and the line redrawn at most ten times a second.
//
//   Progress progress("check ui.txt", table_lines, "lines");
//   for (...) progress.advance(line_number);
//
// Lines printed while a progress line stands (print_line and every report line of patchkit)
// wipe it first, so it never sits inside a report; the next call draws it again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace patchkit {

class Progress {
 public:
  // A step of `total` units (`unit`, plural: "lines", "bytes", "entries") on what `what` names.
  Progress(std::string what, std::uint64_t total, std::string_view unit);
  // Wipes the line if it stands.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` units of the total are done.
  void advance(std::uint64_t done) {
    if (done >= next_check_) check(done);
  }

  // Wipes the line of whatever step shows one, so that a report line can be printed.
  static void wipe_current();

 private:
  using Clock = std::chrono::steady_clock;

  void check(std::uint64_t done);
  void draw(std::uint64_t done, Clock::time_point now);
  void wipe();

  std::string what_;
  std::uint64_t total_;
  std::string unit_;
  std::uint64_t step_;        // units between two looks at the clock
  std::uint64_t next_check_;  // never reached where no line is ever shown
  Clock::time_point start_;
  Clock::time_point last_draw_{};
  std::size_t shown_width_ = 0;  // characters of the line on the terminal now, 0: none
  Progress* outer_ = nullptr;    // the step this one runs inside, if any
};

// A callback for a walk that learns its total at its first step (done, total): it makes `line`
// then and moves it on.
std::function<void(std::uint32_t done, std::uint32_t total)> walk_progress(
    std::optional<Progress>& line, std::string what, std::string unit);

// "about 12 s left", "about 3 min left": the time left for a step that has taken `elapsed` for
// `done` of `total` units.
std::string time_left(std::chrono::duration<double> elapsed, std::uint64_t done,
                      std::uint64_t total);

}  // namespace patchkit
