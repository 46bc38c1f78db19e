// The application object of every window test program: one QApplication
// for the whole program, on the offscreen platform with two displays (a
// primary of 1920 x 1080 and a short one of 1366 x 768 to its right; see
// offscreen_screens.json) unless the environment names another platform
// (the Xvfb test names xcb). Compiled into each test program that links
// velkora::qt_test_app.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace {

class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
      qputenv("QT_QPA_PLATFORM", QByteArray("offscreen:configfile=") + VELKORA_OFFSCREEN_SCREENS);
    }
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "velkora-test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
