// Kills natjoin with SIGKILL the moment one of its temporary files gets a
// name, run after run, and checks what is left: the report whole (the old
// one, or the new one if the rename came first), and no temporary file that
// outlives the next run into the same report. Linux only (inotify).
//
//   report_kill_harness NATJOIN RUNS
//
// A run names its unnamed temporary file twice: once when it checks, before
// writing, that the file can be linked in, and once just before the rename.
// Even runs are killed at the first name, odd runs at the second.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "report_policy.h"

namespace fs = std::filesystem;

namespace {

const char kOldReport[] = "previous report\n";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in `folder` that are neither the job nor the report.
std::vector<std::string> strays(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "job.txt" && name != "report.txt") found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

pid_t start(const std::string& natjoin, const fs::path& folder) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(natjoin.c_str(), natjoin.c_str(), "job.txt", "report.txt", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

struct Outcome {
  int status = 0;
  bool killed = false;
};

// Runs natjoin once and kills it at the `kill_at`th temporary name to
// appear in the folder (0: never).
Outcome run_once(const std::string& natjoin, const fs::path& folder, int kill_at) {
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    std::perror("inotify");
    std::exit(2);
  }
  Outcome outcome;
  const pid_t pid = start(natjoin, folder);
  int seen = 0;
  alignas(inotify_event) char events[4096];
  while (!outcome.killed) {
    pollfd ready{watch, POLLIN, 0};
    if (poll(&ready, 1, 5) > 0) {
      const ssize_t length = read(watch, events, sizeof events);
      for (ssize_t at = 0; at < length && !outcome.killed;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && is_temporary_name(event->name, "report.txt") && ++seen == kill_at) {
          kill(pid, SIGKILL);
          outcome.killed = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (waitpid(pid, &outcome.status, WNOHANG) == pid) {
      close(watch);
      return outcome;
    }
  }
  waitpid(pid, &outcome.status, 0);
  close(watch);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: report_kill_harness NATJOIN RUNS\n");
    return 2;
  }
  const std::string natjoin = fs::absolute(argv[1]).string();
  const int runs = std::atoi(argv[2]);
  std::string name = (fs::temp_directory_path() / "report_kill_XXXXXX").string();
  if (mkdtemp(name.data()) == nullptr) return 2;
  const fs::path folder = name;

  // A product of 100 by 50 rows: a small report, written in a millisecond
  // or two.
  {
    std::ofstream job(folder / "job.txt", std::ios::binary);
    job << "R, S\nR(A int)\n";
    for (int i = 0; i < 100; ++i) job << i << "\n";
    job << "\nS(B int)\n";
    for (int i = 0; i < 50; ++i) job << i << "\n";
  }
  if (run_once(natjoin, folder, 0).status != 0) {
    std::fprintf(stderr, "natjoin fails on the job\n");
    return 2;
  }
  const std::string new_report = read_file(folder / "report.txt");

  int failures = 0;
  int killed[2] = {0, 0};
  int left_over = 0;
  std::vector<std::string> previous_strays;
  for (int run = 0; run < runs; ++run) {
    std::ofstream(folder / "report.txt", std::ios::binary) << kOldReport;
    const Outcome outcome = run_once(natjoin, folder, 1 + run % 2);
    if (outcome.killed) ++killed[run % 2];
    const std::string report = read_file(folder / "report.txt");
    if (report != kOldReport && report != new_report) {
      std::printf("FAIL: run %d left a report that is neither the old one nor the new one\n", run);
      ++failures;
    }
    if (!outcome.killed && !(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)) {
      std::printf("FAIL: run %d ended with status %d\n", run, outcome.status);
      ++failures;
    }
    const std::vector<std::string> now = strays(folder);
    for (const std::string& stray : previous_strays) {
      if (std::find(now.begin(), now.end(), stray) != now.end()) {
        std::printf("FAIL: %s, left by run %d, outlived run %d\n", stray.c_str(), run - 1, run);
        ++failures;
      }
    }
    left_over += static_cast<int>(now.size());
    previous_strays = now;
  }
  // One run to the end takes away what the last one left.
  if (run_once(natjoin, folder, 0).status != 0 || !strays(folder).empty()) {
    std::printf("FAIL: a full run left the folder holding %zu stray files\n",
                strays(folder).size());
    ++failures;
  }
  std::printf(
      "%d runs: %d killed at the first temporary name, %d at the second; %d temporary files "
      "left by killed runs; %d faults\n",
      runs, killed[0], killed[1], left_over, failures);
  fs::remove_all(folder);
  return failures == 0 ? 0 : 1;
}
