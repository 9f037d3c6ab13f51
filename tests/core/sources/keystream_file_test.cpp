// Saved keystreams: round trips (version 2, and version 1 files still read),
// and files that must never be accepted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "dadadev/block_origin.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/keystream_file.hpp"
#include "dadadev/path_text.hpp"
#include "hash.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

using dadadev::BlockOrigin;
using dadadev::BlockSource;
using dadadev::Bytes;
using dadadev::ByteView;
using dadadev::CHUNK_SIZE;
using dadadev::Keystream;
using dadadev::KeystreamFileError;
using dadadev::KeystreamOrigins;
using testing_support::origins_of;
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

// One block's origin as the file holds it (version 2 only).
struct StoredOrigin {
  std::uint8_t source = 0;
  std::string evidence;
  std::optional<std::uint16_t> evidence_length;  // else the evidence's size
};

// The file layout, written out field by field, so that the tests can make
// files the library would never write.
struct Layout {
  std::vector<std::uint8_t> magic = {0x89, 'D', 'D', 'K', 'S', '\r', '\n', 0x1A};
  std::uint32_t version = 2;
  std::string suffix = ".Krel";
  std::optional<std::uint32_t> count;  // else the number of lengths
  std::vector<std::uint32_t> lengths;
  std::vector<StoredOrigin> origins;  // written unless the version is 1
  std::vector<Bytes> stored;          // what each block contributes
  Bytes extra;                        // anything after the blocks
  bool good_digest = true;

  // A version 2 file.
  static Layout of(const Keystream& keystream, std::string suffix, const KeystreamOrigins& origins) {
    Layout layout = of_version_1(keystream, std::move(suffix));
    layout.version = 2;
    for (const BlockOrigin& origin : origins)
      layout.origins.push_back({static_cast<std::uint8_t>(origin.source), origin.evidence, std::nullopt});
    return layout;
  }

  static Layout of_version_1(const Keystream& keystream, std::string suffix) {
    Layout layout;
    layout.version = 1;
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
    if (version != 1) {
      for (const StoredOrigin& origin : origins) {
        out.push_back(origin.source);
        const std::uint16_t length = origin.evidence_length.value_or(static_cast<std::uint16_t>(origin.evidence.size()));
        out.push_back(static_cast<std::uint8_t>(length));
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.insert(out.end(), origin.evidence.begin(), origin.evidence.end());
      }
    }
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

// A small keystream with a full and a short block, and their origins.
Keystream small_keystream() { return {periodic_block(1, 512), krelgen::random_bytes(2, 3)}; }
KeystreamOrigins small_origins() {
  return {{BlockSource::pair, "infected/report.pdf.Krel"}, {BlockSource::catalogue, "Windows/win.ini"}};
}

// Each origin in the order of the file, with its evidence quoted.
std::string describe(const KeystreamOrigins& origins) {
  std::string text;
  for (const BlockOrigin& origin : origins)
    text += std::to_string(static_cast<unsigned>(origin.source)) + " \"" + origin.evidence.substr(0, 40) + "\"; ";
  return text;
}

// What a test gives as origins: by default, every non-empty block proved by a pair.
using OriginsOf = std::function<KeystreamOrigins(const Keystream&)>;
KeystreamOrigins origins_for(const OriginsOf& origins, const Keystream& keystream) {
  return origins ? origins(keystream) : origins_of(keystream);
}

// --- round trips -------------------------------------------------------------

struct RoundTripCase {
  std::string name;
  std::function<Keystream()> keystream;
  std::string suffix;
  OriginsOf origins = nullptr;  // else every non-empty block proved by a pair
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
  const KeystreamOrigins origins = origins_for(GetParam().origins, keystream);
  const auto path = dir / "infection.dks";

  dadadev::save_keystream_file(path, keystream, GetParam().suffix, origins);
  const dadadev::KnownKeystream loaded = dadadev::load_keystream_file(path);

  EXPECT_TRUE(same_keystream(loaded.blocks(), as_loaded(keystream)));
  expect_same_decryption(loaded.blocks(), keystream);
  EXPECT_EQ(loaded.suffix(), GetParam().suffix);
  EXPECT_EQ(describe(loaded.origins()), describe(origins));
  EXPECT_TRUE(loaded.origins() == origins);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"infection.dks"});
  // Version 2; full blocks are stored as their cycle alone.
  EXPECT_TRUE(same_bytes(krelgen::read_file(path), Layout::of(keystream, GetParam().suffix, origins).bytes()));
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
        RoundTripCase{"LongestSuffix", [] { return Keystream{periodic_block(8, 512)}; }, std::string(255, 'k')},
        // Proved and inferred blocks side by side, with gaps: chunks no
        // source covered, before and between covered ones.
        RoundTripCase{"PairCatalogueAndInferredBlocksWithGaps",
                      [] {
                        return Keystream{periodic_block(10, C), krelgen::random_bytes(11, 300), Bytes{},
                                         periodic_block(12, C), Bytes{}, periodic_block(13, 512),
                                         periodic_block(14, 2048)};
                      },
                      ".Krel",
                      [](const Keystream&) {
                        return KeystreamOrigins{
                            {BlockSource::pair, "D:\\backup\\report.pdf.Krel"},
                            {BlockSource::catalogue, "Windows/System32/drivers/etc/hosts"},
                            {},
                            {BlockSource::inferred, "14 files, 3 verified ZIP members"},
                            {},
                            {BlockSource::inferred, "r\xC3\xA9sum\xC3\xA9s: 2 PDF trailers"},
                            {BlockSource::catalogue, std::string()}};
                      }},
        RoundTripCase{"GapFirst", [] { return Keystream{Bytes{}, Bytes{}, periodic_block(15, 512)}; }, ".Krel",
                      [](const Keystream&) {
                        return KeystreamOrigins{{}, {}, {BlockSource::inferred, "1 file"}};
                      }},
        RoundTripCase{"LongestEvidence", [] { return Keystream{periodic_block(16, 512), krelgen::random_bytes(17, 9)}; },
                      ".Krel",
                      [](const Keystream&) {
                        return KeystreamOrigins{{BlockSource::pair, std::string(65535, 'e')},
                                                {BlockSource::catalogue, std::string(65535, 'f')}};
                      }},
        // A chunk without keystream may still say why (nothing refuses it).
        RoundTripCase{"EvidenceOnAnEmptyBlock", [] { return Keystream{periodic_block(18, 512), Bytes{}}; }, ".Krel",
                      [](const Keystream&) {
                        return KeystreamOrigins{{BlockSource::inferred, "2 files"},
                                                {BlockSource::none, "no file reaches chunk 1"}};
                      }}),
    [](const auto& info) { return info.param.name; });

TEST(SavedKeystreamFile, SavingAgainReplacesTheEarlierFile) {
  const TempDir dir;
  const auto path = dir / "infection.dks";
  const Keystream first = {periodic_block(1, 512)};
  dadadev::save_keystream_file(path, first, ".Krel", origins_of(first));
  const Keystream second = {periodic_block(2, C), periodic_block(3, 600)};
  const KeystreamOrigins second_origins = origins_of(second, BlockSource::inferred, "5 files");

  dadadev::save_keystream_file(path, second, ".other", second_origins);

  const dadadev::KnownKeystream loaded = dadadev::load_keystream_file(path);
  EXPECT_TRUE(same_keystream(loaded.blocks(), as_loaded(second)));
  EXPECT_EQ(loaded.suffix(), ".other");
  EXPECT_TRUE(loaded.origins() == second_origins);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"infection.dks"});
}

// --- what save refuses -----------------------------------------------------------

struct SaveRefusalCase {
  std::string name;
  std::function<Keystream()> keystream;
  std::string suffix;
  std::string reason;  // a part of the message
  OriginsOf origins = nullptr;  // else every non-empty block proved by a pair
};
void PrintTo(const SaveRefusalCase& c, std::ostream* os) { *os << c.name; }

class SavedKeystreamSaveRefused : public ::testing::TestWithParam<SaveRefusalCase> {};

TEST_P(SavedKeystreamSaveRefused, AndTheEarlierFileStaysAsItWas) {
  const TempDir dir;
  const auto path = dir / "infection.dks";
  dadadev::save_keystream_file(path, small_keystream(), ".Krel", small_origins());
  const Bytes before = krelgen::read_file(path);
  const Keystream keystream = GetParam().keystream();

  try {
    dadadev::save_keystream_file(path, keystream, GetParam().suffix, origins_for(GetParam().origins, keystream));
    ADD_FAILURE() << "saved";
  } catch (const KeystreamFileError& error) {
    EXPECT_THAT(error.what(), StartsWith("Cannot save the keystream: "));
    EXPECT_THAT(error.what(), HasSubstr(GetParam().reason));
  }

  EXPECT_TRUE(same_bytes(krelgen::read_file(path), before));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"infection.dks"});
}

Keystream with_byte_changed(Bytes block, std::size_t offset) {
  block[offset] ^= 1;
  return {periodic_block(9, 512), std::move(block)};
}

// small_keystream() with its origins changed.
OriginsOf small_origins_with(const std::function<void(KeystreamOrigins&)>& change) {
  return [change](const Keystream&) {
    KeystreamOrigins origins = small_origins();
    change(origins);
    return origins;
  };
}

// A keystream with a gap (block 1), and origins whose only fault is `change`.
Keystream gapped_keystream() { return {periodic_block(20, 512), Bytes{}, periodic_block(21, 1024)}; }
OriginsOf gapped_origins_with(const std::function<void(KeystreamOrigins&)>& change) {
  return [change](const Keystream&) {
    KeystreamOrigins origins = {{BlockSource::pair, "a.pdf.Krel"}, {}, {BlockSource::inferred, "3 files"}};
    change(origins);
    return origins;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SavedKeystreamSaveRefused,
    ::testing::Values(
        // What version 1 refused already.
        SaveRefusalCase{"NoBlock", [] { return Keystream{}; }, ".Krel", "it holds no block"},
        SaveRefusalCase{"EmptySuffix", small_keystream, "", "the suffix is empty"},
        SaveRefusalCase{"SuffixWithASlash", small_keystream, ".Krel/x", "no file name can hold"},
        SaveRefusalCase{"SuffixWithANul", small_keystream, std::string(".Kr\0el", 6), "no file name can hold"},
        SaveRefusalCase{"SuffixTooLong", small_keystream, std::string(256, 'k'), "longer than 255 bytes"},
        SaveRefusalCase{"BlockNotRepeatingInTheSecondCycle",
                        [] { return with_byte_changed(periodic_block(1, 1024), 600); }, ".Krel",
                        "block 1 does not repeat every 512 bytes"},
        SaveRefusalCase{"BlockNotRepeatingDeepInTheChunk",
                        [] { return with_byte_changed(periodic_block(1, C), C - 1); }, ".Krel",
                        "block 1 does not repeat every 512 bytes"},
        SaveRefusalCase{"BlockNotRepeatingInAPartialLastCycle",
                        [] { return with_byte_changed(periodic_block(1, 1000), 999); }, ".Krel",
                        "block 1 does not repeat every 512 bytes"},
        SaveRefusalCase{"InferredBlockNotRepeating", [] { return with_byte_changed(periodic_block(1, C), 513); },
                        ".Krel", "block 1 does not repeat every 512 bytes",
                        [](const Keystream& k) { return origins_of(k, BlockSource::inferred, "9 files"); }},
        SaveRefusalCase{"BlockLongerThanAChunk", [] { return Keystream{periodic_block(1, C + 1)}; }, ".Krel",
                        "block 0 is longer than a chunk"},
        // The origins.
        SaveRefusalCase{"NoOrigins", small_keystream, ".Krel", "it holds 2 blocks but 0 block origins",
                        [](const Keystream&) { return KeystreamOrigins{}; }},
        SaveRefusalCase{"FewerOriginsThanBlocks", small_keystream, ".Krel", "it holds 2 blocks but 1 block origins",
                        small_origins_with([](KeystreamOrigins& o) { o.pop_back(); })},
        SaveRefusalCase{"MoreOriginsThanBlocks", small_keystream, ".Krel", "it holds 2 blocks but 3 block origins",
                        small_origins_with([](KeystreamOrigins& o) { o.push_back({}); })},
        SaveRefusalCase{"EmptyBlockProvedByAPair", gapped_keystream, ".Krel",
                        "block 1 is empty, yet its origin is pair and not none",
                        gapped_origins_with([](KeystreamOrigins& o) { o[1] = {BlockSource::pair, "a.pdf.Krel"}; })},
        SaveRefusalCase{"EmptyBlockInferred", gapped_keystream, ".Krel",
                        "block 1 is empty, yet its origin is inferred and not none",
                        gapped_origins_with([](KeystreamOrigins& o) { o[1].source = BlockSource::inferred; })},
        SaveRefusalCase{"FullBlockWithSourceNone", gapped_keystream, ".Krel",
                        "block 2 holds keystream, yet its origin is none",
                        gapped_origins_with([](KeystreamOrigins& o) { o[2].source = BlockSource::none; })},
        SaveRefusalCase{"ShortBlockWithSourceNone", small_keystream, ".Krel",
                        "block 1 holds keystream, yet its origin is none",
                        small_origins_with([](KeystreamOrigins& o) { o[1] = {}; })},
        SaveRefusalCase{"UnknownSource", small_keystream, ".Krel", "the origin of block 0 has an unknown source (4)",
                        small_origins_with([](KeystreamOrigins& o) { o[0].source = static_cast<BlockSource>(4); })},
        SaveRefusalCase{"UnknownSourceOnAnEmptyBlock", gapped_keystream, ".Krel",
                        "the origin of block 1 has an unknown source (255)",
                        gapped_origins_with([](KeystreamOrigins& o) { o[1].source = static_cast<BlockSource>(255); })},
        SaveRefusalCase{"EvidenceTooLong", small_keystream, ".Krel",
                        "the evidence of block 1 is longer than 65535 bytes",
                        small_origins_with([](KeystreamOrigins& o) { o[1].evidence = std::string(65536, 'e'); })},
        SaveRefusalCase{"EvidenceWithANul", small_keystream, ".Krel", "the evidence of block 0 holds a NUL character",
                        small_origins_with([](KeystreamOrigins& o) { o[0].evidence = std::string("a\0b", 3); })},
        SaveRefusalCase{"EvidenceOfAGapWithANul", gapped_keystream, ".Krel",
                        "the evidence of block 1 holds a NUL character",
                        gapped_origins_with([](KeystreamOrigins& o) { o[1].evidence = std::string(1, '\0'); })}),
    [](const auto& info) { return info.param.name; });

TEST(SavedKeystreamFile, AFailedWriteLeavesNoTemporaryFileBehind) {
  const TempDir dir;
  // A folder under the final name: the new file is written, but cannot be
  // renamed into place.
  const auto path = dir / "infection.dks";
  dir.write(std::filesystem::path("infection.dks") / "kept.txt", testing_support::bytes_of("kept"));

  try {
    dadadev::save_keystream_file(path, small_keystream(), ".Krel", small_origins());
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
  EXPECT_THROW(dadadev::save_keystream_file(path, small_keystream(), ".Krel", small_origins()), KeystreamFileError);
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

// A version 2 file of small_keystream(), changed.
Bytes layout_with(const std::function<void(Layout&)>& change) {
  Layout layout = Layout::of(small_keystream(), ".Krel", small_origins());
  change(layout);
  return layout.bytes();
}

// The same as a version 1 file.
Bytes version_1_with(const std::function<void(Layout&)>& change) {
  Layout layout = Layout::of_version_1(small_keystream(), ".Krel");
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
        LoadRefusalCase{"NewerVersion", [] { return layout_with([](Layout& l) { l.version = 3; }); }, "version 3"},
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
                        "beyond its last block"},
        // Version 1 files are checked as before.
        LoadRefusalCase{"Version1WrongDigest", [] { return version_1_with([](Layout& l) { l.good_digest = false; }); },
                        "digest"},
        LoadRefusalCase{"Version1ShortBlockClaimsMoreBytes",
                        [] { return version_1_with([](Layout& l) { l.lengths[1] = 4; }); }, "truncated"},
        LoadRefusalCase{"Version1BytesAfterTheLastBlock",
                        [] { return version_1_with([](Layout& l) { l.extra = {0}; }); }, "beyond its last block"},
        // A file whose version does not match its layout.
        LoadRefusalCase{"Version1HoldingOrigins",
                        [] {
                          Layout layout = Layout::of(small_keystream(), ".Krel", small_origins());
                          layout.version = 1;
                          Bytes origins;
                          for (const StoredOrigin& o : layout.origins) {
                            origins.push_back(o.source);
                            origins.push_back(static_cast<std::uint8_t>(o.evidence.size()));
                            origins.push_back(0);
                            origins.insert(origins.end(), o.evidence.begin(), o.evidence.end());
                          }
                          layout.stored.insert(layout.stored.begin(), origins);
                          return layout.bytes();
                        },
                        "beyond its last block"},
        LoadRefusalCase{"Version2WithoutOrigins", [] { return version_1_with([](Layout& l) { l.version = 2; }); },
                        "damaged"},
        // The origins of version 2.
        LoadRefusalCase{"UnknownSource", [] { return layout_with([](Layout& l) { l.origins[1].source = 4; }); },
                        "is damaged: the origin of block 1 has an unknown source (4)"},
        LoadRefusalCase{"FullBlockWithSourceNone", [] { return layout_with([](Layout& l) { l.origins[0] = {}; }); },
                        "is damaged: block 0 holds keystream, yet its origin is none"},
        LoadRefusalCase{"EmptyBlockWithASource",
                        [] {
                          return layout_with([](Layout& l) {
                            l.lengths[1] = 0;
                            l.stored[1].clear();
                          });
                        },
                        "is damaged: block 1 is empty, yet its origin is catalogue and not none"},
        LoadRefusalCase{"EvidenceWithANul",
                        [] { return layout_with([](Layout& l) { l.origins[0].evidence[3] = '\0'; }); },
                        "is damaged: the evidence of block 0 holds a NUL character"},
        LoadRefusalCase{"EvidenceLongerThanTheFile",
                        [] { return layout_with([](Layout& l) { l.origins[1].evidence_length = 60000; }); },
                        "truncated"},
        LoadRefusalCase{"EvidenceShorterThanItsLength",
                        [] { return layout_with([](Layout& l) { l.origins[0].evidence_length = 30; }); },
                        "damaged"},
        LoadRefusalCase{"OriginsMissing", [] { return layout_with([](Layout& l) { l.origins.pop_back(); }); },
                        "damaged"}),
    [](const auto& info) { return info.param.name; });

// A saved file cut short at any length, or with any one byte changed, is refused.
class SavedKeystreamDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    dadadev::save_keystream_file(good_path_, small_keystream(), ".Krel", small_origins());
    good_ = krelgen::read_file(good_path_);
  }

  void expect_refused(const Bytes& content, const std::string& what, const std::string& reason = "") const {
    const auto path = dir_.write("damaged.dks", content);
    try {
      (void)dadadev::load_keystream_file(path);
      ADD_FAILURE() << what << " was accepted";
    } catch (const KeystreamFileError& error) {
      EXPECT_THAT(error.what(), HasSubstr(reason)) << what;
    }
  }

  // Where the origins begin: after magic, version, suffix, count and lengths.
  static constexpr std::size_t kOrigins = 8 + 4 + 4 + 5 + 4 + 2 * 4;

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

TEST_F(SavedKeystreamDamage, AnAlteredOriginIsRefusedAsDamaged) {
  ASSERT_EQ(good_[kOrigins], static_cast<std::uint8_t>(BlockSource::pair));
  for (const std::uint8_t source : {0, 2, 3, 4, 0x81}) {
    Bytes altered = good_;
    altered[kOrigins] = source;
    expect_refused(altered, "source " + std::to_string(source), "is truncated or damaged");
  }
  Bytes altered = good_;
  altered[kOrigins + 3] = '\0';  // the evidence's first byte
  expect_refused(altered, "a NUL in the evidence", "is truncated or damaged");
}

TEST_F(SavedKeystreamDamage, TruncatedEvidenceIsRefusedAsDamaged) {
  const std::size_t evidence_end = kOrigins + 3 + small_origins()[0].evidence.size();
  for (std::size_t length = kOrigins + 1; length < evidence_end; ++length)
    expect_refused(Bytes(good_.begin(), good_.begin() + static_cast<std::ptrdiff_t>(length)),
                   "cut at " + std::to_string(length), "is truncated or damaged");
  // The evidence cut short inside the file, the rest moved up.
  Bytes shorter = good_;
  shorter.erase(shorter.begin() + static_cast<std::ptrdiff_t>(evidence_end) - 1);
  expect_refused(shorter, "one byte of evidence removed", "is truncated or damaged");
}

// --- version 1 files ---------------------------------------------------------------

// A version 1 file written out byte by byte: a full block, a gap and a short
// block. Version 1 saved proved pairs alone, so its blocks come back as pair,
// and the gap as none, all without evidence.
TEST(SavedKeystreamFile, AVersion1FileStillLoadsWithPairAndNoneOrigins) {
  const Bytes cycle = periodic_block(30, 512);
  Bytes file = {0x89, 'D', 'D', 'K', 'S', '\r', '\n', 0x1A,  // magic
                1,    0,   0,   0,                           // version 1
                5,    0,   0,   0,   '.', 'K', 'r', 'e', 'l',  // suffix
                3,    0,   0,   0,                           // 3 blocks
                0x00, 0x80, 0x0C, 0x00,                      // block 0: 819200 bytes
                0,    0,   0,   0,                           // block 1: none
                3,    0,   0,   0};                          // block 2: 3 bytes
  file.insert(file.end(), cycle.begin(), cycle.end());
  file.insert(file.end(), {0xAB, 0xCD, 0xEF});
  dadadev::detail::Hasher hasher(dadadev::detail::HashAlgorithm::sha256);
  hasher.update(file);
  const dadadev::detail::Digest digest = hasher.finish();
  file.insert(file.end(), digest.begin(), digest.end());
  const TempDir dir;
  const auto path = dir.write("old.dks", file);

  const dadadev::KnownKeystream loaded = dadadev::load_keystream_file(path);

  EXPECT_EQ(loaded.suffix(), ".Krel");
  EXPECT_TRUE(same_keystream(loaded.blocks(), Keystream{cycle, Bytes{}, Bytes{0xAB, 0xCD, 0xEF}}));
  const KeystreamOrigins expected = {{BlockSource::pair, ""}, {BlockSource::none, ""}, {BlockSource::pair, ""}};
  EXPECT_EQ(describe(loaded.origins()), describe(expected));
  EXPECT_TRUE(loaded.origins() == expected);
}

// Every keystream version 1 could hold loads as it did, with pair and none origins.
TEST(SavedKeystreamFile, Version1FilesOfEveryShapeStillLoad) {
  const std::vector<Keystream> keystreams = {
      {periodic_block(1, 512)},
      {periodic_block(1, C), krelgen::random_bytes(2, 300), Bytes{}, periodic_block(3, 1000), krelgen::random_bytes(4, 1)},
      {Bytes{}, periodic_block(5, 512 + 511)},
  };
  const TempDir dir;
  for (const Keystream& keystream : keystreams) {
    const auto path = dir.write("old.dks", Layout::of_version_1(keystream, ".Krel").bytes());
    const dadadev::KnownKeystream loaded = dadadev::load_keystream_file(path);
    EXPECT_TRUE(same_keystream(loaded.blocks(), as_loaded(keystream)));
    const KeystreamOrigins expected = origins_of(keystream, BlockSource::pair, "");
    EXPECT_EQ(describe(loaded.origins()), describe(expected));
    EXPECT_TRUE(loaded.origins() == expected);
  }
}

// Saving again writes version 2, whatever version the file it replaces had.
TEST(SavedKeystreamFile, SavingAlwaysWritesVersion2) {
  const TempDir dir;
  const Keystream keystream = small_keystream();
  const auto path = dir.write("infection.dks", Layout::of_version_1(keystream, ".Krel").bytes());
  dadadev::save_keystream_file(path, keystream, ".Krel", small_origins());
  const Bytes saved = krelgen::read_file(path);
  ASSERT_GE(saved.size(), 12u);
  EXPECT_EQ((std::vector<int>(saved.begin() + 8, saved.begin() + 12)), (std::vector<int>{2, 0, 0, 0}));
}

// The size is checked once the version is known, and before the file is read:
// a version 1 file larger than any version 1 file can be is not read at all.
TEST(SavedKeystreamFile, AFileLargerThanItsVersionAllowsIsNotRead) {
  const TempDir dir;
  constexpr std::uintmax_t kLargestVersion1 = 12 + 4 + 255 + 4 + (std::uintmax_t{1} << 20) * (4 + 512) + 32;
  const auto version_1 = dir.write("large.dks", Layout::of_version_1(small_keystream(), ".Krel").bytes());
  std::filesystem::resize_file(version_1, kLargestVersion1 + 1);
  EXPECT_THAT([&] { (void)dadadev::load_keystream_file(version_1); },
              ::testing::ThrowsMessage<KeystreamFileError>(HasSubstr("is not a keystream file: it is far too large")));

  const auto other = dir.write("other.bin", krelgen::random_bytes(3, 100));
  std::filesystem::resize_file(other, kLargestVersion1 + 1);
  EXPECT_THAT([&] { (void)dadadev::load_keystream_file(other); },
              ::testing::ThrowsMessage<KeystreamFileError>(label(other) + " is not a keystream file."));
}

// A file far larger than its own blocks and origins can fill (a sparse one:
// it takes no disk) is refused from its leading fields, before its bulk is
// read: at once, and without memory for it.
TEST(SavedKeystreamFile, AFileLargerThanItsBlocksAllowIsRefusedAtOnce) {
  const TempDir dir;
  const auto path = dir.write("huge.dks", Layout::of(small_keystream(), ".Krel", small_origins()).bytes());
  std::filesystem::resize_file(path, std::uintmax_t{60} << 30);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { (void)dadadev::load_keystream_file(path); },
              ::testing::ThrowsMessage<KeystreamFileError>(
                  label(path) + " is damaged: it holds bytes beyond its last block."));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // The same fields with every evidence at its largest fit: only a byte more is refused.
  Layout largest = Layout::of(small_keystream(), ".Krel", small_origins());
  for (StoredOrigin& origin : largest.origins) origin.evidence.assign(0xFFFF, 'e');
  const Bytes fits = largest.bytes();
  const auto at_the_limit = dir.write("limit.dks", fits);
  EXPECT_EQ(dadadev::load_keystream_file(at_the_limit).origins().front().evidence.size(), 0xFFFFu);
  Bytes over = fits;
  over.push_back(0);
  EXPECT_THAT([&] { (void)dadadev::load_keystream_file(dir.write("over.dks", over)); },
              ::testing::ThrowsMessage<KeystreamFileError>(HasSubstr("beyond its last block")));
}

#ifndef _WIN32
// Only a regular file is read: a FIFO is refused at once, not waited on.
TEST(SavedKeystreamFile, AFifoIsRefusedWithoutWaitingForAWriter) {
  const TempDir dir;
  const auto fifo = dir / "pipe.dks";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto loading = std::async(std::launch::async, [&] {
    try {
      (void)dadadev::load_keystream_file(fifo);
    } catch (const KeystreamFileError& error) {
      return std::string(error.what());
    }
    return std::string("loaded");
  });
  if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Free the reader so that the test can end.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "the load waited on the FIFO";
  }
  EXPECT_EQ(loading.get(), "Could not read keystream file " + label(fifo) +
                               ": it is a FIFO (named pipe), not a regular file");
}
#endif

TEST(SavedKeystreamFile, MissingFilesAndFoldersAreRefused) {
  const TempDir dir;
  const auto missing = dir / "absent.dks";
  EXPECT_THAT([&] { (void)dadadev::load_keystream_file(missing); },
              ::testing::ThrowsMessage<KeystreamFileError>(StartsWith("Could not read keystream file " + label(missing) + ": ")));
  std::filesystem::create_directories(dir / "folder.dks");
  EXPECT_THROW((void)dadadev::load_keystream_file(dir / "folder.dks"), KeystreamFileError);
}

}  // namespace
