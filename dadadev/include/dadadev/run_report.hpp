#pragma once
// The per-file report of a run: JSON Lines, one record per matching file as
// the walk goes, then one summary record (docs/report-format.md).

#include <cstdio>
#include <filesystem>
#include <string>

#include "dadadev/walk.hpp"

namespace dadadev {

/// The record of one file, one line of JSON without its line break.
[[nodiscard]] std::string report_line(const FileRecord& record);

/// The summary record, one line of JSON without its line break.
[[nodiscard]] std::string report_summary_line(const WalkSummary& summary);

/// The report file. Each record reaches the system when added, so that the
/// report of a run that is stopped, or dies, holds every file handled.
class RunReport {
 public:
  /// Creates `path`, or empties it. Throws std::system_error ("{path}:
  /// {the system's description}") when it cannot.
  explicit RunReport(const std::filesystem::path& path);
  ~RunReport();
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  /// Throw std::system_error when the line cannot be written.
  void add(const FileRecord& record);
  void finish(const WalkSummary& summary);

 private:
  void put(const std::string& line);

  std::filesystem::path path_;
  std::FILE* file_;
};

}  // namespace dadadev
