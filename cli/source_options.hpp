#pragma once
// The keystream sources that `recover` and `keystream` share.

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "dadadev/recovery.hpp"

namespace dadadev::cli {

struct SourceOptions {
  std::vector<std::string> pair_files;  ///< CLEARTEXT ENCRYPTED of each --pair, in turn
  std::vector<std::string> keystream_files;
  std::vector<std::string> references;
  bool builtin = false;
  std::string windows_root;
  bool infer = false;
  bool accept_unproved_pair = false;
  std::string suffix;
  unsigned jobs = 0;  ///< 0: the default
};

/// Adds --pair, --keystream and --reference (repeatable), --builtin, --windows-root,
/// --infer, --accept-unproved-pair, --suffix and --jobs. Returns what to call once parsed: it returns the
/// text of an error when no source was given or a --pair lacks a file, else
/// empty.
std::function<std::string()> add_source_options(CLI::App& command, SourceOptions& options);

/// The run the options describe, below `start`.
[[nodiscard]] RecoveryRequest request_of(const std::string& start, const SourceOptions& options);

/// Why this host cannot run the options, or empty: on a host other than
/// Windows the catalogue's Windows paths exist only below a --windows-root.
[[nodiscard]] std::string host_problem(const SourceOptions& options);

/// A refusal's text on one line (the desktop program shows it in a box).
[[nodiscard]] std::string one_line(std::string text);

/// "{title}: {text}" on one line, with the option that overrides it where
/// there is one.
[[nodiscard]] std::string refusal_line(const Refusal& refusal);

}  // namespace dadadev::cli
