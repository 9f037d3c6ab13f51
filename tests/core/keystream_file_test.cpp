// Saved keystreams: round trips, and files that must never be accepted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dadadev/keystream.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/path_text.hpp"
#include "hash.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

using dadadev::Bytes;
using dadadev::ByteView;
using dadadev::CHUNK_SIZE;
using dadadev::Keystream;
using dadadev::KeystreamFileError;
using testing_support::label;
using testing_support::same_bytes;
using testing_support::same_keystream;
using testing_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t C = CHUNK_SIZE;

// A proved block: `cycle` repeated over `length` bytes.
Bytes periodic_block(std::uint64_t seed, std::size_t length) {
  const Bytes cycle = krelgen::random_bytes(seed, dadadev::KEYSTREAM_PERIOD);
  Bytes block(length);
  for (std::size_t k = 0; k < length; ++k) block[k] = cycle[k % cycle.size()];
  return block;
}

// The file layout, written out field by field, so that the tests can make
// files the library would never write.
struct Layout {
  std::vector<std::uint8_t> magic = {0x89, 'D', 'D', 'K', 'S', '\r', '\n', 0x1A};
  std::uint32_t version = 1;
  std::string suffix = ".Krel";
  std::optional<std::uint32_t> count;  // else the number of lengths
  std::vector<std::uint32_t> lengths;
  std::vector<Bytes> stored;  // what each block contributes
  Bytes extra;                // anything after the blocks
  bool good_digest = true;

  static Layout of(const Keystream& keystream, std::string suffix) {
    Layout layout;
    layout.suffix = std::move(suffix);
    for (const Bytes& block : keystream) {
      layout.lengths.push_back(static_cast<std::uint32_t>(block.size()));
      layout.stored.emplace_back(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                                   block.size(), dadadev::KEYSTREAM_PERIOD)));
    }
    return layout;
  }

  [[nodiscard]] Bytes bytes() const {
    Bytes out(magic.begin(), magic.end());
    const auto u32 = [&](std::uint32_t value) {
      for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    u32(version);
    u32(static_cast<std::uint32_t>(suffix.size()));
    out.insert(out.end(), suffix.begin(), suffix.end());
    u32(count.value_or(static_cast<std::uint32_t>(lengths.size())));
    for (const std::uint32_t length : lengths) u32(length);
    for (const Bytes& block : stored) out.insert(out.end(), block.begin(), block.end());
    out.insert(out.end(), extra.begin(), extra.end());
    dadadev::detail::Hasher hasher(dadadev::detail::HashAlgorithm::sha256);
    hasher.update(out);
    dadadev::detail::Digest digest = hasher.finish();
    if (!good_digest) digest[0] ^= 1;
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
  }
};

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(label(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// A small keystream with a full and a short block.
Keystream small_keystream() { return {periodic_block(1, 512), krelgen::random_bytes(2, 3)}; }

// --- round trips -------------------------------------------------------------

struct RoundTripCase {
  std::string name;
  std::function<Keystream()> keystream;
  std::string suffix;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class SavedKeystreamRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// What loading gives back: full blocks as their cycle, short blocks whole.
Keystream as_loaded(const Keystream& saved) {
  Keystream loaded;
  for (const Bytes& block : saved)
    loaded.emplace_back(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(block.size(), 512)));
  return loaded;
}

// The loaded keystream must decrypt every byte of every chunk as the saved one.
void expect_same_decryption(const Keystream& loaded, const Keystream& saved) {
  const Bytes data = krelgen::random_bytes(77, (saved.size() + 1) * C);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{511}, C - 1, C, C + 700, data.size()}) {
    const ByteView piece = ByteView(data).first(size);
    const dadadev::DecryptionResult want = dadadev::decrypt_with_coverage(piece, saved);
    const dadadev::DecryptionResult got = dadadev::decrypt_with_coverage(piece, loaded);
    EXPECT_TRUE(same_bytes(got.decrypted_bytes, want.decrypted_bytes)) << "size " << size;
    EXPECT_EQ(got.fully_covered, want.fully_covered) << "size " << size;
  }
}

TEST_P(SavedKeystreamRoundTrip, LoadsBackTheSameDecryptionAndLeavesOnlyTheFile) {
  const TempDir dir;
  const Keystream keystream = GetParam().keystream();
  const auto path = dir / "infection.dks";

  dadadev::save_keystream_file(path, keystream, GetParam().suffix);
  const dadadev::SavedKeystream loaded = dadadev::load_keystream_file(path);

  EXPECT_TRUE(same_keystream(loaded.keystream, as_loaded(keystream)));
  expect_same_decryption(loaded.keystream, keystream);
  EXPECT_EQ(loaded.suffix, GetParam().suffix);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"infection.dks"});
  // Full blocks are stored as their cycle alone.
  EXPECT_TRUE(same_bytes(krelgen::read_file(path), Layout::of(keystream, GetParam().suffix).bytes()));
}

INSTANTIATE_TEST_SUITE_P(
    Keystreams, SavedKeystreamRoundTrip,
    ::testing::Values(
        RoundTripCase{"OneCycle", [] { return Keystream{periodic_block(1, 512)}; }, ".Krel"},
        RoundTripCase{"RecoveredFromAModelPair",
                      [] {
                        Bytes plain = krelgen::text_bytes(1, 2 * C + C / 2), cipher = plain;
                        krelgen::KrelModel(7).apply(cipher, 0);
                        return dadadev::recover_keystream_chunks(plain, cipher);
                      },
                      ".id-4F2A.Krel"},
        RoundTripCase{"FullShortAndEmptyBlocks",
                      [] {
                        return Keystream{periodic_block(1, C), krelgen::random_bytes(2, 300), Bytes{},
                                         periodic_block(3, 1000), krelgen::random_bytes(4, 1)};
                      },
                      ".krel"},
        RoundTripCase{"FullBlockEndingMidCycle", [] { return Keystream{periodic_block(5, 512 + 511)}; }, ".Krel"},
        RoundTripCase{"Utf8Suffix", [] { return Keystream{krelgen::random_bytes(6, 100)}; },
                      ".\xC3\xA9t\xC3\xA9.\xE6\x97\xA5.Krel"},
        RoundTripCase{"LongestSuffix", [] { return Keystream{periodic_block(8, 512)}; }, std::string(255, 'k')}),
    [](const auto& info) { return info.param.name; });

TEST(SavedKeystreamFile, SavingAgainReplacesTheEarlierFile) {
  const TempDir dir;
  const auto path = dir / "infection.dks";
  dadadev::save_keystream_file(path, {periodic_block(1, 512)}, ".Krel");
  const Keystream second = {periodic_block(2, C), periodic_block(3, 600)};

  dadadev::save_keystream_file(path, second, ".other");

  const dadadev::SavedKeystream loaded = dadadev::load_keystream_file(path);
  EXPECT_TRUE(same_keystream(loaded.keystream, as_loaded(second)));
  EXPECT_EQ(loaded.suffix, ".other");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"infection.dks"});
}

// --- what save refuses -----------------------------------------------------------

struct SaveRefusalCase {
  std::string name;
  std::function<Keystream()> keystream;
  std::string suffix;
};
void PrintTo(const SaveRefusalCase& c, std::ostream* os) { *os << c.name; }

class SavedKeystreamSaveRefused : public ::testing::TestWithParam<SaveRefusalCase> {};

TEST_P(SavedKeystreamSaveRefused, AndTheEarlierFileStaysAsItWas) {
  const TempDir dir;
  const auto path = dir / "infection.dks";
  const Keystream earlier = small_keystream();
  dadadev::save_keystream_file(path, earlier, ".Krel");
  const Bytes before = krelgen::read_file(path);

  EXPECT_THROW(dadadev::save_keystream_file(path, GetParam().keystream(), GetParam().suffix), KeystreamFileError);

  EXPECT_TRUE(same_bytes(krelgen::read_file(path), before));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"infection.dks"});
}

Keystream with_byte_changed(Bytes block, std::size_t offset) {
  block[offset] ^= 1;
  return {periodic_block(9, 512), std::move(block)};
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SavedKeystreamSaveRefused,
    ::testing::Values(
        SaveRefusalCase{"NoBlock", [] { return Keystream{}; }, ".Krel"},
        SaveRefusalCase{"EmptySuffix", [] { return small_keystream(); }, ""},
        SaveRefusalCase{"SuffixWithASlash", [] { return small_keystream(); }, ".Krel/x"},
        SaveRefusalCase{"SuffixWithANul", [] { return small_keystream(); }, std::string(".Kr\0el", 6)},
        SaveRefusalCase{"SuffixTooLong", [] { return small_keystream(); }, std::string(256, 'k')},
        SaveRefusalCase{"BlockNotRepeatingInTheSecondCycle",
                        [] { return with_byte_changed(periodic_block(1, 1024), 600); }, ".Krel"},
        SaveRefusalCase{"BlockNotRepeatingDeepInTheChunk",
                        [] { return with_byte_changed(periodic_block(1, C), C - 1); }, ".Krel"},
        SaveRefusalCase{"BlockNotRepeatingInAPartialLastCycle",
                        [] { return with_byte_changed(periodic_block(1, 1000), 999); }, ".Krel"},
        SaveRefusalCase{"BlockLongerThanAChunk", [] { return Keystream{periodic_block(1, C + 1)}; }, ".Krel"}),
    [](const auto& info) { return info.param.name; });

TEST(SavedKeystreamFile, AFailedWriteLeavesNoTemporaryFileBehind) {
  const TempDir dir;
  // A folder under the final name: the new file is written, but cannot be
  // renamed into place.
  const auto path = dir / "infection.dks";
  dir.write(std::filesystem::path("infection.dks") / "kept.txt", testing_support::bytes_of("kept"));

  try {
    dadadev::save_keystream_file(path, small_keystream(), ".Krel");
    ADD_FAILURE() << "a folder in the way was replaced";
  } catch (const KeystreamFileError& error) {
    EXPECT_THAT(error.what(), StartsWith("Could not write keystream file " + label(path) + ": "));
  }

  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"infection.dks"});
  EXPECT_EQ(names_in(path), std::vector<std::string>{"kept.txt"});
}

TEST(SavedKeystreamFile, SavingIntoAMissingFolderFails) {
  const TempDir dir;
  const auto path = dir / "absent" / "infection.dks";
  EXPECT_THROW(dadadev::save_keystream_file(path, small_keystream(), ".Krel"), KeystreamFileError);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

// --- what load refuses -------------------------------------------------------------

// Every file below holds a correct digest unless it says otherwise, so it is
// the field named in the case that must cause the refusal.
struct LoadRefusalCase {
  std::string name;
  std::function<Bytes()> content;
  std::string reason;  // a part of the message
};
void PrintTo(const LoadRefusalCase& c, std::ostream* os) { *os << c.name; }

Bytes layout_with(const std::function<void(Layout&)>& change) {
  Layout layout = Layout::of(small_keystream(), ".Krel");
  change(layout);
  return layout.bytes();
}

class SavedKeystreamLoadRefused : public ::testing::TestWithParam<LoadRefusalCase> {};

TEST_P(SavedKeystreamLoadRefused, WithAMessageNamingTheFile) {
  const TempDir dir;
  const auto path = dir.write("infection.dks", GetParam().content());
  try {
    (void)dadadev::load_keystream_file(path);
    ADD_FAILURE() << "accepted";
  } catch (const KeystreamFileError& error) {
    EXPECT_THAT(error.what(), HasSubstr(label(path)));
    EXPECT_THAT(error.what(), HasSubstr(GetParam().reason));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SavedKeystreamLoadRefused,
    ::testing::Values(
        LoadRefusalCase{"Empty", [] { return Bytes{}; }, "not a keystream file"},
        LoadRefusalCase{"Text", [] { return krelgen::text_bytes(1, 5000); }, "not a keystream file"},
        LoadRefusalCase{"ForeignMagic",
                        [] { return layout_with([](Layout& l) { l.magic = {'P', 'K', 3, 4, 0, 0, 0, 0}; }); },
                        "not a keystream file"},
        LoadRefusalCase{"MagicAlone",
                        [] {
                          const Layout layout;
                          return Bytes(layout.magic.begin(), layout.magic.end());
                        },
                        "truncated"},
        LoadRefusalCase{"NewerVersion", [] { return layout_with([](Layout& l) { l.version = 2; }); }, "version 2"},
        LoadRefusalCase{"VersionZero", [] { return layout_with([](Layout& l) { l.version = 0; }); }, "version 0"},
        LoadRefusalCase{"WrongDigest", [] { return layout_with([](Layout& l) { l.good_digest = false; }); },
                        "digest"},
        LoadRefusalCase{"EmptySuffix", [] { return layout_with([](Layout& l) { l.suffix.clear(); }); }, "suffix"},
        LoadRefusalCase{"SuffixWithASlash", [] { return layout_with([](Layout& l) { l.suffix = "a/b"; }); },
                        "suffix"},
        LoadRefusalCase{"SuffixTooLong", [] { return layout_with([](Layout& l) { l.suffix = std::string(256, 'k'); }); },
                        "suffix"},
        LoadRefusalCase{"NoBlock",
                        [] {
                          return layout_with([](Layout& l) {
                            l.lengths.clear();
                            l.stored.clear();
                          });
                        },
                        "0 blocks"},
        LoadRefusalCase{"BlockLongerThanAChunk",
                        [] { return layout_with([](Layout& l) { l.lengths[0] = static_cast<std::uint32_t>(C + 1); }); },
                        "longer than a chunk"},
        LoadRefusalCase{"FewerBlocksThanCounted",
                        [] { return layout_with([](Layout& l) { l.stored.pop_back(); }); }, "truncated"},
        LoadRefusalCase{"ShortBlockClaimsMoreBytes", [] { return layout_with([](Layout& l) { l.lengths[1] = 4; }); },
                        "truncated"},
        LoadRefusalCase{"MoreBlocksCountedThanListed",
                        [] { return layout_with([](Layout& l) { l.count = 1u << 20; }); }, "damaged"},
        LoadRefusalCase{"AbsurdBlockCount", [] { return layout_with([](Layout& l) { l.count = 0xFFFFFFFFu; }); },
                        "4294967295 blocks"},
        LoadRefusalCase{"BytesAfterTheLastBlock", [] { return layout_with([](Layout& l) { l.extra = {0}; }); },
                        "beyond its last block"}),
    [](const auto& info) { return info.param.name; });

// A saved file cut short at any length, or with any one byte changed, is refused.
class SavedKeystreamDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    dadadev::save_keystream_file(good_path_, small_keystream(), ".Krel");
    good_ = krelgen::read_file(good_path_);
  }

  void expect_refused(const Bytes& content, const std::string& what) const {
    const auto path = dir_.write("damaged.dks", content);
    try {
      (void)dadadev::load_keystream_file(path);
      ADD_FAILURE() << what << " was accepted";
    } catch (const KeystreamFileError&) {
    }
  }

  TempDir dir_;
  std::filesystem::path good_path_ = dir_ / "good.dks";
  Bytes good_;
};

TEST_F(SavedKeystreamDamage, EveryTruncationIsRefused) {
  for (std::size_t length = 0; length < good_.size(); ++length)
    expect_refused(Bytes(good_.begin(), good_.begin() + static_cast<std::ptrdiff_t>(length)),
                   "the first " + std::to_string(length) + " bytes");
  Bytes longer = good_;
  longer.push_back(0);
  expect_refused(longer, "one byte more");
}

TEST_F(SavedKeystreamDamage, EveryAlteredByteIsRefused) {
  for (std::size_t offset = 0; offset < good_.size(); ++offset) {
    Bytes altered = good_;
    altered[offset] ^= 0x01;
    expect_refused(altered, "a change at offset " + std::to_string(offset));
  }
}

TEST(SavedKeystreamFile, MissingFilesAndFoldersAreRefused) {
  const TempDir dir;
  const auto missing = dir / "absent.dks";
  EXPECT_THAT([&] { (void)dadadev::load_keystream_file(missing); },
              ::testing::ThrowsMessage<KeystreamFileError>(StartsWith("Could not read keystream file " + label(missing) + ": ")));
  std::filesystem::create_directories(dir / "folder.dks");
  EXPECT_THROW((void)dadadev::load_keystream_file(dir / "folder.dks"), KeystreamFileError);
}

}  // namespace
