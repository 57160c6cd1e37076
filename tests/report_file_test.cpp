// The report file: replaced whole or not at all, links and permissions
// kept, the reports written in place or directly, and the named temporary
// file removed on the signals that end a run; on Windows with ReplaceFileW
// and the text written with CRLF line ends.

#include "report_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "report_policy.h"
#include "text_mode.h"

#if !defined(_WIN32)
#include "report_file_system.h"
#endif

namespace fs = std::filesystem;

namespace {

using Mode = ReportFile::Mode;
using TempFile = ReportFile::TempFile;

constexpr TempFile kTempFiles[] = {TempFile::kUnnamedWhereSupported, TempFile::kNamed};

#if defined(_WIN32)
// Windows has no unnamed files.
constexpr bool kAlwaysNamed = true;
#else
constexpr bool kAlwaysNamed = false;
#endif

const char* name_of(TempFile temp_file) {
  return temp_file == TempFile::kNamed ? "named temporary file" : "unnamed temporary file";
}

// More than the buffer of the reports below holds, so that part of it has
// reached the file before the end.
const std::string kNewReport = "R\n\nR(A int)\n" + std::string(300, '1') + " \n\n";
constexpr std::size_t kBufferSize = 64;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What tells one file from another: the inode number, or on Windows the
// file index.
std::uint64_t identity_of(const fs::path& path) {
#if defined(_WIN32)
  const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
  EXPECT_NE(GetFileInformationByHandle(file, &info), 0) << path;
  CloseHandle(file);
  return (std::uint64_t{info.nFileIndexHigh} << 32U) | info.nFileIndexLow;
#else
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
#endif
}

#if !defined(_WIN32)
struct stat status_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}
#endif

#if defined(_WIN32)
// Wine (8.0) runs the Windows tests here, and its ReplaceFileW leaves a
// file of its own behind when it fails, rfXXXX.tmp; Windows leaves none.
bool is_wines_leftover(const std::string& name) {
  static const bool under_wine =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return under_wine && name.rfind("rf", 0) == 0 && name.size() > 4 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0;
}
#endif

// A fresh folder for each test, removed at the end.
class ReportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    static int count = 0;
    folder_ = fs::temp_directory_path() / ("report_file_" + std::to_string(GetCurrentProcessId()) +
                                           "_" + std::to_string(++count));
    fs::remove_all(folder_);
    ASSERT_TRUE(fs::create_directory(folder_));
#else
    std::string name = ::testing::TempDir() + "report_file_XXXXXX";
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    folder_ = name;
#endif
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(folder_, ignored);
  }

  // The names in a folder (the test's own by default), sorted.
  std::vector<std::string> names(const fs::path& folder = {}) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder.empty() ? folder_ : folder)) {
      const std::string name = entry.path().filename().string();
#if defined(_WIN32)
      if (is_wines_leftover(name)) continue;
#endif
      found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  fs::path path(const std::string& name) const { return folder_ / fs::path(name).make_preferred(); }

  fs::path folder_;
};

// Writes the new report to `report` and commits it.
Mode write_report(const fs::path& report, TempFile temp_file = TempFile::kUnnamedWhereSupported) {
  ReportFile file(report.u8string(), kBufferSize, temp_file);
  file.stream() << kNewReport;
  file.commit();
  return file.mode();
}

TEST_F(ReportFileTest, ReplacesTheReportWholeOnCommit) {
  for (TempFile temp_file : kTempFiles) {
    SCOPED_TRACE(name_of(temp_file));
    write_file(path("report.txt"), "old report\n");
    const std::uint64_t old_identity = identity_of(path("report.txt"));
    {
      ReportFile file(path("report.txt").u8string(), kBufferSize, temp_file);
      EXPECT_EQ(file.mode(), Mode::kReplace);
      file.stream() << kNewReport;
      file.stream().flush();
      EXPECT_EQ(read_file(path("report.txt")), "old report\n") << "replaced before commit";
      if (temp_file == TempFile::kNamed || kAlwaysNamed) {
        const std::vector<std::string> during = names();
        ASSERT_EQ(during.size(), 2U);
        EXPECT_TRUE(is_temporary_name(during[0], "report.txt")) << during[0];
      }
      file.commit();
    }
    EXPECT_EQ(read_file(path("report.txt")), as_written(kNewReport));
    EXPECT_NE(identity_of(path("report.txt")), old_identity);
    EXPECT_EQ(names(), std::vector<std::string>{"report.txt"});
  }
}

TEST_F(ReportFileTest, LeavesTheReportAsItWasWithoutCommit) {
  for (TempFile temp_file : kTempFiles) {
    for (bool existed : {true, false}) {
      SCOPED_TRACE(std::string(name_of(temp_file)) + (existed ? ", old report" : ", no report"));
      fs::remove(path("report.txt"));
      write_file(path("other.txt"), "other\n");
      if (existed) write_file(path("report.txt"), "old report\n");
      const std::vector<std::string> before = names();
      {
        ReportFile file(path("report.txt").u8string(), kBufferSize, temp_file);
        EXPECT_EQ(file.mode(), Mode::kReplace);
        file.stream() << kNewReport;
      }
      EXPECT_EQ(names(), before);
      if (existed) {
        EXPECT_EQ(read_file(path("report.txt")), "old report\n");
      }
    }
  }
}

#if defined(_WIN32)
// The old report cannot be replaced while another program has it open
// without letting it be deleted (as an editor may): commit() fails, and
// both the report and the folder are as they were.
TEST_F(ReportFileTest, AReplacementThatFailsLeavesTheReportWhole) {
  for (bool unicode : {false, true}) {
    const std::string report = unicode ? "r\xC3\xA9sum\xC3\xA9.txt" : "report.txt";
    SCOPED_TRACE(report);
    write_file(path(report), "old report\n");
    const std::vector<std::string> before = names();
    const HANDLE held =
        CreateFileW(path(report).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    {
      ReportFile file(path(report).u8string(), kBufferSize);
      EXPECT_EQ(file.mode(), Mode::kReplace);
      file.stream() << kNewReport;
      try {
        file.commit();
        ADD_FAILURE() << "committed over a file held open";
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EACCES);
      }
    }
    CloseHandle(held);
    EXPECT_EQ(read_file(path(report)), "old report\n");
    EXPECT_EQ(names(), before);
    fs::remove(path(report));
  }
}
#endif

#if !defined(_WIN32)
// Windows files have an access control list, which ReplaceFileW keeps, and
// no permission bits.
TEST_F(ReportFileTest, KeepsThePermissionsOrGivesTheUsualOnes) {
  struct Case {
    const char* name;
    bool existed;
    mode_t old_permissions;  // of the old report
    mode_t mask;             // the umask
    mode_t want;
  };
  const Case cases[] = {
      {"old report's bits, not the umask's", true, 0604, 022, 0604},
      {"a read-only old report", true, 0444, 022, 0444},
      {"new report under umask 022", false, 0, 022, 0644},
      {"new report under umask 027", false, 0, 027, 0640},
      {"new report under umask 0", false, 0, 0, 0666},
  };
  for (TempFile temp_file : kTempFiles) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(temp_file)) + ", " + c.name);
      fs::remove(path("report.txt"));
      if (c.existed) {
        write_file(path("report.txt"), "old report\n");
        ASSERT_EQ(chmod(path("report.txt").c_str(), c.old_permissions), 0);
        // Only root may write a read-only report.
        if ((c.old_permissions & 0200) == 0 && geteuid() != 0) continue;
      }
      const mode_t saved_mask = umask(c.mask);
      write_report(path("report.txt"), temp_file);
      umask(saved_mask);
      EXPECT_EQ(status_of(path("report.txt")).st_mode & 07777, c.want);
    }
  }
}
#endif

bool is_link(const fs::path& path) {
#if defined(_WIN32)
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  return fs::is_symlink(path);
#endif
}

// Makes `link` a symbolic link with the text `text`; false if none can be
// made. On Windows it takes CreateSymbolicLinkW itself, which may make one
// without privileges where developer mode is on.
bool make_symlink(const char* text, const fs::path& link) {
#if defined(_WIN32)
  constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const fs::path target = fs::path(text).make_preferred();
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), kAllowUnprivileged) == 0 &&
      CreateSymbolicLinkW(link.c_str(), target.c_str(), 0) == 0) {
    return false;
  }
#else
  std::error_code error;
  fs::create_symlink(text, link, error);
  if (error) return false;
#endif
  return is_link(link);
}

TEST_F(ReportFileTest, ASymbolicLinkStaysALinkAndItsTargetIsReplaced) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;  // name, text
    const char* target;
    bool target_existed;
  };
  const Case cases[] = {
      {"a relative link into another folder",
       {{"sub/report.txt", "../out/real.txt"}},
       "out/real.txt",
       true},
      {"a chain of two links",
       {{"report.txt", "sub/middle.txt"}, {"sub/middle.txt", "../out/real.txt"}},
       "out/real.txt",
       true},
      {"a link to a file not there yet",
       {{"sub/report.txt", "../out/new.txt"}},
       "out/new.txt",
       false},
  };
  for (TempFile temp_file : kTempFiles) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(temp_file)) + ", " + c.name);
      fs::remove_all(path("sub"));
      fs::remove_all(path("out"));
      fs::remove(path("report.txt"));
      fs::create_directory(path("sub"));
      fs::create_directory(path("out"));
      if (c.target_existed) write_file(path(c.target), "old report\n");
      for (const auto& [name, text] : c.links) {
        if (!make_symlink(text, path(name))) {
          GTEST_SKIP() << "no symbolic link could be made here (Wine's CreateSymbolicLinkW makes "
                          "none)";
        }
      }

      // A link to no file is written through on Windows, where the name it
      // leads to is the link's to tell.
      const Mode want = kAlwaysNamed && !c.target_existed ? Mode::kInPlace : Mode::kReplace;
      EXPECT_EQ(write_report(path(c.links.front().first), temp_file), want);
      for (const auto& [name, text] : c.links) {
        EXPECT_TRUE(is_link(path(name))) << name;
#if !defined(_WIN32)
        EXPECT_EQ(fs::read_symlink(path(name)).string(), text);
#endif
      }
      EXPECT_EQ(read_file(path(c.target)), as_written(kNewReport));
      EXPECT_EQ(names(path("out")), std::vector<std::string>{path(c.target).filename().string()});
    }
  }
}

TEST_F(ReportFileTest, AReportWithHardLinksIsWrittenInPlace) {
  write_file(path("first.txt"), "old report, and a longer one than the new\n" + kNewReport);
  fs::create_hard_link(path("first.txt"), path("report.txt"));
  const std::uint64_t identity = identity_of(path("report.txt"));
  EXPECT_EQ(write_report(path("report.txt")), Mode::kInPlace);
  EXPECT_EQ(identity_of(path("report.txt")), identity);
  EXPECT_EQ(read_file(path("first.txt")), as_written(kNewReport));
  EXPECT_EQ(names(), (std::vector<std::string>{"first.txt", "report.txt"}));

  // As before the report was replaced: a failed run leaves what it wrote.
  {
    ReportFile file(path("report.txt").u8string(), kBufferSize);
    file.stream() << "partial";
  }
  EXPECT_EQ(read_file(path("first.txt")), "partial");
}

#if !defined(_WIN32)
// A Windows folder is closed to new files by its access control list, which
// Wine does not enforce.
TEST_F(ReportFileTest, AReportInAFolderClosedToNewFilesIsWrittenInPlace) {
  if (geteuid() == 0) GTEST_SKIP() << "root makes files in any folder";
  write_file(path("report.txt"), "old report\n");
  const std::uint64_t identity = identity_of(path("report.txt"));
  ASSERT_EQ(chmod(folder_.c_str(), 0555), 0);
  EXPECT_EQ(write_report(path("report.txt")), Mode::kInPlace);
  EXPECT_EQ(identity_of(path("report.txt")), identity);
  EXPECT_EQ(read_file(path("report.txt")), kNewReport);

  // Nor can a new report be made there.
  try {
    ReportFile file(path("new.txt").string(), kBufferSize);
    ADD_FAILURE() << "opened";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EACCES);
  }
}

// /dev/fd/N leads to the file that descriptor N has open: its holder reads
// the report there, so that very file is written.
TEST_F(ReportFileTest, AReportReachedThroughAnOpenDescriptorIsWrittenInPlace) {
  write_file(path("out.txt"), "old report\n");
  const int held = open(path("out.txt").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  EXPECT_EQ(write_report("/dev/fd/" + std::to_string(held)), Mode::kInPlace);
  std::string seen(kNewReport.size() + 1, '\0');
  seen.resize(static_cast<std::size_t>(pread(held, seen.data(), seen.size(), 0)));
  EXPECT_EQ(seen, kNewReport);
  close(held);
}

TEST_F(ReportFileTest, WritesStraightToWhatIsNotARegularFile) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_EQ(write_report("/dev/fd/" + std::to_string(ends[1])), Mode::kDirect);
  close(ends[1]);
  std::string received(kNewReport.size() + 1, '\0');
  received.resize(static_cast<std::size_t>(read(ends[0], received.data(), received.size())));
  EXPECT_EQ(received, kNewReport);
  close(ends[0]);

  EXPECT_EQ(write_report("/dev/null"), Mode::kDirect);
}
#else
TEST_F(ReportFileTest, WritesStraightToWhatIsNotARegularFile) {
  // A named pipe that holds the whole report, read once it is written.
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\report_file_test_" + std::to_wstring(GetCurrentProcessId());
  const HANDLE server = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                         1 << 16, 1 << 16, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  EXPECT_EQ(write_report(fs::path(pipe_name)), Mode::kDirect);
  std::string received(as_written(kNewReport).size() + 1, '\0');
  DWORD length = 0;
  ReadFile(server, received.data(), static_cast<DWORD>(received.size()), &length, nullptr);
  received.resize(length);
  EXPECT_EQ(received, as_written(kNewReport));
  CloseHandle(server);

  for (const char* device : {"NUL", "nul", "\\\\.\\NUL"}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(write_report(device), Mode::kDirect);
  }
  EXPECT_EQ(names(), std::vector<std::string>{});
}
#endif

// Whether this process may write `path`, which does not let itself be
// written: root may on POSIX systems, and so may Wine run as root.
bool writes_anyway(const fs::path& path) {
  return std::ofstream(path, std::ios::binary | std::ios::app).is_open();
}

TEST_F(ReportFileTest, SaysWhyAReportCannotBeOpened) {
  struct Case {
    const char* name;
    std::string report;
    int error;
  };
  fs::create_directory(path("folder"));
  write_file(path("read_only.txt"), "old report\n");
  fs::permissions(path("read_only.txt"),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const Case cases[] = {
      {"missing folder", path("missing/report.txt").u8string(), ENOENT},
      {"a folder", path("folder").u8string(), EISDIR},
      {"a name ending in a slash", path("folder").u8string() + "/", EISDIR},
      {"a read-only report", path("read_only.txt").u8string(), EACCES},
  };
  const std::vector<std::string> before = names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == EACCES && writes_anyway(c.report)) continue;
    try {
      ReportFile file(c.report, kBufferSize);
      ADD_FAILURE() << "opened";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error);
    }
  }
  EXPECT_EQ(names(), before);
  EXPECT_EQ(read_file(path("read_only.txt")), "old report\n");
  // Windows removes no read-only file.
  fs::permissions(path("read_only.txt"), fs::perms::owner_write, fs::perm_options::add);
}

#if !defined(_WIN32)
// A run that a signal ends takes its named temporary file with it, and ends
// as that signal ends a process. (On Windows the console's Ctrl-C, which
// Wine makes of SIGINT, is tried by report_replace_test.sh: a test process
// under Wine has no console to send it.)
TEST_F(ReportFileTest, ANamedTemporaryFileGoesWithTheSignalThatEndsTheRun) {
  write_file(path("report.txt"), "old report\n");
  const std::string report = path("report.txt").string();
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal_number);
    EXPECT_EXIT(
        {
          ReportFile file(report, kBufferSize, TempFile::kNamed);
          file.stream() << kNewReport;
          file.stream().flush();
          raise(signal_number);
          std::exit(0);
        },
        ::testing::KilledBySignal(signal_number), "");
    EXPECT_EQ(names(), std::vector<std::string>{"report.txt"});
    EXPECT_EQ(read_file(path("report.txt")), "old report\n");
  }
}

// Under nohup, SIGHUP is ignored and must stay so.
TEST_F(ReportFileTest, AnIgnoredSignalStaysIgnored) {
  write_file(path("report.txt"), "old report\n");
  const std::string report = path("report.txt").string();
  EXPECT_EXIT(
      {
        std::signal(SIGHUP, SIG_IGN);
        ReportFile file(report, kBufferSize, TempFile::kNamed);
        file.stream() << kNewReport;
        raise(SIGHUP);
        file.commit();
        std::exit(std::signal(SIGHUP, SIG_DFL) == SIG_IGN ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(read_file(path("report.txt")), kNewReport);
  EXPECT_EQ(names(), std::vector<std::string>{"report.txt"});
}
#endif

TEST(ReportPolicyTest, ChoosesHowAReportIsWritten) {
  struct Case {
    const char* name;
    ReportFacts facts;
    Mode want;
  };
  ReportFacts plain;  // a new report, by a plain name
  plain.has_name = true;
  ReportFacts old_file = plain;
  old_file.exists = true;
  old_file.regular = true;
  const auto with = [](ReportFacts facts, bool ReportFacts::*fact, bool value) {
    facts.*fact = value;
    return facts;
  };
  const Case cases[] = {
      {"a new report", plain, Mode::kReplace},
      {"an old file", old_file, Mode::kReplace},
      {"a terminal, a pipe, a device", with(old_file, &ReportFacts::regular, false), Mode::kDirect},
      {"hard links", with(old_file, &ReportFacts::hard_linked, true), Mode::kInPlace},
      {"a path ending in '/'", with(plain, &ReportFacts::has_name, false), Mode::kInPlace},
      {"an open descriptor's link", with(old_file, &ReportFacts::links_followed, false),
       Mode::kInPlace},
      {"a link to no file that cannot be followed",
       with(plain, &ReportFacts::links_followed, false), Mode::kInPlace},
      {"a file that may not be renamed over", with(old_file, &ReportFacts::may_rename_over, false),
       Mode::kInPlace},
      // Nothing is renamed over a report that is not there.
      {"no rename over a new report", with(plain, &ReportFacts::may_rename_over, false),
       Mode::kReplace},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_mode(c.facts), c.want) << c.name;
  }
  for (int error : {EACCES, EPERM, EROFS, ENOENT}) EXPECT_TRUE(writes_in_place_after(error));
  for (int error : {ENOSPC, EFBIG, EMFILE, EIO, EEXIST}) EXPECT_FALSE(writes_in_place_after(error));
}

TEST(ReportPolicyTest, TemporaryNamesAreTheReportsAndNoOneElses) {
  const std::string name = temporary_name("report.txt", 1);
  EXPECT_EQ(name.rfind(".report.txt.natjoin-", 0), 0U) << name;
  EXPECT_TRUE(is_temporary_name(name, "report.txt"));
  EXPECT_NE(temporary_name("report.txt", 1), name);

  // A long name is cut, at a character's first byte.
  std::string long_name(kReportNameKept - 1, 'a');
  long_name += "\xC3\xA9.txt";
  const std::string cut = temporary_name(long_name, 1);
  EXPECT_EQ(cut.substr(0, kReportNameKept + 1),
            "." + long_name.substr(0, kReportNameKept - 1) + ".");
  EXPECT_TRUE(is_temporary_name(cut, long_name));

  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {".report.txt.natjoin-a1B2c3", true},   {".report.txt.natjoin-a1B2c", false},  // short
      {".report.txt.natjoin-a1B2c34", false},                                        // long
      {".report.txt.natjoin-a1B2c.", false},  // not a letter or digit
      {".report.txt.a1B2c3", false},          // rsync's, say
      {".other.txt.natjoin-a1B2c3", false},   // another report's
      {"report.txt.natjoin-a1B2c3", false},   {".report.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_temporary_name(c.name, "report.txt"), c.want) << c.name;
}

#if !defined(_WIN32)
// The system calls made to fail, one kind at a time, from a given call on.
class FailingSystem : public ReportFileSystem {
 public:
  enum class Call { kNone, kUnnamedOpen, kLink, kRename, kFsync, kFtruncate, kSetAttribute };

  FailingSystem(Call call, int error) : call_(call), error_(error) {
    set_report_file_system_for_tests(this);
  }
  ~FailingSystem() override { set_report_file_system_for_tests(nullptr); }
  FailingSystem(const FailingSystem&) = delete;
  FailingSystem& operator=(const FailingSystem&) = delete;

  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_TMPFILE) == O_TMPFILE && fails(Call::kUnnamedOpen)) return -1;
    return ReportFileSystem::open(path, flags, mode);
  }
  int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) override {
    if (fails(Call::kLink)) return -1;
    return ReportFileSystem::linkat(from_folder, from, to_folder, to, flags);
  }
  int rename(const char* from, const char* to) override {
    if (fails(Call::kRename)) return -1;
    return ReportFileSystem::rename(from, to);
  }
  int fsync(int descriptor) override {
    if (fails(Call::kFsync)) return -1;
    return ReportFileSystem::fsync(descriptor);
  }
  int ftruncate(int descriptor, off_t length) override {
    if (fails(Call::kFtruncate)) return -1;
    return ReportFileSystem::ftruncate(descriptor, length);
  }
  int set_attribute(int descriptor, const char* name, const void* value,
                    std::size_t size) override {
    if (fails(Call::kSetAttribute)) return -1;
    return ReportFileSystem::set_attribute(descriptor, name, value, size);
  }
  // An old report with an ACL, as far as the report file can tell.
  ssize_t list_attributes(int descriptor, char* names, std::size_t size) override {
    if (call_ != Call::kSetAttribute)
      return ReportFileSystem::list_attributes(descriptor, names, size);
    static const char kNames[] = "user.note\0system.posix_acl_access";
    if (size < sizeof kNames) {
      errno = ERANGE;
      return -1;
    }
    std::memcpy(names, kNames, sizeof kNames);
    return sizeof kNames;
  }
  ssize_t get_attribute(int descriptor, const char* name, void* value, std::size_t size) override {
    if (call_ != Call::kSetAttribute) {
      return ReportFileSystem::get_attribute(descriptor, name, value, size);
    }
    if (size > 0) static_cast<char*>(value)[0] = 'x';
    return 1;
  }

 private:
  bool fails(Call call) {
    if (call != call_) return false;
    errno = error_;
    return true;
  }

  Call call_;
  int error_;
};

// What a run does when a system call fails: it falls back where another way
// is left, and otherwise fails with the call's errno and leaves the report
// and its folder as they were.
TEST_F(ReportFileTest, AFailingSystemCallIsToldOrWorkedAround) {
  using Call = FailingSystem::Call;
  struct Case {
    const char* name;
    Call call;
    int error;
    int opening_error;  // the errno the constructor throws, or 0
    int commit_error;   // the errno commit() throws, or 0
    Mode mode;
    bool named_while_written;
  };
  const Case cases[] = {
      // AT_EMPTY_PATH refused (before Linux 6.10, without a capability),
      // and no /proc: checked before the report is written.
      {"the unnamed file cannot be linked in", Call::kLink, ENOENT, 0, 0, Mode::kReplace, true},
      {"no unnamed files here", Call::kUnnamedOpen, EOPNOTSUPP, 0, 0, Mode::kReplace, true},
      {"the folder refuses an unnamed file", Call::kUnnamedOpen, ENOSPC, ENOSPC, 0, Mode::kReplace,
       false},
      {"the data cannot be synced", Call::kFsync, EIO, 0, EIO, Mode::kReplace, false},
      {"the rename fails", Call::kRename, EIO, 0, EIO, Mode::kReplace, false},
      // An ACL that cannot be given to a new file keeps its own by being
      // written in place.
      {"the ACL cannot be carried over", Call::kSetAttribute, EPERM, 0, 0, Mode::kInPlace, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directory(folder_);
    write_file(path("report.txt"), "old report\n");
    FailingSystem failing(c.call, c.error);
    try {
      ReportFile file(path("report.txt").string(), kBufferSize);
      EXPECT_EQ(c.opening_error, 0) << "opened";
      EXPECT_EQ(file.mode(), c.mode);
      file.stream() << kNewReport;
      file.stream().flush();
      EXPECT_EQ(names().size(), c.named_while_written ? 2U : 1U);
      try {
        file.commit();
        EXPECT_EQ(c.commit_error, 0) << "committed";
      } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), c.commit_error);
      }
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.opening_error);
    }
    const bool written = c.opening_error == 0 && c.commit_error == 0;
    EXPECT_EQ(read_file(path("report.txt")), written ? kNewReport : "old report\n");
    EXPECT_EQ(names(), std::vector<std::string>{"report.txt"});
  }
}

TEST_F(ReportFileTest, AReportThatCannotBeTruncatedIsLeftAsItWas) {
  write_file(path("first.txt"), "old report\n");
  fs::create_hard_link(path("first.txt"), path("report.txt"));
  FailingSystem failing(FailingSystem::Call::kFtruncate, EPERM);
  try {
    ReportFile file(path("report.txt").string(), kBufferSize);
    ADD_FAILURE() << "opened";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EPERM);
  }
  EXPECT_EQ(read_file(path("report.txt")), "old report\n");
}

// The temporary files that killed runs left are removed by the next run
// into the same report, and nothing else: not a file that a live run holds
// locked, not one that a run has just made (no permission bits yet), not
// another report's, nor another program's.
TEST_F(ReportFileTest, TheNextRunRemovesWhatKilledRunsLeft) {
  struct Case {
    const char* name;
    mode_t permissions;
    bool held;
    bool removed;
  };
  const Case cases[] = {
      {".report.txt.natjoin-left01", 0644, false, true},
      {".report.txt.natjoin-left02", 0600, false, true},
      {".report.txt.natjoin-held01", 0600, true, false},
      {".report.txt.natjoin-fresh1", 0, false, false},
      {".other.txt.natjoin-left03", 0600, false, false},
      {".report.txt.left04", 0600, false, false},
  };
  for (TempFile temp_file : kTempFiles) {
    SCOPED_TRACE(name_of(temp_file));
    std::vector<int> held;
    std::vector<std::string> want{"report.txt"};
    for (const Case& c : cases) {
      write_file(path(c.name), "a report\n");
      ASSERT_EQ(chmod(path(c.name).c_str(), c.permissions), 0);
      if (c.held) {
        held.push_back(open(path(c.name).c_str(), O_RDONLY));
        ASSERT_EQ(flock(held.back(), LOCK_EX), 0);
      }
      if (!c.removed) want.emplace_back(c.name);
    }
    std::sort(want.begin(), want.end());
    write_report(path("report.txt"), temp_file);
    EXPECT_EQ(names(), want);
    for (int descriptor : held) close(descriptor);
    for (const Case& c : cases) fs::remove(path(c.name));
  }
}

// Where the file system takes user attributes (tmpfs before Linux 6.6 does
// not), they go with the report into its replacement.
TEST_F(ReportFileTest, ExtendedAttributesGoOverToTheNewReport) {
  write_file(path("report.txt"), "old report\n");
  static const char kValue[] = "kept";
  if (setxattr(path("report.txt").c_str(), "user.natjoin_test", kValue, sizeof kValue, 0) != 0) {
    GTEST_SKIP() << "this file system takes no user attributes: " << std::strerror(errno);
  }
  for (TempFile temp_file : kTempFiles) {
    SCOPED_TRACE(name_of(temp_file));
    EXPECT_EQ(write_report(path("report.txt"), temp_file), Mode::kReplace);
    char value[sizeof kValue] = {};
    EXPECT_EQ(getxattr(path("report.txt").c_str(), "user.natjoin_test", value, sizeof value),
              static_cast<ssize_t>(sizeof kValue));
    EXPECT_STREQ(value, kValue);
  }
}
#endif

}  // namespace
