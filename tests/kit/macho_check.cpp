// macho_check ARCH MINIMUM FILE...: checks each Mach-O file of a macOS
// release archive (its CPU, the oldest macOS it asks for, the libraries it
// loads and, for arm64, an ad-hoc code signature whose hashes cover the
// whole file before it) and prints what it found. Exit status 1 when a file
// is not as it must be; 2 for a command line it cannot read.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "macho_file.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: macho_check ARCH MINIMUM FILE...\n";
    return 2;
  }
  const std::string cpu = argv[1];
  const std::string minimum = argv[2];
  int status = 0;
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string why;
    const std::optional<kit::MachO> file = kit::read_macho(bytes.str(), why);
    if (!file) {
      std::cout << argv[i] << ": " << why << "\n";
      status = 1;
      continue;
    }
    std::cout << argv[i] << ": " << file->cpu << ", macOS " << file->minimum_version
              << " and later, links";
    for (const std::string& library : file->libraries) std::cout << " " << library;
    if (file->signature) {
      const kit::CodeSignature& signature = *file->signature;
      std::cout << ", signed" << ((signature.flags & 0x2) != 0 ? " ad hoc" : "") << " as "
                << signature.identifier << " (" << signature.code_limit << " bytes covered, "
                << signature.pages_matching << " of " << signature.pages << " page hashes match)";
    } else {
      std::cout << ", unsigned";
    }
    std::cout << "\n";
    for (const std::string& problem : kit::release_problems(*file, cpu, minimum)) {
      std::cout << "  wrong: " << problem << "\n";
      status = 1;
    }
  }
  return status;
}
