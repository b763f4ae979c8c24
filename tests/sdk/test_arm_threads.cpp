// The command layer under concurrency: waits that end before their requests, Home while the
// lease renews itself, the gripper and control-mode starts racing, and configuration beside a
// control loop.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/sdk/arm_fixture.h"

namespace arm_test {
namespace {

using tavrel::Arm;

TEST_F(ArmSimTest, WaitsThatEndFirstDoNotUseUpTheSlots) {
  auto impl = connect();
  ASSERT_TRUE(impl);
  Arm arm(impl);
  // A renewal that is acknowledged and never answered holds the request queue for its whole
  // 2,000 ms time-out: every caller request behind it outwaits its 750 ms.
  sim->setReply(msg::kAcquireLease, Reply{true, 0, 0});
  ASSERT_TRUE(eventually([&] { return count(msg::kAcquireLease) == 2; }, 3000));

  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 7; ++i) {
    callers.emplace_back([&] {
      try {
        arm.enable();
      } catch (const tavrel::CommandException& e) {
        if (std::string(e.what()).rfind("Enable failed (endpoint=3, ", 0) == 0) ++failed;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 7);

  // The callers were told their requests failed, and none had gone out: the device never sees
  // them, and their slots are free again at once.
  EXPECT_EQ(count(msg::kSetArmMode), 0u);
  // Once the renewal's call times out, requests go out again; each enable that still found it
  // in the way was withdrawn as well.
  EXPECT_TRUE(eventually(
      [&] {
        try {
          arm.enable();
          return true;
        } catch (const tavrel::CommandException&) {
          return false;
        }
      },
      4000));
  EXPECT_NO_THROW(arm.disable());
  EXPECT_EQ(count(msg::kSetArmMode), 2u);
}

TEST_F(ArmSimTest, HomeWhileTheLeaseRenewsItself) {
  config.lease_grant_ms = 4;  // a renewal every 2 ms
  Arm arm(connect());
  for (int i = 0; i < 30; ++i) {
    ASSERT_NO_THROW(arm.home()) << "round " << i;
  }
  EXPECT_EQ(count(msg::kHome), 30u);
}

TEST_F(ArmSimTest, GripperFromSeveralThreadsIsOneObject) {
  Arm arm(connect());
  std::atomic<bool> go{false};
  std::vector<tavrel::Gripper*> seen(4, nullptr);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    callers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = &arm.gripper();
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  for (tavrel::Gripper* g : seen) EXPECT_EQ(g, &arm.gripper());
}

TEST_F(ArmSimTest, ConcurrentControlStarts) {
  Arm arm(connect());
  std::atomic<bool> go{false};
  std::atomic<int> errors{0};
  auto starter = [&](bool mit) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 10; ++i) {
      try {
        if (mit) {
          arm.startJointMITControl()->writeOnce(tavrel::JointMIT{});
        } else {
          arm.startJointVelControl()->writeOnce(tavrel::JointVel{});
        }
      } catch (const std::exception&) {
        ++errors;
      }
    }
  };
  std::thread a(starter, true);
  std::thread b(starter, false);
  go = true;
  a.join();
  b.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(count(msg::kSetArmMode), 20u);
}

// The worker stamps arrivals while readers ask for the age: no reading may run backwards past an
// arrival and wrap.
TEST_F(ArmSimTest, StateAgeBesideAStreamNeverWraps) {
  config.state_rate_hz = 1000;
  auto impl = connect();
  ASSERT_TRUE(impl);
  tavrel::ArmControl timing(impl.get());
  ASSERT_TRUE(eventually([&] { return timing.receiveHz() > 0.0; }, 2000));
  constexpr int kReaders = 4;
  constexpr int kReadsEach = 2'500'000;
  std::atomic<int> too_old{0};
  std::atomic<double> oldest{0.0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      double worst = 0.0;
      int bad = 0;
      for (int n = 0; n < kReadsEach; ++n) {
        const double ms = timing.stateAge().toMsec();
        if (ms > 10'000.0 || ms < 0.0) ++bad;
        if (ms > worst) worst = ms;
      }
      too_old += bad;
      double seen = oldest.load();
      while (worst > seen && !oldest.compare_exchange_weak(seen, worst)) {
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(too_old.load(), 0) << "oldest " << oldest.load() << " ms";
  EXPECT_GT(sim->statesSent(), 100u);  // the stream ran beside the readers
}

TEST_F(ArmSimTest, ConfigurationBesideAControlLoop) {
  config.state_rate_hz = 500;
  auto impl = connect();
  ASSERT_TRUE(impl);
  Arm arm(impl);
  auto control = arm.startJointMITControl();
  tavrel::ArmControl timing(impl.get());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread loop([&] {
    tavrel::JointMIT cmd{};
    while (!stop.load()) {
      if (control->readOnce().seq != 0) ++reads;
      cmd.q[0] += 0.001f;
      control->writeOnce(cmd);
      (void)timing.receiveHz();
      (void)timing.stateAge();
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(arm.writeMotorRegister(2, tavrel::MotorRegister::MaxSpeed, 1.0f));
    EXPECT_TRUE(arm.readMotorRegister(2, tavrel::MotorRegister::MaxSpeed).has_value());
    tavrel::DeviceSettings s = arm.deviceSettings();
    s.firmware_period_us = 2000 + 100 * i;
    EXPECT_TRUE(arm.setDeviceSettings(s));
    EXPECT_TRUE(arm.setCustomName("name-" + std::to_string(i)));
    (void)arm.readDiagnostics();
  }
  EXPECT_TRUE(eventually([&] { return reads.load() > 0; }, 2000));
  stop = true;
  loop.join();
  EXPECT_EQ(arm.firmwarePeriodUs(), 2400u);
}

}  // namespace
}  // namespace arm_test
