// One recovery run as both programs drive it: the checks of the input, in
// the window's order, and every line of a run from each keystream source.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dadadev/catalogue.hpp"
#include "dadadev/derive.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/path_text.hpp"
#include "dadadev/recovery.hpp"
#include "dadadev/run_report.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::KeystreamStatus;
using testing_support::label;
using testing_support::MessageLog;
using testing_support::same_bytes;
using testing_support::TempDir;

const krelgen::KrelModel kModel(77);

Bytes encrypted(Bytes plain) {
  kModel.apply(plain, 0);
  return plain;
}

// An infected tree below `start`, a pair outside it that proves a two-block
// keystream, and that keystream saved to a file.
struct Scene {
  Scene() {
    pair_plain = krelgen::random_bytes(1, CHUNK_SIZE + 5000);
    cleartext = dir.write("backup/report.pdf", pair_plain);
    encrypted_copy = dir.write("start/report.pdf.Krel", encrypted(pair_plain));
    letter = krelgen::random_bytes(2, 30000);
    dir.write("start/docs/letter.doc.Krel", encrypted(letter));
    const dadadev::Keystream saved = kModel.keystream(2);
    dadadev::save_keystream_file(dir / "saved.keystream", saved, ".Krel", testing_support::origins_of(saved));
  }

  [[nodiscard]] dadadev::RecoveryRequest pair_request() const {
    dadadev::RecoveryRequest request;
    request.start = label(start());
    request.sources = {dadadev::KnownPair{label(cleartext), label(encrypted_copy)}};
    return request;
  }

  [[nodiscard]] fs::path start() const { return dir / "start"; }

  TempDir dir;
  Bytes pair_plain, letter;
  fs::path cleartext, encrypted_copy;
};

using Request = dadadev::RecoveryRequest;

// The request's first source (or last), of the kind the case gave it.
template <class Source>
Source& source_of(Request& request, bool last = false) {
  return std::get<Source>(last ? request.sources.back() : request.sources.front());
}

dadadev::KnownPair& first_pair(Request& request) { return source_of<dadadev::KnownPair>(request); }

dadadev::RecoveryPlan checked(const dadadev::RecoveryRequest& request) {
  const dadadev::RecoveryCheck check = dadadev::check_recovery(request);
  if (check.refusal) ADD_FAILURE() << "refused: " << check.refusal->title << ": " << check.refusal->text;
  return check.plan.value_or(dadadev::RecoveryPlan{});
}

// ---------------------------------------------------------------------------
// The checks: the first that fails, with its title and text.

struct CheckCase {
  const char* name;
  std::function<void(const Scene&, dadadev::RecoveryRequest&)> edit;
  const char* title;    // nullptr: accepted
  std::string text;     // {path}: the text of the field named in the box
  const char* path_of;  // of the first source: "cleartext", "encrypted", "keystream", "root"; of the last:
                        // "more_encrypted", "more_cleartext", "more_keystream"; "output", "report" or nullptr
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class RecoveryChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(RecoveryChecks, RefuseInTheWindowsOrder) {
  const CheckCase& c = GetParam();
  const Scene scene;
  dadadev::RecoveryRequest request = scene.pair_request();
  c.edit(scene, request);
  const dadadev::RecoveryCheck check = dadadev::check_recovery(request);
  if (c.title == nullptr) {
    EXPECT_FALSE(check.refusal) << check.refusal->title;
    EXPECT_TRUE(check.plan);
    return;
  }
  ASSERT_TRUE(check.refusal);
  EXPECT_FALSE(check.plan);
  EXPECT_EQ(check.refusal->title, c.title);
  std::string text = c.text;
  if (c.path_of != nullptr) {
    const std::string of(c.path_of);
    using dadadev::CatalogueSource, dadadev::KeystreamFileSource, dadadev::KnownPair;
    const std::string field = of == "cleartext"        ? source_of<KnownPair>(request).cleartext
                              : of == "encrypted"      ? source_of<KnownPair>(request).encrypted
                              : of == "keystream"      ? source_of<KeystreamFileSource>(request).file
                              : of == "more_encrypted" ? source_of<KnownPair>(request, true).encrypted
                              : of == "more_cleartext" ? source_of<KnownPair>(request, true).cleartext
                              : of == "more_keystream" ? source_of<KeystreamFileSource>(request, true).file
                              : of == "output"         ? request.output
                              : of == "report"         ? request.report
                              : of == "start"          ? request.start
                                                       : source_of<CatalogueSource>(request).windows_root;
    text.replace(text.find("{path}"), 6, std::string(dadadev::trim(field)));
  }
  EXPECT_EQ(check.refusal->text, text);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RecoveryChecks,
    ::testing::Values(
        // A pair shorter than two cycles is its own keystream whatever its
        // files: refused before anything is read (the window's box), unless
        // asked for.
        CheckCase{"PairOf300Bytes",
                  [](const Scene& s, Request& r) {
                    first_pair(r) = {label(s.dir.write("backup/todo.txt", krelgen::text_bytes(5, 300))),
                                     label(s.dir.write("start/todo.txt.Krel", krelgen::random_bytes(6, 300)))};
                  },
                  "Pair too short",
                  "A pair shorter than two cycles of the keystream (1024 bytes) proves nothing: within one cycle "
                  "any two files decrypt into each other.\n{path} holds 300 bytes.",
                  "cleartext"},
        CheckCase{"PairOfOneByte",
                  [](const Scene& s, Request& r) {
                    first_pair(r) = {label(s.dir.write("backup/a", Bytes{'a'})),
                                     label(s.dir.write("start/a.Krel", Bytes{'b'}))};
                  },
                  "Pair too short",
                  "A pair shorter than two cycles of the keystream (1024 bytes) proves nothing: within one cycle "
                  "any two files decrypt into each other.\n{path} holds 1 byte.",
                  "cleartext"},
        CheckCase{"FurtherPairOf1023Bytes",
                  [](const Scene& s, Request& r) {
                    const Bytes plain = krelgen::text_bytes(5, 1023);
                    r.sources.emplace_back(dadadev::KnownPair{label(s.dir.write("backup/todo.txt", plain)),
                                                              label(s.dir.write("start/todo.txt.Krel", encrypted(plain)))});
                  },
                  "Pair too short",
                  "A pair shorter than two cycles of the keystream (1024 bytes) proves nothing: within one cycle "
                  "any two files decrypt into each other.\n{path} holds 1023 bytes.",
                  "more_cleartext"},
        CheckCase{"PairOf1024Bytes",
                  [](const Scene& s, Request& r) {
                    const Bytes plain = krelgen::text_bytes(5, 1024);
                    first_pair(r) = {label(s.dir.write("backup/todo.txt", plain)),
                                     label(s.dir.write("start/todo.txt.Krel", encrypted(plain)))};
                  },
                  nullptr, "", nullptr},
        CheckCase{"ShortPairsAcceptedWhenAsked",
                  [](const Scene& s, Request& r) {
                    first_pair(r) = {label(s.dir.write("backup/a", Bytes{'a'})),
                                     label(s.dir.write("start/a.Krel", Bytes{'b'}))};
                    r.sources.emplace_back(dadadev::KnownPair{label(s.dir.write("backup/b", Bytes(700, 'x'))),
                                                              label(s.dir.write("start/b.Krel", Bytes(700, 'y')))});
                    r.accept_unproved_pair = true;
                  },
                  nullptr, "", nullptr},
        CheckCase{"BlankStart", [](const Scene&, Request& r) { r.start = " \t "; }, "Missing start path",
                  "Please provide a start path", nullptr},
        CheckCase{"BlankStartBeforeMissingFiles",
                  [](const Scene&, Request& r) {
                    r.start = "";
                    first_pair(r) = {"", ""};
                  },
                  "Missing start path", "Please provide a start path", nullptr},
        CheckCase{"MissingStart", [](const Scene& s, Request& r) { r.start = label(s.dir / "nowhere"); },
                  "Invalid path", "Start path must be an existing directory:\n{path}", "start"},
        CheckCase{"StartIsAFile", [](const Scene& s, Request& r) { r.start = label(s.cleartext); }, "Invalid path",
                  "Start path must be an existing directory:\n{path}", "start"},
        CheckCase{"BlankCleartext", [](const Scene&, Request& r) { first_pair(r).cleartext = "  "; }, "Missing files",
                  "Please provide both a cleartext file and its matching encrypted file.", nullptr},
        CheckCase{"BlankEncryptedBeforeMissingCleartext",
                  [](const Scene& s, Request& r) {
                    first_pair(r) = {label(s.dir / "none.txt"), ""};
                  },
                  "Missing files", "Please provide both a cleartext file and its matching encrypted file.", nullptr},
        CheckCase{"MissingCleartext", [](const Scene& s, Request& r) { first_pair(r).cleartext = " " + label(s.dir / "none") + " "; },
                  "Invalid cleartext file", "File not found:\n{path}", "cleartext"},
        CheckCase{"CleartextIsAFolder", [](const Scene& s, Request& r) { first_pair(r).cleartext = label(s.start()); },
                  "Invalid cleartext file", "{path} is a folder, not a file", "cleartext"},
        CheckCase{"MissingEncrypted", [](const Scene& s, Request& r) { first_pair(r).encrypted = label(s.dir / "none.Krel"); },
                  "Invalid encrypted file", "File not found:\n{path}", "encrypted"},
        CheckCase{"BuiltinIgnoresTheFileFields",
                  [](const Scene&, Request& r) {
                    // Whatever the window's pair fields hold, its request
                    // carries the chosen source alone.
                    r.sources = {dadadev::CatalogueSource{}};
                  },
                  nullptr, "", nullptr},
        CheckCase{"MissingKeystreamFile",
                  [](const Scene& s, Request& r) {
                    r.sources = {dadadev::KeystreamFileSource{label(s.dir / "none.keystream")}};
                  },
                  "Invalid keystream file", "File not found:\n{path}", "keystream"},
        CheckCase{"MissingWindowsRoot",
                  [](const Scene& s, Request& r) {
                    r.sources = {dadadev::CatalogueSource{{}, label(s.dir / "mnt-c")}};
                  },
                  "Invalid Windows root", "Windows root must be an existing directory:\n{path}", "root"},
        CheckCase{"FurtherSourcesThatExist",
                  [](const Scene& s, Request& r) {
                    r.sources.emplace_back(dadadev::KnownPair{label(s.cleartext), label(s.encrypted_copy)});
                    r.sources.emplace_back(dadadev::KeystreamFileSource{" " + label(s.dir / "saved.keystream")});
                  },
                  nullptr, "", nullptr},
        CheckCase{"AFurtherPairLikeTheFirst",
                  [](const Scene& s, Request& r) {
                    r.sources.emplace_back(dadadev::KnownPair{label(s.cleartext), label(s.encrypted_copy)});
                    r.sources.emplace_back(dadadev::KnownPair{label(s.cleartext), label(s.dir / "none.Krel")});
                  },
                  "Invalid encrypted file", "File not found:\n{path}", "more_encrypted"},
        CheckCase{"AFurtherBlankPair",
                  [](const Scene&, Request& r) { r.sources.emplace_back(dadadev::KnownPair{"", " "}); },
                  "Missing files", "Please provide both a cleartext file and its matching encrypted file.", nullptr},
        CheckCase{"AFurtherKeystreamFile",
                  [](const Scene& s, Request& r) {
                    r.sources.emplace_back(dadadev::KeystreamFileSource{label(s.dir / "none.keystream")});
                  },
                  "Invalid keystream file", "File not found:\n{path}", "more_keystream"},
        CheckCase{"SourcesInTheirOrderAKeystreamFileBeforeAPair",
                  [](const Scene& s, Request& r) {
                    r.sources.insert(r.sources.begin(), dadadev::KeystreamFileSource{label(s.dir / "none.keystream")});
                    r.sources.emplace_back(dadadev::KnownPair{"", " "});
                  },
                  "Invalid keystream file", "File not found:\n{path}", "keystream"},
        CheckCase{"AnOutputFolderYetToBeMadeAndAReport",
                  [](const Scene& s, Request& r) {
                    r.output = label(s.dir / "recovered" / "2024");
                    r.report = label(s.dir / "report.jsonl");
                  },
                  nullptr, "", nullptr},
        CheckCase{"OutputInsideTheStart",
                  [](const Scene& s, Request& r) { r.output = label(s.start() / "docs" / "out"); },
                  "Invalid output folder", "The output folder cannot hold the start folder or lie inside it:\n{path}",
                  "output"},
        CheckCase{"OutputHoldingTheStart", [](const Scene& s, Request& r) { r.output = label(s.dir.path()); },
                  "Invalid output folder", "The output folder cannot hold the start folder or lie inside it:\n{path}",
                  "output"},
        CheckCase{"OutputIsTheStart", [](const Scene& s, Request& r) { r.output = label(s.start()) + "/"; },
                  "Invalid output folder", "The output folder cannot hold the start folder or lie inside it:\n{path}",
                  "output"},
        CheckCase{"OutputIsAFile", [](const Scene& s, Request& r) { r.output = label(s.cleartext); },
                  "Invalid output folder", "The output folder is a file:\n{path}", "output"},
        CheckCase{"ReportInAMissingFolder",
                  [](const Scene& s, Request& r) { r.report = label(s.dir / "nowhere" / "report.jsonl"); },
                  "Invalid report file", "The report must be a file in an existing folder:\n{path}", "report"},
        CheckCase{"ReportIsAFolder", [](const Scene& s, Request& r) { r.report = label(s.start()); },
                  "Invalid report file", "The report must be a file in an existing folder:\n{path}", "report"},
        CheckCase{"ReportNamedAsAnEncryptedFile",
                  [](const Scene& s, Request& r) { r.report = label(s.start() / "report.pdf.KREL"); },
                  "Invalid report file", "The report cannot bear the name of an encrypted file:\n{path}", "report"},
        CheckCase{"ReportNamedWithTheGivenSuffix",
                  [](const Scene& s, Request& r) {
                    r.suffix = ".locked";
                    r.report = label(s.dir / "log.locked");
                  },
                  "Invalid report file", "The report cannot bear the name of an encrypted file:\n{path}", "report"},
        CheckCase{"MissingStartBeforeMissingWindowsRoot",
                  [](const Scene& s, Request& r) {
                    r.start = label(s.dir / "nowhere");
                    r.sources = {dadadev::CatalogueSource{{}, label(s.dir / "mnt-c")}};
                  },
                  "Invalid path", "Start path must be an existing directory:\n{path}", "start"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first source, or one more beside a pair: a damaged file is refused
// before anything runs, never merged in part.
class DamagedKeystreamFile : public ::testing::TestWithParam<bool> {};

TEST_P(DamagedKeystreamFile, IsRefusedWithTheLoadersReason) {
  const Scene scene;
  Bytes saved = krelgen::read_file(scene.dir / "saved.keystream");
  saved[saved.size() / 2] ^= 1;
  const fs::path damaged = scene.dir.write("damaged.keystream", saved);
  dadadev::RecoveryRequest request = scene.pair_request();
  if (GetParam()) {
    request.sources.emplace_back(dadadev::KeystreamFileSource{label(scene.dir / "saved.keystream")});
    request.sources.emplace_back(dadadev::KeystreamFileSource{label(damaged)});
  } else {
    request.sources = {dadadev::KeystreamFileSource{label(damaged)}};
  }
  const dadadev::RecoveryCheck check = dadadev::check_recovery(request);
  ASSERT_TRUE(check.refusal);
  EXPECT_EQ(check.refusal->title, "Invalid keystream file");
  std::string reason;
  try {
    (void)dadadev::load_keystream_file(damaged);
  } catch (const dadadev::KeystreamFileError& error) {
    reason = error.what();
  }
  EXPECT_EQ(check.refusal->text, reason);
  EXPECT_NE(reason.find("damaged"), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(RecoveryCheck, DamagedKeystreamFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BesideAPair" : "AsTheSource"; });

TEST(RecoveryCheck, TakesTheStartPathInItsNormalFormAndKeepsTheTextForTheLog) {
  const Scene scene;
  dadadev::RecoveryRequest request = scene.pair_request();
  request.start = "  " + label(scene.start()) + "/  ";
  first_pair(request).cleartext = " " + first_pair(request).cleartext;
  const dadadev::RecoveryPlan plan = checked(request);
  EXPECT_EQ(plan.start_label, label(scene.start()) + "/");
  EXPECT_EQ(plan.start_path, scene.start());
  ASSERT_EQ(plan.sources.size(), 1u);
  EXPECT_EQ(std::get<dadadev::KnownPair>(plan.sources.front()).cleartext, label(scene.cleartext));
}

// What a file written for the user must never replace is the same whether
// worked out from the request as typed (before anything is read) or from
// its plan.
TEST(RecoveryCheck, TheRequestsWriteGuardIsThePlans) {
  const Scene scene;
  const fs::path root = scene.dir / "mnt-c";
  fs::create_directories(root);
  dadadev::RecoveryRequest request = scene.pair_request();
  request.start = " " + label(scene.start()) + "/ ";
  first_pair(request).encrypted += "  ";
  request.sources.emplace_back(dadadev::KeystreamFileSource{" " + label(scene.dir / "saved.keystream")});
  request.sources.emplace_back(dadadev::CatalogueSource{{}, label(root) + " "});
  request.references = {" " + label(scene.dir / "backup")};
  request.output = label(scene.dir / "out") + " ";
  request.suffix = " .Krel";
  const dadadev::WriteGuard typed = dadadev::write_guard(request);
  const dadadev::WriteGuard planned = dadadev::write_guard(checked(request));
  EXPECT_EQ(typed.inputs, (std::vector<fs::path>{scene.cleartext, scene.encrypted_copy, scene.dir / "saved.keystream"}));
  EXPECT_EQ(typed.folders, (std::vector<fs::path>{scene.start(), root, scene.dir / "out", scene.dir / "backup"}));
  EXPECT_EQ(typed.suffixes, std::vector<std::string>{".Krel"});
  EXPECT_EQ(planned.inputs, typed.inputs);
  EXPECT_EQ(planned.folders, typed.folders);
  EXPECT_EQ(planned.suffixes, typed.suffixes);
}

// ---------------------------------------------------------------------------
// Runs: every line, in order, and the outcome.

TEST(RecoveryRun, FromAPairLogsEveryStepThenTheSummary) {
  const Scene scene;
  const dadadev::RecoveryPlan plan = checked(scene.pair_request());
  MessageLog log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(plan, log.callback());

  EXPECT_EQ(outcome.keystream, KeystreamStatus::obtained);
  EXPECT_FALSE(outcome.interrupted);
  EXPECT_EQ(outcome.summary.processed, 2u);
  EXPECT_EQ(outcome.summary.fully_decrypted, 2u);

  MessageLog derivation;
  (void)dadadev::derive_keystream_from_files(scene.cleartext, scene.encrypted_copy, derivation.callback());
  std::vector<std::string> expected = {
      "Starting decryption at: " + label(scene.start()),
      "Trying to derive keystream from custom pair:\n  cleartext: " + label(scene.cleartext) +
          "\n  encrypted: " + label(scene.encrypted_copy)};
  expected.insert(expected.end(), derivation.messages.begin(), derivation.messages.end());
  expected.push_back("Krel encrypted file with suffix: .Krel");
  expected.push_back("Keystream found (len=2). Walking path...");
  ASSERT_GT(log.messages.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(log.messages.begin(), log.messages.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  EXPECT_EQ(log.messages[log.messages.size() - 2], "Finished. Processed 2 files.");
  EXPECT_EQ(log.messages.back(),
            "Summary: 2 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.");
  EXPECT_EQ(std::count_if(log.messages.begin(), log.messages.end(),
                          [](const std::string& m) { return m.rfind("Found encrypted file: ", 0) == 0; }),
            2);
  EXPECT_TRUE(same_bytes(krelgen::read_file(scene.start() / "docs" / "letter.doc"), scene.letter));
}

TEST(RecoveryRun, FromASavedKeystreamSaysWhichFile) {
  const Scene scene;
  dadadev::RecoveryRequest request = scene.pair_request();
  request.sources = {dadadev::KeystreamFileSource{" " + label(scene.dir / "saved.keystream")}};
  const dadadev::RecoveryPlan plan = checked(request);
  MessageLog log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(plan, log.callback());
  EXPECT_EQ(outcome.keystream, KeystreamStatus::obtained);
  ASSERT_GE(log.messages.size(), 4u);
  EXPECT_EQ(log.messages[1], "Loaded keystream file: " + label(scene.dir / "saved.keystream"));
  EXPECT_EQ(log.messages[2], "Krel encrypted file with suffix: .Krel");
  EXPECT_EQ(log.messages[3], "Keystream found (len=2). Walking path...");
  EXPECT_EQ(outcome.summary.fully_decrypted, 2u);
}

// A pair proves a chunk only where it holds two cycles of it. The short last
// chunk of a pair is left out (a file reaching it is decrypted partially),
// or kept when asked, marked as not proved in the log and in the origins.
class RecoveryShortLastChunk : public ::testing::TestWithParam<bool> {};

TEST_P(RecoveryShortLastChunk, IsLeftOutOrKeptUnprovedAsAsked) {
  const bool accept = GetParam();
  const TempDir dir;
  const Bytes pair_plain = krelgen::random_bytes(1, CHUNK_SIZE + 300);
  const fs::path cleartext = dir.write("backup/report.pdf", pair_plain);
  const fs::path encrypted_copy = dir.write("start/report.pdf.Krel", encrypted(pair_plain));
  const Bytes letter = krelgen::random_bytes(2, CHUNK_SIZE + 100);
  dir.write("start/letter.doc.Krel", encrypted(letter));
  dadadev::RecoveryRequest request;
  request.start = label(dir / "start");
  request.sources = {dadadev::KnownPair{label(cleartext), label(encrypted_copy)}};
  request.accept_unproved_pair = accept;
  const dadadev::RecoveryPlan plan = checked(request);

  MessageLog log;
  const dadadev::ObtainedKeystream obtained = dadadev::obtain_keystream(plan, log.callback());
  ASSERT_EQ(obtained.status, KeystreamStatus::obtained);
  const dadadev::BlockOrigin by_pair{dadadev::BlockSource::pair, label(encrypted_copy)};
  if (accept) {
    EXPECT_EQ(obtained.keystream.origins(),
              (dadadev::KeystreamOrigins{by_pair, {dadadev::BlockSource::inferred,
                                                   "not proved: too short a part of the pair " + label(encrypted_copy)}}));
    EXPECT_EQ(dadadev::coverage_lines(obtained.keystream.origins()).back(),
              "Chunk 1: not proved (too short a part of the pair " + label(encrypted_copy) + ")");
  } else {
    EXPECT_EQ(obtained.keystream.origins(), dadadev::KeystreamOrigins{by_pair});
  }

  MessageLog run_log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(plan, run_log.callback());
  const std::string all = testing::PrintToString(run_log.messages);
  EXPECT_NE(all.find("holds 300 bytes of chunk 1"), std::string::npos) << all;
  if (accept) {
    // As asked: the whole file, its unproved chunk told in the log.
    EXPECT_EQ(outcome.summary.fully_decrypted, 2u);
    EXPECT_NE(all.find("Chunk 1: not proved"), std::string::npos) << all;
    EXPECT_TRUE(same_bytes(krelgen::read_file(dir / "start" / "letter.doc"), letter));
  } else {
    EXPECT_EQ(outcome.summary.partially_decrypted, 2u);
    EXPECT_FALSE(fs::exists(dir / "start" / "letter.doc"));
    const Bytes partial = krelgen::read_file(dir / "start" / "letter.doc.partial-decrypted");
    EXPECT_TRUE(same_bytes(dadadev::ByteView(partial).first(CHUNK_SIZE), dadadev::ByteView(letter).first(CHUNK_SIZE)));
  }
}

INSTANTIATE_TEST_SUITE_P(Asked, RecoveryShortLastChunk, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Kept" : "LeftOut"; });

TEST(RecoveryRun, APairThatProvesNothingEndsBeforeTheWalk) {
  const Scene scene;
  dadadev::RecoveryRequest request = scene.pair_request();
  first_pair(request).encrypted = label(scene.dir.write("other.bin.Krel", krelgen::random_bytes(9, 100)));
  MessageLog log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(checked(request), log.callback());
  EXPECT_EQ(outcome.keystream, KeystreamStatus::not_proved);
  ASSERT_FALSE(log.messages.empty());
  EXPECT_EQ(log.messages.back(), "No keystream generated from the provided cleartext/encrypted pair. Aborting.");
  for (const std::string& message : log.messages) EXPECT_NE(message.rfind("Krel encrypted file with suffix", 0), 0u);
  EXPECT_FALSE(fs::exists(scene.start() / "docs" / "letter.doc"));
}

// Several sources that prove nothing: the first one's kind says whether
// nothing was proved (a pair) or nothing found (the stock files).
struct UnprovedSourcesCase {
  const char* name;
  bool catalogue_first;
  KeystreamStatus status;
};

void PrintTo(const UnprovedSourcesCase& c, std::ostream* os) { *os << c.name; }

class UnprovedSources : public ::testing::TestWithParam<UnprovedSourcesCase> {};

TEST_P(UnprovedSources, EndWithTheFirstSourcesStatus) {
  const Scene scene;
  // Of another size than its cleartext: the pair proves nothing.
  const dadadev::KnownPair unproved{label(scene.cleartext),
                                    label(scene.dir.write("other.bin.Krel", krelgen::random_bytes(9, 100)))};
  dadadev::RecoveryRequest request = scene.pair_request();
  request.sources = {unproved, unproved};
  const dadadev::CatalogueSource nowhere{dadadev::KNOW_CLEARTEXTS, label(scene.dir.path())};
  if (GetParam().catalogue_first)
    request.sources.front() = nowhere;
  else
    request.sources.back() = nowhere;
  MessageLog log;
  const dadadev::ObtainedKeystream obtained = dadadev::obtain_keystream(checked(request), log.callback());
  EXPECT_EQ(obtained.status, GetParam().status);
  EXPECT_FALSE(obtained.error);
  EXPECT_TRUE(obtained.keystream.blocks().empty());
  ASSERT_FALSE(log.messages.empty());
  EXPECT_EQ(log.messages.back(), "No keystream generated: none of the sources proved a block. Aborting.");
  const auto position = [&log](const std::string& line) {
    return std::find(log.messages.begin(), log.messages.end(), line) - log.messages.begin();
  };
  const auto catalogue = position("Trying to derive keystream from known cleartexts...");
  const auto pair = position("Trying to derive keystream from custom pair:\n  cleartext: " + unproved.cleartext +
                             "\n  encrypted: " + unproved.encrypted);
  ASSERT_LT(catalogue, static_cast<std::ptrdiff_t>(log.messages.size()));
  ASSERT_LT(pair, static_cast<std::ptrdiff_t>(log.messages.size()));
  EXPECT_EQ(catalogue < pair, GetParam().catalogue_first) << "each source is read in its order";
}

INSTANTIATE_TEST_SUITE_P(RecoveryRun, UnprovedSources,
                         ::testing::Values(UnprovedSourcesCase{"StockFilesFirst", true, KeystreamStatus::not_found},
                                           UnprovedSourcesCase{"PairFirst", false, KeystreamStatus::not_proved}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecoveryRun, TheBuiltinSourceThatFindsNothingListsTheCatalogue) {
  const Scene scene;
  dadadev::RecoveryRequest request = scene.pair_request();
  // The Windows root holds no copy of any stock file.
  request.sources = {dadadev::CatalogueSource{dadadev::KNOW_CLEARTEXTS, label(scene.dir.path())}};
  MessageLog log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(checked(request), log.callback());
  EXPECT_EQ(outcome.keystream, KeystreamStatus::not_found);

  std::vector<std::string> expected = {"Starting decryption at: " + label(scene.start()),
                                       "Trying to derive keystream from known cleartexts..."};
  if (const std::string note = dadadev::missing_content_note(dadadev::KNOW_CLEARTEXTS); !note.empty())
    expected.push_back(note);
  for (const std::string& line : dadadev::not_found_report(dadadev::KNOW_CLEARTEXTS, scene.dir.path()))
    expected.push_back(line);
  expected.push_back("No keystream generated. Aborting.");
  EXPECT_EQ(log.messages, expected);
}

TEST(RecoveryRun, ABuiltinSearchThatFailsIsReportedWithItsFailure) {
  const Scene scene;
  // A file where a catalogue folder should be: the search cannot list it.
  scene.dir.write("root/ProgramData/Microsoft/User Account Pictures", testing_support::bytes_of("not a folder"));
  // The catalogue's first entry, with content, so that the search looks.
  static const std::uint8_t content[] = {1, 2, 3, 4};
  static const dadadev::KnownCleartext entries[] = {
      {"C:\\ProgramData\\Microsoft\\User Account Pictures\\user.png", 4, content}};
  static const dadadev::CatalogueVersion versions[] = {{"win11", entries}};
  dadadev::RecoveryRequest request = scene.pair_request();
  request.sources = {dadadev::CatalogueSource{versions, label(scene.dir / "root")}};
  MessageLog log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(checked(request), log.callback());
  EXPECT_EQ(outcome.keystream, KeystreamStatus::search_failed);
  ASSERT_TRUE(outcome.error);
  const std::string text = outcome.error->what();
  EXPECT_NE(text.find("User Account Pictures"), std::string::npos) << text;
  EXPECT_EQ(outcome.error->kind(), dadadev::ErrorKind::io) << "a file stands where a folder should";
  EXPECT_EQ(outcome.error->cause().rfind("std::", 0), 0u) << outcome.error->cause();
  EXPECT_EQ(log.messages, (std::vector<std::string>{"Starting decryption at: " + label(scene.start()),
                                                    "Trying to derive keystream from known cleartexts..."}));
}

// An output folder that cannot be made: nothing is walked, and the error
// names the folder and says what kind of failure it was.
TEST(RecoveryRun, AnOutputFolderThatCannotBeMadeIsTheOutcomesError) {
  const Scene scene;
  scene.dir.write("blocked", Bytes{1});  // a file where the output folder's parent should be
  dadadev::RecoveryRequest request = scene.pair_request();
  request.output = label(scene.dir / "blocked" / "out");
  dadadev::RecoveryPlan plan = checked(request);
  MessageLog log;
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(plan, log.callback());
  EXPECT_TRUE(outcome.outputs_refused);
  EXPECT_FALSE(outcome.walked);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind(), dadadev::ErrorKind::io);
  EXPECT_EQ(outcome.error->path(), plan.output_folder);
  EXPECT_EQ(log.messages.back(), "Could not make the output folder " + std::string(outcome.error->what()) + ". Aborting.");
}

TEST(RecoveryRun, CancelledBeforeTheWalkHandlesNothing) {
  const Scene scene;
  dadadev::CancelSource source;
  source.cancel();
  MessageLog log;
  const dadadev::RecoveryOutcome outcome =
      dadadev::run_recovery(checked(scene.pair_request()), log.callback(), {}, source.token());
  EXPECT_EQ(outcome.keystream, KeystreamStatus::obtained);
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_FALSE(outcome.walked);
  ASSERT_GE(log.messages.size(), 2u);
  EXPECT_EQ(log.messages[log.messages.size() - 2], "Interrupted before the walk: no file was handled.");
  EXPECT_EQ(log.messages.back(),
            "Summary: 0 fully decrypted, 0 partially decrypted, 0 copied as already cleartext, 0 failed.");
  EXPECT_FALSE(fs::exists(scene.start() / "report.pdf"));
  EXPECT_FALSE(fs::exists(scene.start() / "docs" / "letter.doc"));
}

TEST(RecoveryRun, CancelledDuringTheWalkSaysWhereAndGivesTheTotalsFirst) {
  const Scene scene;
  dadadev::CancelSource source;
  std::vector<dadadev::RecoveryProgress> reports;
  const dadadev::RecoveryProgressCallback progress = [&](const dadadev::RecoveryProgress& state) {
    reports.push_back(state);
    if (state.done.files_done == 1) source.cancel();
  };
  MessageLog log;
  const dadadev::RecoveryOutcome outcome =
      dadadev::run_recovery(checked(scene.pair_request()), log.callback(), progress, source.token());
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_EQ(outcome.summary.processed, 1u);
  EXPECT_TRUE(outcome.walked);
  const dadadev::WalkTotals totals = dadadev::count_encrypted_files(scene.start());
  using Stage = dadadev::RunStage;
  std::vector<Stage> stages;  // each step once, as it began
  const dadadev::RecoveryProgress* first_walk = nullptr;
  for (const dadadev::RecoveryProgress& report : reports) {
    if (stages.empty() || stages.back() != report.stage) stages.push_back(report.stage);
    if (report.stage != Stage::walking) continue;
    if (!first_walk) first_walk = &report;
    EXPECT_EQ(report.total.files, totals.files);
    EXPECT_EQ(report.total.bytes, totals.bytes);
  }
  EXPECT_EQ(stages, (std::vector{Stage::deriving_pairs, Stage::counting, Stage::walking, Stage::finishing}));
  ASSERT_NE(first_walk, nullptr);
  EXPECT_EQ(first_walk->done.files_done, 0u);
  ASSERT_GE(log.messages.size(), 2u);
  const std::string& stopped = log.messages[log.messages.size() - 2];
  EXPECT_EQ(stopped, "Interrupted at " + label(outcome.summary.stopped_at) +
                         ": its decrypted output was not written, and the files after it were not handled.");
  EXPECT_EQ(log.messages.back(), dadadev::summary_line(outcome.summary));
  for (const std::string& message : log.messages) EXPECT_NE(message.rfind("Finished.", 0), 0u);
}

// The per-file hook sees what a report file would hold, with or without one.
TEST(RecoveryRun, TheFileHookGetsEveryRecordOfTheReportInWalkOrder) {
  const Scene scene;
  dadadev::RecoveryRequest request = scene.pair_request();
  request.report = label(scene.dir / "report.jsonl");
  dadadev::RecoveryPlan plan = checked(request);
  std::string kept;
  plan.on_file = [&kept](const dadadev::FileRecord& record) { kept += dadadev::report_line(record) + "\n"; };
  const dadadev::RecoveryOutcome outcome = dadadev::run_recovery(plan, {});
  ASSERT_EQ(outcome.summary.processed, 2u);
  kept += dadadev::report_summary_line(outcome.summary) + "\n";
  const Bytes written = krelgen::read_file(scene.dir / "report.jsonl");
  EXPECT_EQ(kept, std::string(written.begin(), written.end()));

  // Without a report file the hook alone is told.
  for (const char* output : {"report.pdf", "docs/letter.doc"}) fs::remove(scene.start() / output);
  plan.report_path.clear();
  std::vector<fs::path> files;
  plan.on_file = [&files](const dadadev::FileRecord& record) { files.push_back(record.file); };
  (void)dadadev::run_recovery(plan, {});
  EXPECT_EQ(files, (std::vector<fs::path>{scene.encrypted_copy, scene.start() / "docs" / "letter.doc.Krel"}));
}

}  // namespace
