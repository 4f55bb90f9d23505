// Runs a harness once on every input named (files, or every file in a named folder), with no
// fuzzing engine and no sanitizer, so that valgrind can watch it: valgrind sees reads of memory
// nobody wrote, which ASan does not.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run_file(const std::filesystem::path& path, long& count) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An input of no bytes still has a valid address, as libFuzzer gives it.
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  data.reserve(1);
  LLVMFuzzerTestOneInput(data.data(), data.size());
  ++count;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 0;
  for (int a = 1; a < argc; ++a) {
    const std::filesystem::path path(argv[a]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file()) run_file(entry.path(), count);
    } else {
      run_file(path, count);
    }
  }
  std::fprintf(stderr, "replayed %ld inputs\n", count);
  return 0;
}
