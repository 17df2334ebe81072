#pragma once
// Named threads. The full name is kept for logs and tests; the OS sees at most 15 bytes of it.
#include <cstddef>
#include <functional>
#include <string>

namespace pelko::platform {

class NamedThread {
 public:
  NamedThread() = default;
  // Starts body on a new thread. stack_size 0 keeps the system default.
  // Throws std::system_error when the thread cannot be created.
  NamedThread(std::string name, std::function<void()> body, std::size_t stack_size = 0);
  ~NamedThread();  // joins
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;

  bool joinable() const { return started_; }
  void join();
  void detach();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  unsigned long handle_ = 0;
  bool started_ = false;
};

// The full name given to the calling thread by NamedThread, or "" for other threads.
const std::string& current_thread_name();

}  // namespace pelko::platform
