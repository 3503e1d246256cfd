// Whole reads and writes on file descriptors, retried across EINTR.
#pragma once

#include <string>
#include <string_view>

namespace vrim {

// Writes all of `bytes` to `fd`; returns 0, or the errno of the failed write.
int write_all(int fd, std::string_view bytes);

// Appends everything `fd` yields until end of file to `out`; returns 0, or
// the errno of the failed read.
int read_all(int fd, std::string& out);

}  // namespace vrim
