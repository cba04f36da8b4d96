#pragma once

// The training metrics of one element: the charts it declared with
// "init_training_metrics" and the points it added since with
// "update_training_metrics", in the JSON form published on its
// training-metrics topic and stored with its training artifact.
//
// Contract:
//   - A structure is made from the declared charts by `NewTrainingMetrics`:
//     progress 0, every chart's x list empty and one empty series per key of
//     its y labels; the x and y values of the declaration are dropped.
//   - `Update` adds one x value to each chart it names and one value to each
//     series that chart has (0 for a series the update leaves out); series
//     the chart lacks are ignored. A chart it names that was not declared
//     makes it fail with "cannot update chart with key <name>" before
//     anything changes.
//   - Every member is read and written under the structure's own lock, so
//     one element's task may update while others serialise.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::runtime::runner::training {

struct TrainingChart {
  std::string Title;
  std::string XLabel;
  // Series name to its label; null when the element sent none.
  std::optional<std::map<std::string, std::string>> YLabels;
  std::vector<double> X;
  std::map<std::string, std::vector<double>> Y;
};
QANTO_JSON_RECORD(TrainingChart, (), (Title, "title"), (XLabel, "xLabel"), (YLabels, "yLabels"), (X, "x"),
                  (Y, "y"))

// Chart name to chart; also the payload of "init_training_metrics".
using TrainingMetricsMap = std::map<std::string, TrainingChart>;

struct TrainingChartUpdate {
  double X = 0;
  std::map<std::string, double> Y;
};
QANTO_JSON_RECORD(TrainingChartUpdate, (), (X, "x"), (Y, "y"))

// The payload of "update_training_metrics".
struct TrainingMetricUpdate {
  std::map<std::string, TrainingChartUpdate> Charts;
  double Progress = 0;
};
QANTO_JSON_RECORD(TrainingMetricUpdate, (), (Charts, "charts"), (Progress, "progress"))

class TrainingMetricsStructure {
 public:
  // `charts` as they stand; none is written as "charts": null.
  explicit TrainingMetricsStructure(std::optional<TrainingMetricsMap> charts = std::nullopt, double progress = 0);
  TrainingMetricsStructure(const TrainingMetricsStructure&) = delete;
  TrainingMetricsStructure& operator=(const TrainingMetricsStructure&) = delete;

  Result<void> Update(const TrainingMetricUpdate& update);

  // {"charts": ..., "progress": ...}, map keys sorted.
  Result<boost::json::value> ToJSON() const;
  Result<std::string> MarshalJSON() const;

  // Copies, for readers that work on the values.
  std::optional<TrainingMetricsMap> Charts() const;
  double Progress() const;

 private:
  mutable std::shared_mutex lock_;
  std::optional<TrainingMetricsMap> charts_;
  double progress_ = 0;
};

// The structure for the charts an element declared (the contract above).
std::shared_ptr<TrainingMetricsStructure> NewTrainingMetrics(const std::optional<TrainingMetricsMap>& declared);

// Reads the payload of "init_training_metrics": an object of chart name to
// chart, or null (no charts).
Result<std::optional<TrainingMetricsMap>> DecodeTrainingMetricsMap(const boost::json::value& payload);

}  // namespace qanto::runtime::runner::training
