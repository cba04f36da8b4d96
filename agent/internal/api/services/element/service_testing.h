#pragma once

// For the element service's tests: a service over a fresh migrated
// database, with the installer and peer file store stand-ins.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/api/services/element/element.h"
#include "agent/internal/api/services/element/element_testing.h"

namespace qanto::api::services::element {

class ServiceTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    db::QueriesTest::SetUp();
    queries_ = std::make_shared<db::Queries>(*q_);
    Restart();
  }
  // A new service over the same database: the caches load what it holds.
  void Restart() { service_ = std::make_unique<Service>(queries_, installer_, nullptr, storage_); }

  CreateElementRequest Request(std::string name) {
    CreateElementRequest r;
    r.Name = std::move(name);
    r.UserID = kUser;
    r.OrganizationID = kOrg;
    return r;
  }
  std::string MustCreate(std::string name) {
    auto id = service_->CreateElement(ctx_, Request(std::move(name)));
    if (!id) ADD_FAILURE() << id.error().message();
    return id ? *id : "";
  }
  static NewVersion Version(std::string text, bool draft = false) {
    NewVersion v;
    v.Version = std::move(text);
    v.IsDraft = draft;
    return v;
  }

  std::shared_ptr<db::Queries> queries_;
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  std::shared_ptr<FakeStorageAgent> storage_ = std::make_shared<FakeStorageAgent>();
  std::unique_ptr<Service> service_;
};

}  // namespace qanto::api::services::element
