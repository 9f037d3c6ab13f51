#pragma once
// The per-file report of a run: JSON Lines, one record per matching file as
// the walk goes, then one summary record (docs/report-format.md).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "dadadev/walk.hpp"

namespace dadadev {

/// The record of one file (or of a folder that could not be listed), one
/// line of JSON without its line break.
[[nodiscard]] std::string report_line(const FileRecord& record);

/// The summary record, one line of JSON without its line break.
[[nodiscard]] std::string report_summary_line(const WalkSummary& summary);

/// The report file. Records are gathered and handed to the system together,
/// at most kReportFlushInterval after the first of them was added, and at
/// once by finish() and on destruction: so the report of a run that is
/// stopped holds every file handled, and that of a run that dies all but the
/// last moment's. (A write of each record alone costs more than the rest of
/// the report on a tree of small files.)
inline constexpr std::chrono::milliseconds kReportFlushInterval{100};

class RunReport {
 public:
  /// Creates `path`, or empties it. Throws std::system_error ("{path}:
  /// {the system's description}") when it cannot.
  explicit RunReport(const std::filesystem::path& path);
  /// Writes what is gathered (a failure then goes unreported), then closes.
  ~RunReport();
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  /// Throw std::system_error when a write fails (a full disk); nothing more
  /// is written then.
  void add(const FileRecord& record);
  void finish(const WalkSummary& summary);

 private:
  void put(const std::string& line);
  void flush();

  std::filesystem::path path_;
  std::FILE* file_;
  std::string pending_;  ///< lines not yet handed to the system
  std::chrono::steady_clock::time_point pending_since_;
  int failure_ = 0;  ///< errno of the first failed write
};

}  // namespace dadadev
