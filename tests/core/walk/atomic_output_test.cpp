// Outputs that appear under their final name only once complete: the
// temporary name beside them, whatever the final name's length.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "atomic_output.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/walk.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::Bytes;
using dadadev::detail::AtomicOutputFile;
using testing_support::label;
using testing_support::MessageLog;
using testing_support::same_bytes;
using testing_support::TempDir;

// The longest name most file systems take (NTFS, ext4: 255).
constexpr std::size_t kNameLimit = 255;

// A name of `length` characters ending in `ending`.
std::string long_name(std::size_t length, const std::string& ending) {
  return std::string(length - ending.size(), 'n') + ending;
}

// Every name in `folder`, sorted.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(label(entry.path().filename()));
  return names;
}

// ".dadadev-" + 8 lowercase hex digits + ".tmp".
bool is_short_temporary_name(const std::string& name) {
  const std::string head = ".dadadev-", tail = ".tmp";
  if (name.size() != head.size() + 8 + tail.size()) return false;
  if (name.rfind(head, 0) != 0 || name.substr(name.size() - tail.size()) != tail) return false;
  for (const char c : name.substr(head.size(), 8))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(AtomicOutput, TheTemporaryNameIsShortAndBesideTheFinalOneWhateverItsLength) {
  const TempDir dir;
  for (const std::size_t length : {std::size_t{1}, std::size_t{20}, std::size_t{250}, kNameLimit}) {
    const fs::path final_path = dir / std::string(length, 'n');
    const AtomicOutputFile output(final_path);
    const fs::path temporary = output.temporary_path();
    if (temporary.empty()) {
      // An unnamed file (Linux, O_TMPFILE): nothing in the folder at all.
      EXPECT_TRUE(names_in(dir.path()).empty());
      continue;
    }
    EXPECT_EQ(temporary.parent_path(), final_path.parent_path());
    EXPECT_TRUE(is_short_temporary_name(label(temporary.filename()))) << label(temporary.filename());
    EXPECT_TRUE(fs::is_regular_file(temporary)) << "created at once";
  }
  EXPECT_TRUE(names_in(dir.path()).empty()) << "each temporary file goes with its output";
}

TEST(AtomicOutput, AnOutputWithA250CharacterNameIsWrittenAndRenamedIntoPlace) {
  const TempDir dir;
  const Bytes content = krelgen::text_bytes(1, 70000);
  for (const std::size_t length : {std::size_t{250}, kNameLimit}) {
    const std::string name = long_name(length, ".txt");
    ASSERT_EQ(name.size(), length);
    const fs::path final_path = dir / name;
    {
      AtomicOutputFile output(final_path);
      output.write(content);
      EXPECT_FALSE(fs::exists(final_path)) << "nothing under the final name before commit";
      output.commit(true);
    }
    EXPECT_TRUE(same_bytes(krelgen::read_file(final_path), content)) << length;
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{long_name(250, ".txt"), long_name(kNameLimit, ".txt")}))
      << "no temporary file is left";
}

// A name already taken (a rerun, a link) is replaced through a temporary
// name beside it, whatever the final name's length.
TEST(AtomicOutput, AnOutputReplacesWhatStandsAtItsNameWhateverTheNamesLength) {
  const TempDir dir;
  for (const std::size_t length : {std::size_t{5}, std::size_t{250}, kNameLimit}) {
    const std::string name = long_name(length, ".txt");
    const fs::path final_path = dir.write(name, testing_support::bytes_of("before"));
    AtomicOutputFile output(final_path);
    output.write(testing_support::bytes_of("after"));
    EXPECT_TRUE(same_bytes(krelgen::read_file(final_path), testing_support::bytes_of("before")));
    output.commit(false);
    EXPECT_TRUE(same_bytes(krelgen::read_file(final_path), testing_support::bytes_of("after"))) << length;
    fs::remove(final_path);
    EXPECT_TRUE(names_in(dir.path()).empty()) << "no temporary file is left";
  }
}

TEST(AtomicOutput, WithoutCommitTheTemporaryFileGoesAndTheFinalNameIsLeftAsItWas) {
  const TempDir dir;
  const fs::path final_path = dir.write(long_name(250, ".txt"), testing_support::bytes_of("before"));
  {
    AtomicOutputFile output(final_path);
    output.write(testing_support::bytes_of("after"));
  }
  EXPECT_TRUE(same_bytes(krelgen::read_file(final_path), testing_support::bytes_of("before")));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{long_name(250, ".txt")}));
}

TEST(AtomicOutput, OutputsOpenAtOnceInOneFolderHaveTemporaryFilesOfTheirOwn) {
  const TempDir dir;
  std::vector<std::unique_ptr<AtomicOutputFile>> outputs;
  std::set<fs::path> temporaries;
  std::size_t named = 0;
  for (int i = 0; i < 64; ++i) {
    outputs.push_back(std::make_unique<AtomicOutputFile>(dir / "same.txt"));
    std::string content = "x";
    content += std::to_string(i);
    outputs.back()->write(testing_support::bytes_of(content));
    if (outputs.back()->temporary_path().empty()) continue;  // unnamed: nothing to share
    ++named;
    temporaries.insert(outputs.back()->temporary_path());
  }
  EXPECT_EQ(temporaries.size(), named);
  // Committed one after the other, each replaces the one before.
  for (auto& output : outputs) output->commit(false);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"same.txt"}));
  EXPECT_TRUE(same_bytes(krelgen::read_file(dir / "same.txt"), testing_support::bytes_of("x63")));
}

// A complete output may take its free name before its turn; the name goes
// again unless the output is committed, and only while it still names that
// output.
enum class AfterLinkAhead { committed, dropped, dropped_after_another_took_the_name };

class LinkAhead : public ::testing::TestWithParam<AfterLinkAhead> {};

TEST_P(LinkAhead, TheNameStaysOnlyOnCommitAndOnlyTheOutputsOwnNameGoes) {
  const TempDir dir;
  const fs::path final_path = dir / "report.txt";
  const Bytes content = krelgen::text_bytes(3, 5000);
  {
    AtomicOutputFile output(final_path);
    output.write(content);
    const bool linked = output.link_ahead();
#ifdef _WIN32
    EXPECT_FALSE(linked) << "Windows renames at commit";
#else
    EXPECT_EQ(linked, output.temporary_path().empty())
        << "an unnamed file takes its name ahead; a named temporary file waits for commit";
#endif
    if (!linked) {
      EXPECT_FALSE(fs::exists(final_path)) << "nothing under the final name before commit";
      return;
    }
    EXPECT_TRUE(same_bytes(krelgen::read_file(final_path), content)) << "complete when it takes the name";
    EXPECT_FALSE(output.link_ahead()) << "once is enough";
    switch (GetParam()) {
      case AfterLinkAhead::committed:
        output.commit(false);
        break;
      case AfterLinkAhead::dropped:
        break;
      case AfterLinkAhead::dropped_after_another_took_the_name:
        fs::remove(final_path);
        dir.write("report.txt", testing_support::bytes_of("someone else's"));
        break;
    }
  }
  switch (GetParam()) {
    case AfterLinkAhead::committed:
      EXPECT_TRUE(same_bytes(krelgen::read_file(final_path), content));
      break;
    case AfterLinkAhead::dropped:
      EXPECT_TRUE(names_in(dir.path()).empty()) << "the name stands free again";
      break;
    case AfterLinkAhead::dropped_after_another_took_the_name:
      EXPECT_TRUE(same_bytes(krelgen::read_file(final_path), testing_support::bytes_of("someone else's")))
          << "a file that is not the output keeps the name";
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, LinkAhead,
                         ::testing::Values(AfterLinkAhead::committed, AfterLinkAhead::dropped,
                                           AfterLinkAhead::dropped_after_another_took_the_name),
                         [](const auto& info) {
                           switch (info.param) {
                             case AfterLinkAhead::committed: return std::string("Committed");
                             case AfterLinkAhead::dropped: return std::string("Dropped");
                             default: return std::string("DroppedAfterAnotherTookTheName");
                           }
                         });

TEST(AtomicOutput, ATakenNameIsNotTakenAheadAndIsReplacedOnlyOnCommit) {
  const TempDir dir;
  const fs::path final_path = dir.write("taken.txt", testing_support::bytes_of("before"));
  {
    AtomicOutputFile output(final_path);
    output.write(testing_support::bytes_of("after"));
    EXPECT_FALSE(output.link_ahead());
    EXPECT_TRUE(same_bytes(krelgen::read_file(final_path), testing_support::bytes_of("before")));
  }
  EXPECT_TRUE(same_bytes(krelgen::read_file(final_path), testing_support::bytes_of("before")))
      << "dropped: what stood there stays";
  AtomicOutputFile output(final_path);
  output.write(testing_support::bytes_of("after"));
  EXPECT_FALSE(output.link_ahead());
  output.commit(false);
  EXPECT_TRUE(same_bytes(krelgen::read_file(final_path), testing_support::bytes_of("after")));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"taken.txt"}));
}

// --- Through the walk ---------------------------------------------------------

TEST(AtomicOutputWalk, AFileWithA255CharacterNameIsDecryptedToIts250CharacterOutput) {
  const TempDir dir;
  const krelgen::KrelModel model(2024);
  const std::string output_name = long_name(250, ".txt");
  const std::string encrypted_name = output_name + ".Krel";
  ASSERT_EQ(encrypted_name.size(), kNameLimit);
  const Bytes plain = krelgen::text_bytes(7, 300000);
  Bytes cipher = plain;
  model.apply(cipher, 0);
  const fs::path encrypted = dir.write(fs::path("deep") / encrypted_name, cipher);

  MessageLog log;
  const dadadev::WalkSummary summary =
      dadadev::walk_and_decrypt(dir.path(), model.keystream(1), log.callback(), dadadev::WalkOptions{});
  const fs::path output = dir / "deep" / output_name;
  EXPECT_EQ(summary.fully_decrypted, 1u);
  EXPECT_EQ(summary.failed, 0u);
  EXPECT_TRUE(same_bytes(krelgen::read_file(output), plain));
  EXPECT_TRUE(same_bytes(krelgen::read_file(encrypted), cipher)) << "the encrypted file is only read";
  EXPECT_EQ(names_in(dir / "deep"), (std::set<std::string>{encrypted_name, output_name}))
      << "no temporary file is left";
  EXPECT_NE(std::find(log.messages.begin(), log.messages.end(), "  Decrypted " + label(output) + " successfully."),
            log.messages.end());
}

}  // namespace

namespace {

// Committed without replacing, an output never takes a name that is taken,
// whatever stands there, and leaves nothing behind; a free name it takes.
TEST(AtomicOutput, ACommitThatMayNotReplaceKeepsWhatStandsAtTheName) {
  const TempDir dir;
  const fs::path taken = dir.write("taken.txt", testing_support::bytes_of("the user's"));
  std::error_code link_error;
  fs::create_symlink(dir / "nowhere", dir / "link.txt", link_error);
  for (const fs::path& name : {taken, dir / "link.txt"}) {
    if (name == dir / "link.txt" && link_error) continue;
    AtomicOutputFile output(name);
    output.write(testing_support::bytes_of("new"));
    try {
      output.commit(false, false);
      ADD_FAILURE() << "replaced " << label(name);
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), std::errc::file_exists) << error.what();
    }
  }
  EXPECT_TRUE(same_bytes(krelgen::read_file(taken), testing_support::bytes_of("the user's")));
  if (!link_error) {
    EXPECT_EQ(fs::symlink_status(dir / "link.txt").type(), fs::file_type::symlink);
  }
  {
    AtomicOutputFile output(dir / "free.txt");
    output.write(testing_support::bytes_of("new"));
    output.commit(false, false);
  }
  EXPECT_TRUE(same_bytes(krelgen::read_file(dir / "free.txt"), testing_support::bytes_of("new")));
  std::set<std::string> expected{"taken.txt", "free.txt"};
  if (!link_error) expected.insert("link.txt");
  EXPECT_EQ(names_in(dir.path()), expected) << "no temporary file is left";
}

}  // namespace
