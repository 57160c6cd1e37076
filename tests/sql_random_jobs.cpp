// Writes the join tests' random tables as jobs, for the bridge test to run
// through natjoin and DuckDB alike:
//
//   sql_random_jobs DIR PAIRS CHAINS
//
// DIR/pair_N.txt (N from 0 to PAIRS - 1) joins the tables A and B of round
// N of Join.MatchesANestedLoopOnRandomTables, DIR/chain_N.txt folds the
// chain of round N of Join.ChainsMatchANestedLoopAtEveryStep: the same
// blocks, from the same generator and seeds. Exit status 0 once all are
// written, 1 otherwise.

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "random_tables.h"

namespace {

// A job of the blocks: the job line naming them, then each block after an
// empty line.
std::string job_of(const std::vector<std::string>& blocks) {
  std::string names;
  std::string text;
  for (const std::string& block : blocks) {
    names += (names.empty() ? "" : ", ") + block.substr(0, block.find('('));
    text += "\n" + block;
  }
  return names + "\n" + text;
}

bool write_job(const std::string& path, const std::vector<std::string>& blocks) {
  std::ofstream file(path, std::ios::binary);
  file << job_of(blocks);
  file.close();
  if (!file) std::fprintf(stderr, "sql_random_jobs: cannot write '%s'\n", path.c_str());
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: sql_random_jobs DIR PAIRS CHAINS\n", stderr);
    return 1;
  }
  const std::string folder = argv[1];
  const int pairs = std::stoi(argv[2]);
  const int chains = std::stoi(argv[3]);
  std::mt19937 pair_random(20261220);
  for (int round = 0; round < pairs; ++round) {
    std::vector<std::string> blocks{random_block(pair_random, "A")};
    blocks.push_back(random_block(pair_random, "B"));
    if (!write_job(folder + "/pair_" + std::to_string(round) + ".txt", blocks)) return 1;
  }
  std::mt19937 chain_random(17);
  for (int round = 0; round < chains; ++round) {
    if (!write_job(folder + "/chain_" + std::to_string(round) + ".txt",
                   random_chain(chain_random))) {
      return 1;
    }
  }
  return 0;
}
