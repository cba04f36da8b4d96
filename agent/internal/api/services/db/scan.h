#pragma once

// Binding parameters to a statement and reading its rows into records, both
// driven by the records' Boost.Describe descriptions: a parameter record's
// fields bind to the placeholders in order, a row record's fields (nested
// records flattened) take the columns in order.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "agent/internal/api/services/db/control_records.h"
#include "agent/internal/api/services/db/sqlite.h"
#include "common/result.h"

namespace qanto::api::services::db {

// Reads the engine's time texts ("2006-01-02 15:04:05", with or without a
// 'T', fraction digits and a zone suffix "Z" or "-07:00"; or a date alone).
Result<Time> ParseTime(std::string_view text);

// "OrganizationID" -> "organization_id": the column name a field maps to.
std::string ColumnNameOf(std::string_view field);

template <typename T>
concept Described = boost::describe::has_describe_members<T>::value;

template <typename T>
using DescribedMembers = boost::describe::describe_members<T, boost::describe::mod_public>;

// The sizes of the list parameters among `args`, in binding order.
class ListSizes {
 public:
  template <typename T>
  void Add(const T& value) {
    if constexpr (Described<T>) {
      boost::mp11::mp_for_each<DescribedMembers<T>>([&](auto d) { Add(value.*d.pointer); });
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      sizes_.push_back(value.size());
    }
  }
  const std::vector<size_t>& sizes() const { return sizes_; }

 private:
  std::vector<size_t> sizes_;
};

// Replaces each list marker "/*LIST*/?" of `sql` by as many placeholders as
// its list has values, or by NULL for an empty list (which matches nothing).
std::string ExpandLists(std::string_view sql, const std::vector<size_t>& sizes);

class Binder {
 public:
  explicit Binder(sqlite::Statement& stmt) : stmt_(stmt) {}

  void Add(const std::string& value) { stmt_.BindText(++index_, value); }
  void Add(bool value) { stmt_.BindInt(++index_, value ? 1 : 0); }
  void Add(std::int64_t value) { stmt_.BindInt(++index_, value); }
  void Add(const std::vector<std::string>& values) {
    for (const auto& v : values) Add(v);
  }
  template <typename T>
  void Add(const std::optional<T>& value) {
    if (value) {
      Add(*value);
    } else {
      stmt_.BindNull(++index_);
    }
  }
  template <Described T>
  void Add(const T& record) {
    boost::mp11::mp_for_each<DescribedMembers<T>>([&](auto d) { Add(record.*d.pointer); });
  }

  // Every placeholder must have exactly one value.
  void Check(std::string_view name) const {
    if (index_ != stmt_.ParameterCount()) {
      throw std::logic_error(std::string(name) + ": bound " + std::to_string(index_) + " values to " +
                             std::to_string(stmt_.ParameterCount()) + " placeholders");
    }
  }

 private:
  sqlite::Statement& stmt_;
  int index_ = 0;
};

class Reader {
 public:
  Reader(const sqlite::Statement& stmt, std::string_view query) : stmt_(stmt), query_(query) {}

  // Reads the whole row into `out`: all columns, in order.
  template <typename T>
  Result<void> ReadRow(T& out) {
    index_ = 0;
    if (auto r = Read(out, ""); !r) return r;
    if (index_ != stmt_.ColumnCount()) {
      throw std::logic_error(std::string(query_) + ": the row has " + std::to_string(stmt_.ColumnCount()) +
                             " columns, the record " + std::to_string(index_));
    }
    // The statement's columns are the same for every row.
    names_checked_ = true;
    return Ok();
  }

 private:
  Result<void> Read(std::string& out, std::string_view field);
  Result<void> Read(bool& out, std::string_view field);
  Result<void> Read(std::int64_t& out, std::string_view field);
  Result<void> Read(Time& out, std::string_view field);

  template <typename T>
  Result<void> Read(std::optional<T>& out, std::string_view field) {
    Column(field);
    if (stmt_.IsNull(index_)) {
      out.reset();
      ++index_;
      return Ok();
    }
    T value{};
    if (auto r = Read(value, field); !r) return r;
    out = std::move(value);
    return Ok();
  }

  template <Described T>
  Result<void> Read(T& record, std::string_view) {
    Result<void> result = Ok();
    boost::mp11::mp_for_each<DescribedMembers<T>>([&](auto d) {
      if (result) result = Read(record.*d.pointer, d.name);
    });
    return result;
  }

  // Checks that the next column exists and carries the field's name.
  void Column(std::string_view field) const;
  Error NullError(std::string_view type) const;

  const sqlite::Statement& stmt_;
  std::string_view query_;
  int index_ = 0;
  // Whether a whole row was read, its column names checked.
  bool names_checked_ = false;
};

}  // namespace qanto::api::services::db
