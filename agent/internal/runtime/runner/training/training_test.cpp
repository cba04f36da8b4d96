/*
 * Checks the training metrics through their public functions: the helpers turn JSON text into a
 * declared structure or an update, and the tests compare the serialised text or the copied charts
 * with the expected result. Besides plain declarations and updates, they cover null declarations,
 * refused input and several threads working on one structure.
 */
#include "agent/internal/runtime/runner/training/training.h"

#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/utils/json/text.h"

namespace qanto::runtime::runner::training {
namespace {

// Follows a declaration from its text through the decoder to the fresh structure, so each test
// that uses it exercises both functions; the text "null" gives a structure without charts.
std::shared_ptr<TrainingMetricsStructure> Declared(std::string_view charts) {
  auto payload = utils::json::Parse(charts);
  EXPECT_TRUE(payload) << payload.error().message();
  auto declared = DecodeTrainingMetricsMap(*payload);
  EXPECT_TRUE(declared) << declared.error().message();
  return NewTrainingMetrics(*declared);
}

TrainingMetricUpdate Point(std::string_view text) {
  auto payload = utils::json::Parse(text);
  EXPECT_TRUE(payload) << payload.error().message();
  auto update = utils::json::FromValue<TrainingMetricUpdate>(*payload);
  EXPECT_TRUE(update) << update.error().message();
  return *update;
}

std::string Text(const TrainingMetricsStructure& metrics) {
  auto text = metrics.MarshalJSON();
  EXPECT_TRUE(text) << text.error().message();
  return *text;
}

// The loss chart carries x and y values to show that they are dropped, and its series z has no
// label; acc sends no lists at all.
constexpr std::string_view kTwoCharts =
    R"({"loss":{"title":"Loss","xLabel":"epoch","yLabels":{"a":"A","b":"B"},"x":[7,8],"y":{"a":[1],"z":[2]}},)"
    R"("acc":{"title":"Acc","xLabel":"step","yLabels":{"top1":"Top 1"}}})";

TEST(TrainingMetrics, ADeclarationDropsItsPointsAndMakesOneEmptySeriesPerLabel) {
  // acc is written before loss although it is declared after it, because the charts are kept in a
  // sorted map.
  EXPECT_EQ(Text(*Declared(kTwoCharts)),
            R"({"charts":{"acc":{"title":"Acc","xLabel":"step","yLabels":{"top1":"Top 1"},"x":[],"y":{"top1":[]}},)"
            R"("loss":{"title":"Loss","xLabel":"epoch","yLabels":{"a":"A","b":"B"},"x":[],"y":{"a":[],"b":[]}}},)"
            R"("progress":0})");
  // Without labels or charts, what was never made is null.
  EXPECT_EQ(Text(*Declared(R"({"c":{"title":"t"}})")),
            R"({"charts":{"c":{"title":"t","xLabel":"","yLabels":null,"x":[],"y":{}}},"progress":0})");
  EXPECT_EQ(Text(*Declared("null")), R"({"charts":null,"progress":0})");
}

TEST(TrainingMetrics, AnUpdateAddsOnePointToEverySeriesOfTheChartsItNames) {
  auto metrics = Declared(kTwoCharts);
  // b is left out (0), z is not a series of the chart (ignored); acc is not
  // named and keeps its lists.
  ASSERT_TRUE(metrics->Update(Point(R"({"charts":{"loss":{"x":1,"y":{"a":0.5,"z":9}}},"progress":0.25})")));
  ASSERT_TRUE(metrics->Update(Point(R"({"charts":{"loss":{"x":2,"y":{"a":0.25,"b":1e-7}}},"progress":0.5})")));
  auto charts = metrics->Charts();
  ASSERT_TRUE(charts);
  const TrainingChart& loss = charts->at("loss");
  EXPECT_EQ(loss.X, (std::vector<double>{1, 2}));
  EXPECT_EQ(loss.Y.at("a"), (std::vector<double>{0.5, 0.25}));
  EXPECT_EQ(loss.Y.at("b"), (std::vector<double>{0, 1e-7}));
  EXPECT_FALSE(loss.Y.contains("z"));
  EXPECT_TRUE(charts->at("acc").X.empty());
  EXPECT_EQ(metrics->Progress(), 0.5);
  // Fixes the written form as well: whole numbers have no decimal point and 1e-7 keeps its
  // exponent.
  EXPECT_NE(Text(*metrics).find(R"("x":[1,2],"y":{"a":[0.5,0.25],"b":[0,1e-7]})"), std::string::npos);
}

TEST(TrainingMetrics, AnUpdateNamingAnUndeclaredChartChangesNothing) {
  auto metrics = Declared(kTwoCharts);
  std::string before = Text(*metrics);
  // "acc" sorts before "zzz": a check per chart on the way would have
  // added acc's point before failing.
  auto failed = metrics->Update(Point(R"({"charts":{"acc":{"x":1,"y":{"top1":1}},"zzz":{"x":1}},"progress":1})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot update chart with key zzz");
  EXPECT_EQ(Text(*metrics), before);
  // Without declared charts, naming one fails in the same way.
  EXPECT_FALSE(Declared("null")->Update(Point(R"({"charts":{"a":{"x":1}}})")));
}

// Each text is valid JSON, so Parse succeeds and it is the shape that gets refused: a list in
// place of the object, a string in the x list's place, and a number in place of a chart.
TEST(TrainingMetrics, BadDeclarationsAreErrors) {
  for (std::string_view bad : {R"([1])", R"({"c":{"x":"no"}})", R"({"c":3})"}) {
    auto payload = utils::json::Parse(bad);
    ASSERT_TRUE(payload);
    EXPECT_FALSE(DecodeTrainingMetricsMap(*payload)) << bad;
  }
}

TEST(TrainingMetrics, UpdatesAndSerialisationFromManyThreadsKeepTheListsEquallyLong) {
  auto metrics = Declared(kTwoCharts);
  TrainingMetricUpdate point = Point(R"({"charts":{"loss":{"x":1,"y":{"a":1}}},"progress":1})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        ASSERT_TRUE(metrics->Update(point));
        ASSERT_TRUE(metrics->MarshalJSON());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto loss = metrics->Charts()->at("loss");
  // 4 threads with 250 updates each make 1000 points. No update mentions b, so its 1000 values are
  // the zeros that Update fills in; a lost append would leave one of the lists shorter.
  EXPECT_EQ(loss.X.size(), 1000u);
  EXPECT_EQ(loss.Y.at("a").size(), 1000u);
  EXPECT_EQ(loss.Y.at("b").size(), 1000u);
}

}  // namespace
}  // namespace qanto::runtime::runner::training
