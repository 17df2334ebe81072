// Starting the new version after an update: this copy stops taking launches before the new one
// starts (which would otherwise hand its start back to this ending copy), and takes them again
// when the new one cannot start, since this copy then goes on.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fake/instance/fake_program_instance.h"
#include "platform/fake/process/recording_process_starter.h"
#include "updater/successor_start.h"

namespace pelko::updater {
namespace {

// Notes whether the copy took launches at the moment of each start.
class WatchingStarter final : public platform::ProcessStarter {
 public:
  explicit WatchingStarter(const platform::fake::FakeProgramInstance& instance) : instance_(instance) {}
  std::optional<platform::StartFailure> start(const std::string& program, const std::vector<std::string>& args) override {
    taking_at_start.push_back(instance_.taking_launches());
    return inner.start(program, args);
  }
  platform::fake::RecordingProcessStarter inner;
  std::vector<bool> taking_at_start;

 private:
  const platform::fake::FakeProgramInstance& instance_;
};

TEST(SuccessorStart, TheEndingCopyTakesNoLaunchWhileItsSuccessorStarts) {
  struct Case {
    const char* what;
    int start_error;
    bool taking_after;
  } cases[] = {
      {"the successor runs: this copy ends", 0, false},
      {"the successor cannot start: this copy goes on", ENOENT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto instance = std::make_shared<platform::fake::FakeProgramInstance>();
    instance->take_launches([](const platform::HandedLaunch&) {});
    WatchingStarter watching(*instance);
    watching.inner.fail_with(c.start_error);
    SuccessorStarter starter(watching, instance);
    const auto failure = starter.start("/opt/pelko/pelko", {"--just-updated"});
    EXPECT_EQ(failure.has_value(), c.start_error != 0);
    EXPECT_EQ(watching.taking_at_start, std::vector<bool>{false});
    EXPECT_EQ(instance->taking_launches(), c.taking_after);
    EXPECT_EQ(instance->hand_launch({}), c.taking_after);
  }
}

TEST(SuccessorStart, ACopyWithoutAnInstanceJustStartsIt) {
  platform::fake::RecordingProcessStarter recording;
  SuccessorStarter starter(recording, nullptr);
  EXPECT_FALSE(starter.start("/opt/pelko/pelko", {"--just-updated"}));
  EXPECT_EQ(recording.starts().size(), 1u);
}

}  // namespace
}  // namespace pelko::updater
