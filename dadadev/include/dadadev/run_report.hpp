#pragma once
// The per-file report of a run: JSON Lines, one record per matching file as
// the walk goes, then one summary record (docs/report-format.md).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "dadadev/safe_file.hpp"
#include "dadadev/walk.hpp"

namespace dadadev {

/// The record of one file (or of a folder that could not be listed), one
/// line of JSON without its line break.
[[nodiscard]] std::string report_line(const FileRecord& record);

/// The summary record, one line of JSON without its line break.
[[nodiscard]] std::string report_summary_line(const WalkSummary& summary);

/// The report file, made by SafeFileWriter: its records go to a temporary
/// file beside it as the walk goes, and the report takes its name at
/// finish(), replacing an earlier file only then. Records are gathered and
/// handed to the system together, at most kReportFlushInterval after the
/// first of them was added, and at once by finish(): so the temporary file
/// of a run killed outright holds all but its last moment's records (and the
/// earlier report stays whole). (A write of each record alone costs more
/// than the rest of the report on a tree of small files.)
inline constexpr std::chrono::milliseconds kReportFlushInterval{100};

class RunReport {
 public:
  /// Checks `path` against `guard` (UnsafeTargetError) and creates its
  /// temporary file (std::system_error: "{path}: {the system's description}").
  RunReport(const std::filesystem::path& path, const WriteGuard& guard);
  /// Not finished (an exception ends the run): what is gathered still takes
  /// the report's name, without a summary record, which tells that the run
  /// did not end. After a failed write the temporary file is removed and an
  /// earlier report stays as it was.
  ~RunReport();
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  /// Throw std::system_error when a write fails (a full disk); nothing more
  /// is written then. finish() throws UnsafeTargetError when the name was
  /// taken meanwhile by something it must not replace.
  void add(const FileRecord& record);
  void finish(const WalkSummary& summary);

  /// Where the records are until finish().
  [[nodiscard]] const std::filesystem::path& temporary_path() const noexcept { return file_->temporary_path(); }

 private:
  void put(const std::string& line);
  void flush();

  std::filesystem::path path_;
  std::unique_ptr<SafeFileWriter> file_;
  std::string pending_;  ///< lines not yet handed to the system
  std::chrono::steady_clock::time_point pending_since_;
  bool failed_ = false;  ///< a write failed
  bool finished_ = false;
};

}  // namespace dadadev
