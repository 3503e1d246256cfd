// Linked into every executable of a sanitizer build (VRIM_SANITIZE), and
// into nothing else.
//
// At exit LeakSanitizer reads all of the program's writable data, looking
// for pointers into the heap. Most of that data is the sanitizer runtime's
// own tables (about 10 MiB, its stack depot), zeroed and never touched, so
// the scan meets each page for the first time and takes a page fault for
// each. Where a fault is dear, as in a virtual machine, those faults were
// about half of a sanitized process's CPU time (a sanitized `vrim --version`:
// 50 ms, of which about 20 ms were faults), and the sanitizers' tests start
// such processes by the thousand. Mapping the pages at start in one call
// maps the very same zero pages without a fault each: the scan reads and
// finds the same data.
#include <link.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif

extern "C" {

// Referenced from the link line (-u), so that the linker takes this file
// from its library into every executable.
void vrim_sanitized_start() {}
}

namespace {

int populate_writable_segments(dl_phdr_info* info, std::size_t, void*) {
  const std::uintptr_t page = 4096;
  for (int index = 0; index < info->dlpi_phnum; ++index) {
    const ElfW(Phdr)& header = info->dlpi_phdr[index];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) == 0) continue;
    const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    const std::uintptr_t begin = start & ~(page - 1);
    const std::uintptr_t end = (start + header.p_memsz + page - 1) & ~(page - 1);
    // A kernel without the call says EINVAL: the scan then faults as before.
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
  }
  return 1;  // the program itself comes first, and holds the runtime
}

__attribute__((constructor)) void populate_program_data() {
  dl_iterate_phdr(populate_writable_segments, nullptr);
}

}  // namespace
