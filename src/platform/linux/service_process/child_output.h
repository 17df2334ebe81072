#pragma once
// What a service's child writes to its output and errors, read on a thread of its own from the
// reading ends of two pipes and passed through to this process's own output and errors.
#include <mutex>
#include <string>
#include <thread>

#include "platform/service_process.h"

namespace pelko::platform {

class ServiceProcess::Output {
 public:
  // Takes the descriptors (non-blocking reading ends) and starts reading: the child's output and
  // errors, and `wake`, a pipe whose writing end finish() uses.
  Output(int output, int errors, const int (&wake)[2]);
  ~Output();  // finish()
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Whether a whole line came on the output.
  bool announced() const;
  // The end of the errors: their last kErrorTail bytes, from the first line that starts within them.
  std::string errors() const;
  // Once the child has ended (what it wrote is in the pipes): reads what is left and stops.
  void finish();

 private:
  void run();
  // Passes `chunk` of stream `which` (0 output, 1 errors) through and notes what it says.
  void take(int which, std::string_view chunk);

  int fds_[2];
  int wake_[2];
  bool passing_[2] = {true, true};  // false once this process's own stream refused a write
  mutable std::mutex mutex_;
  bool announced_ = false;
  std::string errors_;
  bool errors_cut_ = false;
  std::thread thread_;
};

}  // namespace pelko::platform
