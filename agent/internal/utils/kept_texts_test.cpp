#include "agent/internal/utils/kept_texts.h"

#include <gtest/gtest.h>

namespace qanto::utils {
namespace {

std::string Got(const KeptTexts& texts, std::string_view key, std::uint64_t version) {
  auto text = texts.Get(key, version);
  return text ? *text : "(none)";
}

TEST(KeptTextsTest, TextOnlyForItsVersionAndTheLaterVersionStays) {
  KeptTexts texts(1024);
  EXPECT_EQ(Got(texts, "a", 1), "(none)");
  texts.Put("a", 2, "two");
  texts.Put("b", 2, "other");
  EXPECT_EQ(Got(texts, "a", 2), "two");
  EXPECT_EQ(Got(texts, "a", 1), "(none)");
  EXPECT_EQ(Got(texts, "a", 3), "(none)");
  // A text written from older data, put late, does not replace a newer one.
  texts.Put("a", 1, "one");
  EXPECT_EQ(Got(texts, "a", 2), "two");
  EXPECT_EQ(Got(texts, "a", 1), "(none)");
  texts.Put("a", 3, "three");
  EXPECT_EQ(Got(texts, "a", 3), "three");
  EXPECT_EQ(Got(texts, "b", 2), "other");
}

TEST(KeptTextsTest, PassingTheBoundDropsEverything) {
  KeptTexts texts(10);
  texts.Put("a", 1, "1234");   // 5 bytes with its key
  texts.Put("a", 2, "12345");  // replaces it: 6
  texts.Put("b", 1, "123");    // 10 in all
  EXPECT_EQ(Got(texts, "a", 2), "12345");
  EXPECT_EQ(Got(texts, "b", 1), "123");
  texts.Put("c", 1, "1");  // 12: the others go
  EXPECT_EQ(Got(texts, "a", 2), "(none)");
  EXPECT_EQ(Got(texts, "b", 1), "(none)");
  EXPECT_EQ(Got(texts, "c", 1), "1");
  texts.Put("d", 1, "0123456789");  // larger than the bound alone: not kept
  EXPECT_EQ(Got(texts, "d", 1), "(none)");
  EXPECT_EQ(Got(texts, "c", 1), "1");
}

}  // namespace
}  // namespace qanto::utils
