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

nlohmann::json path_or_null(const std::filesystem::path& path) {
  if (path.empty()) return nullptr;
  return path_to_utf8(path);
}

std::system_error write_error(const std::filesystem::path& path) {
  return std::system_error(errno != 0 ? errno : EIO, std::generic_category(), path_to_utf8(path));
}

}  // namespace

std::string report_line(const FileRecord& record) {
  nlohmann::ordered_json line;
  line["file"] = path_to_utf8(record.file);
  line["outcome"] = outcome_text(record.outcome);
  line["output"] = path_or_null(record.output);
  line["copy"] = path_or_null(record.copy);
  line["size"] = record.size;
  line["covered_bytes"] = record.covered_bytes;
  line["inferred_bytes"] = record.inferred_bytes;
  line["signature"] = signature_text(record.signature);
  line["error"] = record.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(record.error);
  // A name that is not valid UTF-8 (POSIX allows any bytes) gets
  // replacement characters rather than losing its line.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

RunReport::~RunReport() { std::fclose(file_); }

void RunReport::add(const FileRecord& record) { put(report_line(record)); }

void RunReport::finish(const WalkSummary& summary) { put(report_summary_line(summary)); }

void RunReport::put(const std::string& line) {
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fputc('\n', file_) == EOF ||
      std::fflush(file_) != 0)
    throw write_error(path_);
}

}  // namespace dadadev
