#include "source_options.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "dadadev/catalogue.hpp"
#include "dadadev/path_text.hpp"

namespace dadadev::cli {

namespace {

// More threads than this only wait on the disk.
constexpr unsigned kMaxJobs = 256;

}  // namespace

std::function<std::string()> add_source_options(CLI::App& command, SourceOptions& options) {
  CLI::Option* pair =
      command
          .add_option("--pair", options.pair_files,
                      "Derive the keystream from two files: a known cleartext and its encrypted copy, in that order.\n"
                      "Repeatable: each pair proves the chunks its file reaches")
          ->expected(2)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->allow_extra_args(false)
          ->type_name("FILE");
  CLI::Option* keystream =
      command
          .add_option("--keystream", options.keystream_files,
                      "Use a keystream saved by 'dadadev derive --save' or 'dadadev keystream --save'. Repeatable")
          ->type_name("FILE");
  CLI::Option* reference =
      command
          .add_option("--reference", options.references,
                      "Search DIR (a backup, a clean copy of the machine) for known files: each file named as an\n"
                      "encrypted one without the suffix and of its size is tried as a pair, longest first, until\n"
                      "the keystream covers the longest encrypted file. Only reads DIR. Repeatable")
          ->type_name("DIR");
  CLI::Option* builtin = command.add_flag(
      "--builtin", options.builtin,
      "Find the keystream from the encrypted copies of stock Windows files this build carries (see 'dadadev "
      "catalogue'), at their places below C:\\ or below --windows-root");
  CLI::Option* windows_root =
      command
          .add_option("--windows-root", options.windows_root,
                      "The folder that stands for C:\\ of the infected machine (a mounted copy of its system "
                      "drive, e.g. /mnt/c or E:\\); default: C:\\ itself, on Windows only")
          ->type_name("DIR");
  CLI::Option* infer = command.add_flag(
      "--infer", options.infer,
      "Infer the keystream from the encrypted files below START themselves (runs of zero bytes in programs,\n"
      "libraries, databases; the leading bytes of typed files; checksums of ZIP, PNG and gzip files). Alone,\n"
      "or with another source: then it fills only the chunks that source does not cover. Inferred chunks\n"
      "are accepted only on strong evidence and marked as inferred in the log and in saved keystreams.");
  command.add_flag(
      "--accept-unproved-pair", options.accept_unproved_pair,
      "Use a --pair even where it proves nothing: a pair shorter than two cycles of the keystream\n"
      "(1024 bytes), which any two files pass, or the short last chunk of a longer pair. Such a chunk is\n"
      "marked as not proved in the log, the report and saved keystreams. Without it such a pair is\n"
      "refused and such a last chunk left out");
  command
      .add_option("--suffix", options.suffix,
                  "The ending Krel appended to the encrypted names (e.g. .x7.Krel); default: the source's, or\n"
                  "with --infer alone the ending the names below START share")
      ->type_name("SUFFIX");
  command
      .add_option("--jobs", options.jobs,
                  "Files read at once, 1 to 256, by the walk and by --infer (default: from the cores, " +
                      std::to_string(default_walk_jobs()) +
                      " here);\n"
                      "1 reads one after the other. The log, the outputs and the report are the same whatever N")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            unsigned number = 0;
            const char* end = value.data() + value.size();
            const auto [stop, error] = std::from_chars(value.data(), end, number);
            if (error == std::errc() && stop == end && number >= 1 && number <= kMaxJobs) return {};
            return "must be a whole number from 1 to " + std::to_string(kMaxJobs) + ", not " + escape_for_log(value);
          },
          "", "whole number"))
      ->type_name("N");
  windows_root->needs(builtin);
  return [pair, keystream, reference, builtin, infer, &options]() -> std::string {
    if (pair->count() == 0 && keystream->count() == 0 && reference->count() == 0 && builtin->count() == 0 &&
        infer->count() == 0)
      return "give one of --pair CLEARTEXT ENCRYPTED, --keystream FILE, --reference DIR and --builtin, or --infer "
             "(alone or with the others); --pair, --keystream and --reference may be given several times";
    if (options.pair_files.size() % 2 != 0) return "--pair takes two files: CLEARTEXT ENCRYPTED";
    return {};
  };
}

RecoveryRequest request_of(const std::string& start, const SourceOptions& options) {
  RecoveryRequest request;
  request.start = start;
  request.infer = options.infer;
  request.suffix = options.suffix;
  request.accept_unproved_pair = options.accept_unproved_pair;
  request.jobs = options.jobs;
  request.references = options.references;
  // The first source is the one the others must agree with: the stock
  // files, then the pairs in order, then the keystream files.
  if (options.builtin) request.sources.emplace_back(CatalogueSource{KNOW_CLEARTEXTS, options.windows_root});
  for (std::size_t i = 0; i + 1 < options.pair_files.size(); i += 2)
    request.sources.emplace_back(KnownPair{options.pair_files[i], options.pair_files[i + 1]});
  for (const std::string& file : options.keystream_files) request.sources.emplace_back(KeystreamFileSource{file});
  return request;
}

std::string host_problem([[maybe_unused]] const SourceOptions& options) {
#ifndef _WIN32
  // The catalogue's paths are Windows paths: here they only exist below a
  // mounted copy of the machine's system drive.
  if (options.builtin && trim(options.windows_root).empty())
    return "--builtin on this system needs --windows-root DIR: the folder that holds a copy of the infected "
           "machine's C: drive (for example /mnt/c)";
#endif
  return {};
}

std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

std::string refusal_line(const Refusal& refusal) {
  std::string line = refusal.title + ": " + one_line(refusal.text);
  if (refusal.title == "Pair too short") line += " Give --accept-unproved-pair to use it anyway, marked as not proved.";
  return line;
}

}  // namespace dadadev::cli
