#pragma once
// The connections on a service's listening socket, answered by this process while the child does
// not run: on a thread of its own, many at a time, each closed after its answer.
#include <thread>

#include "platform/service_process.h"

namespace pelko::platform {

class ServiceProcess::StandIn {
 public:
  // Answers on `listener` (borrowed: it stays open while this lives) until destroyed; takes
  // `wake`, a pipe (non-blocking reading end) whose writing end the destructor uses.
  StandIn(int listener, Answer answer, const int (&wake)[2]);
  ~StandIn();  // stops answering and closes the connections under way
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  void run();

  int listener_;
  int listener_flags_;
  Answer answer_;
  int wake_[2];
  std::thread thread_;
};

}  // namespace pelko::platform
