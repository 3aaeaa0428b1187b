// SPDX-License-Identifier: MIT
// A stand-in service manager for the demo's test: binds a datagram socket in
// a temporary folder of its own, runs the command given with NOTIFY_SOCKET
// naming that socket, and prints every datagram the command sent as a line
// "notify| <datagram>". Exits with the command's status (128 + the signal
// when a signal ended it). Uses no part of the library.
//
//   kq_osal_notify_listener <program> [arguments...]
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Prints the datagrams waiting on @p fd, waiting up to @p timeout_ms for the
// first; returns how many were printed.
int Drain(int fd, int timeout_ms) {
  int printed = 0;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, printed == 0 ? timeout_ms : 0) == 1) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) break;
    std::printf("notify| %.*s\n", static_cast<int>(n), buf);
    std::fflush(stdout);
    ++printed;
  }
  return printed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [arguments...]\n", argv[0]);
    return 2;
  }
  char dir[] = "/tmp/kq_notify_XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string path = std::string(dir) + "/notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("socket");
    ::rmdir(dir);
    return 2;
  }

  const pid_t child = ::fork();
  if (child == 0) {
    // Ends with the listener, should a time limit kill it first.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::execvp(argv[1], argv + 1);
    std::perror("execvp");
    ::_exit(127);
  }
  int status = 0;
  if (child > 0) {
    // The command's own time limit bounds this loop; ctest bounds the whole.
    while (::waitpid(child, &status, WNOHANG) == 0) Drain(fd, 100);
    Drain(fd, 0);
  }
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir);
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
