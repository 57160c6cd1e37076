// Micro-benchmarks of the three stages of a job on tables made in memory:
// loading a block, joining two tables, printing a table. Each checks its
// result's size, so that a broken stage cannot look fast.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tabla.h"

namespace {

// A block of `rows` rows: a key drawn from [0, key_range) and a word.
std::string make_block(const char* name, int rows, int key_range, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> key(0, key_range - 1);
  std::string block = std::string(name) + "(k int, w char(10))\n";
  for (int r = 0; r < rows; ++r) {
    block += std::to_string(key(random)) + ",w" + std::to_string(r) + "\n";
  }
  return block;
}

void load(Tabla& table, const std::string& block) {
  std::istringstream in(block);
  table.Feltolt(in);
}

void BM_Load(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::string block = make_block("R", rows, rows, 1);
  for (auto _ : state) {
    Tabla table(0);
    load(table, block);
    if (table.add_sorok_szama() != rows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_Load)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A stream buffer that counts what it is given and keeps none of it, so
// that the printer is timed, not the growth of a string.
class CountingSink : public std::streambuf {
 public:
  std::size_t bytes = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize count) override {
    bytes += static_cast<std::size_t>(count);
    return count;
  }
  int_type overflow(int_type byte) override {
    if (!traits_type::eq_int_type(byte, traits_type::eof())) ++bytes;
    return traits_type::not_eof(byte);
  }
};

// Two blocks of `rows` rows with one match per row: the keys of both are
// 0 .. rows-1, shuffled, and written with at least `width` digits.
std::pair<std::string, std::string> matching_blocks(int rows, std::size_t width) {
  std::mt19937 random(2);
  std::vector<std::string> keys(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    std::string key = std::to_string(r);
    if (key.size() < width) key.insert(0, width - key.size(), '0');
    keys[static_cast<std::size_t>(r)] = key;
  }
  std::string a_block = "A(k int, x char(8))\n";
  std::string b_block = "B(k int, y char(8))\n";
  std::shuffle(keys.begin(), keys.end(), random);
  for (const std::string& key : keys) a_block += key + ",x\n";
  std::shuffle(keys.begin(), keys.end(), random);
  for (const std::string& key : keys) b_block += key + ",y\n";
  return {a_block, b_block};
}

void join_matching_blocks(benchmark::State& state, std::size_t width) {
  const int rows = static_cast<int>(state.range(0));
  const auto [a_block, b_block] = matching_blocks(rows, width);
  Tabla a(0);
  load(a, a_block);
  for (auto _ : state) {
    state.PauseTiming();
    Tabla b(0);
    load(b, b_block);
    state.ResumeTiming();
    if (a.join(b).add_sorok_szama() != rows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// Keys of up to seven bytes, which the index holds itself.
void BM_Join(benchmark::State& state) { join_matching_blocks(state, 0); }
BENCHMARK(BM_Join)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Keys of 16 bytes, which are hashed and compared.
void BM_JoinLongKeys(benchmark::State& state) { join_matching_blocks(state, 16); }
BENCHMARK(BM_JoinLongKeys)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The final table of a job: joined and written as its rows are found.
void BM_WriteJoin(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const auto [a_block, b_block] = matching_blocks(rows, 0);
  Tabla a(0), b(0);
  load(a, a_block);
  load(b, b_block);
  std::size_t written = 0;
  for (auto _ : state) {
    CountingSink sink;
    std::ostream out(&sink);
    a.write_join(out, b);
    written = sink.bytes;
    if (written < static_cast<std::size_t>(rows) * 8) state.SkipWithError("report too short");
  }
  state.SetItemsProcessed(state.iterations() * rows);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(written));
}
BENCHMARK(BM_WriteJoin)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_Print(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  Tabla table(0);
  load(table, make_block("R", rows, rows, 3));
  std::size_t printed = 0;
  for (auto _ : state) {
    CountingSink sink;
    std::ostream out(&sink);
    out << table;
    printed = sink.bytes;
    if (printed < static_cast<std::size_t>(rows) * 4) state.SkipWithError("report too short");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(printed));
}
BENCHMARK(BM_Print)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
