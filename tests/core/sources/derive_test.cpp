// Deriving and proving a keystream from a known pair, in memory and from files.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "dadadev/derive.hpp"
#include "dadadev/keystream.hpp"
#include "derive_internal.hpp"
#include "krel_model.hpp"
#include "log_forwarder.hpp"
#include "test_helpers.hpp"

namespace {

using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::Keystream;
using testing_support::label;
using testing_support::MessageLog;
using testing_support::same_keystream;
using testing_support::TempDir;
using Messages = std::vector<std::string>;

constexpr std::size_t C = CHUNK_SIZE;

// The messages, word for word as users see them.
std::string length_message(const std::string& enc) {
  return "Encrypted data length does not match known cleartext length for " + enc + ". Skipping...";
}
std::string identical_message(const std::string& enc, const std::string& clear) {
  return enc + " is byte-identical to " + clear +
         " -- it was never actually encrypted, so no keystream can be derived from this pair.";
}
std::string verifying_message(const std::string& enc, const std::string& clear) {
  return "Verifying keystream: decrypting " + enc + " and comparing against " + clear + "...";
}
std::string passed_message(const std::string& enc, const std::string& clear) {
  return "Verification PASSED: decrypting " + enc + " with the derived keystream reproduces " + clear +
         " exactly (SHA1 match).";
}
std::string mismatch_message(const std::string& enc, const std::string& clear) {
  return "Verification FAILED: decrypting " + enc + " with the derived keystream does NOT reproduce " + clear +
         " (SHA1 mismatch) -- discarding this keystream.";
}
std::string bytes_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }
std::string inconclusive_message(const std::string& enc, std::size_t size) {
  if (size <= 512)
    return "Verification INCONCLUSIVE: " + enc + " holds " + bytes_text(size) +
           ", no byte beyond the keystream's first cycle (512 bytes), so decrypting it with the derived keystream "
           "reproduces any cleartext; the keystream is not proved.";
  return "Verification INCONCLUSIVE: " + enc + " holds " + bytes_text(size) +
         ", fewer than two cycles of the keystream (1024 bytes), so some of its bytes are never checked; the "
         "keystream is not proved.";
}
std::string short_last_chunk_note(const std::string& enc, std::size_t size, std::size_t chunk) {
  return "Note: " + enc + " holds " + bytes_text(size) + " of chunk " + std::to_string(chunk) +
         ", fewer than two cycles of the keystream (1024 bytes): the block of chunk " + std::to_string(chunk) +
         " is not proved and is left out.";
}
std::string not_prefix_note(const std::string& enc_name, const std::string& clear_name) {
  return "Note: " + enc_name + " doesn't start with " + clear_name +
         ", so the suffix used to find other encrypted files couldn't be determined from the filenames -- "
         "defaulting to '.Krel'.";
}
std::string same_name_note(const std::string& enc_name, const std::string& clear_name) {
  return "Note: " + enc_name + " has the same name as " + clear_name +
         ", so the suffix used to find other encrypted files couldn't be determined from the filenames -- "
         "defaulting to '.Krel'.";
}

// A cleartext and its copy encrypted by the Krel model.
std::pair<Bytes, Bytes> model_pair(std::size_t size, std::uint64_t seed = 42) {
  Bytes plain = krelgen::text_bytes(seed, size);
  Bytes cipher = plain;
  krelgen::KrelModel(seed).apply(cipher, 0);
  return {std::move(plain), std::move(cipher)};
}

// --- one verdict per pair, whichever way the pair arrives ------------------

// passed_short_last: PASSED, and the last chunk, too short to prove its
// block, left out.
enum class Verdict { passed, passed_short_last, inconclusive, mismatch, length, identical };

struct PairCase {
  std::string name;
  std::function<std::pair<Bytes, Bytes>()> make;
  Verdict verdict;
};
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

Messages expected_messages(Verdict verdict, const std::string& enc, const std::string& clear, std::size_t size) {
  switch (verdict) {
    case Verdict::passed:
      return {verifying_message(enc, clear), passed_message(enc, clear)};
    case Verdict::passed_short_last:
      return {verifying_message(enc, clear), passed_message(enc, clear),
              short_last_chunk_note(enc, size % C, size / C)};
    case Verdict::inconclusive:
      return {verifying_message(enc, clear), inconclusive_message(enc, size)};
    case Verdict::mismatch:
      return {verifying_message(enc, clear), mismatch_message(enc, clear)};
    case Verdict::length:
      return {length_message(enc)};
    case Verdict::identical:
      return {identical_message(enc, clear)};
  }
  return {};
}

class DeriveVerdict : public ::testing::TestWithParam<PairCase> {
 protected:
  void SetUp() override { std::tie(plain_, cipher_) = GetParam().make(); }

  void check(const std::optional<Keystream>& keystream, const Messages& messages, const std::string& enc,
             const std::string& clear) const {
    const Verdict verdict = GetParam().verdict;
    EXPECT_EQ(messages, expected_messages(verdict, enc, clear, plain_.size()));
    if (verdict != Verdict::passed && verdict != Verdict::passed_short_last) {
      EXPECT_FALSE(keystream.has_value());
      return;
    }
    ASSERT_TRUE(keystream.has_value());
    Keystream expected = dadadev::recover_keystream_chunks(plain_, cipher_);
    if (verdict == Verdict::passed_short_last) expected.pop_back();
    EXPECT_TRUE(same_keystream(*keystream, expected));
    // Every chunk the pair holds at least two cycles of, and no other.
    EXPECT_EQ(keystream->size(), plain_.size() / C + (plain_.size() % C >= 1024 ? 1 : 0));
  }

  Bytes plain_, cipher_;
};

TEST_P(DeriveVerdict, FromFiles) {
  const TempDir dir;
  const auto clear = dir.write("report.doc", plain_);
  const auto enc = dir.write("report.doc.Krel", cipher_);
  MessageLog log;

  const dadadev::KeystreamResult result = dadadev::derive_keystream_from_files(clear, enc, log.callback());

  EXPECT_EQ(result.keystream.has_value(), result.suffix.has_value());
  check(result.keystream, log.messages, label(enc), label(clear));
  if (result.found()) {
    EXPECT_EQ(*result.suffix, ".Krel");
  }
}

TEST_P(DeriveVerdict, InMemory) {
  // Labels are only text here: the catalogue passes a Windows path and the
  // path of a copy it found.
  const std::string clear = R"(C:\ProgramData\Microsoft\User Account Pictures\user.png)";
  const std::string enc = "D:/copy of user.png.ID-9F3A.Krel";
  MessageLog log;
  const dadadev::LogCallback callback = log.callback();
  const dadadev::detail::LogForwarder log_msg(callback);

  const std::optional<Keystream> keystream = dadadev::detail::_derive_keystream(plain_, cipher_, clear, enc, log_msg);

  check(keystream, log.messages, enc, clear);
}

// `cipher` with one byte changed at `offset`: the pair's XOR then no longer
// repeats every 512 bytes within that chunk.
std::pair<Bytes, Bytes> model_pair_damaged_at(std::size_t size, std::size_t offset) {
  auto pair = model_pair(size);
  pair.second[offset] ^= 0x5A;
  return pair;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, DeriveVerdict,
    ::testing::Values(
        PairCase{"EmptyPairIsIdenticalNotALengthMismatch", [] { return std::pair<Bytes, Bytes>{}; }, Verdict::identical},
        PairCase{"EmptyAndOneByte", [] { return std::pair{Bytes{}, Bytes{1}}; }, Verdict::length},
        PairCase{"LengthsDifferByOneByte",
                 [] {
                   auto [plain, cipher] = model_pair(1000);
                   cipher.push_back(0);
                   return std::pair{plain, cipher};
                 },
                 Verdict::length},
        PairCase{"LongerCleartextAcrossChunks",
                 [] {
                   auto [plain, cipher] = model_pair(C + 10);
                   plain.push_back(0);
                   return std::pair{plain, cipher};
                 },
                 Verdict::length},
        PairCase{"SameContent",
                 [] {
                   const Bytes plain = krelgen::text_bytes(3, 1000);
                   return std::pair{plain, plain};
                 },
                 Verdict::identical},
        PairCase{"SameContentOverSeveralChunks",
                 [] {
                   const Bytes plain = krelgen::random_bytes(3, 2 * C + 5);
                   return std::pair{plain, plain};
                 },
                 Verdict::identical},
        // A pair of less than two cycles is its own keystream, whatever its
        // two files: decrypting it reproduces the cleartext, which proves
        // nothing.
        PairCase{"OneByte", [] { return std::pair{Bytes{'a'}, Bytes{'b'}}; }, Verdict::inconclusive},
        PairCase{"UnrelatedFilesOf300Bytes",
                 [] { return std::pair{krelgen::text_bytes(1, 300), krelgen::random_bytes(2, 300)}; },
                 Verdict::inconclusive},
        PairCase{"RandomXorOf511Bytes",
                 [] { return std::pair{krelgen::random_bytes(1, 511), krelgen::random_bytes(2, 511)}; },
                 Verdict::inconclusive},
        PairCase{"RandomXorOf512Bytes",
                 [] { return std::pair{krelgen::random_bytes(1, 512), krelgen::random_bytes(2, 512)}; },
                 Verdict::inconclusive},
        PairCase{"XorBreaksTheCycleAtByte512",
                 [] {
                   auto [plain, cipher] = model_pair(513);
                   cipher[512] ^= 1;
                   return std::pair{plain, cipher};
                 },
                 Verdict::mismatch},
        PairCase{"RandomXorOf1000Bytes",
                 [] { return std::pair{krelgen::random_bytes(1, 1000), krelgen::random_bytes(2, 1000)}; },
                 Verdict::mismatch},
        PairCase{"RandomXorOf1024Bytes",
                 [] { return std::pair{krelgen::random_bytes(1, 1024), krelgen::random_bytes(2, 1024)}; },
                 Verdict::mismatch},
        // Past one cycle a genuine pair passes the check, yet bytes of the
        // cycle stay unchecked until the second cycle is whole.
        PairCase{"Model513Bytes", [] { return model_pair(513); }, Verdict::inconclusive},
        PairCase{"Model1023Bytes", [] { return model_pair(1023); }, Verdict::inconclusive},
        PairCase{"Model1024Bytes", [] { return model_pair(1024); }, Verdict::passed},
        PairCase{"ModelOneChunk", [] { return model_pair(C); }, Verdict::passed},
        PairCase{"ModelOneChunkAndOneByte", [] { return model_pair(C + 1); }, Verdict::passed_short_last},
        PairCase{"ModelOneChunkAnd1023Bytes", [] { return model_pair(C + 1023); }, Verdict::passed_short_last},
        PairCase{"ModelOneChunkAnd1024Bytes", [] { return model_pair(C + 1024); }, Verdict::passed},
        // The short last chunk of an unrelated pair passes the digest but is
        // left out: only the first chunk is proved.
        PairCase{"RandomShortLastChunk",
                 [] {
                   auto [plain, cipher] = model_pair(C + 300);
                   const Bytes noise = krelgen::random_bytes(9, 300);
                   for (std::size_t k = 0; k < 300; ++k) cipher[C + k] ^= noise[k];
                   return std::pair{plain, cipher};
                 },
                 Verdict::passed_short_last},
        PairCase{"ModelTwoChunks", [] { return model_pair(2 * C); }, Verdict::passed},
        PairCase{"ModelTwoAndAHalfChunks", [] { return model_pair(2 * C + C / 2); }, Verdict::passed},
        // Only a wholly unchanged pair is "never encrypted", however the
        // chunks fall.
        PairCase{"LastChunkLeftUnencrypted",
                 [] {
                   auto [plain, cipher] = model_pair(2 * C);
                   std::copy(plain.begin() + C, plain.end(), cipher.begin() + C);
                   return std::pair{plain, cipher};
                 },
                 Verdict::passed},
        PairCase{"BrokenInTheFirstChunk", [] { return model_pair_damaged_at(2 * C + C / 2, 1000); },
                 Verdict::mismatch},
        PairCase{"BrokenInTheLastChunk", [] { return model_pair_damaged_at(2 * C + C / 2, 2 * C + C / 2 - 1); },
                 Verdict::mismatch},
        PairCase{"OnlyTheLastByteDiffers",
                 [] {
                   constexpr std::size_t size = 2 * C + C / 2;
                   const Bytes plain = krelgen::random_bytes(4, size);
                   Bytes cipher = plain;
                   cipher[size - 1] ^= 1;
                   return std::pair{plain, cipher};
                 },
                 Verdict::mismatch}),
    [](const auto& info) { return info.param.name; });

// --- a block the pair does not prove, kept when asked ------------------------

struct UnprovedCase {
  std::string name;
  std::size_t size;
  bool last_unproved;
};
void PrintTo(const UnprovedCase& c, std::ostream* os) { *os << c.name; }

class DeriveAcceptingUnproved : public ::testing::TestWithParam<UnprovedCase> {};

TEST_P(DeriveAcceptingUnproved, KeepsEveryBlockAndMarksTheLastOnlyWhenUnproved) {
  const UnprovedCase& c = GetParam();
  const TempDir dir;
  const auto [plain, cipher] = model_pair(c.size);
  const auto clear = dir.write("a.txt", plain);
  const auto enc = dir.write("a.txt.Krel", cipher);
  MessageLog log;

  const dadadev::KeystreamResult result = dadadev::derive_keystream_from_files(clear, enc, log.callback(), true);

  ASSERT_TRUE(result.found());
  EXPECT_TRUE(same_keystream(*result.keystream, dadadev::recover_keystream_chunks(plain, cipher)));
  EXPECT_EQ(result.last_block_unproved, c.last_unproved);
  // As a known keystream: every block the pair's, the last one marked not
  // proved exactly when the pair did not prove it.
  const dadadev::BlockOrigin by_pair{dadadev::BlockSource::pair, "a.txt.Krel"};
  const dadadev::KnownKeystream known = result.known(by_pair);
  ASSERT_GT(known.block_count(), 0u);
  EXPECT_TRUE(same_keystream(known.blocks(), *result.keystream));
  EXPECT_EQ(known.suffix(), ".Krel");
  const std::size_t last = known.block_count() - 1;
  for (std::size_t chunk = 0; chunk < last; ++chunk) EXPECT_EQ(known.origin(chunk), by_pair) << chunk;
  if (c.last_unproved) {
    EXPECT_EQ(known.origin(last), (dadadev::BlockOrigin{dadadev::BlockSource::inferred,
                                                        "not proved: too short a part of the pair a.txt.Krel"}));
    EXPECT_TRUE(dadadev::is_unproved_pair(known.origin(last)));
  } else {
    EXPECT_EQ(known.origin(last), by_pair);
  }
  const std::string e = label(enc), k = label(clear);
  Messages expected{verifying_message(e, k)};
  if (c.size < 1024) {
    expected.push_back(inconclusive_message(e, c.size));
    expected.push_back("Using the unproved keystream as asked: chunk 0 is marked as not proved.");
  } else {
    expected.push_back(passed_message(e, k));
    if (c.last_unproved) {
      std::string note = short_last_chunk_note(e, c.size % C, c.size / C);
      note.replace(note.find(" and is left out."), std::string::npos, "; it is kept as asked, marked as not proved.");
      expected.push_back(note);
    }
  }
  EXPECT_EQ(log.messages, expected);
  // Without asking, the same pair gives no unproved block.
  const dadadev::KeystreamResult strict = dadadev::derive_keystream_from_files(clear, enc, [](std::string_view) {});
  EXPECT_FALSE(strict.last_block_unproved);
  EXPECT_EQ(strict.keystream.has_value(), c.size >= 1024);
  if (strict.keystream) {
    EXPECT_EQ(strict.keystream->size(), result.keystream->size() - (c.last_unproved ? 1 : 0));
  }
}

TEST(DeriveKnownKeystream, NothingFoundGivesNoBlockAndNoSuffix) {
  dadadev::KeystreamResult suffix_only;
  suffix_only.suffix = ".Krel";
  for (const dadadev::KeystreamResult& result : {dadadev::KeystreamResult{}, suffix_only}) {
    const dadadev::KnownKeystream known = result.known({dadadev::BlockSource::pair, "a.txt.Krel"});
    EXPECT_EQ(known.block_count(), 0u);
    EXPECT_TRUE(known.suffix().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DeriveAcceptingUnproved,
                         ::testing::Values(UnprovedCase{"OneCycleOrLess", 300, true},
                                           UnprovedCase{"UnderTwoCycles", 1000, true},
                                           UnprovedCase{"TwoCycles", 1024, false},
                                           UnprovedCase{"ShortLastChunk", C + 300, true},
                                           UnprovedCase{"LastChunkOfTwoCycles", C + 1024, false}),
                         [](const auto& info) { return info.param.name; });

// --- the suffix from the two names ------------------------------------------

struct SuffixCase {
  std::string name;
  std::string clear_name, enc_name;
  std::string suffix;
  enum { none, not_prefix, same_name } note;
};
void PrintTo(const SuffixCase& c, std::ostream* os) { *os << c.name; }

class DeriveSuffix : public ::testing::TestWithParam<SuffixCase> {};

// The two files lie in different folders: only their names count.
TEST_P(DeriveSuffix, TakenFromTheFileNamesOnly) {
  const SuffixCase& c = GetParam();
  const TempDir dir;
  const auto [plain, cipher] = model_pair(3000);
  const auto clear = dir.write(std::filesystem::path("known") / c.clear_name, plain);
  const auto enc = dir.write(std::filesystem::path("infected") / c.enc_name, cipher);
  MessageLog log;

  const dadadev::KeystreamResult result = dadadev::derive_keystream_from_files(clear, enc, log.callback());

  ASSERT_TRUE(result.found());
  EXPECT_EQ(*result.suffix, c.suffix);
  Messages expected = {verifying_message(label(enc), label(clear)), passed_message(label(enc), label(clear))};
  if (c.note == SuffixCase::not_prefix) expected.push_back(not_prefix_note(c.enc_name, c.clear_name));
  if (c.note == SuffixCase::same_name) expected.push_back(same_name_note(c.enc_name, c.clear_name));
  EXPECT_EQ(log.messages, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DeriveSuffix,
    ::testing::Values(SuffixCase{"Plain", "user.png", "user.png.Krel", ".Krel", SuffixCase::none},
                      SuffixCase{"LowerCaseKept", "user.png", "user.png.krel", ".krel", SuffixCase::none},
                      SuffixCase{"LongerEnding", "report.docx", "report.docx.ID-8D2F.[help].Krel",
                                 ".ID-8D2F.[help].Krel", SuffixCase::none},
                      SuffixCase{"NeedNotEndInKrel", "user.png", "user.png.locked", ".locked", SuffixCase::none},
                      SuffixCase{"NoExtension", "README", "README.Krel", ".Krel", SuffixCase::none},
                      SuffixCase{"CaseDiffers", "User.png", "user.png.Krel", ".Krel", SuffixCase::not_prefix},
                      SuffixCase{"EncryptedNameShorter", "user.png", "user.pn", ".Krel", SuffixCase::not_prefix},
                      SuffixCase{"UnrelatedNames", "photo.jpg", "other.jpg.Krel", ".Krel", SuffixCase::not_prefix},
                      SuffixCase{"SameName", "user.png", "user.png", ".Krel", SuffixCase::same_name}),
    [](const auto& info) { return info.param.name; });

// --- files that cannot be read ------------------------------------------------

enum class Entry { file, missing, folder };

struct ReadFailureCase {
  std::string name;
  Entry clear, enc;
  bool cleartext_reported;  // else the encrypted file is
};
void PrintTo(const ReadFailureCase& c, std::ostream* os) { *os << c.name; }

class DeriveReadFailure : public ::testing::TestWithParam<ReadFailureCase> {};

TEST_P(DeriveReadFailure, LogsOneMessageAndFindsNothing) {
  const ReadFailureCase& c = GetParam();
  const TempDir dir;
  const auto [plain, cipher] = model_pair(2000);
  const auto make = [&](Entry entry, const std::string& name, const Bytes& content) {
    const auto path = dir / name;
    if (entry == Entry::file) dir.write(name, content);
    if (entry == Entry::folder) {
      std::filesystem::create_directories(path);
      dir.write(std::filesystem::path(name) / "inside.txt", content);
    }
    return path;
  };
  const auto clear = make(c.clear, "user.png", plain);
  const auto enc = make(c.enc, "user.png.Krel", cipher);
  MessageLog log;

  const dadadev::KeystreamResult result = dadadev::derive_keystream_from_files(clear, enc, log.callback());

  EXPECT_FALSE(result.keystream.has_value());
  EXPECT_FALSE(result.suffix.has_value());
  ASSERT_EQ(log.messages.size(), 1u) << ::testing::PrintToString(log.messages);
  const std::string prefix = c.cleartext_reported ? "Could not read cleartext file " + label(clear) + ": "
                                                  : "Could not read encrypted file " + label(enc) + ": ";
  const std::string& message = log.messages[0];
  ASSERT_EQ(message.substr(0, prefix.size()), prefix);
  const std::string error = message.substr(prefix.size());
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find('\n'), std::string::npos);
#ifndef _WIN32
  // The system's own description of what went wrong, or what stands there.
  const Entry failed = c.cleartext_reported ? c.clear : c.enc;
  EXPECT_EQ(error, failed == Entry::missing ? std::make_error_code(std::errc::no_such_file_or_directory).message()
                                            : "it is a folder, not a file");
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DeriveReadFailure,
    ::testing::Values(ReadFailureCase{"MissingCleartext", Entry::missing, Entry::file, true},
                      // Nothing is said about the encrypted file once the cleartext failed.
                      ReadFailureCase{"BothMissing", Entry::missing, Entry::missing, true},
                      ReadFailureCase{"FolderAsCleartext", Entry::folder, Entry::file, true},
                      ReadFailureCase{"FolderAsCleartextAndMissingCopy", Entry::folder, Entry::missing, true},
                      ReadFailureCase{"MissingEncrypted", Entry::file, Entry::missing, false},
                      ReadFailureCase{"FolderAsEncrypted", Entry::file, Entry::folder, false}),
    [](const auto& info) { return info.param.name; });

// --- paths and where the messages go -------------------------------------------

class DeriveFromFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto [plain, cipher] = model_pair(2 * C + 1100);
    clear_ = dir_.write("User.png", plain);
    enc_ = dir_.write("user.png.Krel", cipher);
  }

  // The same files, named the long way round.
  [[nodiscard]] std::filesystem::path roundabout(const std::filesystem::path& path) const {
    return dir_.path() / "sub" / ".." / "." / path.filename();
  }

  TempDir dir_;
  std::filesystem::path clear_, enc_;
};

TEST_F(DeriveFromFiles, PathsAreReportedAsGivenNotTidied) {
  std::filesystem::create_directories(dir_ / "sub");
  const auto clear = roundabout(clear_);
  const auto enc = roundabout(enc_);
  MessageLog log;

  const dadadev::KeystreamResult result = dadadev::derive_keystream_from_files(clear, enc, log.callback());

  ASSERT_TRUE(result.found());
  EXPECT_EQ(log.messages, (Messages{verifying_message(label(enc), label(clear)),
                                    passed_message(label(enc), label(clear)),
                                    not_prefix_note("user.png.Krel", "User.png")}));
}

TEST_F(DeriveFromFiles, TheSamePathTwiceIsByteIdentical) {
  MessageLog log;
  const dadadev::KeystreamResult result = dadadev::derive_keystream_from_files(enc_, enc_, log.callback());
  EXPECT_FALSE(result.keystream.has_value());
  EXPECT_FALSE(result.suffix.has_value());
  EXPECT_EQ(log.messages, Messages{identical_message(label(enc_), label(enc_))});
}

TEST_F(DeriveFromFiles, WithoutACallbackEveryMessageIsALineOnStandardOutput) {
  ::testing::internal::CaptureStdout();
  const dadadev::KeystreamResult result = dadadev::derive_keystream_from_files(clear_, enc_);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(result.found());
  EXPECT_EQ(out, verifying_message(label(enc_), label(clear_)) + "\n" + passed_message(label(enc_), label(clear_)) +
                     "\n" + not_prefix_note("user.png.Krel", "User.png") + "\n");
}

TEST_F(DeriveFromFiles, WithACallbackNothingGoesToStandardOutput) {
  MessageLog log;
  ::testing::internal::CaptureStdout();
  const dadadev::KeystreamResult result = dadadev::derive_keystream_from_files(clear_, enc_, log.callback());
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(result.found());
  EXPECT_EQ(out, "");
  EXPECT_EQ(log.messages.size(), 3u);
}

TEST_F(DeriveFromFiles, AnErrorFromTheCallbackReachesTheCaller) {
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  int calls = 0;
  const dadadev::LogCallback callback = [&](std::string_view) {
    ++calls;
    throw Refused("log pane gone");
  };
  EXPECT_THROW((void)dadadev::derive_keystream_from_files(clear_, enc_, callback), Refused);
  EXPECT_EQ(calls, 1);
}

}  // namespace

namespace {

TEST(DeriveCycles, OneCycleABlockProvesTheSameAsWholeBlocks) {
  testing_support::TempDir dir;
  const dadadev::LogCallback quiet = [](std::string_view) {};
  const krelgen::KrelModel model(61);
  const Bytes plain = krelgen::random_bytes(62, 2 * CHUNK_SIZE + 1100);
  Bytes cipher = plain;
  model.apply(cipher, 0);
  const auto clear = dir.write("clear.bin", plain);
  const auto encrypted = dir.write("clear.bin.Krel", cipher);
  const dadadev::KeystreamResult whole = dadadev::detail::derive_from_files(clear, encrypted, quiet, true);
  const dadadev::KeystreamResult cycles = dadadev::detail::derive_from_files(clear, encrypted, quiet, false);
  ASSERT_TRUE(whole.keystream && cycles.keystream);
  EXPECT_EQ(cycles.suffix, whole.suffix);
  ASSERT_EQ(cycles.keystream->size(), 3u);
  EXPECT_EQ(whole.keystream->front().size(), CHUNK_SIZE);
  EXPECT_EQ(*cycles.keystream, model.keystream(3)) << "one cycle a chunk, the infection's own";

  // A file of the name and size but other content proves nothing either way.
  const auto decoy = dir.write("decoy/clear.bin", krelgen::random_bytes(63, plain.size()));
  EXPECT_FALSE(dadadev::detail::derive_from_files(decoy, encrypted, quiet, false).keystream);
  EXPECT_FALSE(dadadev::detail::derive_from_files(decoy, encrypted, quiet, true).keystream);
}

}  // namespace
