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
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "text_mode.h"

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
        EXPECT_EQ(during[0].rfind(".report.txt.", 0), 0U) << during[0];
        EXPECT_EQ(during[0].size(), std::string(".report.txt.XXXXXX").size());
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
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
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

}  // namespace
