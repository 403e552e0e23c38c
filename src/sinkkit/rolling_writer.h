// Daily log files.
//
// RollingWriter is the logger's writer when the agent runs as a service: one
// file "log-DD-MM-YYYY.log" per local calendar day in a folder (the data
// directory). It switches files at the first write of a new local day (there
// is no timer) and, whenever it opens a day's file, deletes the dated ".log"
// files of the folder whose date (midnight UTC) lies more than five calendar
// days before now. A file must also be that old by the steady clock: "now"
// is then the time the wall clock showed when the writer first found the
// file (or the file's date, when that is later), moved on by the steady
// clock since. So a step of the wall clock while the writer runs deletes no
// file younger than five days, and files dated after today are never
// deleted. Whatever the dates say, today's file and the newest of the
// writer's own files before it are kept: the four before it when the
// newest of them is yesterday's (day followed day), five otherwise (a
// pause, or a clock that was wrong at start or earlier). So a clock that is
// wrong at start deletes none of the last five days the agent wrote, and a
// right one keeps five days as before.
//
//   auto [w, err] = sinkkit::CreateRollingWriter(dir, {sinkkit::WithChangeFileHook(hook)});
//   if (err) return Wrap(err, "cannot create rolling file logger - ");
//   log::SetLogWriter(w);
//
// A day's file has a size bound (kMaxLogFileBytes): the first line that
// would pass it writes one line saying that lines are dropped into the room
// kept for it, and that line and every later one of the day are dropped
// (Write returns log::kErrLineDropped, so the logger can still send an error
// elsewhere). How many were dropped is written as one line at the top of
// the next day's file, or at the end of the file when the writer is closed
// (at a stop) first. So no stream of log lines, whoever causes it, fills
// the disk.
//
// A failed clean-up never costs log lines: the day's file stays open and in
// use, the failure goes to standard error, and the next switch retries it.
// Files are created with mode 0600 and opened for appending, so re-opening
// the same day's file continues it. The current file stays open until the
// writer is closed or destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/io.h"
#include "core/result.h"
#include "core/timeval.h"
#include "platform/fs/find_data.h"

namespace strova::sinkkit {

class RollingWriter;

// Called with the descriptor of every newly opened day's file (the writer
// owns it; it stays valid until the next switch). Runs on the writing thread
// with the writer's lock held, so it must not write through the writer.
using ChangeFileHook = std::function<void(int fd)>;

// The source of the current time; Time::Now unless replaced.
using NowFunc = std::function<Time()>;
// The steady clock; std::chrono::steady_clock unless replaced.
using SteadyNowFunc = std::function<std::chrono::steady_clock::time_point()>;

// The size bound of a day's file, and the part of it kept for the lines that
// say lines were dropped.
inline constexpr uint64_t kMaxLogFileBytes = 64ull << 20;
inline constexpr uint64_t kLogNoticeRoom = 4096;

// Adjusts a writer under construction.
using RollingWriterModifier = std::function<void(RollingWriter&)>;

RollingWriterModifier WithChangeFileHook(ChangeFileHook hook);
// Replaces the clock, so tests can cross midnight at will.
RollingWriterModifier WithClock(NowFunc now);
// Replaces the steady clock, so tests can step the wall clock alone.
RollingWriterModifier WithSteadyClock(SteadyNowFunc now);
// Replaces the size bound of a day's file (at least kLogNoticeRoom).
RollingWriterModifier WithSizeLimit(uint64_t bytes);

class RollingWriter : public Writer {
 public:
  ~RollingWriter() override;
  RollingWriter(const RollingWriter&) = delete;
  RollingWriter& operator=(const RollingWriter&) = delete;

  // Switches to the day's file first when the local date has changed since
  // the last switch (a clock set back across midnight counts too). A failed
  // switch writes nothing and returns 0 with its error; the next write tries
  // the switch again. A line past the day's size bound is dropped: 0 and
  // log::kErrLineDropped. A failed write names the file.
  Result<size_t> Write(std::string_view p) override;

  // Says at the end of the open file how many lines were dropped from it
  // (when any), as a day change would, and closes it; later writes fail.
  // The program calls it when it stops; destruction does it too.
  void Close();

 private:
  friend Result<std::shared_ptr<RollingWriter>> CreateRollingWriter(
      std::string base_path, const std::vector<RollingWriterModifier>& modifiers);
  friend RollingWriterModifier WithChangeFileHook(ChangeFileHook hook);
  friend RollingWriterModifier WithClock(NowFunc now);
  friend RollingWriterModifier WithSteadyClock(SteadyNowFunc now);
  friend RollingWriterModifier WithSizeLimit(uint64_t bytes);

  explicit RollingWriter(std::string base_path);

  // Opens the file of now's local day; needs mu_ held.
  Error Rotate(const Time& now);
  // Deletes the dated log files older than five days before now, by both
  // clocks, but for today's (todays_name) and the newest before it.
  Error Cleanup(const Time& now, std::string_view todays_name);
  // Appends one log line of this writer's own to the open file; needs mu_.
  void WriteNotice(const Time& now, std::string_view msg, int64_t dropped);

  std::mutex mu_;
  const std::string base_path_;
  Time current_date_;  // local midnight of the open file's day; zero before the first
  platform::fs::UniqueFd fd_;
  ChangeFileHook change_file_hook_;
  NowFunc now_;
  uint64_t limit_ = kMaxLogFileBytes;
  uint64_t size_ = 0;     // of the open file
  int64_t dropped_ = 0;   // lines dropped from the open file
  bool closed_ = false;
  std::string file_name_; // of the open file
  SteadyNowFunc steady_now_;
  // When a clean-up first found each dated log file, on both clocks.
  struct Found {
    Time wall;
    std::chrono::steady_clock::time_point steady;
  };
  std::map<std::string, Found> found_;
};

// Builds the writer over base_path, applies the modifiers in order and opens
// today's file. Fails with "failed to open log file: ..." when the file
// cannot be opened; a clean-up failure is reported on standard error only.
Result<std::shared_ptr<RollingWriter>> CreateRollingWriter(
    std::string base_path, const std::vector<RollingWriterModifier>& modifiers = {});

}  // namespace strova::sinkkit
