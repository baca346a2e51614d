/*
 * Header lookup and replacement for the shared request and response types. Both compare names
 * through detail::EqualFold, so "X-Test" and "x-test" name the same header. Request::Header takes
 * the first match. Response::Set overwrites the first match in place and erases any later ones.
 */
#include "server/pkg/https/message.h"

#include <algorithm>

#include "server/pkg/https/wire.h"

namespace qv::https {

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (detail::EqualFold(key, name)) return value;
  }
  return {};
}

void Response::Set(std::string_view name, std::string value) {
  const auto it = std::find_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return detail::EqualFold(h.first, name); });
  if (it == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Later duplicates would contradict the value just set.
  headers.erase(std::remove_if(std::next(it), headers.end(),
                               [&](const auto& h) { return detail::EqualFold(h.first, name); }),
                headers.end());
}

}  // namespace qv::https
