// Downloads through the C export retry with waits of a few milliseconds in these tests, so that
// a fault that lasts costs no seconds of back-off. The waits themselves are checked with a clock
// the test sets (RetryTest.cpp).
#include <gtest/gtest.h>

#include "internal.h"
#include "qnengine.h"

namespace {

class ShortRetries : public testing::Environment {
 public:
  void SetUp() override {
    qn::RetryPolicy policy;
    policy.first_wait = std::chrono::milliseconds(2);
    policy.max_wait = std::chrono::milliseconds(20);
    qn::set_c_export_retry_policy(policy);
  }
};

[[maybe_unused]] testing::Environment *const short_retries =
    testing::AddGlobalTestEnvironment(new ShortRetries);

}  // namespace
