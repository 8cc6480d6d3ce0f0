#include "process/result.h"

#include <gtest/gtest.h>

#include <string>

#include "drevik.h"

namespace {

drevik::Error anError() {
  drevik::Error e;
  e.description = "it failed";
  return e;
}

// Reading the side of a Result that is not there ends the program in
// every build, the optimized one without assertions too, rather than
// handing on whatever the variant's memory holds.
TEST(ResultDeathTest, ReadingWhatIsNotThereAborts) {
  drevik::Result<std::string> failed = anError();
  EXPECT_DEATH(static_cast<void>(failed.value()), "");
  EXPECT_DEATH(static_cast<void>(std::move(failed).value()), "");
  drevik::Result<std::string> made = std::string("made");
  EXPECT_DEATH(static_cast<void>(std::move(made).error()), "");
  drevik::Result<void> done;
  EXPECT_DEATH(static_cast<void>(std::move(done).error()), "");
}

}  // namespace
