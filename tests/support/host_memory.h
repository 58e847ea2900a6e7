// Helpers for tests that cap the process's address space to run the host out
// of memory in a child process.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

// Sanitizer runtimes reserve and map memory of their own, so a cap on the
// address space says nothing about the code under test there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZARN_TEST_HOST_MEMORY_UNRELIABLE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZARN_TEST_HOST_MEMORY_UNRELIABLE 1
#endif
#endif

namespace zarn::testing {

/// The process's address space in bytes, from /proc/self/status (0 if unknown).
inline std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::size_t kilobytes = 0;
      status >> kilobytes;
      return kilobytes * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace zarn::testing
