// A byte buffer that ends against an inaccessible page, so that a read or write one byte past its
// end faults at once, in the plain build as well as under the sanitizers. For the code that works
// in caller storage: decoders, builders and encoders.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace testsupport {

class GuardedBuffer {
 public:
  // `size` bytes, each set to `fill`.
  explicit GuardedBuffer(std::size_t size, std::uint8_t fill = 0xEE) : size_(size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t body = (size + page - 1) / page * page;
    mapped_ = body + page;
    void* base =
        ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    base_ = static_cast<std::uint8_t*>(base);
    if (::mprotect(base_ + body, page, PROT_NONE) != 0) std::abort();
    data_ = base_ + body - size;
    std::memset(data_, fill, size);
  }
  explicit GuardedBuffer(const std::vector<std::uint8_t>& bytes) : GuardedBuffer(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedBuffer() { ::munmap(base_, mapped_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // Never null, also for size 0 (then it points at the guard page).
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::vector<std::uint8_t> bytes(std::size_t n) const { return {data_, data_ + n}; }
  std::vector<std::uint8_t> bytes() const { return bytes(size_); }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace testsupport
