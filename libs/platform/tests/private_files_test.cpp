/*
 * Checks the rules for private folders and files, atomic replacement, trusted programs and file
 * removal against a real file system. Each test works in its own TemporaryFolder, sets up modes,
 * links or owners there, and compares the result of a call with what is then on disk. Refusals are
 * checked twice where it matters: the call must report an error, and the file, link target or
 * folder it met must be unchanged. Some cases depend on the user running them, since root may give
 * folders away and ignores write permissions.
 */
#include "brindlex/platform/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::platform {
namespace {

using test_support::file_content;
using test_support::TemporaryFolder;

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  // Keeps the permission, set-id and sticky bits without the file type. stat follows links, so a
  // link would show the mode of its target.
  return info.st_mode & 07777U;
}

TEST(PrivateFolder, CreatesMissingFoldersOwnerOnly) {
  TemporaryFolder folder;
  const auto nested = folder.path() / "a" / "b" / "run";
  ASSERT_TRUE(ensure_private_folder(nested).has_value());
  // The folders made on the way must be as closed as the last one, not just the folder that was
  // asked for.
  EXPECT_EQ(mode_of(folder.path() / "a"), 0700U);
  EXPECT_EQ(mode_of(nested), 0700U);
  EXPECT_TRUE(ensure_private_folder(nested).has_value());  // an existing private folder is fine
}

TEST(PrivateFolder, RefusesWhatItCannotTrust) {
  TemporaryFolder folder;
  const auto file = folder.path() / "file";
  std::ofstream(file) << "x";
  const auto open_to_others = folder.path() / "open";
  ASSERT_EQ(mkdir(open_to_others.c_str(), 0700), 0);
  // mkdir applies the umask to its mode: 0777 under a umask of 022 becomes 0755, which others
  // cannot write. chmod sets the mode exactly.
  ASSERT_EQ(chmod(open_to_others.c_str(), 0777), 0);
  const auto group_writable = folder.path() / "group";
  ASSERT_EQ(mkdir(group_writable.c_str(), 0700), 0);
  ASSERT_EQ(chmod(group_writable.c_str(), 0770), 0);

  struct Case {
    std::filesystem::path path;
    PrivateFolderError::Kind kind;
    std::string detail;
  };
  // The last two rows place the wanted folder under a regular file, one and two levels deep. Both
  // must report the failure of creation itself, with the system's text.
  const Case cases[] = {
      {file, PrivateFolderError::Kind::not_directory, "the path is not a directory"},
      {open_to_others, PrivateFolderError::Kind::writable_by_others,
       "the directory is writable by other users (mode 0777)"},
      {group_writable, PrivateFolderError::Kind::writable_by_others,
       "the directory is writable by other users (mode 0770)"},
      {file / "below", PrivateFolderError::Kind::create, "Not a directory"},
      {file / "below" / "deeper", PrivateFolderError::Kind::create, "Not a directory"},
  };
  for (const auto& test : cases) {
    const auto checked = ensure_private_folder(test.path);
    ASSERT_FALSE(checked.has_value()) << test.path;
    EXPECT_EQ(checked.error().kind, test.kind) << test.path;
    EXPECT_EQ(checked.error().detail(), test.detail) << test.path;
  }
}

TEST(PrivateFolder, RefusesAFolderOfAnotherUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  TemporaryFolder folder;
  const auto foreign = folder.path() / "foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  // The mode stays 0700, so the owner is the one thing wrong with this folder.
  ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
  const auto checked = check_private_folder(foreign);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, PrivateFolderError::Kind::foreign_owner);
  EXPECT_EQ(checked.error().detail(), "the directory is owned by another user (uid 4242)");
}

TEST(PrivateFolder, OwnerOnlyRefusesAnyRightOfOthersAndPrivateFileRefusesWritersAndLinks) {
  TemporaryFolder folder;
  struct FolderCase {
    mode_t mode;
    std::string outcome;  // "ok" or the detail
  };
  // A folder its owner cannot write, 0500, still passes, since only the rights of others count
  // here. Mode 0720 is both open to the group and writable by it, and the expected text shows that
  // the write right is reported first.
  const std::vector<FolderCase> folders = {
      {0700, "ok"},
      {0500, "ok"},
      {0750, "the directory is open to other users (mode 0750)"},
      {0701, "the directory is open to other users (mode 0701)"},
      {0720, "the directory is writable by other users (mode 0720)"},
  };
  for (const auto& test : folders) {
    // The number is printed in decimal, so 0700 gives "f448"; the modes differ, so the names do
    // too.
    const auto path = folder.path() / ("f" + std::to_string(test.mode));
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), test.mode), 0);
    const auto checked = check_owner_only_folder(path);
    EXPECT_EQ(checked ? std::string("ok") : checked.error().detail(), test.outcome) << test.mode;
  }
  const auto file = folder.path() / "owner.json";
  std::ofstream(file) << "{}";
  const auto link = folder.path() / "link.json";
  std::filesystem::create_symlink(file, link);
  struct FileCase {
    std::filesystem::path path;
    mode_t mode;
    std::string outcome;
  };
  // The rows run in order on one file and each chmod replaces the mode before it. When the link
  // row comes, its target still has mode 0602, yet the expected answer is about the link and not
  // about writers.
  const std::vector<FileCase> files = {
      {file, 0600, "ok"},
      {file, 0644, "ok"},
      {file, 0620, "the file is writable by other users"},
      {file, 0602, "the file is writable by other users"},
      {link, 0600, "the file is not a regular file"},
      {folder.path(), 0700, "the file is not a regular file"},
      {folder.path() / "missing", 0600, "No such file or directory"},
  };
  for (const auto& test : files) {
    // chmod follows links and fails on a missing path, so the mode is applied to the plain file
    // alone. is_regular_file follows links too, which is why links are excluded separately. In the
    // other rows the mode merely appears in the failure message.
    if (std::filesystem::is_regular_file(test.path) && !std::filesystem::is_symlink(test.path)) {
      ASSERT_EQ(chmod(test.path.c_str(), test.mode), 0);
    }
    const auto checked = check_private_file(test.path);
    EXPECT_EQ(checked ? std::string("ok") : checked.error().text(), test.outcome) << test.path << " " << test.mode;
  }
}

TEST(AtomicWrite, ReplacesTheFileOwnerOnlyAndLeavesNoTemporary) {
  TemporaryFolder folder;
  const auto target = folder.path() / "owner.json";
  // Content longer than the new text would leave a tail behind if the file were overwritten in
  // place without being cut.
  std::ofstream(target) << "old content that is longer";
  ASSERT_TRUE(write_file_atomically(target, "new").has_value());
  EXPECT_EQ(file_content(target), "new");
  // The old file was created with the default mode, so 0600 shows that replacement does not carry
  // over the earlier permissions.
  EXPECT_EQ(mode_of(target), 0600U);
  const auto entries = std::distance(std::filesystem::directory_iterator(folder.path()),
                                     std::filesystem::directory_iterator());
  // The target is the one entry left, so the temporary file went away with the rename.
  EXPECT_EQ(entries, 1);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // The order of a directory iterator is unspecified, so the names are sorted to compare with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, TheTemporaryFileIsARandomUuidWithWritingBesideTheTarget) {
  TemporaryFolder folder;
  const auto target = folder.path() / "cache.json";
  // Passing the name in makes the temporary file's name known beforehand, so the test can occupy
  // it.
  const auto name = *base::Uuid::parse("0f3c2b1a-9d8e-4f70-8a6b-5c4d3e2f1a0b", base::UuidForms::canonical);
  // A link planted under the name that will be used must not be written through.
  const auto decoy = folder.path() / "decoy";
  test_support::write_file_content(decoy, "decoy");
  std::filesystem::create_symlink(decoy, folder.path() / "0f3c2b1a-9d8e-4f70-8a6b-5c4d3e2f1a0b.writing");
  const auto refused = write_file_atomically(target, "new", name);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "create " + (folder.path() / "0f3c2b1a-9d8e-4f70-8a6b-5c4d3e2f1a0b.writing").string() + ": File exists");
  EXPECT_EQ(file_content(decoy), "decoy");
  // This removes the link and not the decoy it points to. The same call then succeeds, which shows
  // that the occupied name was all that stood in its way.
  std::filesystem::remove(folder.path() / "0f3c2b1a-9d8e-4f70-8a6b-5c4d3e2f1a0b.writing");
  ASSERT_TRUE(write_file_atomically(target, "new", name).has_value());
  EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"cache.json", "decoy"}));
}

// Each failure leaves the previous file byte for byte and no temporary file of its own.
TEST(AtomicWrite, AFailedWriteKeepsThePreviousFile) {
  // The length is given because the text contains a zero byte: 8 letters, the zero and 6 more
  // bytes make 15. Without it the string would end after "previous", and a file cut at the zero
  // could pass as intact.
  const std::string previous("previous\0bytes\n", 15);
  const auto name = *base::Uuid::parse("11111111-2222-4333-8444-555555555555", base::UuidForms::canonical);
  const std::string taken = "11111111-2222-4333-8444-555555555555.writing";

  {  // The temporary name is already taken: that file is somebody else's and stays too.
    TemporaryFolder folder;
    const auto target = folder.path() / "owner.json";
    test_support::write_file_content(target, previous);
    test_support::write_file_content(folder.path() / taken, "theirs");
    const auto written = write_file_atomically(target, "new", name);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(file_content(target), previous);
    EXPECT_EQ(file_content(folder.path() / taken), "theirs");
    // Digits sort before letters, so the temporary name comes first.
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{taken, "owner.json"}));
  }
  {  // The rename fails: a folder stands at the target.
    TemporaryFolder folder;
    const auto target = folder.path() / "owner.json";
    std::filesystem::create_directory(target);
    test_support::write_file_content(target / "inside", previous);
    const auto written = write_file_atomically(target, "new", name);
    ASSERT_FALSE(written.has_value());
    // The failing step is the rename, so the temporary file had already been created. The listing
    // below therefore shows that it was cleaned up.
    EXPECT_EQ(written.error().operation, "rename to " + target.string());
    EXPECT_EQ(file_content(target / "inside"), previous);
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"owner.json"}));
  }
  {  // A read-only folder. Root writes anywhere, so the write then runs as another user.
    TemporaryFolder folder;
    const auto readonly = folder.path() / "readonly";
    ASSERT_EQ(mkdir(readonly.c_str(), 0700), 0);
    const auto target = readonly / "owner.json";
    test_support::write_file_content(target, previous);
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    // Creating or renaming a file needs write permission on the folder, so the mode of the target
    // itself does not matter here.
    ASSERT_EQ(chmod(readonly.c_str(), 0555), 0);
    // The other user must be able to pass through the outer folder. Otherwise the write would fail
    // with EACCES on the way and never reach the read-only folder.
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    // Zero stands for a write that succeeded, so an unexpected success fails the comparison with
    // EACCES below.
    int error_code = 0;
    if (geteuid() == 0) {
      // The change of user cannot be taken back, so it happens in a child process and the test
      // itself goes on as root.
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The group goes first, because a process that has given up root may no longer change its
        // group. Status 255 marks a failed change and differs from EACCES.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(255);
        const auto written = write_file_atomically(target, "new");
        // The error code travels as the exit status, which carries 8 bits; EACCES is 13 on Linux
        // and fits. _exit leaves at once, so the child runs none of the exit handlers and flushes
        // none of the stream buffers it inherited from the test.
        _exit(written ? 0 : written.error().code);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      // A child ended by a signal has no exit status to read.
      ASSERT_TRUE(WIFEXITED(status));
      error_code = WEXITSTATUS(status);
    } else {
      const auto written = write_file_atomically(target, "new");
      error_code = written ? 0 : written.error().code;
    }
    EXPECT_EQ(error_code, EACCES);
    EXPECT_EQ(file_content(target), previous);
    EXPECT_EQ(names_in(readonly), (std::vector<std::string>{"owner.json"}));
    // Without write permission on the folder, an ordinary user could not delete the file in it
    // when the temporary folder is cleaned up.
    ASSERT_EQ(chmod(readonly.c_str(), 0700), 0);
  }
}

TEST(AtomicWrite, FailsIntoAMissingFolder) {
  TemporaryFolder folder;
  const auto written = write_file_atomically(folder.path() / "missing" / "owner.json", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().text().find("No such file or directory"), std::string::npos);
}

TEST(PrivateFile, IsCreatedOwnerOnlyAndNeverThroughWhatIsThere) {
  TemporaryFolder folder;
  const auto target = folder.path() / "session.json";
  ASSERT_TRUE(create_private_file(target, "secret").has_value());
  EXPECT_EQ(file_content(target), "secret");
  EXPECT_EQ(mode_of(target), 0600U);
  // An existing file, or a link planted where the file goes, is refused and left untouched.
  const auto again = create_private_file(target, "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "create " + target.string() + ": File exists");
  EXPECT_EQ(file_content(target), "secret");
  const auto decoy = folder.path() / "decoy";
  std::ofstream(decoy) << "decoy";
  const auto link = folder.path() / "link.json";
  std::filesystem::create_symlink(decoy, link);
  EXPECT_FALSE(create_private_file(link, "through").has_value());
  // With its target gone the link dangles. A plain creating open would follow it and make the
  // decoy anew, which the last check would notice.
  std::filesystem::remove(decoy);
  EXPECT_FALSE(create_private_file(link, "dangling").has_value()) << "a dangling link is not followed either";
  EXPECT_FALSE(std::filesystem::exists(decoy));
}

TEST(TrustedProgram, MustBeARegularExecutableNobodyElseCanWrite) {
  TemporaryFolder folder;
  const auto program = folder.path() / "worker";
  std::ofstream(program) << "#!/bin/sh\n";
  using Kind = TrustedProgramError::Kind;
  // Gives no value for an accepted program and the kind of the error otherwise, so both outcomes
  // can be compared in one expression.
  auto kind_of = [](const std::filesystem::path& path) {
    auto checked = check_trusted_program(path);
    return checked ? std::optional<Kind>() : std::optional<Kind>(checked.error().kind);
  };
  std::filesystem::permissions(program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  EXPECT_EQ(kind_of(program), Kind::not_executable);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  EXPECT_EQ(kind_of(program), std::nullopt);
  // The owner keeps the execute right, so the write right of others is the one reason left to
  // refuse.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all | std::filesystem::perms::others_write,
                               std::filesystem::perm_options::replace);
  EXPECT_EQ(kind_of(program), Kind::writable_by_others);
  std::filesystem::create_symlink(program, folder.path() / "link");
  // The program is still writable by others at this point. Getting not_regular shows that the link
  // was judged and not its target.
  EXPECT_EQ(kind_of(folder.path() / "link"), Kind::not_regular);
  EXPECT_EQ(kind_of(folder.path()), Kind::not_regular);
  EXPECT_EQ(kind_of(folder.path() / "missing"), Kind::inspect);
}

TEST(PrivateFileOpen, CreatesNewOwnerOnlyFilesAndNothingElse) {
  TemporaryFolder folder;
  const auto path = folder.path() / "record.json";
  const mode_t previous = umask(0);  // a permissive umask must not widen the file
  auto file = create_private_file_open(path, "{\"a\":1}");
  // The umask belongs to the whole process, so it is put back before any assertion can leave the
  // test.
  umask(previous);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  EXPECT_TRUE(file->valid());
  EXPECT_EQ(mode_of(path), 0600U);
  EXPECT_EQ(file_content(path), "{\"a\":1}");

  // It must be new: an existing file, or a link planted in its place, is refused and left alone.
  auto again = create_private_file_open(path, "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(file_content(path), "{\"a\":1}");
  const auto link = folder.path() / "link.json";
  // target.json does not exist, so following the link would create it.
  ASSERT_EQ(symlink((folder.path() / "target.json").c_str(), link.c_str()), 0);
  EXPECT_FALSE(create_private_file_open(link, "x").has_value());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "target.json"));
  EXPECT_FALSE(create_private_file_open(folder.path() / "missing" / "f.json", "x").has_value());
}

TEST(RemoveFile, AcceptsAFileThatIsAlreadyGone) {
  TemporaryFolder folder;
  const auto target = folder.path() / "owner.json";
  std::ofstream(target) << "x";
  EXPECT_TRUE(remove_file_if_present(target).has_value());
  EXPECT_FALSE(std::filesystem::exists(target));
  // The second call finds nothing to remove and still succeeds, so callers need not check for the
  // file first.
  EXPECT_TRUE(remove_file_if_present(target).has_value());
  EXPECT_FALSE(remove_file_if_present(folder.path()).has_value());  // a folder is not a file
}

}  // namespace
}  // namespace brindlex::platform
