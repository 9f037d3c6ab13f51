#include "dadadev/run_report.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "dadadev/path_text.hpp"

namespace dadadev {

namespace {

const char* outcome_text(FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::decrypted: return "decrypted";
    case FileOutcome::partial: return "partial";
    case FileOutcome::skipped: return "skipped";
    case FileOutcome::failed: break;
  }
  return "failed";
}

const char* signature_text(SignatureVerdict verdict) {
  switch (verdict) {
    case SignatureVerdict::match: return "match";
    case SignatureVerdict::mismatch: return "mismatch";
    case SignatureVerdict::unknown: break;
  }
  return "unknown";
}

// A JSON string (nlohmann's escaping), or null for an empty one. A name
// that is not valid UTF-8 (POSIX allows any bytes) gets replacement
// characters rather than losing its line.
void append_string(std::string& line, const std::string& text, bool empty_is_null) {
  if (empty_is_null && text.empty()) {
    line += "null";
    return;
  }
  line += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string report_line(const FileRecord& record) {
  // Written key by key, in the documented order: one string, no tree.
  std::string line;
  line.reserve(256);
  if (record.folder) {
    line += R"({"folder":)";
    append_string(line, path_to_utf8(record.file), false);
    line += R"(,"outcome":"failed","error":)";
    append_string(line, record.error, false);
    line += '}';
    return line;
  }
  line += R"({"file":)";
  append_string(line, path_to_utf8(record.file), false);
  line += R"(,"outcome":")";
  line += outcome_text(record.outcome);
  line += R"(","output":)";
  append_string(line, path_to_utf8(record.output), true);
  line += R"(,"copy":)";
  append_string(line, path_to_utf8(record.copy), true);
  line += R"(,"size":)";
  line += std::to_string(record.size);
  line += R"(,"covered_bytes":)";
  line += std::to_string(record.covered_bytes);
  line += R"(,"inferred_bytes":)";
  line += std::to_string(record.inferred_bytes);
  line += R"(,"signature":")";
  line += signature_text(record.signature);
  line += R"(","error":)";
  append_string(line, record.error, true);
  line += '}';
  return line;
}

std::string report_summary_line(const WalkSummary& summary) {
  nlohmann::ordered_json counts;
  counts["decrypted"] = summary.fully_decrypted;
  counts["partial"] = summary.partially_decrypted;
  counts["copied"] = summary.copied_as_cleartext;
  counts["skipped"] = summary.skipped;
  counts["failed"] = summary.failed;
  nlohmann::ordered_json line;
  line["summary"] = std::move(counts);
  return line.dump();
}

RunReport::RunReport(const std::filesystem::path& path, const WriteGuard& guard)
    : path_(path), file_(std::make_unique<SafeFileWriter>(path, guard, FileAccess::shared)) {}

RunReport::~RunReport() {
  if (failed_ || finished_) return;
  try {
    flush();
    file_->commit(false);
  } catch (const std::exception&) {
    // Unwinding: nobody is left to tell. The temporary file is removed.
  }
}

void RunReport::add(const FileRecord& record) { put(report_line(record)); }

void RunReport::finish(const WalkSummary& summary) {
  put(report_summary_line(summary));
  flush();
  finished_ = true;
  file_->commit(true);
}

void RunReport::put(const std::string& line) {
  if (failed_) throw std::system_error(EIO, std::generic_category(), path_to_utf8(path_));
  const auto now = std::chrono::steady_clock::now();
  if (pending_.empty()) pending_since_ = now;
  pending_ += line;
  pending_ += '\n';
  if (now - pending_since_ >= kReportFlushInterval) flush();
}

void RunReport::flush() {
  if (pending_.empty()) return;
  try {
    file_->write(ByteView(reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size()));
  } catch (const std::system_error&) {
    failed_ = true;
    pending_.clear();
    throw;
  }
  pending_.clear();
}

}  // namespace dadadev
