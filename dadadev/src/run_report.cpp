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

std::system_error write_error(const std::filesystem::path& path) {
  return std::system_error(errno != 0 ? errno : EIO, std::generic_category(), path_to_utf8(path));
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

RunReport::RunReport(const std::filesystem::path& path) : path_(path) {
  errno = 0;
#ifdef _WIN32
  file_ = _wfopen(path.c_str(), L"wb");
#else
  file_ = std::fopen(path.c_str(), "wb");
#endif
  if (file_ == nullptr) throw write_error(path_);
}

RunReport::~RunReport() {
  if (failure_ == 0 && !pending_.empty()) {
    try {
      flush();
    } catch (const std::system_error&) {
      // Unwinding, or the caller did not finish: nobody is left to tell.
    }
  }
  std::fclose(file_);
}

void RunReport::add(const FileRecord& record) { put(report_line(record)); }

void RunReport::finish(const WalkSummary& summary) {
  put(report_summary_line(summary));
  flush();
}

void RunReport::put(const std::string& line) {
  if (failure_ != 0) throw std::system_error(failure_, std::generic_category(), path_to_utf8(path_));
  const auto now = std::chrono::steady_clock::now();
  if (pending_.empty()) pending_since_ = now;
  pending_ += line;
  pending_ += '\n';
  if (now - pending_since_ >= kReportFlushInterval) flush();
}

void RunReport::flush() {
  errno = 0;
  if (std::fwrite(pending_.data(), 1, pending_.size(), file_) != pending_.size() || std::fflush(file_) != 0) {
    failure_ = errno != 0 ? errno : EIO;
    pending_.clear();
    throw std::system_error(failure_, std::generic_category(), path_to_utf8(path_));
  }
  pending_.clear();
}

}  // namespace dadadev
