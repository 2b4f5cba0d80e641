// The local-note commands, which run on the main thread: how long `list_local_notes` holds it while
// walking a journal of many notes, and reading or writing one note whole.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "host/command_args.hpp"
#include "features/journal/local_notes.hpp"
#include "support/fake_host.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace tulvik::bench {
namespace {

namespace fs = std::filesystem;

// A home folder whose journal holds `notes` notes of 2 KiB, one per day in year/month folders, with
// a few files that are not notes beside them.
class Journal {
 public:
  explicit Journal(int notes) {
    const fs::path root = home_ / "AI_Projects" / "Self" / "journals";
    const std::string text(2048, 'x');
    for (int i = 0; i < notes; ++i) {
      fs::path folder = root / fmt::format("{}", 2000 + i / 372) / fmt::format("{:02}", i / 31 % 12 + 1);
      if (i % 31 == 0) {
        fs::create_directories(folder);
        testing::write_text(folder / "attachment.png", text);
      }
      testing::write_text(folder / fmt::format("{:02}.md", i % 31 + 1), text);
    }
  }

  // Makes this journal the one the commands see.
  void use() const { setenv("HOME", home_.path().c_str(), 1); }

 private:
  testing::TempDir home_;
};

// Journals are built once per size and kept for every run of the benchmark.
const Journal& journal(int notes) {
  static std::map<int, std::unique_ptr<Journal>> journals;
  std::unique_ptr<Journal>& j = journals[notes];
  if (!j) j = std::make_unique<Journal>(notes);
  return *j;
}

void BM_ListLocalNotes(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  journal(notes).use();
  testing::FakeHost host;
  const nlohmann::json no_args = nlohmann::json::object();
  const CommandArgs args("list_local_notes", no_args);
  Result<Answer> listed = list_local_notes(host, host.state, args);
  if (!listed.ok() || listed->size() != static_cast<size_t>(notes)) {
    state.SkipWithError("the journal was listed wrongly");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(list_local_notes(host, host.state, args));
  state.SetItemsProcessed(state.iterations() * notes);
}
BENCHMARK(BM_ListLocalNotes)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A note of 64 KiB written, then read back, through the commands.
void BM_WriteAndReadLocalNote(benchmark::State& state) {
  journal(0).use();
  testing::FakeHost host;
  const nlohmann::json write = {{"path", "2026/12/14.md"}, {"content", std::string(64 * 1024, 'n')}};
  const nlohmann::json read = {{"path", "2026/12/14.md"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_local_note(host, host.state, CommandArgs("write_local_note", write)));
    benchmark::DoNotOptimize(read_local_note(host, host.state, CommandArgs("read_local_note", read)));
  }
  state.SetBytesProcessed(state.iterations() * 2 * 64 * 1024);
}
BENCHMARK(BM_WriteAndReadLocalNote)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tulvik::bench
