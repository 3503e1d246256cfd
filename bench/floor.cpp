// The floor for any hook: a program that reads its standard input to the end
// and exits 0, doing nothing else. Timing vrim hook-check against it shows
// what vrim's own work costs on top of starting a process and taking the
// payload.
#include <unistd.h>

#include <cerrno>

int main() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR)) return 0;
  }
}
