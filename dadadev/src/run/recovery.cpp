#include "dadadev/recovery.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "dadadev/derive.hpp"
#include "derive_internal.hpp"
#include "dadadev/keystream_merge.hpp"
#include "output_names.hpp"
#include "pair_prover.hpp"
#include "reference_search.hpp"
#include "tree_walker.hpp"
#include "inference_listing.hpp"
#include "picture_inference.hpp"
#include "listed_tree.hpp"
#include "run_listing.hpp"
#include "dadadev/path_text.hpp"
#include "dadadev/run_report.hpp"
#include "dadadev/byte_size.hpp"
#include "directory_listing.hpp"
#include "os_error.hpp"
#include "log_forwarder.hpp"
#include "text.hpp"

namespace dadadev {

namespace fs = std::filesystem;

namespace {

using detail::concat;

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

bool names_directory(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

// Why the file named `text` cannot be read: "File not found" when it is
// not there, else what it is ("... is a FIFO (named pipe), not a regular file").
std::string input_refusal(const std::string& text) {
  const std::string problem = input_file_problem(path_from_utf8(text));
  if (problem.empty()) return {};
  if (problem == "does not exist") return "File not found:\n" + text;
  return text + " " + problem;
}

RecoveryCheck refuse(std::string title, std::string text) {
  RecoveryCheck check;
  check.refusal = Refusal{std::move(title), std::move(text)};
  return check;
}

std::optional<RecoveryCheck> refuse_pair(const std::string& cleartext, const std::string& encrypted,
                                         bool accept_unproved) {
  if (cleartext.empty() || encrypted.empty())
    return refuse("Missing files", "Please provide both a cleartext file and its matching encrypted file.");
  if (std::string problem = input_refusal(cleartext); !problem.empty())
    return refuse("Invalid cleartext file", std::move(problem));
  if (std::string problem = input_refusal(encrypted); !problem.empty())
    return refuse("Invalid encrypted file", std::move(problem));
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path_from_utf8(cleartext), error);
  if (!accept_unproved && !error && size < detail::kShortestProof)
    return refuse("Pair too short",
                  concat("A pair shorter than two cycles of the keystream (", std::to_string(detail::kShortestProof),
                         " bytes) proves nothing: within one cycle any two files decrypt into each other.\n",
                         cleartext, " holds ", std::to_string(size), size == 1 ? " byte." : " bytes."));
  return std::nullopt;
}

// Loads a keystream file into `loaded`, or returns why it is refused.
std::optional<RecoveryCheck> refuse_saved(LabelledKeystream& loaded) {
  if (std::string problem = input_refusal(loaded.label); !problem.empty())
    return refuse("Invalid keystream file", std::move(problem));
  try {
    loaded.keystream = load_keystream_file(path_from_utf8(loaded.label));
  } catch (const KeystreamFileError& error) {
    return refuse("Invalid keystream file", error.what());
  }
  return std::nullopt;
}

// Checks one source as typed and adds it to the plan in the plan's form, or
// returns why it is refused.
std::optional<RecoveryCheck> plan_source(const SourceRequest& given, RecoveryPlan& plan) {
  return std::visit(
      Overloaded{
          [&plan](const KnownPair& pair) -> std::optional<RecoveryCheck> {
            KnownPair trimmed{std::string(trim(pair.cleartext)), std::string(trim(pair.encrypted))};
            if (std::optional<RecoveryCheck> refused =
                    refuse_pair(trimmed.cleartext, trimmed.encrypted, plan.accept_unproved_pair))
              return refused;
            plan.sources.emplace_back(std::move(trimmed));
            return std::nullopt;
          },
          [&plan](const KeystreamFileSource& file) -> std::optional<RecoveryCheck> {
            LabelledKeystream loaded{std::string(trim(file.file)), {}};
            if (std::optional<RecoveryCheck> refused = refuse_saved(loaded)) return refused;
            plan.sources.emplace_back(std::move(loaded));
            return std::nullopt;
          },
          [&plan](const CatalogueSource& search) -> std::optional<RecoveryCheck> {
            RecoveryPlan::CatalogueSearch planned{search.catalogue, {}};
            if (!search.windows_root.empty()) {
              const std::string root_text(trim(search.windows_root));
              planned.windows_root = start_path_from_text(root_text);
              if (root_text.empty() || !names_directory(planned.windows_root))
                return refuse("Invalid Windows root", "Windows root must be an existing directory:\n" + root_text);
            }
            plan.sources.emplace_back(std::move(planned));
            return std::nullopt;
          },
      },
      given);
}

// The start text as the check takes it: blanks typed around a folder are
// dropped, unless the name as given is a folder's (a name may begin or end
// with a blank).
std::string_view start_text_of(std::string_view typed) {
  const bool exact = !trim(typed).empty() && names_directory(normal_path_from_text(typed));
  return exact ? typed : trim(typed);
}

// Whether one folder holds the other (or is it), by their canonical paths.
bool overlaps(const fs::path& a, const fs::path& b) {
  std::error_code error;
  const fs::path x = fs::weakly_canonical(a, error);
  if (error) return true;
  const fs::path y = fs::weakly_canonical(b, error);
  if (error) return true;
  // Names compared as the file system compares them (letter case aside on
  // Windows).
  const auto within = [](const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end() && !o->empty(); ++o, ++i)
      if (i == inner.end() || detail::name_key(i->native()) != detail::name_key(o->native())) return false;
    return true;
  };
  return within(x, y) || within(y, x);
}

// Whether a pair of `size` bytes would prove more than `keystream` holds.
bool extends(const Keystream& keystream, std::uint64_t size) {
  for (std::uint64_t begin = 0, chunk = 0; begin < size; begin += CHUNK_SIZE, ++chunk) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - begin, KEYSTREAM_PERIOD));
    const std::size_t held = chunk < keystream.size() ? cycle_bytes_held(keystream[chunk].size()) : 0;
    if (held < wanted) return true;
  }
  return false;
}

// The chunks whose block `after` holds more of than `before`, as text.
std::string added_chunks(const Keystream& before, const Keystream& after) {
  std::vector<std::size_t> added;
  for (std::size_t chunk = 0; chunk < after.size(); ++chunk) {
    const std::size_t was = chunk < before.size() ? cycle_bytes_held(before[chunk].size()) : 0;
    if (cycle_bytes_held(after[chunk].size()) > was) added.push_back(chunk);
  }
  if (added.empty()) return "nothing";
  return concat(added.size() == 1 ? "chunk " : "chunks ", detail::runs_text(added));
}

// Tells the front end that the run begins `stage`.
void report_stage(const RecoveryProgressCallback& progress, RunStage stage) {
  if (!progress) return;
  RecoveryProgress report;
  report.stage = stage;
  progress(report);
}

// Pairs found in the reference folders, longest first, until the keystream
// covers the longest encrypted file; each proved one merged into `obtained`.
// Returns the size of the longest encrypted file, when the start folder was
// listed.
std::optional<std::uint64_t> search_references(const RecoveryPlan& plan, ObtainedKeystream& obtained,
                                               const detail::LogForwarder& log_msg, const LogCallback& log_callback,
                                               const RecoveryProgressCallback& progress, const CancelToken& cancel,
                                               detail::RunListing& listing) {
  // With no suffix known yet, the listing reads it off the names.
  const std::string suffix_text = plan.suffix.empty() ? obtained.keystream.suffix() : plan.suffix;
  const detail::NativeString suffix = suffix_text.empty() ? detail::NativeString() : detail::native_suffix(suffix_text);
  std::vector<fs::path> folders;
  std::string labels;
  for (const RecoveryPlan::ReferenceFolder& folder : plan.references) {
    folders.push_back(folder.path);
    labels += (labels.empty() ? "" : ", ") + escape_for_log(folder.label);
  }
  log_msg(concat("Searching the reference folders for known files: ", labels));
  report_stage(progress, RunStage::searching_references);
  detail::ReferenceListing hooks;
  if (progress)
    hooks.listed = [&progress](std::uint64_t listed) {
      RecoveryProgress report;
      report.stage = RunStage::searching_references;
      report.searching = ReferenceSearchProgress{listed};
      progress(report);
    };
  hooks.cancel = [&cancel] { return cancel.cancelled(); };
  const detail::ReferenceCandidates found =
      detail::find_reference_pairs(listing.get(suffix, detail::count_listed(hooks)), suffix, folders, log_msg, hooks);
  if (cancel.cancelled()) {
    obtained.interrupted = true;
    return std::nullopt;
  }
  if (found.suffix.empty()) {
    log_msg("Reference folders: no encrypted file below the start folder to look for.");
    return std::nullopt;
  }
  log_msg(concat("Found ", std::to_string(found.pairs.size()), found.pairs.size() == 1 ? " file" : " files",
                 " of the name and size of an encrypted file (", std::to_string(found.encrypted_files),
                 " encrypted files below the start folder)."));
  for (const detail::ReferencePair& pair : found.pairs) {
    if (!extends(obtained.keystream.blocks(), found.longest_encrypted)) {
      log_msg("The keystream covers the longest encrypted file: the search stops.");
      break;
    }
    if (!extends(obtained.keystream.blocks(), pair.size)) continue;
    if (cancel.cancelled()) {
      obtained.interrupted = true;
      break;
    }
    const std::string clear = path_to_log(pair.cleartext), encrypted = path_to_log(pair.encrypted);
    log_msg(concat("Trying to derive keystream from reference pair:\n  cleartext: ", clear, "\n  encrypted: ", encrypted));
    // One cycle a chunk is all a merged keystream keeps: a reference file of
    // gigabytes costs kilobytes.
    KeystreamResult derived = detail::derive_from_files(pair.cleartext, pair.encrypted, log_callback, false);
    if (!derived.keystream || derived.keystream->empty() || !derived.suffix) continue;
    const LabelledKeystream sources[] = {{"the keystream so far", obtained.keystream},
                                         {encrypted, std::move(derived).known({BlockSource::pair, encrypted})}};
    MergedSources merged = merge_sources(sources);
    for (const std::string& note : merged.notes) log_msg(note);
    log_msg(concat("  Added ", added_chunks(obtained.keystream.blocks(), merged.keystream.blocks()), "."));
    obtained.keystream = std::move(merged.keystream);
  }
  return found.longest_encrypted;
}

// A "Warning: " line when the outputs may not fit where they go. Copies of
// files judged not encrypted come on top, unknown before the walk.
void warn_of_free_space(const RecoveryPlan& plan, std::uint64_t needed, const detail::LogForwarder& log_msg) {
  const fs::path& where = plan.output_folder.empty() ? plan.start_path : plan.output_folder;
  std::optional<std::uint64_t> available;
  if (plan.free_space) {
    available = plan.free_space(where);
  } else {
    std::error_code error;
    const fs::space_info space = fs::space(where, error);
    if (!error) available = space.available;
  }
  if (!available || *available >= needed) return;
  log_msg(concat("Warning: the outputs need ", human_bytes(static_cast<double>(needed)), " but only ",
                 human_bytes(static_cast<double>(*available)), " is free on the volume of ",
                 escape_for_log(plan.output_label.empty() ? plan.start_label : plan.output_label),
                 ": files that do not fit will fail."));
}

// Whether a derivation or a search proved a keystream.
bool proves(const KeystreamResult& result) {
  return result.keystream && !result.keystream->empty() && result.suffix;
}

// What the sources gave, each read as alone, in their order.
struct GatheredKeystreams {
  std::vector<LabelledKeystream> keystreams;  ///< of the sources that gave one
  /// The built-in search failed (access_refused or search_failed): the run
  /// ends with it.
  std::optional<KeystreamStatus> failure;
  std::optional<Error> error;
};

std::optional<LabelledKeystream> pair_keystream(const KnownPair& pair, const RecoveryPlan& plan,
                                                const detail::LogForwarder& log_msg, const LogCallback& log_callback,
                                                const RecoveryProgressCallback& progress) {
  const std::string encrypted = escape_for_log(pair.encrypted);
  log_msg(concat("Trying to derive keystream from custom pair:\n  cleartext: ", escape_for_log(pair.cleartext),
                 "\n  encrypted: ", encrypted));
  report_stage(progress, RunStage::deriving_pairs);
  KeystreamResult derived = derive_keystream_from_files(path_from_utf8(pair.cleartext), path_from_utf8(pair.encrypted),
                                                        log_callback, plan.accept_unproved_pair);
  if (!proves(derived)) return std::nullopt;
  return LabelledKeystream{encrypted, std::move(derived).known({BlockSource::pair, encrypted})};
}

std::optional<LabelledKeystream> loaded_keystream(const LabelledKeystream& loaded,
                                                  const detail::LogForwarder& log_msg) {
  const std::string label = escape_for_log(loaded.label);
  log_msg(concat("Loaded keystream file: ", label));
  if (loaded.keystream.block_count() == 0) return std::nullopt;
  return LabelledKeystream{label, loaded.keystream};
}

// The built-in search, with what it met; the note on entries this build
// carries no content for follows every search, and when nothing was proved
// the entries looked for.
std::optional<LabelledKeystream> catalogue_keystream(const RecoveryPlan::CatalogueSearch& search,
                                                     const detail::LogForwarder& log_msg,
                                                     const LogCallback& log_callback,
                                                     const RecoveryProgressCallback& progress,
                                                     GatheredKeystreams& gathered) {
  log_msg("Trying to derive keystream from known cleartexts...");
  report_stage(progress, RunStage::searching_catalogue);
  KeystreamResult result;
  try {
    result = get_keystream_and_suffix(search.catalogue, log_callback, search.windows_root);
  } catch (const std::system_error& error) {
    gathered.error = current_error();
    if (error.code() == std::errc::permission_denied) {
      gathered.failure = KeystreamStatus::access_refused;
      log_msg(concat("Permission error: ", escape_for_log(gathered.error->what())));
    } else {
      gathered.failure = KeystreamStatus::search_failed;
    }
  }
  if (const std::string note = missing_content_note(search.catalogue); !note.empty()) log_msg(note);
  if (gathered.failure) return std::nullopt;
  if (!proves(result)) {
    for (const std::string& line : not_found_report(search.catalogue, search.windows_root)) log_msg(line);
    return std::nullopt;
  }
  return LabelledKeystream{"the stock files", std::move(result).known({BlockSource::catalogue, {}})};
}

// Each source's keystream in order, with its own lines; a failed built-in
// search ends the gathering.
GatheredKeystreams gather_sources(const RecoveryPlan& plan, const detail::LogForwarder& log_msg,
                                  const LogCallback& log_callback, const RecoveryProgressCallback& progress) {
  GatheredKeystreams gathered;
  for (const RecoveryPlan::Source& source : plan.sources) {
    std::optional<LabelledKeystream> keystream = std::visit(
        Overloaded{
            [&](const KnownPair& pair) { return pair_keystream(pair, plan, log_msg, log_callback, progress); },
            [&](const LabelledKeystream& loaded) { return loaded_keystream(loaded, log_msg); },
            [&](const RecoveryPlan::CatalogueSearch& search) {
              return catalogue_keystream(search, log_msg, log_callback, progress, gathered);
            },
        },
        source);
    if (gathered.failure) break;
    if (keystream) gathered.keystreams.push_back(std::move(*keystream));
  }
  return gathered;
}

// The gathered keystreams as one: a lone source's as it is; several merged in
// the order given (see keystream_merge.hpp), with the merge's notes.
MergedSources merge_gathered(std::vector<LabelledKeystream> keystreams, bool several) {
  if (several) return merge_sources(keystreams);
  MergedSources lone;
  if (!keystreams.empty()) lone.keystream = std::move(keystreams.front().keystream);
  return lone;
}

// What the merged sources cover, against what the tree needs; the tree is
// counted for it unless the reference search listed it (`longest`).
void log_coverage(const RecoveryPlan& plan, const ObtainedKeystream& obtained, std::optional<std::uint64_t> longest,
                  const detail::LogForwarder& log_msg, const RecoveryProgressCallback& progress,
                  detail::RunListing& listing) {
  const std::string suffix = plan.suffix.empty() ? obtained.keystream.suffix() : plan.suffix;
  if (obtained.keystream.block_count() == 0 || suffix.empty()) return;
  if (!longest) {
    report_stage(progress, RunStage::counting);
    longest = detail::count_encrypted_files(listing.get(suffix), suffix).largest;
  }
  log_msg(coverage_summary(obtained.keystream.blocks(), *longest));
}

// Whether the run goes on when the sources proved no block: only on to
// inference, and the log says which.
bool goes_on_unproved(const RecoveryPlan& plan, bool several_sources, const detail::LogForwarder& log_msg) {
  if (!plan.infer) {
    log_msg(several_sources ? "No keystream generated: none of the sources proved a block. Aborting."
            : plan.first_source() == KeystreamSource::builtin
                ? "No keystream generated. Aborting."
                : "No keystream generated from the provided cleartext/encrypted pair. Aborting.");
    return false;
  }
  log_msg(several_sources ? "The keystream sources proved nothing: going on with inference alone."
                          : "The keystream source proved nothing: going on with inference alone.");
  return true;
}

// Photos: chunks past the first that the inference left, from the structure
// of the JPEG and PNG files reaching them. False when the token stopped it.
bool infer_chunks_from_pictures(ObtainedKeystream& obtained, const LogCallback& log_callback, const CancelToken& cancel,
                         const RecoveryProgressCallback& progress, detail::RunListing& listing) {
  if (obtained.keystream.suffix().empty() || !obtained.keystream.covers_chunk(0)) return true;
  detail::PictureInferenceOptions options;
  options.cancel = cancel;
  if (progress)
    options.on_progress = [&progress](const InferenceProgress& inferring) {
      RecoveryProgress state;
      state.stage = RunStage::inferring;
      state.inferring = inferring;
      progress(state);
    };
  const detail::PictureInferenceResult pictures =
      detail::infer_from_pictures(listing.get(obtained.keystream.suffix()), obtained.keystream, options, log_callback);
  if (pictures.interrupted) return false;
  if (pictures.keystream.empty()) return true;
  InferenceResult inferred;
  inferred.keystream = pictures.keystream;
  inferred.origins = pictures.origins;
  obtained.keystream = merge_inferred(obtained.keystream, inferred);
  return true;
}

// The inference pass over the start folder, for the chunks the proved
// blocks leave; its blocks merged under them. False when the token stopped it.
bool infer_missing_chunks(const RecoveryPlan& plan, ObtainedKeystream& obtained, const LogCallback& log_callback,
                          const RecoveryProgressCallback& progress, const CancelToken& cancel,
                          detail::RunListing& listing) {
  InferenceOptions options;
  options.suffix = obtained.keystream.suffix();
  options.proved = obtained.keystream.blocks();
  options.cancel = cancel;
  options.jobs = plan.jobs;
  report_stage(progress, RunStage::inferring);
  if (progress)
    options.on_progress = [&progress](const InferenceProgress& inferring) {
      RecoveryProgress state;
      state.stage = RunStage::inferring;
      state.inferring = inferring;
      progress(state);
    };
  const InferenceResult inferred = detail::infer_keystream(listing.get(obtained.keystream.suffix()), options, log_callback);
  if (inferred.interrupted) return false;
  obtained.keystream = merge_inferred(obtained.keystream, inferred);
  return infer_chunks_from_pictures(obtained, log_callback, cancel, progress, listing);
}

}  // namespace

RecoveryCheck check_recovery(const RecoveryRequest& request) {
  const std::string_view start_text = start_text_of(request.start);
  if (start_text.empty()) return refuse("Missing start path", "Please provide a start path");
  RecoveryPlan plan;
  plan.start_label = std::string(start_text);
  plan.start_path = normal_path_from_text(start_text);
  if (!names_directory(plan.start_path))
    return refuse("Invalid path", "Start path must be an existing directory:\n" + escape_for_log(plan.start_label));
  // A start folder that cannot be listed would leave the walk nothing to do.
  {
    std::error_code error;
    const fs::directory_iterator listing(plan.start_path, error);
    if (error)
      return refuse("Invalid path", concat("The start folder cannot be listed (", detail::error_text(error),
                                           "):\n", escape_for_log(plan.start_label)));
  }

  plan.infer = request.infer;
  plan.suffix = std::string(trim(request.suffix));
  if (request.sources.empty() && !request.infer && request.references.empty())
    return refuse("Missing keystream source", "Please choose where the keystream comes from.");
  if (!request.suffix.empty() && plan.suffix.empty())
    return refuse("Invalid suffix", "The suffix of the encrypted file names is blank.");
  if (plan.suffix.find_first_of("/\\") != std::string::npos || plan.suffix.find('\0') != std::string::npos)
    return refuse("Invalid suffix", "The suffix of the encrypted file names cannot hold a folder separator:\n" + plan.suffix);
  plan.accept_unproved_pair = request.accept_unproved_pair;
  for (const SourceRequest& source : request.sources)
    if (std::optional<RecoveryCheck> refused = plan_source(source, plan)) return *refused;
  for (const std::string& text : request.references) {
    RecoveryPlan::ReferenceFolder folder{std::string(trim(text)), {}};
    folder.path = start_path_from_text(folder.label);
    if (folder.label.empty() || !names_directory(folder.path))
      return refuse("Invalid reference folder", "Reference folder must be an existing directory:\n" + folder.label);
    // Outputs of a recovery below the start folder bear the names the
    // search looks for: they must never serve as known files.
    if (overlaps(folder.path, plan.start_path))
      return refuse("Invalid reference folder",
                    "A reference folder cannot hold the start folder or lie inside it:\n" + folder.label);
    plan.references.push_back(std::move(folder));
  }
  plan.output_label = std::string(trim(request.output));
  if (!plan.output_label.empty()) {
    plan.output_folder = start_path_from_text(plan.output_label);
    std::error_code error;
    // A link that leads nowhere would be followed to make the folder: never.
    if (fs::is_symlink(fs::symlink_status(plan.output_folder, error)) &&
        !fs::exists(fs::status(plan.output_folder, error)))
      return refuse("Invalid output folder", "The output folder is a link to nothing; a link is never followed to "
                                             "make a folder, so it is refused:\n" + escape_for_log(plan.output_label));
    const fs::file_status status = fs::status(plan.output_folder, error);
    if (fs::exists(status) && !fs::is_directory(status))
      return refuse("Invalid output folder", "The output folder is a file:\n" + plan.output_label);
    if (overlaps(plan.output_folder, plan.start_path))
      return refuse("Invalid output folder",
                    "The output folder cannot hold the start folder or lie inside it:\n" + plan.output_label);
  }
  plan.report_label = std::string(trim(request.report));
  if (!plan.report_label.empty()) {
    plan.report_path = start_path_from_text(plan.report_label);
    const fs::path parent = plan.report_path.parent_path();
    if (names_directory(plan.report_path) || (!parent.empty() && !names_directory(parent)))
      return refuse("Invalid report file",
                    "The report must be a file in an existing folder:\n" + plan.report_label);
    // A typo must never empty an encrypted file.
    const detail::NativeString name = plan.report_path.filename().native();
    if (detail::ends_with_suffix(name, detail::native_suffix(".krel")) ||
        (!plan.suffix.empty() && detail::ends_with_suffix(name, detail::native_suffix(plan.suffix))))
      return refuse("Invalid report file",
                    "The report cannot bear the name of an encrypted file:\n" + plan.report_label);
    if (const std::string reason = unsafe_target_reason(plan.report_path, write_guard(plan)); !reason.empty())
      return refuse("Invalid report file", concat("The report cannot be written to ", plan.report_label, ": ", reason));
  }
  plan.skip_existing = request.skip_existing;
  plan.jobs = request.jobs;
  RecoveryCheck check;
  check.plan = std::move(plan);
  return check;
}

KeystreamSource RecoveryPlan::first_source() const noexcept {
  if (sources.empty()) return KeystreamSource::none;
  if (std::holds_alternative<KnownPair>(sources.front())) return KeystreamSource::pair;
  if (std::holds_alternative<LabelledKeystream>(sources.front())) return KeystreamSource::saved;
  return KeystreamSource::builtin;
}

WriteGuard write_guard(const RecoveryPlan& plan) {
  WriteGuard guard;
  const auto add_input = [&guard](const std::string& text) {
    if (!text.empty()) guard.inputs.push_back(path_from_utf8(text));
  };
  guard.folders.push_back(plan.start_path);
  for (const RecoveryPlan::Source& source : plan.sources) {
    if (const auto* pair = std::get_if<KnownPair>(&source)) {
      add_input(pair->cleartext);
      add_input(pair->encrypted);
    } else if (const auto* loaded = std::get_if<LabelledKeystream>(&source)) {
      add_input(loaded->label);
    } else if (const auto* search = std::get_if<RecoveryPlan::CatalogueSearch>(&source)) {
      guard.folders.push_back(search->windows_root);
    }
  }
  guard.folders.push_back(plan.output_folder);
  for (const RecoveryPlan::ReferenceFolder& folder : plan.references) guard.folders.push_back(folder.path);
  std::erase_if(guard.folders, [](const fs::path& folder) { return folder.empty(); });
  if (!plan.suffix.empty()) guard.suffixes.push_back(plan.suffix);
  return guard;
}

WriteGuard write_guard(const RecoveryRequest& request) {
  // The request in the plan's form as far as the guard reads it; what the
  // check would refuse is guarded all the same.
  RecoveryPlan plan;
  if (const std::string_view start = start_text_of(request.start); !start.empty())
    plan.start_path = normal_path_from_text(start);
  for (const SourceRequest& source : request.sources) {
    if (const auto* pair = std::get_if<KnownPair>(&source)) {
      plan.sources.emplace_back(KnownPair{std::string(trim(pair->cleartext)), std::string(trim(pair->encrypted))});
    } else if (const auto* file = std::get_if<KeystreamFileSource>(&source)) {
      plan.sources.emplace_back(LabelledKeystream{std::string(trim(file->file)), {}});
    } else if (const auto* search = std::get_if<CatalogueSource>(&source)) {
      plan.sources.emplace_back(RecoveryPlan::CatalogueSearch{search->catalogue, start_path_from_text(search->windows_root)});
    }
  }
  if (!trim(request.output).empty()) plan.output_folder = start_path_from_text(request.output);
  for (const std::string& text : request.references)
    if (!trim(text).empty()) plan.references.push_back({std::string(trim(text)), start_path_from_text(text)});
  plan.suffix = std::string(trim(request.suffix));
  return write_guard(plan);
}

std::string summary_line(const WalkSummary& summary) {
  return concat("Summary: ", std::to_string(summary.fully_decrypted), " fully decrypted, ",
                std::to_string(summary.partially_decrypted), " partially decrypted, ",
                std::to_string(summary.copied_as_cleartext), " copied as already cleartext, ",
                summary.skipped != 0 ? concat(std::to_string(summary.skipped), " skipped, ") : std::string(),
                std::to_string(summary.failed),
                // "Processed N files" counts the files that got an output: the
                // failures, left out of it, are made plain here.
                summary.failed != 0 ? " failed, not counted as processed (see the \"Error processing\" lines)."
                                    : " failed.");
}

std::string_view stage_text(RunStage stage) noexcept {
  switch (stage) {
    case RunStage::starting: return "starting the run";
    case RunStage::deriving_pairs: return "deriving the keystream from the known pairs";
    case RunStage::searching_catalogue: return "searching for encrypted copies of the known cleartexts";
    case RunStage::searching_references: return "searching the reference folders for known files";
    case RunStage::inferring: return "inferring the keystream from the encrypted files";
    case RunStage::counting: return "counting the encrypted files";
    case RunStage::walking: return "walking the start path";
    case RunStage::finishing: return "reporting the result";
  }
  return "starting the run";
}

// The tree is listed once, by the first step that needs it: `listing` keeps
// it for the steps after.
static ObtainedKeystream obtain_keystream(const RecoveryPlan& plan, const LogCallback& log_callback,
                                          const RecoveryProgressCallback& progress, CancelToken cancel,
                                          detail::RunListing& listing) {
  const detail::LogForwarder log_msg(log_callback);
  ObtainedKeystream obtained;
  // What the run ends with when nothing is obtained: a pair or a file that
  // proved nothing, or nothing found.
  const KeystreamSource first = plan.first_source();
  obtained.status = first == KeystreamSource::pair || first == KeystreamSource::saved ? KeystreamStatus::not_proved
                                                                                      : KeystreamStatus::not_found;

  GatheredKeystreams gathered = gather_sources(plan, log_msg, log_callback, progress);
  if (gathered.failure) {
    obtained.status = *gathered.failure;
    obtained.error = std::move(gathered.error);
    return obtained;
  }

  const bool several = plan.sources.size() > 1;
  MergedSources merged = merge_gathered(std::move(gathered.keystreams), several);
  for (const std::string& note : merged.notes) log_msg(note);
  obtained.keystream = std::move(merged.keystream);

  std::optional<std::uint64_t> longest;  // of the encrypted files, once the reference search listed them
  if (!plan.references.empty()) {
    if (cancel.cancelled()) {
      obtained.interrupted = true;
      return obtained;
    }
    longest = search_references(plan, obtained, log_msg, log_callback, progress, cancel, listing);
    if (obtained.interrupted) return obtained;
  }
  const bool more = several || !plan.references.empty();
  if (more) log_coverage(plan, obtained, longest, log_msg, progress, listing);
  if (!obtained.keystream.has_keystream() && (first != KeystreamSource::none || more) &&
      !goes_on_unproved(plan, more, log_msg))
    return obtained;
  if (!plan.suffix.empty()) obtained.keystream.set_suffix(plan.suffix);

  if (plan.infer) {
    if (cancel.cancelled() || !infer_missing_chunks(plan, obtained, log_callback, progress, cancel, listing)) {
      obtained.interrupted = true;
      return obtained;
    }
  }

  const std::string& suffix = obtained.keystream.suffix();
  if (!suffix.empty()) log_msg(concat("Krel encrypted file with suffix: ", suffix));
  if (!obtained.keystream.has_keystream() || suffix.empty()) {
    log_msg(first == KeystreamSource::none || plan.infer
                ? "No keystream generated: nothing could be proved or inferred. Aborting."
                : "No keystream generated. Aborting.");
    obtained.keystream = {};
    return obtained;
  }
  obtained.status = KeystreamStatus::obtained;
  return obtained;
}

ObtainedKeystream obtain_keystream(const RecoveryPlan& plan, const LogCallback& log_callback,
                                   const RecoveryProgressCallback& progress, CancelToken cancel) {
  detail::RunListing listing(plan.start_path);
  return obtain_keystream(plan, log_callback, progress, cancel, listing);
}

RecoveryOutcome run_recovery(const RecoveryPlan& plan, const LogCallback& log_callback,
                             const RecoveryProgressCallback& progress, CancelToken cancel) {
  detail::RunListing listing(plan.start_path);
  return run_recovery(plan, log_callback, progress, cancel, listing);
}

RecoveryOutcome detail::run_recovery(const RecoveryPlan& plan, const LogCallback& log_callback,
                                     const RecoveryProgressCallback& progress, CancelToken cancel,
                                     RunListing& listing) {
  const detail::LogForwarder log_msg(log_callback);
  RecoveryOutcome outcome;
  log_msg(concat("Starting decryption at: ", escape_for_log(plan.start_label)));

  const ObtainedKeystream obtained = obtain_keystream(plan, log_callback, progress, cancel, listing);
  outcome.keystream = obtained.status;
  outcome.error = obtained.error;
  if (!obtained.interrupted && !outcome.keystream_obtained()) return outcome;

  if (obtained.interrupted || cancel.cancelled()) {
    outcome.interrupted = true;
    log_msg("Interrupted before the walk: no file was handled.");
    log_msg(summary_line(outcome.summary));
    return outcome;
  }

  const Keystream& keystream = obtained.keystream.blocks();
  const KeystreamOrigins& origins = obtained.keystream.origins();
  if (obtained.keystream.any_inferred()) {
    log_msg("Keystream coverage (inferred chunks were worked out from the encrypted files, not proved):");
    for (const std::string& line : coverage_lines(origins)) log_msg(concat("  ", line));
  }
  log_msg(concat("Keystream found (len=", std::to_string(keystream.size()), "). Walking path..."));
  WalkOptions walk;
  walk.suffix = obtained.keystream.suffix();
  walk.cancel = cancel;
  walk.output_folder = plan.output_folder;
  walk.skip_existing = plan.skip_existing;
  walk.jobs = plan.jobs;
  walk.origins = origins;
  if (!plan.output_folder.empty()) {
    std::error_code error;
    fs::create_directories(plan.output_folder, error);
    if (error) {
      outcome.error.emplace(error_kind(error), concat(escape_for_log(plan.output_label), ": ", detail::error_text(error)),
                            plan.output_folder);
      outcome.outputs_refused = true;
      log_msg(concat("Could not make the output folder ", outcome.error->what(), ". Aborting."));
      return outcome;
    }
  }
  std::optional<RunReport> report;
  if (!plan.report_path.empty()) {
    try {
      WriteGuard guard = write_guard(plan);
      guard.suffixes.push_back(walk.suffix);
      report.emplace(plan.report_path, guard);
    } catch (const UnsafeTargetError& error) {
      outcome.error = error;
      outcome.outputs_refused = true;
      log_msg(concat("The report is refused: ", error.what(), ". Aborting."));
      return outcome;
    } catch (const std::system_error& error) {
      outcome.error = current_error();
      outcome.outputs_refused = true;
      log_msg(concat("Could not write the report ", escape_for_log(error.what()), ". Aborting."));
      return outcome;
    }
  }
  if (report || plan.on_file) {
    // A report that cannot be written (a full disk) stops, the recovery
    // does not.
    walk.on_file = [&report, &log_msg, &outcome, &plan](const FileRecord& record) {
      if (plan.on_file) plan.on_file(record);
      if (!report) return;
      try {
        report->add(record);
      } catch (const std::system_error& error) {
        log_msg(concat("  Could not write the report ", escape_for_log(error.what()), ": it stops here; the recovery goes on."));
        outcome.report_failed = true;
        report.reset();
      }
    };
  }
  report_stage(progress, RunStage::counting);
  RecoveryProgress state;
  state.stage = RunStage::walking;
  detail::TreeListing tree = listing.take(walk.suffix);
  state.total = detail::count_encrypted_files(tree, walk.suffix);
  warn_of_free_space(plan, state.total.bytes, log_msg);
  if (progress) {
    progress(state);
    walk.on_progress = [&progress, state](const WalkProgress& done) mutable {
      state.done = done;
      progress(state);
    };
  }
  outcome.walked = true;
  outcome.summary = detail::walk_and_decrypt(std::move(tree), keystream, log_callback, walk);
  outcome.interrupted = outcome.summary.interrupted;
  report_stage(progress, RunStage::finishing);
  if (outcome.interrupted) {
    log_msg(concat("Interrupted at ", path_to_log(outcome.summary.stopped_at),
                   ": its decrypted output was not written, and the files after it were not handled."));
  } else {
    log_msg(concat("Finished. Processed ", std::to_string(outcome.summary.processed), " files."));
  }
  log_msg(summary_line(outcome.summary));
  if (report) {
    try {
      report->finish(outcome.summary);
    } catch (const UnsafeTargetError& error) {
      log_msg(concat("The report was not given its name: ", error.what(), "."));
      outcome.report_failed = true;
    } catch (const std::system_error& error) {
      log_msg(concat("Could not write the report ", escape_for_log(error.what()), "."));
      outcome.report_failed = true;
    }
  }
  return outcome;
}

}  // namespace dadadev
