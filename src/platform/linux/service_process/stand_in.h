#pragma once
// The connections on a service's listening socket, answered by this process while the child does
// not run: on a thread of its own, many at a time, each closed after its answer.
#include <thread>

#include "platform/service_process.h"

namespace pelko::platform {

class ServiceProcess::StandIn {
 public:
  // Answers on `listener` (borrowed: it stays open while this lives) until destroyed.
  StandIn(int listener, Answer answer);
  ~StandIn();  // stops answering and closes the connections under way
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  void run();

  int listener_;
  int listener_flags_;
  Answer answer_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace pelko::platform
