// Loads a saved keystream and nothing else, for bench/keystream_load_memory.sh:
// the peak memory of the load alone.

#include <cstdio>

#include "dadadev/keystream_file.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: keystream_load FILE\n");
    return 2;
  }
  try {
    const dadadev::KnownKeystream saved = dadadev::load_keystream_file(argv[1]);
    std::printf("%zu blocks\n", saved.block_count());
  } catch (const dadadev::KeystreamFileError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
