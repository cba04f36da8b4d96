#pragma once

// The members of an operation's input record: path variables, query and
// header parameters, and the JSON body. An input record is a plain struct
// described with BOOST_DESCRIBE_STRUCT; each member's name is the
// parameter's name unless its ParamInfo names it.
//
//   struct DiscoverInput {
//     Query<std::uint64_t> timeout{{.description = "seconds", .maximum = 5}};
//   };
//   BOOST_DESCRIBE_STRUCT(DiscoverInput, (), (timeout))
//
//   struct RenameInput {
//     Path<std::string> projectId;
//     Body<RenameRequest> body;
//   };
//   BOOST_DESCRIBE_STRUCT(RenameInput, (), (projectId, body))
//
// An operation whose input is only a body takes Body<T> itself as its input.
// Parameter values are texts, bools, whole numbers, numbers, or
// std::optional of these (absent: nullopt). A record without members
// (NoInput) takes nothing.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/describe/class.hpp>

#include "agent/internal/utils/json/json.h"

namespace qanto::api::server::webservice {

struct ParamInfo {
  // The parameter's name; the member's name when empty.
  std::string_view name = {};
  std::string_view description = {};
  std::optional<double> minimum = {};
  std::optional<double> maximum = {};
  // Query and header parameters only; path variables are always required.
  bool required = false;
};

enum class ParamIn { kPath, kQuery, kHeader };

template <typename T, ParamIn kIn>
class Param {
 public:
  using value_type = T;
  static constexpr ParamIn kLocation = kIn;

  Param() = default;
  Param(ParamInfo info) : info_(info) {}  // NOLINT: implicit for member initialisers
  // A default used when the request does not carry the parameter.
  Param(ParamInfo info, T fallback) : value_(std::move(fallback)), info_(info), has_default_(true) {}

  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }
  const T& value() const { return value_; }
  // Whether the request carried the parameter.
  bool present() const { return present_; }
  const ParamInfo& info() const { return info_; }
  bool has_default() const { return has_default_; }

  // For the framework.
  void Set(T value) {
    value_ = std::move(value);
    present_ = true;
  }

 private:
  T value_{};
  ParamInfo info_;
  bool has_default_ = false;
  bool present_ = false;
};

template <typename T>
using Path = Param<T, ParamIn::kPath>;
template <typename T>
using Query = Param<T, ParamIn::kQuery>;
template <typename T>
using Header = Param<T, ParamIn::kHeader>;

struct BodyInfo {
  std::string_view description = {};
  bool required = true;
};

// The JSON body, decoded into a record (or any type the codec reads).
template <typename T>
class Body {
 public:
  using value_type = T;

  Body() = default;
  Body(BodyInfo info) : info_(info) {}  // NOLINT: implicit for member initialisers

  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }
  const T& value() const { return value_; }
  // Whether the request carried a body (for optional bodies).
  bool present() const { return present_; }
  const BodyInfo& info() const { return info_; }

  // For the framework.
  T& mutable_value() { return value_; }
  void MarkPresent() { present_ = true; }

 private:
  T value_{};
  BodyInfo info_;
  bool present_ = false;
};

// The input of an operation that takes nothing.
struct NoInput {};
BOOST_DESCRIBE_STRUCT(NoInput, (), ())

// The output of an operation that answers without a body (204 by default).
struct NoContent {};

// An answer body that is not JSON, sent as it is.
struct RawBody {
  std::string content_type = "application/octet-stream";
  std::string data;
};

// A JSON answer of type T whose text the handler made itself (the text
// utils::json::Encode gives for a T): documented as T, sent as it is. Not
// for records, whose answers carry their "$schema".
template <typename T>
struct Encoded {
  static_assert(!utils::json::detail::Record<T>, "a record answer is sent as the record");
  std::string text;
};

// An answer whose status the handler chooses: `Status` (0 for the
// operation's default) and the `Body` sent with it.
//
//   struct UserAnswer {
//     int Status = 0;
//     User Body;
//   };
template <typename T>
concept StatusAnswer = requires(T& t) {
  { t.Status } -> std::convertible_to<int>;
  t.Body;
};

namespace params_detail {

template <typename T>
struct IsParam : std::false_type {};
template <typename T, ParamIn kIn>
struct IsParam<Param<T, kIn>> : std::true_type {};

template <typename T>
struct IsBody : std::false_type {};
template <typename T>
struct IsBody<Body<T>> : std::true_type {};

}  // namespace params_detail

}  // namespace qanto::api::server::webservice
