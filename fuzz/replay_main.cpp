// Runs a fuzz target's LLVMFuzzerTestOneInput once on every file of the directories (or on
// the files) it is given, without libFuzzer, so that any compiler's build replays the
// corpora as tests: a target aborts on a finding, and the sanitizer builds catch the rest.
//
//   NAME_replay DIR_OR_FILE...
//
// An argument that names no input fails the run: a corpus that moved or emptied would
// otherwise pass while testing nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// The inputs under `arg` in name order, so that a failure replays the same way each run.
std::vector<fs::path> InputsOf(const fs::path& arg) {
  std::vector<fs::path> inputs;
  std::error_code ec;
  if (fs::is_directory(arg, ec)) {
    for (const fs::directory_entry& e : fs::directory_iterator(arg, ec))
      if (e.is_regular_file()) inputs.push_back(e.path());
    std::sort(inputs.begin(), inputs.end());
  } else if (fs::is_regular_file(arg, ec)) {
    inputs.push_back(arg);
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR_OR_FILE...\n", argv[0]);
    return 2;
  }
  size_t total = 0;
  for (int i = 1; i < argc; ++i) {
    const std::vector<fs::path> inputs = InputsOf(argv[i]);
    if (inputs.empty()) {
      std::fprintf(stderr, "replay: no input in %s\n", argv[i]);
      return 1;
    }
    for (const fs::path& p : inputs) {
      std::ifstream in(p, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "replay: cannot read %s\n", p.c_str());
        return 1;
      }
      // The name first, so that the input behind a crash is the last line printed.
      std::fprintf(stderr, "replay: %s\n", p.c_str());
      // A copy of exactly `size` bytes on the heap, as libFuzzer passes them, so that ASan
      // sees a read past the end.
      std::vector<uint8_t> data(bytes.begin(), bytes.end());
      LLVMFuzzerTestOneInput(data.data(), data.size());
      ++total;
    }
  }
  std::printf("replay: %zu inputs, no finding\n", total);
  return 0;
}
