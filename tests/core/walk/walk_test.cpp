// Decrypting a whole tree: which files, in what order, under which names,
// what is logged, and what the walk must never touch.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "dadadev/cancel.hpp"
#include "dadadev/keystream.hpp"
#include "dadadev/walk.hpp"
#include "krel_model.hpp"
#include "test_helpers.hpp"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

namespace fs = std::filesystem;
using dadadev::Bytes;
using dadadev::CHUNK_SIZE;
using dadadev::Keystream;
using testing_support::label;
using testing_support::MessageLog;
using testing_support::same_bytes;
#ifndef _WIN32
using testing_support::become_nobody;
using testing_support::in_child;
#endif
using testing_support::TempDir;

const krelgen::KrelModel kModel(2024);

Bytes encrypted(Bytes plain) {
  kModel.apply(plain, 0);
  return plain;
}

Bytes random(std::uint64_t seed, std::size_t size) { return krelgen::random_bytes(seed, size); }
Bytes text(std::uint64_t seed, std::size_t size) { return krelgen::text_bytes(seed, size); }

// A '/'-separated relative name joined the way the library joins paths.
fs::path under(const fs::path& start, std::string_view relative) {
  fs::path path = start;
  std::size_t from = 0;
  while (from <= relative.size()) {
    const std::size_t slash = std::min(relative.find('/', from), relative.size());
    path /= fs::path(std::string(relative.substr(from, slash - from)));
    from = slash + 1;
  }
  return path;
}

// The messages of the walk, word for word.
std::string found(const fs::path& file) { return "Found encrypted file: " + label(file); }
std::string checking(bool encrypted) { return std::string("  Checking if encrypted: ") + (encrypted ? "True" : "False"); }
std::string copying(const fs::path& file, const fs::path& copy) {
  return "  Making a copy of " + label(file.filename()) + " as it does not appear to be encrypted: " + label(copy);
}
std::string warning(const fs::path& file, const fs::path& output) {
  return "  WARNING: only partial keystream coverage available for " + label(file.filename()) +
         " -- some bytes could not be recovered and are still encrypted. Saving as " + label(output);
}
std::string decrypted(const fs::path& output) { return "  Decrypted " + label(output) + " successfully."; }
std::string partially(const fs::path& output) { return "  Partially decrypted " + label(output) + "."; }
std::string error_prefix(const fs::path& file) { return "  Error processing " + label(file) + ": "; }

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The lines about one file: its found line and the indented lines after it.
std::vector<std::string> lines_about(const std::vector<std::string>& log, const fs::path& file) {
  std::vector<std::string> lines;
  const auto it = std::find(log.begin(), log.end(), found(file));
  if (it == log.end()) return lines;
  lines.push_back(*it);
  for (auto next = it + 1; next != log.end() && starts_with(*next, "  "); ++next) lines.push_back(*next);
  return lines;
}

// The paths of the found lines, in order.
std::vector<std::string> found_paths(const std::vector<std::string>& log) {
  std::vector<std::string> paths;
  const std::string prefix = "Found encrypted file: ";
  for (const std::string& line : log)
    if (starts_with(line, prefix)) paths.push_back(line.substr(prefix.size()));
  return paths;
}

// Every entry below `root`, '/'-separated, folders ending in '/'. Links are
// listed, not followed.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().lexically_relative(root).generic_string();
    if (it->symlink_status().type() == fs::file_type::directory) name += '/';
    entries.insert(name);
  }
  return entries;
}

// Temporary outputs left behind by an interrupted write.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> found_names;
  for (const std::string& name : tree(root))
    if (name.find(".dadadev-") != std::string::npos) found_names.push_back(name);
  return found_names;
}

Bytes read(const fs::path& file) { return krelgen::read_file(file); }

// Files that must come out of a walk exactly as they went in. Their times are
// set back first, so that any write would show in them.
class Untouched {
 public:
  void add(const fs::path& file) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(30));
    files_.push_back({file, read(file), fs::last_write_time(file)});
  }

  [[nodiscard]] ::testing::AssertionResult check() const {
    for (const Entry& entry : files_) {
      std::error_code error;
      if (fs::symlink_status(entry.path, error).type() == fs::file_type::not_found)
        return ::testing::AssertionFailure() << label(entry.path) << " is gone";
      if (auto same = same_bytes(read(entry.path), entry.bytes); !same)
        return ::testing::AssertionFailure() << label(entry.path) << " changed: " << same.message();
      if (fs::last_write_time(entry.path) != entry.time)
        return ::testing::AssertionFailure() << label(entry.path) << " has a new modification time";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  struct Entry {
    fs::path path;
    Bytes bytes;
    fs::file_time_type time;
  };
  std::vector<Entry> files_;
};

#ifdef _WIN32

// The standard library of this tool chain neither makes nor recognises
// links on Windows: ask the system.
bool is_regular_not_link(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

// Needs a privilege or developer mode. Returns why it failed, or nothing.
std::string make_symlink(const fs::path& target, const fs::path& link, bool directory) {
#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif
  const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags))
    return "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
  // Some systems claim success without making one.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return "CreateSymbolicLinkW reported success but made no link";
  return {};
}

#else

bool is_regular_not_link(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

std::string make_symlink(const fs::path& target, const fs::path& link, bool directory) {
  std::error_code error;
  if (directory)
    fs::create_directory_symlink(target, link, error);
  else
    fs::create_symlink(target, link, error);
  if (!error) return {};
  ADD_FAILURE() << "cannot create the link " << label(link) << ": " << error.message();
  return error.message();
}

#endif

#define REQUIRE_SYMLINK(target, link, directory)                                        \
  do {                                                                                  \
    if (const std::string why = make_symlink(target, link, directory); !why.empty()) {  \
      if (::testing::Test::HasFailure()) return;                                        \
      GTEST_SKIP() << "symbolic links cannot be created here: " << why;                 \
    }                                                                                   \
  } while (false)

// ---------------------------------------------------------------------------
// One file, every outcome: the log, the outputs and nothing else.

struct OutcomeCase {
  const char* name;
  const char* entry;   // below the start folder, '/'-separated
  Bytes content;       // stored under `entry`
  std::size_t blocks;  // keystream blocks
  bool cleartext;      // the detector should call it not encrypted
  const char* output;
  const char* copy = nullptr;
  // The decrypted head is not of the type the name says (a "  Note: " line).
  bool not_its_type = false;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.entry; }

class WalkOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(WalkOutcome, LogsAndWritesExactlyTheOutputs) {
  const OutcomeCase& c = GetParam();
  const TempDir dir;
  const fs::path file = under(dir.path(), c.entry);
  dir.write(under({}, c.entry), c.content);
  Untouched originals;
  originals.add(file);
  const fs::path output = under(dir.path(), c.output);
  const bool partial = std::string_view(c.output).ends_with(".partial-decrypted");
  const Keystream keystream = kModel.keystream(c.blocks);

  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), keystream, log.callback()), 1u);

  std::vector<std::string> expected{found(file), checking(!c.cleartext)};
  if (c.copy) expected.push_back(copying(file, under(dir.path(), c.copy)));
  if (partial) expected.push_back(warning(file, output));
  expected.push_back(partial ? partially(output) : decrypted(output));
  if (c.not_its_type)
    expected.push_back(testing_support::not_its_type(fs::path(c.entry).stem().extension().string()));
  EXPECT_EQ(log.messages, expected);

  const dadadev::DecryptionResult reference = dadadev::decrypt_with_coverage(c.content, keystream);
  ASSERT_EQ(reference.fully_covered, !partial) << "the case's output name contradicts its keystream";
  EXPECT_TRUE(is_regular_not_link(output));
  EXPECT_TRUE(same_bytes(read(output), reference.decrypted_bytes));
  if (c.copy) {
    EXPECT_TRUE(same_bytes(read(under(dir.path(), c.copy)), c.content));
  }

  std::set<std::string> expected_tree{c.entry, c.output};
  if (c.copy) expected_tree.insert(c.copy);
  for (const std::string& entry : std::set<std::string>(expected_tree))
    for (std::size_t slash = entry.find('/'); slash != std::string::npos; slash = entry.find('/', slash + 1))
      expected_tree.insert(entry.substr(0, slash + 1));
  EXPECT_EQ(tree(dir.path()), expected_tree);
  EXPECT_TRUE(originals.check());
}

INSTANTIATE_TEST_SUITE_P(
    Writes, WalkOutcome,
    ::testing::Values(
        OutcomeCase{"Encrypted", "photo.png.Krel", encrypted(random(1, 5000)), 1, false, "photo.png", nullptr, true},
        OutcomeCase{"BeyondTheKeystream", "video.mp4.Krel", encrypted(random(2, CHUNK_SIZE + 1000)), 1, false,
                    "video.mp4.partial-decrypted", nullptr, true},
        OutcomeCase{"TextUnderTheSuffix", "notes.txt.Krel", text(3, 3000), 1, true, "notes.txt",
                    "notes.already_cleartext.txt"},
        // Compressed cleartext is told by its signature, not its entropy.
        OutcomeCase{"PictureUnderTheSuffix", "photo.png.Krel", testing_support::png_file(4000), 1, true, "photo.png",
                    "photo.already_cleartext.png", true},
        OutcomeCase{"PictureUnderUpperCaseExtension", "PHOTO.PNG.Krel", testing_support::png_file(4000), 1, true,
                    "PHOTO.PNG", "PHOTO.already_cleartext.PNG", true},
        // The expected type comes from the output name: a picture named .jpg
        // is judged by its entropy.
        OutcomeCase{"PictureUnderOtherExtension", "photo.jpg.Krel", testing_support::png_file(4000), 1, false,
                    "photo.jpg", nullptr, true},
        OutcomeCase{"CleartextBeyondTheKeystream", "book.txt.Krel", text(4, CHUNK_SIZE + 10), 1, true,
                    "book.txt.partial-decrypted", "book.already_cleartext.txt"},
        OutcomeCase{"ShortTextCountsAsEncrypted", "tiny.txt.Krel", testing_support::bytes_of("hello"), 1, false,
                    "tiny.txt"},
        OutcomeCase{"EmptyFile", "empty.dat.Krel", Bytes{}, 1, false, "empty.dat"},
        OutcomeCase{"EmptyKeystream", "data.bin.Krel", encrypted(random(5, 1000)), 0, false,
                    "data.bin.partial-decrypted"},
        OutcomeCase{"EmptyFileEmptyKeystream", "empty.dat.Krel", Bytes{}, 0, false, "empty.dat"},
        OutcomeCase{"UpperCaseSuffix", "Report.DOCX.KREL", encrypted(random(6, 2000)), 1, false, "Report.DOCX", nullptr,
                    true},
        OutcomeCase{"LowerCaseSuffixTwoExtensions", "archive.tar.gz.krel", text(7, 2000), 1, true, "archive.tar.gz",
                    "archive.tar.already_cleartext.gz", true},
        OutcomeCase{"NoExtension", "README.Krel", text(8, 2000), 1, true, "README", "README.already_cleartext"},
        OutcomeCase{"DotFile", ".profile.Krel", text(9, 2000), 1, true, ".profile", ".profile.already_cleartext"},
        OutcomeCase{"DotInFolderName", "photos.old/README.Krel", text(10, 2000), 1, true, "photos.old/README",
                    "photos.old/README.already_cleartext"},
        OutcomeCase{"SuffixTwice", "notes.Krel.Krel", encrypted(random(11, 900)), 1, false, "notes.Krel"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Which names are handled.

TEST(WalkMatch, TakesFileNamesEndingWithTheSuffixInAnyCaseAndNothingElse) {
  const TempDir dir;
  Untouched originals;
  const std::vector<std::string> matching = {"a.png.Krel", "b.png.krel", "c.png.KREL", "old.Krel/f.txt.Krel",
                                             "deep/er/still/g.txt.Krel"};
  for (std::size_t i = 0; i < matching.size(); ++i)
    originals.add(dir.write(under({}, matching[i]), encrypted(random(20 + i, 700))));
  for (const char* other : {"d.Krel.bak", "eKrel", "plain.txt", "deep/h.Krel.txt"})
    originals.add(dir.write(under({}, other), encrypted(random(30, 700))));
  fs::create_directories(dir / "empty.Krel");
  const std::set<std::string> before = tree(dir.path());
  EXPECT_EQ(dadadev::count_encrypted_files(dir.path()).files, matching.size());

  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback()), matching.size());

  std::set<std::string> found_set;
  for (const std::string& path : found_paths(log.messages)) found_set.insert(path);
  std::set<std::string> expected_found;
  for (const std::string& name : matching) expected_found.insert(label(under(dir.path(), name)));
  EXPECT_EQ(found_set, expected_found);
  EXPECT_EQ(found_paths(log.messages).size(), matching.size());

  // Exactly one output per match; folders bearing the suffix are only entered.
  std::set<std::string> expected_after = before;
  for (const char* output : {"a.png", "b.png", "c.png", "old.Krel/f.txt", "deep/er/still/g.txt"})
    expected_after.insert(output);
  EXPECT_EQ(tree(dir.path()), expected_after);
  EXPECT_TRUE(same_bytes(read(dir / "b.png"), random(21, 700)));
  EXPECT_TRUE(originals.check());
}

TEST(WalkMatch, AnotherSuffixSelectsOtherFiles) {
  const TempDir dir;
  dir.write("a.txt.Krel", encrypted(random(1, 600)));
  dir.write("b.txt.id-77.[x].locked", encrypted(random(2, 600)));
  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback(), ".ID-77.[X].Locked"), 1u);
  EXPECT_EQ(found_paths(log.messages), std::vector<std::string>{label(dir / "b.txt.id-77.[x].locked")});
  EXPECT_TRUE(same_bytes(read(dir / "b.txt"), random(2, 600)));
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
}

TEST(WalkMatch, ANameThatIsOnlyTheSuffixIsReportedAndNothingIsWritten) {
  const TempDir dir;
  dir.write(".Krel", encrypted(random(1, 600)));
  dir.write(under({}, "next/b.txt.Krel"), encrypted(random(2, 600)));
  const std::set<std::string> before = tree(dir.path());
  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback()), 1u);
  const auto lines = lines_about(log.messages, dir / ".Krel");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(starts_with(lines.back(), error_prefix(dir / ".Krel"))) << lines.back();
  std::set<std::string> expected = before;
  expected.insert("next/b.txt");
  EXPECT_EQ(tree(dir.path()), expected);
}

// ---------------------------------------------------------------------------
// Order: listing order, a folder's files before anything below it, depth first.

// The order the walk must follow, computed from the same listings.
void listing_order(const fs::path& folder, std::vector<std::string>& order) {
  std::vector<fs::path> subfolders;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory() && !entry.is_symlink())
      subfolders.push_back(entry.path());
    else if (entry.path().filename().string().ends_with(".Krel"))
      order.push_back(label(folder / entry.path().filename()));
  }
  for (const fs::path& subfolder : subfolders) listing_order(subfolder, order);
}

TEST(WalkOrder, FilesBeforeSubfoldersDepthFirstInListingOrder) {
  const TempDir dir;
  // Folders are made before files, and names are not created in sorted
  // order, so that neither creation nor name order passes for listing order.
  const std::vector<std::string> folders = {"zeta", "alpha", "mid", "zeta/inner", "zeta/inner/deepest", "alpha/b",
                                            "alpha/a", "mid/x.Krel"};
  for (const std::string& folder : folders) fs::create_directories(under(dir.path(), folder));
  std::uint64_t seed = 100;
  for (const std::string& folder : std::vector<std::string>{"", "zeta", "alpha", "mid", "zeta/inner",
                                                            "zeta/inner/deepest", "alpha/b", "alpha/a", "mid/x.Krel"}) {
    for (const char* name : {"q.bin.Krel", "c.bin.Krel", "m.bin.Krel"})
      dir.write(folder.empty() ? fs::path(name) : under({}, folder) / name, encrypted(random(++seed, 600)));
  }

  std::vector<std::string> expected;
  listing_order(dir.path(), expected);
  ASSERT_EQ(expected.size(), 27u);

  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback()), 27u);
  const std::vector<std::string> order = found_paths(log.messages);
  EXPECT_EQ(order, expected);

  // The same rules checked on the structure alone: each folder's own files
  // come first and each subtree is finished before the next begins.
  for (const std::string& folder : std::vector<std::string>{"", "zeta", "alpha", "mid", "zeta/inner", "alpha/b"}) {
    const std::string prefix = label(folder.empty() ? dir.path() : under(dir.path(), folder)) +
                               static_cast<char>(fs::path::preferred_separator);
    std::vector<std::size_t> own, below;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (!starts_with(order[i], prefix)) continue;
      (order[i].find(static_cast<char>(fs::path::preferred_separator), prefix.size()) == std::string::npos ? own
                                                                                                             : below)
          .push_back(i);
    }
    SCOPED_TRACE(folder);
    ASSERT_EQ(own.size(), 3u);
    std::vector<std::size_t> all = own;
    all.insert(all.end(), below.begin(), below.end());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end())) << "a file below the folder came before one of its own";
    EXPECT_EQ(all.back() - all.front() + 1, all.size()) << "the subtree was interrupted";
  }
}

// ---------------------------------------------------------------------------
// Links and folders that are not entered.

TEST(WalkLinks, LinksToFoldersAreNotEnteredLinksToFilesAreHandled) {
  const TempDir dir;
  const TempDir outside;
  Untouched originals;
  originals.add(outside.write("far.txt.Krel", encrypted(random(1, 700))));
  originals.add(outside.write("target.txt.Krel", encrypted(random(2, 700))));
  originals.add(dir.write(under({}, "real/y.txt.Krel"), encrypted(random(3, 700))));
  const std::set<std::string> outside_before = tree(outside.path());
  REQUIRE_SYMLINK(dir / "real", dir / "inner", true);
  REQUIRE_SYMLINK(outside.path(), dir / "away", true);
  REQUIRE_SYMLINK(outside / "target.txt.Krel", dir / "link.txt.Krel", false);

  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback()), 2u);
  EXPECT_EQ(found_paths(log.messages),
            (std::vector<std::string>{label(dir / "link.txt.Krel"), label(dir / "real" / "y.txt.Krel")}));
  EXPECT_TRUE(is_regular_not_link(dir / "link.txt"));
  EXPECT_TRUE(same_bytes(read(dir / "link.txt"), random(2, 700)));
  EXPECT_EQ(tree(outside.path()), outside_before);
  EXPECT_TRUE(originals.check());
}

TEST(WalkLinks, AStartFolderThatIsALinkIsWalked) {
  const TempDir dir;
  dir.write(under({}, "real/y.txt.Krel"), encrypted(random(3, 700)));
  REQUIRE_SYMLINK(dir / "real", dir / "start", true);
  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir / "start", kModel.keystream(1), log.callback()), 1u);
  EXPECT_EQ(found_paths(log.messages), std::vector<std::string>{label(dir / "start" / "y.txt.Krel")});
  EXPECT_TRUE(same_bytes(read(dir / "real" / "y.txt"), random(3, 700)));
}

#ifdef _WIN32
// A junction made by hand: a folder with a mount-point reparse point.
// Returns the system's error, 0 on success.
DWORD make_junction(const fs::path& target, const fs::path& link) {
  fs::create_directory(link);
  const HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  const std::wstring print = fs::absolute(target).wstring();
  const std::wstring substitute = L"\\??\\" + print;
  const auto bytes = [](const std::wstring& s) { return static_cast<WORD>(s.size() * sizeof(wchar_t)); };
  // REPARSE_DATA_BUFFER, MountPointReparseBuffer layout.
  std::vector<std::uint8_t> buffer(8 + 8 + bytes(substitute) + bytes(print) + 4, 0);
  const auto put16 = [&](std::size_t at, WORD value) { std::memcpy(buffer.data() + at, &value, 2); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  put16(4, static_cast<WORD>(buffer.size() - 8));
  put16(8, 0);
  put16(10, bytes(substitute));
  put16(12, static_cast<WORD>(bytes(substitute) + 2));
  put16(14, bytes(print));
  std::memcpy(buffer.data() + 16, substitute.data(), bytes(substitute));
  std::memcpy(buffer.data() + 16 + bytes(substitute) + 2, print.data(), bytes(print));
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  nullptr, 0, &returned, nullptr);
  const DWORD error = ok ? 0 : GetLastError();
  CloseHandle(handle);
  return error;
}

TEST(WalkLinks, JunctionsAreNotEntered) {
  const TempDir dir;
  const TempDir outside;
  outside.write("far.txt.Krel", encrypted(random(1, 700)));
  dir.write("near.txt.Krel", encrypted(random(2, 700)));
  if (const DWORD error = make_junction(outside.path(), dir / "junction"))
    GTEST_SKIP() << "directory junctions cannot be created here (error " << error << ")";
  ASSERT_TRUE(fs::exists(dir / "junction" / "far.txt.Krel")) << "the junction does not lead to its target";
  const std::set<std::string> outside_before = tree(outside.path());
  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback()), 1u);
  EXPECT_EQ(found_paths(log.messages), std::vector<std::string>{label(dir / "near.txt.Krel")});
  EXPECT_EQ(tree(outside.path()), outside_before);
}
#endif

// ---------------------------------------------------------------------------
// A link planted at an output name is never written through: replaced where
// the file looks encrypted, kept (with a line, the file failed) where not.

struct PlantedCase {
  const char* name;
  const char* entry;
  Bytes content;
  const char* planted;  // the output name the link stands at
  bool dangling;        // the link points at nothing yet
  bool kept;            // the file does not look encrypted: the link stays
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.planted; }

class WalkPlantedLink : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(WalkPlantedLink, IsReplacedAndItsTargetStaysUnwritten) {
  const PlantedCase& c = GetParam();
  const TempDir dir;
  const TempDir outside;
  const fs::path file = dir.write(c.entry, c.content);
  const fs::path victim = outside / "victim.txt";
  if (!c.dangling) krelgen::write_file(victim, testing_support::bytes_of("must stay as it is"));
  REQUIRE_SYMLINK(victim, dir / c.planted, false);

  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback()), c.kept ? 0u : 1u);
  for (const std::string& line : log.messages) EXPECT_FALSE(starts_with(line, "  Error")) << line;

  if (c.kept) {
    EXPECT_EQ(fs::symlink_status(dir / c.planted).type(), fs::file_type::symlink);
    const std::string kept = "  Kept " + label(dir / c.planted) + ": a file is already there and " +
                             label(file.filename()) + " does not look encrypted, so it is not replaced.";
    EXPECT_NE(std::find(log.messages.begin(), log.messages.end(), kept), log.messages.end())
        << ::testing::PrintToString(log.messages);
  } else {
    EXPECT_TRUE(is_regular_not_link(dir / c.planted));
    EXPECT_TRUE(same_bytes(read(dir / c.planted), dadadev::decrypt(c.content, kModel.keystream(1))));
  }
  if (c.dangling) {
    EXPECT_FALSE(fs::exists(victim));
  } else {
    EXPECT_TRUE(same_bytes(read(victim), testing_support::bytes_of("must stay as it is")));
  }
  EXPECT_EQ(tree(outside.path()), c.dangling ? std::set<std::string>{} : std::set<std::string>{"victim.txt"});
  EXPECT_TRUE(same_bytes(read(file), c.content));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, WalkPlantedLink,
    ::testing::Values(
        PlantedCase{"Output", "photo.png.Krel", encrypted(random(1, 3000)), "photo.png", false, false},
        PlantedCase{"OutputDangling", "photo.png.Krel", encrypted(random(1, 3000)), "photo.png", true, false},
        PlantedCase{"Partial", "video.mp4.Krel", encrypted(random(2, CHUNK_SIZE + 5)), "video.mp4.partial-decrypted",
                    false, false},
        PlantedCase{"Copy", "notes.txt.Krel", text(3, 3000), "notes.already_cleartext.txt", false, true},
        PlantedCase{"CopyDangling", "notes.txt.Krel", text(3, 3000), "notes.already_cleartext.txt", true, true},
        PlantedCase{"NotEncryptedOutput", "notes.txt.Krel", text(3, 3000), "notes.txt", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// An output name that names a file bearing the suffix.

TEST(WalkCollision, AnEncryptedNeighbourAtTheOutputNameIsNeverWrittenOver) {
  const TempDir dir;
  Untouched originals;
  const fs::path twice = dir.write("notes.Krel.Krel", encrypted(random(1, 900)));
  const fs::path once = dir.write("notes.Krel", encrypted(random(2, 900)));
  originals.add(twice);
  originals.add(once);

  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback()), 1u);
  const auto lines = lines_about(log.messages, twice);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], checking(true));
  EXPECT_TRUE(starts_with(lines[2], error_prefix(twice))) << lines[2];
  EXPECT_EQ(lines_about(log.messages, once),
            (std::vector<std::string>{found(once), checking(true), decrypted(dir / "notes")}));
  EXPECT_TRUE(originals.check());
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"notes.Krel.Krel", "notes.Krel", "notes"}));
}

TEST(WalkCollision, AnEncryptedNeighbourAtTheCopyNameIsNeverWrittenOver) {
  const TempDir dir;
  Untouched originals;
  const fs::path twice = dir.write("notes.Krel.Krel", text(1, 900));
  const fs::path neighbour = dir.write("notes.already_cleartext.Krel", encrypted(random(2, 900)));
  originals.add(twice);
  originals.add(neighbour);

  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback()), 1u);
  const auto lines = lines_about(log.messages, twice);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], copying(twice, neighbour));
  EXPECT_TRUE(starts_with(lines[3], error_prefix(twice))) << lines[3];
  EXPECT_TRUE(originals.check());
  EXPECT_EQ(tree(dir.path()),
            (std::set<std::string>{"notes.Krel.Krel", "notes.already_cleartext.Krel", "notes.already_cleartext"}));
}

TEST(WalkCollision, AnOutputNameBearingTheSuffixIsWrittenWhenFreeAndHandledByTheNextWalk) {
  const TempDir dir;
  Untouched originals;
  // Encrypted twice over: its output is still encrypted once.
  const fs::path twice = dir.write("notes.Krel.Krel", random(1, 900));
  originals.add(twice);

  MessageLog first;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), first.callback()), 1u);
  EXPECT_EQ(first.messages, (std::vector<std::string>{found(twice), checking(true), decrypted(dir / "notes.Krel")}));
  const Bytes once = read(dir / "notes.Krel");
  EXPECT_TRUE(same_bytes(once, encrypted(random(1, 900))));

  // Now notes.Krel is a match of its own, and the output of notes.Krel.Krel
  // names it: it is handled, never written over.
  MessageLog second;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), second.callback()), 1u);
  EXPECT_EQ(lines_about(second.messages, dir / "notes.Krel"),
            (std::vector<std::string>{found(dir / "notes.Krel"), checking(true), decrypted(dir / "notes")}));
  const auto lines = lines_about(second.messages, twice);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(starts_with(lines[2], error_prefix(twice))) << lines[2];
  EXPECT_TRUE(same_bytes(read(dir / "notes.Krel"), once));
  EXPECT_TRUE(same_bytes(read(dir / "notes"), random(1, 900)));
  EXPECT_TRUE(originals.check());
}

#ifdef _WIN32
// Windows drops a trailing dot or blank from a name and takes a short 8.3
// alias for its long original: such an output name would replace the
// encrypted file it stands for.
TEST(WalkCollision, AnOutputNameWindowsResolvesToAnEncryptedNeighbourIsNeverWrittenOver) {
  std::vector<std::pair<std::string, std::string>> cases = {{"notes.Krel", "notes.Krel..Krel"},
                                                            {"notes.Krel", "notes.Krel .Krel"}};
  {
    const TempDir probe;
    krelgen::write_file(probe / "longname of a picture.png.Krel", Bytes{});
    wchar_t alias[MAX_PATH];
    const DWORD length = GetShortPathNameW((probe / "longname of a picture.png.Krel").c_str(), alias, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
      const std::string short_name = fs::path(alias).filename().string();
      if (short_name != "longname of a picture.png.Krel")
        cases.emplace_back("longname of a picture.png.Krel", short_name + ".Krel");
    }
  }
  for (const auto& [neighbour_name, handled_name] : cases) {
    SCOPED_TRACE(handled_name);
    const TempDir dir;
    Untouched originals;
    const fs::path neighbour = dir.write(neighbour_name, encrypted(random(2, 900)));
    const fs::path handled = dir.write(handled_name, encrypted(random(1, 900)));
    ASSERT_TRUE(fs::exists(handled)) << "the name cannot be made here";
    originals.add(neighbour);
    originals.add(handled);

    MessageLog log;
    (void)dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback());
    const auto lines = lines_about(log.messages, handled);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(starts_with(lines.back(), error_prefix(handled))) << lines.back();
    EXPECT_TRUE(originals.check());
  }
}
#endif

// With one of the walk's own endings as the suffix, the output or the copy
// would be the file being read.
struct OwnEndingCase {
  const char* name;
  const char* suffix;
  const char* entry;
  Bytes content;
  std::vector<std::string> (*lines_before_error)(const fs::path& file);
};

void PrintTo(const OwnEndingCase& c, std::ostream* os) { *os << c.suffix; }

class WalkCollisionWithItself : public ::testing::TestWithParam<OwnEndingCase> {};

TEST_P(WalkCollisionWithItself, TheFileIsReportedAndLeftAsItWas) {
  const OwnEndingCase& c = GetParam();
  const TempDir dir;
  Untouched originals;
  const fs::path file = dir.write(c.entry, c.content);
  originals.add(file);

  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback(), c.suffix), 0u);
  std::vector<std::string> expected = c.lines_before_error(file);
  ASSERT_EQ(log.messages.size(), expected.size() + 1) << ::testing::PrintToString(log.messages);
  EXPECT_EQ(std::vector<std::string>(log.messages.begin(), log.messages.end() - 1), expected);
  EXPECT_TRUE(starts_with(log.messages.back(), error_prefix(file))) << log.messages.back();
  EXPECT_TRUE(originals.check());
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    OwnEndings, WalkCollisionWithItself,
    ::testing::Values(
        OwnEndingCase{"Partial", ".partial-decrypted", "data.partial-decrypted", encrypted(random(1, CHUNK_SIZE + 9)),
                      [](const fs::path& file) {
                        return std::vector<std::string>{found(file), checking(true), warning(file, file)};
                      }},
        OwnEndingCase{"Cleartext", ".already_cleartext", "notes.already_cleartext", text(2, 2000),
                      [](const fs::path& file) {
                        return std::vector<std::string>{found(file), checking(false), copying(file, file)};
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WalkSuffix, AnEmptySuffixIsRefusedWithOneLine) {
  const TempDir dir;
  Untouched originals;
  originals.add(dir.write("a.txt", text(1, 900)));
  originals.add(dir.write("b.Krel", encrypted(random(2, 900))));
  originals.add(dir.write(under({}, "sub/c"), encrypted(random(3, 900))));
  const std::set<std::string> before = tree(dir.path());

  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback(), ""), 0u);
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_NE(log.messages[0].find("suffix"), std::string::npos) << log.messages[0];

  MessageLog with_options;
  dadadev::WalkOptions options;
  options.suffix = "";
  std::uint64_t progress_calls = 0;
  options.on_progress = [&](const dadadev::WalkProgress&) { ++progress_calls; };
  const dadadev::WalkSummary summary = dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), with_options.callback(), options);
  EXPECT_EQ(summary.processed + summary.failed + summary.copied_as_cleartext, 0u);
  EXPECT_EQ(with_options.messages, log.messages);
  EXPECT_EQ(progress_calls, 0u);

  EXPECT_EQ(dadadev::count_encrypted_files(dir.path(), "").files, 0u);
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_TRUE(originals.check());
}

// ---------------------------------------------------------------------------
// Start paths, repeated walks.

// A folder with no encrypted file gives nothing to say; a start that is no
// folder (the run refuses it first) is still not passed over in silence.
TEST(WalkStart, NothingToWalkGivesZeroAndAStartThatCannotBeListedOneLine) {
  const TempDir dir;
  const fs::path file = dir.write("lone.txt.Krel", encrypted(random(1, 900)));
  dir.write(under({}, "quiet/plain.txt"), text(2, 900));
  const std::set<std::string> before = tree(dir.path());
  for (const fs::path& start : {dir / "missing", file, dir / "quiet"}) {
    SCOPED_TRACE(label(start));
    MessageLog log;
    dadadev::WalkOptions options;
    options.suffix = ".Krel";
    const dadadev::WalkSummary summary = dadadev::walk_and_decrypt(start, kModel.keystream(1), log.callback(), options);
    EXPECT_EQ(summary.processed, 0u);
    if (start == dir / "quiet") {
      EXPECT_EQ(log.messages, std::vector<std::string>{});
      EXPECT_EQ(summary.failed, 0u);
    } else {
      ASSERT_EQ(log.messages.size(), 1u);
      EXPECT_TRUE(starts_with(log.messages[0], "Error processing folder " + label(start) +
                                                   ": the folder cannot be listed: "))
          << log.messages[0];
      EXPECT_EQ(summary.failed, 1u);
    }
    EXPECT_EQ(dadadev::count_encrypted_files(start).files, 0u);
  }
  EXPECT_EQ(tree(dir.path()), before);
}

TEST(WalkStart, PathsInMessagesKeepTheStartPathAsGiven) {
  const TempDir dir;
  dir.write("a.txt.Krel", encrypted(random(1, 900)));
  // A trailing separator adds none; a "." component stays.
  for (const auto& [start, file] : {std::pair{dir.path() / "", dir / "a.txt.Krel"},
                                    std::pair{dir.path() / ".", dir.path() / "." / "a.txt.Krel"}}) {
    SCOPED_TRACE(label(start));
    MessageLog log;
    EXPECT_EQ(dadadev::walk_and_decrypt(start, kModel.keystream(1), log.callback()), 1u);
    ASSERT_FALSE(log.messages.empty());
    EXPECT_EQ(log.messages.front(), "Found encrypted file: " + label(file));
  }
}

TEST(WalkRepeat, ASecondWalkReplacesStaleOutputsOfEncryptedFilesAndFindsTheOthersInPlace) {
  const TempDir dir;
  Untouched originals;
  originals.add(dir.write("photo.png.Krel", encrypted(random(1, 3000))));
  originals.add(dir.write(under({}, "sub/video.mp4.Krel"), encrypted(random(2, CHUNK_SIZE + 3000))));
  originals.add(dir.write(under({}, "sub/notes.txt.Krel"), text(3, 3000)));
  const std::vector<std::string> outputs = {"photo.png", "sub/video.mp4.partial-decrypted", "sub/notes.txt",
                                            "sub/notes.already_cleartext.txt"};

  MessageLog first;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), first.callback()), 3u);
  std::map<std::string, Bytes> written;
  for (const std::string& output : outputs) written[output] = read(under(dir.path(), output));
  const std::set<std::string> after_first = tree(dir.path());
  // Outputs of the files that look encrypted are replaced whatever they
  // hold; those of the text file that does not are found as written.
  for (const char* output : {"photo.png", "sub/video.mp4.partial-decrypted"})
    krelgen::write_file(under(dir.path(), output), testing_support::bytes_of("stale"));

  MessageLog second;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), second.callback()), 3u);
  EXPECT_EQ(second.messages, first.messages);
  for (const std::string& output : outputs) EXPECT_TRUE(same_bytes(read(under(dir.path(), output)), written[output])) << output;
  EXPECT_EQ(tree(dir.path()), after_first);
  EXPECT_TRUE(originals.check());
}

// ---------------------------------------------------------------------------
// Failures: reported for the file, the walk goes on, nothing torn.

TEST(WalkFailure, AFileThatVanishesIsReportedAndTheWalkGoesOn) {
  const TempDir dir;
  const fs::path gone = dir.write("gone.txt.Krel", encrypted(random(1, 900)));
  const fs::path next = dir.write(under({}, "sub/next.txt.Krel"), encrypted(random(2, 900)));
  MessageLog log;
  const dadadev::LogCallback remove_on_found = [&](std::string_view message) {
    log.messages.emplace_back(message);
    if (message == found(gone)) fs::remove(gone);
  };
  // One file after the other: the found line is logged before the file is read.
  dadadev::WalkOptions one_by_one;
  one_by_one.jobs = 1;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), remove_on_found, one_by_one).processed, 1u);
  ASSERT_EQ(log.messages.size(), 5u) << ::testing::PrintToString(log.messages);
  EXPECT_EQ(log.messages[0], found(gone));
#ifdef _WIN32
  EXPECT_TRUE(starts_with(log.messages[1], error_prefix(gone))) << log.messages[1];
  EXPECT_GT(log.messages[1].size(), error_prefix(gone).size());
#else
  EXPECT_EQ(log.messages[1], error_prefix(gone) + "No such file or directory");
#endif
  EXPECT_EQ(std::vector<std::string>(log.messages.begin() + 2, log.messages.end()),
            (std::vector<std::string>{found(next), checking(true), decrypted(dir / "sub" / "next.txt")}));
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"sub/", "sub/next.txt.Krel", "sub/next.txt"}));
}

TEST(WalkFailure, TheLogCallbackFailingInsideAFileIsReportedForThatFile) {
  const TempDir dir;
  const fs::path first = dir.write("a.txt.Krel", encrypted(random(1, 900)));
  const fs::path next = dir.write(under({}, "sub/b.txt.Krel"), encrypted(random(2, 900)));
  MessageLog log;
  bool thrown = false;
  const dadadev::LogCallback flaky = [&](std::string_view message) {
    log.messages.emplace_back(message);
    if (!thrown && starts_with(std::string(message), "  Checking")) {
      thrown = true;
      throw std::runtime_error("log pane closed");
    }
  };
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), flaky), 1u);
  EXPECT_EQ(log.messages, (std::vector<std::string>{found(first), checking(true),
                                                    error_prefix(first) + "log pane closed", found(next),
                                                    checking(true), decrypted(dir / "sub" / "b.txt")}));
  EXPECT_FALSE(fs::exists(dir / "a.txt")) << "a file whose lines cannot be logged has no output";

  // The found line lies outside the guard: its failure ends the walk.
  const dadadev::LogCallback refusing = [](std::string_view) { throw std::runtime_error("no log"); };
  EXPECT_THROW((void)dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), refusing), std::runtime_error);
}

TEST(WalkFailure, AnOutputThatCannotBeRenamedIntoPlaceLeavesNoTemporaryFile) {
  const TempDir dir;
  Untouched originals;
  const fs::path photo = dir.write("photo.png.Krel", encrypted(random(1, 3000)));
  const fs::path notes = dir.write("notes.txt.Krel", text(2, 3000));
  originals.add(photo);
  originals.add(notes);
  // Non-empty folders stand at the output name of one and the copy name of the other.
  originals.add(dir.write(under({}, "photo.png/keep.txt"), testing_support::bytes_of("keep")));
  originals.add(dir.write(under({}, "notes.already_cleartext.txt/keep.txt"), testing_support::bytes_of("keep")));
  const std::set<std::string> before = tree(dir.path());

  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback()), 0u);
  const auto photo_lines = lines_about(log.messages, photo);
  ASSERT_EQ(photo_lines.size(), 3u) << ::testing::PrintToString(log.messages);
  EXPECT_EQ(photo_lines[1], checking(true));
  EXPECT_TRUE(starts_with(photo_lines[2], error_prefix(photo))) << photo_lines[2];
  EXPECT_GT(photo_lines[2].size(), error_prefix(photo).size());
  // The text file does not look encrypted: the folder at its copy name is
  // kept before anything is written, its decrypted output written.
  const auto notes_lines = lines_about(log.messages, notes);
  ASSERT_EQ(notes_lines.size(), 5u) << ::testing::PrintToString(log.messages);
  EXPECT_EQ(notes_lines[2], copying(notes, dir / "notes.already_cleartext.txt"));
  EXPECT_TRUE(starts_with(notes_lines[3], "  Kept " + label(dir / "notes.already_cleartext.txt"))) << notes_lines[3];

  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  std::set<std::string> expected = before;
  expected.insert("notes.txt");
  EXPECT_EQ(tree(dir.path()), expected);
  EXPECT_TRUE(originals.check());
}

#ifndef _WIN32

// The count and the messages of a walk, one per line, to pass them back.
std::string walk_report(const fs::path& start, std::size_t blocks) {
  std::vector<std::string> messages;
  const std::size_t count = dadadev::walk_and_decrypt(
      start, kModel.keystream(blocks), [&](std::string_view message) { messages.emplace_back(message); });
  std::string report = std::to_string(count);
  for (const std::string& message : messages) report.append("\n").append(message);
  return report;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    lines.push_back(text.substr(from, end - from));
  lines.push_back(text.substr(from));
  return lines;
}

// Nothing is passed over without a line: a file that cannot be read and a
// folder that cannot be listed are each logged, counted as failed and told
// as a record, in walk order, whatever the number of jobs; the walk goes on.
class WalkOmission : public ::testing::TestWithParam<unsigned> {};

TEST_P(WalkOmission, AnUnreadableFileAndAnUnlistableFolderAreEachReported) {
  const TempDir dir;
  Untouched originals;
  const fs::path secret = dir.write("secret.txt.Krel", encrypted(random(1, 900)));
  const fs::path hidden = dir.write(under({}, "a/locked/inner.txt.Krel"), encrypted(random(2, 900)));
  const fs::path before = dir.write(under({}, "a/before.txt.Krel"), encrypted(random(4, 900)));
  const fs::path next = dir.write(under({}, "a/locked2/next.txt.Krel"), encrypted(random(3, 900)));
  originals.add(secret);
  originals.add(hidden);
  // Everything is open to the unprivileged child except the two locks.
  const auto all = fs::perms::all;
  fs::permissions(dir.path(), all);
  fs::permissions(dir / "a", all);
  fs::permissions(dir / "a" / "locked2", all);
  for (const fs::path& file : {before, next}) fs::permissions(file, fs::perms::all & ~fs::perms::owner_exec &
                                                                   ~fs::perms::group_exec & ~fs::perms::others_exec);
  fs::permissions(secret, fs::perms::none);
  fs::permissions(dir / "a" / "locked", fs::perms::none);

  std::string report;
  const auto walked = in_child(
      [&] {
        become_nobody();
        dadadev::WalkOptions options;
        options.jobs = GetParam();
        std::vector<std::string> lines;
        options.on_file = [&lines](const dadadev::FileRecord& record) {
          lines.push_back(std::string(record.folder ? "record folder " : "record file ") + label(record.file) + ": " +
                          record.error);
        };
        const dadadev::WalkSummary summary = dadadev::walk_and_decrypt(
            dir.path(), kModel.keystream(1), [&](std::string_view message) { lines.emplace_back(message); }, options);
        std::string text = std::to_string(summary.processed) + " " + std::to_string(summary.failed);
        for (const std::string& line : lines) text.append("\n").append(line);
        return text;
      },
      report);
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir / "a" / "locked", all);
  ASSERT_TRUE(walked);

  // The two subfolders of a/ come in listing order: the lines of each are
  // checked where they fall.
  std::vector<std::string> lines = split_lines(report);
  const std::vector<std::string> locked_lines{
      "Error processing folder " + label(dir / "a" / "locked") +
          ": the folder cannot be listed: Permission denied; nothing below it was handled.",
      "record folder " + label(dir / "a" / "locked") + ": the folder cannot be listed: Permission denied"};
  const auto at = std::search(lines.begin(), lines.end(), locked_lines.begin(), locked_lines.end());
  ASSERT_NE(at, lines.end()) << report;
  lines.erase(at, at + 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"2 2", found(secret), error_prefix(secret) + "Permission denied",
                                             "record file " + label(secret) + ": Permission denied", found(before),
                                             checking(true), decrypted(dir / "a" / "before.txt"),
                                             "record file " + label(before) + ": ", found(next), checking(true),
                                             decrypted(dir / "a" / "locked2" / "next.txt"),
                                             "record file " + label(next) + ": "}))
      << report;
  EXPECT_FALSE(fs::exists(dir / "a" / "locked" / "inner.txt"));
  EXPECT_TRUE(originals.check());
}

INSTANTIATE_TEST_SUITE_P(Jobs, WalkOmission, ::testing::Values(1U, 4U));

// A folder deeper than the system lets a path name: folders are opened
// through the one above them, so its file is recovered like any other,
// never passed over in silence.
TEST(WalkFailure, AFileBelowAPathTooLongIsRecovered) {
  const TempDir dir;
  const std::string part(250, 'd');
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  // Built one step at a time, relative to the folder above: no path this
  // long can be given whole.
  for (int depth = 0; depth < 20; ++depth) {
    ASSERT_EQ(::mkdirat(folder, part.c_str(), 0755), 0) << std::strerror(errno);
    const int inner = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(folder);
    ASSERT_GE(inner, 0) << std::strerror(errno);
    folder = inner;
  }
  const Bytes content = encrypted(random(5, 600));
  const int file = ::openat(folder, "deep.txt.Krel", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ::close(folder);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(file);

  MessageLog log;
  const dadadev::WalkSummary summary = dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback(), dadadev::WalkOptions{});
  EXPECT_EQ(summary.failed, 0U);
  EXPECT_EQ(summary.processed, 1U);
  ASSERT_FALSE(log.messages.empty());
  EXPECT_TRUE(log.messages.back().starts_with("  Decrypted ")) << log.messages.back();
  EXPECT_TRUE(log.messages.back().ends_with("/deep.txt successfully.")) << log.messages.back();
}

TEST(WalkFailure, AWriteThatFailsMidwayKeepsTheEarlierOutput) {
  const TempDir dir;
  const fs::path file = dir.write("video.mp4.Krel", encrypted(random(1, 3 * CHUNK_SIZE)));
  const Bytes earlier = testing_support::bytes_of("an earlier output");
  krelgen::write_file(dir / "video.mp4", earlier);

  std::string report;
  ASSERT_TRUE(in_child(
      [&] {
        // Writes past 1 MiB fail with EFBIG instead of killing the process.
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1 << 20, 1 << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
        return walk_report(dir.path(), 3);
      },
      report));

  EXPECT_EQ(split_lines(report),
            (std::vector<std::string>{"0", found(file), checking(true), error_prefix(file) + "File too large"}));
  EXPECT_TRUE(same_bytes(read(dir / "video.mp4"), earlier));
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

#else

TEST(WalkFailure, AFileLockedByAnotherProgramIsReportedAndTheWalkGoesOn) {
  const TempDir dir;
  const fs::path locked = dir.write("locked.txt.Krel", encrypted(random(1, 900)));
  const fs::path next = dir.write(under({}, "sub/next.txt.Krel"), encrypted(random(2, 900)));
  const HANDLE lock = CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  MessageLog log;
  const std::size_t count = dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback());
  CloseHandle(lock);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(log.messages.size(), 5u) << ::testing::PrintToString(log.messages);
  EXPECT_EQ(log.messages[0], found(locked));
  EXPECT_TRUE(starts_with(log.messages[1], error_prefix(locked))) << log.messages[1];
  EXPECT_EQ(log.messages[3], checking(true));
  EXPECT_EQ(log.messages[4], decrypted(dir / "sub" / "next.txt"));
}

TEST(WalkFailure, AnEarlierOutputInUseSurvivesAFailedRewrite) {
  const TempDir dir;
  const fs::path file = dir.write("photo.png.Krel", encrypted(random(1, 3000)));
  const Bytes earlier = testing_support::bytes_of("an earlier output");
  krelgen::write_file(dir / "photo.png", earlier);
  // Open by another program that shares reading only: it cannot be replaced.
  const HANDLE viewer =
      CreateFileW((dir / "photo.png").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  MessageLog log;
  const std::size_t count = dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback());
  CloseHandle(viewer);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(log.messages.size(), 3u) << ::testing::PrintToString(log.messages);
  EXPECT_TRUE(starts_with(log.messages[2], error_prefix(file))) << log.messages[2];
  EXPECT_TRUE(same_bytes(read(dir / "photo.png"), earlier));
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

#endif

// ---------------------------------------------------------------------------
// Streaming: the same bytes and verdict as decrypting the whole file at once.

struct StreamCase {
  const char* name;
  std::size_t size;
  std::size_t full_blocks;
  std::size_t short_block = 0;  // length of one more, short block; 0 for none
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class WalkStreaming : public ::testing::TestWithParam<StreamCase> {};

TEST_P(WalkStreaming, MatchesTheWholeFileDecryption) {
  const StreamCase& c = GetParam();
  const TempDir dir;
  const Bytes content = encrypted(random(7, c.size));
  const fs::path file = dir.write("big.bin.Krel", content);
  Keystream keystream = kModel.keystream(c.full_blocks);
  if (c.short_block > 0) {
    const krelgen::Cycle cycle = kModel.cycle(c.full_blocks);
    keystream.emplace_back(cycle.begin(), cycle.begin() + static_cast<std::ptrdiff_t>(c.short_block));
  }
  const dadadev::DecryptionResult reference = dadadev::decrypt_with_coverage(content, keystream);
  const fs::path output = reference.fully_covered ? dir / "big.bin" : dir / "big.bin.partial-decrypted";

  MessageLog log;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), keystream, log.callback()), 1u);
  EXPECT_EQ(log.messages.back(), reference.fully_covered ? decrypted(output) : partially(output));
  EXPECT_TRUE(same_bytes(read(output), reference.decrypted_bytes));
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"big.bin.Krel", label(output.filename())}));
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, WalkStreaming,
    ::testing::Values(StreamCase{"FourBlocksCoverThreeAndAHalfChunks", CHUNK_SIZE * 7 / 2, 4},
                      StreamCase{"TwoBlocksForThreeAndAHalfChunks", CHUNK_SIZE * 7 / 2, 2},
                      StreamCase{"ShortLastBlockCoversTheLastPiece", 3 * CHUNK_SIZE + 100, 3, 100},
                      StreamCase{"ShortLastBlockFallsShort", 3 * CHUNK_SIZE + 101, 3, 100},
                      StreamCase{"ExactlyTwoChunks", 2 * CHUNK_SIZE, 2},
                      StreamCase{"OneByteBeyond", 2 * CHUNK_SIZE + 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes this process holds in memory now, as the system counts them.
std::uint64_t resident_bytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PagefileUsage;  // committed private bytes
#else
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
#endif
}

TEST(WalkMemory, StaysFlatWhateverTheFileSize) {
#if !defined(_WIN32) && !defined(__linux__)
  GTEST_SKIP() << "no memory probe on this system";
#endif
  constexpr std::size_t kPiece = 1 << 20;
  constexpr std::size_t kPieces = 64;
  const std::uint64_t start = resident_bytes();
  {
    // The probe must see memory that is held, or the test proves nothing.
    // Volatile writes cannot be optimised away with the buffer.
    const std::size_t size = 32 << 20;
    const auto held = std::make_unique<std::uint8_t[]>(size);
    volatile std::uint8_t* touch = held.get();
    for (std::size_t i = 0; i < size; i += 4096) touch[i] = static_cast<std::uint8_t>(i >> 12 | 1);
    ASSERT_GE(resident_bytes(), start + (24 << 20)) << "the memory probe does not see a 32 MiB buffer";
  }

  const TempDir dir;
  const fs::path file = dir / "huge.bin.Krel";
  {
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < kPieces; ++i) {
      Bytes piece = random(500 + i, kPiece);
      kModel.apply(piece, i * kPiece);
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    }
    ASSERT_TRUE(out.flush());
  }
  const Keystream keystream = kModel.keystream(kPieces * kPiece / CHUNK_SIZE + 1);

  const std::uint64_t baseline = resident_bytes();
  std::uint64_t peak = baseline;
  dadadev::WalkOptions options;
  options.on_progress = [&](const dadadev::WalkProgress&) { peak = std::max(peak, resident_bytes()); };
  MessageLog log;
  const dadadev::WalkSummary summary = dadadev::walk_and_decrypt(dir.path(), keystream, log.callback(), options);
  EXPECT_EQ(summary.fully_decrypted, 1u);
  EXPECT_LT(peak - baseline, std::uint64_t{16} << 20) << "memory grew with a " << (kPieces * kPiece >> 20)
                                                     << " MiB file";

  std::ifstream in(dir / "huge.bin", std::ios::binary);
  Bytes piece(kPiece);
  for (std::size_t i = 0; i < kPieces; ++i) {
    in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    ASSERT_EQ(static_cast<std::size_t>(in.gcount()), kPiece);
    ASSERT_TRUE(same_bytes(piece, random(500 + i, kPiece))) << "piece " << i;
  }
  EXPECT_EQ(in.peek(), std::ifstream::traits_type::eof());
}

// ---------------------------------------------------------------------------
// The summary, the progress reports and the totals announced beforehand.

TEST(WalkProgress, CountsEveryOutcomeAndReportsEveryFileAndByte) {
  const TempDir dir;
  const std::map<std::string, Bytes> files = {
      {"full.bin.Krel", encrypted(random(1, 3000))},
      {"part.bin.Krel", encrypted(random(2, CHUNK_SIZE + 2000))},
      {"clear.txt.Krel", text(3, 2500)},
      {"sub/notes.Krel.Krel", encrypted(random(4, 1500))},  // its output would be notes.Krel
      {"sub/notes.Krel", encrypted(random(5, 1700))},
  };
  for (const auto& [name, content] : files) dir.write(under({}, name), content);
  std::uint64_t decrypted_bytes = 0;
  std::uint64_t all_bytes = 0;
  for (const auto& [name, content] : files) {
    all_bytes += content.size();
    if (name != "sub/notes.Krel.Krel") decrypted_bytes += content.size();
  }

  std::vector<dadadev::WalkProgress> reports;
  dadadev::WalkOptions options;
  options.on_progress = [&](const dadadev::WalkProgress& progress) { reports.push_back(progress); };
  MessageLog log;
  const dadadev::WalkSummary summary = dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback(), options);

  EXPECT_EQ(summary.processed, 4u);
  EXPECT_EQ(summary.fully_decrypted, 3u);
  EXPECT_EQ(summary.partially_decrypted, 1u);
  EXPECT_EQ(summary.copied_as_cleartext, 1u);
  EXPECT_EQ(summary.failed, 1u);

  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().files_done, files.size());
  EXPECT_EQ(reports.back().bytes_done, decrypted_bytes);
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].bytes_done, reports[i - 1].bytes_done);
    EXPECT_LE(reports[i].files_done, reports[i - 1].files_done + 1);
    EXPECT_GE(reports[i].files_done, reports[i - 1].files_done);
  }

  const dadadev::WalkTotals totals = dadadev::count_encrypted_files(dir.path());
  EXPECT_EQ(totals.files, files.size());
  EXPECT_EQ(totals.bytes, all_bytes);

  // The plain overload counts the same files.
  for (const char* output : {"full.bin", "part.bin.partial-decrypted", "clear.txt", "clear.already_cleartext.txt",
                             "sub/notes"})
    fs::remove(under(dir.path(), output));
  MessageLog again;
  EXPECT_EQ(dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), again.callback()), 4u);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Cancellation: the walk stops at a safe point, leaves every output complete
// or absent, no temporary file, and every encrypted file as it was.

constexpr std::size_t kBigSize = CHUNK_SIZE * 7 / 2;

// A tree walked in a known order (a folder's files before its subfolders):
// first.bin.Krel, d/big.bin.Krel (three and a half chunks), d/e/clear.txt.Krel
// (cleartext: copied, then decrypted), d/e/f/last.bin.Krel. The fixture checks
// afterwards that the encrypted files are untouched and that no temporary
// file is left.
class WalkCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = dir_.write("first.bin.Krel", encrypted(random(1, 5000)));
    big_ = dir_.write(under({}, "d/big.bin.Krel"), encrypted(random(2, kBigSize)));
    clear_ = dir_.write(under({}, "d/e/clear.txt.Krel"), text(3, 3 * CHUNK_SIZE));
    last_ = dir_.write(under({}, "d/e/f/last.bin.Krel"), encrypted(random(4, 7000)));
    for (const fs::path& file : {first_, big_, clear_, last_}) originals_.add(file);
  }

  void TearDown() override {
    EXPECT_TRUE(originals_.check());
    EXPECT_EQ(leftovers(dir_.path()), std::vector<std::string>{});
  }

  TempDir dir_;
  Untouched originals_;
  fs::path first_, big_, clear_, last_;
};

// Where the token is set, once first.bin.Krel is done: when a message is
// logged, or once the walk has decrypted so many bytes of big.bin.Krel.
struct CancelPoint {
  const char* name;
  std::string_view message_prefix;  // cancel at the next message that starts with it
  std::int64_t big_bytes = -1;      // or once this many bytes of big.bin.Krel are done
  bool in_clear = false;            // stops at clear.txt.Krel, not big.bin.Krel
  bool found_logged = true;         // the stopped file's found line was logged
  bool copy_kept = false;           // clear.txt.Krel's cleartext copy was complete before
};

void PrintTo(const CancelPoint& point, std::ostream* os) { *os << point.name; }

class WalkCancelAt : public WalkCancel, public ::testing::WithParamInterface<CancelPoint> {};

TEST_P(WalkCancelAt, StopsThereAndLeavesOutputsCompleteOrAbsent) {
  const CancelPoint& point = GetParam();
  const Keystream keystream = kModel.keystream(4);
  const std::uint64_t first_size = fs::file_size(first_);
  dadadev::CancelSource source;
  dadadev::WalkOptions options;
  // One file after the other: the log and the progress come as each file is read.
  options.jobs = 1;
  options.cancel = source.token();
  options.on_progress = [&](const dadadev::WalkProgress& progress) {
    if (point.big_bytes >= 0 && progress.bytes_done >= first_size + static_cast<std::uint64_t>(point.big_bytes))
      source.cancel();
  };
  MessageLog log;
  bool armed = false;
  const dadadev::LogCallback callback = [&](std::string_view message) {
    log.messages.emplace_back(message);
    if (message == decrypted(dir_ / "first.bin")) armed = true;
    if (armed && !point.message_prefix.empty() && starts_with(std::string(message), std::string(point.message_prefix)))
      source.cancel();
  };
  const dadadev::WalkSummary summary = dadadev::walk_and_decrypt(dir_.path(), keystream, callback, options);

  ASSERT_TRUE(summary.interrupted);
  const fs::path stopped = point.in_clear ? clear_ : big_;
  EXPECT_EQ(summary.stopped_at, stopped);
  EXPECT_EQ(summary.failed, 0u);
  EXPECT_EQ(summary.processed, point.in_clear ? 2u : 1u);
  // The first file was done and stays done; the last one was never reached.
  EXPECT_TRUE(same_bytes(read(dir_ / "first.bin"), random(1, 5000)));
  EXPECT_TRUE(lines_about(log.messages, last_).empty());
  EXPECT_FALSE(fs::exists(dir_ / "d" / "e" / "f" / "last.bin"));
  // The file in hand has no output under either name, and nothing was said
  // of it after the point where it stopped.
  const std::vector<std::string> about = lines_about(log.messages, stopped);
  EXPECT_EQ(!about.empty(), point.found_logged) << ::testing::PrintToString(log.messages);
  for (const std::string& line : about)
    EXPECT_FALSE(starts_with(line, "  Decrypted") || starts_with(line, "  Partially") || starts_with(line, "  Error"))
        << line;
  const fs::path stem = stopped.parent_path() / stopped.stem();
  EXPECT_FALSE(fs::exists(stem)) << label(stem);
  EXPECT_FALSE(fs::exists(fs::path(stem) += ".partial-decrypted"));
  // What was written before is complete.
  if (point.in_clear) {
    EXPECT_TRUE(same_bytes(read(dir_ / "d" / "big.bin"), random(2, kBigSize)));
  }
  const fs::path copy = dir_ / "d" / "e" / "clear.already_cleartext.txt";
  EXPECT_EQ(fs::exists(copy), point.copy_kept);
  if (point.copy_kept) {
    EXPECT_TRUE(same_bytes(read(copy), text(3, 3 * CHUNK_SIZE)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, WalkCancelAt,
    ::testing::Values(CancelPoint{"BetweenFiles", "  Decrypted ", -1, false, false},
                      CancelPoint{"AfterTheFoundLine", "Found encrypted file: ", -1},
                      CancelPoint{"AfterTheFirstBuffer", {}, 1},
                      CancelPoint{"AtTheFirstChunkBoundary", {}, CHUNK_SIZE},
                      CancelPoint{"InTheThirdChunk", {}, 2 * CHUNK_SIZE + 1},
                      CancelPoint{"AfterTheLastBuffer", {}, kBigSize},
                      CancelPoint{"DuringTheCopyOfACleartextFile", "  Making a copy of ", -1, true},
                      CancelPoint{"AfterTheCopyOfACleartextFile", {}, kBigSize + 1, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WalkCancel, ATokenSetBeforehandHandlesNothing) {
  dadadev::CancelSource source;
  source.cancel();
  dadadev::WalkOptions options;
  options.cancel = source.token();
  MessageLog log;
  const dadadev::WalkSummary summary = dadadev::walk_and_decrypt(dir_.path(), kModel.keystream(4), log.callback(), options);
  EXPECT_TRUE(summary.interrupted);
  EXPECT_EQ(summary.stopped_at, first_);
  EXPECT_EQ(summary.processed, 0u);
  EXPECT_EQ(log.messages, std::vector<std::string>{});
  EXPECT_EQ(tree(dir_.path()), (std::set<std::string>{"first.bin.Krel", "d/", "d/big.bin.Krel", "d/e/",
                                                      "d/e/clear.txt.Krel", "d/e/f/", "d/e/f/last.bin.Krel"}));
}

TEST_F(WalkCancel, AnUncancelledTokenChangesNothing) {
  dadadev::CancelSource source;
  dadadev::WalkOptions options;
  options.cancel = source.token();
  MessageLog log;
  const dadadev::WalkSummary summary = dadadev::walk_and_decrypt(dir_.path(), kModel.keystream(4), log.callback(), options);
  EXPECT_FALSE(summary.interrupted);
  EXPECT_EQ(summary.processed, 4u);
  EXPECT_TRUE(same_bytes(read(dir_ / "d" / "big.bin"), random(2, kBigSize)));
  EXPECT_TRUE(same_bytes(read(dir_ / "d" / "e" / "f" / "last.bin"), random(4, 7000)));
}

// ---------------------------------------------------------------------------
// Files that change while they are read.

enum class Change { grow, shrink };

class WalkSizeChange : public ::testing::TestWithParam<Change> {};

TEST_P(WalkSizeChange, IsReportedAndLeavesNoOutput) {
  const TempDir dir;
  Untouched others;
  const std::size_t size = 3 * CHUNK_SIZE;
  const fs::path file = dir.write("log.bin.Krel", encrypted(random(1, size)));
  others.add(dir.write("other.bin.Krel", encrypted(random(2, 4000))));
  dadadev::WalkOptions options;
  options.jobs = 1;  // progress after every buffer
  bool changed = false;
  options.on_progress = [&](const dadadev::WalkProgress& progress) {
    // After the first buffer of log.bin.Krel, another program writes to it.
    if (changed || progress.bytes_done < (1u << 20)) return;
    changed = true;
    if (GetParam() == Change::grow) {
      std::ofstream out(file, std::ios::binary | std::ios::app);
      out << "more bytes";
    } else {
      fs::resize_file(file, size - 100000);
    }
  };
  MessageLog log;
  const dadadev::WalkSummary summary = dadadev::walk_and_decrypt(dir.path(), kModel.keystream(4), log.callback(), options);
  ASSERT_TRUE(changed) << "the change was never made";
  EXPECT_EQ(summary.failed, 1u);
  EXPECT_EQ(summary.processed, 1u);
  const std::vector<std::string> about = lines_about(log.messages, file);
  ASSERT_FALSE(about.empty());
  EXPECT_EQ(about.back(), error_prefix(file) + "the file changed size while it was being read");
  EXPECT_FALSE(fs::exists(dir / "log.bin"));
  EXPECT_FALSE(fs::exists(dir / "log.bin.partial-decrypted"));
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  EXPECT_TRUE(others.check());
}

INSTANTIATE_TEST_SUITE_P(Changes, WalkSizeChange, ::testing::Values(Change::grow, Change::shrink),
                         [](const auto& info) { return info.param == Change::grow ? "Grows" : "Shrinks"; });

#ifndef _WIN32

// Only regular files are read: a FIFO would block the walk for ever, a link
// to an endless device would fill the disk.
struct SpecialFile {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* is = "a FIFO (named pipe)";  ///< what the log says stands there
};

void PrintTo(const SpecialFile& special, std::ostream* os) { *os << special.name; }

class WalkSpecialFile : public ::testing::TestWithParam<SpecialFile> {};

TEST_P(WalkSpecialFile, IsReportedAsNotARegularFileWithoutBlocking) {
  const TempDir dir;
  const fs::path special = dir / "special.txt.Krel";
  GetParam().make(special);
  const fs::path next = dir.write(under({}, "sub/next.bin.Krel"), encrypted(random(2, 3000)));
  std::set<std::string> expected_tree = tree(dir.path());
  expected_tree.insert("sub/next.bin");

  MessageLog log;
  auto walk = std::async(std::launch::async, [&] {
    return dadadev::walk_and_decrypt(dir.path(), kModel.keystream(1), log.callback(), dadadev::WalkOptions{});
  });
  if (walk.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Unblock the walk so that the test can end, then fail.
    if (fs::is_fifo(fs::symlink_status(special))) std::ofstream(special) << "x";
    walk.wait();
    FAIL() << "the walk blocked on " << label(special);
  }
  const dadadev::WalkSummary summary = walk.get();
  EXPECT_EQ(summary.failed, 1u);
  EXPECT_EQ(summary.processed, 1u);
  EXPECT_EQ(lines_about(log.messages, special),
            (std::vector<std::string>{found(special),
                                      error_prefix(special) + "it is " + GetParam().is + ", not a regular file"}));
  EXPECT_TRUE(same_bytes(read(dir / "sub" / "next.bin"), random(2, 3000)));
  EXPECT_EQ(tree(dir.path()), expected_tree);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WalkSpecialFile,
    ::testing::Values(SpecialFile{"Fifo", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
                      SpecialFile{"LinkToDevZero",
                                  [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }, "a device"},
                      SpecialFile{"LinkToAFifo",
                                  [](const fs::path& path) {
                                    const fs::path fifo = path.parent_path() / "a-fifo";
                                    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
                                    fs::create_symlink(fifo, path);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

#endif

}  // namespace
