/*
 * Holds the charts and the progress of one element's training and writes them as JSON. A
 * declaration passes through DecodeTrainingMetricsMap and NewTrainingMetrics, and the resulting
 * structure then grows by one point per Update, while other threads take JSON or copies of it
 * under the same lock.
 */
#include "agent/internal/runtime/runner/training/training.h"

#include <mutex>

namespace qanto::runtime::runner::training {

namespace {

// The JSON form of the structure.
struct TrainingMetricsJSON {
  std::optional<TrainingMetricsMap> charts;
  double progress = 0;
};
QANTO_JSON_RECORD(TrainingMetricsJSON, (), (charts, "charts"), (progress, "progress"))

}  // namespace

TrainingMetricsStructure::TrainingMetricsStructure(std::optional<TrainingMetricsMap> charts, double progress)
    : charts_(std::move(charts)), progress_(progress) {}

Result<void> TrainingMetricsStructure::Update(const TrainingMetricUpdate& update) {
  std::unique_lock lock(lock_);
  // Every name is checked before any chart changes, so a failed update
  // leaves the structure as it was.
  for (const auto& [name, point] : update.Charts) {
    // A structure declared with null has no charts, so an update that names one fails here; an
    // update that names none still sets the progress.
    if (!charts_ || !charts_->contains(name)) return Errorf("cannot update chart with key {}", name);
  }
  for (const auto& [name, point] : update.Charts) {
    TrainingChart& chart = charts_->at(name);
    chart.X.push_back(point.X);
    // Goes by the chart's own series, not the update's, so each list stays as long as X: with
    // series a and b, the update {a: 0.5, z: 9} appends 0.5 to a and 0 to b.
    for (auto& [series, values] : chart.Y) {
      auto given = point.Y.find(series);
      values.push_back(given == point.Y.end() ? 0.0 : given->second);
    }
  }
  progress_ = update.Progress;
  return {};
}

Result<boost::json::value> TrainingMetricsStructure::ToJSON() const {
  // Serialisation takes the write lock as updates do.
  std::unique_lock lock(lock_);
  return utils::json::ToValue(TrainingMetricsJSON{charts_, progress_});
}

Result<std::string> TrainingMetricsStructure::MarshalJSON() const {
  // No lock is taken here: ToJSON takes it, and a shared_mutex must not be locked twice by one
  // thread.
  auto value = ToJSON();
  if (!value) return value.error();
  return utils::json::Serialize(*value);
}

std::optional<TrainingMetricsMap> TrainingMetricsStructure::Charts() const {
  std::shared_lock lock(lock_);
  return charts_;
}

double TrainingMetricsStructure::Progress() const {
  std::shared_lock lock(lock_);
  return progress_;
}

std::shared_ptr<TrainingMetricsStructure> NewTrainingMetrics(const std::optional<TrainingMetricsMap>& declared) {
  if (!declared) return std::make_shared<TrainingMetricsStructure>();
  TrainingMetricsMap charts;
  for (const auto& [name, chart] : *declared) {
    TrainingChart fresh{chart.Title, chart.XLabel, chart.YLabels, {}, {}};
    if (chart.YLabels) {
      // Indexing alone creates the empty series.
      for (const auto& [series, label] : *chart.YLabels) fresh.Y[series];
    }
    charts.emplace(name, std::move(fresh));
  }
  return std::make_shared<TrainingMetricsStructure>(std::move(charts));
}

Result<std::optional<TrainingMetricsMap>> DecodeTrainingMetricsMap(const boost::json::value& payload) {
  // Null is a success without charts, which stays distinct from an empty object.
  if (payload.is_null()) return std::optional<TrainingMetricsMap>();
  auto charts = utils::json::FromValue<TrainingMetricsMap>(payload);
  if (!charts) return charts.error();
  return std::optional<TrainingMetricsMap>(std::move(*charts));
}

}  // namespace qanto::runtime::runner::training
