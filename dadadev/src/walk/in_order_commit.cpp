#include "in_order_commit.hpp"

#include <exception>

#include "dadadev/path_text.hpp"
#include "os_error.hpp"
#include "text.hpp"

namespace dadadev::detail {

void InOrderCommit::stop_at(const std::filesystem::path& file_path) {
  stopped_ = true;
  summary_.interrupted = true;
  summary_.stopped_at = file_path;
}

bool InOrderCommit::commit(FileWork& work, const std::filesystem::path& file_path) {
  if (stopped_) return false;
  if (work.interrupted || (options_.cancel.cancelled() && !work.outputs.empty())) {
    const std::size_t said = work.outputs.empty() ? work.lines.size() : work.outputs.front().after_lines;
    for (std::size_t i = 0; i < said; ++i) log_msg_(work.lines[i]);
    stop_at(file_path);
    return false;
  }
  FileRecord& record = work.record;
  // The found line lies outside the guard, as in a file handled here: its
  // failure ends the walk. A later line that cannot be logged, or an output
  // that cannot be renamed into place, fails the file.
  std::size_t said = 0;
  if (!work.lines.empty()) log_msg_(work.lines[said++]);
  bool committing = false;
  try {
    for (PendingOutput& output : work.outputs) {
      for (; said < output.after_lines; ++said) log_msg_(work.lines[said]);
      committing = true;
      commit_output(*output.file, output.replace, file_path, written_);
      committing = false;
      output.file.reset();
    }
    for (; said < work.lines.size(); ++said) log_msg_(work.lines[said]);
  } catch (const std::exception& error) {
    for (const PendingOutput& output : work.outputs)
      if (output.file && output.is_copy) record.copy.clear();
    // An output not in place covers nothing, as when the file is handled here.
    if (committing) record.covered_bytes = record.inferred_bytes = 0;
    mark_failed(record, error.what());
    log_msg_(error_line(file_path, error.what()));
  }
  switch (record.outcome) {
    case FileOutcome::decrypted: ++summary_.fully_decrypted; ++summary_.processed; break;
    case FileOutcome::partial: ++summary_.partially_decrypted; ++summary_.processed; break;
    case FileOutcome::skipped: ++summary_.skipped; break;
    case FileOutcome::failed: ++summary_.failed; break;
  }
  if (!record.copy.empty()) ++summary_.copied_as_cleartext;
  if (options_.on_file) options_.on_file(record);
  ++files_done_;
  return true;
}

void InOrderCommit::unlisted(const std::filesystem::path& directory, const std::error_code& error) {
  FileRecord record;
  record.file = directory;
  record.folder = true;
  record.error = concat("the folder cannot be listed: ", error_text(error));
  log_msg_(concat("Error processing folder ", path_to_log(directory), ": ", escape_for_log(record.error),
                  "; nothing below it was handled."));
  ++summary_.failed;
  if (options_.on_file) options_.on_file(record);
}

}  // namespace dadadev::detail
