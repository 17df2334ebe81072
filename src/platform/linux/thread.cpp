/*
 * Named threads with an optional stack size, built on pthreads. The constructor passes name and
 * body to the new thread in a Start, and thread_main sets the name there and runs the body.
 * Destruction joins a thread that was not joined, detached or moved away before.
 */
#include <memory>
#include <pthread.h>
#include <system_error>

#include "platform/thread.h"

namespace pelko::platform {
namespace {

thread_local std::string tl_thread_name;

struct Start {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  tl_thread_name = start->name;
  // Linux allows 15 characters plus the terminator and refuses longer names; tl_thread_name keeps
  // the full one.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

}  // namespace

NamedThread::NamedThread(std::string name, std::function<void()> body, std::size_t stack_size) : name_(name) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "failed to spawn thread " + name_);
  // The running thread owns the Start now; had creation failed, the unique_ptr would have freed
  // it.
  start.release();
  handle_ = thread;
  started_ = true;
}

NamedThread::~NamedThread() { join(); }

NamedThread::NamedThread(NamedThread&& other) noexcept
    : name_(std::move(other.name_)), handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Waits for the thread held so far, whose handle would otherwise be lost.
    join();
    name_ = std::move(other.name_);
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

void NamedThread::join() {
  if (!started_) return;
  started_ = false;
  if (pthread_equal(pthread_self(), handle_)) {
    pthread_detach(handle_);  // a thread cannot join itself
    return;
  }
  pthread_join(handle_, nullptr);
}

void NamedThread::detach() {
  if (!started_) return;
  started_ = false;
  pthread_detach(handle_);
}

const std::string& current_thread_name() { return tl_thread_name; }

}  // namespace pelko::platform
