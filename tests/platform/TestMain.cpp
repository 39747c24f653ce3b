// Widget tests need one QApplication for the whole run. It is made in a test environment, not in
// main, so that listing the tests (CTest's discovery) needs no display.
#include <memory>

#include <gtest/gtest.h>
#include <QApplication>

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  QtEnvironment(int &argc, char **argv) : argc_(argc), argv_(argv) {}
  void SetUp() override {
    app_ = std::make_unique<QApplication>(argc_, argv_);
    QApplication::setApplicationDisplayName(QStringLiteral("Tessel tests"));
  }
  void TearDown() override { app_.reset(); }

 private:
  int &argc_;
  char **argv_;
  std::unique_ptr<QApplication> app_;
};

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new QtEnvironment(argc, argv));
  return RUN_ALL_TESTS();
}
