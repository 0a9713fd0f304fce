// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "PasswordGenerator.h"

using namespace keyfern;

TEST(GeneratePassword, LengthZeroAndNegative) {
  Result<std::string> empty = GeneratePassword(0, true);
  ASSERT_TRUE(empty) << empty.err.Message();
  EXPECT_EQ(*empty, "");

  Result<std::string> negative = GeneratePassword(-1, false);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.err.Message(), "password length must not be negative: -1");
  EXPECT_EQ(negative.value, "");
}

TEST(GeneratePassword, UsesExactlyTheChosenAlphabet) {
  const struct {
    bool symbols;
    std::string alphabet;
  } cases[] = {
      {false, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
      {true, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()-_=+[]{}|;:,.<>/?"},
  };
  for (const auto& c : cases) {
    for (std::int64_t len : {1, 4, 128}) {
      Result<std::string> p = GeneratePassword(len, c.symbols);
      ASSERT_TRUE(p);
      EXPECT_EQ(static_cast<std::int64_t>(p->size()), len);
    }
    Result<std::string> many = GeneratePassword(20000, c.symbols);
    ASSERT_TRUE(many);
    std::map<char, int> seen;
    for (char ch : *many) seen[ch]++;
    EXPECT_EQ(seen.size(), c.alphabet.size()) << "every character occurs, and nothing else";
    for (const auto& [ch, count] : seen) EXPECT_NE(c.alphabet.find(ch), std::string::npos) << ch;
  }
}

// A modulo-biased draw would favour the first 78 of the 89 characters by half
// again; the chi-square statistic would then be in the thousands.
TEST(GeneratePassword, DrawsAreUniform) {
  for (bool symbols : {true, false}) {
    const std::string alphabet = symbols ? kPasswordAlphabetWithSymbols : kPasswordAlphabet;
    const int perChar = 2000;
    const std::int64_t total = static_cast<std::int64_t>(alphabet.size()) * perChar;
    Result<std::string> p = GeneratePassword(total, symbols);
    ASSERT_TRUE(p);
    std::map<char, int> counts;
    for (char ch : *p) counts[ch]++;
    double chi2 = 0;
    for (char ch : alphabet) {
      const double diff = counts[ch] - perChar;
      chi2 += diff * diff / perChar;
    }
    // Degrees of freedom 88 (or 61): mean 88, standard deviation about 13. The bound
    // is far out in the tail, so an honest generator essentially never fails it.
    EXPECT_LT(chi2, 2.5 * static_cast<double>(alphabet.size())) << (symbols ? "with symbols" : "letters and digits");
  }
}
