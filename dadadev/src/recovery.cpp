#include "dadadev/recovery.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "dadadev/derive.hpp"
#include "dadadev/path_text.hpp"
#include "log_forwarder.hpp"
#include "text.hpp"

namespace dadadev {

namespace fs = std::filesystem;

namespace {

using detail::concat;

bool names_directory(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

bool names_regular_file(const std::string& text) {
  std::error_code ignored;
  return fs::is_regular_file(path_from_utf8(text), ignored);
}

RecoveryCheck refuse(std::string title, std::string text) {
  RecoveryCheck check;
  check.refusal = Refusal{std::move(title), std::move(text)};
  return check;
}

// The built-in search, with what it met; the note on entries this build
// carries no content for follows every search.
KeystreamResult search_catalogue(const RecoveryPlan& plan, const detail::LogForwarder& log_msg,
                                 const LogCallback& log_callback, RecoveryOutcome& outcome) {
  KeystreamResult result;
  try {
    result = get_keystream_and_suffix(plan.catalogue, log_callback, plan.windows_root);
  } catch (const std::system_error& error) {
    outcome.error = error.what();
    if (error.code() == std::errc::permission_denied) {
      outcome.keystream = KeystreamStatus::access_refused;
      log_msg(concat("Permission error: ", outcome.error));
    } else {
      outcome.keystream = KeystreamStatus::search_failed;
      outcome.failure = std::current_exception();
    }
  }
  if (const std::string note = missing_content_note(plan.catalogue); !note.empty()) log_msg(note);
  return result;
}

}  // namespace

RecoveryCheck check_recovery(const RecoveryRequest& request) {
  const std::string_view start_text = trim(request.start);
  if (start_text.empty()) return refuse("Missing start path", "Please provide a start path");
  RecoveryPlan plan;
  plan.start_label = std::string(start_text);
  plan.start_path = start_path_from_text(start_text);
  if (!names_directory(plan.start_path)) return refuse("Invalid path", "Start path must be an existing directory");

  plan.source = request.source;
  plan.cleartext = std::string(trim(request.cleartext));
  plan.encrypted = std::string(trim(request.encrypted));
  switch (request.source) {
    case KeystreamSource::pair:
      if (plan.cleartext.empty() || plan.encrypted.empty())
        return refuse("Missing files", "Please provide both a cleartext file and its matching encrypted file.");
      if (!names_regular_file(plan.cleartext)) return refuse("Invalid cleartext file", "File not found:\n" + plan.cleartext);
      if (!names_regular_file(plan.encrypted)) return refuse("Invalid encrypted file", "File not found:\n" + plan.encrypted);
      break;
    case KeystreamSource::saved:
      plan.keystream_label = std::string(trim(request.keystream_file));
      if (!names_regular_file(plan.keystream_label))
        return refuse("Invalid keystream file", "File not found:\n" + plan.keystream_label);
      try {
        plan.saved = load_keystream_file(path_from_utf8(plan.keystream_label));
      } catch (const KeystreamFileError& error) {
        return refuse("Invalid keystream file", error.what());
      }
      break;
    case KeystreamSource::builtin:
      plan.catalogue = request.catalogue;
      if (!request.windows_root.empty()) {
        const std::string root_text(trim(request.windows_root));
        plan.windows_root = start_path_from_text(root_text);
        if (root_text.empty() || !names_directory(plan.windows_root))
          return refuse("Invalid Windows root", "Windows root must be an existing directory:\n" + root_text);
      }
      break;
  }
  RecoveryCheck check;
  check.plan = std::move(plan);
  return check;
}

std::string summary_line(const WalkSummary& summary) {
  return concat("Summary: ", std::to_string(summary.fully_decrypted), " fully decrypted, ",
                std::to_string(summary.partially_decrypted), " partially decrypted, ",
                std::to_string(summary.copied_as_cleartext), " copied as already cleartext, ",
                std::to_string(summary.failed), " failed.");
}

RecoveryOutcome run_recovery(const RecoveryPlan& plan, const LogCallback& log_callback,
                             const RecoveryProgressCallback& progress, CancelToken cancel) {
  const detail::LogForwarder log_msg(log_callback);
  RecoveryOutcome outcome;
  log_msg(concat("Starting decryption at: ", plan.start_label));

  KeystreamResult result;
  switch (plan.source) {
    case KeystreamSource::pair:
      log_msg(concat("Trying to derive keystream from custom pair:\n  cleartext: ", plan.cleartext,
                     "\n  encrypted: ", plan.encrypted));
      result = derive_keystream_from_files(path_from_utf8(plan.cleartext), path_from_utf8(plan.encrypted), log_callback);
      outcome.keystream = KeystreamStatus::not_proved;
      break;
    case KeystreamSource::saved:
      log_msg(concat("Loaded keystream file: ", plan.keystream_label));
      if (plan.saved) {
        result.keystream = plan.saved->keystream;
        result.suffix = plan.saved->suffix;
      }
      outcome.keystream = KeystreamStatus::not_proved;
      break;
    case KeystreamSource::builtin:
      log_msg("Trying to derive keystream from known cleartexts...");
      result = search_catalogue(plan, log_msg, log_callback, outcome);
      if (outcome.keystream == KeystreamStatus::access_refused || outcome.keystream == KeystreamStatus::search_failed)
        return outcome;
      outcome.keystream = KeystreamStatus::not_found;
      break;
  }

  if (result.suffix && !result.suffix->empty()) log_msg(concat("Krel encrypted file with suffix: ", *result.suffix));
  if (!result.keystream || result.keystream->empty() || !result.suffix) {
    if (plan.source == KeystreamSource::builtin) {
      for (const std::string& line : not_found_report(plan.catalogue, plan.windows_root)) log_msg(line);
      log_msg("No keystream generated. Aborting.");
    } else {
      log_msg("No keystream generated from the provided cleartext/encrypted pair. Aborting.");
    }
    return outcome;
  }
  outcome.keystream = KeystreamStatus::obtained;

  if (cancel.cancelled()) {
    outcome.interrupted = true;
    log_msg("Interrupted before the walk: no file was handled.");
    log_msg(summary_line(outcome.summary));
    return outcome;
  }

  log_msg(concat("Keystream found (len=", std::to_string(result.keystream->size()), "). Walking path..."));
  WalkOptions walk;
  walk.suffix = *result.suffix;
  walk.cancel = cancel;
  if (progress) {
    RecoveryProgress state;
    state.total = count_encrypted_files(plan.start_path, walk.suffix);
    progress(state);
    walk.on_progress = [&progress, state](const WalkProgress& done) mutable {
      state.done = done;
      progress(state);
    };
  }
  outcome.summary = walk_and_decrypt(plan.start_path, *result.keystream, log_callback, walk);
  outcome.interrupted = outcome.summary.interrupted;
  if (outcome.interrupted) {
    log_msg(concat("Interrupted at ", path_to_utf8(outcome.summary.stopped_at),
                   ": its decrypted output was not written, and the files after it were not handled."));
  } else {
    log_msg(concat("Finished. Processed ", std::to_string(outcome.summary.processed), " files."));
  }
  log_msg(summary_line(outcome.summary));
  return outcome;
}

}  // namespace dadadev
