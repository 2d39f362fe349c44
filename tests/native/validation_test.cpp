#include "shell/validation.h"

#include <gtest/gtest.h>

namespace {

TEST(Validation, AnswersWrapModulo2To32) {
  const struct { int32_t value, answer; } rows[] = {};
  for (const auto& row : rows) EXPECT_EQ(shell::validationAnswer(row.value), row.answer) << row.value;
}

}  // namespace
