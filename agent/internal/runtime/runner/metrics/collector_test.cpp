/*
 * Tests the collector from an element's text through to the scraped text: a fixture registers one
 * collector with a registry, hands it gatherers that hold Prometheus text, and compares what the
 * registry gathers and the writer prints. Several tests also count log messages, since a skipped
 * metric or a dropped gatherer otherwise shows only as something absent from the output. The last
 * test scrapes while a second thread updates, adds and marks gatherers.
 */
#include "agent/internal/runtime/runner/metrics/collector.h"

#include <thread>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/runtime/runner/metrics/exposition.h"

namespace qanto::runtime::runner::metrics {
namespace {

// Fits only gatherers with the key "K"; the other three values are the ones Element passes
// whatever the key. Tests with other keys spell the labels out.
constexpr std::string_view kAdded = R"(deployment_id="D",element_id="K",element_name="n",element_version="1")";

struct Fixture {
  Fixture() { registry.Register(collector); }

  std::shared_ptr<ElementMetricGatherer> Element(std::string key, std::string text) {
    auto gatherer = std::make_shared<ElementMetricGatherer>("D", std::move(key), "n", "1");
    gatherer->UpdateMetricPayload(std::move(text));
    collector->AddGatherer(gatherer);
    return gatherer;
  }
  std::string Scrape() { return WriteText(registry.Gather()); }

  // Declared first, so the capture is in place before the collector and the registry are built,
  // and outlives them both.
  log::LogCapture logs;
  // This pointer keeps the collector alive: the registry forgets a collector once its owner lets
  // go of it.
  std::shared_ptr<ElementMetricCollector> collector = std::make_shared<ElementMetricCollector>();
  Registry registry;
};

TEST(ElementMetricCollector, ExportsEachTypeWithTheFourLabelsAfterTheElementsOwn) {
  Fixture f;
  // Quantile 0.99 comes before 0.5 and bucket 10 before 1 here, while the expected text has both
  // rising.
  f.Element("K",
            "# HELP requests_total Requests.\n# TYPE requests_total counter\nrequests_total{path=\"/a\"} 3\n"
            "# TYPE temp gauge\ntemp -2.5\n"
            "# TYPE lat summary\nlat{quantile=\"0.99\"} 0.3\nlat{quantile=\"0.5\"} 0.1\nlat_sum 9\nlat_count 30\n"
            "# TYPE size histogram\nsize_bucket{le=\"10\"} 2\nsize_bucket{le=\"1\"} 1\nsize_bucket{le=\"+Inf\"} 5\n"
            "size_sum 42\nsize_count 5\n");
  std::string added(kAdded);
  // Families come out by name, not in the order of the element's text, and quantile or le follows
  // the added labels.
  EXPECT_EQ(f.Scrape(),
            "# TYPE lat summary\n"
            "lat{" + added + ",quantile=\"0.5\"} 0.1\n"
            "lat{" + added + ",quantile=\"0.99\"} 0.3\n"
            "lat_sum{" + added + "} 9\n"
            "lat_count{" + added + "} 30\n"
            "# HELP requests_total Requests.\n# TYPE requests_total counter\n"
            "requests_total{path=\"/a\"," + added + "} 3\n"
            "# TYPE size histogram\n"
            "size_bucket{" + added + ",le=\"1\"} 1\n"
            "size_bucket{" + added + ",le=\"10\"} 2\n"
            "size_bucket{" + added + ",le=\"+Inf\"} 5\n"
            "size_sum{" + added + "} 42\n"
            "size_count{" + added + "} 5\n"
            "# TYPE temp gauge\n"
            "temp{" + added + "} -2.5\n");
  // A histogram without its +Inf bucket gets one from its count.
  auto second = f.Element("K2", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_count 3\n");
  EXPECT_NE(f.Scrape().find(R"(h_bucket{deployment_id="D",element_id="K2",element_name="n",element_version="1",le="+Inf"} 3)"),
            std::string::npos);
}

TEST(ElementMetricCollector, SkipsWhatCannotBeExportedOneMetricAtATime) {
  Fixture f;
  // untyped_thing has no TYPE line, so the parser makes it untyped. One clash_total sample brings
  // its own element_id and is refused, while its sibling with path is kept. The label __x gets
  // through the parser and fails only when the metric is built.
  f.Element("K",
            "untyped_thing 1\n"
            "# TYPE ok_total counter\nok_total 1\n"
            "# TYPE clash_total counter\nclash_total{element_id=\"mine\"} 2\nclash_total{path=\"/b\"} 4\n"
            "# TYPE reserved gauge\nreserved{__x=\"1\"} 1\n");
  std::string text = f.Scrape();
  std::string added(kAdded);
  EXPECT_EQ(text, "# TYPE clash_total counter\nclash_total{path=\"/b\"," + added +
                      "} 4\n# TYPE ok_total counter\nok_total{" + added + "} 1\n");
  auto unknown = f.logs.WithMessage("unknown metric type");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].attrs["type"], "UNTYPED");
  auto unbuilt = f.logs.WithMessage("cannot build metric");
  ASSERT_EQ(unbuilt.size(), 2u);
  // The parser hands families over in name order, so the refusal of clash_total is logged before
  // that of reserved.
  EXPECT_NE(unbuilt[0].attrs["error"].find("duplicate label names"), std::string::npos);
}

TEST(ElementMetricCollector, ABadTextHidesOnlyThatElement) {
  Fixture f;
  f.Element("good", "# TYPE a_total counter\na_total 1\n");
  // After the quoted 1 the parser finds a 2 where it needs a comma or a closing brace, which fails
  // the whole text.
  auto bad = f.Element("bad", "# TYPE a_total counter\na_total{x=\"1\" 2\n");
  // Another family type for the same name from a third element.
  f.Element("other", "# TYPE a_total gauge\na_total 5\n");
  EXPECT_EQ(f.Scrape(), "# TYPE a_total counter\n"
                        "a_total{deployment_id=\"D\",element_id=\"good\",element_name=\"n\",element_version=\"1\"} 1\n");
  EXPECT_EQ(f.logs.Count("cannot parse prometheus metrics"), 1u);
  EXPECT_EQ(f.logs.Count("failed to gather metrics"), 1u);
  EXPECT_EQ(f.logs.Count("cannot export metric"), 1u);
  // The next text of the element is exported.
  bad->UpdateMetricPayload("# TYPE a_total counter\na_total 2\n");
  EXPECT_NE(f.Scrape().find("element_id=\"bad\""), std::string::npos);
}

TEST(ElementMetricCollector, AGathererWithoutTextExportsNothingAndAMarkedOneIsDropped) {
  Fixture f;
  auto silent = std::make_shared<ElementMetricGatherer>("D", "K", "n", "1");
  f.collector->AddGatherer(silent);
  f.collector->AddGatherer(nullptr);
  // A new gatherer holds an empty text, for which the parser gives no families rather than an
  // error.
  EXPECT_EQ(f.Scrape(), "");
  // The missing gatherer was dropped, the silent one kept.
  EXPECT_EQ(f.logs.Count("removing gatherer"), 1u);
  silent->UpdateMetricPayload("# TYPE a_total counter\na_total 1\n");
  EXPECT_NE(f.Scrape().find("a_total"), std::string::npos);
  silent->MarkForDeletion();
  EXPECT_EQ(f.Scrape(), "");
  EXPECT_EQ(f.logs.Count("removing gatherer"), 2u);
  // The marked gatherer left the list in the scrape before, so this one has nothing to drop and
  // logs nothing more.
  EXPECT_EQ(f.Scrape(), "");
  EXPECT_EQ(f.logs.Count("removing gatherer"), 2u);
}

TEST(ElementMetricCollector, ARemovedGathererIsLetGoAtOnce) {
  Fixture f;
  auto kept = f.Element("K", "# TYPE a_total counter\na_total 1\n");
  // The returned pointer is a temporary, so after this line the collector is the sole owner and
  // the weak pointer can show when it lets go.
  std::weak_ptr<ElementMetricGatherer> removed = f.Element("gone", "# TYPE b_total counter\nb_total 2\n");
  f.collector->RemoveGatherer(removed.lock());
  EXPECT_TRUE(removed.expired());
  EXPECT_EQ(f.logs.Count("removing gatherer"), 1u);
  // Removing it again, or one never added, changes nothing.
  f.collector->RemoveGatherer(std::make_shared<ElementMetricGatherer>("D", "other", "n", "1"));
  f.collector->RemoveGatherer(nullptr);
  EXPECT_EQ(f.logs.Count("removing gatherer"), 1u);
  std::string text = f.Scrape();
  EXPECT_NE(text.find("a_total"), std::string::npos);
  EXPECT_EQ(text.find("b_total"), std::string::npos);
}

TEST(ElementMetricCollector, DescribesWhatItsGatherersHoldNow) {
  Fixture f;
  std::vector<Desc> described;
  f.collector->Describe([&](const Desc& d) { described.push_back(d); });
  EXPECT_TRUE(described.empty());
  f.Element("K", "# HELP a_total A.\n# TYPE a_total counter\na_total{p=\"x\"} 1\n");
  f.collector->Describe([&](const Desc& d) { described.push_back(d); });
  ASSERT_EQ(described.size(), 1u);
  EXPECT_EQ(described[0].name, "a_total");
  EXPECT_EQ(described[0].help, "A.");
  EXPECT_EQ(described[0].label_names,
            (std::vector<std::string>{"p", "deployment_id", "element_id", "element_name", "element_version"}));
}

TEST(ElementMetricCollector, ScrapesAndUpdatesGoOnTogether) {
  Fixture f;
  std::vector<std::shared_ptr<ElementMetricGatherer>> gatherers;
  for (int i = 0; i < 4; ++i) gatherers.push_back(f.Element("K" + std::to_string(i), ""));
  std::jthread writer([&] {
    for (int round = 0; round < 200; ++round) {
      for (auto& g : gatherers) g->UpdateMetricPayload("# TYPE a_total counter\na_total " + std::to_string(round) + "\n");
      // K0 goes on receiving texts after this round, yet must not be exported again.
      if (round == 150) gatherers[0]->MarkForDeletion();
      auto late = std::make_shared<ElementMetricGatherer>("D", "late" + std::to_string(round), "n", "1");
      // A scrape may fall between adding and marking; the gatherer has no text, so it exports
      // nothing even then.
      f.collector->AddGatherer(late);
      late->MarkForDeletion();
    }
  });
  for (int i = 0; i < 200; ++i) (void)f.Scrape();
  // Joining first makes the last scrape certain to see the texts of round 199 and every mark.
  writer.join();
  std::string text = f.Scrape();
  EXPECT_EQ(text.find("element_id=\"K0\""), std::string::npos);
  EXPECT_NE(text.find("element_id=\"K3\",element_name=\"n\",element_version=\"1\"} 199"), std::string::npos);
  EXPECT_EQ(text.find("late"), std::string::npos);
}

}  // namespace
}  // namespace qanto::runtime::runner::metrics
