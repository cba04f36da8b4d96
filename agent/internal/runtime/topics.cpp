/*
 * Fills topic formats in one pass from left to right, and passes publications and subscriptions to
 * the Messager with the settings that their Topic or Filter carries.
 */
#include "agent/internal/runtime/topics.h"

namespace qanto::runtime {
namespace detail {

std::string Fill(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A '%' at the very end, or a placeholder left without an argument, is copied as it stands.
    // Inserted text is not scanned again: "begin/%s/%s" with "a" and "b" gives "begin/a/b".
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && arg != args.end()) {
      out.append(*arg++);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

}  // namespace detail

broker::TokenPtr Publish(broker::Messager& client, const Topic& topic, std::string_view payload) {
  return client.Publish(topic.name, topic.qos, topic.retained, payload);
}

broker::TokenPtr Subscribe(broker::Messager& client, const Filter& filter, broker::MessageHandler handler) {
  return client.Subscribe(filter.name, filter.qos, std::move(handler));
}

broker::TokenPtr SubscribeOrdered(broker::Messager& client, const Filter& filter, broker::MessageHandler handler) {
  return client.SubscribeOrdered(filter.name, filter.qos, std::move(handler));
}

}  // namespace qanto::runtime
