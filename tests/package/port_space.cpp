// Makes an empty in-memory port space for the service's test build, as the package test
// starts it where no real ports exist:
//   port_space FILE
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "drivers/portd/mem_port_space.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: port_space FILE\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, sizeof(portd::MemSpace)) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  void* p = mmap(nullptr, sizeof(portd::MemSpace), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  static_cast<portd::MemSpace*>(p)->magic = portd::kMemSpaceMagic;
  munmap(p, sizeof(portd::MemSpace));
  close(fd);
  return 0;
}
