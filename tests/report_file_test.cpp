// The report file: replaced whole or not at all, links and permissions
// kept, the reports written in place or directly, and the named temporary
// file removed on the signals that end a run.

#include "report_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Mode = ReportFile::Mode;
using TempFile = ReportFile::TempFile;

constexpr TempFile kTempFiles[] = {TempFile::kUnnamedWhereSupported, TempFile::kNamed};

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

struct stat status_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

// A fresh folder for each test, removed at the end.
class ReportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::TempDir() + "report_file_XXXXXX";
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    folder_ = name;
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
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  fs::path path(const std::string& name) const { return folder_ / name; }

  fs::path folder_;
};

// Writes the new report to `report` and commits it.
Mode write_report(const fs::path& report, TempFile temp_file = TempFile::kUnnamedWhereSupported) {
  ReportFile file(report.string(), kBufferSize, temp_file);
  file.stream() << kNewReport;
  file.commit();
  return file.mode();
}

TEST_F(ReportFileTest, ReplacesTheReportWholeOnCommit) {
  for (TempFile temp_file : kTempFiles) {
    SCOPED_TRACE(name_of(temp_file));
    write_file(path("report.txt"), "old report\n");
    const ino_t old_inode = status_of(path("report.txt")).st_ino;
    {
      ReportFile file(path("report.txt").string(), kBufferSize, temp_file);
      EXPECT_EQ(file.mode(), Mode::kReplace);
      file.stream() << kNewReport;
      file.stream().flush();
      EXPECT_EQ(read_file(path("report.txt")), "old report\n") << "replaced before commit";
      if (temp_file == TempFile::kNamed) {
        const std::vector<std::string> during = names();
        ASSERT_EQ(during.size(), 2U);
        EXPECT_EQ(during[0].rfind(".report.txt.", 0), 0U) << during[0];
        EXPECT_EQ(during[0].size(), std::string(".report.txt.XXXXXX").size());
      }
      file.commit();
    }
    EXPECT_EQ(read_file(path("report.txt")), kNewReport);
    EXPECT_NE(status_of(path("report.txt")).st_ino, old_inode);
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
        ReportFile file(path("report.txt").string(), kBufferSize, temp_file);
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
      for (const auto& [name, text] : c.links) fs::create_symlink(text, path(name));

      EXPECT_EQ(write_report(path(c.links.front().first), temp_file), Mode::kReplace);
      for (const auto& [name, text] : c.links) {
        EXPECT_TRUE(fs::is_symlink(path(name))) << name;
        EXPECT_EQ(fs::read_symlink(path(name)).string(), text);
      }
      EXPECT_EQ(read_file(path(c.target)), kNewReport);
      EXPECT_EQ(names(path("out")), std::vector<std::string>{path(c.target).filename().string()});
    }
  }
}

TEST_F(ReportFileTest, AReportWithHardLinksIsWrittenInPlace) {
  write_file(path("first.txt"), "old report, and a longer one than the new\n" + kNewReport);
  fs::create_hard_link(path("first.txt"), path("report.txt"));
  const ino_t inode = status_of(path("report.txt")).st_ino;
  EXPECT_EQ(write_report(path("report.txt")), Mode::kInPlace);
  EXPECT_EQ(status_of(path("report.txt")).st_ino, inode);
  EXPECT_EQ(read_file(path("first.txt")), kNewReport);
  EXPECT_EQ(names(), (std::vector<std::string>{"first.txt", "report.txt"}));

  // As before the report was replaced: a failed run leaves what it wrote.
  {
    ReportFile file(path("report.txt").string(), kBufferSize);
    file.stream() << "partial";
  }
  EXPECT_EQ(read_file(path("first.txt")), "partial");
}

TEST_F(ReportFileTest, AReportInAFolderClosedToNewFilesIsWrittenInPlace) {
  if (geteuid() == 0) GTEST_SKIP() << "root makes files in any folder";
  write_file(path("report.txt"), "old report\n");
  const ino_t inode = status_of(path("report.txt")).st_ino;
  ASSERT_EQ(chmod(folder_.c_str(), 0555), 0);
  EXPECT_EQ(write_report(path("report.txt")), Mode::kInPlace);
  EXPECT_EQ(status_of(path("report.txt")).st_ino, inode);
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

TEST_F(ReportFileTest, SaysWhyAReportCannotBeOpened) {
  struct Case {
    const char* name;
    std::string report;
    int error;
    bool needs_non_root;
  };
  fs::create_directory(path("folder"));
  write_file(path("read_only.txt"), "old report\n");
  chmod(path("read_only.txt").c_str(), 0444);
  const Case cases[] = {
      {"missing folder", path("missing/report.txt").string(), ENOENT, false},
      {"a folder", path("folder").string(), EISDIR, false},
      {"a name ending in a slash", path("folder").string() + "/", EISDIR, false},
      {"a read-only report", path("read_only.txt").string(), EACCES, true},
  };
  const std::vector<std::string> before = names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && geteuid() == 0) continue;
    try {
      ReportFile file(c.report, kBufferSize);
      ADD_FAILURE() << "opened";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.error);
    }
  }
  EXPECT_EQ(names(), before);
  EXPECT_EQ(read_file(path("read_only.txt")), "old report\n");
}

// A run that a signal ends takes its named temporary file with it, and ends
// as that signal ends a process.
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

}  // namespace
