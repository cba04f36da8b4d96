/*
 * Tests code generation with scripted dice, a failing die and the real random source. Scripted
 * throws make the chosen words predictable, while real codes can only be checked for their form
 * and for not repeating.
 */
#include "agent/internal/api/server/controlapi/reg_code.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qanto::api::server::controlapi {
namespace {

// A die that shows the given faces in turn.
DieRoll Faces(std::vector<int> faces) {
  // The position sits behind a shared pointer because the lambda's call operator is const, and so
  // that copies of the std::function advance together. Throwing past the last face makes at()
  // raise, which fails the test.
  auto next = std::make_shared<std::size_t>(0);
  return [faces = std::move(faces), next]() -> Result<int> { return faces.at((*next)++); };
}

TEST(RegCodeTest, FiveThrowsNameAWordOfTheListAndARepeatIsThrownAgain) {
  EXPECT_EQ(kEffLargeWordList.front(), "abacus");
  EXPECT_EQ(kEffLargeWordList.back(), "zoom");
  // Each five faces, less one, are the base-6 digits of an index: 1,1,1,1,2 gives 1 (abdomen) and
  // 6,6,6,6,6 gives 7775 (zoom). The first case needs twenty faces, as its second group repeats
  // index 0 and is dropped.
  struct Case {
    std::vector<int> faces;
    std::string code;
  } cases[] = {
      {{1, 1, 1, 1, 1, /*again*/ 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 6, 6, 6, 6, 6}, "abacus-abdomen-zoom"},
      {{2, 4, 2, 5, 5, 6, 1, 5, 3, 4, 6, 6, 6, 6, 5}, "drop-down-t-shirt-zoology"},
  };
  for (const auto& c : cases) EXPECT_EQ(generateRegCodeWith(Faces(c.faces)).value(), c.code);
}

TEST(RegCodeTest, AFailingSourceFailsTheCode) {
  auto failed = generateRegCodeWith([]() -> Result<int> { return Error::New("no entropy"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no entropy");
}

// Whether the code is three distinct list words joined by "-" (tried over
// every split, as words may hold "-" themselves).
bool IsThreeWords(const std::string& code, const std::set<std::string_view>& words) {
  // For "drop-down-t-shirt-zoology" the four hyphens give six splits, and the one at the second
  // and fourth fits.
  for (std::size_t i = code.find('-'); i != std::string::npos; i = code.find('-', i + 1)) {
    for (std::size_t j = code.find('-', i + 1); j != std::string::npos; j = code.find('-', j + 1)) {
      std::string_view a(code.data(), i), b(code.data() + i + 1, j - i - 1), c(code.data() + j + 1);
      if (words.contains(a) && words.contains(b) && words.contains(c) && a != b && b != c && a != c) return true;
    }
  }
  return false;
}

TEST(RegCodeTest, SecureCodesAreThreeDistinctListWords) {
  const std::set<std::string_view> words(kEffLargeWordList.begin(), kEffLargeWordList.end());
  // Equal sizes prove the list has no duplicates, so distinct indices mean distinct words.
  ASSERT_EQ(words.size(), kEffWordCount);
  std::set<std::string> codes;
  for (int i = 0; i < 500; ++i) {
    auto code = generateRegCode();
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_TRUE(IsThreeWords(*code, words)) << *code;
    codes.insert(*code);
  }
  EXPECT_GT(codes.size(), 490u);  // 4.7e11 codes: repeats among 500 are next to impossible
}

}  // namespace
}  // namespace qanto::api::server::controlapi
