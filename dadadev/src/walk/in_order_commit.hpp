#pragma once
// The files of a walk logged, committed and counted in walk order, whatever
// thread handled them: the log, the outputs on disk, the records and the
// counts are those of a walk that handles one file after the other.

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "dadadev/walk.hpp"
#include "file_recovery.hpp"
#include "log_forwarder.hpp"

namespace dadadev::detail {

class InOrderCommit {
 public:
  InOrderCommit(const LogForwarder& log_msg, const WalkOptions& options, RunOutputs& written)
      : log_msg_(log_msg), options_(options), written_(written) {}

  /// A file's turn: its lines logged, its outputs renamed into place between
  /// them, as had the file been handled here; then it is counted and its
  /// record told. Once the walk is cancelled, a file not wholly handled is
  /// given up (its temporary files go with it) and the walk stops at it.
  /// Returns whether the file was counted.
  bool commit(FileWork& work, const std::filesystem::path& file_path);

  /// A folder that cannot be listed: said, told as a folder record, counted
  /// as failed.
  void unlisted(const std::filesystem::path& directory, const std::error_code& error);

  /// The walk stops before `file_path`: no file after it is committed.
  void stop_at(const std::filesystem::path& file_path);

  [[nodiscard]] bool stopped() const noexcept { return stopped_; }
  [[nodiscard]] const WalkSummary& summary() const noexcept { return summary_; }
  [[nodiscard]] std::uint64_t files_done() const noexcept { return files_done_; }

 private:
  const LogForwarder& log_msg_;
  const WalkOptions& options_;
  RunOutputs& written_;
  WalkSummary summary_;
  std::uint64_t files_done_ = 0;
  bool stopped_ = false;
};

}  // namespace dadadev::detail
