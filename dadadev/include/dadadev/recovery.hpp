#pragma once
// One recovery run, as both programs drive it: the checks of the user's
// input, then the keystream from the chosen sources, the walk over the start
// folder and every line of the run's log. The front ends only present what
// this returns (boxes in the window, standard error and exit statuses on the
// command line).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dadadev/cancel.hpp"
#include "dadadev/catalogue.hpp"
#include "dadadev/error.hpp"
#include "dadadev/inference.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/keystream_merge.hpp"
#include "dadadev/known_keystream.hpp"
#include "dadadev/safe_file.hpp"
#include "dadadev/log.hpp"
#include "dadadev/walk.hpp"

namespace dadadev {

/// What kind of source a keystream source is.
enum class KeystreamSource {
  builtin,  ///< the encrypted copies of the catalogue's stock files
  pair,     ///< a known cleartext and its encrypted copy
  saved,    ///< a keystream file saved earlier
  none,     ///< no proved source: reference folders or inference alone
};

/// A known cleartext and its encrypted copy, as typed.
struct KnownPair {
  std::string cleartext;
  std::string encrypted;
};

/// A keystream file saved earlier, as typed.
struct KeystreamFileSource {
  std::string file;
};

/// The encrypted copies of the catalogue's stock files, searched for at
/// their places on the infected machine.
struct CatalogueSource {
  Catalogue catalogue;       ///< the front end passes KNOW_CLEARTEXTS
  std::string windows_root;  ///< the folder that stands for C:\; empty: C:\ itself
};

/// One proved keystream source of a run.
using SourceRequest = std::variant<KnownPair, KeystreamFileSource, CatalogueSource>;

/// A run as the user described it: texts as typed (UTF-8), untrimmed.
struct RecoveryRequest {
  std::string start;

  /// The proved sources, in the order given: each is read as alone, then
  /// they are merged chunk by chunk, the longest block of each; the first is
  /// the one the others must agree with, and a source that disagrees with
  /// what is merged before it is left out whole (see keystream_merge.hpp).
  /// Empty: the reference folders or inference alone.
  std::vector<SourceRequest> sources;

  /// Use every pair even where it proves nothing: a pair shorter than two
  /// cycles of the keystream (1024 bytes), or the short last chunk of a
  /// longer one. Such a block is marked not proved (source inferred).
  /// Without it such a pair is refused ("Pair too short") and such a last
  /// chunk left out.
  bool accept_unproved_pair = false;

  /// Also infer the keystream from the encrypted files below the start
  /// folder, for the chunks the proved sources do not cover.
  bool infer = false;
  /// The ending of the encrypted names, overriding the sources'; empty: the
  /// sources', or with inference alone the ending the names share.
  std::string suffix;

  /// Folders searched for known files (a backup, a clean copy of the
  /// machine), after the sources above: each file named as an encrypted one
  /// without the suffix, of its size, is tried as a pair, longest first,
  /// until the keystream covers the longest encrypted file.
  std::vector<std::string> references;

  /// Empty: each output beside its encrypted file. Else the folder (made
  /// when missing) below which every output goes, at the encrypted file's
  /// path relative to the start folder; the start folder is then only read.
  std::string output;
  /// Empty: none. Else the file that receives the per-file report, JSON
  /// Lines (docs/report-format.md), created or emptied when the walk starts.
  std::string report;
  /// Files whose complete output already exists are not decrypted again.
  bool skip_existing = false;
  /// Files read at once by the walk (WalkOptions::jobs) and the first pass
  /// of inference (InferenceOptions::jobs): 0 for the default,
  /// 1 for one after the other.
  unsigned jobs = 0;
};

/// Why a request cannot run: a box's title and its text.
struct Refusal {
  std::string title;
  std::string text;
};

/// A request that passed the checks, in the form the run uses.
struct RecoveryPlan {
  std::filesystem::path start_path;  ///< normal form of the trimmed start text
  std::string start_label;           ///< the trimmed start text, for the log
  struct CatalogueSearch {
    Catalogue catalogue;
    std::filesystem::path windows_root;  ///< empty: C:\ itself
  };
  /// A pair (its texts trimmed), a keystream file loaded by the check (its
  /// label trimmed), or the catalogue's search.
  using Source = std::variant<KnownPair, LabelledKeystream, CatalogueSearch>;
  std::vector<Source> sources;  ///< in the order given
  bool accept_unproved_pair = false;
  bool infer = false;
  std::string suffix;  ///< trimmed; empty: not overridden
  struct ReferenceFolder {
    std::string label;  ///< trimmed
    std::filesystem::path path;
  };
  std::vector<ReferenceFolder> references;
  std::string output_label;          ///< trimmed; empty: outputs beside the encrypted files
  std::filesystem::path output_folder;
  std::string report_label;  ///< trimmed; empty: no report
  std::filesystem::path report_path;
  bool skip_existing = false;
  unsigned jobs = 0;
  /// The bytes free where the outputs go; empty: the system's figure. A seam
  /// for tests and for front ends that know better.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  /// Told of every matching file the walk handled, in walk order, with or
  /// without a report file: a front end that keeps the report in memory.
  FileRecordCallback on_file;

  /// The kind of the first source, the one the others must agree with;
  /// none when there is no source but the reference folders or inference.
  [[nodiscard]] KeystreamSource first_source() const noexcept;
};

struct RecoveryCheck {
  std::optional<Refusal> refusal;    ///< the first check that failed
  std::optional<RecoveryPlan> plan;  ///< present exactly when nothing was refused
};

/// Checks in the window's order: start text blank ("Missing start path"),
/// start not a folder or not listable ("Invalid path"); no source at all
/// ("Missing keystream source"); a suffix given as text that is only blanks
/// or that holds a folder separator ("Invalid suffix"); then each source in
/// its order: for a pair, either file blank ("Missing files"), cleartext or
/// encrypted file not a regular file ("Invalid cleartext file", "Invalid
/// encrypted file"), a cleartext shorter than two cycles (1024 bytes) unless
/// accept_unproved_pair ("Pair too short"); for a keystream file, not a
/// regular file or not an intact keystream file ("Invalid keystream file");
/// for the catalogue with a Windows root, not a folder ("Invalid Windows
/// root"); then each reference folder: not a folder, or holding the start
/// folder or inside it ("Invalid reference folder"); then the output folder:
/// a file, or holding the start folder or inside it ("Invalid output
/// folder"); then the report: a folder, in a folder that does not exist, or
/// named with ".krel" or the suffix at its end, the name of an encrypted
/// file, or any target unsafe_target_reason refuses against write_guard()
/// ("Invalid report file"). A pair's file or a keystream file that is no
/// regular file is refused with what it is ("{path} is a FIFO (named pipe),
/// not a regular file"), a missing one as "File not found". A keystream file
/// is loaded here, so that a damaged file is refused before anything else
/// happens. Reads only.
[[nodiscard]] RecoveryCheck check_recovery(const RecoveryRequest& request);

/// What a file written for the user beside this run (its report, a saved
/// keystream, a saved log) must never replace: the pairs' files and the
/// keystream files, files below the start, Windows root, output and
/// reference folders, names ending with the run's suffix.
[[nodiscard]] WriteGuard write_guard(const RecoveryPlan& plan);

/// The same, from the request as typed (its texts taken as the check takes
/// them), so that a target can be checked before anything is read.
[[nodiscard]] WriteGuard write_guard(const RecoveryRequest& request);

/// How a run got on with its keystream.
enum class KeystreamStatus {
  obtained,
  not_proved,      ///< the pair proved nothing
  not_found,       ///< no encrypted copy of a stock file was proved
  access_refused,  ///< the built-in search was refused access
  search_failed,   ///< the built-in search failed otherwise
};

struct RecoveryOutcome {
  KeystreamStatus keystream = KeystreamStatus::not_found;
  /// What failed, when the status is access_refused or search_failed (the
  /// built-in search: what() is "{path}: {system's description}"), or when
  /// the outputs were refused.
  std::optional<Error> error;
  /// The output folder could not be made, or the report file not created:
  /// nothing was walked, and `error` says why ("{path}: {system's description}").
  bool outputs_refused = false;
  /// The report could not be written whole (a full disk); the log says so.
  bool report_failed = false;
  /// The walk's counts; all zero when there was no walk.
  WalkSummary summary;
  /// The token stopped the run before it was done: before the walk, or
  /// during it at summary.stopped_at.
  bool interrupted = false;
  /// The walk began: `summary` holds its counts, the report its records.
  bool walked = false;

  [[nodiscard]] bool keystream_obtained() const noexcept { return keystream == KeystreamStatus::obtained; }
};

/// The listing of the start and reference folders by the reference search.
struct ReferenceSearchProgress {
  std::uint64_t entries_listed = 0;
};

/// What a run is doing, in the order a run goes through its steps. A run
/// reports each step as it begins (RecoveryProgress::stage), so a front end
/// knows it without reading the log.
enum class RunStage : std::uint8_t {
  starting,             ///< before the first step
  deriving_pairs,       ///< the known pairs read, derived and proved
  searching_catalogue,  ///< encrypted copies of the stock files looked for
  searching_references, ///< the reference folders searched for known files
  inferring,            ///< the inference pass over the encrypted files
  counting,             ///< the encrypted files counted before the walk
  walking,              ///< the walk
  finishing,            ///< the summary and the report, after the walk
};

/// The step in a few words, lower case ("deriving the keystream from the
/// known pairs"), for a trace or a status line.
[[nodiscard]] std::string_view stage_text(RunStage stage) noexcept;

/// Progress of a run: each step as it begins, the reference search and the
/// inference pass while they go, then the walk.
struct RecoveryProgress {
  RunStage stage = RunStage::starting;
  WalkTotals total;
  WalkProgress done;
  std::optional<InferenceProgress> inferring;        ///< present during the inference pass
  std::optional<ReferenceSearchProgress> searching;  ///< present while the reference search lists the folders
};
using RecoveryProgressCallback = std::function<void(const RecoveryProgress&)>;

/// The keystream a plan's sources give, where each block came from and the
/// suffix the run uses.
struct ObtainedKeystream {
  KnownKeystream keystream;  ///< no block when none was obtained
  bool interrupted = false;  ///< the token stopped the reference search or the inference pass
  /// How the run got on: obtained, or why not (the first source's kind
  /// tells not proved from not found).
  KeystreamStatus status = KeystreamStatus::not_found;
  /// What failed, when the status is access_refused or search_failed (the
  /// built-in search: what() is "{path}: {system's description}").
  std::optional<Error> error;
};

/// The first half of a run: the keystream of each source in order, merged;
/// then the reference folders, the inference pass when asked for, and
/// "Krel encrypted file with suffix: ...". Logs each step, and why nothing
/// was obtained.
[[nodiscard]] ObtainedKeystream obtain_keystream(const RecoveryPlan& plan, const LogCallback& log_callback,
                                                 const RecoveryProgressCallback& progress = {},
                                                 CancelToken cancel = {});

/// Runs a checked plan and logs every line of it through `log_callback`:
/// "Starting decryption at: {start}", the keystream's source and its steps,
/// the suffix, which chunks were inferred (when any was), "Keystream found
/// (len={n}). Walking path...", a "Warning: " line when the outputs may not
/// fit in the free space where they go, the walk (each file into the report
/// when one is asked for), then
/// "Finished. Processed {count} files." and the summary line; or the reason
/// no keystream was obtained; or where the token stopped the run. With a
/// progress callback the tree is counted first, for the totals. Failures the
/// run does not describe in its outcome (a log callback that throws, memory
/// exhausted) reach the caller.
RecoveryOutcome run_recovery(const RecoveryPlan& plan, const LogCallback& log_callback,
                             const RecoveryProgressCallback& progress = {}, CancelToken cancel = {});

/// "Summary: {n} fully decrypted, {n} partially decrypted, {n} copied as
/// already cleartext, {n} failed."; with ", {n} skipped" before " failed"
/// when files were skipped.
[[nodiscard]] std::string summary_line(const WalkSummary& summary);

}  // namespace dadadev
