/*
 * Turns what a plain handler returns into an HTTP response by trying the variant's three cases in
 * turn: an answer passes through, a StatusError becomes its code with a JSON message, and what is
 * left is a plain error and becomes a fixed 500. The text of that last error goes into the
 * response's failure field, so the caller does not see it in the body.
 */
#include "agent/internal/api/server/controlapi/status_error.h"

#include <boost/json/object.hpp>

#include "agent/internal/core/log.h"
#include "agent/internal/utils/json/text.h"

namespace qanto::api::server::controlapi {
namespace ws = webservice;
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

ws::Response PlainFailure(int status, std::string body) {
  ws::Response r = ws::Response::WithBody(status, kPlainText, std::move(body));
  r.SetHeader("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace

ws::Response ErrorHandler::operator()(ws::RequestContext& ctx) const {
  Outcome outcome = HandleFunc(ctx);
  if (auto* answer = std::get_if<ws::Response>(&outcome)) return std::move(*answer);
  if (auto* failure = std::get_if<StatusError>(&outcome)) {
    log::Debug("controlapi response error", {{"status", failure->Status()}, {"error", failure->Err}});
    boost::json::object body;
    body["message"] = failure->Error();
    ws::Response r = PlainFailure(failure->Status(), utils::json::Serialize(body) + "\n");
    if (failure->Status() >= 500) r.failure = failure->Error();
    return r;
  }
  ws::Response r = PlainFailure(500, "Internal Server Error\n");
  r.failure = std::get<qanto::Error>(outcome).message();
  return r;
}

Outcome JSONAnswer(const Result<std::string>& encoded) {
  // An encoding failure leaves here as a plain error, not a StatusError, so ErrorHandler answers
  // it with the fixed 500.
  if (!encoded) return encoded.error();
  return ws::Response::Json(200, *encoded + "\n");
}

}  // namespace qanto::api::server::controlapi
